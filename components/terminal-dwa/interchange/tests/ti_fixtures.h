// Fixtures of the terminal-interchangeability tests: topologies without a
// tokenizer, random ones, contexts over real tokenizers, and the naive
// readings (swap bisimulation, the interchange-map definition, trace
// classes) that certificates are checked against.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quenlor/terminal_dwa/terminal_interchange/discovery_context.h"
#include "quenlor/terminal_dwa/terminal_interchange/interchangeability_dfa.h"

namespace quenlor::terminal_dwa::ti_fixtures {

using lexer::Expr;
using lexer::Tokenizer;
using terminal_interchange::InterchangeabilityDfa;
using terminal_interchange::OutputPair;
using terminal_interchange::OutputProjectionSeed;
using terminal_interchange::PredecessorLists;
using terminal_interchange::RestrictedTopology;
using terminal_interchange::SharedRestrictedTopology;
using terminal_interchange::SharedTiRawDiscoveryData;
using terminal_interchange::SupportSeed;
using terminal_interchange::TiDiscoveryContext;
using terminal_interchange::TiRawDiscoveryData;
using terminal_interchange::TiTokenizerOutputData;
using terminal_interchange::TopologyTransition;
using terminal_interchange::U32Lists;
using Array = std::vector<std::uint32_t>;
using Flags = std::vector<std::uint8_t>;

inline Expr chars(std::string_view set) {
  base::U8Set bytes;
  for (char c : set) bytes.insert(static_cast<std::uint8_t>(c));
  return Expr::u8class(bytes);
}

inline std::array<bool, 256> selected_of(std::string_view bytes) {
  std::array<bool, 256> out{};
  for (char c : bytes) out[static_cast<std::uint8_t>(c)] = true;
  return out;
}

template <typename T>
T expect_built(std::variant<T, RelevantPowersetWork> built) {
  EXPECT_TRUE(std::holds_alternative<T>(built));
  return std::get<T>(std::move(built));
}

inline TiDiscoveryContext context_of(const Tokenizer& tokenizer, std::string_view bytes) {
  return expect_built(TiDiscoveryContext::try_new_with_output_cache(tokenizer, selected_of(bytes), nullptr));
}

// ---- A topology without a tokenizer: rows, outputs and the raw data.

struct Fixture {
  SharedRestrictedTopology topology;
  SharedTiRawDiscoveryData raw;
  std::uint32_t terminals = 0;
};

inline U32Lists transpose(const U32Lists& rows, std::uint32_t T) {
  U32Lists out(T);
  for (std::uint32_t s = 0; s < rows.size(); ++s) {
    for (std::uint32_t t : rows[s]) out[t].push_back(s);
  }
  return out;
}

// `rows[s]` lists (byte, destination) of state s, bytes increasing.
inline Fixture fixture_of(const std::vector<std::vector<TopologyTransition>>& rows, const U32Lists& matched,
                   const U32Lists& future, std::uint32_t T, std::uint32_t start, std::vector<std::uint8_t> bytes) {
  const auto D = static_cast<std::uint32_t>(rows.size());
  RestrictedTopology topology;
  topology.bytes = std::move(bytes);
  std::vector<std::vector<std::uint32_t>> predecessors(D);
  std::vector<std::uint8_t> incoming(D + 1, 0);
  topology.row_offsets.push_back(0);
  for (std::uint32_t s = 0; s < D; ++s) {
    for (const TopologyTransition& t : rows[s]) {
      topology.transitions.push_back(t);
      predecessors[t.destination].push_back(s);
      incoming[t.destination] = 1;
    }
    topology.row_offsets.push_back(static_cast<std::uint32_t>(topology.transitions.size()));
    topology.max_out_degree = std::max<std::uint32_t>(topology.max_out_degree, rows[s].size());
  }
  topology.row_offsets.push_back(static_cast<std::uint32_t>(topology.transitions.size()));
  topology.predecessors = std::make_shared<const PredecessorLists>(PredecessorLists::from_lists(predecessors));
  topology.has_incoming = std::make_shared<const std::vector<std::uint8_t>>(std::move(incoming));
  topology.raw_state_count = D;
  topology.dead_state = D;
  topology.start_state = start;
  auto share = [](U32Lists lists) { return std::make_shared<const U32Lists>(std::move(lists)); };
  const TiTokenizerOutputData data(share(matched), share(future), share(transpose(matched, T)),
                                   share(transpose(future, T)));
  auto raw = std::make_shared<TiRawDiscoveryData>();
  raw->matched_rows = data.matched_rows();
  raw->future_rows = data.future_rows();
  raw->matched_states_by_terminal = data.matched_states_by_terminal();
  raw->future_states_by_terminal = data.future_states_by_terminal();
  raw->predecessors = topology.predecessors;
  raw->has_incoming = topology.has_incoming;
  raw->active_terminals.assign(T, 1);
  raw->outputs = data.full_output_projection().outputs;
  Array ids = *data.full_output_projection().state_output_ids;
  ids.push_back(0);
  raw->output_of_state = std::make_shared<const Array>(std::move(ids));
  return {std::make_shared<const RestrictedTopology>(std::move(topology)), std::move(raw), T};
}

inline std::vector<std::uint32_t> random_subset(std::mt19937& rng, std::uint32_t T, unsigned percent) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t t = 0; t < T; ++t) {
    if (rng() % 100 < percent) out.push_back(t);
  }
  return out;
}

