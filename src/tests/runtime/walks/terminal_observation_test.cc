// Terminal observation classes and the result-cache keys they give: the
// class switch, which states share a key and which fall back, and masks
// bit-identical to the brute-force reference with and without the
// observation keys, without the cache and on the configuration kernel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compiler/import/source_import.h"
#include "quenlor/glr/parser/step.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/lexer/tokenizer/projected_quotient.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/constraint/terminal_observation.h"
#include "runtime/dynamic_mask/cache_keys.h"
#include "runtime/state/constraint_state.h"
#include "runtime/switches.h"
#include "tests/runtime/walks/glr_walk_fixture.h"

namespace quenlor::runtime {
namespace {

using artifact::DynamicMaskLexerStateKey;
using artifact::DynamicMaskVocab;
using testing::SplitMix64;
using Tokens = std::vector<std::pair<std::uint32_t, std::string>>;

// A looks like B's prefix: inside `"a...` both are alive, inside `"b...`
// only A, so the two states differ but observe A alike. After "x" the
// parser admits A alone, after "y" B alone.
using testing::kQuoted;

const Tokens kQuotedTokens{{0, "x"},  {1, "y"},   {2, "\""},  {3, "a"},   {4, "b"},    {5, "ab"},
                           {6, "\"a"}, {7, "b\""}, {8, "\"!"}, {9, "!"}, {10, "a\"!"}, {11, "x\"b"}};
constexpr std::uint32_t kQuotedEnd = 12;

// Non-literal terminals share one tokenizer component, so that states hold
// several futures.
std::shared_ptr<const Constraint> compile_observed_constraint(const std::string& grammar, const Tokens& tokens, std::uint32_t end) {
  const vocab::Vocab vocab = vocab::Vocab::create(tokens);
  const std::vector<std::uint32_t> ends{end};
  auto compiled = [&] {
    const test_support::ScopedEnv shared("QUENLOR_DYNAMIC_NONLITERAL_SINGLETONS", "0");
    return compiler::compile_dynamic_from_source(grammar, vocab, glr::GlrTableConstruction::ExperimentalCoreMerged,
                                                 compiler::parse_lark_to_named, nullptr, ends);
  }();
  if (!compiled) throw std::runtime_error(compiled.error().display() + "\n" + grammar);
  return compiled->shared_constraint(0);
}

// The one (tokenizer state, stacks) entry a commit of `text` leaves.
std::pair<std::uint32_t, glr::ParserGss> entry_after(const std::shared_ptr<const Constraint>& c,
                                                     const std::string& text) {
  ConstraintState state = start(c);
  EXPECT_FALSE(state.commit_bytes(text).has_value()) << text;
  EXPECT_EQ(state.parser_states().size(), 1u) << text;
  const auto& [k, graph] = *state.parser_states().begin();
  return {k, graph};
}

std::pair<std::uint64_t, DynamicMaskLexerStateKey> observed_key_of(const Constraint& c, const DynamicMaskVocab& vocab,
                                                          std::uint32_t k, const glr::ParserGss& graph) {
  ParserStateMap map;
  map.push_back_unordered(k, graph);
  const auto query = dynamic_mask::dynamic_mask_lookup_query_for_vocab(
      c, map, vocab, dynamic_mask::DynamicMaskSettings::read_lookup(0).terminal_observation_cache);
  EXPECT_TRUE(query);
  EXPECT_EQ(query->scratch.entries.size(), 1u);
  return {query->hash, query->scratch.entries[0].key};
}

std::uint32_t only_admitted(const Constraint& c, const glr::ParserGss& graph) {
  const glr::GLRTable& table = *c.table.table;
  const base::BitSet admitted = glr::stack_admissible_terminals(table, graph, base::BitSet::all(table.num_terminals));
  EXPECT_EQ(admitted.count_ones(), 1u);
  return static_cast<std::uint32_t>(*admitted.iter_ones().begin());
}

// Trimmed, case-sensitive, off exactly for 0, no, off, false; unset follows
// the vocabulary (none when it is quotiented by the grammar already).
TEST(TerminalObservation, ClassSwitchRule) {
  const char* name = "QUENLOR_DYNAMIC_TERMINAL_OBSERVATION_CLASSES";
  const test_support::ScopedEnv unset(name, nullptr);
  EXPECT_TRUE(dynamic_terminal_observation_classes_enabled(false, DynamicRebuildSettings::read()));
  EXPECT_FALSE(dynamic_terminal_observation_classes_enabled(true, DynamicRebuildSettings::read()));
  for (const auto& [value, on] : std::vector<std::pair<const char*, bool>>{
           {" off ", false}, {"0", false}, {"no", false}, {"\tfalse\n", false}, {"OFF", true}, {"", true},
           {"1", true}, {"offx", true}}) {
    const test_support::ScopedEnv classes(name, value);
    const DynamicRebuildSettings settings = DynamicRebuildSettings::read();
    EXPECT_EQ(dynamic_terminal_observation_classes_enabled(false, settings), on) << "'" << value << "'";
    EXPECT_EQ(dynamic_terminal_observation_classes_enabled(true, settings), on) << "'" << value << "'";
  }
}

// Inside the string, `x"a` and `x"b` are different tokenizer states of one
// class for A, the only terminal admitted: equal keys and equal hashes.
// Falls back to the exact state (or the mask state with a mask tokenizer)
// for an accumulator, for an ignore terminal the state can still reach,
// with the disabling switch and without classes.
TEST(TerminalObservation, KeysShareOneClassAndFallBack) {
  const auto c = compile_observed_constraint(kQuoted, kQuotedTokens, kQuotedEnd);
  const DynamicMaskVocab& vocab = c->dynamic_tables.dynamic_mask_vocab;
  ASSERT_FALSE(vocab.mask_tokenizer());
  ASSERT_FALSE(vocab.terminal_observation_classes().empty());
  const auto [ka, graph_a] = entry_after(c, "x\"a");
  const auto [kb, graph_b] = entry_after(c, "x\"b");
  ASSERT_NE(ka, kb);
  const std::uint32_t a = only_admitted(*c, graph_a);
  const auto& classes = vocab.terminal_observation_classes();
  ASSERT_EQ(classes[0].first, a);
  const std::vector<std::uint32_t>& row = *classes[0].second;
  ASSERT_NE(row[ka], 0u);
  ASSERT_EQ(row[ka], row[kb]);

  const auto key_a = observed_key_of(*c, vocab, ka, graph_a);
  EXPECT_EQ(key_a.second, DynamicMaskLexerStateKey::terminal_observation(a, row[ka], false));
  EXPECT_EQ(key_a, observed_key_of(*c, vocab, kb, graph_b));
  // The initial state keeps apart from the states inside A.
  const auto [k0, graph_0] = entry_after(c, "x");
  EXPECT_EQ(k0, 0u);
  EXPECT_EQ(observed_key_of(*c, vocab, 0, graph_0).second, DynamicMaskLexerStateKey::terminal_observation(a, row[0], true));

  // A non-empty accumulator: the exact state, or the mask state when the
  // vocabulary walks through a mask tokenizer.
  const glr::ParserGss guarded = *graph_a.with_uniform_accumulator(glr::TerminalsDisallowed::from_pairs({{ka, a}}));
  EXPECT_EQ(observed_key_of(*c, vocab, ka, guarded).second, DynamicMaskLexerStateKey::exact(ka));
  DynamicMaskVocab projected = vocab;
  std::vector<std::uint32_t> to_mask(c->tokenizer->num_states(), 1);
  to_mask[0] = 0;
  projected.set_mask_tokenizer_quotient(*c->tokenizer, Table<std::uint32_t>(to_mask));
  ASSERT_TRUE(projected.mask_tokenizer());
  EXPECT_EQ(observed_key_of(*c, projected, ka, guarded).second, DynamicMaskLexerStateKey::mask_projection(1, false));
  EXPECT_EQ(observed_key_of(*c, projected, ka, graph_a), key_a);

  // B as the ignore terminal: `x"a` can still become B, `x"b` cannot.
  Constraint ignoring = *c;
  ignoring.ignore_terminal = only_admitted(*c, entry_after(c, "y").second);
  EXPECT_EQ(observed_key_of(ignoring, vocab, ka, graph_a).second, DynamicMaskLexerStateKey::exact(ka));
  EXPECT_EQ(observed_key_of(ignoring, vocab, kb, graph_b).second, key_a.second);

  // No observation keys with the switch, or where the class row has none.
  {
    const test_support::ScopedEnv disabled("QUENLOR_DISABLE_DYNAMIC_TERMINAL_OBSERVATION_CACHE", "");
    EXPECT_EQ(observed_key_of(*c, vocab, ka, graph_a).second, DynamicMaskLexerStateKey::exact(ka));
  }
  DynamicMaskVocab without = vocab;
  without.set_terminal_observation_classes({});
  EXPECT_EQ(observed_key_of(*c, without, ka, graph_a).second, DynamicMaskLexerStateKey::exact(ka));
  // Two states admitting different terminals never share a key.
  const auto [ky, graph_y] = entry_after(c, "y\"a");
  EXPECT_NE(observed_key_of(*c, vocab, ky, graph_y).first, key_a.first);
}

// The builder chooses A (the wide looping state's terminal the parser
// admits alone; ties keep the smaller id) and gives nothing with the
// disabling switch or a virtual runtime; the rebuild follows the class
// switch and keeps none beside a mask tokenizer.
TEST(TerminalObservation, BuilderAndRebuildRules) {
  const auto c = compile_observed_constraint(kQuoted, kQuotedTokens, kQuotedEnd);
  DynamicMaskVocab::TerminalObservationClasses built;
  std::string err;
  {
    const test_support::ScopedEnv profile("QUENLOR_PROFILE_DYNAMIC_TERMINAL_OBSERVATION_CACHE", "1");
    ::testing::internal::CaptureStderr();
    built = build_dynamic_terminal_observation_classes(*c, DynamicRebuildSettings::read());
    err = ::testing::internal::GetCapturedStderr();
  }
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].first, only_admitted(*c, entry_after(c, "x").second));
  EXPECT_NE(err.find("[quenlor/profile][dynamic_terminal_observation_cache_build] terminal=" +
                     std::to_string(built[0].first) + " singleton_rows=1 fallback=false configs="),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" useful=true elapsed_ms="), std::string::npos) << err;
  EXPECT_EQ(*built[0].second, *c->dynamic_tables.dynamic_mask_vocab.terminal_observation_classes()[0].second);
  // The row is the exact partition itself.
  const auto exact = lexer::exact_terminal_observation_partition(*c->tokenizer, built[0].first, 100000, 20000000);
  ASSERT_TRUE(exact);
  EXPECT_EQ(*built[0].second, exact->classes);

  {
    const test_support::ScopedEnv disabled("QUENLOR_DISABLE_DYNAMIC_TERMINAL_OBSERVATION_CACHE", "1");
    EXPECT_TRUE(build_dynamic_terminal_observation_classes(*c, DynamicRebuildSettings::read()).empty());
  }

  Constraint virtual_runtime = *c;
  lexer::Tokenizer tok = *c->tokenizer;
  ASSERT_TRUE(tok.install_virtual_unit_repeat_component(base::U8Set::from_bytes("z"), 0, 3,
                                                        only_admitted(*c, entry_after(c, "y").second)));
  virtual_runtime.tokenizer = std::make_shared<const lexer::Tokenizer>(std::move(tok));
  EXPECT_TRUE(build_dynamic_terminal_observation_classes(virtual_runtime, DynamicRebuildSettings::read()).empty());
  // Classes on the vocabulary do not reach keys of a virtual tokenizer.
  const auto [ka, graph_a] = entry_after(c, "x\"a");
  EXPECT_EQ(observed_key_of(virtual_runtime, c->dynamic_tables.dynamic_mask_vocab, ka, graph_a).second, DynamicMaskLexerStateKey::exact(ka));

  const auto rebuilt_with = [&](const char* value) {
    Constraint copy = *c;
    copy.dynamic_tables.dynamic_mask_vocab = c->dynamic_tables.dynamic_mask_vocab.fresh_runtime_instance();
    copy.dynamic_tables.dynamic_mask_vocab.set_terminal_observation_classes({});
    const test_support::ScopedEnv classes("QUENLOR_DYNAMIC_TERMINAL_OBSERVATION_CLASSES", value);
    copy.rebuild_dynamic_runtime_caches();
    return copy.dynamic_tables.dynamic_mask_vocab.terminal_observation_classes().size();
  };
  EXPECT_EQ(rebuilt_with(nullptr), 1u);
  EXPECT_EQ(rebuilt_with(" off "), 0u);
  EXPECT_EQ(rebuilt_with("OFF"), 1u);
  EXPECT_EQ(rebuilt_with(""), 1u);
}

