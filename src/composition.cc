#include "composition.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <set>
#include <span>
#include <string_view>
#include <utility>

#include "compiler/boundary/candidates/composition.h"
#include "compiler/boundary/candidates/root_calls.h"
#include "compiler/boundary/candidates/summary.h"
#include "compiler/boundary/candidates/tail.h"
#include "compiler/boundary/candidates/trigger.h"
#include "compiler/import/static_import.h"
#include "compiler/switches.h"
#include "compiler/composition/template_boundary_install.h"
#include "quenlor/grammar/grammar_def.h"
#include "quenlor/grammar/named_grammar.h"
#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/constraint/composition/link_compose.h"
#include "runtime/constraint/composition/placeholder_token_domain.h"
#include "runtime/constraint/mask_plan.h"
#include "runtime/parser_backend/embedding.h"
#include "runtime/parser_backend/link_grammar.h"
#include "runtime/save/composition_metadata.h"

namespace quenlor {
namespace {

Error lr_backed_refusal() { return Error::compilation(kLrBackedComposition); }

bool names_a_slot(const runtime::Constraint& parent, const ChildList& children) {
  return std::any_of(children.begin(), children.end(), [&](const auto& child) {
    return std::any_of(parent.composition.late_grammar_slots.begin(), parent.composition.late_grammar_slots.end(),
                       [&](const runtime::LateGrammarSlot& slot) { return slot.name == child.first; });
  });
}

// The composition's own summary, deferred to its first reader when it can
// be (only the composite fingerprint is taken now); else the R2 tail of the
// parent with each child at its slots, the R1 tail when R2 has none,
// installed at once. Neither: no summary, every token stays a candidate.
std::optional<Error> attach_composition_summary(
    const runtime::Constraint& composed, const Vocab& vocab,
    std::span<const std::optional<compiler::boundary_candidates::BoundaryFingerprintForQuery>> prints) {
  namespace bc = compiler::boundary_candidates;
  if (composed.template_parser == nullptr || composed.template_link_grammar == nullptr) return std::nullopt;
  const runtime::StaticDynamicOverlayMetadata& overlay = *composed.composition.static_dynamic_overlay;
  std::vector<std::shared_ptr<const runtime::Constraint>> components;
  for (const runtime::SegmentedParserComponent& component : overlay.segmented_parser_components) {
    components.push_back(component.constraint);
  }
  if (components.empty()) return std::nullopt;
  // Slot list i holds the parent terminals bound to component i + 1, in the
  // order the links were made (child by child, each in slot order).
  std::vector<std::vector<std::uint32_t>> slots(components.size() - 1);
  for (const glr::ScopedSubgrammarLink& link : overlay.segmented_parser_links) {
    if (link.parent_component == 0 && link.child_component >= 1 && link.child_component < components.size()) {
      slots[link.child_component - 1].push_back(link.slot_terminal);
    }
  }
  if (bc::defer_composition_boundary_candidate_summary_with_queries(composed, vocab, components, slots, prints)) {
    return std::nullopt;
  }
  std::vector<bc::BoundChild> pairs;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    for (const std::uint32_t t : slots[i]) pairs.emplace_back(t, components[i + 1].get());
  }
  std::optional<bc::CompositionCandidateIds> found = bc::composition_candidate_ids(*components[0], pairs, vocab);
  if (!found) return std::nullopt;
  if (std::optional<std::string> failure =
          bc::install_precomputed_boundary_candidate_ids(composed, vocab, std::move(found->ids), found->widened)) {
    return Error::compilation(std::move(*failure));
  }
  return std::nullopt;
}

// Each component's persisted boundary candidates on its shard (the overlay's
// copy and the component's share one list); none where a component keeps
// no usable summary. Components are fingerprinted once, for the root call
// refinement: the parent keeps only the tokens that can carry its text into
// a call of a child at the root. That refinement needs flat components and
// children whose start is not nullable, and is left out where a component
// skips or ignores terminals (whether those are erasable across components
// is not decided here). Then the composition's own summary.
std::optional<Error> attach_candidate_tokens(runtime::Constraint& composed, const Vocab& vocab) {
  namespace bc = compiler::boundary_candidates;
  if (!composed.composition.static_dynamic_overlay) return std::nullopt;
  runtime::StaticDynamicOverlayMetadata& overlay = *composed.composition.static_dynamic_overlay;
  auto& components = overlay.segmented_parser_components;
  std::vector<std::optional<bc::BoundaryFingerprintForQuery>> prints;
  std::vector<std::optional<std::vector<std::uint32_t>>> ids;
  for (const runtime::SegmentedParserComponent& component : components) {
    const runtime::Constraint& c = *component.constraint;
    auto print = bc::fingerprint_for_constraint_with_component_queries(c, vocab);
    prints.push_back(print ? std::optional(bc::BoundaryFingerprintForQuery{&c, &vocab, *print}) : std::nullopt);
    ids.push_back(bc::persisted_boundary_candidate_ids(c, vocab));
  }
  const auto& links = overlay.segmented_parser_links;
  const bool flat = std::none_of(components.begin(), components.end(), [](const runtime::SegmentedParserComponent& c) {
    return c.constraint->template_parser && c.constraint->template_parser->composition;
  });
  const bool nullable_child = std::any_of(links.begin(), links.end(), [](const glr::ScopedSubgrammarLink& l) {
    return l.child_start_nullable;
  });
  const bool quiet = std::all_of(components.begin(), components.end(), [](const runtime::SegmentedParserComponent& c) {
    return !c.constraint->ignore_terminal && c.constraint->parser_skip_terminals().empty();
  });
  if (flat && !nullable_child && quiet && !components.empty() && ids[0]) {
    std::vector<const runtime::Constraint*> children;
    for (std::size_t k = 1; k < components.size(); ++k) children.push_back(components[k].constraint.get());
    std::vector<std::uint32_t> calls;
    for (const glr::ScopedSubgrammarLink& l : links) calls.push_back(l.slot_terminal);
    auto root = compiler::boundary_tail::build_root_call_candidates_with_queries(
        *components[0].constraint, children, calls, vocab, prints[0] ? &*prints[0] : nullptr,
        std::span(prints).subspan(1), compiler::BoundarySettings::read());
    if (root) {
      const std::size_t reusable = ids[0]->size();
      std::vector<std::uint32_t> kept;
      std::set_intersection(ids[0]->begin(), ids[0]->end(), root->candidates.begin(), root->candidates.end(),
                            std::back_inserter(kept));
      ids[0] = std::move(kept);
      if (compiler::profile_compile_summary_set()) {
        std::fprintf(stderr,
                     "[quenlor/profile][native_link_root_call_proof] reusable=%zu filtered=%zu summary_ms=%.3f "
                     "map_ms=%.3f\n",
                     reusable, ids[0]->size(), root->summary_ms, root->map_ms);
      }
    }
  }
  for (std::size_t k = 0; k < components.size(); ++k) {
    if (!ids[k]) continue;
    auto shared = std::make_shared<const std::vector<std::uint32_t>>(std::move(*ids[k]));
    if (components[k].boundary) components[k].boundary->candidate_tokens = shared;
    if (k < overlay.segmented_boundary_shards.size()) overlay.segmented_boundary_shards[k].candidate_tokens = shared;
  }
  std::optional<Error> failure = attach_composition_summary(composed, vocab, prints);
  // Linking planned the route before the shards had their lists, and the
  // plan's key does not see them: planned again, a fresh composition takes
  // the road it takes once saved and loaded.
  composed.mask_route = runtime::plan_mask_route(composed);
  return failure;
}

}  // namespace

