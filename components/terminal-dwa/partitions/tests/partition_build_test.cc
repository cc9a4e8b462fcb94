#include "quenlor/terminal_dwa/partition_build.h"

#include <gtest/gtest.h>

#include "captured_stderr.h"
#include "partition_fixture.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/partitions/switches.h"
#include "quenlor/terminal_dwa/branch_tokenizers.h"
#include "quenlor/terminal_dwa/partition_settings.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/terminal_dwa/state_equivalence/passes.h"
#include "quenlor/terminal_dwa/state_equivalence/state_maps.h"
#include "quenlor/terminal_dwa/sub_vocabs.h"
#include "quenlor/terminal_dwa/terminal_dwa_equivalence.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"
#include "quenlor/terminal_dwa/testing/terminal_dwa_language.h"

namespace quenlor::terminal_dwa {
namespace {

using lexer::Expr;
using lexer::Tokenizer;
using test_support::ScopedEnv;

using Fixture = testing::PartitionFixture;

PartitionBuildSettings settings(bool split = true,
                                ExactL2pBoundaryFilterMode mode = ExactL2pBoundaryFilterMode::Auto) {
  PartitionBuildSettings s;
  s.room = PartitionSettings::read();
  s.l1 = L1Settings::read();
  s.l2p = L2pSettings::read();
  s.split_l2p_vocab = split;
  s.route.mode = mode;
  return s;
}

std::vector<const LocalIdMapTerminalDwa*> member_dwas(const PartitionTerminalDwas& r) {
  std::vector<const LocalIdMapTerminalDwa*> out;
  for (const auto* m : {&r.l1, &r.l2p, &r.split_l1}) {
    if (*m) out.push_back(&**m);
  }
  return out;
}

// Every character-type partition of random grammars and vocabularies, under
// each road of the driver: the members together hold exactly the label
// words of the readings of each token from each raw state, and only their
// start states read the ignore terminal.
TEST(PartitionBuild, MembersTogetherHoldExactlyTheReadings) {
  using namespace quenlor::terminal_dwa::testing;
  struct Road {
    const char* name;
    std::optional<std::string> label;  // none: the partition's own
    bool split;
    ExactL2pBoundaryFilterMode mode;
    std::vector<std::pair<const char*, const char*>> env;
  };
  const std::vector<Road> roads = {
      {"default", std::nullopt, true, ExactL2pBoundaryFilterMode::Auto,
       {{"QUENLOR_INACTIVE_COMPONENT_BRANCH_STATE_MAP", "1"}}},
      {"force_all_l2p", std::nullopt, true, ExactL2pBoundaryFilterMode::Auto, {{"QUENLOR_FORCE_ALL_L2P", "1"}}},
      {"no_split", std::nullopt, false, ExactL2pBoundaryFilterMode::Auto, {}},
      {"exact_filter_on", std::nullopt, true, ExactL2pBoundaryFilterMode::On, {}},
      {"exact_filter_off", std::nullopt, true, ExactL2pBoundaryFilterMode::Off, {}},
      {"p1_combined", "p1", true, ExactL2pBoundaryFilterMode::On, {{"QUENLOR_COMBINE_L1_SINGLE", "1"}}},
      {"p1_separate", "p1", true, ExactL2pBoundaryFilterMode::On, {{"QUENLOR_COMBINE_L1_SINGLE", "0"}}},
      {"no_component_map", std::nullopt, true, ExactL2pBoundaryFilterMode::Auto,
       {{"QUENLOR_DISABLE_INACTIVE_COMPONENT_STATE_MAP", "1"}, {"QUENLOR_INACTIVE_COMPONENT_BRANCH_STATE_MAP", "1"}}},
  };
  const CharTypePartitionConfig config = char_type_partition_config(false, false);
  std::map<std::string, std::size_t> built;  // road -> partitions with a result
  std::size_t split_members = 0;
  for (std::uint32_t seed = 0; seed < 24; ++seed) {
    const RandomTerminalGrammar g = random_terminal_grammar(seed, seed % 3 == 0);
    const Fixture fx(g.exprs, seed % 2 == 1, g.disallowed, g.ignore);
    const vocab::Vocab vocab = random_token_vocab(seed, 14);
    const std::shared_ptr<const CharTypePartitions> parts = char_type_sub_vocab_partitions(vocab, config);
    for (std::size_t p = 0; p < parts->size(); ++p) {
      const vocab::Vocab& part = (*parts)[p].materialize(vocab);
      if (part.size() == 0) continue;
      const std::vector<std::uint8_t> all(g.num_terminals(), 1);
      const std::map<Word, Pairs> expected = expected_language(fx.tokenizer, part, g, all);
      for (const Road& road : roads) {
        test_support::ScopedEnvs env;
        for (const auto& [name, value] : road.env) env.set(name, value);
        const std::string label = road.label.value_or("p" + std::to_string(p));
        const std::optional<PartitionTerminalDwas> r = build_partition_id_map_and_terminal_dwa_impl(
            fx.inputs(label, part), settings(road.split, road.mode));
        const std::string where = std::string(road.name) + " seed " + std::to_string(seed) + " partition " +
                                  std::to_string(p);
        ASSERT_EQ(r.has_value(), !expected.empty()) << where;
        if (!r) continue;
        ++built[road.name];
        if (r->split_l1) ++split_members;
        std::map<Word, Pairs> got;
        for (const LocalIdMapTerminalDwa* m : member_dwas(*r)) {
          for (auto& [word, pairs] : language(*m)) got[word].insert(pairs.begin(), pairs.end());
          if (!g.ignore) continue;
          for (std::size_t q = 0; q < m->dwa.states.size(); ++q) {
            if (q == m->dwa.start_state) continue;
            EXPECT_FALSE(m->dwa.states[q].transitions.view().contains(static_cast<std::int32_t>(*g.ignore))) << where;
          }
        }
        ASSERT_EQ(got, expected) << where;
      }
    }
  }
  for (const Road& road : roads) EXPECT_GT(built[road.name], 20u) << road.name;
  EXPECT_GT(split_members, 10u);
}

// The family step over all partitions at once gives what one partition
// after the other gives.
TEST(PartitionBuild, ParallelPartitionsMatchSerial) {
  using namespace quenlor::terminal_dwa::testing;
  const CharTypePartitionConfig config = char_type_partition_config(false, false);
  for (std::uint32_t seed = 0; seed < 6; ++seed) {
    const RandomTerminalGrammar g = random_terminal_grammar(seed, false);
    const Fixture fx(g.exprs, seed % 2 == 1, g.disallowed, g.ignore);
    const vocab::Vocab vocab = random_token_vocab(seed, 40);
    const std::shared_ptr<const CharTypePartitions> parts = char_type_sub_vocab_partitions(vocab, config);
    const auto build = [&](std::size_t i) { return build_vocab_partition(i, fx.inputs("", (*parts)[i].materialize(vocab))); };
    const std::vector<PartitionBuildOutcome> serial = run_partition_schedule(PartitionSchedule::Serial, parts->size(), build);
    const std::vector<PartitionBuildOutcome> parallel =
        run_partition_schedule(PartitionSchedule::Parallel, parts->size(), build);
    ASSERT_EQ(serial.size(), parallel.size());
    for (std::size_t i = 0; i < serial.size(); ++i) {
      EXPECT_EQ(parallel[i].index, i);
      ASSERT_EQ(serial[i].built.has_value(), parallel[i].built.has_value()) << seed << " " << i;
      if (!serial[i].built) continue;
      const PartitionTerminalDwas& a = serial[i].built->first;
      const PartitionTerminalDwas& b = parallel[i].built->first;
      for (const auto& [x, y] : {std::pair{&a.l1, &b.l1}, std::pair{&a.l2p, &b.l2p}, std::pair{&a.split_l1, &b.split_l1}}) {
        ASSERT_EQ(x->has_value(), y->has_value()) << seed << " " << i;
        if (!*x) continue;
        EXPECT_EQ((*x)->id_map, (*y)->id_map) << seed << " " << i;
        EXPECT_EQ((*x)->dwa.states, (*y)->dwa.states) << seed << " " << i;
      }
    }
  }
}

// A = "ab", B = "c" (B allowed after A), tokens ab, c, bc: bc crosses, ab
// and c stay in one terminal each, both terminals cross.
TEST(PartitionBuild, ToyPartitionRoutesAndProfiles) {
  using namespace quenlor::terminal_dwa::testing;
  const Fixture fx({Expr::u8seq("ab"), Expr::u8seq("c")}, false, {}, std::nullopt);
  const vocab::Vocab vocab = vocab_of_tokens({"ab", "c", "bc"});
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "1");
  PartitionBuildTimings timings;
  std::optional<PartitionTerminalDwas> r;
  const std::string err = captured(
      [&] { r = build_partition_id_map_and_terminal_dwa_impl(fx.inputs("p2", vocab), settings(), &timings); });
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->l1);
  ASSERT_TRUE(r->l2p);
  ASSERT_TRUE(r->split_l1);
  ASSERT_TRUE(timings.split);
  EXPECT_EQ(timings.split->boundary_token_ids, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(timings.split->single_token_ids, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(timings.split->irrelevant_tokens, 0u);
  EXPECT_EQ(timings.l1_branch_wall_ms, 0.0);
  for (const char* line :
       {"[quenlor/profile][partition_classify_start] partition=p2 vocab_tokens=3 tokenizer_states=",
        "[quenlor/profile][partition_classify_end] partition=p2 classify_ms=",
        "[quenlor/profile][inactive_component_state_map] partition=p2 raw_states=",
        "[quenlor/profile][branch_active_tokenizer] branch=p2.l2p path=none selected=false",
        "boundary_tokens=1 single_tokens=2 irrelevant_tokens=0",
        "[quenlor/profile][partition] label=p2 vocab_tokens=3 length0=0 length1=0 length2plus=2 dominant_branch="}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
  EXPECT_EQ(err.find("combine_l1_single"), std::string::npos) << err;
  // The critical path's durations carry the classification time.
  EXPECT_GE(r->profile.id_map_ms, timings.classify_ms);

  // The dumps: the crossing terminals, and the boundary tokens for p7 and
  // p8 only.
  ScopedEnv masks("QUENLOR_DUMP_L2P_MASKS", "");
  ScopedEnv boundary_dump("QUENLOR_DUMP_L2P_BOUNDARY_VOCAB", "");
  for (const char* label : {"p7", "p1"}) {
    const std::string dump =
        captured([&] { (void)build_partition_id_map_and_terminal_dwa_impl(fx.inputs(label, vocab), settings()); });
    EXPECT_NE(dump.find("[quenlor/dump][l2p_mask] partition=" + std::string(label) + " ids=[0, 1]\n"),
              std::string::npos) << dump;
    const bool dumped = dump.find("[quenlor/dump][l2p_boundary_vocab] partition=p7 count=1\n"
                                  "[quenlor/dump][l2p_boundary_vocab] partition=p7 token_id=2 bytes=[98, 99]\n") !=
                        std::string::npos;
    EXPECT_EQ(dumped, std::string(label) == "p7") << dump;
  }

  // The family step names the partition and prints its entry line.
  PartitionBuildOutcome outcome;
  const std::string entry = captured([&] { outcome = build_vocab_partition(2, fx.inputs("", vocab)); });
  EXPECT_NE(entry.find("[quenlor/profile][partition_build_entry] label=p2 tokens=3"), std::string::npos) << entry;
  EXPECT_EQ(outcome.index, 2u);
  ASSERT_TRUE(outcome.built);
  EXPECT_TRUE(outcome.built->first.l2p);
}

// The L1 builds of a partition (here the split single-terminal build) take
// the build's L1 value, read where the build started, not the environment
// at each build.
TEST(PartitionBuild, L1BuildsTakeTheBuildsL1Value) {
  using namespace quenlor::terminal_dwa::testing;
  const Fixture fx({Expr::u8seq("ab"), Expr::u8seq("c")}, false, {}, std::nullopt);
  const vocab::Vocab vocab = vocab_of_tokens({"ab", "c", "bc"});
  const auto profiled = [&](const PartitionBuildSettings& s) {
    const std::string err =
        captured([&] { (void)build_partition_id_map_and_terminal_dwa_impl(fx.inputs("p2", vocab), s); });
    return err.find("[quenlor/profile][l1_implementation] partition=p2") != std::string::npos;
  };
  PartitionBuildSettings on = settings();
  on.l1.implementations_profile = true;
  EXPECT_TRUE(profiled(on));
  ScopedEnv env("QUENLOR_PROFILE_L1_IMPLEMENTATIONS", "");
  PartitionBuildSettings off = settings();
  EXPECT_TRUE(off.l1.implementations_profile);
  off.l1.implementations_profile = false;
  EXPECT_FALSE(profiled(off));
}

// A = "ab", B = "c", C = "xy" (B after A only): C stays single-terminal.
TEST(PartitionBuild, ClassVectorSourcesAndTheirChecks) {
  using namespace quenlor::terminal_dwa::testing;
  DisallowedFollows follows;
  follows.emplace(0, base::BitSet(3));
  follows.at(0).set(0);
  follows.at(0).set(2);
  const Fixture fx({Expr::u8seq("ab"), Expr::u8seq("c"), Expr::u8seq("xy")}, false, follows, std::nullopt);
  const vocab::Vocab vocab = vocab_of_tokens({"ab", "c", "bc", "xy", "y"});
  const auto lengths = [&](PartitionBuildInputs in, PartitionBuildSettings s = settings()) {
    PartitionBuildTimings t;
    const std::optional<PartitionTerminalDwas> r = build_partition_id_map_and_terminal_dwa_impl(in, s, &t);
    return std::make_tuple(t.length0, t.length1, t.length2plus, r.has_value());
  };
  EXPECT_EQ(lengths(fx.inputs("p3", vocab)), std::make_tuple(0u, 1u, 2u, true));
  for (const auto& [value, all_l2p] : std::vector<std::pair<const char*, bool>>{{"1", true}, {"true", false}, {" 1", false}}) {
    ScopedEnv force("QUENLOR_FORCE_ALL_L2P", value);
    EXPECT_EQ(std::get<1>(lengths(fx.inputs("p3", vocab))), all_l2p ? 0u : 1u) << value;
  }

  PartitionBuildInputs in = fx.inputs("p3", vocab);
  const auto refused = [&](std::string_view message) {
    try {
      (void)lengths(in);
      ADD_FAILURE() << "accepted: " << message;
    } catch (const InternalInvariantViolation& e) {
      EXPECT_NE(e.message().find(message), std::string::npos) << e.message();
    }
  };
  const std::vector<std::uint8_t> short_lengths{1, 1};
  in.precomputed_lengths = short_lengths;
  refused("precomputed terminal path lengths must cover the terminal domain");
  PartitionBuildInputs no_table = fx.inputs("p3", vocab);
  no_table.flat = {};
  EXPECT_THROW((void)lengths(no_table), InternalInvariantViolation);
  // Precomputed lengths replace the classification; the restricted mask
  // drops a crossing terminal.
  const std::vector<std::uint8_t> given{2, 2, 1};
  in.precomputed_lengths = given;
  const std::vector<std::uint8_t> restricted{1, 0, 1};
  in.restricted_mask = restricted;
  EXPECT_EQ(lengths(in), std::make_tuple(1u, 1u, 1u, true));
  const std::vector<std::uint8_t> long_mask{1, 1, 1, 1};
  in.restricted_mask = long_mask;
  refused("restricted terminal mask must cover the merged terminal domain");
  // Neither a single-terminal nor a crossing terminal: nothing to build.
  const std::vector<std::uint8_t> none{0, 0, 0};
  in.precomputed_lengths = none;
  in.restricted_mask.reset();
  EXPECT_EQ(lengths(in), std::make_tuple(3u, 0u, 0u, false));

  // Without a split the multi-terminal result has no boundary wall, so the
  // single-terminal branch is the critical path.
  PartitionBuildTimings t;
  const std::optional<PartitionTerminalDwas> unsplit =
      build_partition_id_map_and_terminal_dwa_impl(fx.inputs("p3", vocab), settings(false), &t);
  ASSERT_TRUE(unsplit && unsplit->l1 && unsplit->l2p);
  EXPECT_FALSE(unsplit->split_l1);
  EXPECT_FALSE(t.split);
  EXPECT_EQ(t.l2p_boundary_wall_ms, 0.0);
  EXPECT_EQ(unsplit->profile.terminal_dwa_ms, unsplit->l1->profile.terminal_dwa_ms);

  // For "p1" the combine decision is printed; under the top-list switch
  // only the partition line.
  {
    ScopedEnv top("QUENLOR_PROFILE_COMPILE_TOP", "");
    const std::string top_err =
        captured([&] { (void)build_partition_id_map_and_terminal_dwa_impl(fx.inputs("p1", vocab), settings()); });
    EXPECT_EQ(top_err.rfind("[quenlor/profile][partition] label=p1 vocab_tokens=5 length0=0 length1=1 length2plus=2 ", 0), 0u)
        << top_err;
    EXPECT_EQ(std::count(top_err.begin(), top_err.end(), '\n'), 1) << top_err;
  }
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "1");
  const std::string p1_err =
      captured([&] { (void)build_partition_id_map_and_terminal_dwa_impl(fx.inputs("p1", vocab), settings()); });
  EXPECT_NE(p1_err.find("[quenlor/profile][combine_l1_single] combined=true auto_separate=false vocab_tokens=5 "
                        "single_tokens="),
            std::string::npos)
      << p1_err;

  // An empty partition is absent and prints nothing.
  const vocab::Vocab empty = vocab_of_tokens({});
  std::optional<PartitionTerminalDwas> r;
  const std::string err = captured([&] { r = build_partition_id_map_and_terminal_dwa_impl(fx.inputs("p3", empty), settings()); });
  EXPECT_FALSE(r);
  EXPECT_EQ(err, "");
}

// On the id-map-only road a partition not selected for the exact build
// gets the id maps of its boundary tokens without a builder run.
TEST(PartitionBuild, IdMapOnlyBoundaryBuild) {
  ScopedEnv analysed("QUENLOR_L2P_REFERENCE_ANALYSIS_MIN_STATES", "0");
  using namespace quenlor::terminal_dwa::testing;
  const Fixture fx({Expr::u8seq("ab"), Expr::u8seq("c")}, false, {}, std::nullopt);
  const vocab::Vocab vocab = vocab_of_tokens({"bc", "bc"});
  PartitionBuildInputs in = fx.inputs("p2", vocab);
  in.map_only = true;
  for (const auto& [value, exact] : std::vector<std::pair<const char*, bool>>{{"0", false}, {"p2", true}}) {
    ScopedEnv select("QUENLOR_VOCAB_PARTITION_EXACT_L2P", value);
    const std::optional<PartitionTerminalDwas> r = build_partition_id_map_and_terminal_dwa_impl(in, settings());
    ASSERT_TRUE(r && r->l2p) << value;
    EXPECT_FALSE(r->l1 || r->split_l1);
    EXPECT_EQ(r->l2p->dwa.states.size(), 1u);
    // The exact build classes the two spellings of one text together, the
    // singleton one gives a class per token; both as member lists only.
    EXPECT_EQ(r->l2p->id_map.vocab_tokens.internal_to_originals,
              exact ? (std::vector<std::vector<std::uint32_t>>{{0, 1}})
                    : (std::vector<std::vector<std::uint32_t>>{{0}, {1}}))
        << value;
    EXPECT_TRUE(r->l2p->id_map.vocab_tokens.original_to_internal.empty()) << value;
  }
}

TEST(PartitionBuild, CombineRuleSwitchesAndCriticalPath) {
  struct Case {
    const char* label;
    std::uint64_t l2p_terminals;
    bool considered, auto_separate, combined;
  };
  for (const Case& c : std::vector<Case>{{"p1", 20, true, true, false},
                                         {"p1", 10, true, false, true},
                                         {"p2", 20, false, true, false},
                                         {"p10", 10, false, false, false}}) {
    const CombineDecision d = decide_combine_l1_single(c.label, true, true, 100000, 5000, c.l2p_terminals, PartitionSettings::read().combine_l1_single);
    EXPECT_EQ(d.avoided_pairs, c.l2p_terminals * 95000) << c.label;
    EXPECT_EQ(std::tie(d.considered, d.auto_separate, d.combined), std::tie(c.considered, c.auto_separate, c.combined))
        << c.label << " " << c.l2p_terminals;
  }
  EXPECT_FALSE(decide_combine_l1_single("p1", false, true, 100000, 5000, 10, PartitionSettings::read().combine_l1_single).considered);
  EXPECT_FALSE(decide_combine_l1_single("p1", true, false, 100000, 5000, 10, PartitionSettings::read().combine_l1_single).considered);
  // 16 x single tokens above the vocabulary: never separate automatically.
  EXPECT_FALSE(decide_combine_l1_single("p1", true, true, 100000, 6251, 100, PartitionSettings::read().combine_l1_single).auto_separate);

  for (const auto& [value, on] : std::vector<std::pair<const char*, bool>>{
           {"FALSE", false}, {" 0 ", false}, {"", true}, {"no", true}, {"1", true}}) {
    for (const auto& [name, read] : std::vector<std::pair<const char*, bool (*)()>>{
             {"QUENLOR_USE_PREBUILT_L1_TOKEN_TRIE", [] { return PartitionSettings::read().prebuilt_l1_token_trie; }},
             {"QUENLOR_DERIVE_L1_SUBSET_ORDER", [] { return PartitionSettings::read().derive_l1_subset_order; }}}) {
      ScopedEnv env(name, value);
      EXPECT_EQ(read(), on) << name << "=" << value;
    }
    ScopedEnv env("QUENLOR_COMBINE_L1_SINGLE", value);
    // Set, the variable overrides the automatic separation.
    EXPECT_EQ(decide_combine_l1_single("p1", true, true, 100000, 5000, 20, PartitionSettings::read().combine_l1_single).combined, on) << value;
  }

  using M = std::array<std::pair<bool, double>, 3>;
  EXPECT_EQ(critical_path_member(M{{{true, 2.0}, {true, 2.0}, {true, 2.0}}}), 0u);
  EXPECT_EQ(critical_path_member(M{{{false, 9.0}, {true, 1.0}, {true, 3.0}}}), 2u);
  EXPECT_EQ(critical_path_member(M{{{true, 1.0}, {true, 3.0}, {true, 3.0}}}), 1u);
  EXPECT_EQ(critical_path_member(M{{{false, 1.0}, {false, 3.0}, {false, 3.0}}}), std::nullopt);
}

TEST(BranchTokenizers, SelectionSwitches) {
  {
    ScopedEnv on("QUENLOR_STRUCTURAL_BRANCH_TOKENIZER", "off");
    EXPECT_TRUE(structural_branch_tokenizer_selected("p5.l2p", 1, 1, 1, PartitionSettings::read()));
    ScopedEnv filter("QUENLOR_STRUCTURAL_BRANCH_TOKENIZER_FILTER", " ,p1 ,");
    for (const auto& [branch, selected] : std::vector<std::pair<const char*, bool>>{
             {"p1.l1", true}, {"p1.l2p", true}, {"p12.l1", true}, {"p2.l1", false}}) {
      EXPECT_EQ(structural_branch_tokenizer_selected(branch, 1, 1, 1, PartitionSettings::read()), selected) << branch;
    }
  }
  for (const char* off : {"", "0", " FALSE "}) {
    ScopedEnv env("QUENLOR_STRUCTURAL_BRANCH_TOKENIZER", off);
    EXPECT_FALSE(structural_branch_tokenizer_selected("p0.l1", 2000, 4, 5000, PartitionSettings::read())) << off;
  }
  struct Heuristic {
    const char* branch;
    std::uint64_t tokens, active;
    std::uint32_t states;
    bool selected;
  };
  for (const Heuristic& h : std::vector<Heuristic>{{"p0.l1", 2000, 4, 5000, true},
                                                   {"p0.l1", 2000, 4, 4999, false},
                                                   {"p0.l1", 2000, 5, 5000, false},
                                                   {"p4.l1", 15000, 160, 30000, true},
                                                   {"p4.l1", 30000, 64, 80000, true},
                                                   {"p2.l1", 60000, 24, 50000, true},
                                                   {"p7.l1", 8000, 128, 10000, true},
                                                   {"p7.l1", 7999, 128, 10000, false},
                                                   {"p9.l2p", 8000, 128, 10000, false},
                                                   {".l1", 8000, 128, 10000, true},
                                                   {"l1", 8000, 128, 10000, false}}) {
    EXPECT_EQ(structural_branch_tokenizer_selected(h.branch, h.tokens, h.active, h.states, PartitionSettings::read()), h.selected)
        << h.branch << " " << h.tokens << " " << h.active << " " << h.states;
  }
  {
    EXPECT_FALSE(materialize_branch_active_tokenizer_selected("p0.l1", PartitionSettings::read()));
    ScopedEnv on("QUENLOR_MATERIALIZE_BRANCH_ACTIVE_TOKENIZER", "yes");
    ScopedEnv filter("QUENLOR_MATERIALIZE_BRANCH_ACTIVE_TOKENIZER_FILTER", ".l2p");
    EXPECT_TRUE(materialize_branch_active_tokenizer_selected("p3.l2p", PartitionSettings::read()));
    EXPECT_FALSE(materialize_branch_active_tokenizer_selected("p3.l1", PartitionSettings::read()));
    ScopedEnv empty_filter("QUENLOR_MATERIALIZE_BRANCH_ACTIVE_TOKENIZER_FILTER", " , ");
    EXPECT_FALSE(materialize_branch_active_tokenizer_selected("p3.l2p", PartitionSettings::read()));
  }

  {
    ScopedEnv list("QUENLOR_VOCAB_PARTITION_EXACT_L2P", "p1, p3");
    EXPECT_TRUE(vocab_partition_exact_l2p_selected("p1", 0, 16, PartitionSettings::read()));
    EXPECT_TRUE(vocab_partition_exact_l2p_selected("p3", 0, 16, PartitionSettings::read()));
    EXPECT_FALSE(vocab_partition_exact_l2p_selected("p10", 1000000, 16, PartitionSettings::read()));
  }
  for (const auto& [value, all] : std::vector<std::pair<const char*, bool>>{
           {"ON", true}, {"1", true}, {" off", false}, {"", false}}) {
    ScopedEnv env("QUENLOR_VOCAB_PARTITION_EXACT_L2P", value);
    EXPECT_EQ(vocab_partition_exact_l2p_selected("p4", 0, 16, PartitionSettings::read()), all) << value;
  }
  {
    ScopedEnv word("QUENLOR_VOCAB_PARTITION_EXACT_L2P", "yes");
    EXPECT_FALSE(vocab_partition_exact_l2p_selected("p4", 1000000, 16, PartitionSettings::read()));
    EXPECT_TRUE(vocab_partition_exact_l2p_selected("yes", 0, 16, PartitionSettings::read()));
  }
  ScopedEnv bad("QUENLOR_VOCAB_PARTITION_EXACT_L2P_MIN_TOKENS", "abc");
  EXPECT_EQ(PartitionSettings::read().vocab_partition_exact_l2p_min_tokens, std::nullopt);
  EXPECT_TRUE(vocab_partition_exact_l2p_selected("p4", 16, 16, PartitionSettings::read()));
  EXPECT_FALSE(vocab_partition_exact_l2p_selected("p4", 15, 16, PartitionSettings::read()));
  EXPECT_FALSE(vocab_partition_exact_l2p_selected("p4", 1023, 1024, PartitionSettings::read()));
  ScopedEnv good("QUENLOR_VOCAB_PARTITION_EXACT_L2P_MIN_TOKENS", "+3");
  EXPECT_TRUE(vocab_partition_exact_l2p_selected("p4", 3, 1024, PartitionSettings::read()));
}

TEST(BranchTokenizers, InactiveComponentStateMaps) {
  using namespace quenlor::terminal_dwa::testing;
  // Components of 3 and 5 inactive states and one of 2 active states; 7
  // states (the start among them) in no component.
  const std::vector<std::vector<std::uint32_t>> components{{1, 2, 3}, {10, 11, 12, 13, 14}, {4, 5}};
  const artifact::ManyToOneIdMap folded =
      fold_inactive_components(17, components, [](std::uint32_t s) { return s == 5; });
  EXPECT_EQ(folded.num_classes(), 10u);
  EXPECT_EQ(folded.original_to_internal[0], 0u);
  EXPECT_EQ(folded.original_to_internal[4], 1u);
  EXPECT_EQ(folded.original_to_internal[5], 2u);
  EXPECT_EQ(folded.internal_to_originals[3], (std::vector<std::uint32_t>{1, 2, 3, 10, 11, 12, 13, 14}));
  EXPECT_EQ(folded.representative_original_ids[3], 1u);
  EXPECT_EQ(folded.internal_to_originals[4], (std::vector<std::uint32_t>{6}));
  EXPECT_EQ(fold_inactive_components(3, {}, [](std::uint32_t) { return false; }).num_classes(), 3u);

  // Without dispatch roots there is no map.
  const Tokenizer dfa = naive_test_tokenizer({Expr::u8seq("ab"), Expr::u8seq("cd")}, false);
  const std::vector<std::uint8_t> first{1, 0};
  EXPECT_FALSE(inactive_dispatch_component_state_map(dfa, first, PartitionSettings::read()));

  // Epsilon roots: terminals 0 and 2 in one component, 1 and 3 in the other.
  const Tokenizer tk =
      naive_test_tokenizer({Expr::u8seq("ab"), Expr::u8seq("cd"), Expr::u8seq("ef"), Expr::u8seq("gh")}, true);
  ASSERT_TRUE(tk.disjoint_dispatch_components());
  const std::uint32_t n = tk.num_states();
  const std::optional<artifact::ManyToOneIdMap> all = inactive_dispatch_component_state_map(tk, std::nullopt, PartitionSettings::read());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->num_classes(), n);
  const std::vector<std::uint8_t> even{1, 0, 1, 0};
  const std::optional<artifact::ManyToOneIdMap> half = inactive_dispatch_component_state_map(tk, even, PartitionSettings::read());
  ASSERT_TRUE(half);
  const std::vector<std::uint32_t> odd_component = (*tk.disjoint_dispatch_components())[1];
  EXPECT_EQ(half->num_classes(), n - odd_component.size() + 1);
  for (std::uint32_t s : odd_component) EXPECT_EQ(half->original_to_internal[s], half->original_to_internal[odd_component[0]]);
  {
    ScopedEnv disabled("QUENLOR_DISABLE_INACTIVE_COMPONENT_STATE_MAP", "0");
    EXPECT_FALSE(inactive_dispatch_component_state_map(tk, even, PartitionSettings::read()));
  }

  // The branch wrapper: only when selected, and only below the inherited map.
  const std::vector<std::uint8_t> every{1, 1, 1, 1};
  EXPECT_FALSE(inactive_component_branch_state_map(tk, even, nullptr, "p1.l1", PartitionSettings::read()));
  ScopedEnv on("QUENLOR_INACTIVE_COMPONENT_BRANCH_STATE_MAP", "1");
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "1");
  ScopedEnv activity("QUENLOR_PROFILE_INACTIVE_COMPONENTS", "");
  std::optional<std::pair<artifact::ManyToOneIdMap, double>> own;
  const std::string err = captured([&] { own = inactive_component_branch_state_map(tk, even, nullptr, "p1.l1", PartitionSettings::read()); });
  ASSERT_TRUE(own);
  EXPECT_EQ(own->first, *half);
  for (const std::string& line : std::vector<std::string>{
           "[quenlor/profile][dispatch_component_activity] branch=p1.l1 available=true components=2 "
        "active_terminal_count=2 active_terminal_ids=[0, 2]",
        "component=1 states=" + std::to_string(odd_component.size()) +
            " observed_terminals=[1, 3] active_observed_terminals=[] active=false",
        "[quenlor/profile][inactive_component_branch_state_map] branch=p1.l1 source_states=" + std::to_string(n) +
            " inherited_reps=" + std::to_string(n) + " structural_reps=" + std::to_string(half->num_classes())}) {
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  }
  EXPECT_FALSE(inactive_component_branch_state_map(tk, every, &*all, "p1.l1", PartitionSettings::read()));
  EXPECT_TRUE(inactive_component_branch_state_map(tk, every, nullptr, "p1.l1", PartitionSettings::read()));
  EXPECT_TRUE(inactive_component_branch_state_map(tk, even, &*all, "p1.l1", PartitionSettings::read()));
  ScopedEnv filter("QUENLOR_INACTIVE_COMPONENT_BRANCH_STATE_MAP_FILTER", "l2p");
  EXPECT_FALSE(captured([&] { own = inactive_component_branch_state_map(tk, even, nullptr, "p1.l1", PartitionSettings::read()); }).size());
  EXPECT_FALSE(own);
  const std::string dfa_err = captured([&] { (void)inactive_component_branch_state_map(dfa, first, nullptr, "p1.l2p", PartitionSettings::read()); });
  EXPECT_NE(dfa_err.find("[quenlor/profile][dispatch_component_activity] branch=p1.l2p available=false"),
            std::string::npos);

