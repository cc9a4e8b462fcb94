// The exact boundary trigger of a component; see the header.
#include "compiler/boundary/candidates/exact_trigger.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "compiler/boundary/candidates/template_program.h"
#include "compiler/boundary/walk/weight_codec.h"
#include "compiler/switches.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/disjoint_union.h"
#include "quenlor/weighted_automata/determinize.h"
#include "runtime/constraint/composition/link_compose.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/parser_backend/composition.h"
#include "runtime/parser_backend/scoped_program.h"
#include "runtime/parser_backend/template_parser.h"
#include "compiler/template_automata/boundary_programs.h"

namespace quenlor::compiler::constraint_compose {
namespace {

using runtime::Constraint;
using runtime::parser_backend::ScopedProgram;
using weight::TokenSet;
using weight::Weight;
using weighted_automata::DWA;
using weighted_automata::NWA;

constexpr std::uint32_t kStart = 0;
constexpr std::uint32_t kAccept = 1;

// A recursive composition reads tokens with the disjoint union of its
// leaves' lexers, each leaf's terminals at its layout offset.
Expected<std::shared_ptr<const lexer::Tokenizer>, Error> recursive_lexer(const Constraint& constraint) {
  auto layout = constraint.build_recursive_parser_layout_root_expanded();
  if (!layout) return Unexpected(Error::compilation(std::move(layout).error()));
  std::vector<std::pair<const lexer::Tokenizer*, std::uint32_t>> parts;
  const runtime::RecursiveParserLayout& tree = **layout;
  for (std::size_t leaf = 0; leaf < tree.leaves.size(); ++leaf) {
    const Constraint* current = &constraint;
    for (std::uint32_t index : tree.leaves[leaf].component_path) {
      if (!current->composition.static_dynamic_overlay || index >= current->composition.static_dynamic_overlay->segmented_parser_components.size()) {
        return Unexpected(Error::compilation("exact trigger leaf does not resolve"));
      }
      current = current->composition.static_dynamic_overlay->segmented_parser_components[index].constraint.get();
      if (current == nullptr) return Unexpected(Error::compilation("exact trigger leaf does not resolve"));
    }
    const std::uint32_t offset = leaf < tree.leaf_terminal_offsets.size() ? tree.leaf_terminal_offsets[leaf] : 0;
    parts.emplace_back(&runtime::effective_tokenizer(*current), offset);
  }
  return std::make_shared<const lexer::Tokenizer>(lexer::disjoint_union_with_terminal_offsets(parts).first);
}

// Open slot terminals below the terminal count, ascending, then the end
// label. (Unbound grammars keep their placeholders as late slots.)
std::vector<std::uint32_t> boundary_labels(const Constraint& constraint, std::uint32_t terminals) {
  std::vector<std::uint32_t> labels;
  for (const runtime::LateGrammarSlot& slot : constraint.composition.late_grammar_slots) labels.push_back(slot.terminal_id);
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  labels.erase(std::lower_bound(labels.begin(), labels.end(), terminals), labels.end());
  labels.push_back(terminals);
  return labels;
}

// The splits of every (token, start state) pair into complete terminals
// ending strictly inside the token, as one NWA: start -(pair weight)->
// position 0 -T-> ... -boundary label-> accept.
class LexicalQuery {
 public:
  LexicalQuery(const lexer::Tokenizer& lexer, const std::vector<std::uint32_t>& boundary, std::uint64_t max_states)
      : lexer_(lexer), boundary_(boundary), max_states_(max_states), nwa_(std::vector<weighted_automata::NWAState>(2), {kStart}) {
    nwa_.set_final_weight(kAccept, Weight::all());
  }

