// Common-atom preclasses: the suffix trie against the strings it names, the
// family and machine gates, sequential against phased classification, and
// preclasses against the exact driver and the brute-force observation on
// tokenizers built from random families.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include <oneapi/tbb/task_arena.h>

#include "captured_stderr.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/terminal_dwa/l2p_routing.h"
#include "quenlor/terminal_dwa/vocab_equivalence/common_atom.h"
#include "vocab_brute_force.h"

namespace quenlor::terminal_dwa {
namespace common_atom_test {

using lexer::Expr;
using test_support::ScopedEnv;
using vocab_equiv::CommonAtomSuffixUniverse;
using vocab_equiv::Preclasses;
using vocab_equiv::TerminalShape;
using vocab_equiv::TokenClasses;
using vocab_equiv::TraceMachine;

// The two classifications under the settings the environment holds now.
Preclasses classify_now(const TraceMachine& m, std::span<const std::string> tokens,
                        const vocab_equiv::CommonAtomSuffixSource* source) {
  return vocab_equiv::classify_tokens(m, tokens, source, VocabEquivalenceSettings::read());
}
Preclasses classify_phased_now(const TraceMachine& m, std::span<const std::string> tokens,
                               const vocab_equiv::CommonAtomSuffixSource* source) {
  return vocab_equiv::classify_tokens_phased(m, tokens, source, VocabEquivalenceSettings::read());
}

Expr digits() { return Expr::u8class(base::U8Set::from_bytes(std::string_view("0123456789"))); }
Expr lit(std::string_view s) { return Expr::u8seq(s); }
Expr rep(Expr e, std::uint64_t min, std::optional<std::uint64_t> max) {
  return Expr(Expr::Repeat{std::move(e), min, max});
}
Expr seq(std::vector<Expr> items) { return Expr(Expr::Seq{std::move(items)}); }

lexer::Tokenizer tokenizer_of(std::vector<Expr> exprs) {
  lexer::Regex regex = lexer::build_regex_monolithic(exprs);
  const auto n = static_cast<std::uint32_t>(exprs.size());
  return std::move(regex).into_tokenizer(n, std::make_shared<const std::vector<Expr>>(std::move(exprs)));
}

std::optional<TraceMachine> machine_of(const std::vector<Expr>& exprs) {
  std::vector<std::pair<std::uint32_t, Expr>> terminals;
  for (std::size_t i = 0; i < exprs.size(); ++i) terminals.emplace_back(static_cast<std::uint32_t>(i), exprs[i]);
  auto family = vocab_equiv::find_common_atom_family(terminals);
  if (!family) return std::nullopt;
  return vocab_equiv::build_trace_machine(std::move(family->first), std::move(family->second));
}

// ---- Suffix trie -------------------------------------------------------------

CommonAtomSuffixUniverse universe_of(const std::vector<std::string>& tokens) {
  std::vector<std::string_view> views(tokens.begin(), tokens.end());
  return CommonAtomSuffixUniverse::build(views);
}

// Nodes name suffix strings one to one, depths are lengths and every
// representative spells its node.
void expect_names_suffixes(const CommonAtomSuffixUniverse& u, const std::vector<std::string>& tokens) {
  std::map<std::string, std::uint32_t> node_of;
  ASSERT_EQ(u.token_offsets.size(), tokens.size() + 1);
  for (std::size_t t = 0; t < tokens.size(); ++t) {
    ASSERT_EQ(u.token_offsets[t + 1] - u.token_offsets[t], tokens[t].size() + 1);
    for (std::size_t p = 0; p <= tokens[t].size(); ++p) {
      const std::string rest = tokens[t].substr(p);
      const std::uint32_t node = u.node_at(t, p);
      auto [it, fresh] = node_of.try_emplace(rest, node);
      EXPECT_EQ(it->second, node) << "suffix " << rest;
      EXPECT_EQ(u.node_depths[node], rest.size());
      const auto& [rt, start] = u.node_representatives[node];
      EXPECT_EQ(tokens[rt].substr(start), rest);
    }
  }
  EXPECT_EQ(node_of.size() + (node_of.count("") == 0 ? 1 : 0), u.node_count());
  EXPECT_EQ(u.node_depths[0], 0u);
}

TEST(CommonAtomSuffixIndex, NodesNameDistinctSuffixes) {
  const CommonAtomSuffixUniverse empty = universe_of({});
  EXPECT_EQ(empty.token_offsets, (std::vector<std::size_t>{0}));
  EXPECT_TRUE(empty.position_nodes.empty());
  EXPECT_EQ(empty.node_representatives, (std::vector<std::pair<std::size_t, std::uint64_t>>{{0, 0}}));

  const std::vector<std::string> shared{"ab", "cab"};
  const CommonAtomSuffixUniverse u = universe_of(shared);
  expect_names_suffixes(u, shared);
  EXPECT_EQ(u.node_at(0, 0), u.node_at(1, 1));  // "ab"
  EXPECT_EQ(u.node_at(0, 1), u.node_at(1, 2));  // "b"
  EXPECT_EQ(u.node_count(), 4u);                // "", "b", "ab", "cab"

  const std::vector<std::string> twins{"xy", "", "q", "xy"};
  const CommonAtomSuffixUniverse v = universe_of(twins);
  expect_names_suffixes(v, twins);
  EXPECT_EQ(v.node_at(1, 0), 0u);  // the empty token holds node 0 only
  EXPECT_EQ(v.node_representatives[v.node_at(3, 0)].first, 0u);  // the smaller index represents

  std::mt19937 rng(7);
  for (int round = 0; round < 30; ++round) {
    std::vector<std::string> tokens(rng() % 40);
    for (std::string& t : tokens) {
      for (std::uint32_t k = rng() % 6; k > 0; --k) t.push_back(static_cast<char>('a' + rng() % 3));
    }
    expect_names_suffixes(universe_of(tokens), tokens);
  }
}

// Node ids are given in the walk over the tokens sorted by reversed bytes
// (unsigned, a string before its extensions, equal strings by index), each
// token's suffixes from the shortest: the brute force spells that order out.
// Tokens mix zero and high bytes and run past eight bytes, so they tie on
// their first eight reversed bytes and end inside them.
TEST(CommonAtomSuffixIndex, NodeIdsFollowTheReversedOrder) {
  std::mt19937 rng(11);
  const char alphabet[] = {'\0', 'a', '\xff'};
  for (int round = 0; round < 60; ++round) {
    std::vector<std::string> tokens(1 + rng() % 50);
    for (std::string& t : tokens) {
      for (std::uint32_t k = rng() % 20; k > 0; --k) t.push_back(alphabet[rng() % (round % 2 == 0 ? 2 : 3)]);
    }
    std::vector<std::size_t> order(tokens.size());
    std::iota(order.begin(), order.end(), 0);
    const auto reversed = [&](std::size_t t) { return std::string(tokens[t].rbegin(), tokens[t].rend()); };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const int c = reversed(a).compare(reversed(b));
      return c != 0 ? c < 0 : a < b;
    });
    std::map<std::string, std::uint32_t> id_of{{"", 0}};
    std::vector<std::pair<std::size_t, std::uint64_t>> representatives{{0, tokens[0].size()}};
    for (std::size_t t : order) {
      for (std::size_t i = 1; i <= tokens[t].size(); ++i) {
        const std::size_t start = tokens[t].size() - i;
        if (id_of.try_emplace(tokens[t].substr(start), static_cast<std::uint32_t>(representatives.size())).second) {
          representatives.emplace_back(t, start);
        }
      }
    }
    const CommonAtomSuffixUniverse u = universe_of(tokens);
    EXPECT_EQ(u.node_representatives, representatives) << "round " << round;
    for (std::size_t t = 0; t < tokens.size(); ++t) {
      for (std::size_t p = 0; p <= tokens[t].size(); ++p) {
        EXPECT_EQ(u.node_at(t, p), id_of.at(tokens[t].substr(p))) << "round " << round << " token " << t;
      }
    }
  }
}

