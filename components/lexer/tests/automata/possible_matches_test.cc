// Possible matches over a byte trie, checked against running every token
// through the tokenizer.
#include "quenlor/lexer/possible_matches.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>

#include "automata_support.h"
#include "quenlor/lexer/regex.h"

namespace quenlor::lexer {
namespace {

using testing::assemble;
using testing::make_dfa;

// A compressed trie over (id, bytes) tokens; counts how often each node's
// token is asked for, which the walk does once per computed (node, states).
class TestTrie {
 public:
  struct N {
    std::optional<std::uint32_t> token;
    std::string prefix;
    std::vector<N*> kids;
    TokenIdRanges reachable;
    base::U8Set below;
  };
  using Node = const N*;

  explicit TestTrie(std::map<std::string, std::uint32_t> tokens) : tokens_(std::move(tokens)) {
    root_ = build("");
  }
  Node root() const { return root_; }
  const std::map<std::string, std::uint32_t>& tokens() const { return tokens_; }
  // The node whose prefix is `prefix`, or null.
  Node find(std::string_view prefix) const {
    for (const auto& n : nodes_) {
      if (n->prefix == prefix) return n.get();
    }
    return nullptr;
  }
  std::vector<Node> all_nodes() const {
    std::vector<Node> out;
    for (const auto& n : nodes_) out.push_back(n.get());
    return out;
  }

  std::optional<std::uint32_t> token(Node n) const {
    ++opened[n];
    return n->token;
  }
  TokenIdRanges reachable(Node n) const { return n->reachable; }
  std::size_t child_count(Node n) const { return n->kids.size(); }
  std::pair<std::string_view, Node> child(Node n, std::size_t i) const {
    return {std::string_view(n->kids[i]->prefix).substr(n->prefix.size()), n->kids[i]};
  }
  bool bytes_below_within(Node n, const base::U8Set& set) const { return n->below.intersection(set) == n->below; }

  mutable std::map<Node, int> opened;

 private:
  N* build(const std::string& prefix) {
    nodes_.push_back(std::make_unique<N>());
    N* n = nodes_.back().get();
    n->prefix = prefix;
    std::vector<std::string> below;
    for (const auto& [bytes, id] : tokens_) {
      if (bytes.starts_with(prefix)) {
        if (bytes == prefix) n->token = id;
        if (bytes != prefix) below.push_back(bytes);
        n->reachable.push_back({id, id});
      }
    }
    std::sort(n->reachable.begin(), n->reachable.end());
    for (const std::string& b : below) {
      for (std::size_t i = prefix.size(); i < b.size(); ++i) n->below.insert(static_cast<std::uint8_t>(b[i]));
    }
    // Children: per first byte, the longest common prefix of the group,
    // cut where a token ends.
    std::size_t i = 0;
    while (i < below.size()) {
      const char first = below[i][prefix.size()];
      std::size_t j = i;
      while (j < below.size() && below[j][prefix.size()] == first) ++j;
      std::string common = below[i];
      for (std::size_t k = i; k < j; ++k) {
        std::size_t l = 0;
        while (l < common.size() && l < below[k].size() && common[l] == below[k][l]) ++l;
        common.resize(l);
      }
      n->kids.push_back(build(common));
      i = j;
    }
    return n;
  }