  // Far too small a saving for a compact tokenizer: the caller keeps its map.
  EXPECT_FALSE(materialize_active_tokenizer(tk, vocab_of_tokens({"ab"}), even, *half));
}

TEST(BranchTokenizers, MaterializedTokenizerAcceptance) {
  struct Case {
    std::uint64_t source, compact, classes;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{
           {10240, 9217, 9217, false},  // saves 1023
           {10240, 9216, 7373, true},   // saves 1024 and exactly a tenth; 4C = 5K - 1
           {10240, 9216, 7372, false},  // more than 5/4 of the classes
           {20000, 18001, 18001, false},  // saves 1999, less than a tenth
           {20000, 18000, 18000, true},
           {1024, 0, 0, true},
           {1000, 1000, 1000, false},
       }) {
    EXPECT_EQ(materialized_tokenizer_accepted(c.source, c.compact, c.classes), c.accepted)
        << c.source << " " << c.compact << " " << c.classes;
  }
}

// Terminals over "ab" and "q" beside a long literal of a byte no token
// holds: the literal's states serve no active terminal, so a branch's map
// folds them and its compact tokenizer drops them. No token crosses out of
// "q": it is the single-terminal branch's.
struct LongInactiveFixture {
  testing::RandomTerminalGrammar grammar;
  Fixture fixture;
  LongInactiveFixture(std::size_t literal, bool epsilon)
      : grammar(make_grammar(literal)), fixture(grammar.exprs, epsilon, grammar.disallowed, grammar.ignore) {}
  static testing::RandomTerminalGrammar make_grammar(std::size_t literal) {
    testing::RandomTerminalGrammar g;
    g.exprs = {Expr::u8seq("ab"), Expr::u8seq("ba"), Expr::u8seq(std::string(literal, 'z')),
               Expr::repeat(Expr::u8class(base::U8Set::from_bytes("b")), 1, std::nullopt),
               Expr::u8seq("q")};
    return g;
  }
};