// The builder's other outcomes: a bounded string has no self-looping state,
// so the fallback picks the future set {A, B} that nine wide states share,
// and states at equal depth after `"a` and `"b` observe A alike; an
// unbounded string whose A-classes are all distinct gives a row that is
// not kept.
TEST(TerminalObservation, FallbackAndUselessRows) {
  struct Case {
    std::string grammar;
    const char* fallback;
    const char* useful;
    std::size_t kept;
  };
  for (const Case& c : std::vector<Case>{
           {"start: X A | Y B\nX: \"x\"\nY: \"y\"\nA: /\"[^\"]{0,8}\"/\nB: /\"a[^\"]{0,8}\"!/\n", "true", "true", 1},
           {"start: X A | Y B\nX: \"x\"\nY: \"y\"\nA: /\"[^\"]*\"/\nB: /\"[^\"]*\"!/\n", "false", "false", 0}}) {
    const auto constraint = compile_observed_constraint(c.grammar, kQuotedTokens, kQuotedEnd);
    const test_support::ScopedEnv profile("QUENLOR_PROFILE_DYNAMIC_TERMINAL_OBSERVATION_CACHE", "1");
    ::testing::internal::CaptureStderr();
    const auto built = build_dynamic_terminal_observation_classes(*constraint, DynamicRebuildSettings::read());
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::uint32_t a = only_admitted(*constraint, entry_after(constraint, "x").second);
    EXPECT_NE(err.find("cache_build] terminal=" + std::to_string(a) + " singleton_rows=1 fallback=" + c.fallback),
              std::string::npos)
        << err << c.grammar;
    EXPECT_NE(err.find(std::string(" useful=") + c.useful), std::string::npos) << err;
    ASSERT_EQ(built.size(), c.kept) << c.grammar;
    if (c.kept == 0) continue;
    const auto [ka, graph_a] = entry_after(constraint, "x\"ab");
    const auto [kb, graph_b] = entry_after(constraint, "x\"bb");
    ASSERT_NE(ka, kb);
    EXPECT_EQ((*built[0].second)[ka], (*built[0].second)[kb]);
    EXPECT_NE((*built[0].second)[ka], (*built[0].second)[entry_after(constraint, "x\"b").first]);
  }
}

