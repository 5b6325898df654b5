#pragma once
// A large fetched body, held once in pavix for a page that reads it in
// parts (the http-body call), instead of sent whole in the fetch's answer.
#include <cstddef>
#include <memory>
#include <string>

#include "bridge/app_event.hpp"
#include "bridge/resources.hpp"

namespace pavix {

// Bodies from this size on go to a page that reads in parts apart from the
// answer: the answer and each part then cost a copy of a part at a time, in
// pavix and in the web view, where the whole body in one answer costs
// several copies of the whole.
constexpr std::size_t kHeldBodyBytes = 2 << 20;

// Moves a large body out of `done` into a HeldBody; nothing for a failure or
// a smaller body.
std::shared_ptr<HeldBody> hold_body(HttpFetchDone& done);

// The next part of a held body (text, or Base64 of bytes), at most about 200
// KiB, cut between characters; the body's memory goes with its last part.
std::string next_body_part(HeldBody& held);

}  // namespace pavix
