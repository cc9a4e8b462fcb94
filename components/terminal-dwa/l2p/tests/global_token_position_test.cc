// The global token-position quotient against brute-force observations, the
// packing rule's examples, and the tail-start setting.
#include "quenlor/terminal_dwa/global_token_position.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"

namespace quenlor::terminal_dwa {
namespace global_token_position_test {

using lexer::Tokenizer;
using test_support::ScopedEnv;
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

TEST(GlobalTokenPosition, TailStartSetting) {
  {
    ScopedEnv unset("QUENLOR_GLOBAL_TOKEN_POSITION_TAIL_START", std::nullopt);
    EXPECT_EQ(configured_tail_start_position(), 3u);
  }
  for (const auto& [text, value] : std::vector<std::pair<const char*, std::size_t>>{{"3", 3}, {"+4", 4}, {"007", 7}}) {
    ScopedEnv set("QUENLOR_GLOBAL_TOKEN_POSITION_TAIL_START", text);
    EXPECT_EQ(configured_tail_start_position(), value) << text;
  }
  for (const char* text : {"2", "0", "+", "-5", " 4", "4 ", ""}) {
    ScopedEnv set("QUENLOR_GLOBAL_TOKEN_POSITION_TAIL_START", text);
    try {
      (void)configured_tail_start_position();
      ADD_FAILURE() << "accepted \"" << text << "\"";
    } catch (const InternalInvariantViolation& e) {
      EXPECT_NE(std::string(e.what()).find("QUENLOR_GLOBAL_TOKEN_POSITION_TAIL_START must be at least 3; got \"" +
                                           std::string(text) + "\""),
                std::string::npos)
          << e.what();
    }
  }
}

PartialPositionPartition partition_of(std::vector<std::uint32_t> classes) {
  PartialPositionPartition p;
  std::set<std::uint32_t> distinct;
  for (std::uint32_t c : classes) {
    if (c != kNone) distinct.insert(c);
  }
  p.class_count = distinct.empty() ? 0 : *distinct.rbegin() + 1;
  p.class_by_state = std::move(classes);
  return p;
}

// The rule stated directly: inside each offset-0 block, groups of equal
// signatures; a group is maximal when no other group extends it; every
// group joins the first maximal group (by representative) that extends it.
artifact::ManyToOneIdMap brute_pack(const std::vector<PartialPositionPartition>& parts,
                                    const std::vector<std::uint8_t>& tail) {
  const std::size_t n = tail.size();
  std::map<std::uint32_t, std::map<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> blocks;
  for (std::uint32_t s = 0; s < n; ++s) {
    std::vector<std::uint32_t> sig;
    for (std::size_t i = 1; i < parts.size(); ++i) sig.push_back(parts[i].class_by_state[s]);
    sig.push_back(tail[s] ? s : kNone);
    blocks[parts[0].class_by_state[s]][sig].push_back(s);
  }
  const auto extends = [](const std::vector<std::uint32_t>& wide, const std::vector<std::uint32_t>& narrow) {
    for (std::size_t i = 0; i < narrow.size(); ++i) {
      if (narrow[i] != kNone && wide[i] != narrow[i]) return false;
    }
    return true;
  };
  std::map<std::uint32_t, std::vector<std::uint32_t>> classes;  // representative -> members
  for (const auto& [block, groups] : blocks) {
    std::vector<std::pair<std::uint32_t, const std::vector<std::uint32_t>*>> maximal;
    for (const auto& [sig, members] : groups) {
      bool is_max = true;
      for (const auto& [other, _] : groups) is_max = is_max && (other == sig || !extends(other, sig));
      if (is_max) maximal.emplace_back(members[0], &sig);
    }
    std::sort(maximal.begin(), maximal.end());
    for (const auto& [sig, members] : groups) {
      for (const auto& [rep, msig] : maximal) {
        if (extends(*msig, sig)) {
          auto& c = classes[rep];
          c.insert(c.end(), members.begin(), members.end());
          break;
        }
      }
    }
  }
  artifact::ManyToOneIdMap map;
  map.original_to_internal.assign(n, kNone);
  for (auto& [rep, members] : classes) {
    std::sort(members.begin(), members.end());
    for (std::uint32_t s : members) map.original_to_internal[s] = static_cast<std::uint32_t>(map.num_classes());
    map.representative_original_ids.push_back(rep);
    map.internal_to_originals.push_back(members);
  }
  return map;
}

TEST(PartialPartitionPacking, TheRulesExamples) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint32_t>> parts;
    std::vector<std::uint8_t> tail;
    std::vector<std::vector<std::uint32_t>> classes;
    std::vector<std::uint32_t> representatives;
  };
  const std::vector<Case> cases = {
      {"inactive state joins", {{0, 0}, {kNone, 0}}, {0, 0}, {{0, 1}}, {1}},
      {"two tail-active states stay apart", {{0, 0}, {0, 0}}, {1, 1}, {{0}, {1}}, {0, 1}},
      {"joins a tail-active state", {{0, 0}, {0, 0}}, {0, 1}, {{0, 1}}, {1}},
      {"both halves join the whole", {{0, 0, 0}, {0, kNone, 0}, {kNone, 0, 0}}, {0, 0, 0}, {{0, 1, 2}}, {2}},
      {"the smaller representative wins", {{0, 0, 0}, {0, 0, 0}, {kNone, 0, 1}}, {0, 0, 0}, {{0, 1}, {2}}, {1, 2}},
      {"one signature, one class", {{0, 0, 0}, {1, 1, 1}}, {0, 0, 0}, {{0, 1, 2}}, {0}},
      {"numbered by representative", {{1, 0, 1}, {0, 0, 1}}, {0, 0, 0}, {{0}, {1}, {2}}, {0, 1, 2}},
      {"tail alone", {{0, 0, 0}}, {1, 0, 0}, {{0, 1, 2}}, {0}},
  };
  for (const Case& c : cases) {
    std::vector<PartialPositionPartition> parts;
    for (const auto& classes : c.parts) parts.push_back(partition_of(classes));
    for (bool force_list : {false, true}) {
      const artifact::ManyToOneIdMap map = global_token_position_detail::pack_partial_partitions(parts, c.tail, force_list);
      EXPECT_EQ(map.internal_to_originals, c.classes) << c.name;
      EXPECT_EQ(map.representative_original_ids, c.representatives) << c.name;
    }
  }
  try {
    (void)pack_partial_partitions_impl({}, {});
    ADD_FAILURE();
  } catch (const InternalInvariantViolation& e) {
    EXPECT_NE(std::string(e.what()).find("position-one partition must exist"), std::string::npos);
  }
}

