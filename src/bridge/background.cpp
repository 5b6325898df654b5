#include "bridge/background.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace pavix {
namespace {

// Long enough to carry a page's burst of calls from one to the next, short
// enough that a quiet tool holds no threads it does not use.
constexpr auto kIdleLimit = std::chrono::seconds(2);
constexpr std::size_t kMaxIdle = 16;

struct Pool {
  std::mutex lock;
  std::condition_variable job_ready;
  std::deque<std::function<void()>> jobs;  // each waits for one idle thread
  std::size_t idle = 0;
};

// Every thread holds the pool, so it outlives the static below at exit.
std::shared_ptr<Pool> shared_pool() {
  static const std::shared_ptr<Pool> pool = std::make_shared<Pool>();
  return pool;
}

// Waits up to kIdleLimit for a job; an empty function when none came.
std::function<void()> next_job(Pool& pool) {
  std::unique_lock guard(pool.lock);
  if (pool.idle >= kMaxIdle) return {};
  ++pool.idle;
  const bool got = pool.job_ready.wait_for(guard, kIdleLimit, [&] { return !pool.jobs.empty(); });
  --pool.idle;
  if (!got) return {};
  auto job = std::move(pool.jobs.front());
  pool.jobs.pop_front();
  return job;
}

void serve(std::shared_ptr<Pool> pool, std::function<void()> job) {
  while (job) {
    job();
    job = next_job(*pool);
  }
}

}  // namespace

void run_in_background(std::function<void()> job) {
  auto pool = shared_pool();
  {
    std::lock_guard guard(pool->lock);
    if (pool->idle > pool->jobs.size()) {
      pool->jobs.push_back(std::move(job));
      pool->job_ready.notify_one();
      return;
    }
  }
  std::thread(serve, std::move(pool), std::move(job)).detach();
}

std::size_t idle_background_threads() {
  auto pool = shared_pool();
  std::lock_guard guard(pool->lock);
  return pool->idle - pool->jobs.size();
}

}  // namespace pavix
