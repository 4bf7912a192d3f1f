#pragma once
// ThreadSafeRegistry: a list of live objects that several threads look up,
// such as the client's open chat windows or running media sessions.
//
// The registry does not own its entries: the owner of an entry allocates it,
// adds it, removes it and frees it (typically the entry adds itself when it
// is created and removes itself when it is destroyed). The registry holds
// raw, non-owning pointers.
//
// Locking: every operation takes the registry's lock for one scan or change
// only. No code that may re-enter the registry runs under the lock:
// - Find's predicate does run under the lock, so it must only look at the
//   entry it is given and must not call the registry (a call back is caught
//   and thrown as std::logic_error instead of deadlocking);
// - everything else that acts on entries works on a Snapshot(), a copy of the
//   list taken under the lock and used outside it. Ending a session that
//   removes itself from its registry therefore never deadlocks.
//
// Pointer lifetime: a pointer returned by Find or held in a snapshot is valid
// as long as its owner has not freed it. The suite's owners add, remove and
// free entries on the UI thread, so on the UI thread a pointer stays valid
// until the UI thread itself removes it. ForEachSnapshot skips entries that
// were removed while it ran.
//
// Thread: any thread.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zarvelin {

template <typename T> class ThreadSafeRegistry {
public:
  ThreadSafeRegistry() = default;
  ThreadSafeRegistry(const ThreadSafeRegistry &) = delete;
  ThreadSafeRegistry &operator=(const ThreadSafeRegistry &) = delete;

  // Appends `item`. A null pointer or an entry already present is not added
  // again; the result says whether it was added.
  bool Add(T *item) {
    if (item == nullptr) {
      return false;
    }
    Guard g(*this);
    if (std::find(items_.begin(), items_.end(), item) != items_.end()) {
      return false;
    }
    items_.push_back(item);
    return true;
  }

  // Removes `item`; the result says whether it was there. Never frees it.
  bool Remove(const T *item) {
    Guard g(*this);
    auto it = std::find(items_.begin(), items_.end(), item);
    if (it == items_.end()) {
      return false;
    }
    items_.erase(it);
    return true;
  }

  bool Contains(const T *item) const {
    Guard g(*this);
    return std::find(items_.begin(), items_.end(), item) != items_.end();
  }

  std::size_t Count() const {
    Guard g(*this);
    return items_.size();
  }

  bool Empty() const { return Count() == 0; }

  // Empties the list without freeing the entries (their owners do).
  void Clear() {
    Guard g(*this);
    items_.clear();
  }

  // The first entry, in list order, for which `pred(const T &)` is true, or
  // nullptr. The predicate runs under the lock: it must not call this
  // registry (that throws std::logic_error) nor take a lock that a thread
  // holding this one may wait for.
  template <typename Pred> T *Find(Pred pred) const {
    Guard g(*this);
    for (T *item : items_) {
      if (pred(static_cast<const T &>(*item))) {
        return item;
      }
    }
    return nullptr;
  }

  // A copy of the list in its order, taken under the lock.
  std::vector<T *> Snapshot() const {
    Guard g(*this);
    return items_;
  }

  // Calls `fn(T &)` for each entry of a snapshot, outside the lock, in list
  // order (or from the last to the first with `reverse`). An entry that has
  // been removed since the snapshot was taken (by `fn` itself, for example
  // when ending one session ends another) is skipped. `fn` may add and
  // remove entries; entries added during the walk are not visited.
  template <typename Fn> void ForEachSnapshot(Fn fn, bool reverse = false) const {
    std::vector<T *> copy = Snapshot();
    if (reverse) {
      std::reverse(copy.begin(), copy.end());
    }
    for (T *item : copy) {
      if (Contains(item)) {
        fn(*item);
      }
    }
  }

private:
  // Locks the registry and records the holding thread, so that a call back
  // from Find's predicate is reported instead of deadlocking.
  class Guard {
  public:
    explicit Guard(const ThreadSafeRegistry &r) : r_(r) {
      if (r_.holder_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        throw std::logic_error("ThreadSafeRegistry called back from under its own lock");
      }
      r_.mu_.lock();
      r_.holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~Guard() {
      r_.holder_.store(std::thread::id(), std::memory_order_relaxed);
      r_.mu_.unlock();
    }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

  private:
    const ThreadSafeRegistry &r_;
  };

  mutable std::mutex mu_;
  mutable std::atomic<std::thread::id> holder_{};
  std::vector<T *> items_;
};

} // namespace zarvelin