// Packed and list signatures, and the pairwise scan of wide signatures,
// give the rule's map.
TEST(PartialPartitionPacking, EveryFormGivesTheRulesMap) {
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    const std::size_t n = 1 + rng() % 12, k = 1 + rng() % (round % 3 == 0 ? 11 : 4);
    std::vector<PartialPositionPartition> parts;
    std::vector<std::uint32_t> first(n);
    for (auto& c : first) c = rng() % 3;
    parts.push_back(partition_of(first));
    parts[0].class_count = 3;
    for (std::size_t i = 1; i < k; ++i) {
      std::vector<std::uint32_t> classes(n);
      for (auto& c : classes) c = rng() % 3 == 0 ? kNone : rng() % 2;
      parts.push_back(partition_of(classes));
    }
    std::vector<std::uint8_t> tail(n);
    for (auto& t : tail) t = rng() % 4 == 0;
    const artifact::ManyToOneIdMap expected = brute_pack(parts, tail);
    EXPECT_EQ(pack_partial_partitions_impl(parts, tail), expected) << "round " << round;
    EXPECT_EQ(global_token_position_detail::pack_partial_partitions(parts, tail, true), expected) << "round " << round;
  }
}

// What a raw state (or its closure) observes at offset p, by content.
struct Observation {
  std::optional<std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>> sets;
  std::vector<std::vector<std::uint32_t>> destinations;
  bool operator==(const Observation&) const = default;
};

lexer::StateList closure(const Tokenizer& tk, std::uint32_t s) { return tk.execute_from_state_end_only("", s); }

