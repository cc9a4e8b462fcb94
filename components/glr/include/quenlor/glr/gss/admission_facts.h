// Terminal facts about stack sets, kept for the owner of the open cache scope
// (lower_set_caches.h) from one admission question to the next.
//
// The exact admission (glr/parser/admission.cc) answers which terminals a
// stack set takes by simulating the reductions each terminal triggers. On a
// deep right-recursive stack that chain runs down every frame, and the next
// step's question, one frame higher, meets the same reduced stack sets
// again. A set's answer depends on its content alone, and lower nodes are
// unique by content, so an answer found once for a node holds whenever that
// node comes back: the facts are keyed by node, under the table that gave
// them. Each entry holds its node, so an address is never reused while its
// facts are kept.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "quenlor/base/bitset.h"
#include "quenlor/glr/gss/lower.h"

namespace quenlor::glr {

// At most kMaxEntries nodes, each with two terminal sets, and fewer when
// the terminals are many: their sets take at most kMaxBits bits (8 MB) in
// all, beyond kMinEntries nodes. A store past that empties the cache first
// (the answers are exact, so what is dropped only costs time). Facts of
// several tables stay side by side: the alternatives of a dynamic state
// ask in turn within one owner's calls.
class AdmissionFacts {
 public:
  static constexpr std::size_t kMaxEntries = std::size_t{1} << 12;
  static constexpr std::size_t kMaxBits = std::size_t{1} << 26;
  static constexpr std::size_t kMinEntries = 16;

  // The most nodes kept when all their facts are over `domain` terminals.
  static std::size_t max_entries(std::size_t domain) {
    const std::size_t fit = kMaxBits / (2 * std::max<std::size_t>(domain, 1));
    return std::clamp(fit, kMinEntries, kMaxEntries);
  }

  struct Known {
    base::BitSet admitted;
    base::BitSet refused;
  };

  // The facts known of `node` under table `tag` over `domain` terminals.
  const Known* find(std::uint64_t tag, std::size_t domain, const LowerPtr& node) const {
    auto it = entries_.find(Key{tag, domain, node.address()});
    return it == entries_.end() ? nullptr : &it->second.second;
  }

  // The facts of `node` to extend, empty when new.
  Known& at(std::uint64_t tag, std::size_t domain, const LowerPtr& node) {
    const Key key{tag, domain, node.address()};
    if (!entries_.contains(key) && (entries_.size() >= kMaxEntries ||
                                    (bits_ + 2 * domain > kMaxBits && entries_.size() >= kMinEntries))) {
      entries_.clear();
      bits_ = 0;
    }
    auto [it, inserted] = entries_.try_emplace(key);
    if (inserted) {
      it->second = {node, Known{base::BitSet(domain), base::BitSet(domain)}};
      bits_ += 2 * domain;
    }
    return it->second.second;
  }

  std::size_t entries() const noexcept { return entries_.size(); }

 private:
  using Key = std::tuple<std::uint64_t, std::size_t, std::uintptr_t>;
  std::size_t bits_ = 0;  // in the terminal sets kept
  absl::flat_hash_map<Key, std::pair<LowerPtr, Known>> entries_;
};

// The admission facts of the owner whose scope is open on this thread, made
// on first use; null outside any owner scope, where nothing is kept from
// call to call.
AdmissionFacts* owner_admission_facts();

}  // namespace quenlor::glr
