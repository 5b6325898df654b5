#pragma once
// A large fetched body, passed on to a page that reads it in parts (the
// http-body call) while the transfer may still be receiving it, instead of
// sent whole in the fetch's answer.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "bridge/app_event.hpp"

namespace pavix {

// Bodies from this size on go to a page that reads in parts apart from the
// answer: the answer and each part then cost a copy of a part at a time, in
// pavix and in the web view, where the whole body in one answer costs
// several copies of the whole. It is also the most a held body keeps unread:
// past it the transfer pauses until the page reads.
constexpr std::size_t kHeldBodyBytes = 1 << 20;

// A part reads as a tag and its data: 't' and text, 'b' and the Base64 of
// bytes that are not text, 'T' or 'B' for the body's last part, or 'e'
// alone at the end when no part was known to be the last as it went.
constexpr char kTextPart = 't';
constexpr char kBytesPart = 'b';
constexpr char kLastTextPart = 'T';
constexpr char kLastBytesPart = 'B';
constexpr char kBodyEnd = 'e';
// The answer to a read while another of the same body waits.
constexpr const char* kReadAlreadyWaiting = "http-body: a read of this body is already waiting";

// Shared by the transfer, which adds what arrives, and the page's reads on
// the main thread. Each part read frees what it took, so pavix holds at most
// about kHeldBodyBytes of a body however large it is.
class HeldBody {
 public:
  // `bounded`: add() refuses past the bound. An unbounded body takes all
  // (its transfer must not pause: curl would go on decompressing what it
  // already read into a buffer of its own, past the body's size limit).
  explicit HeldBody(std::string first, bool bounded = true)
      : pending_(std::move(first)), bounded_(bounded) {}

  // Transfer: takes `bytes` unless kHeldBodyBytes already wait unread (the
  // transfer then pauses and offers them again once has_room()). A read
  // that was waiting for them gets its answer back, to be posted.
  struct Added {
    bool taken = false;
    std::optional<HttpBodyPart> answer;
  };
  Added add(std::string_view bytes);
  bool has_room() const;
  // Transfer: the body is complete, or the transfer failed; the answer of
  // a read that was waiting.
  std::optional<HttpBodyPart> end(Result<void> transfer);

  // Page: the answer to the read `callback_id`, or none yet when nothing
  // has arrived since the last (add or end answers it then), and whether
  // the read made room for a paused transfer, which must then be woken.
  struct Read {
    std::optional<HttpBodyPart> answer;
    bool wake_transfer = false;
  };
  Read read(std::string callback_id);
  // The end has been answered: nothing is left to read.
  bool finished() const;

 private:
  std::optional<HttpBodyPart> answer_locked(std::string& callback_id);
  std::optional<HttpBodyPart> answer_waiting_locked();
  void finish_locked();
  std::size_t unread() const { return pending_.size() - taken_; }

  mutable std::mutex lock_;
  std::string pending_;  // received; what is before taken_ has been read
  std::size_t taken_ = 0;
  bool bounded_ = true;
  std::optional<std::string> waiting_;  // a read that came before its data
  bool ended_ = false;
  std::optional<std::string> error_;
  bool finished_ = false;
  bool refused_ = false;  // the transfer paused for want of room
};

}  // namespace pavix
