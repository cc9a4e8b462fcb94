#include <gtest/gtest.h>

#include <tuple>

#include <oneapi/tbb/task_arena.h>

#include "captured_stderr.h"
#include "family_check.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/family_merge.h"
#include "quenlor/terminal_dwa/finalize_ignore.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"
#include "quenlor/terminal_dwa/global_max_length.h"
#include "quenlor/terminal_dwa/partitions/switches.h"
#include "quenlor/terminal_dwa/schedule.h"

namespace quenlor::terminal_dwa {
namespace {

using lexer::Expr;
using test_support::ScopedEnv;
using weight::TokenSet;
using weighted_automata::DWA;
using weighted_automata::NWA;
using weighted_automata::TerminalAutomaton;
using weighted_automata::Weight;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

Weight pair_weight(std::uint32_t tsid, std::vector<std::uint32_t> tokens) {
  return Weight::from_token_set_for_tsid(tsid, TokenSet::from_values(tokens));
}

// Random grammars (ignore terminals, disallowed pairs, epsilon tokenizers)
// and hand-picked ones (one terminal, terminals sharing a language) through
// the whole driver on every schedule and on one and four threads: the
// families hold exactly the visible words of the readings, and are the same
// automata and maps on every schedule, thread count, repeated run and with
// or without a shared classification cell.
TEST(TerminalFamilies, MatchTheReadingsOnEverySchedule) {
  using namespace quenlor::terminal_dwa::testing;
  ScopedEnv p0_threads("QUENLOR_P0_DEDICATED_THREADS", "2");
  std::vector<FamilyCase> cases = random_family_cases(30);
  DisallowedFollows none;
  const auto blank_ignore = Expr::repeat(Expr::u8class(base::U8Set::from_bytes(" ")), 1, std::nullopt);
  cases.push_back({{Expr::u8seq("ab")}, std::nullopt, none, false, false, random_token_vocab(40, 30)});
  cases.push_back({{Expr::repeat(Expr::u8class(base::U8Set::from_bytes("ab")), 1, 3)}, std::nullopt, none, true,
                   true, random_token_vocab(41, 30)});
  cases.push_back({{Expr::u8seq("a"), blank_ignore}, 1u, none, true, false, random_token_vocab(42, 30)});
  cases.push_back({{Expr::u8seq("ab"), Expr::u8seq("ab"), Expr::u8seq("c")}, std::nullopt, none, false, false,
                   random_token_vocab(43, 30)});
  std::size_t l2p_families = 0, nwa_families = 0, single_road = 0;
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const FamilyCase& k = cases[c];
    const FamilyFixture fx(k.exprs, k.epsilon, k.vocab, k.disallowed, k.ignore, k.one_use);
    std::map<Word, Pairs> expected = k.visible_readings(fx);
    const bool single = k.exprs.size() == 1 && k.one_use;
    if (single) {
      // The grammar never takes two lexemes: only one-lexeme readings.
      std::erase_if(expected, [](const auto& entry) { return entry.first.size() != 1; });
      ++single_road;
    }
    std::optional<std::string> reference;
    for (const char* schedule : {"serial", "parallel", "p0"}) {
      for (int threads : {1, 4}) {
        for (bool with_cell : {false, true}) {
          std::optional<ScopedEnv> serial;
          if (std::string(schedule) == "serial") serial.emplace("QUENLOR_DISABLE_MACRO_PARALLELISM", "1");
          const std::string where = "case " + std::to_string(c) + " " + schedule + " threads " +
                                    std::to_string(threads) + (with_cell ? " cell" : "");
          if (std::string(schedule) == "p0") {
            // The pool is made once per process: none when an earlier test
            // made the first call where only one thread was allowed.
            if (dedicated_p0_pool() == nullptr) continue;
            ASSERT_EQ(choose_partition_schedule(9, true, fx.tokenizer.num_states(), CoreSettings::read()),
                      PartitionSchedule::P0Dedicated);
          }
          SharedClassifyCell cell;
          tbb::task_arena arena(threads);
          const TerminalDwaFamilies families = arena.execute([&] {
            return build_terminal_dwa_families_with_precomputed_global_max_length(fx.inputs(with_cell ? &cell : nullptr));
          });
          const std::string dump = dump_families(families);
          if (!reference) {
            reference = dump;
            ASSERT_EQ(families_language(families), expected) << where;
            if (families.l2p) ++l2p_families;
            for (const auto* f : {&families.l1, &families.l2p}) nwa_families += *f && (*f)->artifact.as_nwa() != nullptr;
            if (single) {
              ASSERT_TRUE(families.l1 && families.l1->artifact.as_dwa()) << where;
              EXPECT_FALSE(families.l2p) << where;
            }
          } else {
            ASSERT_EQ(dump, *reference) << where;
          }
        }
      }
    }
    // Members filling token tables as long as the vocabulary give the same
    // families as members keeping their classes' lists.
    ScopedEnv tables("QUENLOR_DISABLE_LISTS_ONLY_TOKEN_MAPS", "1");
    ASSERT_EQ(dump_families(build_terminal_dwa_families_with_precomputed_global_max_length(fx.inputs())), *reference)
        << "case " << c << " with tables";
  }
  EXPECT_GE(l2p_families, 6u);
  EXPECT_GE(nwa_families, 1u);
  EXPECT_EQ(single_road, 1u);
}

// A partition rule set read once per process: the check runs in the probe.
TEST(TerminalFamilies, CustomPartitionRulesInAFreshProcess) {
  const std::string command = std::string("QUENLOR_VOCAB_PARTITION_REGEXES='[ab]+\n;+' '") +
                              testing::probe_executable() + "' families 0 12 2>&1";
  EXPECT_EQ(testing::command_output(command), "rules=3 ok=12\n");
}

// The single-terminal road against the partition road: one terminal used at
// most once takes one global DWA; an ignore terminal or a second use sends
// the grammar to the partitions.
TEST(TerminalFamilies, SingleTerminalRoadAndProfileLines) {
  using namespace quenlor::terminal_dwa::testing;
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "1");
  const vocab::Vocab vocab = vocab_of_tokens({"a", "ab", " a", "b "});
  const auto blank = Expr::u8seq(" ");
  struct Road {
    std::vector<Expr> exprs;
    std::optional<std::uint32_t> ignore;
    bool one_use;
    bool single;
  };
  for (const Road& r : std::vector<Road>{{{Expr::u8seq("ab")}, std::nullopt, true, true},
                                          {{Expr::u8seq("ab"), blank}, 1u, true, false},
                                          {{Expr::u8seq("ab")}, std::nullopt, false, false}}) {
    const FamilyFixture fx(r.exprs, false, vocab, {}, r.ignore, r.one_use);
    TerminalDwaFamilies families;
    const std::string err =
        captured([&] { families = build_terminal_dwa_families_with_precomputed_global_max_length(fx.inputs()); });
    EXPECT_TRUE(has(err, "[quenlor/profile][terminal_dwa_families_entry] tokenizer_states=")) << err;
    EXPECT_TRUE(has(err, "[quenlor/profile][terminal_dwa_families_setup_done] disallowed=0 normalized=" +
                             std::to_string(r.exprs.size()))) << err;
    EXPECT_EQ(has(err, "[quenlor/profile][single_terminal_global_l1] states=2 transitions=1 tsids="), r.single) << err;
    for (const char* key : {"[quenlor/profile][partition_vocab_start]", "[quenlor/profile][partition_vocab_end] partitions=",
                            "[quenlor/profile][partition_shared_setup_end] ms=",
                            "[quenlor/profile][partition_build_entry] label=p"}) {
      EXPECT_EQ(has(err, key), !r.single) << key << "\n" << err;
    }
    EXPECT_EQ(has(err, "[quenlor/profile][split_terminal_dwa] partition_vocab_ms="), !r.single) << err;
    if (r.single) {
      EXPECT_GT(families.profile.partition_ms, 0.0);
      EXPECT_FALSE(families.l2p);
    }
  }
}