const runtime::Constraint* CompiledChild::borrowed_constraint() const {
  const auto* borrowed = std::get_if<const runtime::Constraint*>(&value_);
  return borrowed != nullptr ? *borrowed : nullptr;
}

std::vector<runtime::Constraint> CompiledChild::into_constraints() && {
  std::vector<runtime::Constraint> constraints;
  if (const runtime::Constraint* borrowed = borrowed_constraint()) {
    constraints.push_back(*borrowed);
  } else {
    constraints.push_back(std::move(std::get<runtime::Constraint>(value_)));
  }
  return constraints;
}

namespace {

bool root_derives_nothing(std::span<const grammar::Rule> rules, std::uint32_t root) {
  const std::vector<bool> productive = grammar::productive_rules(rules, {});
  for (std::size_t r = 0; r < rules.size(); ++r) {
    if (productive[r] && rules[r].lhs == root) return false;
  }
  return true;
}

}  // namespace

bool has_no_sentence(const runtime::Constraint& constraint) {
  if (const runtime::parser_backend::LinkGrammar* link = constraint.template_link_grammar.get()) {
    // The empty text may be kept as a mark on the root rather than a rule.
    if (link->root_nullable || link->root_has_empty_rule || !link->flat) return false;
    return root_derives_nothing(*link->flat->rules, link->root_nonterminal);
  }
  // A retained LR table: its first rule takes the root to the start.
  if (!constraint.table.table) return false;
  const std::vector<grammar::Rule>& rules = constraint.table.table->rules;
  if (rules.empty() || rules[0].rhs.size() != 1 || !rules[0].rhs[0].is_nonterminal()) return false;
  if (constraint.table.table->embedded_start_nullable()) return false;
  return root_derives_nothing(rules, rules[0].rhs[0].id);
}

