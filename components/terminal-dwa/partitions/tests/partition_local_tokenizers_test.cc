// Partition-local tokenizers: the decisions and settings, the direct build's
// declines, the prebuild's slots, and the family build on local tokenizers
// against the same build on the global tokenizer and against the brute-force
// reading relation.
//
// The lexer rebuilds are stand-ins here: the local tokenizer is compiled
// from the local expressions and its map certified exact over the
// partition's tokens by the vocabulary certifier, the map a real rebuild
// must also give.
#include "quenlor/terminal_dwa/partition_local_tokenizers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>

#include "quenlor/terminal_dwa/partitions/switches.h"
#include "captured_stderr.h"
#include "family_check.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/captured_lines.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/terminal_dwa/sub_vocabs.h"

namespace quenlor::terminal_dwa {
namespace {

using lexer::Expr;
using lexer::Tokenizer;
using base::U8Set;
using test_support::ScopedEnv;
using namespace quenlor::terminal_dwa::testing;

Expr cls(std::string_view bytes) { return Expr::u8class(U8Set::from_bytes(bytes)); }

// The rebuild stand-in: the local expressions compiled, the map the
// vocabulary certifier's preferred states. A corrupt map points one entry
// past the local tokenizer, or misses the last full state: no lift accepts
// either.
struct StandIn {
  std::atomic<int> rebuilds{0};
  std::atomic<int> with_pairs{0};
  std::atomic<int> precompiles{0};
  enum class Corrupt { No, PastEnd, Short } corrupt = Corrupt::No;

  PartitionLocalLexerServices services() {
    PartitionLocalLexerServices s;
    s.further_synthesized = [this](const FurtherSynthesisRequest& r, const PrecompiledSynthesisPairs* pairs)
        -> std::optional<std::pair<Tokenizer, std::vector<std::uint32_t>>> {
      ++rebuilds;
      if (pairs != nullptr) ++with_pairs;
      Tokenizer local = naive_test_tokenizer(*r.local_expressions, false);
      auto certified = certify_vocabulary_exact_state_candidates(*r.global, local, *r.vocab, std::nullopt);
      if (!certified) return std::nullopt;
      std::vector<std::uint32_t> map = certified->preferred;
      if (corrupt == Corrupt::PastEnd) map.back() = local.num_states() + 7;
      if (corrupt == Corrupt::Short) map.pop_back();
      return std::make_pair(std::move(local), std::move(map));
    };
    s.precompile_pairs = [this](const FurtherSynthesisRequest&) -> std::optional<PrecompiledSynthesisPairs> {
      ++precompiles;
      return PrecompiledSynthesisPairs{std::make_shared<int>(1), 2.5};
    };
    return s;
  }
};

PartitionLocalSynthesisPlan plan_of(const std::vector<Expr>& exprs, std::vector<std::uint32_t> protect,
                                    std::uint64_t limit) {
  PartitionLocalSynthesisPlan plan;
  plan.terminal_expressions = std::make_shared<const std::vector<Expr>>(exprs);
  plan.protected_terminals = std::make_shared<const std::vector<std::uint32_t>>(std::move(protect));
  plan.horizon_limit = limit;
  return plan;
}

// Partitions p2 (letters), p5 (";", "{"), p1 (mixed), p3 (digits) and p0
// ("{" beside a non-word byte).
vocab::Vocab mixed_vocab() {
  return vocab_of_tokens({"a", "b", "ab", "ba", "aab", "abab", ";", "a;", ";a", "1", "12", "{", "{;", "a1"});
}

// Every partition qualifies by size: what is left to decide is the plan's.
struct EveryPartitionQualifies {
  ScopedEnv vocab{"QUENLOR_PARTITION_LOCAL_SYNTHESIS_MIN_VOCAB", "1"};
  ScopedEnv horizon{"QUENLOR_PARTITION_LOCAL_SYNTHESIS_MIN_HORIZON", "1"};
  ScopedEnv filter{"QUENLOR_PARTITION_LOCAL_SYNTHESIS_FILTER", std::nullopt};
  ScopedEnv prebuild_filter{"QUENLOR_PREBUILD_PARTITION_LOCAL_SYNTHESIS_FILTER", std::nullopt};
  ScopedEnv profile{"QUENLOR_PROFILE_COMPILE", "1"};
};

TEST(PartitionLocalTokenizers, SwitchesAndLabelLists) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  for (const char* name : {"QUENLOR_PARTITION_LOCAL_SYNTHESIS", "QUENLOR_FAST_PARTITION_LOCAL_SYNTHESIS",
                           "QUENLOR_PREBUILD_PARTITION_LOCAL_SYNTHESIS",
                           "QUENLOR_PARTITION_LOCAL_SYNTHESIS_ALLOW_HALF_HORIZON"}) {
    for (const Case& c : {Case{std::nullopt, true}, Case{" False ", false}, Case{"0", false}, Case{"", false},
                          Case{"no", true}, Case{"off", true}, Case{"yes", true}, Case{"\xff", true}}) {
      ScopedEnv env(name, c.value);
      const std::string n = name;
      const PartitionSettings s = PartitionSettings::read();
      const bool got = n == "QUENLOR_PARTITION_LOCAL_SYNTHESIS"        ? s.partition_local_synthesis
                       : n == "QUENLOR_FAST_PARTITION_LOCAL_SYNTHESIS" ? s.fast_partition_local_synthesis
                       : n == "QUENLOR_PREBUILD_PARTITION_LOCAL_SYNTHESIS"
                           ? prebuild_partition_local_synthesis_enabled()
                           : s.partition_local_synthesis_allow_half_horizon;
      EXPECT_EQ(got, c.on) << name << "=" << c.value.value_or("<unset>");
    }
  }
  {
    ScopedEnv h("QUENLOR_PARTITION_LOCAL_SYNTHESIS_MIN_HORIZON", " +0 ");
    ScopedEnv v("QUENLOR_PARTITION_LOCAL_SYNTHESIS_MIN_VOCAB", "-3");
    EXPECT_EQ(PartitionSettings::read().partition_local_synthesis_min_horizon, 0u);
    EXPECT_EQ(PartitionSettings::read().partition_local_synthesis_min_vocab, 2000u);
  }