  // Adds the splits of `bytes` from every tokenizer state; false when the
  // automaton would pass its state limit.
  bool add_token(std::uint32_t token, std::string_view bytes, std::set<std::uint32_t>& labels) {
    if (bytes.size() < 2) return true;
    const std::uint32_t states = lexer_.num_states();
    for (std::uint32_t q = 0; q < states; ++q) {
      std::map<std::size_t, std::vector<std::pair<std::uint32_t, std::size_t>>> edges;
      std::set<std::size_t> reached = {0};
      std::deque<std::size_t> queue = {0};
      while (!queue.empty()) {
        const std::size_t p = queue.front();
        queue.pop_front();
        const lexer::TokenizerExecResult run = lexer_.execute_from_state(bytes.substr(p), p == 0 ? q : 0);
        for (const lexer::TokenizerMatch& match : run.matches) {
          if (match.width == 0 || p + match.width >= bytes.size()) continue;
          const std::size_t end = p + match.width;
          edges[p].emplace_back(match.id, end);
          if (reached.insert(end).second) queue.push_back(end);
        }
      }
      if (edges.empty()) continue;
      if (nwa_.states().size() + reached.size() > max_states_) return false;
      std::map<std::size_t, std::uint32_t> state_of;
      for (std::size_t p : reached) state_of[p] = nwa_.add_state();
      nwa_.add_epsilon(kStart, state_of.at(0), Weight::from_token_set_for_tsid(q, TokenSet::from_values({token})));
      for (std::size_t p : reached) {
        if (p == 0) continue;
        for (std::uint32_t label : boundary_) {
          nwa_.add_transition(state_of.at(p), static_cast<std::int32_t>(label), kAccept, Weight::all());
        }
      }
      for (auto& [p, list] : edges) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        for (const auto& [terminal, end] : list) {
          nwa_.add_transition(state_of.at(p), static_cast<std::int32_t>(terminal), state_of.at(end), Weight::all());
          labels.insert(terminal);
        }
      }
      ++contributing_;
    }
    return true;
  }

  bool contributed() const { return contributing_ > 0; }
  // Distinct (token, state) pairs so far: the points of the query's accepted
  // support, since every contributing pair reaches the accept state.
  std::uint64_t contributing() const { return contributing_; }
  const NWA& nwa() const { return nwa_; }

 private:
  const lexer::Tokenizer& lexer_;
  const std::vector<std::uint32_t>& boundary_;
  std::uint64_t max_states_;
  NWA nwa_;
  std::uint64_t contributing_ = 0;
};

}  // namespace

Expected<ComponentPrograms, Error> component_scoped_programs(const Constraint& constraint) {
  const runtime::parser_backend::TemplateParser& parser = *constraint.template_parser;
  std::vector<ScopedProgram> programs;
  std::vector<std::int32_t> controls;
  if (parser.composition) {
    const runtime::parser_backend::TemplateComposition& composition = *parser.composition;
    const std::size_t split = std::min<std::size_t>(composition.control_start, composition.views.size());
    programs.assign(composition.views.begin(), composition.views.begin() + static_cast<std::ptrdiff_t>(split));
    if (!composition.completion_view) return Unexpected(Error::compilation("missing scoped completion view"));
    programs.push_back(*composition.completion_view);
    for (std::size_t i = split; i < composition.views.size(); ++i) {
      controls.push_back(static_cast<std::int32_t>(programs.size()));
      programs.push_back(composition.views[i]);
    }
    return ComponentPrograms{std::move(programs), std::move(controls)};
  }
  std::shared_ptr<const parser_dwa::templates::CommitTemplateDfas> identity;
  for (std::uint32_t t = 0; t < parser.terminal_count; ++t) {
    const bool ignored = constraint.ignore_terminal == t || parser.skip_terminals.contains(t);
    std::shared_ptr<const parser_dwa::templates::CommitTemplateDfas> source;
    if (!ignored && t < constraint.template_dfas_by_terminal.size()) source = constraint.template_dfas_by_terminal[t];
    if (source == nullptr) {
      if (identity == nullptr) {
        identity = std::make_shared<const parser_dwa::templates::CommitTemplateDfas>(runtime::link::identity());
      }
      source = identity;
    }
    auto program = ScopedProgram::prepare(std::move(source), parser.state_count);
    if (!program) return Unexpected(std::move(program).error());
    programs.push_back(std::move(*program));
  }
  if (parser.completion_template == nullptr) return Unexpected(Error::compilation("missing scoped completion view"));
  auto completion = ScopedProgram::prepare(parser.completion_template, parser.state_count);
  if (!completion) return Unexpected(std::move(completion).error());
  programs.push_back(std::move(*completion));
  return ComponentPrograms{std::move(programs), std::move(controls)};
}

