#include "bridge/held_body.hpp"

#include <algorithm>
#include <string_view>

#include "bridge/base64.hpp"

namespace pavix {
namespace {

// The length of the part that starts at `at`: about 200 KiB, a multiple of 3
// bytes for Base64 (parts join without padding between them), never inside
// a character for text.
std::size_t part_length(const HeldBody& held, std::size_t at) {
  // Each part costs pavix and the web process a few passing copies of
  // itself on the way (the answer text, WebKit's string, its message
  // buffers): small parts keep those small beside the body held.
  constexpr std::size_t kPartBytes = 3 << 16;
  const std::string_view rest = std::string_view(held.bytes).substr(at);
  std::size_t length = std::min(kPartBytes, rest.size());
  if (held.text) {
    while (length < rest.size() && length > 0 &&
           (static_cast<unsigned char>(rest[length]) & 0xC0) == 0x80) {
      --length;
    }
  }
  return length;
}

}  // namespace

std::shared_ptr<HeldBody> hold_body(HttpFetchDone& done) {
  if (done.error) return nullptr;
  const bool text = !done.body_bytes;
  std::string& bytes = text ? done.body : *done.body_bytes;
  if (bytes.size() < kHeldBodyBytes) return nullptr;
  auto held = std::make_shared<HeldBody>();
  held->bytes = std::move(bytes);
  held->text = text;
  done.body.clear();
  done.body.shrink_to_fit();  // the lossy text of a binary body
  done.body_bytes.reset();
  done.held_length = held->bytes.size();
  done.held_as_text = text;
  done.held_parts = 0;
  for (std::size_t at = 0; at < held->bytes.size(); at += part_length(*held, at)) {
    ++done.held_parts;
  }
  return held;
}

std::string next_body_part(HeldBody& held) {
  const std::size_t length = part_length(held, held.taken);
  const std::string_view part = std::string_view(held.bytes).substr(held.taken, length);
  std::string out = held.text ? std::string(part) : base64_encode(part);
  held.taken += length;
  if (held.taken >= held.bytes.size()) std::string().swap(held.bytes);
  return out;
}

}  // namespace pavix