// The wall lines name the schedule; only l1 members give merge time 0.
TEST(TerminalFamilies, WallLinesAndOneMemberFamily) {
  using namespace quenlor::terminal_dwa::testing;
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "1");
  const FamilyFixture fx({Expr::u8seq("a"), Expr::u8seq("b")}, false, vocab_of_tokens({"a", "b"}), {}, std::nullopt);
  for (bool serial : {true, false}) {
    std::optional<ScopedEnv> off;
    if (serial) off.emplace("QUENLOR_DISABLE_MACRO_PARALLELISM", "1");
    TerminalDwaFamilies families;
    // A process that could start no worker thread profiles on one thread.
    std::string scheduler;
    const std::string err = captured([&] {
      tbb::task_arena arena(4);
      families = arena.execute([&] {
        const bool profile_serial = compile_profile_uses_serial_partition_schedule(CoreSettings::read());
        scheduler = serial ? "serial_macro" : profile_serial ? "serial_profile_1t" : "parallel";
        return build_terminal_dwa_families_with_precomputed_global_max_length(fx.inputs());
      });
    });
    EXPECT_TRUE(has(err, "[quenlor/profile][split_terminal_dwa_wall] scheduler=" + scheduler +
                             " stage_setup_ms=")) << err;
    EXPECT_TRUE(has(err, "p1_tokens=0 p1_ms=0.000 p2_tokens=2 p2_ms=")) << err;
    for (const char* key : {"partition_result_finalize_ms=", "accounted_wall_ms=", "timing_residual_ms=",
                            "post_ti_ignore_ms=", "critical_path_profile_ms="}) {
      EXPECT_TRUE(has(err, key)) << key;
    }
    EXPECT_FALSE(has(err, "timing_residual_ms=-")) << err;
    ASSERT_TRUE(families.l1);
    EXPECT_FALSE(families.l2p);
    EXPECT_EQ(families.profile.merge_ms, 0.0);
  }
  dwa_merge::FamilyBuildWallTimes wall;
  wall.partition_build_wall_ms = 5;
  wall.total_ms = 3;
  EXPECT_EQ(wall.timing_residual_ms(), 0.0);
  wall.total_ms = 7;
  EXPECT_EQ(wall.timing_residual_ms(), 2.0);
}