bool is_native_template_component(const runtime::Constraint& constraint) {
  return constraint.template_parser != nullptr && !constraint.table.table.has_value();
}

std::optional<runtime::Constraint> native_copy(const runtime::Constraint& constraint) {
  if (constraint.template_parser != nullptr || !constraint.table.table) return std::nullopt;
  runtime::Constraint copy = constraint;
  if (copy.install_template_parser_from_compile()) return std::nullopt;
  return copy;
}

// Both read the composition overlay at every depth: a composed child may
// itself be composed.
bool requires_dynamic_boundary(const runtime::Constraint& constraint) {
  return !compiler::boundary_tail::visit_component_tree(constraint, [](const runtime::Constraint& c) {
    if (c.tokenizer != nullptr && c.tokenizer->has_virtual_runtime()) return false;
    if (!c.composition.static_dynamic_overlay) return true;
    const auto& links = c.composition.static_dynamic_overlay->segmented_parser_links;
    return std::none_of(links.begin(), links.end(),
                        [](const glr::ScopedSubgrammarLink& link) { return link.child_start_nullable; });
  });
}

bool retains_dynamic_component(const runtime::Constraint& constraint) {
  return !compiler::boundary_tail::visit_component_tree(constraint, [](const runtime::Constraint& c) {
    return c.runtime_backend != runtime::ConstraintRuntimeBackend::Dynamic;
  });
}

Result<bool> select_supported_boundary(const runtime::Constraint& parent, const ChildList& children) {
  const bool all_native = is_native_template_component(parent) &&
                          std::all_of(children.begin(), children.end(),
                                      [](const auto& child) { return is_native_template_component(*child.second); });
  if (!all_native) return Unexpected(lr_backed_refusal());
  if (requires_dynamic_boundary(parent)) return true;
  for (const auto& [name, child] : children) {
    Expected<bool, std::string> nullable = child->composition_start_nullable();
    if (!nullable) return Unexpected(Error::compilation(std::move(nullable.error())));
    if (*nullable || requires_dynamic_boundary(*child)) return true;
  }
  return false;
}

Result<runtime::Constraint> collapse_dynamic_alternatives(std::vector<runtime::Constraint> alternatives,
                                                          const Vocab& vocab, bool dynamic_boundary) {
  if (alternatives.empty()) return Unexpected(Error::compilation("external grammar realization has no alternatives"));
  if (alternatives.size() == 1) return std::move(alternatives.front());
  // A generated parent that chooses one alternative, each an external grammar.
  std::string source = "qlor 1;\nstart start;\n";
  std::string body;
  ChildList children;
  for (std::size_t k = 0; k < alternatives.size(); ++k) {
    const std::string name = "alternative_" + std::to_string(k);
    source += "extern grammar " + name + ";\n";
    body += (k == 0 ? "" : " | ") + name;
    children.emplace_back(name, std::make_shared<const runtime::Constraint>(std::move(alternatives[k])));
  }
  source += "nt start = " + body + ";\n";
  alternatives.clear();
  Result<runtime::Constraint> parent = compiler::compile_static_qlor_with_open_subgrammars(vocab, source, {}, {});
  if (!parent) return Unexpected(std::move(parent.error()));
  Result<runtime::Constraint> composed = compose_named_children(std::move(*parent), children, vocab, dynamic_boundary);
  if (!composed) return composed;
  // Slots left open inside an alternative are the realization's own.
  for (runtime::LateGrammarSlot& slot : composed->composition.late_grammar_slots) {
    const std::size_t dot = slot.name.find('.');
    if (dot != std::string::npos && slot.name.compare(0, 12, "alternative_") == 0 && dot >= 12) {
      slot.name = slot.name.substr(dot + 1);
    }
  }
  return composed;
}

