// Test support for the boundary analysis: random compositions of two to
// four leaf tokenizers joined by the offset union (random terminal sets over
// three or four letters, flat or random leaf owners, random disallowed
// follows, ignore and follow-transparent terminals), random vocabularies of
// 1 to 60 tokens of 0 to 5 bytes with repeated byte strings, and the
// brute-force crossing test of one token, path by path, and the loop of
// random rounds over both.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "automata_support.h"
#include "compiler/boundary/crossing/token_support.h"
#include "quenlor/base/bitset.h"
#include "quenlor/lexer/tokenizer/disjoint_union.h"
#include "quenlor/lexer/regex.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/core.h"
#include "quenlor/terminal_dwa/testing/terminal_dwa_language.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::compiler::boundary_harness {

using Follows = std::map<std::uint32_t, base::BitSet>;

struct Composition {
  lexer::Tokenizer tokenizer;
  std::vector<std::shared_ptr<const lexer::Tokenizer>> leaves;  // before the union
  std::vector<std::uint32_t> terminal_offsets;  // per leaf
  std::vector<std::uint32_t> leaf_owners;       // per leaf
  std::uint32_t component_count = 0;
  std::vector<std::uint32_t> owners;  // per terminal
  // Per leaf, its first state in the union and its state count.
  std::vector<std::uint32_t> leaf_roots;
  std::vector<std::uint32_t> leaf_states;
  Follows disallowed;
  std::optional<std::uint32_t> ignore_terminal;
  std::optional<base::BitSet> follow_transparent;
  Follows extra_adjacency;

  std::uint32_t terminals() const { return tokenizer.num_terminals(); }
  // The states of the leaves owned by `component`: one component's block.
  std::vector<bool> block(std::uint32_t component) const {
    std::vector<bool> out(tokenizer.num_states(), false);
    for (std::size_t leaf = 0; leaf < leaf_owners.size(); ++leaf) {
      if (leaf_owners[leaf] != component) continue;
      for (std::uint32_t s = 0; s < leaf_states[leaf]; ++s) out[leaf_roots[leaf] + s] = true;
    }
    return out;
  }
};

class Random {
 public:
  explicit Random(std::uint32_t seed) : rng_(seed) {}
  std::uint32_t below(std::uint32_t k) { return std::uniform_int_distribution<std::uint32_t>(0, k - 1)(rng_); }
  bool odds(std::uint32_t k) { return below(k) == 0; }

  std::string letters(std::string_view alphabet, std::uint32_t lo, std::uint32_t hi) {
    std::string out;
    const std::uint32_t len = lo + below(hi - lo + 1);
    for (std::uint32_t i = 0; i < len; ++i) out.push_back(alphabet[below(static_cast<std::uint32_t>(alphabet.size()))]);
    return out;
  }

  // One terminal over three or four letters: a literal, a class run, or a
  // literal head with a starred class.
  std::string pattern(std::string_view alphabet) {
    switch (below(4)) {
      case 0:
        return letters(alphabet, 1, 3);
      case 1:
        return "[" + letters(alphabet, 1, 2) + "]+";
      case 2:
        return letters(alphabet, 1, 2) + "[" + letters(alphabet, 1, 2) + "]*";
      default:
        return letters(alphabet, 1, 1) + "?" + letters(alphabet, 1, 2);
    }
  }