// Road proof: `x"b` follows `x"a`, a different tokenizer state of the same
// class, and its mask is a result-cache hit; without the observation keys it
// is walked. The fixture gets no mask tokenizer. The profile selector is
// read once per process: ctest runs this test in a process of its own.
TEST(TerminalObservation, ClassOnlyStatePrintsACacheHit) {
  const test_support::ScopedEnv profile("QUENLOR_PROFILE_DYNAMIC_MASK", "1");
  for (const bool observe : {true, false}) {
    const auto c = compile_observed_constraint(kQuoted, kQuotedTokens, kQuotedEnd);
    ASSERT_FALSE(c->dynamic_tables.dynamic_mask_vocab.mask_tokenizer());
    std::optional<test_support::ScopedEnv> disabled;
    if (!observe) disabled.emplace("QUENLOR_DISABLE_DYNAMIC_TERMINAL_OBSERVATION_CACHE", "1");
    ConstraintState first = start(c);
    ConstraintState second = start(c);
    ASSERT_FALSE(first.commit_bytes("x\"a").has_value());
    ASSERT_FALSE(second.commit_bytes("x\"b").has_value());
    ASSERT_NE(first.parser_states().begin()->first, second.parser_states().begin()->first);
    (void)first.mask();
    ::testing::internal::CaptureStderr();
    const std::vector<std::uint32_t> mask = second.mask();
    const std::string err = ::testing::internal::GetCapturedStderr();
    disabled.reset();
    const std::string hit = "[quenlor/profile][dynamic_mask] generation=" + std::to_string(second.generation()) +
                            " cache_hit=true ";
    EXPECT_EQ(err.find(hit) != std::string::npos, observe) << err;
    std::vector<std::uint32_t> reference(mask_len(*c), 0);
    reference_fill_mask(second, reference);
    EXPECT_EQ(mask, reference);
    EXPECT_EQ(testing::mask_token_set(mask), (std::set<std::uint32_t>{0, 1, 2, 3, 4, 5, 7, 9}));
  }
}

