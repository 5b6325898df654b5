#include "webview/page_store.hpp"

#include "base/diagnostics.hpp"
#include "base/text_escape.hpp"
#include "page/assets.hpp"

namespace pavix {

namespace {

const std::string* string_member(const nlohmann::json& message, const char* name) {
  auto it = message.find(name);
  return it != message.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

std::string page_store_path(const std::string& profile_folder) {
  return profile_folder + "/page-data.sqlite3";
}

PageStore::PageStore(std::string path, std::string origin)
    : path_(std::move(path)), origin_(std::move(origin)), writer_(path_, origin_) {}

// Reads wait only briefly: in WAL mode a read waits for no writer, only for
// a run that is setting up a new file.
constexpr int kReaderBusyMs = 100;

DataStore* PageStore::reader() {
  if (reader_) return reader_.get();
  auto opened = DataStore::open(path_, kReaderBusyMs);
  if (!opened) {
    warn(path_ + ": " + opened.error());
    return nullptr;
  }
  reader_ = std::move(*opened);
  return reader_.get();
}

void PageStore::warn(const std::string& error) {
  // Once: a store that fails fails for every call.
  if (warned_) return;
  warned_ = true;
  write_error_line("Warning: page data is kept for this run only: " + diagnostic_text(error));
}

bool PageStore::take_message(const nlohmann::json& message) {
  const std::string* action = string_member(message, "_action");
  if (!action || !action->starts_with("store-")) return false;
  const std::string* key = string_member(message, "key");
  const std::string* value = string_member(message, "value");
  using Kind = StoreChange::Kind;
  if (*action == "store-save" && key && value) {
    writer_.add({Kind::save, *key, *value});
  } else if (*action == "store-adopt" && key && value) {
    writer_.add({Kind::adopt, *key, *value});
  } else if (*action == "store-remove" && key) {
    writer_.add({Kind::remove, *key, {}});
  } else if (*action == "store-clear") {
    writer_.add({Kind::clear, {}, {}});
  }
  return true;
}

void PageStore::clear() { writer_.add({StoreChange::Kind::clear, {}, {}}); }

// Long enough for a change held up by another run's single-row write; a
// change that meets a lock held for longer, or a full disk, is named.
constexpr auto kLastWhile = std::chrono::milliseconds(1500);

void PageStore::finish() {
  const StoreWriter::Unsaved unsaved = writer_.finish(kLastWhile);
  for (const std::string& key : unsaved.keys) {
    write_error_line("Warning: page data could not be saved: " +
                     (key.empty() ? std::string("the clearing of every key")
                                  : "key " + diagnostic_quoted(key)) +
                     ": " + diagnostic_text(unsaved.error));
  }
}

DocumentStartScripts PageStore::document_scripts() {
  StoredValues values;
  if (DataStore* db = reader()) {
    if (auto now = writer_.current([&] { return db->values(origin_); })) {
      values = std::move(*now);
    } else {
      warn(now.error());
    }
  }
  if (!values.origin_known) writer_.add({StoreChange::Kind::mark_known, {}, {}});
  // A store that cannot be read counts as new: what the web view holds is
  // then the best there is, and nothing of it is removed.
  //
  // Pairs, not an object: a key such as "__proto__" stays a key. ASCII only,
  // so no line separator inside a string can end the script's line.
  nlohmann::json items = nlohmann::json::array();
  nlohmann::json keys = nlohmann::json::array();
  for (auto& [key, value] : values.items) {
    keys.push_back(key);
    items.push_back({std::move(key), std::move(value)});
  }
  constexpr auto kAscii = nlohmann::json::error_handler_t::replace;
  DocumentStartScripts scripts;
  scripts.page_world = std::string(asset("stored_data.js")) + "(" +
                       (values.origin_known ? "true" : "false") + ", " +
                       items.dump(-1, ' ', true, kAscii) + ");\n";
  if (!values.origin_known) {
    scripts.tool_world =
        std::string(asset("stored_data_adopt.js")) + "(" + keys.dump(-1, ' ', true, kAscii) + ");\n";
  }
  return scripts;
}

}  // namespace pavix
