// The vocabulary walk against the brute-force reference, on random small
// grammars and vocabularies, over the flat table and the configuration table;
// the longest-match guards on a fixed grammar; and the step kernels' edge
// cases as tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/vocab/vocab.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"
#include "runtime/dynamic_mask/config_transitions.h"
#include "runtime/dynamic_mask/flat_table.h"
#include "runtime/dynamic_mask/full_walk/full_walk.h"
#include "runtime/dynamic_mask/full_walk/many_transition_cache.h"
#include "runtime/token_space/nfa_scan_cache.h"
#include "runtime/dynamic_mask/full_walk/walk_steps.h"
#include "runtime/tests/synthetic_vocab.h"
#include "runtime/tests/tokenizer_flat_view.h"
#include "runtime/tests/walks/walk_fixture.h"

namespace quenlor::runtime {
namespace {

using dynamic_mask::DynamicBranch;
using dynamic_mask::FullWalkBranch;
using dynamic_mask::FullWalkBranches;
using dynamic_mask::FullWalkManyState;
using dynamic_mask::InitialPruneGuard;
using testing::ClassItem;
using testing::RefConfig;
using testing::StandInConstraint;
using testing::StandInParser;
using testing::TerminalSpec;
using testing::WalkGrammar;

using Tokens = std::vector<std::pair<std::uint32_t, std::string>>;

std::set<std::uint32_t> mask_tokens(std::span<const std::uint32_t> mask) {
  std::set<std::uint32_t> out;
  for (std::size_t w = 0; w < mask.size(); ++w) {
    for (int b = 0; b < 32; ++b) {
      if ((mask[w] >> b) & 1) out.insert(static_cast<std::uint32_t>(w * 32 + b));
    }
  }
  return out;
}

// Everything one mask request needs: the grammar's two tokenizers, the
// vocabulary, and the roots of a sequence after some committed text.
struct Scenario {
  WalkGrammar grammar;
  lexer::Tokenizer flat_tokenizer;
  lexer::Tokenizer config_tokenizer;
  artifact::DynamicMaskVocab vocab;
  Tokens tokens;
  std::uint32_t mask_words = 0;

  Scenario(WalkGrammar g, Tokens toks, std::uint32_t extra_ids = 0)
      : grammar(std::move(g)),
        flat_tokenizer(grammar.flat_tokenizer()),
        config_tokenizer(grammar.epsilon_root_tokenizer()),
        tokens(std::move(toks)) {
    std::uint32_t max_id = extra_ids;
    for (const auto& [id, bytes] : tokens) max_id = std::max(max_id, id);
    vocab = artifact::runtime_dynamic_vocab_for_vocab(vocab::Vocab::create(tokens));
    mask_words = max_id / 32 + 1;
  }

  std::set<RefConfig> committed(std::string_view text) const {
    std::set<RefConfig> cur{RefConfig{"", 0, {}}};
    for (char c : text) cur = testing::ref_step(grammar, cur, c);
    return cur;
  }

  std::set<std::uint32_t> reference(const std::set<RefConfig>& roots) const {
    std::set<std::uint32_t> out;
    for (const auto& [id, bytes] : tokens) {
      if (testing::ref_allows(grammar, roots, bytes)) out.insert(id);
    }
    return out;
  }

  // The flat tokenizer's state after `w` from the start.
  std::uint32_t flat_state(std::string_view w) const {
    std::uint32_t s = 0;
    for (char c : w) s = flat_tokenizer.get_transition(s, static_cast<std::uint8_t>(c));
    return s;
  }
  // The epsilon-root tokenizer's state of terminal t's own DFA after `u`.
  std::uint32_t component_state(std::uint32_t t, std::string_view u) const {
    std::uint32_t base = 1;
    for (std::uint32_t k = 0; k < t; ++k) base += static_cast<std::uint32_t>(grammar.dfas[k].next.size());
    return base + *grammar.dfas[t].run(u);
  }