TEST(CommonAtomSuffixIndex, CacheKeepsTheFirstIndexAndViewsPointAtTheRoot) {
  const vocab::Vocab root = vocab::Vocab::create({{1, "ab"}, {4, "cab"}, {9, "b"}, {12, "zz"}});
  vocab_equiv::prepare_vocab_suffix_index(root);
  const auto first = root.vocab_derived_cache_get_internal<vocab_equiv::PreparedCommonAtomSuffixIndex>();
  ASSERT_TRUE(first);
  vocab_equiv::prepare_vocab_suffix_index(root);
  EXPECT_EQ(root.vocab_derived_cache_get_internal<vocab_equiv::PreparedCommonAtomSuffixIndex>(), first);
  EXPECT_EQ(first->nodes_by_depth.size(), 4u);
  EXPECT_EQ(first->nodes_by_depth[0], (std::vector<std::uint32_t>{0}));

  // Child through the boundary split (ids 4, 9, 12), grandchild by hand.
  L2pVocabBoundarySplit split;
  split.boundary_token_ids = {4, 9, 12};
  const vocab::Vocab child = split.boundary_vocab(root);
  const auto child_view = child.vocab_derived_cache_get_internal<vocab_equiv::PreparedCommonAtomSuffixView>();
  ASSERT_TRUE(child_view);
  EXPECT_EQ(child_view->index, first);
  EXPECT_EQ(child_view->token_map, (std::vector<std::size_t>{1, 2, 3}));
  const vocab::Vocab grandchild = vocab::Vocab::create({{9, "b"}, {12, "zz"}});
  vocab_equiv::inherit_vocab_suffix_index(child, grandchild, {1, 2});
  const auto view = grandchild.vocab_derived_cache_get_internal<vocab_equiv::PreparedCommonAtomSuffixView>();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->index, first);
  EXPECT_EQ(view->token_map, (std::vector<std::size_t>{2, 3}));
  const vocab::Vocab stray = vocab::Vocab::create({{9, "b"}});
  EXPECT_THROW(vocab_equiv::inherit_vocab_suffix_index(child, stray, {3}), InternalInvariantViolation);

  // A parent with neither gives the child nothing.
  const vocab::Vocab plain = vocab::Vocab::create({{1, "ab"}});
  const vocab::Vocab orphan = vocab::Vocab::create({{1, "ab"}});
  vocab_equiv::inherit_vocab_suffix_index(plain, orphan, {0});
  EXPECT_FALSE(orphan.vocab_derived_cache_get_internal<vocab_equiv::PreparedCommonAtomSuffixView>());
}

