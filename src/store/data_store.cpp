/*
 * Keeps per-origin key/value rows in one SQLite file behind DataStore, whose private Connection
 * owns the handle and one prepared statement per Query. open makes the folder, opens the file,
 * runs kSetup and prepares kQueries in enum order, failing at the first error with SQLite's
 * message. Each change binds its texts through Bound and succeeds only on SQLITE_DONE. Bound
 * resets the statement when it goes out of scope, so each prepared statement is reused.
 */
#include "store/data_store.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <initializer_list>

namespace pavix {

namespace {

// These deleters let the aliases below close and finalize on every early return from open.
struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// WAL lets runs read while another writes; NORMAL syncs at checkpoints
// only, so a change costs no disk flush of its own (a crash of the machine
// may lose the last changes, never the file).
constexpr const char* kSetup =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS item(origin TEXT NOT NULL, key TEXT NOT NULL,"
    " value TEXT NOT NULL, PRIMARY KEY(origin, key)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS known_origin(origin TEXT PRIMARY KEY) WITHOUT ROWID;";

// Indexes both kQueries and Connection::queries, so the two lists must keep the same order, with
// kQueryCount last.
enum Query { kSave, kAdopt, kRemove, kClear, kMarkOrigin, kKnownOrigin, kValues, kQueryCount };

// kSave overwrites an existing value through the upsert, while kAdopt's INSERT OR IGNORE leaves an
// existing row untouched; the values query returns rows ordered by key.
constexpr const char* kQueries[kQueryCount] = {
    "INSERT INTO item(origin, key, value) VALUES(?1, ?2, ?3)"
    " ON CONFLICT(origin, key) DO UPDATE SET value = excluded.value",
    "INSERT OR IGNORE INTO item(origin, key, value) VALUES(?1, ?2, ?3)",
    "DELETE FROM item WHERE origin = ?1 AND key = ?2",
    "DELETE FROM item WHERE origin = ?1",
    "INSERT OR IGNORE INTO known_origin(origin) VALUES(?1)",
    "SELECT 1 FROM known_origin WHERE origin = ?1",
    "SELECT key, value FROM item WHERE origin = ?1 ORDER BY key",
};

// A NULL column gives an empty string, and the byte count is used rather than the terminator, so a
// value holding a zero byte comes back whole.
std::string column_text(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
              : std::string();
}

// A prepared statement with texts bound, reset for its next use when it goes.
class Bound {
 public:
  // Parameters are numbered from 1 in list order, so {&origin, &key, &value} fills ?1, ?2 and ?3.
  Bound(sqlite3_stmt* statement, std::initializer_list<const std::string*> texts)
      : statement_(statement) {
    int index = 1;
    for (const std::string* text : texts) {
      // The strings outlive the statement's use: no copy needed.
      sqlite3_bind_text(statement_, index++, text->data(), static_cast<int>(text->size()),
                        SQLITE_STATIC);
    }
  }
  // Reset, then clear the bindings, so the persistent statement keeps no pointer to the caller's
  // strings after they are gone.
  ~Bound() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;
  int step() { return sqlite3_step(statement_); }
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_;
};

}  // namespace

struct DataStore::Connection {
  Database db;
  Statement queries[kQueryCount];

  std::string error_text() const { return sqlite3_errmsg(db.get()); }

  // Only SQLITE_DONE counts as success; anything else, a busy timeout included, returns the
  // connection's error message.
  Result<void> change(Query query, std::initializer_list<const std::string*> texts) {
    Bound bound(queries[query].get(), texts);
    if (bound.step() == SQLITE_DONE) return {};
    return fail(error_text());
  }
};

DataStore::DataStore(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
DataStore::~DataStore() = default;

Result<std::unique_ptr<DataStore>> DataStore::open(const std::string& path, int busy_ms) {
  std::error_code ignored;  // a folder that cannot be made shows in the open below
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  auto connection = std::make_unique<Connection>();
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                         SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                                     nullptr);
  // The handle is owned before the result is checked, because sqlite3_open_v2 can hand back a
  // handle even when it fails, and that handle still needs closing.
  connection->db.reset(raw);
  if (opened != SQLITE_OK) return fail(raw ? connection->error_text() : sqlite3_errstr(opened));
  sqlite3_busy_timeout(raw, busy_ms);
  if (sqlite3_exec(raw, kSetup, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(connection->error_text());
  }
  for (int i = 0; i < kQueryCount; ++i) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(raw, kQueries[i], -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
        SQLITE_OK) {
      return fail(connection->error_text());
    }
    connection->queries[i].reset(statement);
  }
  return std::unique_ptr<DataStore>(new DataStore(std::move(connection)));
}

Result<void> DataStore::save(const std::string& origin, const std::string& key,
                            const std::string& value) {
  return connection_->change(kSave, {&origin, &key, &value});
}

Result<void> DataStore::adopt(const std::string& origin, const std::string& key,
                             const std::string& value) {
  return connection_->change(kAdopt, {&origin, &key, &value});
}

Result<void> DataStore::remove(const std::string& origin, const std::string& key) {
  return connection_->change(kRemove, {&origin, &key});
}

Result<void> DataStore::clear(const std::string& origin) {
  return connection_->change(kClear, {&origin});
}

Result<void> DataStore::mark_known(const std::string& origin) {
  return connection_->change(kMarkOrigin, {&origin});
}

Result<StoredValues> DataStore::values(const std::string& origin) {
  StoredValues values;
  {
    // Scoped so this statement is reset before the second query runs; no row means SQLITE_DONE,
    // which gives origin_known false.
    Bound known(connection_->queries[kKnownOrigin].get(), {&origin});
    const int stepped = known.step();
    if (stepped != SQLITE_ROW && stepped != SQLITE_DONE) return fail(connection_->error_text());
    values.origin_known = stepped == SQLITE_ROW;
  }
  Bound bound(connection_->queries[kValues].get(), {&origin});
  int stepped;
  // Rows are collected until the step returns anything other than SQLITE_ROW; a failure partway
  // through discards the rows gathered so far.
  while ((stepped = bound.step()) == SQLITE_ROW) {
    values.items.emplace_back(column_text(bound.get(), 0), column_text(bound.get(), 1));
  }
  if (stepped != SQLITE_DONE) return fail(connection_->error_text());
  return values;
}

}  // namespace pavix
