#pragma once
// What the pages of one run keep with saveData, written to the store every
// run of the user shares (store/data_store.hpp) by a writer of its own
// (store/store_writer.hpp), and brought into the web view's local storage at
// the start of each new document: the web view's own storage cannot be
// shared by two runs at once (each run's network process holds its own copy
// and drops what the other's lock refuses).
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"
#include "store/data_store.hpp"
#include "store/store_writer.hpp"

namespace pavix {

// The page's messages to the store ("_action" and its members):
//   store-save   key, value   value is the text saveData also put in localStorage
//   store-adopt  key, value   as store-save, for a key the store has no value of
//   store-remove key
//   store-clear               every key of the page's origin (clearData)
class PageStore {
 public:
  // `origin`: the one origin whose pages the run listens to.
  PageStore(std::string path, std::string origin);

  // Queues the change a store message asks for; false for any other
  // message.
  bool take_message(const nlohmann::json& message);

  // Removes every value of the origin (the `reset` option).
  void clear();

  // The scripts that make a new document's localStorage hold the origin's
  // values, changes still queued included (and no pavix_ key the store
  // does not have); for the first document of an origin new to the store,
  // the one that offers it what the web view kept before.
  DocumentStartScripts document_scripts();

  // The run ends: the changes still queued get a last while to land, and
  // those that could not are named on standard error.
  void finish();

 private:
  // Opened at first use, so that start-up never waits on the file; tried
  // again at the next document when it cannot be.
  DataStore* reader();
  void warn(const std::string& error);

  std::string path_;
  std::string origin_;
  std::unique_ptr<DataStore> reader_;
  StoreWriter writer_;
  bool warned_ = false;
};

// Where the store lives: beside the web view's profile folder's contents.
std::string page_store_path(const std::string& profile_folder);

}  // namespace pavix
