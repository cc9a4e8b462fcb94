// Classed template programs, restoring POP defaults of dense boundary DWAs,
// and the minimizer of the symbolic-class boundary DWAs; see the header.
#include "compiler/boundary/candidates/template_program.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/numeric/int128.h"
#include "compiler/boundary/walk/bit_minimize.h"
#include "compiler/boundary/walk/weight_codec.h"
#include "compiler/boundary/crossing/accepted_pairs.h"
#include "compiler/switches.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/finite_programs/control_star.h"
#include "quenlor/parser_dwa/finite_programs/model.h"
#include "quenlor/parser_dwa/finite_programs/normalize.h"
#include "quenlor/weighted_automata/minimize_acyclic.h"

namespace quenlor::compiler::boundary_transfer::template_program {
namespace {

using parser_dwa::PopLabelClasses;
using weighted_automata::DwaArc;
using weighted_automata::DwaRowMap;

// A dense label in its symbolic form: symbols stay, class k = A + k becomes
// 0x7FFFFFFD - k.
std::int32_t symbolic(std::int32_t label, std::uint32_t alphabet) {
  const auto dense = static_cast<std::uint32_t>(label);
  if (dense < alphabet) return label;
  return PopLabelClasses::kFirstClassLabel - static_cast<std::int32_t>(dense - alphabet);
}

DwaRowMap translated(const std::map<std::int32_t, DwaArc>& row, std::uint32_t alphabet) {
  DwaRowMap out;
  for (const auto& [label, arc] : row) out.emplace(symbolic(label, alphabet), arc);
  return out;
}

}  // namespace

std::optional<PopLabelClasses> restore_finite_pop_defaults(weighted_automata::DWA& dwa,
                                                           const PopLabelClasses& classes) {
  const std::uint32_t a = classes.alphabet();
  const std::uint64_t dense_end = std::uint64_t{a} + classes.class_count();
  if (dense_end > 0xFFFFFFFFu) return std::nullopt;
  const auto c = static_cast<std::uint32_t>(classes.class_count());
  PopLabelClasses out = classes;
  dwa.invalidate_graph_caches();
  std::uint64_t edges = 0;
  std::vector<std::uint32_t> explicit_symbols;

  for (weighted_automata::DWAState& state : dwa.states) {
    std::map<std::int32_t, DwaArc> row(state.transitions.view().begin(), state.transitions.view().end());
    std::optional<DwaArc> fallback;
    if (const auto it = row.find(kDefaultLabel); it != row.end()) {
      if (!it->second.weight.is_empty()) fallback = it->second;
      row.erase(it);
    }
    for (const auto& [label, arc] : row) {
      if (label < 0 || static_cast<std::uint64_t>(label) >= dense_end) return std::nullopt;
    }
    edges += fallback ? dense_end : row.size();
    if (edges > kMaxRestoredEdges) return std::nullopt;

    DwaRowMap symbolic_row = translated(row, a);
    if (fallback) {
      explicit_symbols.clear();
      for (const auto& [label, arc] : row) {
        if (static_cast<std::uint32_t>(label) < a) explicit_symbols.push_back(static_cast<std::uint32_t>(label));
      }
      auto complement = out.intern_scoped_complement(0, a, explicit_symbols);
      if (!complement) return std::nullopt;
      if (*complement && symbolic_row.contains(**complement)) {
        // The complement is a class this state already follows explicitly:
        // one label cannot carry both edges, so the default becomes
        // explicit edges.
        for (std::uint32_t label = 0; label < dense_end; ++label) row.try_emplace(static_cast<std::int32_t>(label), *fallback);
        symbolic_row = translated(row, a);
      } else {
        if (*complement) symbolic_row.emplace(**complement, *fallback);
        for (std::uint32_t j = 0; j < c; ++j) {
          if (!row.contains(static_cast<std::int32_t>(a + j))) {
            symbolic_row.insert_or_assign(PopLabelClasses::kFirstClassLabel - static_cast<std::int32_t>(j), *fallback);
          }
        }
      }
    }
    state.transitions = weighted_automata::DwaTransitionMap(std::move(symbolic_row));
  }
  // Every row is owned now; nothing computed on the old rows survives.
  dwa.shared_transition_rows = false;
  dwa.invalidate_graph_caches();
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;
using parser_dwa::finite_programs::FiniteTemplateProgram;
using parser_dwa::finite_programs::TemplateInstance;
using weight::Weight;
using weighted_automata::NWA;

// A copy of `nwa` with class labels 0x7FFFFFFD - k moved to A + k; none
// for a label at or above A that names no class of the table.
std::optional<NWA> renumbered(const NWA& nwa, std::uint32_t alphabet, std::size_t class_count) {
  NWA out = nwa;
  for (weighted_automata::NWAState& state : out.states_mut()) {
    decltype(state.transitions) moved;
    for (auto& [label, edges] : state.transitions) {
      std::int32_t dense = label;
      if (label >= 0 && static_cast<std::uint32_t>(label) >= alphabet) {
        if (label > PopLabelClasses::kFirstClassLabel) return std::nullopt;
        const auto k = static_cast<std::uint64_t>(PopLabelClasses::kFirstClassLabel - label);
        if (k >= class_count || alphabet + k > 0x7FFFFFFDu) return std::nullopt;
        dense = static_cast<std::int32_t>(alphabet + k);
      }
      moved.emplace(dense, std::move(edges));
    }
    state.transitions = std::move(moved);
  }
  return out;
}

// The (tokenizer state, token) points of a weight, as the contract line
// counts them.
absl::uint128 point_count(const Weight& w) {
  absl::uint128 points = 0;
  if (w.is_full()) return points;
  for (const auto& entry : w.range_entries()) {
    const std::uint64_t states = std::uint64_t{entry.end} - entry.start + 1;
    points += absl::uint128(states) * (entry.set ? entry.set->count() : 0);
  }
  return points;
}

std::string depth_text(std::optional<std::uint32_t> depth) {
  return depth ? "Some(" + std::to_string(*depth) + ")" : std::string("None");
}

// Weights interned by identity (they are hash-consed), index 0 the full one.
class Coefficients {
 public:
  Coefficients() { intern(Weight::all()); }
  std::uint32_t intern(const Weight& w) {
    auto [it, fresh] = index_.try_emplace(w.ptr_key(), static_cast<std::uint32_t>(weights_.size()));
    if (fresh) weights_.push_back(w);
    return it->second;
  }
  const std::vector<Weight>& weights() const { return weights_; }

 private:
  std::vector<Weight> weights_;
  absl::flat_hash_map<std::uintptr_t, std::uint32_t> index_;
};

void refusal_line(bool profile, const char* stage) {
  if (profile) diag::line("[quenlor/profile][native_compact_template_program] selected=false stage=%s", stage);
}

}  // namespace

std::optional<PreparedClassedPrograms> prepare_classed_programs(const ProgramMap& templates,
                                                                const ProgramMap* admissions,
                                                                const PopLabelClasses& classes) {
  PreparedClassedPrograms out;
  auto add = [&](const ProgramMap& map, bool admission) {
    for (const auto& [label, nwa] : map) {
      std::optional<NWA> copy = renumbered(nwa, classes.alphabet(), classes.class_count());
      if (!copy) return false;
      out.program_index.emplace(std::make_pair(admission, label), out.programs.size());
      out.programs.push_back(std::move(*copy));
    }
    return true;
  };
  if (!add(templates, false)) return std::nullopt;
  if (admissions != nullptr && !add(*admissions, true)) return std::nullopt;
  return out;
}

namespace {

// A budget refusal, told to the caller when it asks.
std::nullopt_t refuse_budget(const ClassedCompileInput& input) {
  if (input.refusal != nullptr) *input.refusal = ClassedRefusal::Budget;
  return std::nullopt;
}

// The logical program over (lexical state, control slot) pairs: one
// template instance per lexical step (an admission into the accept sink
// where the token ends with the terminal) and per control step, their
// interned coefficients and the ports' final weights.
struct ClassedAssembly {
  const ClassedCompileInput& input;
  const PreparedClassedPrograms& prepared;
  const std::optional<std::uint32_t> depth;
  const std::uint64_t slots;
  const std::uint64_t n;
  const bool sink;