// No token touches a terminal: every partition is empty and the l1 family is
// the one-state DWA with all tokenizer states in class 0 and no tokens.
TEST(TerminalFamilies, NoPartitionGivesTheEmptyFamily) {
  using namespace quenlor::terminal_dwa::testing;
  const FamilyFixture fx({Expr::u8seq("ab"), Expr::u8seq("c")}, false, vocab_of_tokens({"xx", "x"}), {}, std::nullopt);
  const TerminalDwaFamilies families = build_terminal_dwa_families_with_precomputed_global_max_length(fx.inputs());
  ASSERT_TRUE(families.l1);
  EXPECT_FALSE(families.l2p);
  const DWA* dwa = families.l1->artifact.as_dwa();
  ASSERT_NE(dwa, nullptr);
  EXPECT_EQ(dwa->states.size(), 1u);
  EXPECT_EQ(dwa->num_transitions(), 0u);
  const artifact::ManyToOneIdMap& states = families.l1->id_map.tokenizer_states;
  EXPECT_EQ(states.original_to_internal, std::vector<std::uint32_t>(fx.tokenizer.num_states(), 0));
  ASSERT_EQ(states.num_classes(), 1u);
  EXPECT_EQ(states.internal_to_originals[0].size(), fx.tokenizer.num_states());
  EXPECT_EQ(families.l1->id_map.num_internal_tokens(), 0u);
  EXPECT_FALSE(families.max_original_token_id());
}

// Two partitions with l1 members: the critical partition of equal times is
// the later one; partition 0's l1 and split_l1 share a token (which takes
// the disjoint merges off the table) and the family still holds every word.
TEST(TerminalFamilies, MergeCriticalPartitionAndDisjointFlag) {
  using namespace quenlor::terminal_dwa::testing;
  // Member over one tokenizer state reading `word` with {token}.
  const auto member = [](std::vector<std::int32_t> word, std::uint32_t token, double id_map_ms) {
    LocalIdMapTerminalDwa m;
    m.id_map.tokenizer_states = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0}, 1);
    std::vector<std::uint32_t> forward(token + 1, artifact::kUnmapped);
    forward[token] = 0;
    m.id_map.vocab_tokens = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(forward, 1);
    std::uint32_t at = 0;
    for (std::int32_t label : word) {
      const std::uint32_t next = m.dwa.add_state();
      m.dwa.add_transition(at, label, next, pair_weight(0, {0}));
      at = next;
    }
    m.dwa.set_final_weight(at, pair_weight(0, {0}));
    m.profile.id_map_ms = id_map_ms;
    return m;
  };
  const auto outcome = [](std::size_t i, PartitionTerminalDwas members, double ms) {
    PartitionBuildOutcome o;
    o.index = i;
    o.built.emplace(std::move(members), ms);
    return o;
  };
  FamilyMergeInputs in;
  in.outcomes.push_back(outcome(0, {member({0}, 0, 1000.0), std::nullopt, member({1, 0}, 0, 0.0), {}}, 5.0));
  PartitionTerminalDwas later{member({1}, 2, 2000.0), std::nullopt, std::nullopt, {}};
  later.profile.id_map_ms = 2000.0;
  in.outcomes.push_back(outcome(1, std::move(later), 5.0));
  in.tokenizer_states = 1;
  in.max_token_id = 2;
  in.driver_start = std::chrono::steady_clock::now();
  const TerminalDwaFamilies families = merge_partition_results(std::move(in));
  EXPECT_GE(families.profile.id_map_ms, 2000.0);
  EXPECT_LT(families.profile.id_map_ms, 2900.0);
  ASSERT_TRUE(families.l1);
  EXPECT_FALSE(families.l2p);
  const std::map<Word, Pairs> expected = {{{0}, {{0, 0}}}, {{1}, {{0, 2}}}, {{1, 0}, {{0, 0}}}};
  EXPECT_EQ(family_language(*families.l1), expected);
  EXPECT_GT(families.profile.merge_ms, 0.0);
}

