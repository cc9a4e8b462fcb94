// Loading saved constraints: round trips of compiled fixtures against the
// compiled constraint, the views into the loaded bytes, the root policy's
// checks that need a loaded body, and hand-made sections with their texts.
#include "runtime/load/constraint_load.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "quenlor/constraint.h"
#include "quenlor/grammar.h"
#include "quenlor/state.h"
#include "quenlor/vocab/packed_token_bytes.h"
#include "runtime/load/section_readers.h"
#include "runtime/save/constraint_save.h"

namespace quenlor::runtime::load {
namespace {

using save::Bytes;

Vocab fixture_vocab() {
  return Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, "c"}, {4, "abc"}, {5, "x"}, {7, ""}, {9, " "}});
}

Constraint compile(const char* grammar, const Vocab& vocab, std::vector<std::uint32_t> end_tokens = {}) {
  BuildOptions options;
  options.end_tokens = std::move(end_tokens);
  options.optimization = Optimization::FastBuild;
  Result<Constraint> compiled = Grammar(GrammarSourceKind::Ebnf, grammar).compile_with(vocab, options);
  if (!compiled) throw std::runtime_error(compiled.error().message());
  return std::move(*compiled);
}

std::string load_error(Bytes bytes, const Vocab* vocab = nullptr) {
  auto r = load_with_vocab_policy(std::move(bytes), vocab);
  return r ? std::string("ok") : r.error().message();
}

TEST(ConstraintLoad, RoundTripKeepsBytesAndViews) {
  const Vocab vocab = fixture_vocab();
  const Constraint c = compile("root ::= \"ab\" \"c\"", vocab);
  const Bytes saved = save::save(c);
  auto loaded = load_with_vocab_policy(saved, nullptr);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(save::save(*loaded), saved);
  ASSERT_NE(loaded->serialized_artifact_cache, nullptr);
  const std::uint8_t* lo = loaded->serialized_artifact_cache->data();
  const std::uint8_t* hi = lo + loaded->serialized_artifact_cache->size();
  ASSERT_NE(loaded->packed_token_bytes, nullptr);
  const auto wire = loaded->packed_token_bytes->wire_bytes();
  EXPECT_TRUE(wire.data() >= lo && wire.data() + wire.size() <= hi);
}

}  // namespace
}  // namespace quenlor::runtime::load