inline Fixture random_fixture(std::mt19937& rng) {
  const std::uint32_t D = 1 + rng() % 12;
  const std::uint32_t T = 2 + rng() % 4;
  const std::vector<std::uint8_t> bytes = rng() % 2 ? std::vector<std::uint8_t>{'x', 'y'}
                                                    : std::vector<std::uint8_t>{'x', 'y', 'z'};
  std::vector<std::vector<TopologyTransition>> rows(D);
  U32Lists matched(D), future(D);
  for (std::uint32_t s = 0; s < D; ++s) {
    for (std::uint8_t b : bytes) {
      if (rng() % 100 < 65) rows[s].push_back({b, static_cast<std::uint32_t>(rng() % D)});
    }
    matched[s] = random_subset(rng, T, rng() % 3 ? 15 : 0);
    future[s] = random_subset(rng, T, rng() % 3 ? 30 : 0);
  }
  return fixture_of(rows, matched, future, T, static_cast<std::uint32_t>(rng() % D), bytes);
}

inline InterchangeabilityDfa dfa_of(const Fixture& f, const Flags& active, const std::optional<SupportSeed>& seed = {},
                             const std::optional<OutputProjectionSeed>& projection = {}) {
  return InterchangeabilityDfa::from_raw_discovery_data(active, f.topology, f.raw, seed, projection,
                                                        InterchangeSettings::read());
}

// ---- Naive readings of a DFA.

inline const OutputPair& out_of(const InterchangeabilityDfa& dfa, std::uint32_t s) {
  return dfa.outputs()[(*dfa.output_of_state())[s]];
}

inline OutputPair swapped(const OutputPair& pair, std::uint32_t x, std::uint32_t y) {
  return {pair.first.mapped(std::make_pair(x, y)), pair.second.mapped(std::make_pair(x, y))};
}

// Whether p, and q with x and y exchanged (when `swap`), see equal outputs
// after every non-empty byte string (missing transitions lead to the dead
// state, whose output is empty).
inline bool naive_equivalent(const InterchangeabilityDfa& dfa, std::uint32_t p, std::uint32_t q, bool swap = false,
                      std::uint32_t x = 0, std::uint32_t y = 0) {
  const RestrictedTopology& topology = *dfa.topology();
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen{{p, q}};
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue{{p, q}};
  while (!queue.empty()) {
    const auto [a, b] = queue.front();
    queue.pop_front();
    for (std::uint8_t c : topology.bytes) {
      const auto da = static_cast<std::uint32_t>(topology.destination_for_byte(a, c));
      const auto db = static_cast<std::uint32_t>(topology.destination_for_byte(b, c));
      const OutputPair expected = swap ? swapped(out_of(dfa, db), x, y) : out_of(dfa, db);
      if (out_of(dfa, da) != expected) return false;
      if (seen.insert({da, db}).second) queue.emplace_back(da, db);
    }
  }
  return true;
}

