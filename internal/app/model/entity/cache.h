#pragma once
// The two process-wide reference caches that the live conversion reads: tank assets and
// capacity tables. Entries are keyed by project AND id, so one project's tanks and tables never
// serve another project's readings, even where both use the same asset id or tank number.
//
// Many concurrent readers, rare writers (the refresh jobs): values are immutable and handed out
// as shared read-only pointers, so a reader keeps a whole value (old or new) while a writer
// replaces it, and no table rows are copied per reading. There is no removal and no expiry.
// A capacity table enters the cache with its height index (IndexTable), so a conversion costs
// the same for a table of 30 rows and one of 5,000.
//
// Newer never loses to older: every store takes the next stamp of its cache. A refresh, which
// reads the store before it stores what it read, notes Now() before reading and stores with
// StoreUnlessNewer(…, since): an entry stored after that moment (a table read back right after
// its upload) was read later than the refresh's copy and is kept.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/app/model/entity/convert.h"
#include "internal/app/model/entity/guan.h"

namespace kesto::entity {

// Makes a value ready for lookups before it becomes read-only in a cache.
inline void PrepareForCache(NodeObj&) {}
inline void PrepareForCache(Guan& g) { IndexTable(g); }
inline bool ReadyForCache(const NodeObj&) { return true; }
inline bool ReadyForCache(const Guan& g) {
  return g.Index && g.Index->Covers(g.GuanDatas) && g.Index->LastWins() == (g.Type == "cm");
}

template <class V>
class Cache {
 public:
  using Ptr = std::shared_ptr<const V>;

  Cache() = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  using Stamp = std::uint64_t;

  // The stamp of the latest store so far; a store that begins later gets a larger one.
  Stamp Now() const { return clock_.load(std::memory_order_acquire); }

  // Puts `value` under (project, id), replacing what was there. A value that is not ready
  // for lookups (a table without its index) is copied once and prepared.
  void Store(std::string_view project, std::string_view id, Ptr value) {
    put(project, id, std::move(value), nullptr);
  }
  void Store(std::string_view project, std::string_view id, V value) {
    PrepareForCache(value);
    Store(project, id, std::make_shared<const V>(std::move(value)));
  }

  // As Store, unless the entry under (project, id) was stored after `since` (a Now() taken
  // before `value` was read, or the stamp of the caller's own earlier store of that key): then
  // the entry stays and 0 is returned. Otherwise the stamp of this store.
  Stamp StoreUnlessNewer(std::string_view project, std::string_view id, Ptr value, Stamp since) {
    return put(project, id, std::move(value), &since);
  }
  Stamp StoreUnlessNewer(std::string_view project, std::string_view id, V value, Stamp since) {
    PrepareForCache(value);
    return StoreUnlessNewer(project, id, std::make_shared<const V>(std::move(value)), since);
  }

  // The value under (project, id), or nullptr. Allocation-free.
  Ptr Load(std::string_view project, std::string_view id) const {
    KeyView k{project, id};
    const Shard& s = shards_[ShardOf(Hash{}(k))];
    std::shared_lock lock(s.mu);
    auto it = s.map.find(k);
    return it == s.map.end() ? nullptr : it->second.value;
  }

  size_t Size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

  // The entries of one project. Walks the whole cache: for the refresh's bookkeeping, not for
  // the live path.
  size_t Size(std::string_view project) const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& entry : s.map) n += entry.first.project == project;
    }
    return n;
  }

 private:
  struct Entry {
    Ptr value;
    Stamp stamp = 0;
  };

  // Stores and returns the new stamp; 0 when `since` is given and the entry is newer.
  Stamp put(std::string_view project, std::string_view id, Ptr value, const Stamp* since) {
    if (value && !ReadyForCache(*value)) {
      V copy = *value;
      PrepareForCache(copy);
      value = std::make_shared<const V>(std::move(copy));
    }
    KeyView k{project, id};
    size_t h = Hash{}(k);
    Shard& s = shards_[ShardOf(h)];
    std::unique_lock lock(s.mu);
    // Taken under the shard's lock, so stamps of one key grow in the order of its stores.
    auto it = s.map.find(k);
    if (it != s.map.end()) {
      if (since && it->second.stamp > *since) return 0;
      const Stamp stamp = clock_.fetch_add(1, std::memory_order_acq_rel) + 1;
      it->second.stamp = stamp;
      // Swap under the lock, release the old value after it.
      value.swap(it->second.value);
      lock.unlock();
      return stamp;
    }
    const Stamp stamp = clock_.fetch_add(1, std::memory_order_acq_rel) + 1;
    s.map.emplace(Key{std::string(project), std::string(id)}, Entry{std::move(value), stamp});
    return stamp;
  }

  struct Key {
    std::string project;
    std::string id;
  };
  struct KeyView {
    std::string_view project;
    std::string_view id;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(KeyView k) const {
      size_t a = std::hash<std::string_view>{}(k.project);
      size_t b = std::hash<std::string_view>{}(k.id);
      return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
    size_t operator()(const Key& k) const { return (*this)(KeyView{k.project, k.id}); }
  };
  struct Eq {
    using is_transparent = void;
    static KeyView View(const Key& k) { return {k.project, k.id}; }
    static KeyView View(KeyView k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      KeyView x = View(a), y = View(b);
      return x.project == y.project && x.id == y.id;
    }
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<Key, Entry, Hash, Eq> map;
  };
  static constexpr size_t kShards = 16;
  // The map buckets use the low bits of the hash; the shard takes the high ones.
  static size_t ShardOf(size_t h) { return (h * 0x9e3779b97f4a7c15ULL) >> 60; }

  std::array<Shard, kShards> shards_;
  // Counts stores; atomic because the shards' stores run under different locks.
  std::atomic<Stamp> clock_{0};
};

using NodeCache = Cache<NodeObj>;
using GuanCache = Cache<Guan>;

// Tank assets by (project, asset Id): is this asset a tank?
extern NodeCache youGuanNodeCache;
// Capacity tables by (project, GuanBianHao): the table of the tank whose asset id is that number.
extern GuanCache guanRongBiaoDataCache;

}  // namespace kesto::entity
