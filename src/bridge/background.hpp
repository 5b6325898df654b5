#pragma once
// Background threads for the bridge's operations.
#include <cstddef>
#include <functional>

namespace pavix {

// Runs `job` on a background thread that serves no other job until `job`
// returns, so operations never wait for one another. Threads are reused:
// one that has finished waits a little for the next job, which then skips
// the cost of starting a thread (a good part of a short call's round trip).
// Threads left idle end by themselves; the process may end at any time.
void run_in_background(std::function<void()> job);

// Threads waiting for a job just now.
std::size_t idle_background_threads();

}  // namespace pavix