// A lone lists-only member becomes its family with its table spelled out to
// its own vocabulary's length; two proven-disjoint ones merge from their lists.
TEST(TerminalFamilies, ListsOnlyMembersAreSpelledOutWhereTheFamilyNeedsATable) {
  using namespace quenlor::terminal_dwa::testing;
  const auto member = [](std::uint32_t token) {
    LocalIdMapTerminalDwa m;
    m.id_map.tokenizer_states = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped({0}, 1);
    m.id_map.vocab_tokens.internal_to_originals = {{token}};
    m.id_map.vocab_tokens.representative_original_ids = {token};
    const std::uint32_t end = m.dwa.add_state();
    m.dwa.add_transition(0, 0, end, pair_weight(0, {0}));
    m.dwa.set_final_weight(end, Weight::all());
    return m;
  };
  const auto merged = [&](std::vector<std::uint32_t> tokens) {
    FamilyMergeInputs in;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      PartitionTerminalDwas members{member(tokens[i]), std::nullopt, std::nullopt, {}, tokens[i] + 3u, 0};
      PartitionBuildOutcome o;
      o.index = i;
      o.built.emplace(std::move(members), 1.0);
      in.outcomes.push_back(std::move(o));
    }
    in.tokenizer_states = 1;
    in.max_token_id = 9;
    in.driver_start = std::chrono::steady_clock::now();
    return merge_partition_results(std::move(in));
  };
  const TerminalDwaFamilies one = merged({4});
  ASSERT_TRUE(one.l1);
  EXPECT_EQ(one.l1->id_map.vocab_tokens.original_to_internal,
            (std::vector<std::uint32_t>{artifact::kUnmapped, artifact::kUnmapped, artifact::kUnmapped,
                                        artifact::kUnmapped, 0, artifact::kUnmapped, artifact::kUnmapped}));
  const TerminalDwaFamilies two = merged({4, 1});
  ASSERT_TRUE(two.l1);
  EXPECT_EQ(two.l1->id_map.vocab_tokens.original_to_internal.size(), 10u);
  const std::map<Word, Pairs> expected = {{{0}, {{0, 1}, {0, 4}}}};
  EXPECT_EQ(family_language(*two.l1), expected);
}

TEST(TerminalFamilies, ProvenDisjointThresholdParsing) {
  for (const auto& [value, expected] : std::vector<std::pair<std::optional<const char*>, std::uint32_t>>{
           {std::nullopt, 512}, {"+700", 700}, {"7e2", 512}, {" 9 ", 9}, {"0", 0}, {"+", 512}, {"4294967296", 512}}) {
    std::optional<ScopedEnv> env;
    if (value) env.emplace("QUENLOR_PROVEN_DISJOINT_IMMEDIATE_MERGE_MAX_TOKENIZER_STATES", *value);
    EXPECT_EQ(PartitionSettings::read().proven_disjoint_immediate_merge_max_tokenizer_states, expected)
        << value.value_or("<unset>");
  }
}

// ---- Ignore erasure.

// start 0 --ignore/w--> 1, 1 final with f, 1 --0/x--> 2.
DWA ignore_dwa(const Weight& w, std::optional<Weight> f, const Weight& x) {
  DWA dwa;
  dwa.add_state();
  dwa.add_state();
  dwa.add_transition(0, 7, 1, w);
  if (f) dwa.set_final_weight(1, *f);
  dwa.add_transition(1, 0, 2, x);
  dwa.set_final_weight(2, Weight::from_token_set_for_tsid(0, TokenSet::from_values(std::vector<std::uint32_t>{0, 1, 2})));
  return dwa;
}

