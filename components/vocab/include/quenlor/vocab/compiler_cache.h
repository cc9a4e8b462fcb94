// Per-vocabulary cache of derived structures, keyed by the stored type.
//
// At most one value per type; values are never replaced or evicted (the
// vocabulary cannot change). The lock is held only for the map search or
// insert and a handle copy, never while a value is computed, so racing
// computations are allowed and the first store wins. If a thread ever failed
// while holding the lock, the cache is "broken": it then reads as empty and
// forgets every store, so compiles still succeed by recomputing.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

#include "quenlor/fork_safe/mutex.h"

namespace quenlor::vocab {

class VocabCompilerCache {
 public:
  template <typename T>
  std::shared_ptr<const T> get() const {
    auto erased = get_erased(std::type_index(typeid(T)));
    return std::static_pointer_cast<const T>(erased);
  }
  template <typename T>
  void set(std::shared_ptr<const T> value) {
    set_erased(std::type_index(typeid(T)), std::static_pointer_cast<const void>(std::move(value)));
  }
  std::size_t size() const;

 private:
  std::shared_ptr<const void> get_erased(std::type_index key) const;
  void set_erased(std::type_index key, std::shared_ptr<const void> value);

  mutable fork_safe::Mutex mutex_;
  bool broken_ = false;
  // A standard map: a failed single insertion leaves it unchanged, which the
  // broken state relies on (a hash table that half-resizes on bad_alloc
  // would be corrupt when destroyed).
  std::unordered_map<std::type_index, std::shared_ptr<const void>> values_;
};

}  // namespace quenlor::vocab
