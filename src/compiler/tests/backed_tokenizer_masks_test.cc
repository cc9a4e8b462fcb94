// Compiled tokenizers read back from their fast wire forms answer every lexer
// query alike. A compiled constraint moved onto the "TKF2" reading of its own tokenizer,
// kept as windows into a shared backing, gives the same masks, forced tokens
// and commits as the compiled one, and both agree with committing each
// token's bytes, along random walks.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "compiler/dynamic_compile/dynamic_compile.h"
#include "compiler/import/source_import.h"
#include "quenlor/invariant/testing/run_files.h"
#include "quenlor/lexer/tokenizer/fast_wire.h"
#include "runtime/constraint/constraint.h"
#include "runtime/state/constraint_state.h"
#include "tokenizer_equivalence.h"

namespace quenlor::compiler {
namespace {

using runtime::Constraint;

std::vector<std::pair<vocab::TokenId, std::string>> bytes_and_words_vocab() {
  std::vector<std::pair<vocab::TokenId, std::string>> pairs;
  for (int b = 0; b < 256; ++b) pairs.emplace_back(b, std::string(1, static_cast<char>(b)));
  const char* words[] = {"true", "null", "\"a\"", "[1", ", ", "12", "x = ", "if", "(x)", "{\"", "\":", "ab", " a"};
  vocab::TokenId id = 256;
  for (const char* w : words) pairs.emplace_back(id++, w);
  return pairs;
}

std::shared_ptr<const Constraint> on_backed_fast_tokenizer(const Constraint& source) {
  Constraint moved = source;
  const std::vector<std::uint8_t> wire = lexer::to_fast_bytes(*source.tokenizer);
  auto backing = artifact_bytes::ArtifactBacking::from_vector(wire);
  Expected<lexer::Tokenizer, std::string> read = lexer::from_fast_bytes_backed(backing->bytes(), backing, 0);
  if (!read) throw std::runtime_error(read.error());
  moved.tokenizer = std::make_shared<const lexer::Tokenizer>(std::move(*read));
  moved.tokenizer_fast_transitions = Constraint::compute_tokenizer_fast_transitions(*moved.tokenizer);
  moved.rebuild_dynamic_runtime_caches();
  return std::make_shared<const Constraint>(std::move(moved));
}

std::vector<std::uint32_t> allowed(const runtime::ConstraintState& state) {
  const std::vector<std::uint32_t> words = state.mask();
  std::vector<std::uint32_t> out;
  for (std::size_t w = 0; w < words.size(); ++w) {
    for (int b = 0; b < 32; ++b) {
      if ((words[w] >> b) & 1) out.push_back(static_cast<std::uint32_t>(32 * w + b));
    }
  }
  return out;
}

std::vector<std::uint32_t> brute_force(const runtime::ConstraintState& state,
                                       const std::vector<std::pair<vocab::TokenId, std::string>>& pairs) {
  std::vector<std::uint32_t> out;
  for (const auto& [id, bytes] : pairs) {
    runtime::ConstraintState probe = state.clone();
    if (!probe.commit_token(id)) out.push_back(id);
  }
  return out;
}

TEST(BackedFastTokenizer, MasksForcedAndCommitsMatchTheCompiledConstraint) {
  const auto pairs = bytes_and_words_vocab();
  const vocab::Vocab vocab = vocab::Vocab::create(pairs);
  struct Source {
    const char* label;
    ParseFunction parse;
    std::string text;
  };
  const std::vector<Source> sources = {
      {"qlor", parse_qlor_to_named,
       "start s; ignore WS; t WS ::= /[ ]+/; t NUM ::= /[0-9]+/; nt s ::= NUM | \"[\" s \"]\" | s \",\" s;"},
      {"ebnf", parse_ebnf_to_named, "root ::= value\nvalue ::= \"true\" | \"null\" | \"[\" value \"]\" | \"ab\"+\n"},
      {"lark", parse_lark_to_named,
       "start: expr\nexpr: NAME \"=\" NUMBER | \"if\" \"(\" expr \")\"\nNAME: /[a-z]+/\nNUMBER: /[0-9]+/\n"
       "%ignore \" \"\n"},
      {"json.lark", parse_lark_to_named, test_support::bench_grammar("json.lark")},
      {"config_lines.lark", parse_lark_to_named, test_support::bench_grammar("config_lines.lark")},
  };
  std::mt19937 rng(52);
  std::size_t moved_count = 0;
  for (const Source& source : sources) {
    SCOPED_TRACE(source.label);
    auto compiled = compile_dynamic_from_source(source.text, vocab, glr::GlrTableConstruction::ExperimentalCoreMerged,
                                                source.parse, nullptr, {});
    ASSERT_TRUE(compiled) << compiled.error().display();
    const auto original = std::make_shared<const Constraint>(compiled->primary());
    if (original->tokenizer->has_virtual_runtime()) continue;  // the fast forms carry physical states only
    // Every reading answers the lexer queries as the compiled tokenizer does,
    // and writes back to the same bytes.
    for (const lexer::Tokenizer& read : lexer::testing::readings(*original->tokenizer)) {
      lexer::testing::expect_same_lexer(*original->tokenizer, read, rng);
      EXPECT_EQ(lexer::to_fast_bytes(read), lexer::to_fast_bytes(*original->tokenizer));
    }
    const auto moved = on_backed_fast_tokenizer(*original);
    ASSERT_NE(moved->tokenizer->packed_runtime_transitions(), nullptr);
    ++moved_count;
    for (int walk = 0; walk < 4; ++walk) {
      runtime::ConstraintState a = runtime::start_dynamic(original);
      runtime::ConstraintState b = runtime::start_dynamic(moved);
      for (int step = 0; step < 12; ++step) {
        const std::vector<std::uint32_t> mask = allowed(a);
        ASSERT_EQ(mask, allowed(b)) << "walk " << walk << " step " << step;
        ASSERT_EQ(a.forced(), b.forced());
        ASSERT_EQ(mask, brute_force(b, pairs)) << "walk " << walk << " step " << step;
        if (mask.empty()) break;
        const std::uint32_t token = mask[rng() % mask.size()];
        ASSERT_EQ(a.commit_token(token).has_value(), b.commit_token(token).has_value());
        ASSERT_EQ(a.is_accepting(), b.is_accepting());
      }
    }
  }
  EXPECT_EQ(moved_count, sources.size());
}

}  // namespace
}  // namespace quenlor::compiler