// ---- Family and machine ------------------------------------------------------

TEST(CommonAtomFamily, ShapesAndMachineGates) {
  const Expr x = Expr::u8class(base::U8Set::from_bytes(std::string_view("xy")));
  {
    // An unbounded repeat gives a shape but no machine.
    const std::vector<Expr> exprs{rep(digits(), 1, std::nullopt), seq({lit("-"), rep(digits(), 1, 3)})};
    std::vector<std::pair<std::uint32_t, Expr>> terminals{{0, exprs[0]}, {1, exprs[1]}};
    auto family = vocab_equiv::find_common_atom_family(terminals);
    ASSERT_TRUE(family);
    EXPECT_EQ(family->first, digits());
    EXPECT_EQ(family->second,
              (std::vector<TerminalShape>{{std::nullopt, 1, 0, std::nullopt, std::nullopt},
                                          {3, 1, 1, '-', std::nullopt}}));
    EXPECT_FALSE(vocab_equiv::build_trace_machine(family->first, family->second));
  }
  {
    // Shared nodes are looked through; "b" may not start the atom.
    const std::vector<Expr> exprs{seq({lit("a"), Expr::shared(rep(x, 1, 4)), lit("b")}), rep(Expr::shared(x), 2, 8)};
    auto m = machine_of(exprs);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->shapes, (std::vector<TerminalShape>{{4, 1, 0, 'a', 'b'}, {8, 2, 1, std::nullopt, std::nullopt}}));
    EXPECT_EQ(m->prefix_bytes, (std::vector<std::uint8_t>{'a'}));
    EXPECT_EQ(m->suffix_slot['b'], 0);
    EXPECT_EQ(m->num_states, 1u);
    const Expr xb = Expr::u8class(base::U8Set::from_bytes(std::string_view("xb")));
    EXPECT_FALSE(machine_of({seq({lit("a"), rep(xb, 1, 4), lit("b")}), rep(xb, 2, 8)}));
  }
  // Shapes that do not form.
  EXPECT_FALSE(vocab_equiv::terminal_shape(0, seq({lit("ab"), rep(x, 1, 2)}), x));
  EXPECT_FALSE(vocab_equiv::terminal_shape(0, seq({lit("a"), lit("b"), rep(x, 1, 2)}), x));
  EXPECT_FALSE(vocab_equiv::terminal_shape(0, seq({rep(x, 1, 2), lit("-"), rep(x, 1, 2)}), x));
  EXPECT_FALSE(vocab_equiv::terminal_shape(0, Expr::choice({x, lit("a")}), x));
  EXPECT_EQ(vocab_equiv::terminal_shape(3, seq({Expr::epsilon(), x, lit("b")}), x),
            (TerminalShape{1, 1, 3, std::nullopt, 'b'}));
  // Atoms that match the empty string or whose words extend one another.
  const Expr nullable = rep(lit("q"), 0, 1);
  EXPECT_FALSE(machine_of({rep(nullable, 1, 2), rep(nullable, 2, 3)}));
  const Expr extendable = Expr::choice({lit("a"), lit("ab")});
  EXPECT_FALSE(machine_of({rep(extendable, 1, 2), rep(extendable, 2, 3)}));
  // A single repeat is no family.
  EXPECT_FALSE(machine_of({rep(x, 1, 2), lit("q")}));
}

