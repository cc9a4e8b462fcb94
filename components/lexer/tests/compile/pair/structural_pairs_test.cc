// Structural pairs over whole lexers: partitioned expression pairs (the
// layout of the joins and the composed map, the refusals with their lines,
// and a proof check of random lexers) and further synthesized tokenizers
// (rebuilt from a base tokenizer's dispatch components, with precompiled
// pairs).
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <tuple>

#include "pair_support.h"
#include "pipeline_support.h"
#include "quenlor/lexer/compile/pair/further_synthesis.h"
#include "quenlor/lexer/compile/pair/partitioned_expression_pair.h"
#include "quenlor/lexer/regex.h"

namespace quenlor::lexer {
namespace {

using testing::members;
using testing::profile_of;
using testing::repeat_shape;

const std::vector<std::uint8_t>& kBytes = testing::kPairBytes;
TerminalExpressionPairInputs inputs_for(std::uint64_t depth) { return testing::pair_inputs_for(depth); }

Expr re(const char* pattern) { return parse_regex(pattern, false); }

bool has_line(const std::string& err, const std::string& text) { return err.find(text) != std::string::npos; }

// Every full state from `first` on reads like its image (the roots' epsilon
// fans are not byte-readable).
void expect_same_reading(const DFA& full, const DFA& synthesized, std::span<const std::uint32_t> map,
                         std::uint64_t depth, std::uint32_t first, std::mt19937& rng, const std::string& name) {
  ASSERT_EQ(map.size(), full.num_states()) << name;
  for (std::uint32_t i = first; i < full.num_states(); ++i) {
    ASSERT_LT(map[i], synthesized.num_states()) << name;
    testing::expect_reads_alike_from(full, synthesized, i, map[i], depth, kBytes, rng, 16, name);
  }
}

// The terminals of one partitioned request, owning their lists.
struct Lexer {
  std::vector<Expr> full, synthesized;
  std::vector<std::uint32_t> partitions;
  std::vector<std::optional<std::uint32_t>> entries;
  std::optional<std::vector<std::string>> labels;

