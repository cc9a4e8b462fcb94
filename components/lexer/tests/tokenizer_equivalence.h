// Two tokenizers answer every Lexer query alike; the readings of a tokenizer
// through its fast wire forms, owned and backed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/lexer/tokenizer/fast_wire.h"

namespace quenlor::lexer::testing {

inline std::string error_of(const Expected<Tokenizer, std::string>& r) { return r ? "<ok>" : r.error(); }

// Rows, closures, finalizers, futures, matched lists, first bytes,
// self-loops, dispatch roots and scalar dispatch, then runs of random
// strings from random states.
inline void expect_same_lexer(const Tokenizer& a, const Tokenizer& b, std::mt19937& rng) {
  ASSERT_EQ(a.num_states(), b.num_states());
  EXPECT_EQ(a.num_terminals(), b.num_terminals());
  EXPECT_EQ(a.transition_count(), b.transition_count());
  EXPECT_EQ(a.has_epsilon_transitions(), b.has_epsilon_transitions());
  auto roots = [](const Tokenizer& t) {
    auto r = t.deterministic_dispatch_roots();
    return r ? std::optional<std::vector<std::uint32_t>>(std::vector<std::uint32_t>(r->begin(), r->end()))
             : std::nullopt;
  };
  EXPECT_EQ(roots(a), roots(b));
  EXPECT_EQ(a.disjoint_dispatch_components(), b.disjoint_dispatch_components());
  EXPECT_EQ(a.has_scalar_deterministic_dispatch(), b.has_scalar_deterministic_dispatch());
  EXPECT_EQ(*a.initial_byte_frontiers(), *b.initial_byte_frontiers());
  const auto ca = a.all_singleton_epsilon_closures(), cb = b.all_singleton_epsilon_closures();
  for (std::uint32_t s = 0; s < a.num_states(); ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(a.transition_row(s), b.transition_row(s));
    EXPECT_TRUE(std::ranges::equal(ca->index(s), cb->index(s)));
    EXPECT_EQ(a.singleton_epsilon_closure(s), b.singleton_epsilon_closure(s));
    EXPECT_EQ(a.state_finalizers(s), b.state_finalizers(s));
    EXPECT_EQ(a.state_futures(s), b.state_futures(s));
    EXPECT_TRUE(std::ranges::equal(a.matched_terminals_slice(s), b.matched_terminals_slice(s)));
    EXPECT_EQ(a.matched_terminals(s), b.matched_terminals(s));
    EXPECT_EQ(a.state_first_bytes(s), b.state_first_bytes(s));
    EXPECT_EQ(a.self_loop_bytes(s), b.self_loop_bytes(s));
    EXPECT_EQ(a.is_end(s), b.is_end(s));
    EXPECT_EQ(a.dynamic_direct_transition_count(s), b.dynamic_direct_transition_count(s));
    // b's transitions visited in bulk are a's stepped one by one (a read
    // tokenizer's rows are packed).
    std::vector<std::pair<std::uint8_t, std::uint32_t>> stepped, visited;
    for (TokenizerTransitionsIter it = a.transitions_from(s); std::optional<CharTransition> c = it.next();) {
      stepped.emplace_back(c->byte, c->target);
    }
    b.transitions_from(s).for_each_remaining([&](std::uint8_t x, std::uint32_t t) { visited.emplace_back(x, t); });
    EXPECT_EQ(visited, stepped);
  }
  for (std::uint32_t t = 0; t < a.num_terminals(); ++t) {
    EXPECT_EQ(a.terminal_dispatch_root_candidate(t), b.terminal_dispatch_root_candidate(t));
    EXPECT_EQ(a.terminal_scalar_dispatch_root(t), b.terminal_scalar_dispatch_root(t));
  }
  for (int k = 0; k < 60; ++k) {
    std::string text;
    const int len = static_cast<int>(rng() % 7);
    for (int i = 0; i < len; ++i) text.push_back(static_cast<char>(rng() % 8 == 0 ? rng() % 256 : 'a' + rng() % 4));
    const std::uint32_t from = rng() % a.num_states();
    const TokenizerExecResult ra = a.execute_from_state(text, from), rb = b.execute_from_state(text, from);
    EXPECT_EQ(ra.matches, rb.matches) << text;
    EXPECT_EQ(ra.end_states, rb.end_states) << text;
  }
}

// A wire read owned, and backed with the section at an odd offset inside a
// larger artifact; appends the readings that succeed.
inline void read_owned_and_backed(const std::vector<std::uint8_t>& wire, std::vector<Tokenizer>& out) {
  Expected<Tokenizer, std::string> owned = from_fast_bytes(wire);
  EXPECT_TRUE(owned) << error_of(owned);
  if (owned) out.push_back(std::move(*owned));
  std::vector<std::uint8_t> artifact{0x7F, 0x7F, 0x7F};
  artifact.insert(artifact.end(), wire.begin(), wire.end());
  artifact.push_back(0x7F);
  artifact_bytes::BackingRef backing = artifact_bytes::ArtifactBacking::from_vector(std::move(artifact));
  Expected<Tokenizer, std::string> backed = from_fast_bytes_backed(backing->bytes().subspan(3, wire.size()), backing, 3);
  EXPECT_TRUE(backed) << error_of(backed);
  if (backed) out.push_back(std::move(*backed));
}

// The four readings of a tokenizer: TKF2/TKF3, owned/backed.
inline std::vector<Tokenizer> readings(const Tokenizer& source) {
  std::vector<Tokenizer> out;
  for (const std::vector<std::uint8_t>& wire : {to_fast_bytes(source), to_fast_bytes_with_packed_metadata(source)}) {
    read_owned_and_backed(wire, out);
  }
  return out;
}

// A random epsilon tokenizer: state 0 may dispatch by epsilon edges to
// roots, every state gets random rows, finalizers and futures.
inline Tokenizer random_wire_tokenizer(std::mt19937& rng, std::uint32_t states, std::uint32_t terminals, bool epsilon_root) {
  DFA dfa(states);
  dfa.ensure_group_capacity(terminals);
  for (std::uint32_t g = 0; g < terminals; ++g) {
    base::U8Set set;
    for (int k = 0; k < 6; ++k) set.insert(static_cast<std::uint8_t>(rng() % 256));
    dfa.set_group_u8set(g, set);
  }
  for (std::uint32_t s = 0; s < states; ++s) {
    if (!(epsilon_root && s == 0)) {
      const int edges = static_cast<int>(rng() % 6);
      std::set<std::uint8_t> used;
      for (int k = 0; k < edges; ++k) {
        const auto byte = static_cast<std::uint8_t>(rng() % 8 == 0 ? rng() % 256 : 'a' + rng() % 4);
        if (used.insert(byte).second) dfa.add_transition(s, byte, rng() % states);
      }
    }
    base::BitSet fin(terminals), fut(terminals);
    for (std::uint32_t t = 0; t < terminals; ++t) {
      if (rng() % 4 == 0) fin.set(t);
      if (rng() % 3 == 0) fut.set(t);
    }
    dfa.overwrite_state_metadata(s, std::move(fin), std::move(fut));
  }
  if (epsilon_root) {
    for (std::uint32_t r = 1; r < states && r < 4; ++r) dfa.add_epsilon_transition(0, r);
  } else if (states > 3 && rng() % 2 == 0) {
    dfa.add_epsilon_transition(2, 3);
  }
  return Tokenizer::from_parts(std::move(dfa), terminals, nullptr);
}


}  // namespace quenlor::lexer::testing