TEST(IgnoreErasure, FoldEpsilonAndRefusals) {
  const Weight w = pair_weight(0, {0, 1});
  const Weight f = pair_weight(0, {1, 2});
  // Without an ignore terminal, or no ignore edge: unchanged.
  for (std::optional<std::uint32_t> ignore : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{3}}) {
    const TerminalAutomaton out = erase_ignore_after_ti(TerminalAutomaton::dwa(ignore_dwa(w, f, Weight::empty())), ignore);
    ASSERT_NE(out.as_dwa(), nullptr);
    EXPECT_EQ(out.as_dwa()->states, ignore_dwa(w, f, Weight::empty()).states);
  }
  // The fold: final(0) gains w ∩ f; an empty meet leaves it absent.
  {
    const TerminalAutomaton out = erase_ignore_after_ti(TerminalAutomaton::dwa(ignore_dwa(w, f, Weight::empty())), 7);
    ASSERT_NE(out.as_dwa(), nullptr);
    EXPECT_FALSE(out.as_dwa()->states[0].transitions.view().contains(7));
    EXPECT_EQ(out.as_dwa()->states[0].final_weight, pair_weight(0, {1}));
    EXPECT_EQ(out.as_dwa()->states[1], ignore_dwa(w, f, Weight::empty()).states[1]);
    const TerminalAutomaton none =
        erase_ignore_after_ti(TerminalAutomaton::dwa(ignore_dwa(w, pair_weight(0, {5}), Weight::empty())), 7);
    EXPECT_FALSE(none.as_dwa()->states[0].final_weight);
  }
  // State 1 carries tokens onward: an NWA with an epsilon edge 0 -> 1.
  {
    const TerminalAutomaton out = erase_ignore_after_ti(TerminalAutomaton::dwa(ignore_dwa(w, f, pair_weight(0, {0}))), 7);
    const NWA* nwa = out.as_nwa();
    ASSERT_NE(nwa, nullptr);
    EXPECT_EQ(nwa->start_states(), std::vector<std::uint32_t>{0});
    EXPECT_TRUE(nwa->states()[0].transitions.empty());
    ASSERT_EQ(nwa->states()[0].epsilons.size(), 1u);
    EXPECT_EQ(nwa->states()[0].epsilons[0].target, 1u);
    EXPECT_EQ(nwa->states()[0].epsilons[0].weight, w);
  }
  // A second state with an ignore edge.
  {
    DWA dwa = ignore_dwa(w, f, Weight::empty());
    dwa.add_transition(1, 7, 2, w);
    try {
      (void)erase_ignore_after_ti(TerminalAutomaton::dwa(std::move(dwa)), 7);
      ADD_FAILURE() << "no refusal";
    } catch (const InternalInvariantViolation& e) {
      EXPECT_STREQ(e.what(), "labelled IGNORE survived outside a terminal-family start state after TI expansion");
    }
  }
  // An NWA start with two ignore edges, one empty, listed twice.
  {
    NWA nwa;
    nwa.add_state();
    nwa.add_state();
    nwa.add_state();
    nwa.add_transition(0, 7, 1, w);
    nwa.add_transition(0, 7, 2, Weight::empty());
    nwa.add_transition(0, 0, 2, f);
    nwa.set_start_states({0, 0});
    const TerminalAutomaton out = erase_ignore_after_ti(TerminalAutomaton::nwa(std::move(nwa)), 7);
    const NWA& r = *out.as_nwa();
    EXPECT_EQ(r.start_states(), (std::vector<std::uint32_t>{0, 0}));
    ASSERT_EQ(r.states()[0].epsilons.size(), 1u);
    EXPECT_EQ(r.states()[0].epsilons[0].target, 1u);
    EXPECT_EQ(r.states()[0].transitions.size(), 1u);
  }
}

// ---- Global max-length map and pass lists.

