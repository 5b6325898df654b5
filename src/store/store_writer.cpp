#include "store/store_writer.hpp"

#include <map>
#include <optional>
#include <utility>

namespace pavix {

namespace {

// A change waits this long for another run's before it counts as failed and
// is tried again: short, so that the run's end never waits long on it.
constexpr int kBusyMs = 250;
// Between tries of a change that failed (a lock held for long, a full disk).
constexpr auto kRetryDelay = std::chrono::milliseconds(200);

bool names_a_key(StoreChange::Kind kind) {
  return kind == StoreChange::Kind::save || kind == StoreChange::Kind::adopt ||
         kind == StoreChange::Kind::remove;
}

}  // namespace

StoreWriter::StoreWriter(std::string path, std::string origin)
    : path_(std::move(path)), origin_(std::move(origin)), thread_([this] { run(); }) {}

StoreWriter::~StoreWriter() { finish(std::chrono::milliseconds(0)); }

// A key changed again before its last change landed needs only the newest:
// a page saving one key in a loop while the file is locked keeps one change
// queued, not one per save. Nothing moves past a clear, and the front change
// may be in the writer's hands.
void StoreWriter::coalesce(const StoreChange& change) {
  if (change.kind != StoreChange::Kind::save && change.kind != StoreChange::Kind::remove) return;
  for (std::size_t i = queue_.size(); i-- > 1;) {
    const StoreChange& queued = queue_[i];
    if (queued.kind == StoreChange::Kind::clear) return;
    if (names_a_key(queued.kind) && queued.key == change.key) {
      queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void StoreWriter::add(StoreChange change) {
  {
    std::lock_guard guard(lock_);
    if (stopped_) return;
    coalesce(change);
    queue_.push_back(std::move(change));
  }
  changed_.notify_all();
}

Result<StoredValues> StoreWriter::current(
    const std::function<Result<StoredValues>()>& read) const {
  std::lock_guard guard(lock_);
  Result<StoredValues> read_now = read();
  if (!read_now || queue_.empty()) return read_now;
  StoredValues& stored = *read_now;
  std::map<std::string, std::string> values(stored.items.begin(), stored.items.end());
  for (const StoreChange& change : queue_) {
    switch (change.kind) {
      case StoreChange::Kind::save: values[change.key] = change.value; break;
      case StoreChange::Kind::adopt: values.emplace(change.key, change.value); break;
      case StoreChange::Kind::remove: values.erase(change.key); break;
      case StoreChange::Kind::clear: values.clear(); break;
      case StoreChange::Kind::mark_known: stored.origin_known = true; break;
    }
  }
  stored.items.assign(values.begin(), values.end());
  return read_now;
}

std::size_t StoreWriter::pending() const {
  std::lock_guard guard(lock_);
  return queue_.size();
}

Result<void> StoreWriter::write(const StoreChange& change) {
  if (!store_) {
    auto opened = DataStore::open(path_, kBusyMs);
    if (!opened) return fail(std::move(opened).error());
    store_ = std::move(opened).value();
  }
  switch (change.kind) {
    case StoreChange::Kind::save: return store_->save(origin_, change.key, change.value);
    case StoreChange::Kind::adopt: return store_->adopt(origin_, change.key, change.value);
    case StoreChange::Kind::remove: return store_->remove(origin_, change.key);
    case StoreChange::Kind::clear: return store_->clear(origin_);
    case StoreChange::Kind::mark_known: return store_->mark_known(origin_);
  }
  return {};
}

void StoreWriter::run() {
  std::unique_lock guard(lock_);
  while (!stopped_) {
    changed_.wait(guard, [&] { return stopped_ || !queue_.empty(); });
    if (stopped_) break;
    const StoreChange change = queue_.front();  // the page may queue more meanwhile
    guard.unlock();
    Result<void> written = write(change);
    guard.lock();
    if (written) {
      queue_.pop_front();
      changed_.notify_all();
    } else {
      last_error_ = std::move(written).error();
      changed_.wait_for(guard, kRetryDelay, [&] { return stopped_; });
    }
  }
}

StoreWriter::Unsaved StoreWriter::finish(std::chrono::milliseconds limit) {
  {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, limit, [&] { return queue_.empty(); });
    stopped_ = true;
  }
  changed_.notify_all();
  // A change in the writer's hands lands or fails before it stops.
  if (thread_.joinable()) thread_.join();
  std::lock_guard guard(lock_);
  Unsaved unsaved;
  for (const StoreChange& change : queue_) {
    if (names_a_key(change.kind)) unsaved.keys.push_back(change.key);
    if (change.kind == StoreChange::Kind::clear) unsaved.keys.emplace_back();
  }
  unsaved.error = last_error_;
  return unsaved;
}

}  // namespace pavix