std::optional<MaterializedActiveTokenizer> materialize_with_stable_map(const Tokenizer& tk, const vocab::Vocab& vocab,
                                                                       std::span<const std::uint8_t> active) {
  const std::shared_ptr<const MaxLengthStatistic> statistic = max_length::cached_statistic(vocab);
  artifact::ManyToOneIdMap map =
      max_length::compute_state_map(tk, *statistic, nullptr, TerminalMask(active), false, nullptr, nullptr);
  return materialize_active_tokenizer(tk, vocab, active, std::move(map));
}

TEST(BranchTokenizers, MaterializedActiveTokenizerSavings) {
  using namespace quenlor::terminal_dwa::testing;
  const vocab::Vocab vocab = vocab_of_tokens({"ab", "ba", "abba", "bbb", "a", "b"});
  const std::vector<std::uint8_t> active{1, 1, 0, 1, 0};
  for (const bool epsilon : {false, true}) {
    // Find the literal length at which the compact tokenizer saves exactly
    // 1024 states: one literal byte more is one source state more.
    const LongInactiveFixture probe(1500, epsilon);
    const std::optional<MaterializedActiveTokenizer> big =
        materialize_with_stable_map(probe.fixture.tokenizer, vocab, active);
    ASSERT_TRUE(big) << epsilon;
    const std::uint32_t source = probe.fixture.tokenizer.num_states(), compact = big->tokenizer.num_states();
    EXPECT_EQ(big->state_map.full_to_synthesized.size(), source);
    EXPECT_LT(compact, 16u) << epsilon;
    const std::size_t exact = 1500 - (source - compact - 1024);
    EXPECT_TRUE(materialize_with_stable_map(LongInactiveFixture(exact, epsilon).fixture.tokenizer, vocab, active))
        << epsilon;
    EXPECT_FALSE(materialize_with_stable_map(LongInactiveFixture(exact - 1, epsilon).fixture.tokenizer, vocab, active))
        << epsilon;
    // A map as fine as the source is refused before any work.
    EXPECT_FALSE(materialize_active_tokenizer(probe.fixture.tokenizer, vocab, active, identity_state_map(source)));
  }
}