TEST(GlobalMaxLength, IdentityRoadsAndPassLists) {
  using namespace quenlor::terminal_dwa::testing;
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "1");
  const lexer::Tokenizer big = naive_test_tokenizer({Expr::u8seq(std::string(39999, 'a'))}, false);
  ASSERT_GE(big.num_states(), 39999u);
  ASSERT_LE(big.num_states(), 40000u);
  const vocab::Vocab vocab = vocab_of_tokens({"a", "aa"});
  artifact::ManyToOneIdMap map;
  std::string err = captured([&] { map = build_global_max_length_state_map_with_initial(big, vocab, std::nullopt); });
  EXPECT_EQ(map.num_classes(), big.num_states());
  EXPECT_EQ(map.original_to_internal[17], 17u);
  EXPECT_TRUE(has(err, "[quenlor/profile][global_max_length] mode=identity skipped=true states=" +
                           std::to_string(big.num_states()) + " reps=" + std::to_string(big.num_states()) +
                           " tokens_included=0 max_token_len=0 stable_signature_cells=0 "
                           "stable_signature_cell_limit=2000000 fast_small=true ms=")) << err;
  {
    ScopedEnv passes("QUENLOR_GLOBAL_STATE_EQUIV_PASSES", " restricted_observation ");
    err = captured([&] { (void)build_global_max_length_state_map_with_initial(big, vocab, std::nullopt); });
    EXPECT_TRUE(has(err, "fast_small=true")) << err;
  }
  {
    // A pass asked for leaves the fast path and runs: a chain of states
    // that strings of "a" tell apart keeps every state.
    ScopedEnv passes("QUENLOR_STATE_EQUIV_PASSES", "restricted_observation, max_length");
    err = captured([&] { map = build_global_max_length_state_map_with_initial(big, vocab, std::nullopt); });
    EXPECT_TRUE(has(err, "[quenlor/profile][global_max_length] mode=stable skipped=false states=" +
                             std::to_string(big.num_states()) + " reps=" + std::to_string(big.num_states()) +
                             " tokens_included=2 max_token_len=2 stable_signature_cells=" +
                             std::to_string(std::uint64_t{big.num_states()} * 2) +
                             " stable_signature_cell_limit=2000000 ms=")) << err;
    EXPECT_EQ(map.num_classes(), big.num_states());
  }
  {
    ScopedEnv passes("QUENLOR_GLOBAL_STATE_EQUIV_PASSES", "max_length,bogus");
    try {
      (void)build_global_max_length_state_map_with_initial(big, vocab, std::nullopt);
      ADD_FAILURE() << "no refusal";
    } catch (const InternalInvariantViolation& e) {
      EXPECT_STREQ(e.what(),
                   "Invalid QUENLOR_STATE_EQUIV_PASSES value: unknown state-equivalence pass `bogus`; expected one "
                   "of: restricted_observation, max_length");
    }
  }
  // An initial map comes back as a copy on both roads.
  const lexer::Tokenizer small = naive_test_tokenizer({Expr::u8seq("ab")}, false);
  const artifact::ManyToOneIdMap initial = artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(
      std::vector<std::uint32_t>(small.num_states(), 0), 1);
  EXPECT_EQ(build_global_max_length_state_map_with_initial(small, vocab, initial), initial);
  ScopedEnv full("QUENLOR_DISABLE_SMALL_GLOBAL_EQUIV_FAST_PATH", "");
  EXPECT_EQ(build_global_max_length_state_map_with_initial(small, vocab, initial), initial);
}

// Read where a partition build starts: a change between two builds counts.
TEST(GlobalMaxLength, CellLimitParsing) {
  for (const auto& [value, expected] : std::vector<std::pair<std::optional<const char*>, std::uint64_t>>{
           {std::nullopt, 2000000}, {" 5", 2000000}, {"+3000000", 3000000}, {"0", 0}, {"5x", 2000000}}) {
    std::optional<ScopedEnv> env;
    if (value) env.emplace("QUENLOR_GLOBAL_MAX_LENGTH_STABLE_SIGNATURE_CELL_LIMIT", *value);
    EXPECT_EQ(PartitionSettings::read().global_max_length_stable_signature_cell_limit, expected)
        << value.value_or("<unset>");
  }
}

// The fast path, the cell estimate and the override, each in a fresh
// process.
TEST(GlobalMaxLength, WhenThePassRuns) {
  const auto probe = [](const std::string& env, const char* states, const char* used) {
    return testing::command_output("env " + env + " '" + testing::probe_executable() + "' global " + states + " " +
                                   used + " 2>&1");
  };
  for (const auto& [env, states, used, wanted] : std::vector<std::tuple<std::string, const char*, const char*, std::string>>{
           {"-u QUENLOR_USE_GLOBAL_MAX_LENGTH", "40000", "2", "mode=identity skipped=true states=40000 reps=40000 tokens_included=0 max_token_len=0 stable_signature_cells=0 stable_signature_cell_limit=2000000 fast_small=true"},
           {"QUENLOR_USE_GLOBAL_MAX_LENGTH=1", "40000", "2", "mode=stable skipped=false states=40000 reps=40000 tokens_included=2 max_token_len=1 stable_signature_cells=120000 stable_signature_cell_limit=2000000 ms="},
           {"-u QUENLOR_USE_GLOBAL_MAX_LENGTH", "60000", "40", "mode=identity skipped=true states=60000 reps=60000 tokens_included=0 max_token_len=0 stable_signature_cells=2460000 stable_signature_cell_limit=2000000 ms="},
           {"QUENLOR_GLOBAL_MAX_LENGTH_STABLE_SIGNATURE_CELL_LIMIT=3000000", "60000", "40", "mode=stable skipped=false states=60000 reps=60000 tokens_included=40 max_token_len=1 stable_signature_cells=2460000 stable_signature_cell_limit=3000000 ms="},
           {"QUENLOR_USE_GLOBAL_MAX_LENGTH=FALSE", "60000", "2", "mode=identity skipped=true states=60000 reps=60000 tokens_included=0 max_token_len=0 stable_signature_cells=180000 stable_signature_cell_limit=2000000 ms="},
           {"QUENLOR_USE_GLOBAL_MAX_LENGTH=false QUENLOR_GLOBAL_STATE_EQUIV_PASSES=max_length", "60000", "2", "mode=stable skipped=false states=60000 reps=60000"},
           {"-u QUENLOR_USE_GLOBAL_MAX_LENGTH", "60000", "2", "mode=stable skipped=false states=60000 reps=60000 tokens_included=2 max_token_len=1 stable_signature_cells=180000"}}) {
    const std::string out = probe(env, states, used);
    EXPECT_NE(out.find("[quenlor/profile][global_max_length] " + wanted), std::string::npos) << env << "\n" << out;
    EXPECT_NE(out.find(std::string("states=") + states + " classes=" + states), std::string::npos) << out;
  }
}