TEST(CommonAtomFamily, RootSignatureKeys) {
  const auto none = [](std::uint64_t) -> std::optional<std::uint32_t> { return std::nullopt; };
  const auto ids = [](std::uint64_t end) -> std::optional<std::uint32_t> {
    return static_cast<std::uint32_t>(end * 10);
  };
  vocab_equiv::RootObservation obs;
  EXPECT_EQ(vocab_equiv::root_signature_key(obs, none), (std::vector<std::uint32_t>{10, 12, 0}));
  obs.alive = {4, 5, 6};
  EXPECT_EQ(vocab_equiv::root_signature_key(obs, none), (std::vector<std::uint32_t>{11, 3, 4, 5, 6, 12, 0}));
  obs.cuts = {{4, 2}, {5, 3}};
  EXPECT_EQ(vocab_equiv::root_signature_key(obs, ids),
            (std::vector<std::uint32_t>{11, 3, 4, 5, 6, 12, 2, 4, 2, 20, 5, 3, 30}));
  const auto last_unknown = [](std::uint64_t end) -> std::optional<std::uint32_t> {
    if (end == 3) return std::nullopt;
    return 1;
  };
  EXPECT_FALSE(vocab_equiv::root_signature_key(obs, last_unknown));

  // What the digit family observes of whole suffixes.
  auto m = machine_of({rep(digits(), 1, 3), seq({lit("-"), rep(digits(), 0, 2)})});
  ASSERT_TRUE(m);
  const auto observe = [&](std::string_view s) {
    const vocab_equiv::RootObservation o = vocab_equiv::root_observation(*m, s);
    return std::make_pair(o.alive, o.cuts);
  };
  using Obs = std::pair<std::vector<std::uint32_t>, std::vector<std::pair<std::uint32_t, std::uint64_t>>>;
  EXPECT_EQ(observe(""), (Obs{{0, 1}, {}}));
  EXPECT_EQ(observe("x"), (Obs{{}, {}}));
  EXPECT_EQ(observe("12"), (Obs{{0}, {{0, 2}}}));
  EXPECT_EQ(observe("12345"), (Obs{{}, {{0, 3}}}));
  EXPECT_EQ(observe("-"), (Obs{{1}, {{1, 1}}}));
  EXPECT_EQ(observe("-7x"), (Obs{{}, {{1, 2}}}));
  EXPECT_EQ(observe("-789"), (Obs{{}, {{1, 3}}}));
}

// ---- Classification against the exact analysis -------------------------------

struct Family {
  std::vector<Expr> exprs;
  std::string alphabet;  // bytes tokens are drawn from
};

// Two to four terminals around one atom, with random bounds and optional
// prefix and suffix bytes; '!' and 'z' lie outside every terminal.
Family random_family(std::mt19937& rng) {
  const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  Family f;
  Expr atom;
  switch (pick(3)) {
    case 0:
      atom = Expr::u8class(base::U8Set::from_bytes(std::string_view("01")));
      f.alphabet = "01";
      break;
    case 1:
      atom = lit("ab");
      f.alphabet = "ab";
      break;
    default:
      atom = Expr::choice({lit("ab"), lit("c")});
      f.alphabet = "abc";
      break;
  }
  const std::uint32_t count = 2 + pick(3);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::vector<Expr> items;
    const bool prefix = pick(3) == 0;
    const bool suffix = pick(3) == 0;
    if (prefix) items.push_back(lit(pick(2) == 0 ? "-" : "+"));
    const std::uint64_t min = prefix || suffix ? pick(3) : 1 + pick(2);
    items.push_back(rep(atom, min, min + pick(3) + (min == 0 ? 1 : 0)));
    if (suffix) items.push_back(lit(pick(2) == 0 ? "." : ";"));
    f.exprs.push_back(items.size() == 1 ? items[0] : seq(std::move(items)));
  }
  f.alphabet += "-+.;!z";
  return f;
}

std::vector<std::string> random_tokens(std::mt19937& rng, const std::string& alphabet, std::size_t count,
                                       std::size_t max_len) {
  std::vector<std::string> tokens;
  for (std::size_t t = 0; t < count; ++t) {
    if (t > 0 && rng() % 10 == 0) {
      tokens.push_back(tokens[rng() % t]);
      continue;
    }
    std::string s;
    // Mostly atom bytes (the first ones of the alphabet), so runs get long.
    for (std::size_t k = rng() % (max_len + 1); k > 0; --k) {
      const std::size_t atom_bytes = alphabet.size() - 6;
      s.push_back(alphabet[rng() % 3 != 0 ? rng() % atom_bytes : rng() % alphabet.size()]);
    }
    tokens.push_back(s);
  }
  return tokens;
}

