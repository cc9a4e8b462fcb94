// The constraint record's copy rule, its small record codecs, the assembly
// of dynamic parts and the LR-table routing without a table.
#include "runtime/constraint/constraint.h"
#include "runtime/constraint/dynamic_constraint.h"

#include <gtest/gtest.h>

#include "quenlor/invariant/invariant.h"

namespace quenlor::runtime {
namespace {

TEST(Constraint, CopiesOwnTheirCellsAndShareTheTokenBytes) {
  Constraint a;
  Constraint b = a;
  using Groups = std::vector<std::vector<std::uint32_t>>;
  b.static_tables.deferred_internal_token_to_tokens.get_or_init([] { return Groups{{4}}; });
  EXPECT_EQ(a.static_tables.deferred_internal_token_to_tokens.get(), nullptr);
  Constraint c = b;  // a filled cell is copied filled
  ASSERT_NE(c.static_tables.deferred_internal_token_to_tokens.get(), nullptr);
  EXPECT_EQ(*c.static_tables.deferred_internal_token_to_tokens.get(), (Groups{{4}}));

  EXPECT_EQ(b.token_bytes, a.token_bytes);
  EXPECT_TRUE(a.end_tokens.empty());
}

TEST(Constraint, SmallRecordsRoundTrip) {
  std::vector<std::uint8_t> bytes;
  base::RecordWriter out(bytes);
  LateGrammarSlot{"json::value", 7}.write_record(out);
  SpecialTokenTerminal{3, 9}.write_record(out);
  base::RecordReader in(bytes);
  EXPECT_EQ(*LateGrammarSlot::read_record(in), (LateGrammarSlot{"json::value", 7}));
  EXPECT_EQ(*SpecialTokenTerminal::read_record(in), (SpecialTokenTerminal{3, 9}));
  EXPECT_EQ(in.remaining(), 0u);
  base::RecordReader truncated(std::span<const std::uint8_t>(bytes).first(10));
  EXPECT_FALSE(LateGrammarSlot::read_record(truncated));
}

TEST(Constraint, AssemblyFromRuntimeParts) {
  const vocab::Vocab vocab = vocab::Vocab::create({{4, ""}, {1, "a"}, {2, ""}});
  DynamicRuntimeParts parts;
  parts.table = glr::GLRTable();
  parts.token_bytes = vocab.shared_entries();
  Constraint without_vocab = constraint_from_runtime_parts(parts, artifact::DynamicMaskVocab(), nullptr);
  EXPECT_EQ(std::vector<std::uint32_t>(without_vocab.empty_byte_token_ids.begin(),
                                       without_vocab.empty_byte_token_ids.end()),
            (std::vector<std::uint32_t>{2, 4}));
  EXPECT_EQ(without_vocab.runtime_backend, ConstraintRuntimeBackend::Dynamic);
  EXPECT_TRUE(without_vocab.composition.composition_link_metadata_materialized);
  Constraint with_vocab = constraint_from_runtime_parts(parts, artifact::DynamicMaskVocab(), &vocab);
  EXPECT_TRUE(with_vocab.empty_byte_token_ids.shares_storage_with(vocab_empty_byte_token_ids(vocab)));

  // Equal contents are not enough: the inventory must be the vocabulary's own.
  const vocab::Vocab twin = vocab::Vocab::create({{4, ""}, {1, "a"}, {2, ""}});
  EXPECT_THROW(constraint_from_runtime_parts(parts, artifact::DynamicMaskVocab(), &twin), InternalInvariantViolation);
  parts.terminal_exprs = std::make_shared<const std::vector<lexer::Expr>>(1);
  EXPECT_THROW(constraint_from_runtime_parts(parts, artifact::DynamicMaskVocab(), nullptr), InternalInvariantViolation);
}

TEST(Constraint, LrRoutingNeedsTheTable) {
  Constraint c;
  EXPECT_THROW(c.parser_has_controls(), InternalInvariantViolation);
  EXPECT_THROW(c.rebuild_dynamic_runtime_caches(), InternalInvariantViolation);
  EXPECT_THROW(c.set_composition_start_nullable(true), InternalInvariantViolation);
  c.table.table = glr::GLRTable();
  c.table.table->num_states = 2;
  c.table.table->num_terminals = 3;
  c.table.table->advance = {base::BitSet(4)};  // not one row per state
  EXPECT_EQ(c.parser_advance_row(0), nullptr);
  c.table.table->control_terminals = {2};
  EXPECT_TRUE(c.parser_is_control_terminal(2));

  glr::GLRTable& table = *c.table.table;
  table.rules = {grammar::Rule{0, {}}};
  table.nonterminal_display_names = {"start"};
  c.set_composition_start_nullable(true);
  c.set_composition_start_nullable(true);
  EXPECT_TRUE(table.embedded_start_nullable());
  EXPECT_EQ(table.nonterminal_display_names[0].size(), 5u + 32u);
  c.set_composition_start_nullable(false);
  EXPECT_EQ(table.nonterminal_display_names[0], "start");
}

}  // namespace
}  // namespace quenlor::runtime