// ---- Single-DWA builds.

TEST(TerminalFamilies, RestrictedBuildsOneLanguage) {
  using namespace quenlor::terminal_dwa::testing;
  std::size_t several = 0, nwa = 0;
  for (std::uint32_t seed : {1u, 2u, 5u, 7u, 8u, 11u}) {
    const RandomTerminalGrammar g = random_terminal_grammar(seed, false);
    const FamilyFixture fx(g.exprs, seed % 2 == 1, random_token_vocab(seed, 30), g.disallowed, g.ignore);
    const std::map<Word, Pairs> expected = visible_language(fx, g);
    const TerminalDwaFamilies families = build_terminal_dwa_families_with_precomputed_global_max_length(fx.inputs());
    several += families.l1 && families.l2p;
    nwa += families.l2p && families.l2p->artifact.as_nwa() != nullptr;
    for (bool union_mode : {false, true}) {
      const SingleTerminalDwa one =
          build_restricted_id_map_and_terminal_dwa_with_precomputed_global_max_length(fx.inputs(), union_mode);
      const LocalIdMapTerminalDwa local{one.id_map, one.dwa, {}};
      EXPECT_EQ(language(local), expected) << seed << " union " << union_mode;
    }
  }
  EXPECT_GE(several, 3u);
  EXPECT_GE(nwa, 1u);
  // One family: no merge time.
  const FamilyFixture fx({Expr::u8seq("a"), Expr::u8seq("b")}, false, vocab_of_tokens({"a", "b"}), {}, std::nullopt);
  const SingleTerminalDwa one = build_restricted_id_map_and_terminal_dwa_with_precomputed_global_max_length(fx.inputs(), false);
  EXPECT_EQ(one.profile.merge_ms, 0.0);
  const auto [built, global] = build_id_map_and_terminal_dwa(fx.inputs());
  EXPECT_EQ(global.num_classes(), fx.tokenizer.num_states());
  EXPECT_EQ(built.dwa.states, one.dwa.states);
  EXPECT_EQ(built.id_map, one.id_map);
}

TEST(TerminalFamilies, VirtualRuntimesAreRefused) {
  using namespace quenlor::terminal_dwa::testing;
  FamilyFixture fx({Expr::u8seq("a")}, false, vocab_of_tokens({"a"}), {}, std::nullopt, true);
  lexer::DFA shell(1);
  shell.ensure_group_capacity(1);
  fx.tokenizer = lexer::Tokenizer::from_parts(std::move(shell), 1, nullptr);
  ASSERT_TRUE(fx.tokenizer.install_virtual_unit_repeat(base::U8Set::from_bytes("a"), 0, 3));
  try {
    (void)build_terminal_dwa_families_with_precomputed_global_max_length(fx.inputs());
    ADD_FAILURE() << "no refusal";
  } catch (const InternalInvariantViolation& e) {
    EXPECT_STREQ(e.what(), "the static terminal lane does not support virtual tokenizer runtimes yet");
  }
}

// ---- Follow normalisation and byte classes.