vocab_brute_force::Fixture fixture_of(const lexer::Tokenizer& tokenizer, std::vector<std::string> tokens) {
  vocab_brute_force::Fixture f;
  f.view = FlatDfa::from_tokenizer(tokenizer);
  f.tokens = std::move(tokens);
  for (std::uint64_t s = 0; s < f.view.states.size(); ++s) f.states.push_back(s);
  return f;
}

TokenClasses driver_classes(const vocab_brute_force::Fixture& f, std::span<const std::string> tokens) {
  vocab_equiv::VocabEquivalenceInput in;
  in.view = &f.view;
  in.tokens = tokens;
  in.analysed_states = f.states;
  in.disallowed = &f.disallowed;
  return vocab_equiv::find_vocab_equivalence_classes_with_group_filter_profiled_impl(in).first;
}

// Every preclass lies in one exact class, and the representatives' exact
// classes expand to exactly the classes of all tokens.
void expect_sound(const vocab_brute_force::Fixture& f, const Preclasses& pre, const TokenClasses& plain,
                  const std::string& where) {
  std::vector<std::size_t> class_of(f.tokens.size());
  std::size_t c = 0;
  for (const auto& members : plain) {
    for (std::uint32_t t : members) class_of[t] = c;
    ++c;
  }
  for (const auto& members : pre) {
    for (std::uint32_t t : members) {
      EXPECT_EQ(class_of[t], class_of[members.front()])
          << where << " token " << t << " '" << f.tokens[t] << "' joined with '" << f.tokens[members.front()] << "'";
    }
  }
  vocab_equiv::CommonAtomPreclasses pc;
  pc.classes = pre;
  const std::vector<std::string> reps = pc.representative_tokens(f.tokens);
  EXPECT_EQ(pc.expand_exact_classes(driver_classes(f, reps)), plain) << where;
}

TEST(CommonAtomClassify, PreclassesRefineTheExactPartitionOnEveryRoad) {
  tbb::task_arena arena(4);
  std::mt19937 rng(2024);
  int machines = 0;
  std::size_t tokens = 0;
  std::size_t preclasses = 0;
  std::size_t exact = 0;
  int fewer = 0;
  for (int round = 0; round < 150; ++round) {
    const Family family = random_family(rng);
    const std::optional<TraceMachine> m = machine_of(family.exprs);
    if (!m) continue;
    ++machines;
    const lexer::Tokenizer tokenizer = tokenizer_of(family.exprs);
    const vocab_brute_force::Fixture f = fixture_of(tokenizer, random_tokens(rng, family.alphabet, 150, 8));
    const TokenClasses plain = driver_classes(f, f.tokens);
    ASSERT_EQ(plain, vocab_brute_force::brute_classes(f)) << "round " << round;

    std::string where = "round " + std::to_string(round) + " terminals";
    for (const Expr& e : family.exprs) where += " " + e.debug_string();
    arena.execute([&] {
      const Preclasses sequential = vocab_equiv::classify_tokens_sequential(*m, f.tokens, nullptr);
      EXPECT_EQ(classify_phased_now(*m, f.tokens, nullptr), sequential) << where;
      {
        ScopedEnv off("QUENLOR_DISABLE_COMMON_ATOM_CUT_FILTERED_ROOT", "1");
        EXPECT_EQ(classify_phased_now(*m, f.tokens, nullptr), sequential) << where;
      }
      // The same classes through a prepared vocabulary index, tokens mapped.
      std::vector<std::pair<vocab::TokenId, std::string>> pairs;
      for (std::size_t t = 0; t < f.tokens.size(); ++t) {
        pairs.emplace_back(static_cast<vocab::TokenId>(1000 - t), f.tokens[t]);
      }
      const vocab::Vocab v = vocab::Vocab::create(pairs);
      vocab_equiv::prepare_vocab_suffix_index(v);
      const auto index = v.vocab_derived_cache_get_internal<vocab_equiv::PreparedCommonAtomSuffixIndex>();
      std::vector<std::size_t> positions;
      for (std::size_t t = 0; t < f.tokens.size(); ++t) positions.push_back(f.tokens.size() - 1 - t);
      const vocab_equiv::CommonAtomSuffixSource source{index.get(), positions};
      EXPECT_EQ(vocab_equiv::classify_tokens_sequential(*m, f.tokens, &source), sequential) << where;
      EXPECT_EQ(classify_phased_now(*m, f.tokens, &source), sequential) << where;
      // Through the machine's byte classes, and without them.
      EXPECT_EQ(classify_now(*m, f.tokens, &source), sequential) << where;
      {
        ScopedEnv forced("QUENLOR_COMMON_ATOM_PARALLEL_PHASED", "");
        EXPECT_EQ(classify_now(*m, f.tokens, nullptr), sequential) << where;
        ScopedEnv off("QUENLOR_DISABLE_COMMON_ATOM_CLASS_READING", "");
        EXPECT_EQ(classify_now(*m, f.tokens, nullptr), sequential) << where;
      }
      const vocab_equiv::ClassReading reading = vocab_equiv::read_through_byte_classes(*m, f.tokens);
      fewer += reading.strings.size() < f.tokens.size() ? 1 : 0;
      EXPECT_EQ(vocab_equiv::expand_string_classes(
                    vocab_equiv::classify_tokens_sequential(reading.machine, reading.strings, nullptr),
                    reading.string_of),
                sequential)
          << where;
      expect_sound(f, sequential, plain, where);
      tokens += f.tokens.size();
      preclasses += sequential.size();
      exact += plain.size();
    });
  }
  EXPECT_GT(machines, 100);
  EXPECT_GT(fewer, 100);
  // Not vacuous: preclasses merge most tokens, and are near the exact count.
  EXPECT_LT(preclasses * 4, tokens);
  EXPECT_LT(preclasses, exact * 2);
}

