// The control-star road (see the header): materialize, cancel with the POP
// classes, trim, determinize and minimise, publish the classes.
#include "quenlor/parser_dwa/finite_programs/control_star.h"

#include <chrono>
#include <limits>

#include "finite_programs/checked_add.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/parser_dwa/parser_dwa.h"
#include "quenlor/parser_dwa/pop_classes.h"
#include "quenlor/parser_dwa/resolve_negatives.h"
#include "quenlor/parser_dwa/switches.h"
#include "quenlor/weighted_automata/determinize.h"

namespace quenlor::parser_dwa::finite_programs {

namespace {

using weighted_automata::DWA;
using weighted_automata::NWA;
using Clock = std::chrono::steady_clock;

Unexpected<std::string> fail(const char* message) { return Unexpected<std::string>(message); }

// Class labels of the program's numbering go to the table's; every other
// label passes.
std::int32_t table_label(std::int32_t label, std::uint32_t alphabet, std::uint32_t label_count) {
  if (label < 0 || static_cast<std::uint32_t>(label) < alphabet || static_cast<std::uint32_t>(label) >= label_count) {
    return label;
  }
  return static_cast<std::int32_t>(PopLabelClasses::kFirstClassLabel - (static_cast<std::uint32_t>(label) - alphabet));
}

}  // namespace

DWA determinize_opaque_stack_symbols(const NWA& nwa, std::uint32_t alphabet) {
  return determinize_with_supports_mode(nwa, alphabet, std::nullopt, std::nullopt, std::nullopt).dwa;
}

Expected<MaterializedTemplateProgram, std::string> materialize_template_program(
    const FiniteTemplateProgram& program, const PopLabelClasses& pop_classes) {
  const std::uint64_t ports = program.port_finals.size();
  if (ports == 0 || ports > kControlStarMaxStates) {
    return fail("template program port coordinate exceeds its shared budget");
  }
  for (std::uint32_t s : program.starts) {
    if (s >= ports) return fail("template program port coordinate exceeds its shared budget");
  }
  const std::uint64_t labels = std::uint64_t{pop_classes.alphabet()} + pop_classes.class_count();
  if (labels > std::numeric_limits<std::uint32_t>::max()) return fail("template program class coordinate overflow");
  const auto label_count = static_cast<std::uint32_t>(labels);
  const std::uint32_t alphabet = pop_classes.alphabet();

  NWA nwa(std::vector<weighted_automata::NWAState>(ports),
          std::vector<std::uint32_t>(program.starts.begin(), program.starts.end()));
  for (std::uint64_t p = 0; p < ports; ++p) {
    if (!program.port_finals[p]) continue;
    if (*program.port_finals[p] >= program.coefficients.size()) {
      return fail("template program final coefficient is missing");
    }
    nwa.set_final_weight(static_cast<std::uint32_t>(p), program.coefficients[*program.port_finals[p]]);
  }
  std::uint64_t edges = 0;
  for (const TemplateInstance& inst : program.instances) {
    if (inst.template_index >= program.templates.size()) return fail("template program instance template is missing");
    if (inst.coefficient >= program.coefficients.size()) {
      return fail("template program instance coefficient is missing");
    }
    const NWA& t = *program.templates[inst.template_index];
    const std::uint64_t n = t.states().size();
    bool starts_inside = true;
    for (std::uint32_t s : t.start_states()) starts_inside = starts_inside && s < n;
    if (inst.exit >= ports || inst.entry_begin > inst.entry_end || inst.entry_end > ports || n == 0 ||
        !starts_inside) {
      return fail("invalid template program instance coordinate");
    }
    std::uint64_t base = nwa.states().size();
    std::uint64_t end = base;
    if (!add_checked(end, n) || end > std::numeric_limits<std::uint32_t>::max()) {
      return fail("template program state overflow");
    }
    if (end > kControlStarMaxStates) return fail("template program exceeds its shared state budget");
    std::uint64_t own = 0;
    bool ok = true;
    for (const auto& s : t.states()) {
      ok = ok && add_checked(own, s.epsilons.size() + (s.final_weight ? 1 : 0));
      for (const auto& [label, list] : s.transitions) ok = ok && add_checked(own, list.size());
    }
    std::uint64_t port_edges = 0;
    ok = ok && !__builtin_mul_overflow(std::uint64_t{inst.entry_end - inst.entry_begin}, t.start_states().size(),
                                       &port_edges);
    ok = ok && add_checked(edges, own) && add_checked(edges, port_edges);
    if (!ok) return fail("template program edge overflow");
    if (edges > kControlStarMaxEdges) return fail("template program exceeds its shared edge budget");
    const weight::Weight& c = program.coefficients[inst.coefficient];
    for (std::uint64_t k = 0; k < n; ++k) nwa.add_state();
    for (std::uint64_t k = 0; k < n; ++k) {
      const auto& s = t.states()[k];
      const auto from = static_cast<std::uint32_t>(base + k);
      for (const auto& e : s.epsilons) {
        if (e.target >= n) return fail("template epsilon leaves its graph");
        nwa.add_epsilon(from, static_cast<std::uint32_t>(base + e.target), c);
      }
      if (s.final_weight) nwa.add_epsilon(from, inst.exit, c);
      for (const auto& [label, list] : s.transitions) {
        const std::int32_t l = table_label(label, alphabet, label_count);
        nwa.states_mut()[from].transitions.try_emplace(l);
        for (const auto& e : list) {
          if (e.target >= n) return fail("template transition leaves its graph");
          nwa.add_transition(from, l, static_cast<std::uint32_t>(base + e.target), c);
        }
      }
    }
    for (std::uint32_t p = inst.entry_begin; p < inst.entry_end; ++p) {
      for (std::uint32_t s : t.start_states()) {
        nwa.add_epsilon(p, static_cast<std::uint32_t>(base + s), weight::Weight::all());
      }
    }
  }
  return MaterializedTemplateProgram{std::move(nwa), edges};
}

Expected<ControlStarResult, std::string> normalize_control_star_template_program_with_pop_classes(
    const FiniteTemplateProgram& program, const PopLabelClasses& pop_classes,
    absl::FunctionRef<DWA(DWA)> minimize) {
  const Settings settings = Settings::read();
  const auto t0 = Clock::now();
  Expected<MaterializedTemplateProgram, std::string> materialized = materialize_template_program(program, pop_classes);
  if (!materialized) return Unexpected<std::string>(std::move(materialized).error());
  NWA nwa = std::move(materialized->nwa);
  const std::uint32_t alphabet = pop_classes.alphabet();
  FiniteTemplateProgramProfile profile;
  profile.input_states = nwa.states().size();
  profile.input_edges = materialized->edges;
  profile.assembly_ms = ms_since(t0);
  auto t = Clock::now();
  if (std::optional<std::string> error = resolve_negatives::resolve_negative_codes_in_nwa_with_pop_classes(nwa, pop_classes)) {
    return Unexpected<std::string>(std::move(*error));
  }
  profile.resolve_ms = ms_since(t);
  profile.positive_states = nwa.states().size();
  profile.positive_edges = nwa.num_transitions();
  const auto t1 = Clock::now();
  Expected<NWA, std::string> positive = pop_classes.trim_positive(std::move(nwa));
  if (!positive) return Unexpected<std::string>(std::move(positive).error());
  DWA symbolic;
  if (!positive->states().empty() && positive->is_acyclic()) {
    Expected<DWA, weighted_automata::Error> determinized = weighted_automata::determinize(*positive);
    if (!determinized) {
      return Unexpected<std::string>("positive POP-class determinization: " + determinized.error().message());
    }
    symbolic = minimize(std::move(*determinized));
  } else {
    symbolic = determinize_opaque_stack_symbols(*positive, alphabet);
  }
  if (symbolic.states.size() > kControlStarMaxSymbolicStates ||
      symbolic.num_transitions() > kControlStarMaxSymbolicTransitions) {
    return fail("symbolic POP predicate exceeds its representation budget");
  }
  Expected<DWA, std::string> result = determinize_parser_dwa_with_fallbacks_and_classes_publication(
      symbolic, {}, alphabet, true, &pop_classes, kControlStarMaxEdges);
  if (!result) return Unexpected<std::string>(std::move(result).error());
  if (settings.compile_summary_profile_enabled) {
    diag::line("[quenlor/profile][pop_class_derivatives] input_states=%zu symbolic_states=%zu symbolic_edges=%zu "
               "result_states=%zu result_edges=%zu classes=%zu elapsed_ms=%.3f",
               positive->states().size(), symbolic.states.size(), symbolic.num_transitions(), result->states.size(),
               result->num_transitions(), pop_classes.class_count(), ms_since(t1));
  }
  profile.normalize_ms = ms_since(t1);
  return ControlStarResult{std::move(*result), profile};
}

}  // namespace quenlor::parser_dwa::finite_programs
