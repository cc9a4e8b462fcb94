// Which kernel the dispatcher hands a request to, seen through what only
// that kernel leaves behind: the dense front door stores the subset table
// of collapsed roots in the vocabulary's cache, the generic flat kernel
// does not, and the configuration kernel never reads flat rows at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "runtime/dynamic_mask/config_transitions.h"
#include "runtime/dynamic_mask/dispatch.h"
#include "runtime/dynamic_mask/full_walk_dense/subset16.h"
#include "tests/runtime/walks/glr_walk_fixture.h"

namespace quenlor::runtime::testing {
namespace {

using Branch = dynamic_mask::DynamicBranch<glr::ParserGss>;
using Words = std::vector<std::uint32_t>;
using BlockedResult = Expected<dynamic_mask::BlockedMask, std::string>;

using testing::not_asked;

Words dispatched(const GlrScenario& sc, DynamicNfaScanCache& scan, std::span<const Branch> roots) {
  Words out(sc.mask_words, 0xDEADBEEF);
  const Expected<bool, std::string> r = dynamic_mask::try_full_walk_mask_in_output_scope(
      sc.constraint(), sc.vocab, plan_dynamic_masks(MaskEngine::Dynamic, scan.tokenizer(), sc.vocab), roots, scan, std::span<std::uint32_t>(out), std::nullopt, not_asked,
      dynamic_mask::DynamicMaskSettings::read(0));
  if (!r) throw std::runtime_error(r.error());
  if (!*r) throw std::runtime_error("declined");
  return out;
}

// Seven terminals with disjoint two-byte prefixes: the second states of
// five of them have pairwise disjoint live terminals.
const char* const kSeven =
    "start: x start | x\nx: TA | TB | TC | TD | TE | TF | TG\n"
    "TA: /aa+/\nTB: /ab+/\nTC: /ac+/\nTD: /ba+/\nTE: /bb+/\nTF: /bc+/\nTG: /ca+/\n";

// A vocabulary holding every run of 1 to `len` "b"s, so its trie's deepest
// parent sits at depth len - 1 (each run is a node).
std::vector<std::pair<std::uint32_t, std::string>> tokens_up_to(std::size_t len) {
  std::vector<std::pair<std::uint32_t, std::string>> tokens;
  std::uint32_t id = 0;
  for (const char* t : {"a", "c", "aa", "ab", "ac", "ba", "bc", "ca", "aab", "cab", "aca", "bab", "abc"}) {
    tokens.emplace_back(id++, t);
  }
  for (std::size_t n = 1; n <= len; ++n) tokens.emplace_back(id++, std::string(n, 'b'));
  return tokens;
}

// Five split roots on one stack graph: the states after "aa", "ab", "ac",
// "ba" and "bb".
std::vector<Branch> five_split_roots(const GlrScenario& sc) {
  const std::vector<Branch> seeded = sc.flat_roots(sc.committed(""));
  if (seeded.empty()) throw std::runtime_error("no roots");
  std::vector<Branch> roots;
  for (const char* w : {"aa", "ab", "ac", "ba", "bb"}) {
    Branch b;
    b.stacks = seeded[0].stacks;
    b.lexer_state = GlrScenario::run(sc.flat_tokenizer, 0, w).value();
    roots.push_back(std::move(b));
  }
  return roots;
}

std::vector<std::uint32_t> key_of(std::span<const Branch> roots) {
  std::vector<std::uint32_t> key;
  for (const Branch& b : roots) key.push_back(b.lexer_state);
  std::sort(key.begin(), key.end());
  key.erase(std::unique(key.begin(), key.end()), key.end());
  return key;
}

// Flat16 rows of an epsilon-free tokenizer: up to trie depth 254 the dense
// front door walks (and, in subset-union mode, collapses the five roots
// into a stored subset table); from 255 the generic flat kernel walks and
// stores nothing. Both answer the configuration kernel's mask.
TEST(DispatchRoads, TrieDepthPicksTheFlat16FrontDoorOrTheGenericKernel) {
  struct Case {
    std::size_t longest;
    std::uint16_t depth;
    bool front_door;
  };
  for (const Case& c : {Case{255, 254, true}, Case{256, 255, false}, Case{4, 3, true}}) {
    GlrScenario sc(GlrGrammar::from_lark(kSeven), tokens_up_to(c.longest));
    sc.vocab.set_mask_tokenizer_fast_transitions(sc.flat_rows());
    ASSERT_TRUE(sc.vocab.mask_tokenizer_fast_transitions().has_value());
    ASSERT_TRUE(std::holds_alternative<FastTokenizerTransitions::Flat16>(
        sc.vocab.mask_tokenizer_fast_transitions()->form));
    ASSERT_EQ(sc.vocab.trie()->full_walk_max_parent_depth, c.depth);
    const std::vector<Branch> roots = five_split_roots(sc);
    ASSERT_EQ(key_of(roots).size(), 5u);
    DynamicNfaScanCache scan(sc.flat_tokenizer);
    ASSERT_TRUE(scan.epsilon_free());
    scan.set_subset_union_mode(true);
    const Words want = flat_config_mask(sc, roots);
    EXPECT_EQ(dispatched(sc, scan, roots), want) << c.longest;
    EXPECT_EQ(sc.vocab.cached_dense_subset16(key_of(roots)) != nullptr, c.front_door) << c.longest;
  }
}

// The same language with one byte edge routed through a new state that
// reaches its old target by epsilon: an epsilon move inside a component,
// so no scalar-deterministic dispatch.
lexer::Tokenizer with_inner_epsilon(const lexer::Tokenizer& tok, std::uint32_t moved) {
  lexer::DFA dfa = tok.materialized_dfa();
  const auto n = static_cast<std::uint32_t>(dfa.num_states());
  std::vector<std::pair<std::uint32_t, std::uint8_t>> into;
  for (std::uint32_t s = 0; s < n; ++s) {
    for (const lexer::CharTransition& edge : dfa.transitions(s)) {
      if (edge.target == moved) into.emplace_back(s, edge.byte);
    }
  }
  const std::uint32_t hop = dfa.add_state();
  dfa.overwrite_state_metadata(hop, base::BitSet(dfa.num_groups()), dfa.states()[moved].possible_future_group_ids);
  dfa.add_epsilon_transition(hop, moved);
  for (const auto& [s, byte] : into) dfa.add_transition(s, byte, hop);
  return lexer::Tokenizer::from_parts(std::move(dfa), tok.num_terminals(), tok.exprs());
}

// A tokenizer with epsilon moves but no scalar dispatch ends in the
// configuration kernel even when the vocabulary holds flat rows: rows that
// lex nothing change no mask.
TEST(DispatchRoads, EpsilonTokenizerWithoutScalarDispatchTakesTheConfigurationKernel) {
  GlrScenario sc(GlrGrammar::from_lark(kSeven), tokens_up_to(6));
  const std::uint32_t moved = GlrScenario::run(sc.flat_tokenizer, 0, "a").value();
  const lexer::Tokenizer eps = with_inner_epsilon(sc.flat_tokenizer, moved);
  ASSERT_FALSE(eps.has_scalar_deterministic_dispatch());
  FastTokenizerTransitions rows = *sc.flat_rows();
  auto& form = std::get<FastTokenizerTransitions::Flat16>(rows.form);
  form.transitions = Table<std::uint16_t>(std::vector<std::uint16_t>(form.transitions.size(), 0xFFFF));
  sc.vocab.set_mask_tokenizer_fast_transitions(std::move(rows));

  for (const std::string text : {"", "a", "aab", "bc", "cab"}) {
    // Guards are the dispatcher's business before any kernel; left out.
    std::vector<Branch> flat_roots = sc.flat_roots(sc.committed(text));
    for (Branch& b : flat_roots) b.initial_guards.reset();
    if (flat_roots.empty()) continue;
    const Words want = flat_config_mask(sc, flat_roots);
    DynamicNfaScanCache scan(eps);
    ASSERT_FALSE(scan.epsilon_free());
    std::vector<Branch> roots = flat_roots;
    for (Branch& b : roots) {
      const Expected<std::uint32_t, std::string> config = scan.config_for_raw_start(b.lexer_state);
      ASSERT_TRUE(config) << config.error();
      b.lexer_state = *config;
    }
    EXPECT_EQ(dispatched(sc, scan, roots), want) << text;
    EXPECT_NE(std::count(want.begin(), want.end(), 0u), static_cast<long>(want.size())) << text;
  }
}

// ---- The subset table's state limit, exactly.

// Cells over a 140-state tokenizer in which the key {0, 1} reaches
// 1 + k1 + k1 * k2 subsets: byte b < k1 takes {0, 1} to {2, 3 + b}; byte
// c < k2 takes that to {p + c, 3 + b}, whose only move keeps 3 + b alone.
std::vector<std::uint16_t> fan_out_cells(std::uint32_t states, std::uint32_t k1, std::uint32_t k2) {
  std::vector<std::uint16_t> cells(std::size_t{states} * 256, 0xFFFF);
  const auto set = [&](std::uint32_t from, std::uint32_t byte, std::uint32_t to) {
    cells[std::size_t{from} * 256 + byte] = static_cast<std::uint16_t>(to);
  };
  const std::uint32_t p = 3 + k1;
  for (std::uint32_t b = 0; b < k1; ++b) {
    set(0, b, 2);
    set(1, b, 3 + b);
    for (std::uint32_t c = 0; c < 256; ++c) set(3 + b, c, 3 + b);
  }
  for (std::uint32_t c = 0; c < k2; ++c) set(2, c, p + c);
  return cells;
}

TEST(DenseSubset16, FourThousandNinetySixStatesBuildOneMoreFails) {
  GlrScenario sc(GlrGrammar::from_lark("start: T\nT: \"" + std::string(139, 'x') + "\"\n"), tokens_up_to(2));
  const lexer::Tokenizer& t = sc.flat_tokenizer;
  ASSERT_GE(t.num_states(), 131u);
  const std::vector<std::uint32_t> key{1, 0};
  struct Case {
    std::uint32_t k1, k2;
    bool builds;
  };
  for (const Case& c : {Case{63, 64, true}, Case{64, 63, false}}) {
    ASSERT_EQ(1 + c.k1 + c.k1 * c.k2, c.builds ? 4096u : 4097u);
    const std::vector<std::uint16_t> cells = fan_out_cells(t.num_states(), c.k1, c.k2);
    const auto built = dynamic_mask::full_walk_dense::build_dense_subset16(t, cells, key, 64);
    ASSERT_EQ(built.has_value(), c.builds) << c.k1;
    if (built) {
      EXPECT_EQ(built->subsets.size(), dynamic_mask::full_walk_dense::kDenseSubset16MaxStates);
      EXPECT_EQ(built->state_count(), t.num_states() + 4096);
    }
  }
}

}  // namespace
}  // namespace quenlor::runtime::testing
