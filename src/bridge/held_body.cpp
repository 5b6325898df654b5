#include "bridge/held_body.hpp"

#include <algorithm>

#include "base/unicode_text.hpp"
#include "bridge/base64.hpp"

namespace pavix {
namespace {

// Each part costs pavix and the web process a few passing copies of itself
// on the way (the answer text, WebKit's string, its message buffers), and
// each answer a cost of its own: of 64, 384 and 512 KiB, 384 gave a 9 MiB
// body the smallest peak of both processes.
constexpr std::size_t kPartBytes = 3 << 17;

// The next part's length: at most kPartBytes, never ending inside a
// character while more may follow it; 0 while all there is to take is the
// start of one character.
std::size_t part_length(std::string_view rest, bool more_to_come) {
  const std::size_t length = std::min(kPartBytes, rest.size());
  if (length == rest.size() && !more_to_come) return length;
  return length - utf8_incomplete_tail(rest.substr(0, length));
}

std::string tagged_part(std::string_view part, bool last) {
  std::string out;
  if (is_valid_utf8(part)) {
    out.reserve(part.size() + 1);
    out += last ? kLastTextPart : kTextPart;
    out += part;
  } else {
    out += last ? kLastBytesPart : kBytesPart;
    out += base64_encode(part);
  }
  return out;
}

}  // namespace

HeldBody::Added HeldBody::add(std::string_view bytes) {
  const std::lock_guard guard(lock_);
  if (bounded_ && unread() >= kHeldBodyBytes) {
    refused_ = true;
    return {};
  }
  // What was read goes once it is half the bound: pavix then keeps about
  // one bound and a half of the body, not all it passed on.
  if (taken_ >= kHeldBodyBytes / 2) {
    pending_.erase(0, taken_);
    taken_ = 0;
  }
  pending_.append(bytes);
  Added added{true, std::nullopt};
  if (waiting_) added.answer = answer_waiting_locked();
  return added;
}

bool HeldBody::has_room() const {
  const std::lock_guard guard(lock_);
  return unread() < kHeldBodyBytes;
}

std::optional<HttpBodyPart> HeldBody::end(Result<void> transfer) {
  const std::lock_guard guard(lock_);
  ended_ = true;
  if (!transfer) error_ = std::move(transfer).error();
  return answer_waiting_locked();
}

HeldBody::Read HeldBody::read(std::string callback_id) {
  const std::lock_guard guard(lock_);
  Read read;
  if (waiting_) {
    // One read at a time: the waiting one would lose its answer to this.
    read.answer = HttpBodyPart{std::move(callback_id), {}, std::string(kReadAlreadyWaiting)};
    return read;
  }
  read.answer = answer_locked(callback_id);
  if (!read.answer) waiting_ = std::move(callback_id);
  read.wake_transfer = refused_ && unread() < kHeldBodyBytes;
  if (read.wake_transfer) refused_ = false;
  return read;
}

bool HeldBody::finished() const {
  const std::lock_guard guard(lock_);
  return finished_;
}

// Under the lock; the read that waits, if one does and its answer has come.
std::optional<HttpBodyPart> HeldBody::answer_waiting_locked() {
  if (!waiting_) return std::nullopt;
  std::optional<HttpBodyPart> answer = answer_locked(*waiting_);
  if (answer) waiting_.reset();  // only now: the answer took its id from it
  return answer;
}

// Under the lock; takes `callback_id` only when it answers. A failed
// transfer's error is the answer at once: what was received of its body is
// no use to the page.
std::optional<HttpBodyPart> HeldBody::answer_locked(std::string& callback_id) {
  if (error_) {
    finish_locked();
    return HttpBodyPart{std::move(callback_id), {}, *error_};
  }
  const std::string_view rest = std::string_view(pending_).substr(taken_);
  const std::size_t length = part_length(rest, !ended_);
  if (length == 0 && !ended_) return std::nullopt;
  // The last part says so, which spares the page a read for the end.
  const bool last = ended_ && length == rest.size();
  HttpBodyPart part{std::move(callback_id),
                    length == 0 ? std::string(1, kBodyEnd)
                                : tagged_part(rest.substr(0, length), last),
                    std::nullopt};
  taken_ += length;
  if (length == 0 || last) finish_locked();
  return part;
}

// Under the lock; the end has been answered, and the body's memory goes.
void HeldBody::finish_locked() {
  finished_ = true;
  std::string().swap(pending_);
  taken_ = 0;
}

}  // namespace pavix
