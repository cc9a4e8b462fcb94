// A rule's (lhs, right side) as a set key that points into rules held
// elsewhere, so that a set of keys copies no right side.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "quenlor/grammar/grammar_def.h"

namespace quenlor::glr::detail {

using RuleKey = std::pair<std::uint32_t, std::span<const grammar::Symbol>>;

struct RuleKeyHash {
  using is_transparent = void;
  std::size_t operator()(const RuleKey& k) const {
    return absl::HashOf(k.first, absl::MakeSpan(k.second.data(), k.second.size()));
  }
};
struct RuleKeyEq {
  using is_transparent = void;
  bool operator()(const RuleKey& a, const RuleKey& b) const {
    return a.first == b.first && std::equal(a.second.begin(), a.second.end(), b.second.begin(), b.second.end());
  }
};
// The keys must not outlive the right sides they point into.
using RuleKeySet = absl::flat_hash_set<RuleKey, RuleKeyHash, RuleKeyEq>;

}  // namespace quenlor::glr::detail