// Whether p and q see equal outputs after every byte string of length 1 to
// k.
inline bool naive_equivalent_within(const InterchangeabilityDfa& dfa, std::uint32_t p, std::uint32_t q, std::size_t k) {
  const RestrictedTopology& topology = *dfa.topology();
  std::set<std::pair<std::uint32_t, std::uint32_t>> level{{p, q}};
  for (std::size_t depth = 0; depth < k && !level.empty(); ++depth) {
    std::set<std::pair<std::uint32_t, std::uint32_t>> next;
    for (const auto& [a, b] : level) {
      for (std::uint8_t c : topology.bytes) {
        const auto da = static_cast<std::uint32_t>(topology.destination_for_byte(a, c));
        const auto db = static_cast<std::uint32_t>(topology.destination_for_byte(b, c));
        if (out_of(dfa, da) != out_of(dfa, db)) return false;
        next.emplace(da, db);
      }
    }
    level = std::move(next);
  }
  return true;
}

// The brute-force definition of an interchange map over the topology's
// states (the dead state maps to itself).
inline void expect_interchange_map(const InterchangeabilityDfa& dfa, const Array& targets, std::uint32_t x, std::uint32_t y,
                            const std::string& label) {
  const RestrictedTopology& topology = *dfa.topology();
  const std::uint32_t D = topology.dead_state;
  ASSERT_EQ(targets.size(), D) << label;
  auto pi = [&](std::uint32_t s) { return s == D ? D : targets[s]; };
  EXPECT_TRUE(naive_equivalent(dfa, pi(topology.start_state), topology.start_state)) << label << ": start class";
  for (std::uint32_t s = 0; s < D; ++s) {
    for (std::uint8_t c : topology.bytes) {
      const auto next = static_cast<std::uint32_t>(topology.destination_for_byte(s, c));
      const auto image_next = static_cast<std::uint32_t>(topology.destination_for_byte(pi(s), c));
      EXPECT_EQ(swapped(out_of(dfa, next), x, y), out_of(dfa, image_next)) << label << ": state " << s;
      EXPECT_TRUE(naive_equivalent(dfa, pi(next), image_next)) << label << ": state " << s << " byte " << int(c);
    }
  }
}

// Naive trace-equivalence classes as a colouring.
inline Array naive_partition(const InterchangeabilityDfa& dfa) {
  const std::uint32_t n = dfa.dead_state() + 1;
  Array colour(n, ~0u);
  std::uint32_t next = 0;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (colour[s] != ~0u) continue;
    for (std::uint32_t t = s; t < n; ++t) {
      if (colour[t] == ~0u && naive_equivalent(dfa, s, t)) colour[t] = next;
    }
    ++next;
  }
  return colour;
}

inline Flags all_active(std::uint32_t T) { return Flags(T, 1); }

// What a set of raw tokenizer states reports among the flagged terminals:
// matched, a separator, then possible futures.
inline std::vector<std::uint32_t> raw_set_output(const Tokenizer& tk, std::span<const std::uint32_t> set,
                                                 const Flags& active) {
  std::set<std::uint32_t> matched, future;
  for (std::uint32_t s : set) {
    for (std::uint32_t t : tk.matched_terminals_iter(s)) {
      if (active[t]) matched.insert(t);
    }
    for (std::uint32_t t : tk.possible_future_terminals_iter(s)) {
      if (active[t]) future.insert(t);
    }
  }
  std::vector<std::uint32_t> out(matched.begin(), matched.end());
  out.push_back(~0u);
  out.insert(out.end(), future.begin(), future.end());
  return out;
}

// ---- Random tokenizers over a few letters.

inline Expr random_terminal(std::mt19937& rng) {
  static const std::vector<std::string> classes = {"x", "y", "xy", "xz", "xyz"};
  auto literal = [&] {
    std::string s;
    const int len = 1 + rng() % 3;
    for (int i = 0; i < len; ++i) s.push_back("xyz"[rng() % 3]);
    return Expr::u8seq(s);
  };
  switch (rng() % 4) {
    case 0:
      return literal();
    case 1:
      return Expr::repeat(chars(classes[rng() % classes.size()]), 1, std::nullopt);
    case 2:
      return Expr::seq({literal(), Expr::repeat(chars(classes[rng() % classes.size()]), 0, 2)});
    default:
      return Expr::seq({chars(classes[rng() % classes.size()]), literal()});
  }
}

inline std::vector<Expr> random_terminals(std::mt19937& rng, std::uint32_t count) {
  std::vector<Expr> exprs;
  for (std::uint32_t t = 0; t < count; ++t) exprs.push_back(random_terminal(rng));
  return exprs;
}

// =====================================================================
}  // namespace quenlor::terminal_dwa::ti_fixtures
