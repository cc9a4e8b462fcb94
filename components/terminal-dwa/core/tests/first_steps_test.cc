// First-step groups asked only for the bytes that begin tokens, and lone-state
// classes refined over the states the first steps reach, against the
// all-bytes groups and the whole tokenizer's classes on random tokenizers.
#include <gtest/gtest.h>

#include <random>

#include "quenlor/terminal_dwa/first_steps.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"

namespace quenlor::terminal_dwa {
namespace first_steps_test {

using lexer::Tokenizer;

FirstSteps::After after_of(const Tokenizer& tk) {
  return [&tk](std::uint32_t s, std::uint8_t b) {
    return tk.step_all(tk.execute_from_state_end_only(std::string_view(), s), b);
  };
}

TEST(FirstSteps, GroupsOfTheTokensFirstBytesAreThoseOfEveryByte) {
  using namespace quenlor::terminal_dwa::testing;
  for (bool epsilon : {false, true}) {
    for (std::uint32_t seed = 0; seed < 20; ++seed) {
      const Tokenizer tk = naive_test_tokenizer(random_terminal_grammar(seed, seed % 3 == 0).exprs, epsilon);
      const vocab::Vocab vocab = random_token_vocab(seed, 6);
      std::vector<std::uint32_t> states;
      for (std::uint32_t s = 0; s < tk.num_states(); s += 1 + seed % 2) states.push_back(s);
      const FirstSteps all(states, after_of(tk));
      const FirstSteps first(states, vocab.entries(), after_of(tk));
      for (std::size_t k = 0; k < vocab.entries().size(); ++k) {
        const auto b = static_cast<std::uint8_t>(vocab.entries().bytes_at(k)[0]);
        ASSERT_EQ(first.groups(b).size(), all.groups(b).size()) << seed;
        for (std::size_t g = 0; g < all.groups(b).size(); ++g) {
          EXPECT_EQ(first.groups(b)[g].after, all.groups(b)[g].after) << seed;
          EXPECT_EQ(first.groups(b)[g].states, all.groups(b)[g].states) << seed;
        }
        for (std::uint32_t s : states) EXPECT_EQ(first.group_of(s, b), all.group_of(s, b)) << seed;
      }
    }
  }
}

// The tokenizer's own `after` keeps the start set of the state last asked:
// asked in any order of states, back and forth, it answers as the plain
// step from each state's start set.
TEST(FirstSteps, StartSetStepperAnswersInAnyOrderOfStates) {
  using namespace quenlor::terminal_dwa::testing;
  for (bool epsilon : {false, true}) {
    for (std::uint32_t seed = 0; seed < 20; ++seed) {
      const Tokenizer tk = naive_test_tokenizer(random_terminal_grammar(seed, seed % 3 == 0).exprs, epsilon);
      const FirstSteps::After plain = after_of(tk);
      const FirstSteps::After kept = step_after_start_set(tk);
      const std::uint32_t n = tk.num_states();
      for (std::uint32_t k = 0; k < 4 * n; ++k) {
        const std::uint32_t s = (k * 7 + seed) % n;
        for (const std::uint8_t b : {std::uint8_t{'a'}, std::uint8_t{'b'}, std::uint8_t(k)}) {
          ASSERT_EQ(kept(s, b), plain(s, b)) << seed << " state " << s << " byte " << int{b};
        }
      }
      const FirstSteps by_plain(n, random_token_vocab(seed, 6).entries(), plain);
      const FirstSteps by_kept(n, random_token_vocab(seed, 6).entries(), step_after_start_set(tk));
      for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<std::uint8_t>(b);
        for (std::uint32_t s = 0; s < n; ++s) EXPECT_EQ(by_kept.group_of(s, byte), by_plain.group_of(s, byte)) << seed;
      }
    }
  }
}

// The tokenizer's first steps read through its flat table between states
// without epsilon moves, and through the start sets elsewhere (or without a
// table): with and without epsilon moves, every state's groups and sets are
// those of the start-set stepper, from all states and from a subset. The
// third shape adds epsilon moves to states past the root, which the flat
// table's steps then lead into.
TEST(FirstSteps, TokenizerFirstStepsAreThoseOfTheStartSets) {
  using namespace quenlor::terminal_dwa::testing;
  for (int shape : {0, 1, 2}) {
    for (std::uint32_t seed = 0; seed < 30; ++seed) {
      Tokenizer tk = naive_test_tokenizer(random_terminal_grammar(seed, seed % 3 == 0).exprs, shape == 1);
      if (shape == 2 && tk.num_states() > 2) {
        std::mt19937 rng(seed + 5);
        lexer::DFA& dfa = tk.dfa_mut();
        const std::uint32_t states = tk.num_states();
        for (int i = 0; i < 3; ++i) {
          const auto source = 1 + static_cast<std::uint32_t>(rng() % (states - 1));
          const auto target = static_cast<std::uint32_t>(rng() % states);
          if (source != target) dfa.add_epsilon_transition(source, target);
        }
        dfa.recompute_possible_futures();
      }
      const vocab::Vocab vocab = random_token_vocab(seed, 8);
      const SharedFlatTable flat = build_flat_transition_table(tk);
      const std::uint32_t n = tk.num_states();
      std::vector<std::uint32_t> all(n), some;
      for (std::uint32_t s = 0; s < n; ++s) all[s] = s;
      for (std::uint32_t s = seed % 3; s < n; s += 2) some.push_back(s);
      for (const std::vector<std::uint32_t>* states : {&all, &some}) {
        const FirstSteps want(*states, vocab.entries(), step_after_start_set(tk));
        for (const std::span<const std::uint32_t> table : {std::span<const std::uint32_t>(*flat), {}}) {
          const FirstSteps got = tokenizer_first_steps(tk, *states, vocab.entries(), table);
          for (int b = 0; b < 256; ++b) {
            const auto byte = static_cast<std::uint8_t>(b);
            ASSERT_EQ(got.column(byte), want.column(byte)) << seed;
            ASSERT_EQ(got.groups(byte).size(), want.groups(byte).size()) << seed << " byte " << b;
            for (std::size_t g = 0; g < want.groups(byte).size(); ++g) {
              EXPECT_EQ(got.groups(byte)[g].after, want.groups(byte)[g].after) << seed << " byte " << b;
              EXPECT_EQ(got.groups(byte)[g].states, want.groups(byte)[g].states) << seed << " byte " << b;
            }
            for (std::uint32_t s : *states) EXPECT_EQ(got.group_of(s, byte), want.group_of(s, byte)) << seed;
          }
        }
      }
    }
  }
}

// Two reached states share a class for a length exactly when the whole
// tokenizer's classes say so, and a representative is a reached state of
// the same whole class.
TEST(LoneStateClasses, ReachableClassesAreTheWholeTokenizersRestricted) {
  using namespace quenlor::terminal_dwa::testing;
  std::size_t compared = 0, smaller = 0;
  for (bool epsilon : {false, true}) {
    for (std::uint32_t seed = 0; seed < 40; ++seed) {
      const Tokenizer tk = naive_test_tokenizer(random_terminal_grammar(seed, seed % 4 == 0).exprs, epsilon);
      const vocab::Vocab vocab = random_token_vocab(seed, 3 + seed % 5);
      const FirstSteps steps(tk.num_states(), vocab.entries(), after_of(tk));
      std::vector<std::uint32_t> roots;
      for (int b = 0; b < 256; ++b) {
        for (const FirstStepGroup& group : steps.groups(static_cast<std::uint8_t>(b))) {
          if (group.after.size() == 1) roots.push_back(group.after[0]);
        }
      }
      // A label that sees some states alike and some apart.
      const auto label = [&](std::uint32_t s) {
        std::uint32_t l = 0;
        for (std::uint32_t t : tk.matched_terminals_slice(s)) l = l * 7 + t + 1;
        return l % (2 + seed % 3);
      };
      const std::optional<lexer::BoundedStateClasses> whole = lone_state_classes(tk, vocab.entries(), label);
      const std::optional<ReachableLoneStateClasses> reached = lone_state_classes(tk, vocab.entries(), label, roots);
      const SharedFlatTable flat = build_flat_transition_table(tk);
      const std::optional<ReachableLoneStateClasses> by_table =
          lone_state_classes(tk, vocab.entries(), label, roots, *flat);
      ASSERT_TRUE(whole && reached && by_table);
      std::size_t longest = 0;
      for (std::size_t k = 0; k < vocab.entries().size(); ++k) {
        longest = std::max(longest, vocab.entries().bytes_at(k).size());
      }
      std::vector<std::uint32_t> reps;
      for (std::size_t length = 0; length + 1 <= longest + 1; ++length) {
        for (std::uint32_t a : roots) {
          const std::uint32_t ra = reached->representative(a, length);
          EXPECT_EQ(by_table->representative(a, length), ra) << "seed " << seed << " read through the flat table";
          EXPECT_EQ(whole->representative(ra, length), whole->representative(a, length)) << seed;
          for (std::uint32_t b : roots) {
            EXPECT_EQ(ra == reached->representative(b, length),
                      whole->representative(a, length) == whole->representative(b, length))
                << "seed " << seed << " states " << a << ", " << b << " length " << length;
            ++compared;
          }
        }
      }
      std::vector<std::uint32_t> distinct(roots);
      std::sort(distinct.begin(), distinct.end());
      distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
      smaller += distinct.size() < tk.num_states();
    }
  }
  EXPECT_GT(compared, 1000u);
  EXPECT_GT(smaller, 10u);  // the restriction is exercised
}

}  // namespace first_steps_test
}  // namespace quenlor::terminal_dwa
