#pragma once
// What pages hold open: streams, listeners and fetches, each kind in one
// locked table that knows which document opened every entry. Entries are
// taken out under the lock and ended outside it, so a slow end (a blocked
// write, a handshake) never holds up another call.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pavix {

// A top-level document of the web view, numbered from 1 in the order they
// arrive; 0 before the first.
using DocumentId = std::uint64_t;

class StreamLink;
class ListenerLink;
class FetchAbort;
class HeldBody;


template <class Id, class Link>
class OwnedTable {
 public:
  void put(const Id& id, DocumentId owner, std::shared_ptr<Link> link) {
    std::lock_guard guard(lock_);
    entries_[id] = Entry{owner, std::move(link)};
  }

  // The entry's link when `asker` opened it; another document's entry is as
  // unknown to it as one that never was.
  std::shared_ptr<Link> find(const Id& id, DocumentId asker) const {
    std::lock_guard guard(lock_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.owner != asker) return nullptr;
    return it->second.link;
  }

  std::shared_ptr<Link> find(const Id& id) const {
    std::lock_guard guard(lock_);
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second.link;
  }

  bool owned_by(const Id& id, DocumentId owner) const { return find(id, owner) != nullptr; }

  std::shared_ptr<Link> take(const Id& id, DocumentId asker) {
    std::lock_guard guard(lock_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.owner != asker) return nullptr;
    auto link = std::move(it->second.link);
    entries_.erase(it);
    return link;
  }

  // Removes the entry only while it still holds `link`: the id may have
  // been given to a newer call since.
  void erase_if(const Id& id, const std::shared_ptr<Link>& link) {
    std::lock_guard guard(lock_);
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.link == link) entries_.erase(it);
  }

  void erase(const Id& id) {
    std::lock_guard guard(lock_);
    entries_.erase(id);
  }

  // Every entry of documents other than `keep` (all of them for 0).
  std::vector<std::shared_ptr<Link>> take_all_but(DocumentId keep) {
    std::vector<std::shared_ptr<Link>> taken;
    std::lock_guard guard(lock_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (keep != 0 && it->second.owner == keep) {
        ++it;
        continue;
      }
      taken.push_back(std::move(it->second.link));
      it = entries_.erase(it);
    }
    return taken;
  }

  std::size_t size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
  }

 private:
  struct Entry {
    DocumentId owner = 0;
    std::shared_ptr<Link> link;
  };
  mutable std::mutex lock_;
  std::map<Id, Entry> entries_;
};

using StreamTable = OwnedTable<std::int32_t, StreamLink>;
using ListenerTable = OwnedTable<std::string, ListenerLink>;
using FetchTable = OwnedTable<std::string, FetchAbort>;
// Bodies waiting to be read, by the call id of their fetch.
using BodyTable = OwnedTable<std::string, HeldBody>;

// Everything the pages of one run hold open. Shared with the threads that
// serve the entries, so it outlives whichever of them ends last.
struct PageResources {
  std::shared_ptr<StreamTable> streams = std::make_shared<StreamTable>();
  std::shared_ptr<ListenerTable> listeners = std::make_shared<ListenerTable>();
  std::shared_ptr<FetchTable> fetches = std::make_shared<FetchTable>();
  std::shared_ptr<BodyTable> bodies = std::make_shared<BodyTable>();
  std::uint32_t streams_issued = 0;
  std::uint32_t listeners_issued = 0;
};

// Ends every stream, listener and fetch that a document other than `keep`
// opened (all of them when `keep` is 0): descriptors close, readers stop,
// transfers abort, bodies not yet read are let go. Main thread.
void end_resources(PageResources& resources, DocumentId keep = 0);

}  // namespace pavix