// The quotient merges two states only where every offset below T at which
// both are active shows them the same, and never two tail-active states.
TEST(GlobalTokenPosition, ClassesObserveAlikeAtEveryOffset) {
  using namespace quenlor::terminal_dwa::testing;
  std::size_t merged = 0;
  for (bool epsilon : {false, true}) {
    for (std::uint32_t seed = 0; seed < 30; ++seed) {
      const RandomTerminalGrammar g = random_terminal_grammar(seed, seed % 3 == 0);
      const Tokenizer tk = naive_test_tokenizer(g.exprs, epsilon);
      const vocab::Vocab long_tokens = random_token_vocab(seed, 30);
      // Tokens of at most two bytes leave no tail, so states merge.
      std::vector<std::string> cut;
      long_tokens.for_each([&](vocab::TokenId, std::string_view bytes) { cut.emplace_back(bytes.substr(0, 2)); });
      const vocab::Vocab short_tokens = vocab_of_tokens(cut);
      const std::uint32_t n = tk.num_states();
      for (const auto& [vocab, tail_start] : {std::pair<const vocab::Vocab&, std::size_t>{long_tokens, 3},
                                              std::pair<const vocab::Vocab&, std::size_t>{long_tokens, 4},
                                              std::pair<const vocab::Vocab&, std::size_t>{short_tokens, 3}}) {
        const std::vector<std::uint32_t> flat = naive_flat_table(tk);
        const auto computed =
            compute_global_token_position_map_with_tail_start_and_flat_trans(tk, vocab, tail_start, flat);
        ASSERT_TRUE(computed);
        const artifact::ManyToOneIdMap& map = computed->state_map;
        EXPECT_EQ(computed->profile.classes, map.num_classes());
        const auto without_table =
            compute_global_token_position_map_with_tail_start_and_flat_trans(tk, vocab, tail_start, std::nullopt);
        EXPECT_EQ(without_table->state_map, map);
        // Brute force: the active sets offset by offset, their observations.
        const PositionByteSets bytes = position_byte_sets(vocab, tail_start);
        std::set<std::uint32_t> active;
        for (std::uint32_t s = 0; s < n; ++s) active.insert(s);
        const auto reached_from = [&](std::uint32_t s, std::uint8_t b) {
          lexer::StateList from = epsilon ? closure(tk, s) : lexer::StateList{s};
          lexer::StateList to = tk.step_all(from, b);
          std::vector<std::uint32_t> out(to.begin(), to.end());
          std::sort(out.begin(), out.end());
          return out;
        };
        const auto accepting = [&](std::uint32_t s) { return !tk.state_finalizers(s).is_empty(); };
        const lexer::StateList resets = tk.deterministic_reset_states();
        for (std::size_t p = 0; p < bytes.positions.size(); ++p) {
          std::map<std::uint32_t, Observation> seen;
          std::set<std::uint32_t> next;
          bool reset = false;
          for (std::uint32_t s : active) {
            Observation o;
            if (p > 0) {
              base::BitSet m(tk.state_finalizers(0).len()), f(tk.state_finalizers(0).len());
              for (std::uint32_t x : epsilon ? closure(tk, s) : lexer::StateList{s}) {
                m.union_with(tk.state_finalizers(x));
                f.union_with(tk.state_futures(x));
              }
              o.sets.emplace(m.words(), f.words());
            }
            for (std::uint8_t b : bytes.positions[p]) {
              o.destinations.push_back(reached_from(s, b));
              for (std::uint32_t t : o.destinations.back()) {
                next.insert(t);
                reset = reset || accepting(t);
              }
            }
            seen.emplace(s, std::move(o));
          }
          if (reset) {
            for (std::uint32_t r : resets) {
              for (std::uint32_t x : epsilon ? closure(tk, r) : lexer::StateList{r}) next.insert(x);
            }
          }
          for (const auto& [a, oa] : seen) {
            for (const auto& [b, ob] : seen) {
              if (a < b && map.original_to_internal[a] == map.original_to_internal[b]) {
                EXPECT_EQ(oa, ob) << "seed " << seed << " offset " << p << " states " << a << " " << b;
              }
            }
          }
          active = std::move(next);
        }
        // Tail-active states (reached from the last active set by tail bytes).
        std::set<std::uint32_t> tail(active.begin(), active.end());
        std::vector<std::uint32_t> work(active.begin(), active.end());
        while (!work.empty()) {
          const std::uint32_t s = work.back();
          work.pop_back();
          std::vector<std::uint32_t> add;
          const lexer::StateList closed = closure(tk, s);
          if (std::any_of(closed.begin(), closed.end(), accepting)) {
            for (std::uint32_t r : resets) {
              for (std::uint32_t x : epsilon ? closure(tk, r) : lexer::StateList{r}) add.push_back(x);
            }
          }
          for (std::uint8_t b : bytes.tail) {
            for (std::uint32_t t : reached_from(s, b)) add.push_back(t);
          }
          for (std::uint32_t t : add) {
            if (tail.insert(t).second) work.push_back(t);
          }
        }
        EXPECT_EQ(computed->profile.tail_active_states, tail.size()) << "seed " << seed;
        std::set<std::uint32_t> tail_classes;
        for (std::uint32_t s : tail) {
          EXPECT_TRUE(tail_classes.insert(map.original_to_internal[s]).second) << "seed " << seed;
        }
        merged += n - map.num_classes();
      }
      // The views: the quotient, its copy and the profile agree.
      ScopedEnv unset("QUENLOR_GLOBAL_TOKEN_POSITION_TAIL_START", std::nullopt);
      const auto views = compute_global_token_position_state_views(tk, long_tokens, std::nullopt);
      ASSERT_TRUE(views);
      EXPECT_EQ(views->quotient.map(), views->state_map);
      EXPECT_EQ(views->profile.classes, views->state_map.num_classes());
    }
  }
  EXPECT_GT(merged, 0u);
}

