#include "webview/page_store.hpp"

#include "base/diagnostics.hpp"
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
    : path_(std::move(path)), origin_(std::move(origin)) {}

DataStore* PageStore::store() {
  if (store_ || unusable_) return store_.get();
  auto opened = DataStore::open(path_);
  if (!opened) {
    unusable_ = true;
    warn(path_ + ": " + opened.error());
    return nullptr;
  }
  store_ = std::move(*opened);
  return store_.get();
}

void PageStore::warn(const std::string& error) {
  // Once: a store that fails fails for every call.
  if (warned_) return;
  warned_ = true;
  write_error_line("Warning: page data is kept for this run only: " + error);
}

bool PageStore::take_message(const nlohmann::json& message) {
  const std::string* action = string_member(message, "_action");
  if (!action || !action->starts_with("store-")) return false;
  const std::string* key = string_member(message, "key");
  const std::string* value = string_member(message, "value");
  DataStore* db = store();
  if (!db) return true;
  Result<void> done;
  if (*action == "store-save" && key && value) {
    done = db->save(origin_, *key, *value);
  } else if (*action == "store-adopt" && key && value) {
    done = db->adopt(origin_, *key, *value);
  } else if (*action == "store-remove" && key) {
    done = db->remove(origin_, *key);
  } else if (*action == "store-clear") {
    done = db->clear(origin_);
  }
  if (!done) warn(done.error());
  return true;
}

void PageStore::clear() {
  DataStore* db = store();
  if (!db) return;
  if (auto cleared = db->clear(origin_); !cleared) warn(cleared.error());
}

DocumentStartScripts PageStore::document_scripts() {
  StoredValues values;
  if (DataStore* db = store()) {
    if (auto now = db->values(origin_)) {
      values = std::move(*now);
    } else {
      warn(now.error());
    }
  }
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
