#include "quenlor/terminal_dwa/boundary_token_classes.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"
#include "quenlor/terminal_dwa/testing/terminal_dwa_language.h"
#include "quenlor/terminal_dwa/l2p_settings.h"

namespace quenlor::terminal_dwa::l2p_reference {
namespace {

using lexer::Expr;
using lexer::Tokenizer;
using test_support::ScopedEnv;

// Random grammars (epsilon or not, an ignore terminal or not, disallowed
// pairs, a masked terminal) against the brute-force readings: two tokens
// share a class exactly when every raw state gives them the same words;
// classes are numbered by first token, which represents them.
TEST(BoundaryTokenClasses, ClassesAreTheTokensThatReadAlike) {
  using namespace quenlor::terminal_dwa::testing;
  std::size_t merged = 0;
  for (bool epsilon : {false, true}) {
    for (std::uint32_t seed = 0; seed < 40; ++seed) {
      const RandomTerminalGrammar g = random_terminal_grammar(seed, seed % 3 == 0);
      const Tokenizer tk = naive_test_tokenizer(g.exprs, epsilon);
      const vocab::Vocab vocab = random_token_vocab(seed, 60);
      std::vector<std::uint8_t> mask(g.num_terminals(), 1);
      if (seed % 5 == 2) mask[0] = 0;
      const artifact::ManyToOneIdMap classes =
          boundary_token_classes({"p1", &tk, &vocab, mask, &g.disallowed, g.ignore, true});

      std::map<std::uint32_t, std::vector<std::set<Word>>> reads;
      for (std::size_t k = 0; k < vocab.size(); ++k) reads[vocab.entries().id_at(k)].resize(tk.num_states());
      for (const auto& [word, pairs] : expected_language(tk, vocab, g, mask)) {
        for (const auto& [state, token] : pairs) reads[token][state].insert(word);
      }
      std::map<std::vector<std::set<Word>>, std::uint32_t> expected_class;
      ASSERT_EQ(classes.original_to_internal.size(), vocab.size());
      for (const auto& [token, row] : reads) {
        const auto [it, inserted] =
            expected_class.try_emplace(row, static_cast<std::uint32_t>(expected_class.size()));
        ASSERT_EQ(classes.original_to_internal[token], it->second) << "seed " << seed << " token " << token;
        if (inserted) EXPECT_EQ(classes.representative_original_ids[it->second], token);
      }
      ASSERT_EQ(classes.num_classes(), expected_class.size());
      merged += vocab.size() - classes.num_classes();
    }
  }
  EXPECT_GT(merged, 500u);
}

// A and the ignore terminal both read "a": a long run of a's has
// exponentially many readings whose sets nest as deep as the token is long;
// the analysis holds them in few nodes, without recursion, and stops at its
// node and cell limits.
TEST(BoundaryTokenClasses, LongTokensAndTheNodeLimit) {
  using namespace quenlor::terminal_dwa::testing;
  const Tokenizer tk = naive_test_tokenizer({Expr::u8seq("a"), Expr::u8seq("a")}, false);
  const DisallowedFollows none;
  const vocab::Vocab vocab = vocab_of_tokens({std::string(4000, 'a'), std::string(3999, 'a'), std::string(4000, 'a')});
  const std::vector<std::uint8_t> mask{1, 1};
  const Inputs in{"p1", &tk, &vocab, mask, &none, 1u, true};
  const artifact::ManyToOneIdMap classes = boundary_token_classes(in);
  EXPECT_EQ(classes.original_to_internal, (std::vector<std::uint32_t>{0, 1, 0}));

  // Two rows over the tokenizer's states: a limit one row short stops.
  const std::string cells = std::to_string(2 * tk.num_states() - 1);
  for (const auto& [name, value] : std::vector<std::pair<const char*, std::string>>{
           {"QUENLOR_L2P_BOUNDARY_CLASSES_MAX_NODES", "1000"}, {"QUENLOR_L2P_BOUNDARY_CLASSES_MAX_CELLS", cells}}) {
    ScopedEnv limit(name, value);
    try {
      (void)boundary_token_classes(in);
      ADD_FAILURE() << "no limit " << name;
    } catch (const CompilationResourceLimit& e) {
      EXPECT_NE(e.message().find(name), std::string::npos) << e.message();
    }
  }
  ScopedEnv enough("QUENLOR_L2P_BOUNDARY_CLASSES_MAX_CELLS", std::to_string(2 * tk.num_states()));
  EXPECT_EQ(boundary_token_classes(in).num_classes(), 2u);
}

// Handed a settings value, the classes take their limits from it alone:
// its short cell limit stops with the variables unset, and a variable that
// would stop changes nothing under the default value.
TEST(BoundaryTokenClasses, AHandedValueGovernsTheLimits) {
  using namespace quenlor::terminal_dwa::testing;
  const Tokenizer tk = naive_test_tokenizer({Expr::u8seq("a"), Expr::u8seq("a")}, false);
  const DisallowedFollows none;
  const vocab::Vocab vocab = vocab_of_tokens({std::string(40, 'a'), std::string(39, 'a')});
  const std::vector<std::uint8_t> mask{1, 1};
  const Inputs in{"p1", &tk, &vocab, mask, &none, 1u, true};
  L2pSettings tight;
  tight.boundary_classes_max_cells = 2 * tk.num_states() - 1;
  {
    ScopedEnv unset("QUENLOR_L2P_BOUNDARY_CLASSES_MAX_CELLS", std::nullopt);
    EXPECT_THROW((void)boundary_token_classes(in, tight), CompilationResourceLimit);
  }
  ScopedEnv stopping("QUENLOR_L2P_BOUNDARY_CLASSES_MAX_CELLS", "1");
  EXPECT_THROW((void)boundary_token_classes(in), CompilationResourceLimit);
  EXPECT_EQ(boundary_token_classes(in, L2pSettings{}).num_classes(), 2u);
}

}  // namespace
}  // namespace quenlor::terminal_dwa::l2p_reference