  std::map<std::string, std::uint32_t> tokens_;
  std::vector<std::unique_ptr<N>> nodes_;
  N* root_;
};

using Computer = PossibleMatchesComputer<TestTrie>;

// Tokens at or below `node` that reach a state accepting t after at least
// one byte past the node's prefix, or end at the node in such a state.
PossibleMatchMap brute_force(const Tokenizer& tok, const TestTrie& trie, TestTrie::Node node, std::string_view suffix,
                             StateList start) {
  PossibleMatchMap out;
  for (const auto& [bytes, id] : trie.tokens()) {
    if (!bytes.starts_with(node->prefix)) continue;
    const std::string word = std::string(suffix) + bytes.substr(node->prefix.size());
    auto credit = [&](const StateList& states) {
      for (std::uint32_t s : states) {
        for (std::uint32_t t : tok.matched_terminals_slice(s)) out[t].push_back({id, id});
      }
    };
    if (word.empty()) credit(start);
    StateList cur = start;
    for (const char c : word) {
      cur = tok.step_all(cur, static_cast<std::uint8_t>(c));
      if (cur.empty()) break;
      credit(cur);
    }
  }
  normalize_possible_match_map(out);
  return out;
}

std::map<std::string, std::uint32_t> random_vocab(std::mt19937& rng, std::string_view alphabet, int count) {
  std::map<std::string, std::uint32_t> out;
  std::vector<std::uint32_t> ids(count);
  for (int i = 0; i < count; ++i) ids[i] = static_cast<std::uint32_t>(i * 3 % (count + 1));  // not byte-ordered
  for (int i = 0; i < count; ++i) {
    std::string w;
    const int len = std::uniform_int_distribution<int>(1, 6)(rng);
    for (int k = 0; k < len; ++k) w += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    out.try_emplace(w, ids[i]);
  }
  return out;
}

TEST(PossibleMatches, MatchesBruteForceOnRandomTokenizers) {
  const std::vector<std::vector<const char*>> grammars = {
      {"ab", "[a-c]+", "b*c"},
      {"a{2,4}", "(ab)+", "c"},
      {"[ab]*b", "ba?", "abc|ac"},
  };
  std::mt19937 rng(7);
  for (const auto& patterns : grammars) {
    std::vector<Expr> exprs;
    for (const char* p : patterns) exprs.push_back(parse_regex(p, false));
    const Tokenizer tok = assemble(exprs);
    for (int round = 0; round < 3; ++round) {
      const TestTrie trie(random_vocab(rng, "abc", 40));
      Computer pm(tok, trie);
      for (std::uint32_t q = 0; q < tok.num_states(); ++q) {
        const StateList start = tok.epsilon_closure_states(std::span(&q, 1));
        for (TestTrie::Node node : trie.all_nodes()) {
          EXPECT_EQ(*pm.possible_matches_for_node(node, q), brute_force(tok, trie, node, "", start))
              << patterns[0] << " q=" << q << " node=" << node->prefix;
        }
        for (const char* suffix : {"a", "ab", "cb"}) {
          EXPECT_EQ(*pm.possible_matches_for_suffix_and_node(suffix, trie.root(), q),
                    brute_force(tok, trie, trie.root(), suffix, start))
              << patterns[0] << " q=" << q << " suffix=" << suffix;
        }
      }
    }
  }
}

// A DFA without epsilon edges: states step through cached rows and lone
// self-looping states skip their subtrees.
TEST(PossibleMatches, DeterministicRowsAndSelfLoopsMatchBruteForce) {
  // 0 -a-> 1 (t0, loops on a,b) -c-> 2 (t1); 0 -b-> 3 -b-> 2.
  DFA dfa = make_dfa(4, 2, {{0, 'a', 1}, {1, 'a', 1}, {1, 'b', 1}, {1, 'c', 2}, {0, 'b', 3}, {3, 'b', 2}},
                     {{1, {0}}, {2, {1}}});
  dfa.recompute_possible_futures();
  const Tokenizer tok = Tokenizer::from_parts(std::move(dfa), 2, nullptr);
  ASSERT_FALSE(tok.has_epsilon_transitions());
  std::mt19937 rng(3);
  const TestTrie trie(random_vocab(rng, "abc", 60));
  Computer pm(tok, trie);
  for (std::uint32_t q = 0; q < tok.num_states(); ++q) {
    for (TestTrie::Node node : trie.all_nodes()) {
      EXPECT_EQ(*pm.possible_matches_for_node(node, q), brute_force(tok, trie, node, "", {q}))
          << "q=" << q << " node=" << node->prefix;
    }
  }
}

TEST(PossibleMatches, EdgeCases) {
  // 0 -x-> 1 (t3); 1 -y-> 2 (t0, no future); 0 -z-> 3 (t1) -z-> 4 (dead end, accepts nothing).
  DFA dfa = make_dfa(5, 4, {{0, 'x', 1}, {1, 'y', 2}, {0, 'z', 3}, {3, 'z', 4}}, {{1, {3}}, {2, {0}}, {3, {1}}});
  dfa.recompute_possible_futures();
  const Tokenizer tok = Tokenizer::from_parts(std::move(dfa), 4, nullptr);
  const TestTrie trie({{"x", 5}, {"xy", 6}, {"xyq", 7}, {"zzz", 8}});
  Computer pm(tok, trie);
  const TestTrie::Node x = trie.find("x");
  ASSERT_NE(x, nullptr);

  EXPECT_TRUE(pm.possible_matches_for_node_states(x, {})->empty()) << "no states, nothing";
  const PossibleMatchMap at_x = *pm.possible_matches_for_node(x, 1);
  EXPECT_EQ(at_x, (PossibleMatchMap{{3, {{5, 5}}}, {0, {{6, 7}}}})) << "own token in an accepting state";
  // "zzz" passes 3 (t1), then dies: it still counts for t1.
  EXPECT_EQ(*pm.possible_matches_for_node(trie.root(), 0),
            (PossibleMatchMap{{3, {{5, 7}}}, {0, {{6, 7}}}, {1, {{8, 8}}}}));

  // Two orders and a duplicate share one memo entry.
  const TestTrie::Node xy = trie.find("xy");
  const int before = trie.opened[xy];
  pm.possible_matches_for_node_states(xy, {2, 0});
  pm.possible_matches_for_node_states(xy, {0, 2, 2});
  EXPECT_EQ(trie.opened[xy], before + 1);

  // An empty suffix is the node query.
  for (std::uint32_t q = 0; q < tok.num_states(); ++q) {
    EXPECT_EQ(*pm.possible_matches_for_suffix_and_node("", x, q), *pm.possible_matches_for_node(x, q));
  }
}

TEST(PossibleMatches, CanonicalMapComputesAChildOnce) {
  // 0 -a-> 4 and 1 -a-> 7; both read "c" into 8 (t0). From 0 and from 1 the
  // child "a" is reached in 4 and in 7; under {4, 7 -> 4} it is computed once.
  DFA dfa = make_dfa(9, 1, {{0, 'a', 4}, {1, 'a', 7}, {4, 'c', 8}, {7, 'c', 8}, {8, 'c', 8}}, {{8, {0}}});
  dfa.recompute_possible_futures();
  const Tokenizer tok = Tokenizer::from_parts(std::move(dfa), 1, nullptr);
  const TestTrie trie({{"a", 1}, {"ac", 2}, {"acc", 3}, {"acd", 4}});
  const TestTrie::Node a = trie.find("a");
  ASSERT_NE(a, nullptr);
  const std::vector<std::uint32_t> canonical = {0, 1, 2, 3, 4, 5, 6, 4};
  for (const bool with_map : {false, true}) {
    trie.opened.clear();
    Computer pm = with_map ? Computer::new_with_canonical_state(tok, trie, canonical) : Computer(tok, trie);
    const PossibleMatchMap from0 = *pm.possible_matches_for_node(trie.root(), 0);
    const PossibleMatchMap from1 = *pm.possible_matches_for_node(trie.root(), 1);
    EXPECT_EQ(from0, from1);
    EXPECT_EQ(from0, brute_force(tok, trie, trie.root(), "", {0}));
    EXPECT_EQ(trie.opened[a], with_map ? 1 : 2) << with_map;
  }
}

}  // namespace
}  // namespace quenlor::lexer
