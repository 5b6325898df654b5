#pragma once
// Set on the main thread (close, teardown) and polled by the thread it stops.
#include <atomic>
#include <memory>

namespace pavix {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

}  // namespace pavix
