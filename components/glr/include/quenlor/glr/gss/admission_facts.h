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
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "quenlor/base/bitset.h"
#include "quenlor/glr/gss/lower.h"

namespace quenlor::glr {

// At most kMaxEntries nodes, each with two terminal sets, and fewer when
// the terminals are many: their sets take at most kMaxBits bits (8 MB) in
// all. A store past that empties the cache first (the answers are exact, so
// what is dropped only costs time). Facts of another table or terminal
// domain replace the cache's contents.
class AdmissionFacts {
 public:
  static constexpr std::size_t kMaxEntries = std::size_t{1} << 12;
  static constexpr std::size_t kMaxBits = std::size_t{1} << 26;
  static constexpr std::size_t kMinEntries = 16;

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
    if (tag != tag_ || domain != domain_) return nullptr;
    auto it = entries_.find(node.address());
    return it == entries_.end() ? nullptr : &it->second.second;
  }

  // The facts of `node` to extend, empty when new.
  Known& at(std::uint64_t tag, std::size_t domain, const LowerPtr& node) {
    if (tag != tag_ || domain != domain_) {
      entries_.clear();
      tag_ = tag;
      domain_ = domain;
    } else if (entries_.size() >= max_entries(domain) && !entries_.contains(node.address())) {
      entries_.clear();
    }
    auto [it, inserted] = entries_.try_emplace(node.address());
    if (inserted) it->second = {node, Known{base::BitSet(domain), base::BitSet(domain)}};
    return it->second.second;
  }

  std::size_t entries() const noexcept { return entries_.size(); }

 private:
  std::uint64_t tag_ = 0;
  std::size_t domain_ = 0;
  absl::flat_hash_map<std::uintptr_t, std::pair<LowerPtr, Known>> entries_;
};

// The admission facts of the owner whose scope is open on this thread, made
// on first use; null outside any owner scope, where nothing is kept from
// call to call.
AdmissionFacts* owner_admission_facts();

}  // namespace quenlor::glr