// A branch on its compact tokenizer reads what it reads on the source: the
// lifted members hold exactly the readings, on both tokenizer kinds.
TEST(BranchTokenizers, CompactBranchesHoldTheReadings) {
  using namespace quenlor::terminal_dwa::testing;
  const vocab::Vocab vocab = vocab_of_tokens({"ab", "ba", "abba", "bbb", "a", "b", "bab", "abab", "q"});
  for (const bool epsilon : {false, true}) {
    const LongInactiveFixture fx(1500, epsilon);
    const std::vector<std::uint8_t> all(fx.grammar.num_terminals(), 1);
    const std::map<Word, Pairs> expected = expected_language(fx.fixture.tokenizer, vocab, fx.grammar, all);
    const std::optional<PartitionTerminalDwas> plain =
        build_partition_id_map_and_terminal_dwa_impl(fx.fixture.inputs("p0", vocab), settings());
    ASSERT_TRUE(plain);
    for (const char* mode : {"stable", "kbounded", "structural"}) {
      ScopedEnv on("QUENLOR_MATERIALIZE_BRANCH_ACTIVE_TOKENIZER", "1");
      ScopedEnv chosen("QUENLOR_BRANCH_ACTIVE_STATE_MAP_MODE", mode);
      ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "1");
      std::optional<PartitionTerminalDwas> r;
      const std::string err = captured(
          [&] { r = build_partition_id_map_and_terminal_dwa_impl(fx.fixture.inputs("p0", vocab), settings()); });
      ASSERT_TRUE(r);
      std::map<Word, Pairs> got;
      for (const LocalIdMapTerminalDwa* m : member_dwas(*r)) {
        EXPECT_EQ(m->id_map.tokenizer_states.original_to_internal.size(), fx.fixture.tokenizer.num_states());
        for (auto& [word, pairs] : language(*m)) got[word].insert(pairs.begin(), pairs.end());
      }
      EXPECT_EQ(got, expected) << epsilon << " " << mode;
      // Member by member, the same weights as on the source tokenizer.
      for (const auto member : {&PartitionTerminalDwas::l1, &PartitionTerminalDwas::l2p,
                                &PartitionTerminalDwas::split_l1}) {
        ASSERT_EQ(((*r).*member).has_value(), ((*plain).*member).has_value()) << mode;
        if (!((*r).*member)) continue;
        const std::optional<terminal_dwa_equivalence::Mismatch> diff =
            terminal_dwa_equivalence::compare(*((*r).*member), *((*plain).*member));
        EXPECT_FALSE(diff) << epsilon << " " << mode << " " << diff->display();
      }
      // Under the stable map both branches run on compact tokenizers. The
      // structural map folds only whole dispatch components, and the
      // k-bounded map may leave one too few classes for the quotient's
      // extra start class (4 C > 5 K): such a branch keeps its map.
      if (std::string_view(mode) != "stable") continue;
      for (const char* branch : {"p0.l1", "p0.l2p"}) {
        EXPECT_NE(err.find(std::string("[quenlor/profile][branch_active_tokenizer] branch=") + branch +
                           " path=active_quotient selected=true source_states=" +
                           std::to_string(fx.fixture.tokenizer.num_states())),
                  std::string::npos)
            << branch << " " << epsilon << "\n" << err;
      }
    }
  }
}