TEST(GlobalTokenPosition, NoViewsWithoutTokensAndShortTokens) {
  using namespace quenlor::terminal_dwa::testing;
  const Tokenizer tk = naive_test_tokenizer({lexer::Expr::u8seq("ab"), lexer::Expr::u8seq("b")}, false);
  EXPECT_FALSE(compute_global_token_position_map_with_tail_start_and_flat_trans(tk, vocab_of_tokens({}), 3,
                                                                                std::nullopt));
  EXPECT_FALSE(compute_global_token_position_map_with_tail_start_and_flat_trans(tk, vocab_of_tokens({"a", ""}), 3,
                                                                                std::nullopt));
  // Longest token of two bytes with T = 3: three offsets, the last empty;
  // no tail.
  const auto short_tokens =
      compute_global_token_position_map_with_tail_start_and_flat_trans(tk, vocab_of_tokens({"ab", "b"}), 3,
                                                                       std::nullopt);
  ASSERT_TRUE(short_tokens);
  EXPECT_EQ(short_tokens->profile.position_bytes, (std::vector<std::size_t>{2, 1, 0}));
  EXPECT_EQ(short_tokens->profile.tail_bytes, 0u);
  EXPECT_EQ(short_tokens->profile.tail_active_states, 0u);
}

// "xa" | "ya" | "xb": the states after "x" and after "y" differ only on
// "b", which no token reads, and occur nowhere after offset 0: one class.
TEST(GlobalTokenPosition, StatesTokensCannotTellApartMerge) {
  using namespace quenlor::terminal_dwa::testing;
  const Tokenizer tk = naive_test_tokenizer(
      {lexer::Expr::choice({lexer::Expr::u8seq("xa"), lexer::Expr::u8seq("ya"), lexer::Expr::u8seq("xb")})}, false);
  const std::uint32_t after_x = *tk.step(0, 'x'), after_y = *tk.step(0, 'y');
  ASSERT_NE(after_x, after_y);
  const auto computed = compute_global_token_position_map_with_tail_start_and_flat_trans(
      tk, vocab_of_tokens({"a"}), 3, std::nullopt);
  ASSERT_TRUE(computed);
  const artifact::ManyToOneIdMap& map = computed->state_map;
  EXPECT_EQ(map.original_to_internal[after_x], map.original_to_internal[after_y]);
  EXPECT_NE(map.original_to_internal[0], map.original_to_internal[*tk.step(after_x, 'a')]);
}

TEST(NfaTokenPositionView, InternsClosuresAndSteps) {
  using namespace quenlor::terminal_dwa::testing;
  const Tokenizer tk = naive_test_tokenizer({lexer::Expr::u8seq("ab"), lexer::Expr::u8seq("ac")}, true);
  ASSERT_TRUE(tk.has_epsilon_transitions());
  NfaTokenPositionView view(tk);
  for (std::uint32_t s = 0; s < tk.num_states(); ++s) {
    const lexer::StateList c = closure(tk, s);
    EXPECT_EQ(view.config(view.state_config(s)), c);
    EXPECT_EQ(view.intern_config(c), view.state_config(s));
    if (c.size() == 1) {
      const auto [matched, future] = view.output_pair(view.state_config(s));
      EXPECT_EQ(matched, tk.state_finalizers(s));
      EXPECT_EQ(future, tk.state_futures(s));
    }
  }
  const std::size_t configs = view.config_count();
  EXPECT_EQ(view.step(view.state_config(0), 'z'), kNone);
  EXPECT_EQ(view.config_count(), configs);
  const std::uint32_t a = view.step(view.state_config(0), 'a');
  ASSERT_NE(a, kNone);
  EXPECT_EQ(view.step(view.state_config(0), 'a'), a);
}

}  // namespace global_token_position_test
}  // namespace quenlor::terminal_dwa