  void add(Expr f, Expr s, std::uint32_t partition, bool entry = true) {
    full.push_back(std::move(f));
    synthesized.push_back(std::move(s));
    partitions.push_back(partition);
    entries.push_back(entry ? std::optional<std::uint32_t>(0) : std::nullopt);
  }
  PartitionedExpressionPairTerminals view() const {
    PartitionedExpressionPairTerminals t;
    t.full = full;
    t.synthesized = synthesized;
    if (labels) t.labels = std::span<const std::string>(*labels);
    t.partition_ids = partitions;
    t.synthesis_entries = entries;
    return t;
  }
};

// One ordinary literal partition (4 states) and one changed terminal whose
// 5 full states map, up to depth 0 (metadata only), into a synthesized side
// of 2.
Lexer two_partitions() {
  Lexer lexer;
  lexer.add(Expr::u8seq("abc"), Expr::u8seq("abc"), 7);
  lexer.add(re("aaax+"), re("x+"), 9);
  return lexer;
}

TEST(PartitionedExpressionPair, JoinsTheSidesAndComposesTheMapInPairOrder) {
  const Lexer lexer = two_partitions();
  std::optional<PreparedPartitionedExpressionPair> prepared =
      prepare_partitioned_expression_pair_with_vocabulary_token_quotient(lexer.view(), inputs_for(0));
  ASSERT_TRUE(prepared);
  ASSERT_EQ(prepared->pairs.size(), 2u);
  EXPECT_FALSE(prepared->pairs[0].protected_);
  EXPECT_TRUE(prepared->pairs[1].protected_);
  EXPECT_EQ(prepared->synthesized.num_states(), 7u);  // root + 4 + 2
  ASSERT_EQ(prepared->state_map.size(), 10u);         // root + 4 + 5
  EXPECT_EQ(prepared->full_num_states(), 10u);
  for (std::uint32_t j = 0; j < 4; ++j) EXPECT_EQ(prepared->state_map[1 + j], 1 + j);
  for (std::uint32_t j = 5; j < 10; ++j) {
    EXPECT_EQ(prepared->state_map[j], 5 + prepared->pairs[1].state_map[j - 5]);
  }
  EXPECT_EQ(prepared->synthesized.states()[0].epsilon_targets, (std::vector<std::uint32_t>{1, 5}));
  EXPECT_EQ(members(prepared->synthesized.states()[0].possible_future_group_ids), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(prepared->synthesized_exprs[0], Expr::u8seq("abc"));

  PreparedPartitionedExpressionPair::Finished finished = std::move(*prepared).finish_full();
  EXPECT_EQ(finished.full.num_states(), 10u);
  EXPECT_EQ(finished.full.states()[0].epsilon_targets, (std::vector<std::uint32_t>{1, 5}));
  std::mt19937 rng(7);
  expect_same_reading(finished.full, finished.synthesized, finished.state_map, 0, 1, rng, "two partitions");
  // Both joins read every text alike: the full side is the terminals as
  // written.
  const Tokenizer full = Regex{finished.full}.into_tokenizer(2, nullptr);
  EXPECT_EQ(testing::lex(full, "aaaxx").back(), (std::pair<std::uint32_t, std::uint64_t>{1, 5}));
  EXPECT_TRUE(testing::lex(full, "aax").empty());
  EXPECT_EQ(testing::lex(full, "abc").back(), (std::pair<std::uint32_t, std::uint64_t>{0, 3}));
}

TEST(PartitionedExpressionPair, RefusesWithTheirLines) {
  struct Case {
    const char* name;
    Lexer lexer;
    const char* line;  // expected under profiling, or ""
  };
  std::vector<Case> cases;
  {
    Lexer same;
    same.add(re("aaax+"), re("aaax+"), 0);
    same.add(Expr::u8seq("ab"), Expr::u8seq("ab"), 1);
    cases.push_back({"identical lists", same, ""});
  }
  {
    Lexer no_entry = two_partitions();
    no_entry.entries[1] = std::nullopt;
    cases.push_back({"no synthesis entry", no_entry, ""});
  }
  {
    Lexer mixed = two_partitions();
    mixed.partitions = {3, 3};
    cases.push_back({"changed beside unchanged", mixed,
                     "structural_partition_pair_rejected reason=non_singleton_partition terminals=[0, 1] changed=[1]"});
  }
  {
    Lexer nullable;
    nullable.add(Expr::u8seq("abc"), Expr::u8seq("abc"), 0);
    nullable.add(re("aaax+"), re("(a*x+)?"), 1);
    cases.push_back({"nullable synthesis", nullable,
                     "structural_partition_pair_rejected reason=nullable_protected_terminal terminal=1 "
                     "synthesized_nullable=[0] full_nullable=[]"});
  }
  {
    Lexer unproven;
    unproven.add(re("aaax+"), re("p"), 0);  // no accepting state that goes on
    cases.push_back({"no proof", unproven, "structural_partition_pair_rejected reason=local_pair_failed terminal=0 "});
  }
  {
    // A provable changed terminal beside the unproven one: the one
    // failure declines the pair whichever partition runs first.
    Lexer one_of_two = two_partitions();
    one_of_two.add(re("aaax+"), re("p"), 4);
    cases.push_back({"one of two unproven", one_of_two,
                     "structural_partition_pair_rejected reason=local_pair_failed terminal=2 "});
  }
  {
    Lexer labels = two_partitions();
    labels.labels = std::vector<std::string>{"ONLY"};
    cases.push_back({"labels of the wrong length", labels, ""});
  }
  for (const Case& c : cases) {
    std::optional<PreparedPartitionedExpressionPair> prepared;
    const std::string err = profile_of([&] {
      prepared = prepare_partitioned_expression_pair_with_vocabulary_token_quotient(c.lexer.view(), inputs_for(0));
    });
    EXPECT_FALSE(prepared) << c.name;
    if (*c.line != '\0') EXPECT_TRUE(has_line(err, c.line)) << c.name << "\n" << err;
  }
  // The depth-0 map is a quotient, never a raw homomorphism.
  EXPECT_FALSE(prepare_partitioned_expression_pair_with_structural_map(two_partitions().view(), inputs_for(0)));
}

TEST(PartitionedExpressionPair, OrdinaryMinimizeLineListsUpToFourLabels) {
  Lexer lexer;
  for (std::uint32_t i = 0; i < 5; ++i) lexer.add(Expr::u8seq(std::string(1, 'a' + i)), Expr::u8seq(std::string(1, 'a' + i)), 0);
  lexer.add(re("aaax+"), re("x+"), 1);
  for (const bool labelled : {false, true}) {
    if (labelled) lexer.labels = std::vector<std::string>{"A", "B", "C", "D", "E", "X"};
    std::optional<PreparedPartitionedExpressionPair> prepared;
    const std::string err = profile_of([&] {
      prepared = prepare_partitioned_expression_pair_with_vocabulary_token_quotient(lexer.view(), inputs_for(0));
    });
    ASSERT_TRUE(prepared);
    const std::string labels = labelled ? R"(labels=["A", "B", "C", "D"])" : "labels=[]";
    EXPECT_TRUE(has_line(err, "paired_ordinary_minimize terminals=5 terminal_ids=[0, 1, 2, 3, 4] " + labels +
                                   " states_before="))
        << err;
  }
}

// Random lexers of ordinary terminals (some sharing a partition) beside one
// or two bounded terminals with smaller syntheses, each in a partition of
// its own: wherever a pair exists, every full state reads like its image.
TEST(PartitionedExpressionPair, RandomLexersReadLikeTheirSyntheses) {
  std::mt19937 rng(118);
  const auto pick = [&](std::vector<std::string> options) {
    return options[std::uniform_int_distribution<std::size_t>(0, options.size() - 1)(rng)];
  };
  int paired = 0;
  for (int round = 0; round < 16; ++round) {
    const std::uint64_t depth = std::uniform_int_distribution<std::uint64_t>(2, 6)(rng);
    Lexer lexer;
    lexer.add(re(pick({"pq", "[ab]+", "c(a|b)*"}).c_str()), Expr(), 0, false);
    lexer.add(re(pick({"s", "qs?", "xa"}).c_str()), Expr(), round % 2 == 0 ? 0 : 1, false);
    const int bounded = 1 + round % 2;
    for (int k = 0; k < bounded; ++k) {
      const std::string prefix = pick({"", "p", "pq"});
      const std::string body = pick({"a", "ab", "abc"});
      const std::string suffix = pick({"", "s", "[sx]"});
      const std::uint64_t min = std::uniform_int_distribution<std::uint64_t>(0, 2)(rng);
      const std::uint64_t full_max = std::uniform_int_distribution<std::uint64_t>(30, 60)(rng);
      lexer.add(repeat_shape(prefix, body, min, full_max, suffix),
                repeat_shape(prefix, body, min, min + depth + 1, suffix), 10 + k);
    }
    for (std::size_t i = 0; i < 2; ++i) lexer.synthesized[i] = lexer.full[i];
    const std::string name = "round " + std::to_string(round);
    std::optional<PreparedPartitionedExpressionPair> prepared =
        prepare_partitioned_expression_pair_with_vocabulary_token_quotient(lexer.view(), inputs_for(depth));
    if (!prepared) continue;
    ++paired;
    const std::uint64_t announced = prepared->full_num_states();
    const std::vector<Expr> used = prepared->synthesized_exprs;
    PreparedPartitionedExpressionPair::Finished finished = std::move(*prepared).finish_full();
    EXPECT_EQ(finished.full.num_states(), announced) << name;
    EXPECT_EQ(finished.state_map[0], 0u) << name;
    EXPECT_LT(finished.synthesized.num_states(), finished.full.num_states()) << name;
    expect_same_reading(finished.full, finished.synthesized, finished.state_map, depth, 1, rng, name);
    // Each join accepts, per terminal, its own list's language.
    testing::expect_groups_match(finished.full, lexer.full, "abcpqsx", 4);
    testing::expect_groups_match(finished.synthesized, used, "abcpqsx", 4);
  }
  EXPECT_GE(paired, 10);
}

// ---- Further synthesized tokenizers.

Tokenizer base_tokenizer(const std::vector<Expr>& exprs, std::vector<std::uint32_t> partitions) {
  return build_regex_partitioned_with_adaptive(exprs, partitions, false)
      .into_tokenizer(static_cast<std::uint32_t>(exprs.size()), std::make_shared<const std::vector<Expr>>(exprs));
}

struct Rebuild {
  std::optional<std::pair<Tokenizer, std::vector<std::uint32_t>>> result;
  std::string profile;
};

Rebuild rebuild(const Tokenizer& base, const std::vector<Expr>& full, const std::vector<Expr>& synthesized,
                std::vector<std::uint32_t> protected_terminals, std::uint64_t depth,
                PrecompiledFurtherSynthesisPairs* precompiled = nullptr) {
  Rebuild out;
  out.profile = profile_of([&] {
    out.result = compile_further_synthesized_tokenizer_with_structural_map(base, full, synthesized, protected_terminals,
                                                                          inputs_for(depth), precompiled);
  });
  return out;
}

std::string stage_line(const char* stage) {
  return std::string("[quenlor/profile][partition_local_component_reuse] selected=false stage=") + stage + " ";
}

TEST(FurtherSynthesizedTokenizer, ReplacesTheProtectedComponentAndMapsEveryBaseState) {
  const std::vector<Expr> full = {Expr::u8seq("pq"), repeat_shape("p", "ab", 1, 40, "s"), re("c+")};
  std::vector<Expr> synthesized = full;
  synthesized[1] = repeat_shape("p", "ab", 1, 6, "s");
  const Tokenizer base = base_tokenizer(full, {0, 1, 2});
  const Rebuild r = rebuild(base, full, synthesized, {1}, 4);
  ASSERT_TRUE(r.result) << r.profile;
  const auto& [tokenizer, map] = *r.result;
  EXPECT_TRUE(has_line(r.profile, "[quenlor/profile][partition_local_component_reuse] selected=true source_states=" +
                                      std::to_string(base.dfa().num_states()) + " synthesized_states=" +
                                      std::to_string(tokenizer.dfa().num_states()) + " "))
      << r.profile;
  EXPECT_LT(tokenizer.dfa().num_states(), base.dfa().num_states());
  EXPECT_EQ(map[0], 0u);
  ASSERT_NE(tokenizer.exprs(), nullptr);
  EXPECT_EQ((*tokenizer.exprs())[1], synthesized[1]);
  std::mt19937 rng(119);
  expect_same_reading(base.dfa(), tokenizer.dfa(), map, 4, 1, rng, "rebuilt");
  // Unchanged components come back whole, so the literal reads the same.
  EXPECT_EQ(testing::lex(tokenizer, "pq"), testing::lex(base, "pq"));
}

// Random base tokenizers (ordinary terminals, some sharing a partition,
// beside one or two bounded terminals of their own): every rebuild maps
// each base state to a state that reads like it.
TEST(FurtherSynthesizedTokenizer, RandomRebuildsReadLikeTheirBases) {
  std::mt19937 rng(1119);
  const auto pick = [&](std::vector<std::string> options) {
    return options[std::uniform_int_distribution<std::size_t>(0, options.size() - 1)(rng)];
  };
  int rebuilt = 0;
  for (int round = 0; round < 12; ++round) {
    const std::uint64_t depth = std::uniform_int_distribution<std::uint64_t>(2, 6)(rng);
    std::vector<Expr> full = {re(pick({"pq", "[ab]+", "c(a|b)*"}).c_str()), re(pick({"s", "qs?", "xa"}).c_str())};
    std::vector<std::uint32_t> partitions = {0, round % 2 == 0 ? 0u : 1u};
    std::vector<Expr> synthesized = full;
    std::vector<std::uint32_t> protected_terminals;
    for (int k = 0; k < 1 + round % 2; ++k) {
      const std::string prefix = pick({"", "p", "pq"}), body = pick({"a", "ab", "abc"}), suffix = pick({"", "s", "[sx]"});
      const std::uint64_t min = std::uniform_int_distribution<std::uint64_t>(1, 2)(rng);
      const std::uint64_t full_max = std::uniform_int_distribution<std::uint64_t>(30, 60)(rng);
      protected_terminals.push_back(static_cast<std::uint32_t>(full.size()));
      full.push_back(repeat_shape(prefix, body, min, full_max, suffix));
      synthesized.push_back(repeat_shape(prefix, body, min, min + depth + 1, suffix));
      partitions.push_back(10 + k);
    }
    const Tokenizer base = base_tokenizer(full, partitions);
    const Rebuild r = rebuild(base, full, synthesized, protected_terminals, depth);
    if (!r.result) continue;
    ++rebuilt;
    const std::string name = "round " + std::to_string(round);
    EXPECT_EQ(r.result->second[0], 0u) << name;
    EXPECT_LT(r.result->first.dfa().num_states(), base.dfa().num_states()) << name;
    expect_same_reading(base.dfa(), r.result->first.dfa(), r.result->second, depth, 1, rng, name);
  }
  EXPECT_GE(rebuilt, 8);
}

TEST(FurtherSynthesizedTokenizer, RefusesByStage) {
  const std::vector<Expr> full = {Expr::u8seq("pq"), repeat_shape("p", "ab", 1, 40, "s")};
  std::vector<Expr> synthesized = full;
  synthesized[1] = repeat_shape("p", "ab", 1, 6, "s");
  const Tokenizer separate = base_tokenizer(full, {0, 1});
  std::vector<Expr> three = full, three_synthesized = synthesized;
  three.push_back(re("c+"));
  three_synthesized.push_back(re("c+"));
  const Tokenizer shared = base_tokenizer(three, {0, 0, 1});
  struct Case {
    const char* stage;
    const Tokenizer* base;
    std::vector<Expr> full, synthesized;
    std::vector<std::uint32_t> protected_terminals;
  };
  const std::vector<Expr> short_list = {full[0]};
  std::vector<Expr> nullable = full;
  nullable[1] = Expr::repeat(Expr::u8class(base::U8Set::from_bytes("ab")), 0, 6);
  const std::vector<Case> cases = {
      {"input_shape", &separate, short_list, short_list, {1}},
      {"unchanged", &separate, full, full, {1}},
      {"changed_component_shape", &separate, full, synthesized, {0}},         // not protected
      {"changed_component_shape", &shared, three, three_synthesized, {1}},    // shares its component
      {"protected_pair", &separate, full, nullable, {1}},                     // no proof between the two
  };
  for (const Case& c : cases) {
    const Rebuild r = rebuild(*c.base, c.full, c.synthesized, c.protected_terminals, 4);
    EXPECT_FALSE(r.result) << c.stage;
    EXPECT_TRUE(has_line(r.profile, stage_line(c.stage))) << c.stage << "\n" << r.profile;
  }
  // Not protected: nothing to precompile either.
  EXPECT_EQ(precompile_further_synthesis_pairs(full, synthesized, std::vector<std::uint32_t>{0}, inputs_for(4)),
            nullptr);
  EXPECT_EQ(precompile_further_synthesis_pairs(full, full, std::vector<std::uint32_t>{1}, inputs_for(4)), nullptr);
}

TEST(FurtherSynthesizedTokenizer, PrecompiledPairServesOneRebuild) {
  const std::vector<Expr> full = {Expr::u8seq("pq"), repeat_shape("p", "ab", 1, 40, "s")};
  std::vector<Expr> synthesized = full;
  synthesized[1] = repeat_shape("p", "ab", 1, 6, "s");
  const Tokenizer base = base_tokenizer(full, {0, 1});
  std::shared_ptr<PrecompiledFurtherSynthesisPairs> precompiled =
      precompile_further_synthesis_pairs(full, synthesized, std::vector<std::uint32_t>{1}, inputs_for(4));
  ASSERT_NE(precompiled, nullptr);
  EXPECT_EQ(precompiled->size(), 1u);
  const Rebuild first = rebuild(base, full, synthesized, {1}, 4, precompiled.get());
  ASSERT_TRUE(first.result);
  EXPECT_EQ(precompiled->size(), 0u);
  // The second rebuild compiles the pair again, to the same tokenizer.
  const Rebuild second = rebuild(base, full, synthesized, {1}, 4, precompiled.get());
  ASSERT_TRUE(second.result);
  EXPECT_EQ(second.result->first.dfa(), first.result->first.dfa());
  EXPECT_EQ(second.result->second, first.result->second);
}

TEST(FurtherSynthesizedTokenizer, ComponentStatesBeyondThePrefixAreCopiedThroughTheMap) {
  // Component: 0 -a-> 1 (the prefix, a pair's full DFA), then 1 -b-> 2 -c-> 3
  // accepting; the prefix maps onto synthesized state 0 and 1.
  DFA component(4);
  component.ensure_group_capacity(1);
  component.add_transition(0, 'a', 1);
  component.add_transition(1, 'b', 2);
  component.add_transition(2, 'c', 3);
  base::BitSet accept(1);
  accept.set(0);
  component.overwrite_state_metadata(3, accept, accept);
  DFA synthesized(2);
  synthesized.ensure_group_capacity(1);
  synthesized.add_transition(0, 'a', 1);
  const std::vector<std::uint32_t> prefix_map = {0, 1};
  std::optional<std::vector<std::uint32_t>> map = augment_component_from_verified_prefix(component, synthesized, prefix_map);
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  ASSERT_EQ(synthesized.num_states(), 4u);
  EXPECT_EQ(synthesized.step(2, 'c'), std::optional<std::uint32_t>(3));
  EXPECT_EQ(members(synthesized.states()[3].finalizers), (std::vector<std::uint32_t>{0}));
  // A further state with an epsilon edge, or a target outside, refuses.
  DFA with_epsilon = component;
  with_epsilon.add_epsilon_transition(2, 0);
  DFA s2(2);
  s2.ensure_group_capacity(1);
  EXPECT_FALSE(augment_component_from_verified_prefix(with_epsilon, s2, prefix_map));
}


// The depth-bounded check of a quotient map against reading every word:
// random maps between a bounded repeat and capped versions of it, over
// bytes some of which every state reads alike (the check folds those).
// The DFA without its byte transitions, and a segment holding them with one
// class per byte.
std::pair<DFA, CompressedTransitionSegment> rows_in_a_segment(DFA dfa) {
  std::vector<std::uint8_t> byte_to_class(256);
  auto members = std::make_shared<std::vector<std::vector<std::uint8_t>>>(256);
  for (int b = 0; b < 256; ++b) {
    byte_to_class[b] = static_cast<std::uint8_t>(b);
    (*members)[b] = {static_cast<std::uint8_t>(b)};
  }
  std::vector<std::uint32_t> offsets{0};
  std::vector<std::uint8_t> classes;
  std::vector<std::uint32_t> targets;
  for (DFAState& state : dfa.states_mut()) {
    for (const CharTransition& t : state.transitions.entries()) {
      classes.push_back(t.byte);
      targets.push_back(t.target);
    }
    offsets.push_back(static_cast<std::uint32_t>(classes.size()));
    state.transitions = CharTransitions();
  }
  CompressedTransitionSegment segment;
  segment.state_count = static_cast<std::uint32_t>(dfa.num_states());
  segment.byte_to_class = SharedTable<std::uint8_t>(std::move(byte_to_class));
  segment.class_members = std::move(members);
  segment.row_offsets = SharedTable<std::uint32_t>(std::move(offsets));
  segment.entries = CompressedTransitionEntries::from_parts(std::move(classes), std::move(targets));
  return {std::move(dfa), std::move(segment)};
}

TEST(StateMapExactWithinDepth, AgreesWithReadingEveryWord) {
  const std::vector<std::uint8_t> bytes = {'a', 'b', 'c', 'p', 'x', 'y'};
  const auto observe = [](const DFA& dfa, std::uint32_t s) {
    return std::pair(members(dfa.states()[s].finalizers), members(dfa.states()[s].possible_future_group_ids));
  };
  // Every word of at most `depth` bytes reads alike from i and j.
  const auto alike = [&](const DFA& full, const DFA& synthesized, std::uint32_t i, std::uint32_t j,
                         std::uint64_t depth) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> level{{i, j}};
    for (std::uint64_t k = 0;; ++k) {
      for (const auto& [f, s] : level) {
        if (observe(full, f) != observe(synthesized, s)) return false;
      }
      if (k == depth) return true;
      std::vector<std::pair<std::uint32_t, std::uint32_t>> next;
      for (const auto& [f, s] : level) {
        for (const std::uint8_t b : bytes) {
          const std::optional<std::uint32_t> a = full.step(f, b), c = synthesized.step(s, b);
          if (a.has_value() != c.has_value()) return false;
          if (a) next.emplace_back(*a, *c);
        }
      }
      level = std::move(next);
    }
  };
  std::mt19937 rng(11);
  int exact = 0, inexact = 0;
  for (const auto& [prefix, body, max, suffix] :
       std::vector<std::tuple<std::string, std::string, std::uint64_t, std::string>>{
           {"p", "ab", 9, "c"}, {"", "abc", 7, ""}, {"px", "a", 12, "(b|c)"}, {"", "ab", 10, "cc?"}}) {
    const DFA full = compile_single_expr_dfa(repeat_shape(prefix, body, 1, max, suffix));
    // The full side read from a segment, as the product road keeps it.
    const auto [rowless, segment] = rows_in_a_segment(full);
    for (const std::uint64_t cap : {max, std::uint64_t{4}, std::uint64_t{3}}) {
      const DFA synthesized = compile_single_expr_dfa(repeat_shape(prefix, body, 1, cap, suffix));
      for (const std::uint64_t depth : {1, 2, 3, 4}) {
        for (int round = 0; round < 6; ++round) {
          // Each entry an image that reads alike when there is one (most
          // rounds), else any state.
          std::vector<std::uint32_t> map(full.num_states());
          bool expected = true;
          for (std::uint32_t i = 0; i < full.num_states(); ++i) {
            std::vector<std::uint32_t> good;
            for (std::uint32_t j = 0; j < synthesized.num_states(); ++j) {
              if (alike(full, synthesized, i, j, depth)) good.push_back(j);
            }
            const bool pick_good = !good.empty() && (round < 3 || rng() % 8 != 0);
            map[i] = pick_good ? good[rng() % good.size()] : rng() % synthesized.num_states();
            expected = expected && alike(full, synthesized, i, map[i], depth);
          }
          ASSERT_EQ(state_map_exact_within_depth(full, synthesized, map, depth, bytes), expected)
              << prefix << "[" << body << "]{1," << max << "}" << suffix << " cap " << cap << " depth " << depth;
          ASSERT_EQ(state_map_exact_within_depth(rowless, synthesized, map, depth, bytes, &segment), expected)
              << "segment " << prefix << "[" << body << "]{1," << max << "}" << suffix << " cap " << cap;
          (expected ? exact : inexact) += 1;
        }
      }
    }
  }
  EXPECT_GT(exact, 20);
  EXPECT_GT(inexact, 20);
}

}  // namespace
}  // namespace quenlor::lexer