// "+" ends a terminal when the atom may repeat zero times after it: the
// rests after that first byte must tell "++ab" from "+a!b" (the first lexes
// "+" twice, the second once), though no atom ends inside either token.
TEST(CommonAtomClassify, ATerminalCompleteAfterItsPrefixByteCutsThere) {
  tbb::task_arena arena(4);
  const std::vector<Expr> exprs{seq({lit("+"), rep(lit("ab"), 0, 2)}), rep(lit("ab"), 1, 2)};
  const std::optional<TraceMachine> m = machine_of(exprs);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->prefix_completes, (std::vector<bool>{true}));
  const vocab_brute_force::Fixture f = fixture_of(tokenizer_of(exprs), {"++ab", "+a!b", "+b", "+z"});
  const TokenClasses plain = vocab_brute_force::brute_classes(f);
  EXPECT_EQ(plain, (TokenClasses{{0}, {1, 2, 3}}));
  arena.execute([&] {
    EXPECT_EQ(vocab_equiv::classify_tokens_sequential(*m, f.tokens, nullptr), (Preclasses{{0}, {1, 2, 3}}));
    EXPECT_EQ(classify_phased_now(*m, f.tokens, nullptr), (Preclasses{{0}, {1, 2, 3}}));
  });
}

// ---- Entry gates -------------------------------------------------------------

// [0-9]{1,100} and "-" [0-9]{1,100}: "0"^a "-" "0"^b and a last byte
// outside both terminals is its own preclass for each (a, b), whatever the
// last byte.
std::vector<std::string> grid_tokens(std::size_t classes, std::size_t total) {
  std::vector<std::string> tokens;
  for (std::size_t c = 0; tokens.size() < total; c = (c + 1) % classes) {
    const std::size_t a = c / 100;
    const std::size_t b = 1 + c % 100;
    tokens.push_back(std::string(a, '0') + "-" + std::string(b, '0') + "xyzw"[tokens.size() / classes % 4]);
  }
  return tokens;
}