  template <typename LexerOf, typename GuardOf>
  std::vector<DynamicBranch<std::uint32_t>> roots(const std::set<RefConfig>& configs, LexerOf lexer_of,
                                                  GuardOf guard_of) const {
    std::vector<DynamicBranch<std::uint32_t>> out;
    for (const RefConfig& cfg : configs) {
      DynamicBranch<std::uint32_t> root;
      root.stacks = cfg.parser;
      root.lexer_state = lexer_of(cfg.pending);
      if (cfg.pending.empty()) root.raw_state = 0;
      if (!cfg.guards.empty()) {
        auto triples = std::make_shared<std::vector<InitialPruneGuard::Triple>>();
        for (const auto& [t, u] : cfg.guards) {
          const std::uint32_t raw = guard_of(t, u);
          triples->push_back({raw, raw, t});
        }
        std::sort(triples->begin(), triples->end());
        root.initial_guards = InitialPruneGuard{std::move(triples)};
      }
      out.push_back(std::move(root));
    }
    return out;
  }

  template <typename Table = dynamic_mask::FullWalkFlat16>
  std::vector<std::uint32_t> flat_mask(const StandInConstraint& c, const std::set<RefConfig>& configs) const {
    const auto fast = artifact::DynamicMaskVocab::build_full_walk_fast_transitions(FlatView{&flat_tokenizer});
    EXPECT_TRUE(fast.has_value());
    const auto& form = std::get<FastTokenizerTransitions::Flat16>(fast->form);
    Table table(form, flat_tokenizer, vocab);
    auto roots_vec = roots(
        configs, [&](std::string_view w) { return flat_state(w); },
        [&](std::uint32_t, std::string_view u) { return flat_state(u); });
    std::vector<std::uint32_t> mask(mask_words, 0xDEADBEEF);
    auto result = dynamic_mask::full_walk_fill_mask(c, vocab, std::span<const DynamicBranch<std::uint32_t>>(roots_vec),
                                                    mask, table, false, dynamic_mask::FullWalkKernelOptions::read());
    EXPECT_TRUE(result.has_value() && *result) << (result ? "" : result.error());
    return mask;
  }

  std::vector<std::uint32_t> config_mask(const StandInConstraint& c, const std::set<RefConfig>& configs,
                                         std::uint64_t max_configs = 1000000) const {
    DynamicNfaScanCache scan(config_tokenizer, true, true, ScanCacheSettings{max_configs, false});
    dynamic_mask::FullWalkConfigTransitions table(scan);
    const auto lexer_of = testing::reset_lexer_of(table);
    auto roots_vec = roots(configs, lexer_of,
                           [&](std::uint32_t t, std::string_view u) { return component_state(t, u); });
    std::vector<std::uint32_t> mask(mask_words, 0xDEADBEEF);
    auto result = dynamic_mask::full_walk_fill_mask(c, vocab, std::span<const DynamicBranch<std::uint32_t>>(roots_vec),
                                                    mask, table, false, dynamic_mask::FullWalkKernelOptions::read());
    EXPECT_TRUE(result.has_value() && *result) << (result ? "" : result.error());
    return mask;
  }