// Every terminal's exact partition installed, whether or not the builder
// would choose it: the keys then coarsen wherever one terminal is admitted.
std::shared_ptr<const Constraint> with_all_classes(const Constraint& base) {
  Constraint c = base;
  c.dynamic_tables.dynamic_mask_vocab = base.dynamic_tables.dynamic_mask_vocab.fresh_runtime_instance();
  c.rebuild_dynamic_runtime_caches();
  DynamicMaskVocab::TerminalObservationClasses classes;
  for (std::uint32_t t = 0; t < c.tokenizer->num_terminals(); ++t) {
    auto exact = lexer::exact_terminal_observation_partition(*c.tokenizer, t, 100000, 20000000);
    if (exact) classes.emplace_back(t, std::make_shared<const std::vector<std::uint32_t>>(std::move(exact->classes)));
  }
  c.dynamic_tables.dynamic_mask_vocab.set_terminal_observation_classes(std::move(classes));
  return std::make_shared<const Constraint>(std::move(c));
}

// Random grammars, committed byte by byte so that later states revisit the
// lexemes of earlier ones: each mask equals the brute-force reference with
// the observation keys, without them and on the configuration kernel, each
// road on a cache of its own. ctest runs this again without any cache.
TEST(TerminalObservation, RandomGrammarMasksMatchTheReference) {
  SplitMix64 rng(2026121740);
  int compared = 0;
  int class_hits = 0;
  const std::vector<std::pair<const char*, const char*>> roads{
      {nullptr, nullptr},
      {"QUENLOR_DISABLE_DYNAMIC_TERMINAL_OBSERVATION_CACHE", "1"},
      {"QUENLOR_DISABLE_SCALAR_DISPATCH_FULL_WALK", "1"}};
  // Fixed grammars first, where one terminal's states differ only by
  // another terminal that shares their component; the last one's lexemes
  // of TC reach one parser state from many lexer states (class hits).
  const std::vector<std::string> fixed{"start: TA TB\nTA: /[ab]+c/\nTB: /a+b/\n",
                                       "start: TA (TB TA)*\nTA: /[ab]+c?/\nTB: /c[ab]*a/\n",
                                       "start: (TA TB)+\nTA: /a[bc]*a/\nTB: /[ab]b*c/\n",
                                       "start: TC TB start | TC TB\nTB: /[ac][ab][c]/\nTC: /[bc]+[a]+[c]/\n"};
  for (int round = 0; round < 60 + 3 * static_cast<int>(fixed.size()); ++round) {
    const bool is_fixed = round < 3 * static_cast<int>(fixed.size());
    const std::string lark = is_fixed ? fixed[round / 3] : testing::random_lark(rng);
    const auto tokens = testing::random_tokens(rng, /*aliases=*/rng.below(2) == 0);
    std::uint32_t end = 0;
    for (const auto& [id, bytes] : tokens) end = std::max(end, id + 1);
    const auto base = compile_observed_constraint(lark, tokens, end);
    // Texts sharing a prefix reach one parser state through different
    // lexemes.
    std::string prefix;
    for (std::size_t i = 0, len = rng.below(4); i < len; ++i) prefix.push_back("abc"[rng.below(3)]);
    std::vector<std::string> texts;
    for (int q = 0; q < (is_fixed ? 20 : 6); ++q) {
      std::string text = prefix;
      for (std::size_t i = 0, len = 1 + rng.below(6); i < len; ++i) text.push_back("abc"[rng.below(3)]);
      texts.push_back(text);
    }
    for (const auto& [name, value] : roads) {
      const auto c = with_all_classes(*base);
      std::map<std::uint64_t, std::set<std::vector<std::uint32_t>>> seen;
      std::optional<test_support::ScopedEnv> road_switch;
      if (name) road_switch.emplace(name, value);
      for (const std::string& text : texts) {
        ConstraintState state = start(c);
        for (std::size_t i = 0; i <= text.size() && !state.is_rejected(); ++i) {
          const std::string where = "after '" + text.substr(0, i) + "' with " + (name ? name : "observation keys") +
                                    " of\n" + lark;
          // A hit whose lexer states differ from every state that computed
          // a mask under its key came through a class alone.
          std::vector<std::uint32_t> lexer_states;
          for (const auto& [k, graph] : state.parser_states()) lexer_states.push_back(k);
          std::sort(lexer_states.begin(), lexer_states.end());
          const dynamic_mask::DynamicMaskSettings lookup = dynamic_mask::DynamicMaskSettings::read_lookup(0);
          const auto query = dynamic_mask::dynamic_mask_lookup_query_for_vocab(
              *c, state.parser_states(), c->dynamic_tables.dynamic_mask_vocab, lookup.terminal_observation_cache);
          if (name == nullptr && query && lookup.result_cache) {
            auto& stored = seen[query->hash];
            if (!dynamic_mask::dynamic_mask_state_has_cached_result(state.constraint(), state.parser_states(),
                                                                    lookup.terminal_observation_cache)) {
              stored.insert(lexer_states);
            } else if (stored.count(lexer_states) == 0) {
              ++class_hits;
            }
          }
          std::vector<std::uint32_t> reference(mask_len(*c), 0);
          reference_fill_mask(state, reference);
          if (state.is_accepting()) reference[end / 32] |= 1u << (end % 32);
          ASSERT_EQ(state.mask(), reference) << where;
          ++compared;
          if (i < text.size()) (void)state.commit_bytes(text.substr(i, 1));
        }
      }
    }
  }
  EXPECT_GT(compared, 1000);
  if (dynamic_mask::DynamicMaskSettings::read_lookup(0).result_cache) EXPECT_GT(class_hits, 5);
}

}  // namespace
}  // namespace quenlor::runtime