Expected<std::optional<DWA>, Error> build_exact_component_boundary_trigger(const Constraint& constraint,
                                                                          std::span<const std::uint32_t> candidates) {
  // An exact trigger build is a boundary request of its own: its settings
  // are read here, once.
  const BoundarySettings settings = BoundarySettings::read();
  if (constraint.template_parser == nullptr) fail_internal_invariant("LR-BACKED CONSTRAINT TRIGGER CONSTRUCTION IS FORBIDDEN");
  const runtime::parser_backend::TemplateParser& parser = *constraint.template_parser;

  std::shared_ptr<const lexer::Tokenizer> united;
  const lexer::Tokenizer* lexer = nullptr;
  if (constraint.composition.static_dynamic_overlay && constraint.uses_compact_segmented_parser_runtime()) {
    auto built = recursive_lexer(constraint);
    if (!built) return Unexpected(std::move(built).error());
    united = std::move(*built);
    lexer = united.get();
  } else {
    lexer = &runtime::effective_tokenizer(constraint);
  }

  const std::vector<std::uint32_t> boundary = boundary_labels(constraint, parser.terminal_count);
  std::set<std::uint32_t> labels(boundary.begin(), boundary.end());
  const std::uint64_t max_states = settings.exact_trigger_max_lexical_states;
  // Without control programs the compile takes the atom-coded road, whose
  // weight quotient refuses a support of more points than it codes: once
  // the query has that many the outcome is known, and the rest of the
  // lexical stage (the bulk of the work on a large vocabulary) is skipped.
  const bool with_controls =
      parser.composition && parser.composition->views.size() > parser.composition->control_start;
  LexicalQuery query(*lexer, boundary, max_states);
  for (std::uint32_t token : candidates) {
    if (!with_controls && query.contributing() > boundary_weight_codec::kMaxDomainPoints) return std::optional<DWA>();
    const std::optional<std::string_view> bytes = runtime::lookup_token_bytes(constraint, token);
    if (!bytes) continue;
    if (!query.add_token(token, *bytes, labels)) {
      return Unexpected(Error::resource_limit(
          "exact trigger lexical automaton exceeds QUENLOR_EXACT_TRIGGER_MAX_LEXICAL_STATES=" + std::to_string(max_states),
          {"QUENLOR_EXACT_TRIGGER_MAX_LEXICAL_STATES"}));
    }
  }
  // Nothing crosses: the automaton that accepts nothing.
  if (!query.contributed()) return std::optional<DWA>(DWA());

  auto programs = component_scoped_programs(constraint);
  if (!programs) return Unexpected(std::move(programs).error());
  for (std::int32_t control : programs->controls) labels.insert(static_cast<std::uint32_t>(control));
  auto prepared = template_automata::prepare_scoped_boundary_programs(programs->programs,
                                                                                    parser.state_count, labels);
  if (!prepared) return Unexpected(std::move(prepared).error());

  Expected<DWA, weighted_automata::Error> lexical = weighted_automata::determinize(query.nwa());
  if (!lexical) {
    return Unexpected(Error::compilation("exact trigger lexical determinization: " + lexical.error().message()));
  }
  if (!lexical->is_acyclic()) fail_internal_invariant("shared template constructor requires an acyclic lexical query");

  const std::vector<std::int32_t>& controls = programs->controls;
  const boundary_transfer::template_program::ClassedSwitches& switches = settings.classed;
  const boundary_transfer::template_program::ClassedCompileInput input{
      prepared->programs, nullptr, controls, *lexical, prepared->pop_classes, nullptr, nullptr, &switches};
  std::optional<boundary_transfer::template_program::CompiledClassedProgram> compiled =
      boundary_transfer::template_program::compile_shared_classed_prepared(
          input, controls.empty() ? std::optional<std::uint32_t>(0) : std::nullopt);
  // A refusal here is a budget or a shape the compile declines on a legitimate
  // grammar, not a broken invariant: the component is not characterized.
  if (!compiled) return std::optional<DWA>();
  return std::optional<DWA>(std::move(compiled->dwa));
}

}  // namespace quenlor::compiler::constraint_compose