TEST(CommonAtomEntry, GatesAndFourfoldCut) {
  const std::vector<Expr> exprs{rep(digits(), 1, 100), seq({lit("-"), rep(digits(), 1, 100)})};
  const lexer::Tokenizer tokenizer = tokenizer_of(exprs);
  const std::vector<std::uint8_t> active{1, 1};
  const auto run = [&](const std::vector<std::string>& tokens, TerminalMask mask) {
    return vocab_equiv::try_find_common_atom_preclasses_impl(tokenizer, mask, tokens, nullptr);
  };
  const auto digit_tokens = [](std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::string(1 + i % 4, static_cast<char>('0' + i % 10)));
    return out;
  };
  EXPECT_FALSE(run(digit_tokens(4095), active));
  const auto attempted = run(digit_tokens(4096), active);
  ASSERT_TRUE(attempted);
  EXPECT_EQ(attempted->classes.size(), 4u);
  EXPECT_EQ(attempted->active_terminals, 2u);
  EXPECT_EQ(attempted->atom_states, 1u);
  {
    ScopedEnv limit("QUENLOR_L2P_COMMON_ATOM_MAX_TOKENS", "5000");
    EXPECT_FALSE(run(digit_tokens(6000), active));
  }
  {
    ScopedEnv limit("QUENLOR_L2P_COMMON_ATOM_MAX_TOKENS", "100");
    EXPECT_EQ(VocabEquivalenceSettings::read().common_atom_max_tokens, 100000u);
    EXPECT_TRUE(run(digit_tokens(6000), active));
  }
  {
    ScopedEnv off("QUENLOR_DISABLE_L2P_COMMON_ATOM_PRECLASS", "");
    EXPECT_FALSE(run(digit_tokens(4096), active));
  }
  EXPECT_FALSE(run(digit_tokens(4096), std::vector<std::uint8_t>{1, 0}));
  EXPECT_FALSE(run(digit_tokens(4096), std::vector<std::uint8_t>{1, 1, 1}));  // no expression for terminal 2

  // 10,000 tokens: 2,500 preclasses are not a fourfold cut, 2,499 are.
  EXPECT_FALSE(run(grid_tokens(2500, 10000), active));
  const std::vector<std::string> grid = grid_tokens(2499, 10000);
  const auto cut = run(grid, active);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->classes.size(), 2499u);
  // And they are sound on this tokenizer, whose exact classes they are.
  const vocab_brute_force::Fixture f = fixture_of(tokenizer, grid);
  const TokenClasses plain = driver_classes(f, f.tokens);
  expect_sound(f, cut->classes, plain, "grid");

  // 64 active terminals are attempted, 65 are not.
  std::vector<Expr> many;
  for (std::uint64_t k = 1; k <= 65; ++k) many.push_back(rep(digits(), 1, k));
  const lexer::Tokenizer wide = tokenizer_of(many);
  std::vector<std::uint8_t> sixty_four(65, 1);
  sixty_four[64] = 0;
  EXPECT_TRUE(vocab_equiv::try_find_common_atom_preclasses_impl(wide, sixty_four, digit_tokens(4096), nullptr));
  EXPECT_FALSE(vocab_equiv::try_find_common_atom_preclasses_impl(wide, std::vector<std::uint8_t>(65, 1),
                                                                 digit_tokens(4096), nullptr));
}

TEST(CommonAtomEntry, VocabularyIndexServesTheEntry) {
  const std::vector<Expr> exprs{rep(digits(), 1, 100), seq({lit("-"), rep(digits(), 1, 100)})};
  const lexer::Tokenizer tokenizer = tokenizer_of(exprs);
  const std::vector<std::uint8_t> active{1, 1};
  const std::vector<std::string> tokens = grid_tokens(300, 5000);
  std::vector<std::pair<vocab::TokenId, std::string>> pairs;
  for (std::size_t t = 0; t < tokens.size(); ++t) pairs.emplace_back(static_cast<vocab::TokenId>(t), tokens[t]);
  pairs.emplace_back(90000, "junk");
  const vocab::Vocab root = vocab::Vocab::create(pairs);
  vocab_equiv::prepare_vocab_suffix_index(root);
  std::vector<std::size_t> indices(tokens.size());
  for (std::size_t t = 0; t < tokens.size(); ++t) indices[t] = t;
  const auto plain = vocab_equiv::try_find_common_atom_preclasses_impl(tokenizer, active, tokens, nullptr);
  ASSERT_TRUE(plain);
  const auto through_index =
      vocab_equiv::try_find_common_atom_preclasses_with_vocab(tokenizer, active, tokens, root, indices);
  ASSERT_TRUE(through_index);
  EXPECT_EQ(through_index->classes, plain->classes);

  // A sub-vocabulary without the junk token reads the root's index.
  L2pVocabBoundarySplit split;
  for (std::size_t t = 0; t < tokens.size(); ++t) split.boundary_token_ids.push_back(static_cast<std::uint32_t>(t));
  const vocab::Vocab child = split.boundary_vocab(root);
  const auto through_view =
      vocab_equiv::try_find_common_atom_preclasses_with_vocab(tokenizer, active, tokens, child, indices);
  ASSERT_TRUE(through_view);
  EXPECT_EQ(through_view->classes, plain->classes);
}

