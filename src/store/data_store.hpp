#pragma once
// The values pages keep with saveData: one SQLite file shared by every run of
// the user, one row per origin and key. Several processes write it at once
// (WAL journal): each change is a transaction of its own, so the last writer
// of a key wins and the keys another run wrote stay.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.hpp"

namespace pavix {

struct StoredValues {
  // False until the origin is marked known (mark_known): values kept before
  // the store existed may still be in the web view's own storage.
  bool origin_known = false;
  std::vector<std::pair<std::string, std::string>> items;  // key, value; by key
};

class DataStore {
 public:
  // Opens the file, creating it (and its folder) when missing. A change
  // waits at most `busy_ms` for another run's to end.
  static Result<std::unique_ptr<DataStore>> open(const std::string& path, int busy_ms = 2000);
  ~DataStore();
  DataStore(const DataStore&) = delete;
  DataStore& operator=(const DataStore&) = delete;

  Result<void> save(const std::string& origin, const std::string& key, const std::string& value);
  // Keeps a value only where the key has none yet.
  Result<void> adopt(const std::string& origin, const std::string& key, const std::string& value);
  Result<void> remove(const std::string& origin, const std::string& key);
  Result<void> clear(const std::string& origin);
  Result<void> mark_known(const std::string& origin);
  // The origin's values now. Only reads: in WAL mode it waits for no
  // writer.
  Result<StoredValues> values(const std::string& origin);

 private:
  struct Connection;
  explicit DataStore(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

}  // namespace pavix
