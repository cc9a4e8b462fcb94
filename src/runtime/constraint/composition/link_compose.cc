// Linking a parent with bound children into one composed template parser,
// and the composed constraint around it.
//
// Coordinates: components are the parent, then the bound children in input
// order; each gets a state offset and a terminal offset, the running sums of
// the state and terminal counts before it. Views: per composed terminal the
// component's own program (the identity for ignored and skipped terminals)
// moved to the component's state offset; per slot of a child a control view
// (the parent's slot program with the child's start pushed) and per child
// its finish, also a control view. A composed component brings its own
// composition's views instead, moved the same way: its outer views per
// terminal, its scoped views, and its control views (which enter and leave
// its own children) among the control views, so composing nests.
#include "runtime/constraint/composition/link_compose.h"
#include "runtime/constraint/composition/placeholder_token_domain.h"

#include <algorithm>
#include <limits>
#include <set>

#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/disjoint_union.h"
#include "runtime/artifact/runtime_dynamic_vocab.h"
#include "runtime/constraint/composition/composition_validation.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/parser_backend/composition.h"
#include "runtime/parser_backend/embedding.h"
#include "runtime/parser_backend/link_grammar.h"
#include "runtime/parser_backend/link_program.h"
#include "runtime/parser_backend/scoped_program.h"

