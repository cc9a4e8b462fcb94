// Test support: random signature tables and per-signature lists, the input
// of the L1 DWA's group assembly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "quenlor/weight/weight.h"
#include "l1_stages.h"

namespace quenlor::terminal_dwa::testing {

struct SignatureLists {
  std::vector<std::vector<std::uint32_t>> signatures;
  l1::PerSignatureLists lists;
  std::uint32_t tsids = 0;
  std::uint32_t terminals = 0;
};

struct SignatureListShape {
  std::uint32_t seed = 0;
  std::uint32_t signatures = 0;
  std::uint32_t tsids = 0;
  std::uint32_t terminals = 0;
  // Terminals per signature (the last terminal is in none), entries per TSID.
  std::uint32_t min_terminals = 0, max_terminals = 0, max_entries = 0;
  // At most one entry per TSID in a signature's list, as after the merge.
  bool one_per_signature = false;
};

// Per TSID 1..max_entries entries under random signatures, each set from `set`.
inline SignatureLists random_signature_lists(const SignatureListShape& shape,
                                             const std::function<l1::SharedTokenSet(std::mt19937&)>& set) {
  SignatureLists r;
  r.tsids = shape.tsids;
  r.terminals = shape.terminals;
  std::mt19937 rng(shape.seed);
  const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  for (std::uint32_t s = 0; s < shape.signatures; ++s) {
    std::set<std::uint32_t> terminals;
    const std::uint32_t count = shape.min_terminals + below(shape.max_terminals - shape.min_terminals + 1);
    for (std::uint32_t k = 0; k < count; ++k) terminals.insert(below(shape.terminals - 1));
    r.signatures.emplace_back(terminals.begin(), terminals.end());
  }
  r.lists.resize(r.signatures.size());
  for (std::uint32_t x = 0; x < r.tsids; ++x) {
    std::set<std::uint32_t> used;
    for (std::uint32_t k = 0, entries = 1 + below(shape.max_entries); k < entries; ++k) {
      const std::uint32_t s = below(shape.signatures);
      if (!used.insert(s).second && shape.one_per_signature) continue;
      r.lists[s].emplace_back(x, set(rng));
    }
  }
  return r;
}

// Per (terminal, TSID) its tokens as the definition gives them: the union
// of the TSID's sets under the signatures holding the terminal.
inline std::map<std::pair<std::uint32_t, std::uint32_t>, weight::TokenSet> terminal_tokens_by_definition(
    const SignatureLists& r) {
  std::map<std::pair<std::uint32_t, std::uint32_t>, weight::TokenSet> want;
  for (std::uint32_t s = 0; s < r.signatures.size(); ++s) {
    for (const auto& [x, set] : r.lists[s]) {
      for (const std::uint32_t t : r.signatures[s]) {
        weight::TokenSet& into = want[{t, x}];
        for (const weight::U32Range& range : set->ranges()) into.insert(range.start, range.end);
      }
    }
  }
  return want;
}

}  // namespace quenlor::terminal_dwa::testing