  Coefficients coefficients;
  const std::uint32_t logical = static_cast<std::uint32_t>(n * slots);
  std::vector<std::optional<std::uint32_t>> finals =
      std::vector<std::optional<std::uint32_t>>(logical + (sink ? 1 : 0));
  const Weight support = constraint_compose::accepted_weight_support(input.lexical);
  std::vector<TemplateInstance> instances;
  std::uint64_t logical_states = logical + (sink ? 1u : 0u);
  std::uint64_t logical_edges = 0;

  std::optional<std::size_t> program_of(bool admission, std::uint32_t label) const {
    const auto it = prepared.program_index.find({admission, label});
    if (it == prepared.program_index.end()) return std::nullopt;
    return it->second;
  }

  void add(std::size_t program, std::uint32_t weight, std::uint64_t begin, std::uint64_t end, std::uint64_t target) {
    const NWA& nwa = prepared.programs[program];
    instances.push_back(TemplateInstance{static_cast<std::uint32_t>(program), weight, static_cast<std::uint32_t>(begin),
                                         static_cast<std::uint32_t>(end), static_cast<std::uint32_t>(target)});
    // Counters stay far below overflow: every addend is a container size.
    logical_states += nwa.states().size();
    logical_edges += nwa.num_transitions();
  }

  // False: a contract refusal (a label or target out of range, a missing
  // program).
  bool add_lexical_steps() {
    if (sink) finals[logical] = coefficients.intern(support);
    for (std::uint64_t q = 0; q < n; ++q) {
      const weighted_automata::DWAState& state = input.lexical.states[q];
      if (state.final_weight && !state.final_weight->is_empty()) {
        finals[q * slots] = coefficients.intern(*state.final_weight);
      }
      for (const auto& [label, arc] : state.transitions.view()) {
        if (label < 0 || arc.target >= n) return false;
        if (arc.weight.is_empty()) continue;
        const auto terminal = static_cast<std::uint32_t>(label);
        const std::optional<Weight>& target_final = input.lexical.states[arc.target].final_weight;
        if (sink && target_final && arc.weight.is_subset(*target_final)) {
          // The token ends with this terminal: only its admission matters.
          const std::optional<std::size_t> program = program_of(true, terminal);
          if (!program) return false;
          add(*program, coefficients.intern(arc.weight), q * slots, (q + 1) * slots, logical);
          continue;
        }
        const std::optional<std::size_t> program = program_of(false, terminal);
        if (!program) return false;
        add(*program, coefficients.intern(arc.weight), q * slots, (q + 1) * slots, std::uint64_t{arc.target} * slots);
      }
    }
    return true;
  }