Result<ChildList> prepare_compiled_children(CompiledChildren children, const Vocab& vocab, bool dynamic_boundary) {
  ChildList prepared;
  prepared.reserve(children.size());
  for (auto& [name, child] : children) {
    std::vector<runtime::Constraint> constraints = std::move(child).into_constraints();
    if (!std::all_of(constraints.begin(), constraints.end(), is_native_template_component)) {
      return Unexpected(lr_backed_refusal());
    }
    Result<runtime::Constraint> collapsed =
        collapse_dynamic_alternatives(std::move(constraints), vocab, dynamic_boundary);
    if (!collapsed) return Unexpected(std::move(collapsed.error()));
    collapsed->end_tokens = runtime::Table<std::uint32_t>(std::vector<std::uint32_t>{});
    // A loaded child's composition metadata is decoded before it is
    // composed: its link fields for a dynamic boundary, all of it (the kept
    // parser templates too) for a static one.
    Expected<void, std::string> decoded =
        dynamic_boundary ? runtime::save::materialize_composition_link_metadata_for_compilation(*collapsed)
                         : runtime::save::materialize_composition_metadata_for_compilation(*collapsed);
    if (!decoded) return Unexpected(Error::compilation(std::move(decoded.error())));
    prepared.emplace_back(name, std::make_shared<const runtime::Constraint>(std::move(*collapsed)));
  }
  return prepared;
}

// The static boundaries, installed on a copy. Nothing reads them yet (the
// composition's masks and commits take its exact path either way), so a
// composition they cannot be built for (a budget, an exclusion the walks
// cannot complete) keeps its exact path, as before they existed, instead of
// failing; a broken invariant still fails it.
std::optional<Error> install_boundaries_or_keep_exact(runtime::Constraint& composed, const Vocab& vocab) {
  runtime::Constraint installed = composed;
  std::string declined;
  try {
    std::optional<Error> error = compiler::template_boundary::install(installed, vocab);
    if (!error) {
      composed = std::move(installed);
      return std::nullopt;
    }
    if (error->kind() != ErrorKind::Compilation) return error;
    declined = error->message();
  } catch (const CompilationResourceLimit& limit) {
    declined = limit.what();
  }
  if (compiler::BoundarySettings::read().profile_compile_summary_present) {
    std::fprintf(stderr, "[quenlor/profile][static_template_boundary] phase=declined exact_path=true reason=%s\n",
                 declined.c_str());
  }
  return std::nullopt;
}

Result<runtime::Constraint> compose_named_children(runtime::Constraint parent, const ChildList& children,
                                                   const Vocab& vocab, bool dynamic_boundary) {
  if (parent.template_parser == nullptr) {
    if (names_a_slot(parent, children)) return Unexpected(lr_backed_refusal());
    if (runtime::sanitize_late_grammar_placeholder_token_domain(parent)) parent.rebuild_runtime_caches_impl();
    return parent;
  }
  Result<runtime::link::Composed> linked = runtime::link::compose(std::move(parent), children, vocab);
  if (!linked) return Unexpected(std::move(linked.error()));
  if (std::optional<Error> error = attach_candidate_tokens(linked->constraint, vocab)) {
    return Unexpected(std::move(*error));
  }
  if (!dynamic_boundary) {
    if (std::optional<Error> error = install_boundaries_or_keep_exact(linked->constraint, vocab)) {
      return Unexpected(std::move(*error));
    }
  }
  return std::move(linked->constraint);
}

