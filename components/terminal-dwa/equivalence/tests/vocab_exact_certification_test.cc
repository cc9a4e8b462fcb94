// Vocabulary-exact certification against a brute force that reads every
// token from every state of each tokenizer on its own (restarting at that
// tokenizer's start after each match), and the lift of state maps.
#include "quenlor/terminal_dwa/vocab_exact_certification.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "quenlor/terminal_dwa/state_equivalence/switches.h"
#include "captured_stderr.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"

namespace quenlor::terminal_dwa {
namespace {

using artifact::ManyToOneIdMap;
using lexer::Expr;
using test_support::ScopedEnv;
using namespace quenlor::terminal_dwa::testing;
constexpr std::uint32_t MAX = 0xFFFFFFFFu;

// One tokenizer as the token walks see it: terminals outside the mask are
// invisible, and a state that neither matches nor may match a visible
// terminal is dead.
struct Walker {
  const lexer::Tokenizer& tk;
  std::vector<std::uint8_t> mask;
  std::vector<std::uint32_t> table = naive_flat_table(tk);

  std::vector<std::uint32_t> visible(const base::BitSet& set) const {
    std::vector<std::uint32_t> out;
    for (std::uint64_t t : set.iter()) {
      if (t < mask.size() && mask[t] != 0) out.push_back(static_cast<std::uint32_t>(t));
    }
    return out;
  }
  bool live(std::uint32_t s) const {
    return !visible(tk.state_finalizers(s)).empty() || !visible(tk.state_futures(s)).empty();
  }
  // The trellis node of `w` read from `x`: the end state's futures or death,
  // then per group its last match (a start state's own matches at 0; the
  // rest after a match starts a lexeme, so not there) and the node of the
  // rest read from the start.
  std::string node(std::uint32_t x, std::string_view w, bool own_matches = true) const {
    std::map<std::uint32_t, std::size_t> last;
    if (own_matches) {
      for (std::uint32_t g : visible(tk.state_finalizers(x))) last[g] = 0;
    }
    std::optional<std::uint32_t> at = x;
    for (std::size_t i = 0; i < w.size() && at; ++i) {
      const std::uint32_t t = live(*at) ? table[std::size_t{*at} * 256 + static_cast<std::uint8_t>(w[i])] : MAX;
      at.reset();
      if (t != MAX && live(t)) at = t;
      if (at) {
        for (std::uint32_t g : visible(tk.state_finalizers(*at))) last[g] = i + 1;
      }
    }
    std::string out = at ? "E" : "D";
    if (at) {
      for (std::uint32_t g : visible(tk.state_futures(*at))) out += std::to_string(g) + ",";
    }
    for (const auto& [g, p] : last) {
      out += "(" + std::to_string(g) + "@" + std::to_string(p) + ":" + (p < w.size() ? node(0, w.substr(p), false) : "$") + ")";
    }
    return out;
  }
  std::vector<std::string> signature(std::uint32_t x, const vocab::Vocab& vocab) const {
    std::vector<std::string> out;
    for (std::size_t k = 0; k < vocab.entries().size(); ++k) out.push_back(node(x, vocab.entries().bytes_at(k)));
    return out;
  }
};

// Per full state, the synthesized states whose walks agree with it; nothing
// when some full state has none.
std::optional<std::vector<std::vector<std::uint32_t>>> brute_candidates(const lexer::Tokenizer& full,
                                                                       const lexer::Tokenizer& synthesized,
                                                                       const vocab::Vocab& vocab,
                                                                       const std::vector<std::uint8_t>& mask) {
  const Walker f{full, mask}, s{synthesized, mask};
  std::vector<std::vector<std::string>> small;
  for (std::uint32_t k = 0; k < synthesized.num_states(); ++k) small.push_back(s.signature(k, vocab));
  std::vector<std::vector<std::uint32_t>> out;
  for (std::uint32_t l = 0; l < full.num_states(); ++l) {
    const std::vector<std::string> sig = f.signature(l, vocab);
    std::vector<std::uint32_t> list;
    for (std::uint32_t k = 0; k < small.size(); ++k) {
      if (small[k] == sig) list.push_back(k);
    }
    if (list.empty()) return std::nullopt;
    out.push_back(std::move(list));
  }
  return out;
}

void expect_matches_brute_force(const lexer::Tokenizer& full, const lexer::Tokenizer& synthesized,
                                const vocab::Vocab& vocab, const std::vector<std::uint8_t>& mask,
                                const std::string& tag) {
  const auto expected = brute_candidates(full, synthesized, vocab, mask);
  const auto got = certify_vocabulary_exact_state_candidates(full, synthesized, vocab, TerminalMask(mask));
  ASSERT_EQ(got.has_value(), expected.has_value()) << tag;
  if (!got) return;
  ASSERT_EQ(got->candidates.size(), full.num_states()) << tag;
  for (std::uint32_t l = 0; l < full.num_states(); ++l) {
    EXPECT_EQ(*got->candidates[l], (*expected)[l]) << tag << " full state " << l;
    EXPECT_EQ(got->preferred[l], (*expected)[l].front()) << tag;
    for (std::uint32_t m = 0; m < l; ++m) {
      // Full states of one class share one list.
      if (*got->candidates[m] == *got->candidates[l]) EXPECT_EQ(got->candidates[m], got->candidates[l]) << tag;
    }
  }
}

std::vector<std::string> repeated(char c, std::size_t longest) {
  std::vector<std::string> out;
  for (std::size_t n = 1; n <= longest; ++n) out.emplace_back(n, c);
  return out;
}

// Random grammars against themselves (always certified, each state among
// its own candidates), against a tokenizer with one terminal changed, and
// with a bounded run against the same run capped lower; every terminal or
// only the first active.
TEST(VocabExactCertification, AgreesWithBruteForce) {
  std::size_t certified = 0, refused = 0, flexible = 0;
  for (std::uint32_t seed = 0; seed < 30; ++seed) {
    const RandomTerminalGrammar g = random_terminal_grammar(seed, seed % 4 == 0);
    const lexer::Tokenizer full = naive_test_tokenizer(g.exprs, false);
    const vocab::Vocab vocab = random_token_vocab(seed, 12);
    std::vector<std::uint8_t> mask(g.num_terminals(), 1);
    if (seed % 3 == 1) mask.assign(g.num_terminals(), 0), mask[0] = 1;
    const std::string tag = "seed " + std::to_string(seed);
    expect_matches_brute_force(full, full, vocab, mask, tag + " itself");
    const auto self = certify_vocabulary_exact_state_candidates(full, full, vocab, TerminalMask(mask));
    ASSERT_TRUE(self.has_value()) << tag;
    for (std::uint32_t l = 0; l < full.num_states(); ++l) {
      const std::vector<std::uint32_t>& list = *self->candidates[l];
      EXPECT_TRUE(std::binary_search(list.begin(), list.end(), l)) << tag;
      EXPECT_LE(self->preferred[l], l) << tag;
      flexible += list.size() > 1 ? 1 : 0;
    }

    std::vector<Expr> changed = g.exprs;
    changed[seed % changed.size()] = Expr::u8seq(seed % 2 == 0 ? "ab" : "c;");
    const lexer::Tokenizer other = naive_test_tokenizer(changed, false);
    expect_matches_brute_force(full, other, vocab, mask, tag + " changed");
    // A bounded run of "ab" bytes, capped in the smaller tokenizer: six-byte
    // tokens see some caps and not others.
    const base::U8Set ab = base::U8Set::from_bytes("ab");
    std::vector<Expr> long_run = g.exprs, short_run = g.exprs;
    long_run.push_back(Expr::repeat(Expr::u8class(ab), 1, 12));
    short_run.push_back(Expr::repeat(Expr::u8class(ab), 1, 3 + seed % 6));
    const lexer::Tokenizer bounded = naive_test_tokenizer(long_run, false);
    const lexer::Tokenizer capped = naive_test_tokenizer(short_run, false);
    std::vector<std::uint8_t> wider = mask;
    wider.push_back(1);
    expect_matches_brute_force(bounded, capped, vocab, wider, tag + " capped");
    for (const auto* pair : {&other, &capped}) {
      const bool ok = pair == &other ? certify_vocabulary_exact_state_candidates(full, other, vocab, TerminalMask(mask)).has_value()
                                     : certify_vocabulary_exact_state_candidates(bounded, capped, vocab, TerminalMask(wider)).has_value();
      (ok ? certified : refused) += 1;
    }
  }
  EXPECT_GT(certified, 5u);
  EXPECT_GT(refused, 5u);
  EXPECT_GT(flexible, 10u);
}

// A long bounded run against a capped one: tokens of at most six bytes
// cannot tell counts of 7 or more left apart, so the capped run certifies
// and the long run's states with that much left are flexible against
// themselves; a nine-byte token sees the cap and certifies nothing.
TEST(VocabExactCertification, CappedRepeatAndLostDistinction) {
  const base::U8Set a = base::U8Set::from_bytes("a");
  const lexer::Tokenizer full = naive_test_tokenizer({Expr::repeat(Expr::u8class(a), 0, 20), Expr::u8seq(";")}, false);
  const lexer::Tokenizer capped = naive_test_tokenizer({Expr::repeat(Expr::u8class(a), 0, 8), Expr::u8seq(";")}, false);
  std::vector<std::string> tokens = repeated('a', 6);
  tokens.push_back(";");
  tokens.push_back("a;a");
  const vocab::Vocab short_tokens = vocab_of_tokens(tokens);
  const std::vector<std::uint8_t> mask(2, 1);
  expect_matches_brute_force(full, capped, short_tokens, mask, "short tokens");
  ScopedEnv profile("QUENLOR_PROFILE_TOKENIZER_TIMING", "");
  std::optional<CertifiedVocabularyExactStateCandidates> got;
  std::string text = captured([&] { got = certify_vocabulary_exact_state_candidates(full, capped, short_tokens, {}); });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->preferred[0], 0u);
  const auto self = certify_vocabulary_exact_state_candidates(full, full, short_tokens, {});
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->preferred[0], 0u);
  std::size_t flexible = 0;
  for (const auto& list : self->candidates) flexible += list->size() > 1 ? 1 : 0;
  EXPECT_GE(flexible, 13u);  // 1 to 13 bytes read, 7 or more left
  EXPECT_NE(text.find("[quenlor/profile][tokenizer] vocabulary_certification_accepted full_states=" +
                      std::to_string(full.num_states()) + " synthesized_states=" + std::to_string(capped.num_states()) +
                      " tokens=8 flexible_states="),
            std::string::npos)
      << text;

