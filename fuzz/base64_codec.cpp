// The Base64 decoder on arbitrary page text, and the encoder on the same
// bytes. Decoding accepts exactly the canonical texts: what it accepts encodes
// back to the very same text, and what it refuses an independent check also
// finds non-canonical, with an error that names the fault truthfully.
#include <string>
#include <string_view>
#include <vector>

#include "bridge/base64.hpp"
#include "fuzz_check.hpp"

using pavix::fuzz::require;

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool in_alphabet(char c) { return kAlphabet.find(c) != std::string_view::npos; }

// Whole groups of four; at most two trailing "=", nothing but symbols before
// them; the bits of the last symbol that no byte uses are zero.
bool canonical(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view symbols = text.substr(0, text.size() - padding);
  for (char c : symbols) {
    if (!in_alphabet(c)) return false;
  }
  if (padding == 0) return true;
  const auto last = static_cast<unsigned>(kAlphabet.find(symbols.back()));
  return (last & (padding == 1 ? 0x03u : 0x0fu)) == 0;
}

// "<what><byte>, offset <pos>." naming the byte that really sits there.
void require_named_byte(std::string_view text, std::string_view error, std::string_view what) {
  std::string_view rest = error.substr(what.size());
  const std::size_t comma = rest.find(", offset ");
  require(comma != std::string_view::npos && rest.ends_with("."), "a symbol error has its form",
          error);
  const std::string byte_text(rest.substr(0, comma));
  const std::string pos_text(rest.substr(comma + 9, rest.size() - comma - 10));
  const std::size_t pos = std::stoul(pos_text);
  require(pos < text.size(), "a symbol error's offset lies in the text", error);
  require(std::to_string(static_cast<unsigned char>(text[pos])) == byte_text,
          "a symbol error names the byte at its offset", error);
  if (what == "Invalid symbol ") {
    require(!in_alphabet(text[pos]), "an invalid symbol is outside the alphabet", error);
  } else {
    require(in_alphabet(text[pos]), "an invalid last symbol is an alphabet symbol", error);
  }
}

void require_truthful_error(std::string_view text, std::string_view error) {
  if (error.starts_with("Invalid symbol ")) {
    require_named_byte(text, error, "Invalid symbol ");
  } else if (error.starts_with("Invalid last symbol ")) {
    require_named_byte(text, error, "Invalid last symbol ");
  } else if (error.starts_with("Invalid input length: ")) {
    require(text.size() % 4 != 0, "a length error is for a length that is not whole groups", error);
    require(error == "Invalid input length: " + std::to_string(text.size()),
            "a length error names the length", error);
  } else {
    require(error == "Invalid padding", "a decode error is one of the four kinds", error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = pavix::fuzz::as_text(data, size);

  const auto decoded = pavix::base64_decode(text);
  if (decoded) {
    const auto& bytes = *decoded;
    require(canonical(text), "only canonical text decodes");
    require(bytes.size() == text.size() / 4 * 3 - (text.size() - text.find_last_not_of('=') - 1) ||
                text.empty(),
            "decoding gives three bytes per group less one per padding sign");
    require(pavix::base64_encode(bytes) == text, "decode then encode gives the input back");
  } else {
    const auto& error = decoded.error();
    require(!canonical(text), "canonical text always decodes", error);
    require_truthful_error(text, error);
  }

  // The same bytes the other way: encode, then decode gives them back.
  const std::string encoded = pavix::base64_encode(text);
  require(encoded.size() == (size + 2) / 3 * 4, "encoding gives four symbols per three bytes");
  require(canonical(encoded), "encoding gives canonical text", encoded);
  const auto round = pavix::base64_decode(encoded);
  require(round.ok() && std::string_view(reinterpret_cast<const char*>(round->data()),
                                         round->size()) == text,
          "encode then decode gives the bytes back", encoded);
  return 0;
}
