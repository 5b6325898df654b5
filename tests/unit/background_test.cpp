#include "bridge/background.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace pavix {
namespace {

using namespace std::chrono_literals;

// Counts jobs in and lets them all go at once.
class Gate {
 public:
  void arrive_and_wait(std::thread::id id) {
    std::unique_lock guard(lock_);
    threads_.insert(id);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(guard, [&] { return open_; });
  }
  bool wait_for_arrivals(int count) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 10s, [&] { return arrived_ >= count; });
  }
  void open() {
    std::lock_guard guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  std::set<std::thread::id> threads() {
    std::lock_guard guard(lock_);
    return threads_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
  std::set<std::thread::id> threads_;
};

// Blocking operations (a UDP exchange waiting for its reply) must never
// queue behind one another, and a finished thread serves the next call.
TEST(Background, EveryJobRunsAtOnceAndFinishedThreadsAreReused) {
  constexpr int kJobs = 24;  // more than the threads kept idle
  // Shared with the jobs, which may still be leaving when the test ends.
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < kJobs; ++i) {
    run_in_background([gate] { gate->arrive_and_wait(std::this_thread::get_id()); });
  }
  ASSERT_TRUE(gate->wait_for_arrivals(kJobs)) << "a job waited for another";
  const auto first_threads = gate->threads();
  EXPECT_EQ(first_threads.size(), static_cast<size_t>(kJobs));
  gate->open();

  constexpr int kLater = 4;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polled, not spun: the threads going idle need the cores.
  while (idle_background_threads() < kLater && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  auto later = std::make_shared<Gate>();
  later->open();
  for (int i = 0; i < kLater; ++i) {
    run_in_background([later] { later->arrive_and_wait(std::this_thread::get_id()); });
  }
  ASSERT_TRUE(later->wait_for_arrivals(kLater));
  for (const auto& id : later->threads()) EXPECT_TRUE(first_threads.count(id) > 0);
}

}  // namespace
}  // namespace pavix
