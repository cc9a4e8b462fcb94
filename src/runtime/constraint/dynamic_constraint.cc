// Assembly of dynamic constraints: the parts of one compiled alternative
// become an unfinalized `Constraint` on the retained-LR road; alternatives
// join into one `DynamicConstraint`.
#include "runtime/constraint/dynamic_constraint.h"

#include "quenlor/invariant/invariant.h"
#include "runtime/constraint/token_queries.h"

namespace quenlor::runtime {

Constraint constraint_from_runtime_parts(DynamicRuntimeParts parts, artifact::DynamicMaskVocab mask_vocab,
                                         const vocab::Vocab* vocab) {
  if (parts.terminal_exprs) {
    const auto& exprs = *parts.terminal_exprs;
    if (exprs == nullptr || exprs->size() != parts.tokenizer.num_terminals()) {
      fail_internal_invariant(
          "dynamic payload terminal expressions must match tokenizer terminal count: expected " +
          std::to_string(parts.tokenizer.num_terminals()) + " expressions, got " +
          std::to_string(exprs == nullptr ? 0 : exprs->size()));
    }
    parts.tokenizer.set_exprs(exprs);
  }
  if (parts.token_bytes == nullptr) parts.token_bytes = std::make_shared<const vocab::VocabEntries>();

  Table<std::uint32_t> empty_byte_ids;
  if (vocab != nullptr) {
    if (vocab->shared_entries() != parts.token_bytes) {
      fail_internal_invariant("compiled dynamic payload must retain its source vocabulary byte inventory");
    }
    empty_byte_ids = vocab_empty_byte_token_ids(*vocab);
  } else {
    std::vector<std::uint32_t> ids;
    const vocab::VocabEntries& entries = *parts.token_bytes;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries.bytes_at(i).empty()) ids.push_back(entries.id_at(i));
    }
    empty_byte_ids = Table<std::uint32_t>(std::move(ids));
  }

  Constraint constraint;
  constraint.tokenizer = std::make_shared<const lexer::Tokenizer>(std::move(parts.tokenizer));
  constraint.table.table = std::move(parts.table);
  constraint.terminal_display_names = std::move(parts.terminal_display_names);
  constraint.ignore_terminal = parts.ignore_terminal;
  constraint.ignore_expr = std::move(parts.ignore_expr);
  constraint.direct_regular_automaton = std::move(parts.direct_regular_automaton);
  constraint.special_token_terminals = std::move(parts.special_token_terminals);
  std::sort(constraint.special_token_terminals.begin(), constraint.special_token_terminals.end(),
            [](const SpecialTokenTerminal& a, const SpecialTokenTerminal& b) {
              return std::pair(a.token_id, a.terminal_id) < std::pair(b.token_id, b.terminal_id);
            });
  constraint.token_bytes = std::move(parts.token_bytes);
  constraint.dynamic_tables.dynamic_mask_vocab = std::move(mask_vocab);
  constraint.empty_byte_token_ids = std::move(empty_byte_ids);
  constraint.end_tokens = Table<std::uint32_t>(std::vector<std::uint32_t>{});
  constraint.runtime_backend = ConstraintRuntimeBackend::Dynamic;
  // Read from the tokenizer: the byte-stepping commit rules refuse lexers
  // with epsilon edges, and nothing guarantees a rebuild runs before them.
  constraint.tokenizer_has_epsilon_transitions = constraint.tokenizer->has_epsilon_transitions();
  constraint.static_tables.possible_matches_complete = false;
  constraint.parser_runtime_caches_prebuilt = false;
  constraint.composition.composition_link_metadata_materialized = true;
  return constraint;
}

DynamicConstraint::DynamicConstraint(Constraint primary) {
  constraints_.push_back(std::make_shared<Constraint>(std::move(primary)));
  composition_grammars_.emplace_back();
  composition_summaries_.emplace_back();
}

namespace {

constexpr const char* kEmptyUnion = "dynamic union requires at least one alternative";

// The constraint itself when nobody else holds it, else a copy.
Constraint take_constraint(std::shared_ptr<Constraint> held) {
  if (held.use_count() == 1) return std::move(*held);
  return *held;
}

}  // namespace

DynamicConstraint DynamicConstraint::from_constraints(std::vector<Constraint> constraints) {
  if (constraints.empty()) fail_internal_invariant(kEmptyUnion);
  DynamicConstraint joined;
  for (Constraint& constraint : constraints) {
    joined.constraints_.push_back(std::make_shared<Constraint>(std::move(constraint)));
    joined.composition_grammars_.emplace_back();
    joined.composition_summaries_.emplace_back();
  }
  return joined;
}

DynamicConstraint DynamicConstraint::from_alternatives(std::vector<DynamicConstraint> parts) {
  if (parts.empty()) fail_internal_invariant(kEmptyUnion);
  DynamicConstraint joined;
  if (parts.size() == 1) joined.external_vocab_artifact_ = std::move(parts.front().external_vocab_artifact_);
  for (DynamicConstraint& part : parts) {
    for (std::size_t i = 0; i < part.constraints_.size(); ++i) {
      joined.constraints_.push_back(std::move(part.constraints_[i]));
      joined.composition_grammars_.push_back(std::move(part.composition_grammars_[i]));
      joined.composition_summaries_.push_back(std::move(part.composition_summaries_[i]));
    }
  }
  return joined;
}