  // With `pad`, one more leaf holds a literal of that many 'x' bytes, which
  // no vocabulary token uses: a large tokenizer whose queries touch little.
  Composition composition(std::uint32_t pad = 0) {
    const std::uint32_t leaves = 2 + below(3) + (pad != 0 ? 1 : 0);
    std::vector<lexer::Tokenizer> parts;
    Composition c;
    std::uint32_t offset = 0;
    for (std::uint32_t leaf = 0; leaf < leaves; ++leaf) {
      const std::string_view alphabet = odds(2) ? "abc" : "abcd";
      std::vector<lexer::Expr> exprs;
      const std::uint32_t k = pad != 0 && leaf + 1 == leaves ? 1 : 1 + below(3);
      for (std::uint32_t t = 0; t < k; ++t) {
        exprs.push_back(pad != 0 && leaf + 1 == leaves ? lexer::Expr::u8seq(std::string(pad, 'x'))
                                                       : lexer::parse_regex(pattern(alphabet), false));
      }
      parts.push_back(lexer::testing::assemble(exprs));
      c.terminal_offsets.push_back(offset);
      offset += k;
    }
    std::vector<std::pair<const lexer::Tokenizer*, std::uint32_t>> refs;
    for (std::uint32_t leaf = 0; leaf < leaves; ++leaf) refs.emplace_back(&parts[leaf], c.terminal_offsets[leaf]);
    auto [joined, roots] = lexer::disjoint_union_with_terminal_offsets(refs);
    c.tokenizer = std::move(joined);
    c.leaf_roots = roots;
    for (lexer::Tokenizer& part : parts) {
      c.leaf_states.push_back(part.num_states());
      c.leaves.push_back(std::make_shared<const lexer::Tokenizer>(std::move(part)));
    }
    if (odds(2)) {
      c.component_count = leaves;
      for (std::uint32_t leaf = 0; leaf < leaves; ++leaf) c.leaf_owners.push_back(leaf);
    } else {
      c.component_count = 1 + below(leaves);
      for (std::uint32_t leaf = 0; leaf < leaves; ++leaf) c.leaf_owners.push_back(below(c.component_count));
    }
    const std::uint32_t terminals = offset;
    for (std::uint32_t t = 0; t < terminals; ++t) {
      std::uint32_t leaf = 0;
      while (leaf + 1 < leaves && c.terminal_offsets[leaf + 1] <= t) ++leaf;
      c.owners.push_back(c.leaf_owners[leaf]);
    }
    auto random_follows = [&](std::uint32_t odds_of_row) {
      Follows out;
      for (std::uint32_t t = 0; t < terminals; ++t) {
        if (!odds(odds_of_row)) continue;
        base::BitSet row(terminals);
        for (std::uint32_t u = 0; u < terminals; ++u) {
          if (odds(2)) row.set(u);
        }
        out.emplace(t, std::move(row));
      }
      return out;
    };
    c.disallowed = random_follows(2);
    if (odds(3)) c.ignore_terminal = below(terminals);
    if (odds(3)) {
      base::BitSet transparent(terminals);
      transparent.set(below(terminals));
      c.follow_transparent = std::move(transparent);
    }
    if (odds(3)) c.extra_adjacency = random_follows(3);
    return c;
  }

  // 1 to 60 tokens of 0 to 5 bytes; about one in five repeats an earlier
  // token's bytes. Ids are spread, not dense.
  vocab::Vocab vocabulary(std::string_view alphabet = "abcd") {
    const std::uint32_t count = 1 + below(60);
    std::vector<std::pair<vocab::TokenId, std::string>> pairs;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::string bytes = !pairs.empty() && odds(5) ? pairs[below(static_cast<std::uint32_t>(pairs.size()))].second
                                                     : letters(alphabet, 0, 5);
      pairs.emplace_back(i * 3 + below(3), std::move(bytes));
    }
    return vocab::Vocab::create(std::move(pairs));
  }

 private:
  std::mt19937 rng_;
};