Result<runtime::Constraint> link_template_components(runtime::Constraint parent, runtime::link::NamedChildren children,
                                                     const Vocab& vocab, bool install_static_boundaries) {
  Result<runtime::link::Composed> linked = runtime::link::compose_owned(std::move(parent), std::move(children), vocab);
  if (!linked) return Unexpected(std::move(linked.error()));
  if (std::optional<Error> error = attach_candidate_tokens(linked->constraint, vocab)) {
    return Unexpected(std::move(*error));
  }
  if (install_static_boundaries) {
    if (std::optional<Error> error = install_boundaries_or_keep_exact(linked->constraint, vocab)) {
      return Unexpected(std::move(*error));
    }
  }
  return std::move(linked->constraint);
}

Result<std::unique_ptr<runtime::DynamicConstraint>> compose_boxed_dynamic_parents(
    std::unique_ptr<runtime::DynamicConstraint> parent, const ChildList& children, const Vocab& vocab) {
  std::vector<runtime::Constraint> alternatives = std::move(*parent).into_constraints();
  parent.reset();
  std::vector<runtime::Constraint> composed;
  composed.reserve(alternatives.size());
  for (runtime::Constraint& alternative : alternatives) {
    Result<runtime::Constraint> joined = compose_named_children(std::move(alternative), children, vocab, true);
    if (!joined) return Unexpected(std::move(joined.error()));
    composed.push_back(std::move(*joined));
  }
  return std::make_unique<runtime::DynamicConstraint>(
      runtime::DynamicConstraint::from_constraints(std::move(composed)));
}

std::optional<Error> apply_final_boundary_trigger(runtime::Constraint& constraint, std::uint8_t request) {
  const auto exact = static_cast<std::uint8_t>(BoundaryTriggerDetail::Exact);
  if (request == exact && constraint.template_parser == nullptr) {
    return Error::compilation(
        "Exact boundary triggers require native template components; retained-LR Dynamic is unsupported");
  }
  std::optional<std::string> failure;
  if (request == static_cast<std::uint8_t>(BoundaryTriggerDetail::Tokens)) {
    failure = compiler::build_boundary_token_trigger(constraint);
  } else if (request == exact) {
    failure = compiler::build_exact_boundary_trigger(constraint);
  }
  if (failure) return Error::compilation(std::move(*failure));
  return std::nullopt;
}

Result<runtime::Constraint> compile_exact_token_adapter(const Vocab& vocab, std::span<const std::uint32_t> ids) {
  if (ids.empty()) return Unexpected(Error::compilation("exact-token binding must contain at least one token ID"));
  std::vector<grammar::GrammarExpr> alternatives;
  for (std::uint32_t id : ids) alternatives.push_back(grammar::GrammarExpr::special_token(id));
  grammar::NamedGrammar grammar;
  grammar.start = "__exact_tokens";
  grammar.rules.push_back({grammar.start,
                           alternatives.size() == 1 ? std::move(alternatives.front())
                                                    : grammar::GrammarExpr::choice(std::move(alternatives)),
                           false, false});
  return compiler::compile_from_named_grammar(std::move(grammar), vocab, "exact_token_binding",
                                              glr::GlrTableConstruction::ExperimentalCoreMerged, {});
}