  // The direct filter: unset selects everything, a set list its exact labels.
  {
    ScopedEnv filter("QUENLOR_PARTITION_LOCAL_SYNTHESIS_FILTER", std::nullopt);
    EXPECT_TRUE(partition_local_synthesis_selected("p7", PartitionSettings::read()));
  }
  {
    ScopedEnv filter("QUENLOR_PARTITION_LOCAL_SYNTHESIS_FILTER", " p1,, p10 ,P2");
    EXPECT_TRUE(partition_local_synthesis_selected("p1", PartitionSettings::read()));
    EXPECT_TRUE(partition_local_synthesis_selected("p10", PartitionSettings::read()));
    EXPECT_FALSE(partition_local_synthesis_selected("p2", PartitionSettings::read()));
    EXPECT_FALSE(partition_local_synthesis_selected("p0", PartitionSettings::read()));
  }
  {
    ScopedEnv filter("QUENLOR_PARTITION_LOCAL_SYNTHESIS_FILTER", "");
    EXPECT_FALSE(partition_local_synthesis_selected("p1", PartitionSettings::read()));
  }
  // The prebuild's default: p0, p1, p2 and p4 only; never 3 or 5 to 12.
  {
    ScopedEnv filter("QUENLOR_PREBUILD_PARTITION_LOCAL_SYNTHESIS_FILTER", std::nullopt);
    std::set<std::uint32_t> selected;
    for (std::uint32_t i = 0; i <= 12; ++i) {
      if (partition_local_prebuild_selected(i, PartitionSettings::read())) selected.insert(i);
    }
    EXPECT_EQ(selected, (std::set<std::uint32_t>{0, 1, 2, 4}));
  }
  {
    ScopedEnv filter("QUENLOR_PREBUILD_PARTITION_LOCAL_SYNTHESIS_FILTER", "p3,p12");
    EXPECT_TRUE(partition_local_prebuild_selected(3, PartitionSettings::read()));
    EXPECT_TRUE(partition_local_prebuild_selected(12, PartitionSettings::read()));
    EXPECT_FALSE(partition_local_prebuild_selected(0, PartitionSettings::read()));
  }
}

TEST(PartitionLocalTokenizers, CandidateHorizonAndReductionRules) {
  // 600 tokens of at most 8 bytes over 100,000 states reach the product
  // (60,000,000); 500 tokens are too few for that rule, 9 bytes too long.
  EXPECT_TRUE(partition_local_candidate(600, 8, 100'000, false));
  EXPECT_FALSE(partition_local_candidate(500, 8, 100'000, false));
  EXPECT_FALSE(partition_local_candidate(600, 9, 100'000, false));
  EXPECT_FALSE(partition_local_candidate(600, 8, 83'333, false));
  EXPECT_TRUE(partition_local_candidate(500, 8, 1, true));
  EXPECT_TRUE(partition_local_candidate(~0ull, 1, ~0ull, false));  // an overflowing product counts

  // Half the limit qualifies only with allow-half.
  EXPECT_TRUE(partition_local_horizon_fits(32, 64, true));
  EXPECT_FALSE(partition_local_horizon_fits(32, 64, false));
  EXPECT_TRUE(partition_local_horizon_fits(31, 64, false));
  EXPECT_FALSE(partition_local_horizon_fits(33, 64, true));

  struct Case {
    std::uint64_t local, global;
    bool half, passes;
  };
  for (const Case& c : {Case{977, 2000, false, false},  // 1023 saved, far below 75 %: rejected
                        Case{976, 2000, false, true}, Case{90'000, 100'000, true, true},
                        Case{90'000, 100'000, false, false}, Case{95'000, 100'000, true, true},
                        Case{95'001, 100'000, true, false}, Case{5, 5, true, false}, Case{6, 5, true, false}}) {
    EXPECT_EQ(partition_local_reduction_passes(c.local, c.global, c.half), c.passes)
        << c.local << " of " << c.global << " half=" << c.half;
  }
}

// A tokenizer of `states` states on one byte; only its size is read before
// the rebuild.
Tokenizer chain_tokenizer(std::uint32_t states, std::uint32_t terminals) {
  lexer::DFA dfa(states);
  for (std::uint32_t s = 0; s + 1 < states; ++s) dfa.add_transition(s, 'a', s + 1);
  return lexer::Regex{std::move(dfa)}.into_tokenizer(terminals, nullptr);
}

std::vector<std::string> short_tokens(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t len = 1; out.size() < count; ++len) {
    std::vector<std::string> layer{""};
    for (std::size_t i = 0; i < len; ++i) {
      std::vector<std::string> next;
      for (const std::string& s : layer) {
        for (const char c : std::string("abc")) next.push_back(s + c);
      }
      layer = std::move(next);
    }
    for (const std::string& s : layer) {
      if (out.size() < count) out.push_back(s);
    }
  }
  return out;
}

TEST(PartitionLocalTokenizers, DirectBuildDeclinesAndEstimate) {
  EveryPartitionQualifies env;
  const Expr big = Expr::repeat(cls("ab"), 1, 2000);
  const vocab::Vocab vocab = vocab_of_tokens({"a", "ab", "aab"});
  const Tokenizer global = naive_test_tokenizer({big, Expr::u8seq(";")}, false);
  const PartitionLocalLexerServices none;

  const auto build = [&](const PartitionLocalSynthesisPlan& plan, const vocab::Vocab& sub) {
    std::optional<PartitionLocalTokenizer> got;
    const std::string err = captured([&] { got = build_partition_local_tokenizer(global, sub, plan, none); });
    EXPECT_FALSE(got);
    return err;
  };
  const std::string S = std::to_string(global.num_states());
  // Nothing at all for an empty partition, for a horizon reaching the limit
  // or past half of it, and with the master switch off.
  EXPECT_EQ(build(plan_of({big, Expr::u8seq(";")}, {0}, 64), vocab::Vocab::create({})), "");
  EXPECT_EQ(build(plan_of({big, Expr::u8seq(";")}, {0}, 3), vocab), "");
  EXPECT_EQ(build(plan_of({big, Expr::u8seq(";")}, {0}, 5), vocab), "");
  {
    ScopedEnv off("QUENLOR_PARTITION_LOCAL_SYNTHESIS", " False ");
    EXPECT_EQ(build(plan_of({big, Expr::u8seq(";")}, {0}, 64), vocab), "");
  }
  // No protected terminal, or none that the horizon changes.
  EXPECT_EQ(build(plan_of({big, Expr::u8seq(";")}, {}, 64), vocab),
            "[quenlor/profile][partition_local_synthesis] selected=false stage=unchanged_candidate horizon=3 "
            "global_states=" + S + "\n");
  EXPECT_NE(build(plan_of({big, Expr::u8seq(";")}, {1}, 64), vocab).find("stage=unchanged_candidate"),
            std::string::npos);
  // Changed, but neither rebuild is at hand.
  {
    ScopedEnv on("QUENLOR_PARTITION_LOCAL_SYNTHESIS", "no");
    EXPECT_EQ(build(plan_of({big, Expr::u8seq(";")}, {0}, 64), vocab),
              "[quenlor/profile][partition_local_synthesis] selected=false stage=structural_pair horizon=3 "
              "global_states=" + S + "\n");
  }

  // Below the minimum vocabulary, a partition of 600 short tokens over a
  // tokenizer of 100,000 states is decided by the volume estimate; 500
  // tokens are no candidate.
  ScopedEnv min_vocab("QUENLOR_PARTITION_LOCAL_SYNTHESIS_MIN_VOCAB", std::nullopt);
  const Tokenizer huge = chain_tokenizer(100'000, 2);
  const Expr product = Expr::intersect(Expr::repeat(cls("ab"), 1, 20'000), Expr::repeat(cls("abc"), 1, 20'000));
  const std::regex estimate(
      "\\[quenlor/profile\\]\\[partition_local_synthesis_estimate\\] horizon=6 source_states=100000 "
      "vocab_tokens=600 protected_terminals=1 full_volume=([0-9]+) local_volume=([0-9]+) saving_volume=[0-9]+ "
      "probe_ms=[0-9.]+ selected=(true|false)\n");
  for (const auto& [expr, selected] : {std::pair{product, true}, std::pair{big, false}}) {
    const PartitionLocalSynthesisPlan plan = plan_of({expr, Expr::u8seq(";")}, {0}, 64);
    const vocab::Vocab six_hundred = vocab_of_tokens(short_tokens(600));
    std::string err;
    err = captured([&] { EXPECT_FALSE(build_partition_local_tokenizer(huge, six_hundred, plan, none)); });
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, estimate)) << err;
    EXPECT_EQ(m[3], selected ? "true" : "false");
    EXPECT_NE(err.find(selected ? "stage=structural_pair" : "stage=insufficient_estimated_reduction"),
              std::string::npos)
        << err;
    const vocab::Vocab five_hundred = vocab_of_tokens(short_tokens(500));
    err = captured([&] { EXPECT_FALSE(build_partition_local_tokenizer(huge, five_hundred, plan, none)); });
    EXPECT_EQ(err, "");
  }
}

TEST(PartitionLocalTokenizers, StructuralPairRoadChecksWhatItGets) {
  EveryPartitionQualifies env;
  ScopedEnv fast("QUENLOR_FAST_PARTITION_LOCAL_SYNTHESIS", "0");
  const std::vector<Expr> exprs{Expr::repeat(cls("ab"), 1, 2000), Expr::u8seq(";")};
  const Tokenizer global = naive_test_tokenizer(exprs, false);
  const vocab::Vocab vocab = vocab_of_tokens({"a", "ab", "aab"});
  const PartitionLocalSynthesisPlan plan = plan_of(exprs, {0}, 64);
  const lexer::DFA clean = lexer::build_regex(exprs).dfa;
  const std::vector<Expr> nullable_exprs{Expr::repeat(cls("ab"), 0, 3), Expr::u8seq(";")};
  const lexer::DFA nullable = lexer::build_regex(nullable_exprs).dfa;

  struct Case {
    const lexer::DFA* full;
    const lexer::DFA* synthesized;
    std::vector<std::uint32_t> map;
    const char* stage;
  };
  const std::vector<std::uint32_t> junk(clean.num_states(), 0);
  StandIn stand_in;
  for (const Case& c : {Case{&nullable, &clean, junk, "rebuilt_nullable"},
                        Case{&clean, &nullable, junk, "local_nullable"},
                        Case{&clean, &clean, junk, "component_prefix"}}) {
    PartitionLocalLexerServices services = stand_in.services();
    services.partitioned_pair = [&](const FurtherSynthesisRequest& r, const PartitionLocalSynthesisPlan& p) {
      EXPECT_EQ(&p, &plan);
      EXPECT_EQ(r.horizon, 3u);
      EXPECT_EQ(std::vector<std::uint8_t>(r.alphabet.begin(), r.alphabet.end()), (std::vector<std::uint8_t>{'a', 'b'}));
      return std::optional<StructuralPairDfas>(StructuralPairDfas{*c.synthesized, *c.full, c.map});
    };
    std::optional<PartitionLocalTokenizer> got;
    const std::string err = captured([&] { got = build_partition_local_tokenizer(global, vocab, plan, services); });
    EXPECT_FALSE(got) << c.stage;
    EXPECT_NE(err.find(std::string("stage=") + c.stage), std::string::npos) << err;
  }
  // The fast road stayed off.
  EXPECT_EQ(stand_in.rebuilds.load(), 0);
}

// The grammars of the family comparison: one long bounded repeat beside
// short terminals, and a zero-minimum repeat between literal brackets.
std::vector<std::vector<Expr>> family_grammars() {
  return {{Expr::repeat(cls("ab"), 1, 1100), Expr::u8seq(";"), Expr::repeat(cls("0123456789"), 1, std::nullopt),
           Expr::u8seq("{")},
          {Expr::seq({Expr::u8seq("{"), Expr::repeat(cls("ab"), 0, 1100), Expr::u8seq(";")}), cls("ab1"),
           Expr::u8seq("{;")}};
}

struct FamilyRun {
  std::map<Word, Pairs> language;
  std::string err;
};

FamilyRun run_family(const FamilyFixture& fx, const PartitionLocalSynthesisPlan* plan,
                     PreparedPartitionLocalTokenizers* prepared, const PartitionLocalLexerServices* services) {
  FamilyRun run;
  run.err = captured([&] {
    FamilyBuildInputs in = fx.inputs();
    in.synthesis_plan = plan;
    in.prepared_local_tokenizers = prepared;
    in.local_services = services;
    run.language = families_language(build_terminal_dwa_families_with_precomputed_global_max_length(in));
  });
  return run;
}

using test_support::lines_with;

// The partitions built on local tokenizers read every token from every
// global state exactly as the global build does, directly built or
// prebuilt; a map that cannot be lifted leaves the build to the global
// tokenizer, with the same result.
TEST(PartitionLocalTokenizers, LocalBuildsLiftToTheGlobalFamilies) {
  EveryPartitionQualifies env;
  for (const std::vector<Expr>& exprs : family_grammars()) {
    const FamilyFixture fx(exprs, false, mixed_vocab(), {}, std::nullopt);
    ASSERT_GE(fx.tokenizer.num_states(), 1100u);
    const RandomTerminalGrammar g{exprs, std::nullopt, {}};
    const std::map<Word, Pairs> expected = visible_language(fx, g);
    const FamilyRun plain = run_family(fx, nullptr, nullptr, nullptr);
    ASSERT_EQ(plain.language, expected);
    EXPECT_EQ(plain.err.find("partition_local_synthesis"), std::string::npos);

    const PartitionLocalSynthesisPlan plan = plan_of(exprs, {0}, 64);
    StandIn direct;
    const PartitionLocalLexerServices direct_services = direct.services();
    const FamilyRun local = run_family(fx, &plan, nullptr, &direct_services);
    EXPECT_EQ(local.language, expected);
    // Every partition with tokens went local: p0, p1, p2, p3, p5.
    const std::vector<std::string> fast = lines_with(local.err, "[partition_local_synthesis_fast]");
    const std::vector<std::string> used = lines_with(local.err, "[partition_local_synthesis] partition=");
    EXPECT_EQ(used.size(), 5u) << local.err;
    EXPECT_EQ(fast.size(), 5u) << local.err;
    for (const std::string& line : used) EXPECT_NE(line.find(" selected=true"), std::string::npos) << line;
    EXPECT_EQ(direct.rebuilds.load(), 5);

    // The prebuild covers p0, p1 and p2 (default filter); p3 and p5 are
    // built directly.
    StandIn prebuilt;
    const PartitionLocalLexerServices prebuilt_services = prebuilt.services();
    const std::shared_ptr<PreparedPartitionLocalTokenizers> prepared =
        prepare_partition_local_tokenizers(fx.vocab, plan, prebuilt_services);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prebuilt.precompiles.load(), 3);
    const FamilyRun finished = run_family(fx, &plan, prepared.get(), &prebuilt_services);
    EXPECT_EQ(finished.language, expected);
    EXPECT_EQ(lines_with(finished.err, "[partition_local_synthesis_prebuilt]").size(), 3u) << finished.err;
    EXPECT_EQ(lines_with(finished.err, "[partition_local_synthesis_fast]").size(), 2u) << finished.err;
    EXPECT_EQ(prebuilt.with_pairs.load(), 3);
    for (std::size_t i = 0; i < prepared->slot_count(); ++i) EXPECT_FALSE(prepared->holds(i)) << i;

    for (const StandIn::Corrupt corrupt : {StandIn::Corrupt::PastEnd, StandIn::Corrupt::Short}) {
      StandIn broken;
      broken.corrupt = corrupt;
      const PartitionLocalLexerServices broken_services = broken.services();
      const FamilyRun fallback = run_family(fx, &plan, nullptr, &broken_services);
      EXPECT_EQ(fallback.language, expected);
      const std::vector<std::string> failed = lines_with(fallback.err, "[partition_local_synthesis] partition=");
      EXPECT_EQ(failed.size(), 5u);
      for (const std::string& line : failed) {
        EXPECT_NE(line.find("selected=false reason=build_or_lift_failed"), std::string::npos) << line;
      }
    }

    // A rebuild that runs out of budget declines, as does a partition
    // build on the local tokenizer.
    PartitionLocalLexerServices limited = direct.services();
    limited.further_synthesized = [](const FurtherSynthesisRequest&, const PrecompiledSynthesisPairs*)
        -> std::optional<std::pair<Tokenizer, std::vector<std::uint32_t>>> {
      fail_compilation_resource_limit("test budget");
    };
    const FamilyRun spent = run_family(fx, &plan, nullptr, &limited);
    EXPECT_EQ(spent.language, expected);
    EXPECT_EQ(lines_with(spent.err, "stage=resource_limit").size(), 5u) << spent.err;

    // A filter keeps the other partitions on the global tokenizer.
    ScopedEnv filter("QUENLOR_PARTITION_LOCAL_SYNTHESIS_FILTER", "p2");
    const FamilyRun filtered = run_family(fx, &plan, nullptr, &direct_services);
    EXPECT_EQ(filtered.language, expected);
    EXPECT_EQ(lines_with(filtered.err, "[partition_local_synthesis] partition=").size(), 1u) << filtered.err;
  }
}

// A plan alone turns on the default long-token overflows of the cut (a
// 17-byte token of p0 moves to p12); with no rebuild at hand every
// partition declines and the families are those without a plan.
TEST(PartitionLocalTokenizers, PlanPresenceTurnsOnTheDefaultOverflows) {
  EveryPartitionQualifies env;
  const std::vector<Expr> exprs = family_grammars().front();
  const FamilyFixture fx(exprs, false, vocab_of_tokens({"a", "ab", "{;", "{;{;{;{;{;{;{;{;{"}), {}, std::nullopt);
  const PartitionLocalSynthesisPlan plan = plan_of(exprs, {0}, 64);
  const PartitionLocalLexerServices none;
  const FamilyRun plain = run_family(fx, nullptr, nullptr, nullptr);
  const FamilyRun planned = run_family(fx, &plan, nullptr, &none);
  EXPECT_EQ(planned.language, plain.language);
  EXPECT_NE(plain.err.find(" p0_tokens=2 "), std::string::npos) << plain.err;
  EXPECT_NE(planned.err.find(" p0_tokens=1 "), std::string::npos) << planned.err;
  EXPECT_NE(planned.err.find(" p12_tokens=1 "), std::string::npos) << planned.err;
  EXPECT_EQ(lines_with(planned.err, "[partition_local_synthesis] partition=").size(), 0u);
  EXPECT_GE(lines_with(planned.err, "stage=structural_pair").size(), 3u) << planned.err;
}

TEST(PartitionLocalTokenizers, PreparedSlotsServeOnce) {
  EveryPartitionQualifies env;
  const std::vector<Expr> exprs = family_grammars().front();
  const FamilyFixture fx(exprs, false, mixed_vocab(), {}, std::nullopt);
  const PartitionLocalSynthesisPlan plan = plan_of(exprs, {0}, 64);
  StandIn stand_in;
  const PartitionLocalLexerServices services = stand_in.services();

  {
    ScopedEnv off("QUENLOR_PREBUILD_PARTITION_LOCAL_SYNTHESIS", "false");
    EXPECT_FALSE(prepare_partition_local_tokenizers(fx.vocab, plan, services));
  }
  {
    ScopedEnv scheme("QUENLOR_PARTITION_SCHEME", "char_type ");
    EXPECT_FALSE(prepare_partition_local_tokenizers(fx.vocab, plan, services));
  }
  const auto prepared = prepare_partition_local_tokenizers(fx.vocab, plan, services);
  ASSERT_TRUE(prepared);
  const auto subs = build_char_type_sub_vocabs(fx.vocab, true, false, std::nullopt);
  ASSERT_EQ(prepared->slot_count(), subs->size());
  std::set<std::size_t> held;
  for (std::size_t i = 0; i < prepared->slot_count(); ++i) {
    if (prepared->holds(i)) held.insert(i);
  }
  // p3 and p5 hold tokens but are never prebuilt by default.
  ASSERT_FALSE((*subs)[3].size() == 0 || (*subs)[5].size() == 0);
  EXPECT_EQ(held, (std::set<std::size_t>{0, 1, 2}));

  // A sub-vocabulary of another size leaves the slot as it is; the matching
  // one finishes it, and a second finish finds it empty.
  EXPECT_FALSE(prepared->prepare_if_available(2, fx.tokenizer, (*subs)[1], services));
  EXPECT_TRUE(prepared->holds(2));
  std::optional<ReadyPartitionLocalTokenizer> ready;
  const std::string err = captured([&] { ready = prepared->prepare_if_available(2, fx.tokenizer, (*subs)[2], services); });
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->local.state_map.full_to_synthesized.size(), fx.tokenizer.num_states());
  EXPECT_EQ(ready->flat->size(), std::size_t{ready->local.tokenizer.num_states()} * 256);
  EXPECT_NE(err.find("[quenlor/profile][partition_local_synthesis_prebuilt] horizon=4 global_states=" +
                     std::to_string(fx.tokenizer.num_states()) + " local_states="),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("precompile_ms=2.500 finish_ms="), std::string::npos) << err;
  EXPECT_FALSE(prepared->holds(2));
  EXPECT_FALSE(prepared->prepare_if_available(2, fx.tokenizer, (*subs)[2], services));
  EXPECT_FALSE(prepared->prepare_if_available(99, fx.tokenizer, (*subs)[2], services));

  // A finish that fails still empties its slot.
  StandIn broken;
  PartitionLocalLexerServices refusing = broken.services();
  refusing.further_synthesized = [](const FurtherSynthesisRequest&, const PrecompiledSynthesisPairs*) {
    return std::optional<std::pair<Tokenizer, std::vector<std::uint32_t>>>();
  };
  EXPECT_FALSE(prepared->prepare_if_available(0, fx.tokenizer, (*subs)[0], refusing));
  EXPECT_FALSE(prepared->holds(0));
}

}  // namespace
}  // namespace quenlor::terminal_dwa

namespace quenlor::terminal_dwa {
namespace {

// The lexer's own rebuild over a partitioned global tokenizer (each
// terminal its own lexer partition, as a plan's protected terminals are).
TEST(PartitionLocalTokenizers, LexerRebuildsLiftToTheGlobalFamilies) {
  EveryPartitionQualifies env;
  for (const std::vector<Expr>& exprs : family_grammars()) {
    const std::uint32_t n = static_cast<std::uint32_t>(exprs.size());
    std::vector<std::uint32_t> ids(n);
    for (std::uint32_t i = 0; i < n; ++i) ids[i] = i;
    FamilyFixture fx(exprs, false, mixed_vocab(), {}, std::nullopt);
    fx.tokenizer = lexer::build_exact_partitioned_runtime_tokenizer(exprs, std::nullopt, ids,
                                                                    lexer::ResidualIsolationClasses(n, std::nullopt));
    fx.tokenizer.set_exprs(std::make_shared<const std::vector<Expr>>(exprs));
    (void)fx.tokenizer.isolate_start_state_and_drain_nullable_terminals();
    fx.flat = std::make_shared<const std::vector<std::uint32_t>>(naive_flat_table(fx.tokenizer));
    fx.global = {};
    for (std::uint32_t s = 0; s < fx.tokenizer.num_states(); ++s) {
      fx.global.original_to_internal.push_back(s);
      fx.global.internal_to_originals.push_back({s});
      fx.global.representative_original_ids.push_back(s);
    }
    const RandomTerminalGrammar g{exprs, std::nullopt, {}};
    const std::map<Word, Pairs> expected = visible_language(fx, g);
    ASSERT_EQ(run_family(fx, nullptr, nullptr, nullptr).language, expected);

    PartitionLocalSynthesisPlan plan = plan_of(exprs, {0}, 64);
    plan.partition_ids = std::make_shared<const std::vector<std::uint32_t>>(ids);
    std::vector<std::optional<std::uint32_t>> entries(n);
    entries[0] = 0;
    plan.synthesis_entries = std::make_shared<const std::vector<std::optional<std::uint32_t>>>(entries);
    const FamilyRun direct = run_family(fx, &plan, nullptr, nullptr);
    EXPECT_EQ(direct.language, expected);
    const auto prepared = prepare_partition_local_tokenizers(fx.vocab, plan);
    const FamilyRun finished = run_family(fx, &plan, prepared.get(), nullptr);
    EXPECT_EQ(finished.language, expected);
    ScopedEnv fast("QUENLOR_FAST_PARTITION_LOCAL_SYNTHESIS", "0");
    const FamilyRun paired = run_family(fx, &plan, nullptr, nullptr);
    EXPECT_EQ(paired.language, expected);
    // The rebuild serves every partition, directly or prebuilt; the
    // structural pair proves raw homomorphisms only, which a capped repeat
    // is not, so without the fast road every partition declines.
    EXPECT_EQ(lines_with(direct.err, "[partition_local_synthesis_fast]").size(), 5u) << direct.err;
    EXPECT_EQ(lines_with(finished.err, "[partition_local_synthesis_prebuilt]").size(), 3u) << finished.err;
    for (const FamilyRun* run : {&direct, &finished}) {
      const std::vector<std::string> used = lines_with(run->err, "[partition_local_synthesis] partition=");
      EXPECT_EQ(used.size(), 5u);
      for (const std::string& line : used) EXPECT_NE(line.find("selected=true"), std::string::npos) << line;
    }
    EXPECT_EQ(lines_with(paired.err, "stage=structural_pair").size(), 5u) << paired.err;
  }
}

}  // namespace
}  // namespace quenlor::terminal_dwa