  tokens.emplace_back(9, 'a');
  const vocab::Vocab long_tokens = vocab_of_tokens(tokens);
  expect_matches_brute_force(full, capped, long_tokens, mask, "long tokens");
  text = captured([&] { got = certify_vocabulary_exact_state_candidates(full, capped, long_tokens, {}); });
  EXPECT_FALSE(got.has_value());
  EXPECT_NE(text.find("[quenlor/profile][tokenizer] vocabulary_certification_rejected full_states=" +
                      std::to_string(full.num_states()) + " synthesized_states=" + std::to_string(capped.num_states()) +
                      " tokens=9 elapsed_ms="),
            std::string::npos)
      << text;
  // The other way round the capped start, 8 bytes from its cap, has none.
  expect_matches_brute_force(capped, full, long_tokens, mask, "long tokens reversed");
  EXPECT_FALSE(certify_vocabulary_exact_state_candidates(capped, full, long_tokens, {}).has_value());
}

// Epsilon moves on either side refuse; batch sizes change nothing; one
// terminal domain is required.
TEST(VocabExactCertification, RefusalsBatchesAndDomains) {
  const RandomTerminalGrammar g = random_terminal_grammar(3, false);
  const lexer::Tokenizer plain = naive_test_tokenizer(g.exprs, false);
  const lexer::Tokenizer nfa = naive_test_tokenizer(g.exprs, true);
  ASSERT_TRUE(nfa.has_epsilon_transitions());
  const vocab::Vocab vocab = random_token_vocab(3, 20);
  EXPECT_FALSE(certify_vocabulary_exact_state_candidates(nfa, plain, vocab, {}).has_value());
  EXPECT_FALSE(certify_vocabulary_exact_state_candidates(plain, nfa, vocab, {}).has_value());

  const auto base = certify_vocabulary_exact_state_candidates(plain, plain, vocab, {});
  ASSERT_TRUE(base.has_value());
  for (const char* size : {"1", "7", "0"}) {
    ScopedEnv batch("QUENLOR_SYNTH_VOCAB_CERT_BATCH_SIZE", size);
    const auto again = certify_vocabulary_exact_state_candidates(plain, plain, vocab, {});
    ASSERT_TRUE(again.has_value()) << size;
    EXPECT_EQ(again->preferred, base->preferred) << size;
  }
  for (const auto& [value, size] : std::vector<std::pair<const char*, std::uint64_t>>{
           {"0", 1000}, {" +40 ", 40}, {"x", 1000}, {"", 1000}}) {
    ScopedEnv batch("QUENLOR_SYNTH_VOCAB_CERT_BATCH_SIZE", value);
    EXPECT_EQ(StateEquivalenceSettings::read().synth_vocab_cert_batch_size, size) << '"' << value << '"';
  }

  const lexer::Tokenizer fewer = naive_test_tokenizer({Expr::u8seq("a")}, false);
  try {
    (void)certify_vocabulary_exact_state_candidates(plain, fewer, vocab, {});
    ADD_FAILURE() << "no invariant failure";
  } catch (const InternalInvariantViolation& e) {
    EXPECT_NE(std::string(e.what()).find("cross-tokenizer analysis requires one shared terminal-id domain"),
              std::string::npos)
        << e.what();
  }
}