namespace {

constexpr const char* kLrBackedInvariant = "LR-BACKED CONSTRAINT COMPOSITION IS FORBIDDEN";

bool vocab_has_token(const Vocab& vocab, std::uint32_t id) {
  return vocab.get(id).has_value() || vocab.contains_exact_token_id(id);
}

// Whether some vocabulary token, lexed from the tokenizer's start, completes
// the terminal or ends while it may still be completed.
bool some_token_reaches(const lexer::Tokenizer& tokenizer, std::uint32_t terminal, const Vocab& vocab) {
  const std::uint32_t start_state = 0;
  const lexer::StateList start = tokenizer.epsilon_closure_states(std::span<const std::uint32_t>(&start_state, 1));
  const auto touches = [&](const lexer::StateList& states, bool futures) {
    for (std::uint32_t state : states) {
      if (tokenizer.state_finalizers(state).contains(terminal)) return true;
      if (futures && tokenizer.state_futures(state).contains(terminal)) return true;
    }
    return false;
  };
  if (!touches(start, true)) return false;
  bool found = false;
  vocab.for_each([&](std::uint32_t, std::string_view bytes) {
    if (found || bytes.empty()) return;
    lexer::StateList states = start;
    for (std::size_t i = 0; i < bytes.size() && !states.empty(); ++i) {
      states = tokenizer.step_all(states, static_cast<std::uint8_t>(bytes[i]));
      if (touches(states, i + 1 == bytes.size())) {
        found = true;
        return;
      }
    }
  });
  return found;
}

std::string placeholder_spelled(std::uint32_t terminal, std::size_t child) {
  return "subgrammar placeholder terminal " + std::to_string(terminal) + " for child " + std::to_string(child) +
         " matches one or more model-vocabulary tokens in the compiled parent; placeholders must be non-vocabulary "
         "sentinels (for example an @token(...) id outside the supplied vocabulary)";
}

template <class F>
void for_each_placeholder(const CompiledSubgrammarInput& child, F&& f) {
  f(child.placeholder_terminal);
  for (std::uint32_t t : child.extra_placeholder_terminals) f(t);
}

}  // namespace

Expected<ComposedConstraint, std::string> compose_constraints_owned_parent_segmented_shared(
    runtime::Constraint parent, std::span<const CompiledSubgrammarInput> children,
    std::span<const std::shared_ptr<const runtime::Constraint>> shared_components, const Vocab& vocab,
    bool skip_boundary_install) {
  if (children.size() != shared_components.size()) return Unexpected(std::string("shared child/component count mismatch"));
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (children[i].constraint != shared_components[i].get()) {
      return Unexpected("shared child " + std::to_string(i) + " does not match borrowed composition input");
    }
  }
  return compose_constraints_owned_parent_impl(std::move(parent), children, shared_components, skip_boundary_install,
                                               vocab);
}

