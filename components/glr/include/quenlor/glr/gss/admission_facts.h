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
#include <memory>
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
//
// A cloned state's first question deep in a right recursion would walk
// every frame its source's facts had answered, so `share` hands the copy
// what the owner knows without copying it: the owner's own entries become
// an immutable layer that both read under their own, and a store to a
// node only a layer knows copies that one entry up first. Neither side
// can change what the other reads, and a layer goes with the last owner
// reading it. The bounds count the layers' entries too (a shadowed one
// twice), so an owner never reads more than the bounds allow; a store past
// them lets the layers go before the owner's own entries, and past
// kMaxLayers layers a share folds them into one.
class AdmissionFacts {
 public:
  static constexpr std::size_t kMaxEntries = std::size_t{1} << 12;
  static constexpr std::size_t kMaxBits = std::size_t{1} << 26;
  static constexpr std::size_t kMinEntries = 16;
  static constexpr std::size_t kMaxLayers = 8;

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
    const Key key{tag, domain, node.address()};
    if (auto it = own_.find(key); it != own_.end()) return &it->second.second;
    return find_shared(key);
  }

  // The facts of `node` to extend, empty when new.
  Known& at(std::uint64_t tag, std::size_t domain, const LowerPtr& node) {
    const Key key{tag, domain, node.address()};
    if (auto it = own_.find(key); it != own_.end()) return it->second.second;
    const Known* shared = find_shared(key);
    Known known = shared != nullptr ? *shared : Known{base::BitSet(domain), base::BitSet(domain)};
    const auto full = [&] {
      return entries() >= kMaxEntries || (bits() + 2 * domain > kMaxBits && entries() >= kMinEntries);
    };
    // The layers go first: they hold what was learned before the last share,
    // the owner's own entries what its recent questions met.
    if (full()) shared_.reset();
    if (full()) {
      own_.clear();
      own_bits_ = 0;
    }
    auto& entry = own_[key];
    entry = {node, std::move(known)};
    own_bits_ += 2 * domain;
    return entry.second;
  }

  // Facts for a copy of this owner, which reads all this one knows.
  AdmissionFacts share() {
    if (!own_.empty()) {
      auto layer = std::make_shared<Layer>();
      layer->entries = std::move(own_);
      own_ = Map();
      layer->own_bits = own_bits_;
      own_bits_ = 0;
      if (shared_ != nullptr && shared_->height >= kMaxLayers) {
        // Newest first: a shadowing entry extends the one it copied.
        for (const Layer* below = shared_.get(); below != nullptr; below = below->below.get()) {
          for (const auto& [key, entry] : below->entries) {
            if (layer->entries.try_emplace(key, entry).second) layer->own_bits += 2 * std::get<1>(key);
          }
        }
      } else {
        layer->below = shared_;
      }
      layer->height = layer->below != nullptr ? layer->below->height + 1 : 1;
      layer->total_entries = layer->entries.size() + (layer->below != nullptr ? layer->below->total_entries : 0);
      layer->total_bits = layer->own_bits + (layer->below != nullptr ? layer->below->total_bits : 0);
      shared_ = std::move(layer);
    }
    AdmissionFacts out;
    out.shared_ = shared_;
    return out;
  }

  std::size_t entries() const noexcept { return own_.size() + (shared_ != nullptr ? shared_->total_entries : 0); }

 private:
  using Key = std::tuple<std::uint64_t, std::size_t, std::uintptr_t>;
  using Map = absl::flat_hash_map<Key, std::pair<LowerPtr, Known>>;
  struct Layer {
    Map entries;
    std::size_t own_bits = 0;
    std::shared_ptr<const Layer> below;
    std::size_t height = 1;
    std::size_t total_entries = 0;
    std::size_t total_bits = 0;
  };

  const Known* find_shared(const Key& key) const {
    for (const Layer* layer = shared_.get(); layer != nullptr; layer = layer->below.get()) {
      if (auto it = layer->entries.find(key); it != layer->entries.end()) return &it->second.second;
    }
    return nullptr;
  }
  std::size_t bits() const noexcept { return own_bits_ + (shared_ != nullptr ? shared_->total_bits : 0); }

  std::size_t own_bits_ = 0;  // in the terminal sets of `own_`
  Map own_;
  std::shared_ptr<const Layer> shared_;  // newest layer first, then `below`
};

// The admission facts of the owner whose scope is open on this thread, made
// on first use; null outside any owner scope, where nothing is kept from
// call to call.
AdmissionFacts* owner_admission_facts();

}  // namespace quenlor::glr