TEST(PartitionResults, IdMapOnlyArtifactsAndFamilies) {
  using namespace quenlor::terminal_dwa::testing;
  const Tokenizer tk = naive_test_tokenizer({Expr::u8seq("ab")}, false);
  const LocalIdMapTerminalDwa empty = singleton_id_map_only_artifact_from_token_ids(tk, {}, nullptr);
  EXPECT_EQ(empty.id_map.vocab_tokens.num_classes(), 0u);
  EXPECT_EQ(empty.id_map.tokenizer_states.num_classes(), tk.num_states());
  EXPECT_EQ(empty.dwa.states.size(), 1u);
  EXPECT_EQ(empty.dwa.num_transitions(), 0u);
  EXPECT_FALSE(empty.dwa.states[0].final_weight);
  const std::vector<std::uint32_t> ids{7, 3};
  const artifact::ManyToOneIdMap one = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(
      std::vector<std::uint32_t>(tk.num_states(), 0), 1);
  const LocalIdMapTerminalDwa two = singleton_id_map_only_artifact_from_token_ids(tk, ids, &one);
  EXPECT_EQ(two.id_map.tokenizer_states, one);
  EXPECT_EQ(two.id_map.vocab_tokens.internal_to_originals, (std::vector<std::vector<std::uint32_t>>{{7}, {3}}));
  EXPECT_EQ(two.id_map.vocab_tokens.representative_original_ids, ids);

  const auto family = [](std::vector<std::uint32_t> forward) {
    MappedTerminalAutomaton m{weighted_automata::TerminalAutomaton::dwa(weighted_automata::DWA()), {}};
    m.id_map.vocab_tokens = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(forward), 1);
    return m;
  };
  constexpr std::uint32_t U = artifact::kUnmapped;
  TerminalDwaFamilies families;
  EXPECT_EQ(families.max_original_token_id(), std::nullopt);
  families.l2p = family({U, U, U});
  EXPECT_EQ(families.max_original_token_id(), std::nullopt);
  families.split_l1 = family({0, U, 0, U, U});
  EXPECT_EQ(families.max_original_token_id(), 2u);
  families.l1 = family({U, 0});
  EXPECT_EQ(families.max_original_token_id(), 2u);
  families.l2p = family({U, U, U, 0});
  EXPECT_EQ(families.max_original_token_id(), 3u);
  const std::vector<MappedTerminalAutomaton> listed = std::move(families).into_vec();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].id_map.vocab_tokens.original_to_internal.size(), 2u);
  EXPECT_EQ(listed[1].id_map.vocab_tokens.original_to_internal.size(), 4u);
  EXPECT_EQ(listed[2].id_map.vocab_tokens.original_to_internal.size(), 5u);
  TerminalDwaFamilies only_l1;
  only_l1.l1 = family({0});
  EXPECT_EQ(std::move(only_l1).into_vec().size(), 1u);
}

}  // namespace
}  // namespace quenlor::terminal_dwa