Expected<ComposedConstraint, std::string> compose_constraints_owned_parent_impl(
    runtime::Constraint parent, std::span<const CompiledSubgrammarInput> children,
    std::optional<std::span<const std::shared_ptr<const runtime::Constraint>>> shared_components,
    bool skip_boundary_install, const Vocab& vocab) {
  if (parent.template_parser == nullptr) fail_internal_invariant(kLrBackedInvariant);
  std::set<std::uint32_t> end_tokens;
  const auto add_end_tokens = [&](const runtime::Constraint& constraint) {
    if (constraint.template_parser == nullptr || constraint.template_link_grammar == nullptr) {
      fail_internal_invariant("native parser is missing composition grammar metadata");
    }
    end_tokens.insert(constraint.template_link_grammar->embedded_end_token_ids.begin(),
                      constraint.template_link_grammar->embedded_end_token_ids.end());
  };
  add_end_tokens(parent);
  for (const CompiledSubgrammarInput& child : children) add_end_tokens(*child.constraint);

  // Sentinel checks, all before any change. The record keeps no possible
  // matches per terminal (dynamic parents never had them), so the tokenizer
  // is asked whether some token begins or completes the placeholder.
  std::optional<std::string> failure;
  for (std::size_t i = 0; i < children.size() && !failure; ++i) {
    for_each_placeholder(children[i], [&](std::uint32_t t) {
      if (failure) return;
      bool spelled = some_token_reaches(*parent.tokenizer, t, vocab);
      for (const runtime::SpecialTokenTerminal& special : parent.special_token_terminals) {
        spelled = spelled || (special.terminal_id == t && vocab_has_token(vocab, special.token_id));
      }
      if (spelled) {
        failure = placeholder_spelled(t, i);
        return;
      }
      for (const runtime::SpecialTokenTerminal& special : parent.special_token_terminals) {
        if (special.terminal_id == t && end_tokens.contains(special.token_id)) {
          failure = "subgrammar placeholder terminal " + std::to_string(t) + " for child " + std::to_string(i) +
                    " uses token ID " + std::to_string(special.token_id) +
                    ", which is also configured as a grammar-level end token; every replaced placeholder must use "
                    "a unique sentinel token ID";
          return;
        }
      }
    });
  }
  if (failure) return Unexpected(std::move(*failure));

  runtime::link::NamedChildren components;
  std::uint32_t total = parent.template_parser->state_count;
  for (std::size_t i = 0; i < children.size(); ++i) {
    const runtime::Constraint& child = *children[i].constraint;
    if (child.table.table.has_value() || child.template_parser == nullptr) fail_internal_invariant(kLrBackedInvariant);
    std::string name = "__compiled_component_" + std::to_string(i);
    for_each_placeholder(children[i], [&](std::uint32_t t) {
      if (failure) return;
      if (t >= parent.template_parser->terminal_count) {
        failure = "compiled placeholder terminal lies outside parent";
        return;
      }
      auto slot = std::find_if(parent.composition.late_grammar_slots.begin(), parent.composition.late_grammar_slots.end(),
                               [&](const runtime::LateGrammarSlot& s) { return s.terminal_id == t; });
      if (slot != parent.composition.late_grammar_slots.end()) {
        slot->name = name;
      } else {
        parent.composition.late_grammar_slots.push_back({name, t});
      }
    });
    if (failure) return Unexpected(std::move(*failure));
    std::shared_ptr<const runtime::Constraint> component =
        shared_components ? (*shared_components)[i] : std::make_shared<const runtime::Constraint>(child);
    const std::uint64_t sum = std::uint64_t{total} + child.template_parser->state_count;
    if (sum > 0xFFFFFFFFu) return Unexpected(std::string("parser scope overflow"));
    total = static_cast<std::uint32_t>(sum);
    components.emplace_back(std::move(name), std::move(component));
  }

  Result<runtime::link::Composed> linked = runtime::link::compose_owned(std::move(parent), std::move(components), vocab);
  // Texts are wrapped as Compilation errors by the callers: a Compilation
  // error gives its bare message, so its kind is not named twice.
  auto text = [](const Error& error) {
    return error.kind() == ErrorKind::Compilation ? error.message() : error.display();
  };
  if (!linked) return Unexpected(text(linked.error()));
  if (std::optional<Error> error = attach_candidate_tokens(linked->constraint, vocab)) {
    return Unexpected(text(*error));
  }
  if (!skip_boundary_install) {
    if (std::optional<Error> error = install_boundaries_or_keep_exact(linked->constraint, vocab)) {
      return Unexpected(text(*error));
    }
  }
  return ComposedConstraint{std::move(linked->constraint), std::move(linked->terminal_offsets)};
}

Result<runtime::Constraint> compose_compiled_subgrammars_shared(runtime::Constraint parent, const ChildList& children,
                                                                const Vocab& vocab) {
  std::vector<CompiledSubgrammarInput> inputs;
  std::vector<std::shared_ptr<const runtime::Constraint>> shared;
  std::set<std::size_t> taken;
  for (const auto& [name, child] : children) {
    const auto& names = parent.terminal_display_names;
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) {
      return Unexpected(Error::compilation("parent has no subgrammar placeholder terminal " + debug_quote(name)));
    }
    const auto position = static_cast<std::size_t>(it - names.begin());
    if (!taken.insert(position).second) {
      return Unexpected(Error::compilation("parent placeholder terminal " + debug_quote(name) +
                                           " was supplied more than once"));
    }
    // A loaded child keeps its composition metadata encoded (its boundary
    // candidate summary among it); decoded on a copy, it meets the
    // composition as the compiled child it was saved from.
    std::shared_ptr<const runtime::Constraint> component = child;
    if (child->composition.deferred_composition_metadata_blob) {
      runtime::Constraint decoded = *child;
      Expected<void, std::string> done = runtime::save::materialize_composition_metadata_for_compilation(decoded);
      if (!done) return Unexpected(Error::compilation(std::move(done.error())));
      component = std::make_shared<const runtime::Constraint>(std::move(decoded));
    }
    inputs.push_back({component.get(), static_cast<std::uint32_t>(position), {}});
    shared.push_back(std::move(component));
  }
  Expected<ComposedConstraint, std::string> composed =
      compose_constraints_owned_parent_segmented_shared(std::move(parent), inputs, shared, vocab, false);
  if (!composed) return Unexpected(Error::compilation(std::move(composed.error())));
  return std::move(composed->constraint);
}

}  // namespace quenlor