Constraint DynamicConstraint::into_constraint() && {
  if (constraints_.size() != 1) fail_internal_invariant("a union dynamic constraint cannot be converted to one Constraint");
  return take_constraint(std::move(constraints_.front()));
}

std::vector<Constraint> DynamicConstraint::into_constraints() && {
  std::vector<Constraint> out;
  out.reserve(constraints_.size());
  for (std::shared_ptr<Constraint>& held : constraints_) out.push_back(take_constraint(std::move(held)));
  return out;
}

void DynamicConstraint::set_composition_grammar(grammar::GrammarDef grammar,
                                                std::optional<CompositionGrammarSummary> summary) {
  external_vocab_artifact_.reset();
  if (composition_grammars_.size() != 1) {
    fail_internal_invariant("assertion `left == right` failed\n  left: " + std::to_string(composition_grammars_.size()) +
                            "\n right: 1");
  }
  composition_grammars_.front() = std::move(grammar);
  composition_summaries_.front() = std::move(summary);
}

std::optional<std::uint32_t> DynamicConstraint::max_original_token_id() const {
  std::optional<std::uint32_t> largest;
  for (const std::shared_ptr<Constraint>& constraint : constraints_) {
    const std::optional<std::uint32_t> own = runtime::max_original_token_id(*constraint);
    if (own.has_value() && (!largest.has_value() || *own > *largest)) largest = own;
  }
  return largest;
}

std::size_t DynamicConstraint::mask_len() const { return mask_words_for(max_original_token_id()); }

DynamicConstraint DynamicConstraint::from_parts_with_dynamic_vocab_backend_unfinalized(
    bool retained_lr, glr::GLRTable table, std::vector<std::string> terminal_display_names,
    lexer::Tokenizer tokenizer, std::optional<grammar::DirectRegularAutomaton> direct_regular_automaton,
    bool has_ignore, std::uint32_t ignore_terminal, std::vector<SpecialTokenTerminal> special_token_terminals,
    const vocab::Vocab& vocab, artifact::DynamicMaskVocab mask_vocab) {
  if (!retained_lr) fail_internal_invariant("the template parser road of dynamic constraints is not available");
  DynamicRuntimeParts parts;
  const auto& exprs = tokenizer.exprs();
  if (has_ignore && exprs != nullptr && ignore_terminal < exprs->size()) parts.ignore_expr = (*exprs)[ignore_terminal];
  if (exprs != nullptr) parts.terminal_exprs = std::make_shared<const std::vector<lexer::Expr>>(*exprs);
  parts.tokenizer = std::move(tokenizer);
  parts.table = std::move(table);
  parts.terminal_display_names = std::move(terminal_display_names);
  parts.direct_regular_automaton = std::move(direct_regular_automaton);
  parts.special_token_terminals = std::move(special_token_terminals);
  if (has_ignore) parts.ignore_terminal = ignore_terminal;
  parts.token_bytes = vocab.shared_entries();

  Constraint constraint = constraint_from_runtime_parts(std::move(parts), std::move(mask_vocab), &vocab);
  constraint.composition.late_bind_vocab.get_or_init([&] { return vocab; });
  if (!constraint.table.table) fail_internal_invariant("retained LR constructor must retain its LR table");
  return DynamicConstraint(std::move(constraint));
}

Constraint& DynamicConstraint::constraint_mut(std::size_t i) {
  external_vocab_artifact_.reset();
  std::shared_ptr<Constraint>& slot = constraints_.at(i);
  if (slot.use_count() > 1) slot = std::make_shared<Constraint>(*slot);
  return *slot;
}

std::optional<Error> DynamicConstraint::attach_late_grammar_placeholders(
    const std::vector<std::pair<std::uint32_t, std::string>>& placeholders) {
  external_vocab_artifact_.reset();
  std::vector<std::vector<LateGrammarSlot>> slots(constraints_.size());
  for (std::size_t i = 0; i < constraints_.size(); ++i) {
    for (const auto& [token, name] : placeholders) {
      std::optional<std::uint32_t> terminal;
      for (const SpecialTokenTerminal& special : constraints_[i]->special_token_terminals) {
        if (special.token_id != token) continue;
        if (terminal) {
          return Error::compilation("compiled QLOR external subgrammar " + debug_quote(name) +
                                    " has multiple hidden linker terminals");
        }
        terminal = special.terminal_id;
      }
      if (terminal) slots[i].push_back(LateGrammarSlot{name, *terminal});
    }
  }
  for (std::size_t i = 0; i < constraints_.size(); ++i) constraint_mut(i).composition.late_grammar_slots = std::move(slots[i]);
  return std::nullopt;
}

}  // namespace quenlor::runtime
