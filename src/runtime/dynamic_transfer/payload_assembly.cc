#include "runtime/dynamic_transfer/payload_assembly.h"

#include <algorithm>

#include "quenlor/grammar/token_id_limit.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"
#include "runtime/artifact/slices/slice_leftovers.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/wire_records/template_proofs.h"
#include "runtime/dynamic_transfer/transfer_metadata.h"
#include "runtime/load/virtual_runtimes.h"

namespace quenlor::runtime::dynamic_transfer {
// Named, not anonymous: unity batches share one translation unit.
namespace payload_assembly_steps {

Error serialization(std::string message) { return Error::serialization(std::move(message)); }

// What each version adds to the plain assembly of its alternatives.
struct Steps {
  bool restore_virtual_runtimes = false;  // 15 and later
  bool replace_slots = false;             // 14, 16 and later
  bool observation_classes = false;       // 17 and later
  bool quotient_rows = false;             // 20
};

Steps steps_of(std::uint16_t version) {
  Steps s;
  s.restore_virtual_runtimes = version >= 15;
  s.replace_slots = version == 14 || version >= 16;
  s.observation_classes = version >= 17;
  s.quotient_rows = version == 20;
  return s;
}

// The stored terminal ids must name the tokenizer's terminals. Special
// tokens are checked in the order the assembly sorts them into.
std::optional<std::string> check_terminal_ids(const DynamicPayloadAlternative& a, bool with_slots) {
  const DynamicConstraintPayloadV2& p = a.payload;
  std::vector<SpecialTokenTerminal> special = p.special_token_terminals;
  std::sort(special.begin(), special.end(), [](const SpecialTokenTerminal& x, const SpecialTokenTerminal& y) {
    return std::pair(x.token_id, x.terminal_id) < std::pair(y.token_id, y.terminal_id);
  });
  const std::optional<std::string> bad = stored_terminal_ids_fault(
      {.table = p.table,
       .tokenizer = p.tokenizer,
       .display_names = p.terminal_display_names.size(),
       .ignore_terminal = p.ignore_terminal,
       .special_token_terminals = special,
       .late_grammar_slots = with_slots ? std::span<const LateGrammarSlot>(a.late_grammar_slots)
                                        : std::span<const LateGrammarSlot>(),
       .direct_regular_automaton = p.direct_regular_automaton});
  if (bad) return "dynamic payload does not match its tokenizer: " + *bad;
  return std::nullopt;
}

// One alternative's constraint, assembled and ready to start.
Result<Constraint> assemble_alternative(DynamicPayloadAlternative a, artifact::DynamicMaskVocab mask_vocab,
                                        const Steps& steps, const lexer::TerminalQuotientList* quotients,
                                        std::uint64_t max_token_id) {
  DynamicConstraintPayloadV2& p = a.payload;
  if (std::optional<std::string> bad = check_terminal_ids(a, steps.replace_slots)) {
    return Unexpected(serialization(std::move(*bad)));
  }
  // Masks and per-token tables are dense over ids: an id no compile takes
  // would size them by itself.
  if (std::optional<std::string> over =
          grammar::token_id_over_limit(p.token_bytes->ids(), "vocabulary token ID", max_token_id)) {
    return Unexpected(serialization("resource limit exceeded: " + *over));
  }
  std::vector<std::uint32_t> special_ids;
  for (const SpecialTokenTerminal& s : p.special_token_terminals) special_ids.push_back(s.token_id);
  if (std::optional<std::string> over = grammar::token_id_over_limit(special_ids, "special token ID", max_token_id)) {
    return Unexpected(serialization("resource limit exceeded: " + *over));
  }
  std::shared_ptr<const std::vector<lexer::Expr>> exprs;
  if (p.terminal_exprs) exprs = std::make_shared<const std::vector<lexer::Expr>>(std::move(*p.terminal_exprs));
  if (steps.restore_virtual_runtimes && !a.virtual_runtime_metadata.empty()) {
    if (std::optional<std::string> bad = load::restore_loaded_virtual_runtimes(
            p.tokenizer, exprs, a.virtual_runtime_metadata, ConstraintRuntimeBackend::Dynamic)) {
      return Unexpected(serialization(std::move(*bad)));
    }
  }
  if (exprs && exprs->size() != p.tokenizer.num_terminals()) {
    return Unexpected(serialization("dynamic payload terminal expressions must match tokenizer terminal count: expected " +
                                    std::to_string(p.tokenizer.num_terminals()) + " expressions, got " +
                                    std::to_string(exprs->size())));
  }
  DynamicRuntimeParts parts;
  parts.tokenizer = std::move(p.tokenizer);
  if (exprs) parts.terminal_exprs = std::move(exprs);
  parts.table = std::move(p.table);
  parts.terminal_display_names = std::move(p.terminal_display_names);
  parts.ignore_terminal = p.ignore_terminal;
  parts.ignore_expr = std::move(p.ignore_expr);
  parts.direct_regular_automaton = std::move(p.direct_regular_automaton);
  parts.special_token_terminals = std::move(p.special_token_terminals);
  parts.token_bytes = std::move(p.token_bytes);
  Constraint constraint = constraint_from_runtime_parts(std::move(parts), std::move(mask_vocab), nullptr);
  if (steps.replace_slots) constraint.composition.late_grammar_slots = std::move(a.late_grammar_slots);
  if (steps.observation_classes) {
    if (std::optional<std::string> bad =
            restore_terminal_observation_classes(constraint, std::move(a.terminal_observation_classes))) {
      return Unexpected(serialization(std::move(*bad)));
    }
  }
  if (quotients != nullptr) {
    if (std::optional<std::string> bad = restore_projected_terminal_quotients(constraint, *quotients)) {
      return Unexpected(serialization(std::move(*bad)));
    }
  }
  constraint.rebuild_dynamic_runtime_caches();
  return constraint;
}

// Whether `loaded` holds exactly the tokens of `replaced`, each with equal
// bytes.
bool same_vocabulary(const Constraint& replaced, const Constraint& loaded) {
  if (token_bytes_count(replaced) != token_bytes_count(loaded)) return false;
  const vocab::VocabEntries& entries = *replaced.token_bytes;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::optional<std::string_view> bytes = lookup_token_bytes(loaded, entries.id_at(i));
    if (!bytes || *bytes != entries.bytes_at(i)) return false;
  }
  return true;
}

// The version-20 completion of one constraint: a whole replacement when
// the alternative carries one, then its boundary trigger.
std::optional<Error> complete_v20(Constraint& constraint, DynamicPayloadAlternative& a,
                                  const RecursiveArtifactLoader& load) {
  if (a.recursive_artifact) {
    const bool prepared = constraint.dynamic_tables.dynamic_mask_vocab.projected_terminal_quotients_prepared();
    lexer::TerminalQuotientList quotients = constraint.dynamic_tables.dynamic_mask_vocab.projected_terminal_quotients_for_artifact();
    Result<Constraint> loaded = load(*a.recursive_artifact);
    if (!loaded) return std::move(loaded.error());
    if (!same_vocabulary(constraint, *loaded)) {
      return serialization("recursive dynamic alternative artifact targets a different vocabulary");
    }
    constraint = std::move(*loaded);
    if (prepared) {
      if (std::optional<std::string> bad = restore_projected_terminal_quotients(constraint, std::move(quotients))) {
        return serialization(std::move(*bad));
      }
    }
  }
  constraint.composition.boundary_trigger = trigger_from_wire(std::move(a.boundary_trigger));
  return std::nullopt;
}

// The shared dynamic-mask vocabulary of versions 18 and 20, checked against
// the alternatives' token bytes.
Result<std::optional<artifact::DynamicMaskVocab>> shared_mask_vocab(DynamicPayload& payload) {
  if (!payload.dynamic_mask_vocab) return std::optional<artifact::DynamicMaskVocab>();
  const std::vector<DynamicPayloadAlternative>& alts = payload.alternatives;
  for (std::size_t i = 1; i < alts.size(); ++i) {
    if (*alts[i].payload.token_bytes != *alts[0].payload.token_bytes) {
      return Unexpected(
          serialization("dynamic artifact shares a vocabulary index across alternatives with different token bytes"));
    }
  }
  load::StoredVocabIndex& index = *payload.dynamic_mask_vocab;
  if (alts.empty()) return std::optional<artifact::DynamicMaskVocab>();
  Constraint holder;
  holder.token_bytes = alts[0].payload.token_bytes;
  // A grammar-quotiented index without stored slices takes its slice tables
  // from a full vocabulary of the same token bytes, as its compile did.
  artifact::SharedDynamicMaskVocab full;
  if (index.grammar_quotiented && index.slices.empty()) {
    std::vector<std::pair<vocab::TokenId, std::string>> pairs;
    for_each_token_bytes(holder, [&](std::uint32_t id, std::string_view bytes) { pairs.emplace_back(id, std::string(bytes)); });
    full = artifact::prepared_llg_dynamic_vocab(vocab::Vocab::create(std::move(pairs)));
  }
  const bool quotiented = index.grammar_quotiented;
  Expected<artifact::DynamicMaskVocab, std::string> built =
      load::mask_vocab_from_index(std::move(index), holder, full.get());
  if (!built) return Unexpected(serialization(std::move(built.error())));
  // Any other index stores no slices: the ones its compile took from the
  // vocabulary's own tables, word slice included, since the runtime's own
  // preparation would leave that one out.
  if (!quotiented) {
    prepare_llg_slice_leftovers(*token_bytes_entries(holder), *built, SliceLeftoverSwitches::for_vocabulary_from_env());
  }
  return std::optional<artifact::DynamicMaskVocab>(std::move(*built));
}

}  // namespace payload_assembly_steps

