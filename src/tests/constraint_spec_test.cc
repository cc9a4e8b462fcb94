#include "quenlor/constraint.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "result_message.h"
#include "runtime/constraint/dynamic_constraint.h"
#include "runtime/state/dynamic_constraint_state.h"

namespace quenlor {
namespace {

Vocab small_vocab(std::string last = "c") {
  return Vocab::create({{0, "a"}, {1, "b"}, {2, "ab"}, {3, std::move(last)}, {4, "x"}});
}

using testing::message_of;

ConstraintSpecBuilder builder_for(GrammarSourceKind kind, std::string_view source, const Vocab& vocab) {
  Result<ConstraintSpecBuilder> builder = ConstraintSpec::builder(Grammar(kind, source), vocab);
  EXPECT_TRUE(builder.has_value()) << (builder ? "" : builder.error().message());
  return std::move(*builder);
}

std::shared_ptr<const runtime::Constraint> compiled_child(const Vocab& vocab) {
  Result<runtime::DynamicConstraint> compiled =
      compile_dynamic_constraint(Grammar(GrammarSourceKind::Ebnf, "root ::= \"ab\""), vocab);
  EXPECT_TRUE(compiled.has_value()) << (compiled ? "" : compiled.error().message());
  return compiled->shared_constraint(0);
}

constexpr std::string_view kTwoTokens = "qlor 1; start s; extern token a; extern token b; nt s = a b;";
constexpr std::string_view kTwoGrammars =
    "qlor 1; start s; extern token t; extern grammar x; extern grammar y; nt s = t x y;";

TEST(ConstraintSpecBuilder, EbnfSourceDeclaresNothing) {
  const Vocab vocab = small_vocab();
  Result<ConstraintSpec> spec = builder_for(GrammarSourceKind::Ebnf, "root ::= \"a\"", vocab).build();
  ASSERT_TRUE(spec.has_value());
  EXPECT_TRUE(spec->unbound_grammars().empty());
  EXPECT_TRUE(spec->token_bindings().empty());
  EXPECT_EQ(message_of(builder_for(GrammarSourceKind::Ebnf, "root ::= \"a\"", vocab).bind_token("k", {1})),
            "no external token named \"k\" is declared");
}

TEST(ConstraintSpecBuilder, TokenBindingChecks) {
  const Vocab vocab = small_vocab();
  auto fresh = [&] { return builder_for(GrammarSourceKind::Qlor, kTwoTokens, vocab); };
  Result<ConstraintSpecBuilder> sorted = fresh().bind_token("a", {7, 3, 5});
  ASSERT_TRUE(sorted.has_value());
  Result<ConstraintSpec> missing_a = fresh().bind_token("b", {1}).value().build();
  EXPECT_EQ(message_of(missing_a), "QLOR declares external token \"a\", but no exact-token binding was supplied");

  struct Case {
    std::vector<std::uint32_t> ids;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{{{3, 3}, "external token \"b\" contains a duplicate token ID"},
                                         {{}, "external token \"b\" must bind at least one exact token ID"}}) {
    EXPECT_EQ(message_of(fresh().bind_token("b", c.ids)), c.message);
  }
  // The repeat check comes before the id checks.
  EXPECT_EQ(message_of(std::move(*sorted).bind_token("a", {})), "external token \"a\" was bound more than once");
  EXPECT_EQ(message_of(fresh().bind_grammar("a", compiled_child(vocab))), "external \"a\" has kind token, not grammar");

  Result<ConstraintSpec> spec = fresh().bind_token("a", {7, 3, 5}).value().bind_token("b", {1}).value().build();
  ASSERT_TRUE(spec.has_value());
  const auto refs = spec->token_binding_refs();
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].first, "a");
  EXPECT_EQ(std::vector<std::uint32_t>(refs[0].second.begin(), refs[0].second.end()),
            (std::vector<std::uint32_t>{3, 5, 7}));
}

