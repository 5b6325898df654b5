#pragma once
// Writes one origin's changes to the store (data_store.hpp) on a thread of
// its own, in the order they were made. A change that meets another run's
// lock or a full disk stays queued and is tried again until it lands or the
// run ends: what a page was told is saved is not dropped, and the window's
// thread never waits for the file.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/data_store.hpp"

namespace pavix {

struct StoreChange {
  enum class Kind { save, adopt, remove, clear, mark_known };
  Kind kind = Kind::save;
  std::string key;
  std::string value;
};

class StoreWriter {
 public:
  StoreWriter(std::string path, std::string origin);
  ~StoreWriter();
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  void add(StoreChange change);

  // What the values will be once every queued change has landed: `read` (a
  // read of the file) runs while no queued change can land, so that none is
  // missed or counted twice, and the queued changes go on top of it.
  Result<StoredValues> current(const std::function<Result<StoredValues>()>& read) const;

  // What had not landed when the writer stopped.
  struct Unsaved {
    std::vector<std::string> keys;  // "" stands for a clear of every key
    std::string error;              // the last failure
  };
  // Waits up to `limit` for the queue to empty, then stops the writer.
  Unsaved finish(std::chrono::milliseconds limit);

  // Changes still queued (for tests).
  std::size_t pending() const;

 private:
  void run();
  Result<void> write(const StoreChange& change);
  void coalesce(const StoreChange& change);

  const std::string path_;
  const std::string origin_;
  std::unique_ptr<DataStore> store_;  // the writer thread's
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<StoreChange> queue_;  // the front one may be being written
  std::string last_error_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace pavix