  // False: a control id without a program.
  bool add_control_steps() {
    const bool controls = depth ? slots >= 2 : true;
    if (!controls || n == 0 || input.control_ids.empty()) return true;
    std::vector<std::size_t> control_programs;
    for (std::int32_t id : input.control_ids) {
      const std::optional<std::size_t> program =
          id < 0 ? std::nullopt : program_of(false, static_cast<std::uint32_t>(id));
      if (!program) return false;
      control_programs.push_back(*program);
    }
    for (std::uint64_t q = 0; q < n; ++q) {
      if (depth) {
        for (std::uint64_t j = 0; j + 2 <= slots; ++j) {
          const std::uint64_t from = q * slots + j;
          for (std::size_t program : control_programs) add(program, 0, from, from + 1, from + 1);
        }
      } else {
        // Control steps start in either slot and land in slot 1, which is
        // never final, so they repeat without bound.
        for (std::size_t program : control_programs) add(program, 0, 2 * q, 2 * q + 2, 2 * q + 1);
      }
    }
    return true;
  }

  void print_contract() const {
    std::ostringstream points;
    points << point_count(support);
    const std::string points_text = points.str();
    diag::line(
        "[quenlor/profile][native_compact_template_program_contract] templates=%zu instances=%zu "
        "logical_states=%llu logical_edges=%llu coefficients=%zu lexical_states=%llu depth=%s domain_full=%s "
        "domain_points=%s",
        prepared.programs.size(), instances.size(), static_cast<unsigned long long>(logical_states),
        static_cast<unsigned long long>(logical_edges), coefficients.weights().size(),
        static_cast<unsigned long long>(n), depth_text(depth).c_str(), support.is_full() ? "true" : "false",
        points_text.c_str());
  }
};

// The templates and start port the finishing roads share.
struct ClassedProgramParts {
  std::vector<const NWA*> templates;
  std::vector<std::uint32_t> starts;
};

// No depth bound: the control-star normalization over the weights as they
// are, each DWA it makes minimized as a symbolic-class boundary.
std::optional<CompiledClassedProgram> finish_control_star(const ClassedAssembly& a, const ClassedProgramParts& parts,
                                                          const ClassedSwitches& switches, Clock::time_point t0,
                                                          CompiledClassedProgram out) {
  const bool profile = switches.profile;
  const double prepare_ms = ms_since(t0);
  const FiniteTemplateProgram program{parts.templates, a.coefficients.weights(), a.finals, parts.starts, a.instances};
  auto star = parser_dwa::finite_programs::normalize_control_star_template_program_with_pop_classes(
      program, a.input.classes,
      [&](weighted_automata::DWA dwa) { return minimize_symbolic_class_boundary(std::move(dwa), switches); });
  if (!star) {
    if (profile) {
      diag::line("[quenlor/profile][native_shared_template_program] mode=control_star selected=false error=%s",
                 star.error().c_str());
    }
    return refuse_budget(a.input);
  }
  if (profile) {
    diag::line(
        "[quenlor/profile][native_shared_template_program] mode=control_star selected=true context=false "
        "templates=%zu instances=%zu profile=%s",
        a.prepared.programs.size(), a.instances.size(), star->second.debug_text().c_str());
  }
  out.dwa = std::move(star->first);
  out.prepare_ms = prepare_ms + star->second.assembly_ms;
  out.normalize_ms = star->second.resolve_ms;
  out.rest_ms = star->second.normalize_ms;
  return out;
}

// A depth bound: the weights coded in the faithful quotient of the accepted
// support, normalized, minimized over the decoded atoms, the POP defaults
// restored and the positive DWA compiled.
std::optional<CompiledClassedProgram> finish_bounded(const ClassedAssembly& a, const ClassedProgramParts& parts,
                                                     const ClassedSwitches& switches, Clock::time_point t0,
                                                     CompiledClassedProgram out) {
  const bool profile = switches.profile;
  const ClassedCompileInput& input = a.input;
  const std::vector<Weight>& weights = a.coefficients.weights();
  const std::optional<boundary_weight_codec::FaithfulWeightQuotient> quotient =
      boundary_weight_codec::FaithfulWeightQuotient::create(a.support, weights);
  if (!quotient) {
    refusal_line(profile, "faithful_weight_codec");
    return refuse_budget(input);
  }
  const std::optional<boundary_bit_minimize::FiniteAtomDecoder> decoder =
      boundary_bit_minimize::FiniteAtomDecoder::new_checked(quotient->atoms());
  if (!decoder) {
    refusal_line(profile, "atom_decoder");
    return refuse_budget(input);
  }
  std::vector<Weight> coded;
  coded.reserve(weights.size());
  for (const Weight& w : weights) {
    std::optional<Weight> code = quotient->encode(w);
    if (!code) return refuse_budget(input);
    coded.push_back(std::move(*code));
  }
  const double prepare_ms = ms_since(t0);
  const FiniteTemplateProgram program{parts.templates, coded, a.finals, parts.starts, a.instances};
  const std::uint64_t atom_rows = (quotient->atoms().size() + 63) / 64;
  const auto normalized = parser_dwa::finite_programs::normalize_finite_template_program_with_pop_classes(
      program, input.classes, atom_rows, input.read_support, true);
  if (!normalized) {
    refusal_line(profile, "shared_normalization");
    return refuse_budget(input);
  }
  std::optional<boundary_bit_minimize::BitMinimized> minimized =
      boundary_bit_minimize::minimize_native_decoded(normalized->first, *decoder, kDefaultLabel, switches.minimize);
  if (!minimized) {
    refusal_line(profile, "decoded_minimization");
    return refuse_budget(input);
  }
  const std::optional<PopLabelClasses> extended = restore_finite_pop_defaults(minimized->dwa, input.classes);
  if (!extended) return refuse_budget(input);
  const auto class_start = Clock::now();
  auto positive = extended->compile_positive_dwa(std::move(minimized->dwa), kMaxPositiveTransitions);
  if (!positive) return refuse_budget(input);
  const double class_ms = ms_since(class_start);
  const double total_ms = ms_since(t0);
  if (profile) {
    std::ostringstream minimize_text;
    minimize_text << minimized->profile;
    diag::line(
        "[quenlor/profile][native_compact_template_program] selected=true context=%s templates=%zu instances=%zu "
        "coefficients=%zu prepare_ms=%.3f class_ms=%.3f total_ms=%.3f native=%s minimize=%s",
        input.read_support != nullptr ? "true" : "false", a.prepared.programs.size(), a.instances.size(),
        weights.size(), prepare_ms, class_ms, total_ms, normalized->second.debug_text().c_str(),
        minimize_text.str().c_str());
  }
  out.dwa = std::move(*positive);
  out.prepare_ms = prepare_ms;
  out.normalize_ms = normalized->second.normalize_ms;
  out.rest_ms = std::max(0.0, total_ms - prepare_ms - out.normalize_ms);
  return out;
}

}  // namespace

std::optional<CompiledClassedProgram> compile_shared_classed_prepared(const ClassedCompileInput& input,
                                                                      std::optional<std::uint32_t> depth) {
  const auto t0 = Clock::now();
  const ClassedSwitches defaults;
  const ClassedSwitches& switches = input.switches != nullptr ? *input.switches : defaults;
  const bool profile = switches.profile;
  if (input.refusal != nullptr) *input.refusal = ClassedRefusal::Contract;
  if (depth && *depth > kMaxControlDepth) return std::nullopt;
  const std::uint64_t slots = depth ? std::uint64_t{*depth} + 1 : 2;
  const std::uint64_t n = input.lexical.states.size();
  const bool sink = input.admissions != nullptr;
  if (n * slots + 1 > 0xFFFFFFFFu) return std::nullopt;
  if (std::uint64_t{input.classes.alphabet()} + input.classes.class_count() > 0xFFFFFFFFu) return std::nullopt;
  // The accepted-token support below needs an acyclic query.
  if (!input.lexical.is_acyclic()) return std::nullopt;

  std::optional<PreparedClassedPrograms> own;
  const PreparedClassedPrograms* prepared = input.prepared;
  if (prepared == nullptr) {
    own = prepare_classed_programs(input.templates, input.admissions, input.classes);
    if (!own) return std::nullopt;
    prepared = &*own;
  }

  ClassedAssembly assembly{input, *prepared, depth, slots, n, sink};
  if (!assembly.add_lexical_steps() || !assembly.add_control_steps()) return std::nullopt;
  if (profile) assembly.print_contract();
  if (assembly.logical_states < 1 || assembly.logical_states > kMaxLogicalStates ||
      assembly.coefficients.weights().size() > kMaxCoefficients) {
    refusal_line(profile, "instance_budget");
    return refuse_budget(input);
  }

  ClassedProgramParts parts;
  parts.templates.reserve(prepared->programs.size());
  for (const NWA& nwa : prepared->programs) parts.templates.push_back(&nwa);
  parts.starts = {static_cast<std::uint32_t>(input.lexical.start_state * slots)};
  const std::uint64_t template_count = input.templates.size();
  CompiledClassedProgram out;
  out.terms = template_count > input.control_ids.size() ? template_count - input.control_ids.size() : 0;
  if (!depth) return finish_control_star(assembly, parts, switches, t0, std::move(out));
  return finish_bounded(assembly, parts, switches, t0, std::move(out));
}

CompiledClassedProgram compile_classed_with_admissions(const ClassedCompileInput& input, const std::uint32_t* depth) {
  if (!input.lexical.is_acyclic()) fail_internal_invariant("shared template constructor requires an acyclic lexical query");
  std::optional<std::uint32_t> bound;
  if (depth != nullptr) {
    bound = *depth;
  } else if (input.control_ids.empty()) {
    bound = 0;
  }
  ClassedRefusal refusal = ClassedRefusal::Contract;
  ClassedCompileInput checked = input;
  checked.refusal = &refusal;
  std::optional<CompiledClassedProgram> compiled = compile_shared_classed_prepared(checked, bound);
  if (!compiled) {
    std::string message =
        "shared template constructor refused its checked contract; redundant expanded-builder fallback is disabled";
    if (refusal == ClassedRefusal::Budget) fail_compilation_resource_limit(std::move(message));
    fail_internal_invariant(std::move(message));
  }
  return std::move(*compiled);
}

weighted_automata::DWA minimize_symbolic_class_boundary(weighted_automata::DWA dwa,
                                                        const ClassedSwitches& switches) {
  const bool profile = switches.profile;
  if (switches.finite_atom_minimize) {
    if (std::optional<boundary_bit_minimize::BitMinimized> minimized =
            boundary_bit_minimize::minimize_finite_final_atoms(dwa, kDefaultLabel, switches.minimize)) {
      if (profile) {
        std::ostringstream text;
        text << minimized->profile;
        diag::line("[quenlor/profile][symbolic_class_finite_minimize] selected=true profile=%s", text.str().c_str());
      }
      return std::move(minimized->dwa);
    }
  }
  if (profile) diag::line("[quenlor/profile][symbolic_class_finite_minimize] selected=false");
  return weighted_automata::minimize_owned(std::move(dwa));
}

}  // namespace quenlor::compiler::boundary_transfer::template_program