TEST(ConstraintSpecBuilder, GrammarBindingChecks) {
  const Vocab vocab = small_vocab();
  auto fresh = [&] { return builder_for(GrammarSourceKind::Qlor, kTwoGrammars, vocab).bind_token("t", {4}).value(); };
  // A child built for an equal vocabulary made separately is accepted; one
  // built for other token bytes is not.
  Result<ConstraintSpecBuilder> bound = fresh().bind_grammar("y", compiled_child(small_vocab()));
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(message_of(fresh().bind_grammar("y", compiled_child(small_vocab("zz")))),
            "external grammar \"y\" was built for an incompatible vocabulary");
  EXPECT_EQ(message_of(fresh().bind_grammar("t", compiled_child(vocab))), "external \"t\" has kind token, not grammar");
  EXPECT_EQ(message_of(fresh().bind_grammar("q", compiled_child(vocab))), "no external grammar named \"q\" is declared");

  Result<ConstraintSpec> spec = std::move(*bound).build();
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->unbound_grammars(), std::vector<std::string>{"x"});
  // The child (compiled on the LR backend) joins as a native copy; the
  // unbound grammar stays an open slot.
  Result<runtime::DynamicConstraint> compiled = spec->compile_dynamic();
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message();
  for (std::size_t i = 0; i < compiled->size(); ++i) {
    const std::vector<runtime::LateGrammarSlot>& slots = compiled->constraint(i).composition.late_grammar_slots;
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0].name, "x");
  }
}

TEST(ConstraintSpecBuilder, QlorParseErrorComesFromTheBuilder) {
  const Vocab vocab = small_vocab();
  Result<ConstraintSpecBuilder> builder = ConstraintSpec::builder(Grammar(GrammarSourceKind::Qlor, "start ;;"), vocab);
  ASSERT_FALSE(builder.has_value());
  EXPECT_EQ(builder.error().kind(), ErrorKind::GrammarParse);
}

TEST(ConstraintSpecCompile, BoundTokensReachTheParser) {
  const Vocab vocab = small_vocab();
  Result<ConstraintSpec> spec =
      builder_for(GrammarSourceKind::Qlor, kTwoTokens, vocab).bind_token("a", {0, 4}).value().bind_token("b", {1}).value().build();
  ASSERT_TRUE(spec.has_value());
  Result<runtime::DynamicConstraint> compiled = spec->compile_dynamic();
  ASSERT_TRUE(compiled.has_value()) << compiled.error().message();
  for (std::size_t i = 0; i < compiled->size(); ++i) {
    ASSERT_NE(compiled->constraint(i).composition.late_bind_vocab.get(), nullptr);
    EXPECT_TRUE(compiled->constraint(i).composition.late_bind_vocab.get()->same_vocabulary(vocab));
  }
  for (std::uint32_t first : {0u, 4u}) {
    runtime::DynamicConstraintState state = compiled->start();
    ASSERT_FALSE(state.commit_token(first).has_value());
    EXPECT_FALSE(state.is_accepting());
    ASSERT_FALSE(state.commit_token(1).has_value());
    EXPECT_TRUE(state.is_accepting());
  }
  runtime::DynamicConstraintState state = compiled->start();
  EXPECT_TRUE(state.commit_token(1).has_value());
}

TEST(ConstraintSpecCompile, DescriptionsCompileThroughTheSpecification) {
  const Vocab vocab = small_vocab();
  Result<runtime::DynamicConstraint> union_of_two =
      compile_dynamic_constraint(Grammar(GrammarSourceKind::Ebnf, "root ::= \"ab\" \"c\" | \"x\""), vocab);
  ASSERT_TRUE(union_of_two.has_value()) << union_of_two.error().message();
  runtime::DynamicConstraintState state = union_of_two->start();
  ASSERT_FALSE(state.commit_token(4).has_value());
  EXPECT_TRUE(state.is_accepting());

  Grammar bound = Grammar(GrammarSourceKind::Qlor, kTwoTokens).bind("a", vocab.token(0).value()).value();
  EXPECT_FALSE(compile_dynamic_constraint(bound, vocab).has_value());
  EXPECT_EQ(message_of(compile_dynamic_constraint(Grammar(GrammarSourceKind::Qlor, kTwoTokens), vocab)),
            "QLOR declares external token \"a\", but no exact-token binding was supplied");
}

}  // namespace
}  // namespace quenlor