TEST(FlatTransitionCache, NormalizedFollowsAndByteClasses) {
  using namespace quenlor::terminal_dwa::testing;
  DisallowedFollows d;
  d.emplace(0, base::BitSet(6));
  for (std::uint32_t m : {1u, 2u, 5u}) d.at(0).set(m);
  d.emplace(4, base::BitSet(6));
  d.at(4).set(0);
  const std::vector<base::BitSet> n = normalize_disallowed_follows(3, d);
  ASSERT_EQ(n.size(), 3u);
  EXPECT_TRUE(!n[0].contains(0) && n[0].contains(1) && n[0].contains(2));
  EXPECT_TRUE(n[1].is_empty() && n[2].is_empty());
  EXPECT_EQ(n[0].len(), 3u);
  EXPECT_TRUE(normalize_disallowed_follows(0, d).empty());
  // Rows shorter and longer than the domain, narrow and wide: the members
  // below the domain, over the domain.
  for (const auto& [row_len, domain, step] : {std::tuple{3u, 200u, 1u}, std::tuple{5000u, 4000u, 7u},
                                              std::tuple{70000u, 70000u, 1u}, std::tuple{100u, 6000u, 3u}}) {
    DisallowedFollows wide;
    base::BitSet& row = wide.emplace(1, base::BitSet(row_len)).first->second;
    base::BitSet want(domain);
    for (std::uint32_t m = 0; m < row_len; m += step) {
      row.set(m);
      if (m < domain) want.set(m);
    }
    const std::vector<base::BitSet> got = normalize_disallowed_follows(domain, wide);
    EXPECT_EQ(got.at(1), want) << row_len << " " << domain;
    EXPECT_TRUE(got.at(0).is_empty() && got.at(0).len() == domain);
  }

  for (std::uint32_t seed = 0; seed < 12; ++seed) {
    const RandomTerminalGrammar g = random_terminal_grammar(seed, false);
    const lexer::Tokenizer tk = naive_test_tokenizer(g.exprs, false);
    const SharedFlatTable flat = std::make_shared<const std::vector<std::uint32_t>>(naive_flat_table(tk));
    const std::uint32_t states = tk.num_states();
    const FlatTransitionCache cache = derive_flat_transition_cache(tk, flat);
    EXPECT_EQ(cache.flat_trans, flat);
    // The hashes by definition give the same numbering.
    std::array<std::uint64_t, 256> hashes{};
    for (std::uint32_t s = 0; s < states; ++s) {
      for (std::uint32_t b = 0; b < 256; ++b) hashes[b] = hashes[b] * kColumnHashBase + (*flat)[s * 256 + b];
    }
    EXPECT_EQ(byte_classes_from_column_hashes(*flat, states, hashes), cache.byte_classes) << seed;
    base::BitSet mask(g.num_terminals());
    for (std::uint32_t t = 0; t < g.num_terminals(); t += 2) mask.set(t);
    const ByteClasses active = compute_active_physical_byte_classes_from_flat_trans(tk, mask, *flat);
    EXPECT_EQ(active[0], 0);
    const auto is_active = [&](std::uint32_t s) {
      for (std::uint32_t t = 0; t < g.num_terminals(); t += 2) {
        const auto in = [&](const base::BitSet& set) { return t < set.len() && set.contains(t); };
        if (in(tk.state_finalizers(s)) || in(tk.state_futures(s))) return true;
      }
      return false;
    };
    const auto projected = [&](std::uint32_t s, std::uint32_t b) -> std::uint32_t {
      const std::uint32_t t = (*flat)[s * 256 + b];
      return is_active(s) && t != 0xFFFFFFFFu && is_active(t) ? t : 0xFFFFFFFFu;
    };
    for (std::uint32_t a = 0; a < 256; ++a) {
      for (std::uint32_t b = 0; b < 256; ++b) {
        bool same = true;
        for (std::uint32_t s = 0; s < states && same; ++s) same = (*flat)[s * 256 + a] == (*flat)[s * 256 + b];
        ASSERT_EQ(cache.byte_classes[a] == cache.byte_classes[b], same) << seed << " " << a << " " << b;
        bool same_active = true;
        for (std::uint32_t s = 0; s < states && same_active; ++s) same_active = projected(s, a) == projected(s, b);
        ASSERT_EQ(active[a] == active[b], same_active) << seed << " " << a << " " << b;
      }
    }
    for (std::uint32_t s = 0; s < states; ++s) {
      for (std::uint32_t b = 0; b < 256; ++b) {
        EXPECT_EQ((*cache.self_loop_bytes)[s].contains(static_cast<std::uint8_t>(b)), (*flat)[s * 256 + b] == s);
      }
    }
  }
  // No states: one class.
  const ByteClasses none = byte_classes_from_column_hashes({}, 0, {});
  EXPECT_EQ(none, ByteClasses{});
}

}  // namespace
}  // namespace quenlor::terminal_dwa