// `rounds` rounds, each under its round number's trace, of a composition
// and then a vocabulary drawn from one Random seeded with `seed`:
// check(random, c, vocab, round), which may draw on from `random`. Stops at
// the first fatal failure.
template <typename Check>
void for_each_random_composition(std::uint32_t seed, int rounds, Check&& check) {
  Random random(seed);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const Composition c = random.composition();
    const vocab::Vocab vocab = random.vocabulary();
    check(random, c, vocab, round);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The follow-aware crossing support of `component` from `initial`, under
// the composition's own ownership, follows and adjacency; `prepared`: the
// flat transitions to step, or none.
inline std::optional<boundary_token_support::TokenSupport> follow_support(
    const Composition& c, const vocab::Vocab& vocab, const std::vector<bool>& initial, std::uint32_t component,
    const boundary_token_support::PreparedSupportTransitions* prepared) {
  return boundary_token_support::crossing_token_support_with_prepared_transitions(
      c.tokenizer, vocab, initial, c.owners, component, c.disallowed, c.ignore_terminal,
      c.follow_transparent ? &*c.follow_transparent : nullptr, &c.extra_adjacency, prepared);
}

// The follow mask of terminal m as its definition reads: every terminal,
// less its disallowed row and plus the transparent terminals unless m is
// transparent, less its extra adjacency row.
inline std::vector<bool> follow_of(const Composition& c, std::uint32_t m, bool with_follows) {
  const std::uint32_t terminals = c.terminals();
  std::vector<bool> out(terminals, true);
  if (!with_follows) return out;
  auto transparent = [&](std::uint32_t t) {
    return (c.ignore_terminal && *c.ignore_terminal == t) || (c.follow_transparent && c.follow_transparent->get(t));
  };
  if (!transparent(m)) {
    if (auto it = c.disallowed.find(m); it != c.disallowed.end()) {
      for (std::uint32_t u = 0; u < terminals; ++u) {
        if (it->second.get(u) && !transparent(u)) out[u] = false;
      }
    }
  }
  if (auto it = c.extra_adjacency.find(m); it != c.extra_adjacency.end()) {
    for (std::uint32_t u = 0; u < terminals; ++u) {
      if (it->second.get(u)) out[u] = false;
    }
  }
  return out;
}

// Whether `bytes` crosses out of `component`, path by path: each path keeps
// its state, whether a foreign terminal completed inside the token, and (with
// follows) the terminals it may still produce.
inline bool brute_crosses(const Composition& c, const std::vector<bool>& initial, std::uint32_t component,
                          std::string_view bytes, bool with_follows) {
  if (bytes.empty()) return true;
  const lexer::Tokenizer& tok = c.tokenizer;
  const std::uint32_t terminals = c.terminals();
  auto foreign = [&](std::uint32_t t) { return t >= c.owners.size() || c.owners[t] != component; };
  using Config = std::tuple<bool, std::uint32_t, std::vector<bool>>;
  std::set<Config> configs;
  for (std::uint32_t s = 0; s < initial.size(); ++s) {
    if (initial[s]) configs.emplace(false, s, std::vector<bool>(terminals, true));
  }
  const lexer::StateList resets = tok.deterministic_reset_states();
  bool crossed = false;
  for (char ch : bytes) {
    std::set<Config> next;
    crossed = false;
    for (const auto& [side, p, mask] : configs) {
      const std::uint32_t source[1] = {p};
      for (std::uint32_t t : tok.step_all(source, static_cast<std::uint8_t>(ch))) {
        const base::BitSet& future = tok.state_futures(t);
        const std::span<const std::uint32_t> matched = tok.matched_terminals_slice(t);
        bool live = false;
        for (std::uint32_t u = 0; u < terminals; ++u) live |= mask[u] && future.get(u);
        for (std::uint32_t u : matched) live |= mask[u];
        if (!live) continue;
        next.emplace(side, t, mask);
        if (side) crossed = true;
        for (std::uint32_t u = 0; u < terminals && !side; ++u) crossed |= mask[u] && future.get(u) && foreign(u);
        for (std::uint32_t u : matched) {
          if (!mask[u]) continue;
          const bool to_crossed = side || foreign(u);
          crossed |= to_crossed;
          for (std::uint32_t r : resets) next.emplace(to_crossed, r, follow_of(c, u, with_follows));
        }
      }
    }
    configs = std::move(next);
  }
  return crossed;
}

// The follow relation the scoped builds read by: the ignore terminal and the
// follow-transparent ones take no part in disallowed follows.
inline terminal_dwa::testing::RandomTerminalGrammar reading_grammar(const Composition& c) {
  terminal_dwa::testing::RandomTerminalGrammar g;
  g.ignore = c.ignore_terminal;
  g.disallowed = terminal_dwa::ignore_transparent_disallowed_follows(c.disallowed, c.ignore_terminal);
  if (c.follow_transparent) {
    for (std::uint64_t t : c.follow_transparent->iter_ones()) {
      g.disallowed.erase(static_cast<std::uint32_t>(t));
      for (auto& [key, row] : g.disallowed) row.clear(t);
    }
  }
  return g;
}

inline std::vector<std::uint32_t> brute_support(const Composition& c, const vocab::Vocab& vocab,
                                                const std::vector<bool>& initial, std::uint32_t component,
                                                bool with_follows) {
  std::vector<std::uint32_t> out;
  vocab.for_each([&](vocab::TokenId id, std::string_view bytes) {
    if (brute_crosses(c, initial, component, bytes, with_follows)) out.push_back(id);
  });
  return out;
}

}  // namespace quenlor::compiler::boundary_harness