TEST(VocabExactCertification, LiftKeepsTheInternalNumbering) {
  const ManyToOneIdMap internal = ManyToOneIdMap::from_original_to_internal_allowing_unmapped({1, 0, MAX, 1}, 3);
  CertifiedFullToSynthesizedStateMap map{{3, 1, 0, 3}};
  const std::optional<ManyToOneIdMap> lifted = map.lift_internal_tsid_map(internal);
  ASSERT_TRUE(lifted.has_value());
  EXPECT_EQ(lifted->original_to_internal, (std::vector<std::uint32_t>{1, 0, 1, 1}));
  EXPECT_EQ(lifted->internal_to_originals, (std::vector<std::vector<std::uint32_t>>{{1}, {0, 2, 3}, {}}));

  EXPECT_FALSE((CertifiedFullToSynthesizedStateMap{{0, 4}}.lift_internal_tsid_map(internal).has_value()));  // past the end
  EXPECT_FALSE((CertifiedFullToSynthesizedStateMap{{2}}.lift_internal_tsid_map(internal).has_value()));     // unmapped
  ManyToOneIdMap outside = internal;
  outside.original_to_internal[0] = 3;  // not below the class count
  EXPECT_FALSE((CertifiedFullToSynthesizedStateMap{{0}}.lift_internal_tsid_map(outside).has_value()));
  const std::optional<ManyToOneIdMap> empty = CertifiedFullToSynthesizedStateMap{}.lift_internal_tsid_map(internal);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->original_to_internal.empty());
  EXPECT_EQ(empty->num_classes(), 3u);
}

}  // namespace
}  // namespace quenlor::terminal_dwa
