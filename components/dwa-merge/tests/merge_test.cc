#include "quenlor/dwa_merge/merge.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <functional>

#include "merge_fixtures.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/dwa_merge/settings.h"
#include "quenlor/weighted_automata/equivalence.h"

namespace quenlor::dwa_merge {
namespace {

using test_support::ScopedEnv;
using testing::stop_message;
using weight::TokenSet;
using V = std::vector<std::uint32_t>;
using testing::map_of;
using testing::U;
using testing::w_of;

// start 0 -label-> 1 (final `final`) for each (label, weight).
DWA immediate(std::vector<std::pair<std::int32_t, Weight>> edges, Weight final) {
  DWA dwa;
  dwa.add_state();
  for (auto& [label, w] : edges) dwa.add_transition(0, label, 1, w);
  dwa.set_final_weight(1, std::move(final));
  return dwa;
}

TEST(Merge, SingleInputComesBackIdenticalOnEveryEntry) {
  std::mt19937 rng(5);
  testing::Case c = testing::random_case(rng, {1, false, false, false, true});
  c.inputs[0].id_map.deferred_vocab_singleton_original_ids = std::make_shared<const V>(V{2, 0});
  c.inputs[0].profile.merge_ms = 3;
  const LocalIdMapTerminalDwa& in = c.inputs[0];
  auto check = [&](const DWA& dwa, const InternalIdMap& map) {
    EXPECT_EQ(dwa.states, in.dwa.states);
    EXPECT_EQ(map, in.id_map);
  };
  using Entry = LocalIdMapTerminalDwa (*)(std::vector<LocalIdMapTerminalDwa>, std::size_t, std::uint32_t);
  for (Entry entry : {&merge_id_maps_and_terminal_dwas, &merge_id_maps_and_terminal_dwas_proven_disjoint,
                      &merge_local_id_maps_and_terminal_dwas}) {
    auto out = entry(c.inputs, c.num_raw, c.max_token);
    check(out.dwa, out.id_map);
    EXPECT_EQ(out.profile, TerminalDwaPhaseProfile{});
  }
  auto mapped = merge_mapped_dwas(testing::as_mapped(c.inputs), c.num_raw, c.max_token);
  check(mapped.artifact, mapped.id_map);
  auto parser = merge_mapped_parser_dwas(testing::as_mapped(c.inputs), 9, c.max_token);
  check(parser.artifact, parser.id_map);
  auto top = merge_mapped_parser_dwas_with_top_accept(testing::as_mapped(c.inputs), 9, c.max_token);
  check(top.artifact.first, top.id_map);
  EXPECT_TRUE(top.artifact.second.empty());
  const InternalIdMap only = merge_internal_id_maps_only({&in.id_map}, c.num_raw, c.max_token);
  EXPECT_EQ(only, in.id_map);
  EXPECT_EQ(only.deferred_vocab_singleton_original_ids, in.id_map.deferred_vocab_singleton_original_ids);
  EXPECT_FALSE(try_merge_id_maps_and_token_deterministic_nwa(c.inputs, c.num_raw, c.max_token));
}

TEST(Merge, EmptyInputsStop) {
  const std::pair<std::function<void()>, std::string> rows[] = {
      {[] { merge_id_maps_and_terminal_dwas({}, 1, 0); }, "merge_id_maps_and_terminal_dwas called with empty inputs"},
      {[] { merge_id_maps_and_terminal_dwas_proven_disjoint({}, 1, 0); },
       "merge_id_maps_and_terminal_dwas called with empty inputs"},
      {[] { merge_local_id_maps_and_terminal_dwas({}, 1, 0); },
       "merge_local_id_maps_and_terminal_dwas called with empty inputs"},
      {[] { merge_mapped_dwas({}, 1, 0); }, "merge_mapped_dwas called with empty inputs"},
      {[] { merge_internal_id_maps_only({}, 1, 0); }, "merge_internal_id_maps_only called with empty inputs"},
      {[] { merge_mapped_parser_dwas({}, 1, 0); }, "merge_mapped_parser_dwas called with empty inputs"},
      {[] { merge_mapped_parser_dwas_with_top_accept({}, 1, 0); },
       "merge_mapped_parser_dwas_with_top_accept called with empty inputs"},
      {[] { try_merge_disjoint_token_domain_dwas({}, InternalIdMap{}, nullptr, 0); },
       "assertion failed: !inputs.is_empty()"},
  };
  for (const auto& [run, message] : rows) EXPECT_EQ(stop_message(run), message);
}

TEST(Merge, ImmediateShape) {
  const Weight a = w_of(0, {0, 1});
  const Weight f = w_of(0, {1});
  auto edges = immediate_dwa_accepting_edges(immediate({{2, a}, {0, f}}, f));
  ASSERT_TRUE(edges);
  ASSERT_EQ(edges->size(), 2u);
  EXPECT_EQ((*edges)[0].first, 0);
  EXPECT_EQ((*edges)[1].second, f);  // a ∩ f

  DWA accepting_start = immediate({{0, a}}, f);
  accepting_start.set_final_weight(0, f);
  DWA edge_from_accept = immediate({{0, a}}, f);
  edge_from_accept.add_transition(1, 0, 0, a);
  const DWA negative_label = immediate({{-1, a}}, f);
  const DWA disjoint_edge = immediate({{0, a}, {1, w_of(0, {0})}}, f);
  const DWA no_edge = immediate({}, f);
  for (const DWA* dwa : std::initializer_list<const DWA*>{&accepting_start, &edge_from_accept, &negative_label,
                                                          &disjoint_edge, &no_edge})
    EXPECT_FALSE(immediate_dwa_accepting_edges(*dwa));
}

TEST(Merge, ImmediateMergeUnitesSharedLabelsAndDropsDeadOnes) {
  // Input 1's token class 1 has no member: its label-5 edge remaps to empty.
  LocalIdMapTerminalDwa a{map_of({0, 0}, 1, {0, U, U}, 1), immediate({{1, w_of(0, {0})}}, Weight::all()), {}};
  LocalIdMapTerminalDwa b{map_of({0, 0}, 1, {U, 0, U}, 2),
                          immediate({{1, w_of(0, {0})}, {5, w_of(0, {1})}}, Weight::all()), {}};
  auto out = merge_id_maps_and_terminal_dwas({a, b}, 2, 2);
  ASSERT_EQ(out.dwa.states.size(), 2u);
  EXPECT_TRUE(out.dwa.states[1].final_weight->is_full());
  EXPECT_EQ(out.dwa.num_transitions(), 1u);
  EXPECT_EQ(testing::meaning(out.dwa.eval_word(std::vector<std::int32_t>{1}), out.id_map, 2),
            (testing::Pairs{{0, 0}, {0, 1}, {1, 0}, {1, 1}}));
  EXPECT_GT(out.profile.merge_ms, 0);
  EXPECT_EQ(out.profile.compact_ms, 0);
  // Nothing survives: still two states, no transition.
  LocalIdMapTerminalDwa dead{map_of({0, 0}, 1, {U, U, U}, 1), immediate({{5, w_of(0, {0})}}, Weight::all()), {}};
  auto none = merge_id_maps_and_terminal_dwas({dead, dead}, 2, 2);
  ASSERT_EQ(none.dwa.states.size(), 2u);
  EXPECT_EQ(none.dwa.num_transitions(), 0u);
  EXPECT_TRUE(none.dwa.states[1].final_weight->is_full());
}

TEST(Merge, DisjointDomainsAndProvenDisjointEntry) {
  LocalIdMapTerminalDwa a{map_of({0, 1}, 2, {0, 0, U}, 1), immediate({{0, w_of(0, {0})}}, Weight::all()), {}};
  LocalIdMapTerminalDwa b{map_of({0, 0}, 1, {U, 0, 1}, 2), immediate({{0, w_of(0, {1})}}, Weight::all()), {}};
  EXPECT_FALSE(inputs_have_disjoint_token_domains({a, b}, 2));
  const auto global = build_unified_global_id_map({&a.id_map, &b.id_map}, 2, 2);
  EXPECT_FALSE(try_merge_disjoint_token_domain_dwas({a, b}, global.map, nullptr, 2));

  std::mt19937 rng(11);
  for (int round = 0; round < 30; ++round) {
    testing::Case c = testing::random_case(rng, {2 + round % 4u, true, true, true, false});
    EXPECT_TRUE(inputs_have_disjoint_token_domains(c.inputs, c.max_token));
    auto plain = merge_id_maps_and_terminal_dwas(c.inputs, c.num_raw, c.max_token);
    auto proven = merge_id_maps_and_terminal_dwas_proven_disjoint(c.inputs, c.num_raw, c.max_token);
    EXPECT_EQ(plain.id_map.vocab_tokens.original_to_internal, proven.id_map.vocab_tokens.original_to_internal);
    EXPECT_EQ(plain.id_map.tokenizer_states, proven.id_map.tokenizer_states);
    EXPECT_EQ(plain.dwa.states, proven.dwa.states);
  }
}

// Members whose token maps keep only their classes' members merge into
// what their spelled-out maps merge into, on every road that takes them; the
// readers by token see the same classes, and a signature merge refuses them.
TEST(Merge, ListsOnlyTokenMapsMergeLikeTheirTables) {
  const auto lists_only = [](std::vector<LocalIdMapTerminalDwa> inputs) {
    for (LocalIdMapTerminalDwa& in : inputs) {
      in.id_map.materialize_deferred_vocab_singletons();
      in.id_map.vocab_tokens.original_to_internal.clear();
    }
    return inputs;
  };
  std::mt19937 rng(23);
  for (int round = 0; round < 40; ++round) {
    testing::Case c = testing::random_case(rng, {2 + round % 4u, true, round % 2 == 0, true, false});
    for (LocalIdMapTerminalDwa& in : c.inputs) in.id_map.materialize_deferred_vocab_singletons();
    const std::vector<LocalIdMapTerminalDwa> lists = lists_only(c.inputs);
    ASSERT_TRUE(lists.front().id_map.vocab_tokens.lists_only());
    EXPECT_TRUE(inputs_have_disjoint_token_domains(lists, c.max_token));
    const auto tables = merge_id_maps_and_terminal_dwas_proven_disjoint(c.inputs, c.num_raw, c.max_token);
    const auto members = merge_id_maps_and_terminal_dwas_proven_disjoint(lists, c.num_raw, c.max_token);
    EXPECT_EQ(members.id_map, tables.id_map) << round;
    EXPECT_EQ(members.dwa.states, tables.dwa.states) << round;
    const auto nwa_tables = try_merge_id_maps_and_token_deterministic_nwa_proven_disjoint(c.inputs, c.num_raw,
                                                                                         c.max_token);
    const auto nwa_members = try_merge_id_maps_and_token_deterministic_nwa_proven_disjoint(lists, c.num_raw,
                                                                                          c.max_token);
    ASSERT_EQ(nwa_tables.has_value(), nwa_members.has_value());
    if (nwa_tables) EXPECT_EQ(nwa_members->merged.id_map, nwa_tables->merged.id_map) << round;
    // The token-by-token layouts read the members alike.
    IdMapRefs table_refs, list_refs;
    for (std::size_t k = 0; k < c.inputs.size(); ++k) {
      table_refs.push_back(&c.inputs[k].id_map);
      list_refs.push_back(&lists[k].id_map);
    }
    EXPECT_EQ(build_unified_global_token_id_map_sparse_generic(list_refs, c.max_token).vocab_tokens,
              build_unified_global_token_id_map_sparse_generic(table_refs, c.max_token).vocab_tokens);
    const auto global = build_unified_global_id_map(table_refs, c.num_raw, c.max_token);
    for (std::size_t k = 0; k < c.inputs.size(); ++k) {
      EXPECT_EQ(build_local_to_global_token_map(lists[k].id_map, global.map.vocab_tokens.original_to_internal),
                build_local_to_global_token_map(c.inputs[k].id_map, global.map.vocab_tokens.original_to_internal));
    }
    // Spelled out again, a member is its table.
    for (std::size_t k = 0; k < c.inputs.size(); ++k) {
      ManyToOneIdMap spelled = lists[k].id_map.vocab_tokens;
      spelled.spell_out_forward(c.inputs[k].id_map.vocab_tokens.original_to_internal.size());
      EXPECT_EQ(spelled, c.inputs[k].id_map.vocab_tokens) << round;
    }
  }
  // Immediate members whose token domains overlap merge from their members
  // on the general entry, on the two-wide and the sparse layouts alike.
  int immediate_rounds = 0;
  for (int round = 0; round < 60; ++round) {
    testing::Case c = testing::random_case(rng, {2 + round % 4u, false, true, true, round % 3 == 0});
    for (LocalIdMapTerminalDwa& in : c.inputs) in.id_map.materialize_deferred_vocab_singletons();
    const std::vector<LocalIdMapTerminalDwa> lists = lists_only(c.inputs);
    if (!std::all_of(lists.begin(), lists.end(), [](const LocalIdMapTerminalDwa& in) {
          return in.id_map.vocab_tokens.lists_only() && immediate_dwa_accepting_edges(in.dwa).has_value();
        })) {
      continue;
    }
    ++immediate_rounds;
    const auto tables = merge_id_maps_and_terminal_dwas(c.inputs, c.num_raw, c.max_token);
    const auto members = merge_id_maps_and_terminal_dwas(lists, c.num_raw, c.max_token);
    EXPECT_EQ(members.id_map, tables.id_map) << round;
    EXPECT_EQ(members.dwa.states, tables.dwa.states) << round;
  }
  EXPECT_GE(immediate_rounds, 20);
  // Overlapping members reach the signature merge, which needs the tables,
  // unless every one is immediate.
  LocalIdMapTerminalDwa a{map_of({0, 1}, 2, {0, 0, U}, 1), immediate({{0, w_of(0, {0})}}, Weight::all()), {}};
  LocalIdMapTerminalDwa b{map_of({0, 0}, 1, {U, 0, 1}, 2), immediate({{0, w_of(0, {1})}}, Weight::all()), {}};
  const std::vector<LocalIdMapTerminalDwa> overlapping = lists_only({a, b});
  EXPECT_FALSE(inputs_have_disjoint_token_domains(overlapping, 2));
  const auto from_tables = merge_id_maps_and_terminal_dwas({a, b}, 2, 2);
  const auto from_members = merge_id_maps_and_terminal_dwas(overlapping, 2, 2);
  EXPECT_EQ(from_members.id_map, from_tables.id_map);
  EXPECT_EQ(from_members.dwa.states, from_tables.dwa.states);
  EXPECT_THROW(build_unified_global_id_map({&overlapping[0].id_map, &overlapping[1].id_map}, 2, 2),
               InternalInvariantViolation);
}

TEST(Merge, DisjointProductStartFinalsAndOneSidedLabels) {
  // Both inputs accept the empty word; label 3 exists in input 0 only.
  LocalIdMapTerminalDwa a{map_of({0}, 1, {0, U}, 1), immediate({{3, w_of(0, {0})}}, w_of(0, {0})), {}};
  a.dwa.set_final_weight(0, w_of(0, {0}));
  LocalIdMapTerminalDwa b{map_of({0}, 1, {U, 0}, 1), DWA(), {}};
  b.dwa.set_final_weight(0, w_of(0, {0}));
  const auto global = build_unified_global_id_map({&a.id_map, &b.id_map}, 1, 1);
  auto dwa = try_merge_disjoint_token_domain_dwas({a, b}, global.map, &*global.direct_token_maps, 1);
  ASSERT_TRUE(dwa);
  EXPECT_EQ(testing::meaning(*dwa->states[0].final_weight, global.map, 1), (testing::Pairs{{0, 0}, {0, 1}}));
  EXPECT_EQ(dwa->states.size(), 2u);
}

TEST(Merge, PhaseSwitchRule) {
  struct Row {
    const char* value;
    bool fallback;
    bool want;
  };
  for (const Row& row : {Row{nullptr, true, true}, Row{nullptr, false, false}, Row{"", true, false},
                         Row{" FALSE ", true, false}, Row{"0", true, false}, Row{"no", false, true},
                         Row{"1", false, true}}) {
    ScopedEnv env("QUENLOR_MINIMIZE_MERGED_TERMINAL_DWA", row.value);
    EXPECT_EQ(Settings::read().minimize_merged_terminal_dwa.value_or(row.fallback), row.want);
  }
}

TEST(Merge, LocalMergeMinimizesAndCompactsOnTheDisjointRoad) {
  // Two disjoint inputs, each two tokens that every weight treats alike and
  // a redundant chain; the product keeps them, the local merge does not.
  auto input = [](V tokens) {
    DWA dwa;
    dwa.add_state();
    dwa.add_state();
    const Weight w = Weight::from_uniform(0, 0, TokenSet::from_values(V{0, 1}));
    dwa.add_transition(0, 0, 1, w);
    dwa.add_transition(0, 1, 2, w);
    dwa.set_final_weight(1, w);
    dwa.set_final_weight(2, w);
    return LocalIdMapTerminalDwa{map_of({0}, 1, std::move(tokens), 2), std::move(dwa), {}};
  };
  std::vector<LocalIdMapTerminalDwa> inputs{input({0, 1, U, U}), input({U, U, 0, 1})};
  const auto global = build_unified_global_id_map({&inputs[0].id_map, &inputs[1].id_map}, 1, 3);
  const auto product = try_merge_disjoint_token_domain_dwas(inputs, global.map, &*global.direct_token_maps, 3);
  ASSERT_TRUE(product);
  const auto out = merge_local_id_maps_and_terminal_dwas(inputs, 1, 3);
  EXPECT_LT(out.dwa.states.size(), product->states.size());
  EXPECT_LT(out.id_map.num_internal_tokens(), global.map.num_internal_tokens());
  EXPECT_EQ(testing::dwa_meanings(out.dwa, out.id_map, 1), testing::expected_meanings(inputs, 1));
  // The plain entry leaves the disjoint product alone by default.
  const auto plain = merge_id_maps_and_terminal_dwas(inputs, 1, 3);
  EXPECT_EQ(plain.dwa.states.size(), product->states.size());
}

TEST(Merge, TokenDeterministicNwaEdgeCases) {
  LocalIdMapTerminalDwa a{map_of({0}, 1, {0, U, U}, 1), immediate({{3, w_of(0, {0})}}, w_of(0, {0})), {}};
  a.dwa.set_final_weight(0, w_of(0, {0}));
  LocalIdMapTerminalDwa b{map_of({0}, 1, {U, 0, U}, 1), immediate({{3, w_of(0, {0})}}, w_of(0, {0})), {}};
  b.dwa.set_final_weight(0, w_of(0, {0}));
  LocalIdMapTerminalDwa shares{map_of({0}, 1, {0, U, 0}, 1), immediate({{3, w_of(0, {0})}}, w_of(0, {0})), {}};
  EXPECT_FALSE(try_merge_id_maps_and_token_deterministic_nwa({a, shares}, 1, 2));
  EXPECT_FALSE(try_merge_id_maps_and_token_deterministic_nwa({a}, 1, 2));
  {
    ScopedEnv env("QUENLOR_ASSERT_PROVEN_DISJOINT_TOKEN_NWA_DOMAINS", "");
    EXPECT_EQ(stop_message([&] { try_merge_id_maps_and_token_deterministic_nwa_proven_disjoint({a, shares}, 1, 2); }),
              "caller-proven token-NWA merge received overlapping vocabulary domains");
  }
  auto merged = try_merge_id_maps_and_token_deterministic_nwa({a, b}, 1, 2);
  ASSERT_TRUE(merged);
  const auto& nwa = *merged->merged.artifact.as_nwa();
  ASSERT_EQ(nwa.start_states().size(), 1u);
  const auto& start = nwa.states()[nwa.start_states()[0]];
  EXPECT_EQ(testing::meaning(*start.final_weight, merged->merged.id_map, 1), (testing::Pairs{{0, 0}, {0, 1}}));
  ASSERT_EQ(start.transitions.at(3).size(), 2u);
  EXPECT_TRUE(start.transitions.at(3)[0].weight.is_disjoint(start.transitions.at(3)[1].weight));
  EXPECT_EQ(nwa.states().size(), 3u);  // b's own start is pruned
  EXPECT_GT(merged->profile.merge_ms, 0);
}

TEST(Merge, ProfileLinesCarryTheirTagsAndKeys) {
  ScopedEnv env("QUENLOR_PROFILE_COMPILE", "");
  std::mt19937 rng(3);
  auto captured = [](const std::function<void()>& f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
  };
  const testing::Case imm = testing::random_case(rng, {3, false, true, true, false});
  const std::string a = captured([&] { merge_id_maps_and_terminal_dwas(imm.inputs, imm.num_raw, imm.max_token); });
  EXPECT_TRUE(test_support::contains_all(a, {"[quenlor/profile][immediate_terminal_dwa_merge] inputs=3 id_map_ms="}));
  const testing::Case gen = testing::random_case(rng, {3, false, false, false, false});
  const std::string b = captured([&] { merge_id_maps_and_terminal_dwas(gen.inputs, gen.num_raw, gen.max_token); });
  for (const char* key : {"[quenlor/profile][terminal_dwa_global_merge] inputs=3 build_unified_global_id_map_ms=",
                          " det_states=", " dwa_transitions_after_compact=",
                          "[quenlor/profile][merged_terminal_dwa] minimize_enabled=true compact_enabled=true",
                          " tokens_after_compact="})
    EXPECT_NE(b.find(key), std::string::npos) << key << "\n" << b;
  const testing::Case dis = testing::random_case(rng, {2, true, false, false, false});
  const std::string c = captured(
      [&] { try_merge_id_maps_and_token_deterministic_nwa(dis.inputs, dis.num_raw, dis.max_token); });
  for (const char* key : {"[quenlor/profile][token_deterministic_terminal_nwa_input] input=0 states=",
                          "[quenlor/profile][token_deterministic_terminal_nwa_merge] inputs=2 id_map_ms=",
                          " refine_ms="})
    EXPECT_NE(c.find(key), std::string::npos) << key << "\n" << c;
}

// The same inputs give the same id maps and automata on one and four
// threads and on every repetition.
TEST(Merge, ReproducibleAcrossThreadCounts) {
  std::mt19937 rng(23);
  for (int round = 0; round < 12; ++round) {
    const testing::Shape shape{2 + round % 4u, round % 2 == 0, round % 3 == 0, true, false};
    const testing::Case c = testing::random_case(rng, shape);
    auto run = [&](int threads) {
      tbb::task_arena arena(threads);
      return arena.execute([&] {
        auto merged = merge_id_maps_and_terminal_dwas(c.inputs, c.num_raw, c.max_token);
        auto local = merge_local_id_maps_and_terminal_dwas(c.inputs, c.num_raw, c.max_token);
        auto parser = merge_mapped_parser_dwas(testing::as_mapped(c.inputs), static_cast<std::uint32_t>(c.num_raw),
                                               c.max_token);
        // The token-deterministic NWA, compared through its determinization.
        std::optional<std::pair<InternalIdMap, std::vector<weighted_automata::DWAState>>> tnwa;
        if (auto t = try_merge_id_maps_and_token_deterministic_nwa(c.inputs, c.num_raw, c.max_token)) {
          tnwa.emplace(t->merged.id_map, testing::determinized(*t->merged.artifact.as_nwa()).states);
        }
        return std::make_tuple(merged.id_map, merged.dwa.states, local.id_map, local.dwa.states, parser.id_map,
                               parser.artifact.states, tnwa);
      });
    };
    const auto one = run(1);
    EXPECT_EQ(one, run(4)) << round;
    EXPECT_EQ(one, run(1)) << round;
  }
}

}  // namespace
}  // namespace quenlor::dwa_merge