Result<DynamicConstraint> assemble_dynamic_payload(DynamicPayload payload, const RecursiveArtifactLoader& load) {
  using namespace payload_assembly_steps;
  const std::uint16_t version = payload.version;
  if (payload.vocab_eos_token) {
    return Unexpected(serialization(
        "legacy dynamic constraint artifact embeds Vocab-level EOS semantics; rebuild it with grammar-level end tokens"));
  }
  const Steps steps = steps_of(version);
  const std::uint64_t max_token_id = grammar::vocab_max_token_id();
  Result<std::optional<artifact::DynamicMaskVocab>> shared = shared_mask_vocab(payload);
  if (!shared) return Unexpected(std::move(shared.error()));
  std::vector<Constraint> constraints;
  constraints.reserve(payload.alternatives.size());
  // Version 20 completes the union only once every alternative assembled.
  std::vector<DynamicPayloadAlternative> completions;
  for (DynamicPayloadAlternative& a : payload.alternatives) {
    artifact::DynamicMaskVocab mask_vocab;
    if (*shared) {
      mask_vocab = (*shared)->fresh_runtime_instance();
      mask_vocab.inherit_dynamic_lexer_metadata_from(**shared);
    }
    lexer::TerminalQuotientList rows = std::move(a.projected_terminal_quotients);
    DynamicPayloadAlternative& completion = completions.emplace_back();
    completion.boundary_trigger = std::move(a.boundary_trigger);
    completion.recursive_artifact = std::move(a.recursive_artifact);
    Result<Constraint> constraint = assemble_alternative(std::move(a), std::move(mask_vocab), steps,
                                                         steps.quotient_rows ? &rows : nullptr, max_token_id);
    if (!constraint) return Unexpected(std::move(constraint.error()));
    constraints.push_back(std::move(*constraint));
  }
  if (version == 20) {
    for (std::size_t i = 0; i < constraints.size(); ++i) {
      if (std::optional<Error> bad = complete_v20(constraints[i], completions[i], load)) {
        return Unexpected(std::move(*bad));
      }
    }
  }
  if (constraints.empty()) return Unexpected(serialization("dynamic union artifact has no alternatives"));
  return DynamicConstraint::from_constraints(std::move(constraints));
}

}  // namespace quenlor::runtime::dynamic_transfer