// Long-token, phased and grouping choices give one partition.
TEST(CommonAtomClassify, RoadsAgreeAtTheirThresholds) {
  tbb::task_arena arena(4);
  const std::vector<Expr> exprs{rep(digits(), 1, 3), seq({lit("-"), rep(digits(), 0, 2), lit(".")}),
                                seq({lit("+"), rep(digits(), 1, 5)})};
  const std::optional<TraceMachine> m = machine_of(exprs);
  ASSERT_TRUE(m);
  std::mt19937 rng(5);
  const std::string alphabet = "0123456789-+.;!z";
  std::vector<std::string> tokens = random_tokens(rng, alphabet, 8192, 9);
  arena.execute([&] {
    ScopedEnv forced("QUENLOR_COMMON_ATOM_PARALLEL_PHASED", "");
    ScopedEnv profile("QUENLOR_PROFILE_COMMON_ATOM_DETAIL", "1");
    ScopedEnv bytes("QUENLOR_DISABLE_COMMON_ATOM_CLASS_READING", "");
    for (const std::size_t n : {std::size_t{8191}, std::size_t{8192}}) {
      const std::span<const std::string> some(tokens.data(), n);
      const Preclasses sequential = vocab_equiv::classify_tokens_sequential(*m, some, nullptr);
      Preclasses phased;
      const std::string line = testing::captured([&] { phased = classify_now(*m, some, nullptr); });
      EXPECT_EQ(phased, sequential) << n;
      EXPECT_NE(line.find("[quenlor/profile][common_atom_phased] tokens=" + std::to_string(n) + " "),
                std::string::npos)
          << line;
      EXPECT_NE(line.find(n == 8192 ? "parallel_group=true" : "parallel_group=false"), std::string::npos) << line;
      EXPECT_NE(line.find("cut_filtered_root=true"), std::string::npos) << line;
      {
        ScopedEnv off("QUENLOR_DISABLE_COMMON_ATOM_CUT_FILTERED_ROOT", "");
        const std::string unfiltered =
            testing::captured([&] { EXPECT_EQ(classify_now(*m, some, nullptr), sequential); });
        EXPECT_NE(unfiltered.find("cut_filtered_root=false"), std::string::npos) << unfiltered;
      }
    }
    // A 65-byte token keeps the sequential road (no profile line).
    tokens[0] = std::string(65, '7');
    const std::span<const std::string> some(tokens.data(), 8192);
    Preclasses chosen;
    const std::string line = testing::captured([&] { chosen = classify_now(*m, some, nullptr); });
    EXPECT_EQ(line.find("common_atom_phased"), std::string::npos);
    EXPECT_EQ(chosen, vocab_equiv::classify_tokens_sequential(*m, some, nullptr));
    EXPECT_THROW(classify_phased_now(*m, some, nullptr), InternalInvariantViolation);
  });
}

// Bytes alike in every column fold; prefix and suffix bytes stay apart and
// keep their order, so a string reads as its tokens do.
TEST(CommonAtomClassify, ByteClassesFoldTokensToStrings) {
  const std::vector<Expr> exprs{seq({lit("-"), rep(digits(), 1, 3)}), seq({lit("+"), rep(digits(), 0, 2), lit(".")}),
                                rep(digits(), 1, 4)};
  const std::optional<TraceMachine> m = machine_of(exprs);
  ASSERT_TRUE(m);
  const std::vector<std::string> tokens{"12", "-7x", "90", "-3y", "+1.", "+.", "ab", "zz", "-", "5."};
  const vocab_equiv::ClassReading reading = vocab_equiv::read_through_byte_classes(*m, tokens);
  // Classes by smallest byte: every other byte, '+', '-', '.', digits.
  std::vector<std::string> expected;
  for (const std::vector<char>& s :
       std::vector<std::vector<char>>{{4, 4}, {2, 4, 0}, {1, 4, 3}, {1, 3}, {0, 0}, {2}, {4, 3}}) {
    expected.emplace_back(s.begin(), s.end());
  }
  EXPECT_EQ(reading.strings, expected);
  EXPECT_EQ(reading.string_of, (std::vector<std::uint32_t>{0, 1, 0, 1, 2, 3, 4, 4, 5, 6}));
  EXPECT_EQ(reading.machine.prefix_bytes, (std::vector<std::uint8_t>{1, 2}));
  const Preclasses by_string = vocab_equiv::classify_tokens_sequential(reading.machine, reading.strings, nullptr);
  EXPECT_EQ(vocab_equiv::expand_string_classes(by_string, reading.string_of),
            vocab_equiv::classify_tokens_sequential(*m, tokens, nullptr));
  EXPECT_THROW(vocab_equiv::expand_string_classes(Preclasses{{0}}, reading.string_of), InternalInvariantViolation);
  EXPECT_THROW(vocab_equiv::expand_string_classes(Preclasses{{0}, {0}}, std::vector<std::uint32_t>{0, 1}),
               InternalInvariantViolation);
}

TEST(CommonAtomEntry, ExpansionOfExactClasses) {
  vocab_equiv::CommonAtomPreclasses pc;
  pc.classes = {{0, 4}, {1}, {2, 3, 5}};
  EXPECT_EQ(pc.representatives(), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(pc.expand_exact_classes(TokenClasses{{0, 2}, {1}}), (TokenClasses{{0, 2, 3, 4, 5}, {1}}));
  EXPECT_THROW(pc.expand_exact_classes(TokenClasses{{3}}), InternalInvariantViolation);
}

}  // namespace common_atom_test
}  // namespace quenlor::terminal_dwa