  using FlatView = testing::TokenizerFlatView;
};

TEST(FullWalk, LongestMatchGuards) {
  // start: A B;  A: /a+/;  B: /[ab]c/.
  StandInParser parser;
  parser.next = {{{0, 1}}, {{1, 2}}, {{2, 3}}, {}};
  WalkGrammar g = WalkGrammar::make(
      {TerminalSpec{{ClassItem{"a", true}}}, TerminalSpec{{ClassItem{"ab", false}, ClassItem{"c", false}}}}, parser);
  Scenario sc(std::move(g), testing::longest_match_tokens(), testing::kLongestMatchExtraIds);
  for (const testing::LongestMatchCase& c : testing::longest_match_cases()) {
    const std::set<RefConfig> roots = sc.committed(c.committed);
    StandInConstraint constraint{&sc.grammar};
    EXPECT_EQ(mask_tokens(sc.flat_mask(constraint, roots)), c.expected) << "flat after '" << c.committed << "'";
    EXPECT_EQ(mask_tokens(sc.config_mask(constraint, roots)), c.expected) << "config after '" << c.committed << "'";
    EXPECT_EQ(sc.reference(roots), c.expected) << "reference after '" << c.committed << "'";
  }
}

WalkGrammar random_walk_grammar(testing::SplitMix64& rng) {
  const std::string alphabet = "abc";
  const std::uint32_t nt = 2 + static_cast<std::uint32_t>(rng.below(3));
  std::vector<TerminalSpec> terminals;
  for (std::uint32_t t = 0; t < nt; ++t) {
    TerminalSpec spec;
    const std::size_t items = 1 + rng.below(3);
    for (std::size_t i = 0; i < items; ++i) {
      ClassItem item;
      for (char ch : alphabet) {
        if (rng.below(3) == 0) item.bytes.push_back(ch);
      }
      if (item.bytes.empty()) item.bytes.push_back(alphabet[rng.below(alphabet.size())]);
      item.plus = rng.below(3) == 0;
      spec.items.push_back(item);
    }
    terminals.push_back(spec);
  }
  StandInParser parser;
  const std::uint32_t ns = 2 + static_cast<std::uint32_t>(rng.below(3));
  parser.next.resize(ns);
  for (std::uint32_t s = 0; s < ns; ++s) {
    for (std::uint32_t t = 0; t < nt; ++t) {
      if (rng.below(2) == 0) parser.next[s][t] = static_cast<std::uint32_t>(rng.below(ns));
    }
  }
  std::optional<std::uint32_t> ignore;
  if (rng.below(4) == 0) ignore = static_cast<std::uint32_t>(rng.below(nt));
  return WalkGrammar::make(std::move(terminals), std::move(parser), ignore);
}

// A text the grammar can start with, picked by following live reference
// paths byte by byte.
std::string random_walk_prefix(const Scenario& sc, testing::SplitMix64& rng) {
  std::string text;
  const std::size_t len = rng.below(5);
  for (std::size_t i = 0; i < len; ++i) {
    std::vector<char> options;
    for (char ch : std::string("abc")) {
      if (!testing::ref_step(sc.grammar, sc.committed(text), ch).empty()) options.push_back(ch);
    }
    if (options.empty()) break;
    text.push_back(options[rng.below(options.size())]);
  }
  return text;
}

TEST(FullWalk, MatchesBruteForceReference) {
  testing::SplitMix64 rng(20240611);
  int compared = 0;
  std::size_t accepted = 0;
  std::size_t total = 0;
  for (int round = 0; round < 150; ++round) {
    Scenario sc(random_walk_grammar(rng), testing::random_tokens(rng, /*aliases=*/true));
    const bool quotiented = rng.below(2) == 0;
    sc.vocab.set_grammar_quotiented(quotiented);
    for (int q = 0; q < 3; ++q) {
      const std::string text = random_walk_prefix(sc, rng);
      const std::set<RefConfig> roots = sc.committed(text);
      StandInConstraint constraint{&sc.grammar};
      const std::set<std::uint32_t> expected = sc.reference(roots);
      accepted += expected.size();
      total += sc.tokens.size();
      ASSERT_EQ(mask_tokens(sc.flat_mask(constraint, roots)), expected)
          << "flat, round " << round << " after '" << text << "' quotiented " << quotiented;
      ASSERT_EQ(mask_tokens(sc.config_mask(constraint, roots)), expected)
          << "config, round " << round << " after '" << text << "' quotiented " << quotiented;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 450);
  // Both answers occur often enough for the comparison to mean something.
  EXPECT_GT(accepted, total / 10);
  EXPECT_LT(accepted, total - total / 10);
}

// The flat table with its many-branch sets carried as memo handles: at the
// composed walks' limit, at a limit that exhausts at once, and with the
// provider walks' options (one- and two-branch sets kept as handles).
template <std::size_t kLimit, bool kDirect>
struct MemoFlat16 : dynamic_mask::FullWalkFlat16 {
  using dynamic_mask::FullWalkFlat16::FullWalkFlat16;
  static constexpr dynamic_mask::FullWalkManyMemoOptions kManyTransitionMemo{kLimit, kDirect, kDirect};
};

TEST(FullWalk, ManyBranchMemoMatchesBruteForceReference) {
  testing::SplitMix64 rng(20261229);
  for (int round = 0; round < 120; ++round) {
    Scenario sc(random_walk_grammar(rng), testing::random_tokens(rng, /*aliases=*/true));
    sc.vocab.set_grammar_quotiented(rng.below(2) == 0);
    for (int q = 0; q < 3; ++q) {
      const std::string text = random_walk_prefix(sc, rng);
      const std::set<RefConfig> roots = sc.committed(text);
      StandInConstraint constraint{&sc.grammar};
      const std::set<std::uint32_t> expected = sc.reference(roots);
      const std::string where = "round " + std::to_string(round) + " after '" + text + "'";
      ASSERT_EQ(mask_tokens(sc.flat_mask<MemoFlat16<256, false>>(constraint, roots)), expected) << where;
      ASSERT_EQ(mask_tokens(sc.flat_mask<MemoFlat16<1, false>>(constraint, roots)), expected) << where;
      ASSERT_EQ(mask_tokens(sc.flat_mask<MemoFlat16<2048, true>>(constraint, roots)), expected) << where;
    }
  }
}

// A table whose root state cannot be formed: the walk fails with the
// table's text and the caller's mask keeps its words.
struct FailingRootTable : dynamic_mask::FullWalkFlat16 {
  using FullWalkFlat16 = dynamic_mask::FullWalkFlat16;
  using FullWalkFlat16::FullWalkFlat16;
  Expected<std::uint32_t, std::string> root_state(std::uint32_t) const {
    return Unexpected(std::string("dynamic lexer configuration-id namespace exhausted below raw-state tag"));
  }
};

TEST(FullWalk, FailureLeavesMaskUntouched) {
  StandInParser parser;
  parser.next = {{{0, 0}}};
  Scenario sc(WalkGrammar::make({TerminalSpec{{ClassItem{"a", true}}}}, parser), Tokens{{0, "a"}, {1, "b"}});
  const auto fast = artifact::DynamicMaskVocab::build_full_walk_fast_transitions(Scenario::FlatView{&sc.flat_tokenizer});
  FailingRootTable table(std::get<FastTokenizerTransitions::Flat16>(fast->form), sc.flat_tokenizer, sc.vocab);
  std::vector<DynamicBranch<std::uint32_t>> roots(1);
  std::vector<std::uint32_t> mask(1, 0x12345678);
  StandInConstraint constraint{&sc.grammar};
  auto result = dynamic_mask::full_walk_fill_mask(constraint, sc.vocab,
                                                  std::span<const DynamicBranch<std::uint32_t>>(roots), mask, table,
                                                  false, dynamic_mask::FullWalkKernelOptions::read());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "dynamic lexer configuration-id namespace exhausted below raw-state tag");
  EXPECT_EQ(mask[0], 0x12345678u);
}

// Two terminals both step on "a", so the walk interns configurations past
// the root's. Every limit below what the walk needs fails the request as a
// resource limit naming the count it would have reached.
TEST(FullWalk, ConfigurationLimitIsAResourceLimit) {
  StandInParser parser;
  parser.next = {{{0, 0}, {1, 0}}};
  Scenario sc(WalkGrammar::make({TerminalSpec{{ClassItem{"a", true}}}, TerminalSpec{{ClassItem{"ab", true}}}}, parser),
              Tokens{{0, "a"}, {1, "ab"}});
  StandInConstraint constraint{&sc.grammar};
  const std::set<RefConfig> roots = sc.committed("");
  std::uint64_t limit = 0;
  std::vector<std::uint32_t> mask;
  for (; mask.empty() && limit < 16; ++limit) {
    try {
      mask = sc.config_mask(constraint, roots, limit);
    } catch (const CompilationResourceLimit& error) {
      EXPECT_EQ(error.message(), "dynamic mask lexer configuration count " + std::to_string(limit + 1) +
                                     " exceeded QUENLOR_DYNAMIC_MASK_MAX_CONFIGS=" + std::to_string(limit));
    }
  }
  EXPECT_GE(limit, 3u);
  EXPECT_EQ(mask_tokens(mask), sc.reference(roots));
}

TEST(FullWalk, NoRootsRejectEveryTrieToken) {
  StandInParser parser;
  parser.next = {{{0, 0}}};
  Scenario sc(WalkGrammar::make({TerminalSpec{{ClassItem{"a", true}}}}, parser), Tokens{{0, "a"}, {1, "b"}, {40, "aa"}});
  StandInConstraint constraint{&sc.grammar};
  EXPECT_TRUE(mask_tokens(sc.flat_mask(constraint, {})).empty());
  EXPECT_TRUE(mask_tokens(sc.config_mask(constraint, {})).empty());
}

}  // namespace
}  // namespace quenlor::runtime