namespace quenlor::runtime::link {
namespace {

using parser_backend::ScopedProgram;
using parser_backend::TemplateEmbedding;

Error fail(std::string text) { return Error::compilation(std::move(text)); }

// Adds `amount` to the running total, or fails with `overflow`.
std::optional<Error> add_checked(std::uint32_t& total, std::uint64_t amount, const char* overflow) {
  const std::uint64_t sum = std::uint64_t{total} + amount;
  if (sum > std::numeric_limits<std::uint32_t>::max()) return fail(overflow);
  total = static_cast<std::uint32_t>(sum);
  return std::nullopt;
}

struct Component {
  std::shared_ptr<const Constraint> constraint;
  std::uint32_t state_offset = 0;
  std::uint32_t terminal_offset = 0;
  std::uint32_t tokenizer_state_offset = 0;
};

struct Binding {
  std::string name;
  std::vector<std::uint32_t> slots;
};

std::optional<Error> check_component(const Constraint& constraint, const vocab::Vocab& vocab) {
  if (!constraint.template_parser) return fail("composition contains an LR component");
  if (constraint.table.table.has_value() || !constraint.template_parser->embedding) {
    return fail("component lacks a finite table-free embedding relation; no LR reconstruction is permitted");
  }
  if (!token_bytes_match_vocab(constraint, vocab)) return fail("component vocabulary differs from its parent");
  if (constraint.terminal_display_names.size() != constraint.template_parser->terminal_count) {
    return fail("component terminal names disagree with its parser coordinate");
  }
  return std::nullopt;
}

// A composed component's views, relocated by its state offset: its outer
// views stay outer views, its views below its control start are scoped
// views and the rest control views.
std::optional<Error> append_nested_views(const Component& component, const parser_backend::TemplateComposition& nested,
                                         std::vector<ScopedProgram>& outer, std::vector<ScopedProgram>& scoped,
                                         std::vector<ScopedProgram>& control) {
  const auto count = component.constraint->template_dfas_by_terminal.size();
  QUENLOR_INVARIANT(nested.outer_views.size() == count && nested.control_start <= nested.views.size(),
                    "composed component views");
  for (const ScopedProgram& view : nested.outer_views) {
    Expected<ScopedProgram, Error> moved = view.relocated(component.state_offset);
    if (!moved) return std::move(moved.error());
    outer.push_back(std::move(*moved));
  }
  for (std::size_t i = 0; i < nested.views.size(); ++i) {
    Expected<ScopedProgram, Error> moved = nested.views[i].relocated(component.state_offset);
    if (!moved) return std::move(moved.error());
    (i < nested.control_start ? scoped : control).push_back(std::move(*moved));
  }
  return std::nullopt;
}

// The composed terminal's outer view and the scoped view list of one
// component, relocated by its state offset.
std::optional<Error> append_component_views(const Component& component, std::vector<ScopedProgram>& outer,
                                            std::vector<ScopedProgram>& scoped, std::vector<ScopedProgram>& control) {
  const Constraint& constraint = *component.constraint;
  const parser_backend::TemplateParser& parser = *constraint.template_parser;
  if (parser.composition) return append_nested_views(component, *parser.composition, outer, scoped, control);
  std::optional<ScopedProgram> identity_view;
  if (constraint.ignore_terminal || !parser.skip_terminals.empty()) {
    auto prepared =
        ScopedProgram::prepare(std::make_shared<const parser_dwa::templates::CommitTemplateDfas>(identity()),
                               parser.state_count);
    if (!prepared) return std::move(prepared.error());
    identity_view = std::move(*prepared);
  }
  const auto count = static_cast<std::uint32_t>(constraint.template_dfas_by_terminal.size());
  for (std::uint32_t n = 0; n < count; ++n) {
    const bool ignored = constraint.ignore_terminal == n || parser.skip_terminals.contains(n);
    Expected<ScopedProgram, Error> moved =
        (ignored ? *identity_view : terminal_view(constraint, n)).relocated(component.state_offset);
    if (!moved) return std::move(moved.error());
    scoped.push_back(*moved);
    outer.push_back(std::move(*moved));
  }
  return std::nullopt;
}

std::vector<SpecialTokenTerminal> composed_special_tokens(const std::vector<Component>& components,
                                                          const std::set<std::uint32_t>& bound_slots) {
  std::vector<SpecialTokenTerminal> out;
  for (std::size_t k = 0; k < components.size(); ++k) {
    for (const SpecialTokenTerminal& special : components[k].constraint->special_token_terminals) {
      if (k == 0 && bound_slots.contains(special.terminal_id)) continue;
      out.push_back({components[k].terminal_offset + special.terminal_id, special.token_id});
    }
  }
  // The record keeps them ascending by (token id, terminal id).
  std::sort(out.begin(), out.end(), [](const SpecialTokenTerminal& a, const SpecialTokenTerminal& b) {
    return std::pair(a.token_id, a.terminal_id) < std::pair(b.token_id, b.terminal_id);
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

lexer::Tokenizer union_tokenizer(const std::vector<Component>& components) {
  std::vector<std::pair<const lexer::Tokenizer*, std::uint32_t>> parts;
  parts.reserve(components.size());
  for (const Component& component : components) {
    parts.emplace_back(component.constraint->tokenizer.get(), component.terminal_offset);
  }
  return lexer::disjoint_union_with_terminal_offsets(parts).first;
}

// The overlay of a composition: every component whole, with its offsets
// and a shard that starts at it (only the root's accepts an empty stack).
StaticDynamicOverlayMetadata overlay_of(const std::vector<Component>& components,
                                        std::vector<glr::ScopedSubgrammarLink> links) {
  StaticDynamicOverlayMetadata overlay;
  for (std::size_t k = 0; k < components.size(); ++k) {
    const Component& component = components[k];
    SegmentedBoundaryShard shard;
    shard.start_component = static_cast<std::uint32_t>(k);
    shard.accepts_empty_stack = k == 0;
    overlay.segmented_boundary_shards.push_back(shard);
    SegmentedParserComponent part;
    part.constraint = component.constraint;
    part.boundary = std::move(shard);
    part.tokenizer_state_offset = component.tokenizer_state_offset;
    part.terminal_offset = component.terminal_offset;
    overlay.segmented_parser_components.push_back(std::move(part));
    overlay.terminal_offsets.push_back(component.terminal_offset);
    overlay.tokenizer_state_offsets.push_back(component.tokenizer_state_offset);
  }
  overlay.segmented_parser_links = std::move(links);
  overlay.segmented_mask_authoritative = true;
  return overlay;
}

}  // namespace

ScopedProgram terminal_view(const Constraint& constraint, std::uint32_t n) {
  const parser_backend::TemplateParser& parser = *constraint.template_parser;
  QUENLOR_INVARIANT(n < constraint.template_dfas_by_terminal.size() && constraint.template_dfas_by_terminal[n] &&
                        n < parser.domains.size(),
                    "native component");
  ScopedProgram view;
  view.source = constraint.template_dfas_by_terminal[n];
  view.domain = parser.domains[n];
  if (n < constraint.fast_template_dfas_by_terminal.size()) view.fast = constraint.fast_template_dfas_by_terminal[n];
  view.symbols = parser.state_count;
  return view;
}

parser_dwa::templates::CommitTemplateDfas identity() {
  parser_dwa::templates::CommitTemplateDfas program;
  program.pop = parser_dwa::templates::DFA();
  program.read = parser_dwa::templates::DFA();
  program.push = parser_dwa::templates::DFA();
  program.pop.states[0].is_accepting = true;
  return program;
}

Result<Composed> compose(Constraint parent,
                         std::span<const std::pair<std::string, std::shared_ptr<const Constraint>>> children,
                         const vocab::Vocab& vocab) {
  return compose_owned(std::move(parent), NamedChildren(children.begin(), children.end()), vocab);
}

namespace {

// The composition's working state once the children are bound: the
// components in their coordinates, the views, the composed parser; each
// step below fills its part or stops with the composition's error.
struct Linking {
  const vocab::Vocab& vocab;
  const std::shared_ptr<const TemplateEmbedding> parent_embedding;
  std::vector<Binding> bindings;
  std::set<std::uint32_t> bound_slots;
  std::vector<Component> components;

  std::uint32_t states = 0, terminals = 0, tokenizer_states = 0;
  std::vector<std::string> names;
  std::vector<ScopedProgram> outer, scoped, control;
  std::vector<glr::ScopedSubgrammarLink> links;
  std::vector<std::shared_ptr<const parser_dwa::templates::CommitTemplateDfas>> sources;
  std::shared_ptr<parser_backend::TemplateParser> parser;

  const Constraint& parent() const { return *components[0].constraint; }

  // Coordinates.
  std::optional<Error> place_components() {
    for (Component& component : components) {
      const Constraint& constraint = *component.constraint;
      if (std::optional<Error> error = check_component(constraint, vocab)) return error;
      component.state_offset = states;
      component.terminal_offset = terminals;
      component.tokenizer_state_offset = tokenizer_states;
      const parser_backend::TemplateParser& own = *constraint.template_parser;
      if (auto error = add_checked(states, own.state_count, "parser coordinate overflow")) return error;
      if (auto error = add_checked(terminals, own.terminal_count, "terminal coordinate overflow")) return error;
      // The composed tokenizer is the disjoint union of the component
      // tokenizers, so a composed component spans its whole union tokenizer
      // (its own start state too), not only its leaves' states.
      if (auto error =
              add_checked(tokenizer_states, constraint.tokenizer->num_states(), "tokenizer coordinate overflow")) {
        return error;
      }
      names.insert(names.end(), constraint.terminal_display_names.begin(), constraint.terminal_display_names.end());
    }
    return std::nullopt;
  }

  // Views: the components' own, then per child the enter views of its slots
  // and its finish view among the control views.
  std::optional<Error> build_views() {
    for (const Component& component : components) {
      if (std::optional<Error> error = append_component_views(component, outer, scoped, control)) return error;
    }
    for (std::size_t c = 1; c < components.size(); ++c) {
      const Component& child = components[c];
      const TemplateEmbedding& embedding = *child.constraint->template_parser->embedding;
      for (std::uint32_t slot : bindings[c - 1].slots) {
        ScopedProgram enter = outer[slot];
        enter.append_push = child.state_offset;
        control.push_back(std::move(enter));
        links.push_back({0, slot, static_cast<std::uint32_t>(c), 0, embedding.return_pop, embedding.nullable});
      }
      Expected<ScopedProgram, Error> finish = embedding.finish_view.relocated(child.state_offset);
      if (!finish) return std::move(finish.error());
      control.push_back(std::move(*finish));
    }
    return std::nullopt;
  }

  // Late grammar slots left open: the parent's unbound ones, then the
  // children's own under "binding.slot".
  std::vector<LateGrammarSlot> open_slots() const {
    std::vector<LateGrammarSlot> open;
    for (const LateGrammarSlot& slot : parent().composition.late_grammar_slots) {
      if (!bound_slots.contains(slot.terminal_id)) open.push_back(slot);
    }
    for (std::size_t c = 1; c < components.size(); ++c) {
      for (const LateGrammarSlot& slot : components[c].constraint->composition.late_grammar_slots) {
        open.push_back({bindings[c - 1].name + "." + slot.name, components[c].terminal_offset + slot.terminal_id});
      }
    }
    return open;
  }

  // The composed template parser over the views, the control views after
  // the scoped ones.
  std::optional<Error> build_parser() {
    if (scoped.size() > std::numeric_limits<std::uint32_t>::max()) return fail("too many scoped terminals");
    const auto control_start = static_cast<std::uint32_t>(scoped.size());
    scoped.insert(scoped.end(), std::make_move_iterator(control.begin()), std::make_move_iterator(control.end()));

    const parser_backend::TemplateParser& parent_parser = *parent().template_parser;
    ScopedProgram completion;
    if (parent_parser.composition) {
      QUENLOR_INVARIANT(parent_parser.composition->completion_view.has_value(), "native scoped completion");
      completion = *parent_parser.composition->completion_view;
    } else {
      completion.source = parent_parser.completion_template;
      completion.domain = parent_parser.completion;
      completion.symbols = parent_parser.state_count;
    }
    sources.reserve(outer.size());
    for (const ScopedProgram& view : outer) sources.push_back(view.source);

    auto composition = parser_backend::TemplateComposition::from_views(states, control_start, std::move(outer),
                                                                       std::move(scoped), std::move(completion));
    if (!composition) return std::move(composition.error());
    auto built = parser_backend::TemplateParser::from_composition(states, terminals, std::move(*composition));
    if (!built) return std::move(built.error());
    parser = std::make_shared<parser_backend::TemplateParser>(std::move(*built));
    return std::nullopt;
  }

  // The composed embedding: the parent's, with the unbound parent entries
  // and the children's entries moved to their terminal offsets. The
  // composed start is nullable when the parent's is, or when the composed
  // parser may finish right at its start.
  std::optional<Error> embed_parser() {
    const bool nullable =
        parent_embedding->nullable || parser->finished(glr::ParserGss::from_single_stack({0}, {}));
    std::set<std::uint32_t> entries;
    for (std::uint32_t entry : parent_embedding->entries) {
      if (!bound_slots.contains(entry)) entries.insert(entry);
    }
    for (std::size_t c = 1; c < components.size(); ++c) {
      for (std::uint32_t entry : components[c].constraint->template_parser->embedding->entries) {
        entries.insert(components[c].terminal_offset + entry);
      }
    }
    TemplateEmbedding embedding = *parent_embedding;
    embedding.entries = entries;
    if (nullable && !parent_embedding->nullable) {
      auto finish = parser_backend::with_nullable_return(*parent_embedding->finish);
      if (!finish) return std::move(finish.error());
      auto rebuilt = TemplateEmbedding::create(true, parent_embedding->return_pop, std::move(entries),
                                               std::make_shared<const parser_dwa::templates::CommitTemplateDfas>(
                                                   std::move(*finish)),
                                               parent_embedding->finish_view.symbols);
      if (!rebuilt) return fail(std::move(rebuilt.error()));
      embedding = std::move(*rebuilt);
    }
    parser->embedding = std::make_shared<const TemplateEmbedding>(std::move(embedding));
    return std::nullopt;
  }

  // The composed link grammar: a manifest and a recipe over the components'
  // grammars, flattened only when something reads its rules.
  Expected<std::shared_ptr<const parser_backend::LinkGrammar>, Error> link_grammar() const {
    std::vector<std::shared_ptr<const Constraint>> parts;
    std::vector<std::uint32_t> terminal_offsets;
    for (const Component& component : components) {
      parts.push_back(component.constraint);
      terminal_offsets.push_back(component.terminal_offset);
    }
    std::vector<std::vector<std::uint32_t>> slot_lists;
    for (const Binding& binding : bindings) slot_lists.push_back(binding.slots);
    auto grammar = parser_backend::LinkGrammar::compose(parts, terminal_offsets, slot_lists);
    if (!grammar) return Unexpected(fail(std::move(grammar.error())));
    return grammar->value_or(nullptr);
  }

  // The composed constraint, a dynamic one over the union tokenizer.
  Result<Composed> assemble(std::shared_ptr<const parser_backend::LinkGrammar> grammar) {
    Composed out;
    Constraint& result = out.constraint;
    result.template_link_grammar = std::move(grammar);
    result.tokenizer = std::make_shared<const lexer::Tokenizer>(union_tokenizer(components));
    result.terminal_display_names = std::move(names);
    result.template_parser = std::move(parser);
    result.template_dfas_by_terminal = std::move(sources);
    result.special_token_terminals = composed_special_tokens(components, bound_slots);
    result.composition.late_grammar_slots = open_slots();
    result.end_tokens = parent().end_tokens;
    result.token_bytes = vocab.shared_entries();
    result.empty_byte_token_ids = vocab_empty_byte_token_ids(vocab);
    result.dynamic_tables.dynamic_mask_vocab = artifact::runtime_dynamic_vocab_for_recursive_provider(vocab);
    result.composition.late_bind_vocab.get_or_init([&] { return vocab; });
    result.runtime_backend = ConstraintRuntimeBackend::Dynamic;
    result.composition.composition_link_metadata_materialized = true;
    result.static_tables.state_to_internal_tsid = {0};
    result.composition.static_dynamic_overlay = overlay_of(components, std::move(links));
    sanitize_late_grammar_placeholder_token_domain(result);
    result.rebuild_dynamic_runtime_caches();
    if (std::optional<std::string> invalid = validate_template_composition_layout(result)) {
      return Unexpected(fail(std::move(*invalid)));
    }
    out.terminal_offsets = result.composition.static_dynamic_overlay->terminal_offsets;
    return out;
  }
};

}  // namespace

Result<Composed> compose_owned(Constraint parent, NamedChildren children, const vocab::Vocab& vocab) {
  // Placeholder tokens of the parent's open slots leave its token domain
  // before it becomes a component.
  if (sanitize_late_grammar_placeholder_token_domain(parent)) parent.rebuild_runtime_caches_impl();
  if (!parent.template_parser) return Unexpected(fail("parent is not table-free"));
  Linking linking{vocab, parent.template_parser->embedding};
  if (!linking.parent_embedding) return Unexpected(fail("parent artifact lacks a finite embedding relation"));

  std::vector<std::shared_ptr<const Constraint>> bound;
  for (auto& [name, child] : children) {
    Binding binding{name, {}};
    for (const LateGrammarSlot& slot : parent.composition.late_grammar_slots) {
      if (slot.name == name) binding.slots.push_back(slot.terminal_id);
    }
    if (binding.slots.empty()) continue;
    for (std::uint32_t slot : binding.slots) {
      if (!linking.parent_embedding->entries.contains(slot)) {
        return Unexpected(fail("slot " + debug_quote(name) + " has no validated template CALL relation"));
      }
    }
    linking.bindings.push_back(std::move(binding));
    bound.push_back(std::move(child));
  }
  if (bound.empty()) return Composed{std::move(parent), {0}};
  for (const Binding& binding : linking.bindings) {
    linking.bound_slots.insert(binding.slots.begin(), binding.slots.end());
  }

  linking.components.push_back({std::make_shared<const Constraint>(std::move(parent))});
  for (auto& child : bound) linking.components.push_back({std::move(child)});
  if (std::optional<Error> error = linking.place_components()) return Unexpected(std::move(*error));
  if (std::optional<Error> error = linking.build_views()) return Unexpected(std::move(*error));
  if (std::optional<Error> error = linking.build_parser()) return Unexpected(std::move(*error));
  if (std::optional<Error> error = linking.embed_parser()) return Unexpected(std::move(*error));
  Expected<std::shared_ptr<const parser_backend::LinkGrammar>, Error> grammar = linking.link_grammar();
  if (!grammar) return Unexpected(std::move(grammar.error()));
  return linking.assemble(std::move(*grammar));
}

}  // namespace quenlor::runtime::link

namespace quenlor::runtime::parser_backend {

Expected<std::optional<std::shared_ptr<const LinkGrammar>>, std::string> LinkGrammar::compose(
    std::span<const std::shared_ptr<const Constraint>> components, std::span<const std::uint32_t> terminal_offsets,
    std::span<const std::vector<std::uint32_t>> slots) {
  std::vector<LinkComponent> parts;
  parts.reserve(components.size());
  for (const std::shared_ptr<const Constraint>& component : components) {
    const TemplateParser* parser = component ? component->template_parser.get() : nullptr;
    if (parser == nullptr || component->template_link_grammar == nullptr) {
      return std::optional<std::shared_ptr<const LinkGrammar>>();
    }
    LinkComponent part{component->template_link_grammar, parser->state_count};
    if (parser->embedding) {
      part.return_pop = parser->embedding->return_pop;
      part.start_nullable = parser->embedding->nullable;
    }
    parts.push_back(std::move(part));
  }
  return compose(std::span<const LinkComponent>(parts), terminal_offsets, slots);
}

}  // namespace quenlor::runtime::parser_backend
