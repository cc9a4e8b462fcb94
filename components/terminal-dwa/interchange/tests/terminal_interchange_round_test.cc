// Discovery rounds of terminal interchangeability: the folding and label
// helpers, the round's filters and caches, and, on random tokenizers and
// topologies, that every accepted member's map passes the brute-force
// definition of an interchange map while the classes of a round with the
// exact fallback are exactly the classes of the exact swap verdict.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/invariant/testing/thrown_message.h"
#include "quenlor/terminal_dwa/terminal_interchange/discovery_round.h"
#include "quenlor/terminal_dwa/terminal_interchange/follow_constraints.h"
#include "quenlor/terminal_dwa/terminal_interchange/small_cone_search.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"
#include "quenlor/terminal_dwa/terminal_interchange/switches.h"
#include "captured_stderr.h"
#include "ti_fixtures.h"

namespace quenlor::terminal_dwa {
namespace terminal_interchange_round_test {

using namespace ti_fixtures;
using terminal_interchange::DeviationList;
using terminal_interchange::TerminalGroups;
using terminal_interchange::TerminalSupport;
using terminal_interchange::TiDiscovery;
using terminal_interchange::TiPartition;
using terminal_interchange::TiRoundCounters;
using terminal_interchange::TiRoundTransportWitnesses;
using test_support::ScopedEnv;
namespace ti = terminal_interchange;

template <typename F>
std::string failure_of(F&& f) {
  return test_support::thrown_message<InternalInvariantViolation>(f, "");
}

TEST(TiRounds, FoldingAndLabels) {
  EXPECT_EQ(ti::fold_one_round_partition({{2, {2}}, {5, {5, 9}}, {7, {7, 8}}}, {{2, {2}}, {5, {5, 7}}}),
            (TiPartition{{2, {2}}, {5, {5, 7, 8, 9}}}));
  EXPECT_EQ(ti::fold_one_round_partition({{2, {2}}, {5, {5}}}, {{5, {5}}}), (TiPartition{{5, {5}}}));
  EXPECT_EQ(ti::fold_one_round_partition({{2, {2}}}, {}), TiPartition{});
  EXPECT_NE(failure_of([] { ti::fold_one_round_partition({{4, {4}}}, {{3, {4}}}); })
                .find("assertion failed: members.contains(&new_representative)"),
            std::string::npos);
  EXPECT_NE(failure_of([] { ti::fold_one_round_partition({{4, {4}}}, {{4, {4, 6}}}); })
                .find("TI round must refer only to visible representatives"),
            std::string::npos);

  // s4 = s6 < s1.
  std::vector<ti::RootOutputSignature> signatures(7);
  signatures[4] = signatures[6] = {{1}, {}};
  signatures[1] = {{2}, {}};
  EXPECT_EQ(ti::rooted_candidate_groups_from_signatures(std::vector<std::uint32_t>{4, 1, 6}, signatures),
            (TerminalGroups{{4, 6}, {1}}));
  EXPECT_NE(failure_of([&] { ti::rooted_candidate_groups_from_signatures(std::vector<std::uint32_t>{7}, signatures); })
                .find("TI candidate terminal must have a root signature"),
            std::string::npos);

  const TiPartition p{{1, {1, 3}}, {2, {2}}};
  EXPECT_EQ(ti::active_terminals_for_partition(p, 4), (Flags{0, 1, 1, 0}));
  EXPECT_EQ(ti::visible_output_raw_labels(p, Flags{1, 1, 1, 1}), (Flags{1, 1, 1, 0}));
  EXPECT_EQ(ti::candidate_terminals(Flags{1, 0, 1, 1}, 2u), (Array{0, 3}));

  // The four partition stops, each on its own fault.
  const std::vector<std::pair<TiPartition, std::string>> faults = {
      {{{0, {1}}, {1, {1}}}, "TI partition class must contain its key"},
      {{{0, {0, 2}}, {1, {1}}}, "TI partition contains an inactive terminal"},
      {{{0, {0, 1}}, {1, {1}}}, "TI partition contains a terminal in multiple classes"},
      {{{0, {0}}}, "TI partition must cover exactly active terminals"}};
  for (const auto& [classes, message] : faults) {
    EXPECT_NE(failure_of([&] { ti::validate_round_partition(classes, Flags{1, 1, 0}); }).find(message),
              std::string::npos)
        << message;
  }
  EXPECT_EQ(failure_of([] { ti::validate_round_partition({{0, {0, 1}}}, Flags{1, 1}); }), "");
}

TEST(TiRounds, TranspositionTemplate) {
  // Identical supports: nothing moves.
  const TerminalSupport same = {{1, 1}, {3, 2}};
  EXPECT_EQ(InterchangeabilityDfa::support_transposition_deviations_from_supports(same, same), DeviationList{});
  // Side by side pairing.
  EXPECT_EQ(InterchangeabilityDfa::support_transposition_deviations_from_supports({{1, 1}, {2, 2}}, {{4, 1}, {5, 2}}),
            (DeviationList{{1, 4}, {2, 5}, {4, 1}, {5, 2}}));
  // Bucket sizes differ.
  EXPECT_FALSE(InterchangeabilityDfa::support_transposition_deviations_from_supports({{1, 1}, {2, 1}}, {{4, 1}}));
  // A class shared with different sides would take two images.
  EXPECT_FALSE(InterchangeabilityDfa::support_transposition_deviations_from_supports({{1, 1}, {2, 3}}, {{1, 3}, {2, 1}}));
}

// The prefixed pair: A = "a"[xy]+ and B = "b"[xy]+ among tokens over
// {x, y, ";"}.
Tokenizer prefixed_pair() {
  return testing::naive_test_tokenizer({Expr::seq({Expr::u8seq("a"), Expr::repeat(chars("xy"), 1, std::nullopt)}),
                                        Expr::seq({Expr::u8seq("b"), Expr::repeat(chars("xy"), 1, std::nullopt)}),
                                        Expr::u8seq(";")},
                                       false);
}

std::uint64_t checked_quotient_projections = 0;
std::uint64_t checked_raw_nfa_maps = 0;

// Whether, after every non-empty string over `bytes`, the states reached
// from raw state p, with x and y exchanged when `swap`, report what those
// reached from raw state q report: the tokenizer itself, stepped set by set.
bool raw_equivalent(const Tokenizer& tk, const std::vector<std::uint8_t>& bytes, const Flags& active, std::uint32_t p,
                    std::uint32_t q, bool swap, std::uint32_t x, std::uint32_t y) {
  using Pair = std::pair<lexer::StateList, lexer::StateList>;
  const auto swapped_output = [&](const lexer::StateList& set) {
    std::vector<std::uint32_t> out = raw_set_output(tk, set, active);
    if (!swap) return out;
    std::set<std::uint32_t> matched, future;
    bool second = false;
    for (std::uint32_t t : out) {
      if (t == ~0u) {
        second = true;
        continue;
      }
      const std::uint32_t image = t == x ? y : t == y ? x : t;
      (second ? future : matched).insert(image);
    }
    std::vector<std::uint32_t> back(matched.begin(), matched.end());
    back.push_back(~0u);
    back.insert(back.end(), future.begin(), future.end());
    return back;
  };
  const auto sorted = [](lexer::StateList set) {
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    return set;
  };
  const Pair first{sorted(tk.execute_from_state_end_only(std::string_view(), p)),
                   sorted(tk.execute_from_state_end_only(std::string_view(), q))};
  std::set<Pair> seen{first};
  std::deque<Pair> queue{first};
  while (!queue.empty()) {
    const Pair at = queue.front();
    queue.pop_front();
    for (std::uint8_t c : bytes) {
      Pair next{sorted(tk.step_all(at.first, c)), sorted(tk.step_all(at.second, c))};
      if (swapped_output(next.first) != raw_set_output(tk, next.second, active)) return false;
      if (seen.insert(next).second) queue.push_back(std::move(next));
    }
  }
  return true;
}

// A raw transport map of an NFA topology: every raw state reads, with the
// pair exchanged, what its image reads, and the start keeps its reading.
void expect_raw_interchange_map(const Tokenizer& tk, const TiDiscoveryContext& context, const Flags& active,
                                const std::vector<std::uint32_t>& map, std::uint32_t x, std::uint32_t y,
                                const std::string& label) {
  const std::vector<std::uint8_t>& bytes = context.topology()->bytes;
  ASSERT_EQ(map.size(), tk.num_states()) << label;
  ++checked_raw_nfa_maps;
  EXPECT_TRUE(raw_equivalent(tk, bytes, active, map[0], 0, false, x, y)) << label << ": start";
  for (std::uint32_t s = 0; s < map.size(); ++s) {
    EXPECT_TRUE(raw_equivalent(tk, bytes, active, s, map[s], true, x, y)) << label << ": raw state " << s;
  }
}

// Checks every transport of every round against the round's DFA, state by
// state, when the topology's states are the raw states; on NFA topologies
// (given the tokenizer), against the tokenizer's own set steps from every
// raw state; on quotient topologies, that projections keep raw states
// inside their image classes.
void expect_sound_witnesses(const TiDiscoveryContext& context, const TiDiscovery& discovery, const std::string& label,
                            const Tokenizer* tokenizer = nullptr) {
  const bool plain = context.topology()->raw_to_state == nullptr;
  const bool nfa = context.topology()->configuration_members != nullptr;
  for (const TiRoundTransportWitnesses& round : discovery.rounds) {
    ti::validate_round_partition(round.round_partition, round.active_before_round);
    for (const auto& [pair, map] : round.transports) {
      EXPECT_TRUE(round.round_partition.at(pair.first).contains(pair.second)) << label;
      if (nfa && tokenizer != nullptr) {
        expect_raw_interchange_map(*tokenizer, context, round.active_before_round, *map->materialized(), pair.first,
                                   pair.second,
                                   label + " " + std::to_string(pair.first) + "~" + std::to_string(pair.second));
      }
      if (!plain) {
        // A projection must send every raw state into the image of its
        // class, never to a stand-in of a class without raw states.
        const auto* p = std::get_if<ti::TransportScannerStateMap::Projection>(&map->shape());
        if (p == nullptr) continue;
        ++checked_quotient_projections;
        for (std::uint32_t r = 0; r < p->domain; ++r) {
          std::uint32_t cls = (*p->entry)[r];
          if (p->overrides != nullptr) {
            for (const auto& [from, to] : *p->overrides) {
              if (from == cls) {
                cls = to;
                break;
              }
            }
          }
          EXPECT_EQ((*p->entry)[map->scanner_state(r)], cls) << label << " raw state " << r;
        }
        continue;
      }
      const InterchangeabilityDfa dfa =
          InterchangeabilityDfa::from_raw_discovery_data(round.active_before_round, context.topology(), context.raw(),
                                                         std::nullopt, std::nullopt, context.settings());
      expect_interchange_map(dfa, *map->materialized(), pair.first, pair.second,
                             label + " " + std::to_string(pair.first) + "~" + std::to_string(pair.second));
    }
  }
}

TEST(TiRounds, PrefixedPairMergesWithProfileLines) {
  // The context takes the timing switch where it is built; its rounds print.
  ScopedEnv timing("QUENLOR_PROFILE_L2P_TIMING", "1");
  const Tokenizer tokenizer = prefixed_pair();
  TiDiscoveryContext context = context_of(tokenizer, "xy;");
  TiDiscovery discovery;
  const std::string text = testing::captured(
      [&] { discovery = ti::discover_terminal_interchangeability(context, Flags{1, 1, 1}, std::nullopt, nullptr); });
  EXPECT_EQ(discovery.partition, (TiPartition{{0, {0, 1}}, {2, {2}}}));
  ASSERT_EQ(discovery.rounds.size(), 2u);
  EXPECT_EQ(discovery.rounds[0].transports.size(), 1u);
  expect_sound_witnesses(context, discovery, "prefixed");
  EXPECT_TRUE(test_support::contains_all(text, {
      "[quenlor/profile][terminal_interchangeability] active=3 ",
      "group_size_histogram={2: 1}",
      "accepted_representative_members=1 "}));
  // Both lines carry their keys in order. Line 2 has no statistics of
  // sparse quotients, of certificates by the quotient alone or of
  // transpositions outside the cone: nothing here counts them.
  const std::vector<std::string> line1 = {
      "active", "raw_states", "discovery_states", "selected_bytes", "sparse_edges", "max_outdegree",
      "root_observed_states", "root_candidate_pairs", "structural_colors", "structural_candidate_groups",
      "structural_candidate_pairs", "observed_output_candidate_groups", "output_hypergraph_rounds",
      "exact_candidate_pairs", "group_size_histogram", "topology_ms", "candidate_filter_total_ms",
      "structural_filter_ms", "dfa_setup_ms", "output_shape_filter_ms", "output_hypergraph_filter_ms"};
  const std::vector<std::string> line2 = {
      "output_pair_rejections", "output_pair_cached_closed", "output_invariant_checks", "first_round_rejections",
      "support_transposition_checks", "petal_batch_groups", "petal_batch_members", "petal_batch_grouping_ms",
      "petal_batch_certificate_ms", "petal_batch_map_ms", "support_transposition_certified",
      "support_transposition_no_template", "support_transposition_root_rejected",
      "support_transposition_incoming_rejected", "support_transposition_signature_rejected", "direct_exact_checks",
      "exact_fallback_skips", "support_quotient_skipped_candidates", "output_pair_filter_ms", "frozen_output_ms",
      "first_round_ms", "support_transposition_ms", "support_setup_ms", "support_quotient_build_ms",
      "support_template_ms", "support_cone_ms", "support_verify_ms", "exact_map_ms", "accepted_map_storage_ms",
      "accepted_representative_members", "total_ms"};
  std::vector<std::vector<std::string>> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::string tag = "[quenlor/profile][terminal_interchangeability] ";
    if (line.rfind(tag, 0) != 0) continue;
    std::vector<std::string> keys;
    std::istringstream fields(line.substr(tag.size()));
    for (std::string field; fields >> field;) {
      // The histogram's entries hold blanks: only fields with "=" are keys.
      if (const std::size_t eq = field.find('='); eq != std::string::npos) keys.push_back(field.substr(0, eq));
    }
    found.push_back(std::move(keys));
  }
  EXPECT_NE(std::find(found.begin(), found.end(), line1), found.end()) << text;
  EXPECT_NE(std::find(found.begin(), found.end(), line2), found.end()) << text;
}

TEST(TiRounds, EarlyReturnsAndClosedPairCache) {
  const Tokenizer tokenizer = prefixed_pair();
  TiDiscoveryContext context = context_of(tokenizer, "xy;");
  TiRoundCounters counters;
  // One candidate, or two with one excluded: no DFA.
  for (const auto& [mask, excluded] : std::vector<std::pair<Flags, std::optional<std::uint32_t>>>{
           {{1, 0, 0}, std::nullopt}, {{1, 1, 0}, 1u}}) {
    const TiRoundTransportWitnesses r = ti::discover_one_round_with_transport_witnesses_in_context_permitted(
        mask, context, excluded, std::nullopt, &counters);
    EXPECT_EQ(r.round_partition, ti::singleton_partition(mask));
    EXPECT_FALSE(counters.built_dfa);
  }
  // ";" has its own root signature: with A it gives no root pair.
  ti::discover_one_round_with_transport_witnesses_in_context_permitted(Flags{1, 0, 1}, context, std::nullopt,
                                                                       std::nullopt, &counters);
  EXPECT_EQ(counters.root_candidate_pairs, 0u);
  EXPECT_FALSE(counters.built_dfa);
  // Permitted groups keep A and B apart.
  ti::discover_one_round_with_transport_witnesses_in_context_permitted(
      Flags{1, 1, 1}, context, std::nullopt, TerminalGroups{{0, 2}, {1}}, &counters);
  EXPECT_EQ(counters.root_candidate_pairs, 0u);

  // The full mask passes the output check of (A, B) and closes the pair;
  // a subset keeps it, a mask adding a terminal empties the cache. The
  // pairwise road only: the raw small-cone batch would take the pair first.
  ScopedEnv pairwise("QUENLOR_TI_PETAL_BATCH", "0");
  TiDiscoveryContext pairwise_context = context_of(tokenizer, "xy;");
  const auto pairwise_round = [&](const Flags& mask) {
    ti::discover_one_round_with_transport_witnesses_in_context_permitted(mask, pairwise_context, std::nullopt,
                                                                         std::nullopt, &counters);
  };
  pairwise_round(Flags{1, 1, 1});
  EXPECT_EQ(counters.accepted_representative_members, 1u);
  EXPECT_TRUE(pairwise_context.closed_pairs.read()->contains(terminal_interchange::ti_pair_key(0, 1)));
  pairwise_round(Flags{1, 1, 0});
  EXPECT_EQ(counters.output_pair_cached_closed, 1u);
  pairwise_round(Flags{1, 1, 1});
  EXPECT_EQ(counters.output_pair_cached_closed, 0u);
  // The pairwise steps are timed only with timing on.
  EXPECT_EQ(counters.output_pair_filter_ns + counters.first_round_ns + counters.support_transposition_ns +
                counters.accepted_map_storage_ns,
            0u);
  {
    ScopedEnv timing("QUENLOR_PROFILE_L2P_TIMING", "1");
    TiDiscoveryContext fresh = context_of(tokenizer, "xy;");
    testing::captured([&] {
      ti::discover_one_round_with_transport_witnesses_in_context_permitted(Flags{1, 1, 1}, fresh, std::nullopt,
                                                                           std::nullopt, &counters);
    });
    EXPECT_EQ(counters.accepted_representative_members, 1u);
    EXPECT_GT(counters.output_pair_filter_ns, 0u);
    EXPECT_GT(counters.first_round_ns, 0u);
    EXPECT_GT(counters.support_transposition_ns, 0u);
    EXPECT_GT(counters.accepted_map_storage_ns, 0u);
  }

  // The support-quotient gate: S + 1 at the limit passes, one below skips
  // and counts every candidate.
  const std::string limit = std::to_string(context.topology()->dead_state + 1);
  {
    ScopedEnv gate("QUENLOR_TI_SUPPORT_QUOTIENT_MAX_STATES", limit);
    TiDiscoveryContext gated = context_of(tokenizer, "xy;");
    ti::discover_one_round_with_transport_witnesses_in_context_permitted(Flags{1, 1, 1}, gated, std::nullopt,
                                                                         std::nullopt, &counters);
    EXPECT_EQ(counters.accepted_representative_members, 1u);
  }
  {
    ScopedEnv gate("QUENLOR_TI_SUPPORT_QUOTIENT_MAX_STATES", std::to_string(context.topology()->dead_state));
    TiDiscoveryContext gated = context_of(tokenizer, "xy;");
    const TiRoundTransportWitnesses r = ti::discover_one_round_with_transport_witnesses_in_context_permitted(
        Flags{1, 1, 1}, gated, std::nullopt, std::nullopt, &counters);
    EXPECT_EQ(counters.support_quotient_skipped_candidates, 2u);
    EXPECT_EQ(r.round_partition, ti::singleton_partition(Flags{1, 1, 1}));
  }
}

TEST(TiRounds, ExactFallbackSetting) {
  const Tokenizer tokenizer = prefixed_pair();
  TiDiscoveryContext context = context_of(tokenizer, "xy;");
  for (const auto& [value, on] : std::vector<std::pair<const char*, bool>>{
           {"", true}, {"1", true}, {" TRUE ", true}, {"yes", false}, {"0", false}}) {
    ScopedEnv env("QUENLOR_TI_EXACT_PAIR_FALLBACK", value);
    const InterchangeabilityDfa dfa = InterchangeabilityDfa::from_context(all_active(3), context_of(tokenizer, "xy;"));
    EXPECT_EQ(dfa.exact_pair_fallback_enabled(), on) << value;
  }
  const InterchangeabilityDfa dfa = InterchangeabilityDfa::from_context(all_active(3), context);
  EXPECT_TRUE(dfa.exact_pair_fallback_enabled());  // unset, a small topology
  for (const auto& [value, n] : std::vector<std::pair<const char*, std::uint64_t>>{
           {"+8", 8}, {"-8", 16}, {"8a", 16}, {"+", 16}, {"", 16}}) {
    ScopedEnv env("QUENLOR_TI_ALL_PAIRS_BATCH_MIN", value);
    EXPECT_EQ(InterchangeSettings::read().all_pairs_batch_min, n) << value;
  }
}

// The exact verdict classes of the candidates (the swap relation is an
// equivalence), as a partition keyed by the smallest member.
TiPartition exact_classes(InterchangeabilityDfa& dfa, const Flags& active) {
  TiPartition out;
  std::vector<std::uint32_t> keys;
  for (std::uint32_t t = 0; t < active.size(); ++t) {
    if (!active[t]) continue;
    bool placed = false;
    for (std::uint32_t k : keys) {
      if (dfa.canonical_paired_hopcroft_targets(k, t).has_value()) {
        out[k].insert(t);
        placed = true;
        break;
      }
    }
    if (!placed) {
      keys.push_back(t);
      out[t] = {t};
    }
  }
  return out;
}

TEST(TiRounds, RandomTokenizersAreSoundAndCompleteWithTheExactFallback) {
  std::mt19937 rng(1081);
  std::uint64_t merged = 0, tokenizers = 0, maps = 0;
  while (tokenizers < 600) {
    const std::uint32_t T = 2 + rng() % 5;
    const std::vector<Expr> exprs = random_terminals(rng, T);
    const Tokenizer tokenizer = testing::naive_test_tokenizer(exprs, rng() % 2);
    if (tokenizer.num_states() > 14) continue;
    ++tokenizers;
    const std::string bytes = rng() % 2 ? "xy" : "xyz";
    const std::string label = "tokenizer " + std::to_string(tokenizers);
    TiDiscoveryContext fresh = context_of(tokenizer, bytes);
    const TiDiscovery discovery = ti::discover_terminal_interchangeability(fresh, all_active(T), std::nullopt, nullptr);
    expect_sound_witnesses(fresh, discovery, label, &tokenizer);
    InterchangeabilityDfa dfa = InterchangeabilityDfa::from_context(all_active(T), fresh);
    EXPECT_EQ(discovery.rounds.front().round_partition, exact_classes(dfa, all_active(T))) << label;
    merged += discovery.merged();
    for (const auto& round : discovery.rounds) maps += round.transports.size();
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(merged, 40u) << maps;
  EXPECT_GT(checked_quotient_projections, 0u);
  EXPECT_GT(checked_raw_nfa_maps, 10u);
}

TEST(TiRounds, RandomTopologiesWithoutTheFallbackStaySound) {
  // Only the support transposition certifies: its maps must hold; the pool
  // and the sequential loop agree on classes and witnesses.
  ScopedEnv fallback("QUENLOR_TI_EXACT_PAIR_FALLBACK", "0");
  ScopedEnv parallel("QUENLOR_TI_PARALLEL_MIN_MEMBERS", "0");
  tbb::task_arena pool(4);
  std::mt19937 rng(1082);
  std::uint64_t merged = 0;
  for (int i = 0; i < 600; ++i) {
    const std::uint32_t T = 2 + rng() % 5;
    const std::vector<Expr> exprs = random_terminals(rng, T);
    const Tokenizer tokenizer = testing::naive_test_tokenizer(exprs, false);
    const std::string label = "tokenizer " + std::to_string(i);
    TiDiscoveryContext sequential = context_of(tokenizer, "xyz");
    TiDiscoveryContext pooled = context_of(tokenizer, "xyz");
    const TiDiscovery a = ti::discover_terminal_interchangeability(sequential, all_active(T), std::nullopt, nullptr);
    const TiDiscovery b = ti::discover_terminal_interchangeability(pooled, all_active(T), std::nullopt, &pool);
    expect_sound_witnesses(sequential, a, label);
    ASSERT_EQ(a.partition, b.partition) << label;
    ASSERT_EQ(a.rounds.size(), b.rounds.size()) << label;
    for (std::size_t r = 0; r < a.rounds.size(); ++r) {
      ASSERT_EQ(a.rounds[r].transports.size(), b.rounds[r].transports.size()) << label;
      for (const auto& [pair, map] : a.rounds[r].transports) {
        EXPECT_EQ(*map->materialized(), *b.rounds[r].transports.at(pair)->materialized()) << label;
      }
    }
    merged += a.merged();
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(merged, 30u);
}

TEST(TiRounds, KeywordListsAndPropertyNamesMergeIntoOneClass) {
  // 300 keywords "<l1><l2>xy" and 200 JSON property names "\"<l1><l2>\""
  // whose letters no token walks, beside [xy]+ (and a bare quote): the
  // words differ only where the tokens cannot look, so each list is one
  // class.
  const std::string letters = "abcdefghijklmnopqrstuvw";
  auto names = [&](std::size_t count) {
    std::vector<std::string> out;
    for (char a : letters) {
      for (char b : letters) {
        if (out.size() < count) out.push_back(std::string{a, b});
      }
    }
    return out;
  };
  struct Case {
    std::vector<Expr> exprs;
    std::string bytes;
    std::size_t words;
  };
  std::vector<Case> cases(2);
  for (const std::string& name : names(300)) cases[0].exprs.push_back(Expr::u8seq(name + "xy"));
  cases[0].exprs.push_back(Expr::repeat(chars("xy"), 1, std::nullopt));
  cases[0].bytes = "xy";
  cases[0].words = 300;
  for (const std::string& name : names(200)) cases[1].exprs.push_back(Expr::u8seq("\"" + name + "\""));
  cases[1].exprs.push_back(Expr::repeat(chars("xy"), 1, std::nullopt));
  cases[1].exprs.push_back(Expr::u8seq("\""));
  cases[1].bytes = "\"xy";
  cases[1].words = 200;
  for (const Case& c : cases) {
    const Tokenizer tokenizer = testing::naive_test_tokenizer(c.exprs, false);
    TiDiscoveryContext context = context_of(tokenizer, c.bytes);
    const auto T = static_cast<std::uint32_t>(c.exprs.size());
    const TiDiscovery discovery =
        ti::discover_terminal_interchangeability(context, all_active(T), std::nullopt, nullptr);
    expect_sound_witnesses(context, discovery, "words " + std::to_string(c.words));
    ASSERT_EQ(discovery.partition.size(), T - c.words + 1) << c.words;
    EXPECT_EQ(discovery.partition.begin()->second.size(), c.words);
  }
}



// ---- Batch stages.

TEST(TiBatches, Switches) {
  for (const auto& [value, on] : std::vector<std::pair<const char*, bool>>{
           {"", true}, {"1", true}, {" TRUE ", true}, {"on", false}, {"yes", false}, {"0", false}}) {
    ScopedEnv env("QUENLOR_TI_PETAL_BATCH", value);
    EXPECT_EQ(InterchangeSettings::read().petal_batch, on) << value;
  }
  EXPECT_TRUE(InterchangeSettings::read().petal_batch);  // unset
  EXPECT_EQ(InterchangeSettings::read().raw_small_cone_max_states, 8u);
  EXPECT_EQ(InterchangeSettings::read().direct_batch_min_terminals, 64u);
  {
    ScopedEnv env("QUENLOR_TI_RAW_SMALL_CONE_MAX_STATES", "+3");
    EXPECT_EQ(InterchangeSettings::read().raw_small_cone_max_states, 3u);
  }
  ScopedEnv env("QUENLOR_TI_DIRECT_BATCH_MIN_TERMINALS", "-1");
  EXPECT_EQ(InterchangeSettings::read().direct_batch_min_terminals, 64u);
}

TEST(TiBatches, RawConesAndSmallConeMatches) {
  const Tokenizer tokenizer = prefixed_pair();
  TiDiscoveryContext context = context_of(tokenizer, "xy;");
  const InterchangeabilityDfa dfa = InterchangeabilityDfa::from_context(all_active(3), context);
  namespace cone = terminal_interchange::raw_small_cone_interchange_map;
  const std::optional<Array> a = cone::raw_cone(dfa, 0, 64);
  const std::optional<Array> b = cone::raw_cone(dfa, 1, 64);
  ASSERT_TRUE(a && b && !a->empty());
  EXPECT_TRUE(std::is_sorted(a->begin(), a->end()));
  // A cone of exactly the cap is kept, one state more is not.
  EXPECT_EQ(cone::raw_cone(dfa, 0, a->size()), a);
  EXPECT_FALSE(cone::raw_cone(dfa, 0, a->size() - 1));
  std::unordered_map<std::uint64_t, bool> cache;
  // Identical cones leave nothing to move.
  EXPECT_FALSE(cone::interchange_map(dfa, 0, *a, 1, *a, cache, 1000));
  const std::optional<ti::InterchangeMap> map = cone::interchange_map(dfa, 0, *a, 1, *b, cache, 1000);
  ASSERT_TRUE(map);
  expect_interchange_map(dfa, *map->materialized(), 0, 1, "raw cone swap");
  // No assignment may be checked: no map.
  EXPECT_FALSE(cone::interchange_map(dfa, 0, *a, 1, *b, cache, 0));
}

TEST(TiBatches, SmallConeMatchesWithBatchTablesEqualThePlainOnes) {
  // The batch's lent tables (cone places, raw swap tables) must give the maps
  // the plain search builds, over both tokenizer kinds, and give the places
  // back all outside.
  namespace cone = terminal_interchange::raw_small_cone_interchange_map;
  // Look-alike words (letters no token reads, framed by read bytes) beside
  // random terminals, so that many pairs match and many do not.
  std::mt19937 rng(10821);
  std::uint64_t maps = 0, raw_maps = 0, refused = 0;
  for (int i = 0; i < 300; ++i) {
    const bool epsilon = i % 2 == 1;
    std::vector<Expr> exprs;
    const std::uint32_t words = 2 + rng() % 5;
    for (std::uint32_t w = 0; w < words; ++w) {
      const std::string name{"ab"[rng() % 2], "cd"[rng() % 2]};
      const std::string frame = std::string(1, "\"xy"[rng() % 3]);
      exprs.push_back(Expr::u8seq(frame + name + (rng() % 2 ? frame : std::string("z"))));
    }
    for (std::uint32_t k = 1 + rng() % 2; k > 0; --k) exprs.push_back(random_terminal(rng));
    const auto T = static_cast<std::uint32_t>(exprs.size());
    const Tokenizer tokenizer = testing::naive_test_tokenizer(exprs, epsilon);
    TiDiscoveryContext context = context_of(tokenizer, "\"xyz");
    const InterchangeabilityDfa dfa = InterchangeabilityDfa::from_context(all_active(T), context);
    const RestrictedTopology& topology = *dfa.topology();
    const std::optional<cone::RawSwapTables> tables = cone::raw_swap_tables(topology);
    EXPECT_EQ(tables.has_value(), topology.configuration_members != nullptr) << i;
    cone::ConePlaces places;
    places.place.assign(std::size_t{topology.dead_state} + 1, cone::ConePlaces::kOutside);
    places.position.assign(places.place.size(), 0);
    const std::vector<std::uint8_t> outside = places.place;
    std::vector<std::optional<Array>> cones;
    for (std::uint32_t t = 0; t < T; ++t) cones.push_back(cone::raw_cone(dfa, t, 16));
    std::unordered_map<std::uint64_t, bool> plain_cache, lent_cache;
    for (std::uint32_t a = 0; a < T; ++a) {
      for (std::uint32_t t = 0; t < T; ++t) {
        if (a == t || !cones[a] || !cones[t]) continue;
        const auto plain = cone::interchange_map(dfa, a, *cones[a], t, *cones[t], plain_cache, 1000);
        const auto lent = cone::interchange_map(dfa, a, *cones[a], t, *cones[t], lent_cache, 1000,
                                                tables ? &*tables : nullptr, &places);
        const std::string label = std::to_string(i) + ": " + std::to_string(a) + "<->" + std::to_string(t);
        ASSERT_EQ(plain.has_value(), lent.has_value()) << label;
        EXPECT_EQ(places.place, outside) << label;
        if (!plain) {
          ++refused;
          continue;
        }
        ++maps;
        raw_maps += tables.has_value();
        EXPECT_EQ(*plain->materialized(), *lent->materialized()) << label;
      }
    }
    EXPECT_EQ(plain_cache, lent_cache) << i;
  }
  EXPECT_GT(maps, 40u);
  EXPECT_GT(raw_maps, 10u);
  EXPECT_GT(refused, 40u);
}

TEST(TiBatches, PetalCertificateEdgeCases) {
  const Tokenizer tokenizer = prefixed_pair();
  TiDiscoveryContext context = context_of(tokenizer, "xy;");
  InterchangeabilityDfa dfa = InterchangeabilityDfa::from_context(all_active(3), context);
  dfa.ensure_support_quotient();
  const ti::SupportQuotient& quotient = *dfa.support_quotient();
  EXPECT_FALSE(dfa.support_petal_batch_certificate(quotient, Array{0}));
  // Cones and groups that disagree in number.
  EXPECT_FALSE(dfa.support_petal_batch_certificate_with_cones(quotient, Array{0, 1}, std::vector<ti::TerminalCone>{{}}));
  const auto certificate = dfa.support_petal_batch_certificate(quotient, Array{0, 1});
  ASSERT_TRUE(certificate);
  const auto maps = dfa.support_petal_batch_maps(quotient, *certificate);
  ASSERT_TRUE(maps);
  ASSERT_EQ(maps->size(), 1u);
  expect_interchange_map(dfa, *maps->front().materialized(), 0, 1, "petal swap");
  // A lent scratch answers as the certificate's own arrays do and comes
  // back clean, whether the certificate holds or declines (a group naming
  // one terminal twice has overlapping petals or none).
  InterchangeabilityDfa::PetalScratch scratch;
  for (const Array& group : {Array{0, 1}, Array{1, 0}, Array{0, 1, 2}, Array{0, 2}, Array{1, 1}}) {
    std::vector<ti::TerminalCone> cones;
    for (std::uint32_t t : group) cones.push_back(dfa.support_quotient_terminal_cone(quotient, t));
    EXPECT_EQ(dfa.support_petal_batch_certificate_with_cones(quotient, group, cones, &scratch),
              dfa.support_petal_batch_certificate_with_cones(quotient, group, cones));
    EXPECT_TRUE(std::all_of(scratch.owner.begin(), scratch.owner.end(),
                            [](std::uint32_t c) { return c == InterchangeabilityDfa::kNoPetalOwner; }));
    EXPECT_TRUE(std::all_of(scratch.members.begin(), scratch.members.end(), [](std::uint8_t f) { return f == 0; }));
  }
  EXPECT_EQ(scratch.owner.size(), quotient.class_count());
  // Empty petals (both cones are the core) certify with empty deviations.
  const ti::TerminalCone core = dfa.support_quotient_terminal_cone(quotient, 2);
  const auto same = dfa.support_petal_batch_certificate_with_cones(quotient, Array{2, 2}, std::vector<ti::TerminalCone>{core, core});
  if (same) {
    const auto identity = dfa.support_petal_batch_maps(quotient, *same);
    ASSERT_TRUE(identity);
    EXPECT_TRUE(std::get<ti::InterchangeMap::Projection>(identity->front().shape()).overrides->empty());
  }
  // A petal holding the root class certifies, but no map may move it.
  const std::uint32_t root = (*quotient.class_of_state)[dfa.topology()->start_state];
  EXPECT_FALSE(dfa.support_petal_batch_maps(quotient, {{root}, {(*certificate)[1].front()}}));
  // A class that would take two images.
  if ((*certificate)[0].size() >= 2) {
    const std::uint32_t x = (*certificate)[0][0], y = (*certificate)[0][1];
    EXPECT_FALSE(dfa.support_petal_batch_maps(quotient, {{x, y}, {y, x}, {x, x}}));
  }
  // Generic forms: an empty cone is [0]; the pair's cones have equal forms.
  const Flags flags{1, 1, 0};
  const auto empty = dfa.support_terminal_cone_generic_form(quotient, {}, 0, flags, nullptr);
  EXPECT_EQ(empty.form, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(dfa.support_terminal_cone_generic_form(quotient, dfa.support_quotient_terminal_cone(quotient, 0), 0, flags,
                                                   nullptr)
                .form,
            dfa.support_terminal_cone_generic_form(quotient, dfa.support_quotient_terminal_cone(quotient, 1), 1, flags,
                                                   nullptr)
                .form);
}

// The first round's counters with the batch settings in force.
TiRoundCounters first_round(const Tokenizer& tokenizer, const std::string& bytes, std::uint32_t T,
                            TiDiscovery& discovery) {
  TiDiscoveryContext context = context_of(tokenizer, bytes);
  TiRoundCounters counters;
  TiRoundTransportWitnesses round = ti::discover_one_round_with_transport_witnesses_in_context_permitted(
      all_active(T), context, std::nullopt, std::nullopt, &counters, nullptr);
  TiDiscoveryContext again = context_of(tokenizer, bytes);
  discovery = ti::discover_terminal_interchangeability(again, all_active(T), std::nullopt, nullptr);
  EXPECT_EQ(round.round_partition, discovery.rounds.front().round_partition);
  expect_sound_witnesses(again, discovery, "batch", &tokenizer);
  return counters;
}

TEST(TiBatches, EveryStageStaysSoundOnRandomTokenizers) {
  // Each stage alone in front of the pairwise loop (the direct batch from
  // two members); every accepted member must pass the brute-force check.
  struct Setting {
    std::vector<std::pair<const char*, const char*>> env;
    const char* name;
  };
  const std::vector<Setting> settings = {
      {{}, "default"},
      {{{"QUENLOR_DISABLE_TI_RAW_SMALL_BATCH", "1"}, {"QUENLOR_TI_DIRECT_BATCH_MIN_TERMINALS", "2"}}, "direct"},
      {{{"QUENLOR_DISABLE_TI_RAW_SMALL_BATCH", "1"}}, "generic"},
      {{{"QUENLOR_TI_PETAL_BATCH", "0"}}, "pairwise"}};
  for (const Setting& setting : settings) {
    test_support::ScopedEnvs env;
    for (const auto& [name, value] : setting.env) env.set(name, value);
    std::mt19937 rng(10820);
    std::uint64_t raw_groups = 0, petal_groups = 0, merged = 0;
    for (int i = 0; i < 300; ++i) {
      const std::uint32_t T = 2 + rng() % 5;
      const std::vector<Expr> exprs = random_terminals(rng, T);
      const Tokenizer tokenizer = testing::naive_test_tokenizer(exprs, false);
      TiDiscovery discovery;
      const TiRoundCounters counters = first_round(tokenizer, "xyz", T, discovery);
      raw_groups += counters.raw_small_batch_groups;
      petal_groups += counters.petal_batch_groups;
      merged += discovery.merged();
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(merged, 30u) << setting.name;
    // The raw small-cone batch runs only by default (these cones mostly
    // exceed its cap); the petal certificates take what it leaves.
    const std::string name = setting.name;
    if (name == "default") {
      EXPECT_GT(raw_groups + petal_groups, 10u);
    } else {
      EXPECT_EQ(raw_groups, 0u) << name;
    }
    if (name == "pairwise") {
      EXPECT_EQ(petal_groups, 0u);
    } else if (name != "default") {
      EXPECT_GT(petal_groups, 10u) << name;
    }
    // The same stage over tokenizers with epsilon moves, whose topology is
    // the relevant powerset: witnesses are checked on the raw states.
    const std::uint64_t nfa_maps = checked_raw_nfa_maps;
    std::uint64_t nfa_merged = 0;
    for (int i = 0; i < 150; ++i) {
      const std::uint32_t T = 2 + rng() % 5;
      const std::vector<Expr> exprs = random_terminals(rng, T);
      const Tokenizer tokenizer = testing::naive_test_tokenizer(exprs, true);
      if (tokenizer.num_states() > 16) continue;
      TiDiscovery discovery;
      (void)first_round(tokenizer, "xyz", T, discovery);
      nfa_merged += discovery.merged();
      if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(nfa_merged, 5u) << name;
    EXPECT_GT(checked_raw_nfa_maps, nfa_maps) << name;
  }
}

TEST(TiBatches, DumpLines) {
  const Tokenizer tokenizer = prefixed_pair();
  ScopedEnv dump("QUENLOR_DUMP_TI_CONE_COMPONENTS", "");
  ScopedEnv timing("QUENLOR_PROFILE_L2P_TIMING", "1");
  TiDiscoveryContext context = context_of(tokenizer, "xy;");
  TiRoundCounters counters;
  std::string text = testing::captured([&] {
    ti::discover_one_round_with_transport_witnesses_in_context_permitted(all_active(3), context, std::nullopt,
                                                                         std::nullopt, &counters);
  });
  // The raw small-cone batch takes the pair; its count is kept apart from
  // the petal certificates' and the line prints their sum.
  EXPECT_EQ(counters.raw_small_batch_groups, 1u);
  EXPECT_EQ(counters.raw_small_batch_members, 1u);
  EXPECT_EQ(counters.petal_batch_groups, 0u);
  EXPECT_TRUE(test_support::contains_all(text, {
      "[quenlor/dump][ti_candidate_batches] groups=1 members=2 certified_groups=1 "
      "certified_members=2 failed_sizes=[]\n",
      "[quenlor/dump][ti_generic_cone_groups] predicted_groups=1 predicted_members=2 "
      "certified_groups=1 certified_members=2 impure_groups=0 exact_final_groups=1\n",
      "[quenlor/dump][ti_cones] representative=0 members=2 ",
      "petal_overlap_components=[1, 1] batch_certified=true\n",
      " petal_batch_groups=1 petal_batch_members=1 petal_batch_grouping_ms="}));
  // No pair left after the filters: no dump line.
  text = testing::captured([&] {
    ti::discover_one_round_with_transport_witnesses_in_context_permitted(Flags{1, 0, 1}, context, std::nullopt,
                                                                         std::nullopt);
  });
  EXPECT_EQ(text.find("[quenlor/dump]"), std::string::npos) << text;
}


// ---- Follow constraints.

using weighted_automata::DWA;
using weight::Weight;

base::BitSet bits(std::uint64_t len, std::initializer_list<std::uint32_t> ids) {
  base::BitSet out(len);
  for (std::uint32_t id : ids) out.set(id);
  return out;
}

// Whether the DWA accepts the label word (all weights full).
bool accepts(const DWA& dwa, const std::vector<std::int32_t>& word) {
  std::uint32_t s = dwa.start_state;
  for (std::int32_t label : word) {
    const auto& row = dwa.states[s].transitions.view();
    const auto it = row.find(label);
    if (it == row.end()) return false;
    s = it->second.target;
  }
  return dwa.states[s].final_weight.has_value();
}

TEST(TiFollowConstraints, CoalescedRowsAndEarlyExits) {
  const TiPartition p{{0, {0, 1}}, {2, {2, 3}}, {4, {4}}};
  // Rows of 0 and 1 meet in {2, 3, 4}... minus 4 for 1: the class of 2 is
  // disallowed after class 0, class 4 only partly.
  const DisallowedFollows follows{{0, bits(5, {2, 3, 4})}, {1, bits(5, {2, 3})}, {2, bits(5, {4})}};
  const DisallowedFollows coalesced = ti::coalesced_disallowed_follows(p, follows, 5);
  EXPECT_EQ(coalesced.at(0), bits(5, {2}));
  EXPECT_EQ(coalesced.at(2), bits(5, {}));  // member 3 has no row
  EXPECT_EQ(coalesced.at(4), bits(5, {}));
  for (const auto& [key, set] : ti::coalesced_disallowed_follows(p, {}, 5)) EXPECT_TRUE(set.is_empty()) << key;

  DWA dwa;
  dwa.add_state();
  dwa.add_transition(0, 0, 1, Weight::all());
  dwa.add_transition(1, 0, 1, Weight::all());
  dwa.set_final_weight(1, Weight::all());
  // Nothing below the terminal count: a copy, no quotient.
  for (const DisallowedFollows& none : {DisallowedFollows{}, DisallowedFollows{{0, bits(8, {5, 7})}}}) {
    const auto [out, quotient] = ti::restore_raw_follow_constraints_impl(dwa, none, 2, std::nullopt, nullptr, false);
    EXPECT_EQ(out.states.size(), dwa.states.size());
    EXPECT_FALSE(quotient);
  }
}

TEST(TiFollowConstraints, ProductAgainstBruteForce) {
  // Random DWAs over labels -1..4 (4 at the terminal count, 3 passing
  // through) against the definition: a word is kept exactly when the input
  // accepts it and no constrained pair follows across pass-through labels.
  std::mt19937 rng(1211);
  const std::uint32_t T = 4;
  for (int round = 0; round < 300; ++round) {
    DWA dwa;
    const std::uint32_t n = 1 + rng() % 6;
    for (std::uint32_t s = 1; s < n; ++s) dwa.add_state();
    for (std::uint32_t s = 0; s < n; ++s) {
      for (std::int32_t label = -1; label <= 4; ++label) {
        if (rng() % 100 < 45) dwa.add_transition(s, label, rng() % n, Weight::all());
      }
      if (rng() % 2) dwa.set_final_weight(s, Weight::all());
    }
    DisallowedFollows follows;
    for (std::uint32_t t = 0; t < T; ++t) {
      if (rng() % 3 == 0) continue;
      base::BitSet row(T + 1);
      for (std::uint32_t u = 0; u <= T; ++u) {
        if (rng() % 3 == 0) row.set(u);
      }
      follows[t] = row;
    }
    const bool boundary = rng() % 2;
    const auto [out, quotient] = ti::restore_raw_follow_constraints_impl(dwa, follows, T, 3u, nullptr, boundary);
    std::vector<std::vector<std::int32_t>> words{{}};
    for (std::size_t len = 0; len < 4; ++len) {
      const std::size_t count = words.size();
      for (std::size_t w = 0; w < count; ++w) {
        if (words[w].size() != len) continue;
        for (std::int32_t label = -1; label <= 4; ++label) {
          std::vector<std::int32_t> longer = words[w];
          longer.push_back(label);
          words.push_back(std::move(longer));
        }
      }
    }
    for (const std::vector<std::int32_t>& word : words) {
      bool allowed = true;
      std::optional<std::uint32_t> last;
      for (std::int32_t label : word) {
        if (label < 0 || label == 3) continue;
        const auto u = static_cast<std::uint32_t>(label);
        if (u >= T) {
          last.reset();
          continue;
        }
        if (last && follows.contains(*last) && follows.at(*last).contains(u)) allowed = false;
        last = u;
      }
      ASSERT_EQ(accepts(out, word), accepts(dwa, word) && allowed) << "round " << round << " boundary " << boundary;
    }
  }
}

TEST(TiFollowConstraints, RowQuotientThresholds) {
  auto chain = [](std::uint32_t n) {
    DWA dwa;
    for (std::uint32_t s = 1; s < n; ++s) dwa.add_state();
    for (std::uint32_t s = 0; s + 1 < n; ++s) dwa.add_transition(s, 0, s + 1, Weight::all());
    dwa.set_final_weight(n - 1, Weight::all());
    return dwa;
  };
  const DisallowedFollows one{{0, bits(2, {1})}};
  EXPECT_TRUE(ti::restore_raw_follow_constraints_impl(chain(24), one, 2, std::nullopt, nullptr, false).second);
  EXPECT_FALSE(ti::restore_raw_follow_constraints_impl(chain(25), one, 2, std::nullopt, nullptr, false).second);
  // 1,000 distinct rows (999 single ones and the absent row of the last
  // terminal) over 2,000 states: exactly 2,000,000 with the boundary flag.
  DisallowedFollows many;
  for (std::uint32_t t = 0; t + 1 < 1000; ++t) many[t] = bits(1000, {t + 1});
  EXPECT_TRUE(ti::restore_raw_follow_constraints_impl(chain(2000), many, 1000, std::nullopt, nullptr, true).second);
  EXPECT_FALSE(ti::restore_raw_follow_constraints_impl(chain(2001), many, 1000, std::nullopt, nullptr, true).second);
}

}  // namespace terminal_interchange_round_test
}  // namespace quenlor::terminal_dwa
