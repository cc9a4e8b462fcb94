// The two roads into the bit minimizer.
//
// The final-atom road takes an acyclic DWA of weights: its observations are
// the pairs of the union of its final weights (a pair outside every final
// weight never survives the last intersection), so every weight is imported
// in the pair layout and pairs outside the union are dropped. The native road
// takes a normalized finite boundary automaton whose rows already are bits
// over the atoms of a decoder. Both check their input's shape and bounds and
// decline (nullopt) on anything out of place, so the caller can fall back.
#include <algorithm>
#include <chrono>
#include <sstream>

#include "absl/container/flat_hash_set.h"
#include "compiler/boundary/walk/bit_minimize.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/parser_equivalence.h"

namespace quenlor::compiler::boundary_bit_minimize {

namespace {

using parser_dwa::finite_programs::FiniteBoundaryDwa;

// Final weights are united this many at a time.
constexpr std::size_t kFinalUnionBatch = 64;
constexpr std::uint64_t kValidationBudget = 2'000'000;

// The number of pairs of a (non-full) weight, or limit + 1 once past limit.
std::uint64_t pairs_up_to(const Weight& w, std::uint64_t limit) {
  std::uint64_t total = 0;
  for (const weight::TsidMapEntry& e : w.range_entries()) {
    const std::uint64_t states = static_cast<std::uint64_t>(e.end) - e.start + 1;
    const std::uint64_t tokens = e.set->count();
    if (tokens != 0 && states > (limit + 1 - total) / tokens) return limit + 1;
    total += states * tokens;
    if (total > limit) return limit + 1;
  }
  return total;
}

bool too_wide(const Weight& w) { return w.is_full() || pairs_up_to(w, kMaxFinalAtomPairs) > kMaxFinalAtomPairs; }

std::string debug_quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string debug_difference(const parser_dwa::ParserMaskDifference& d) {
  std::ostringstream os;
  os << "ParserMaskDifference { stack_top_first: [";
  for (std::size_t i = 0; i < d.stack_top_first.size(); ++i) os << (i ? ", " : "") << d.stack_top_first[i];
  os << "], left_mask: " << d.left_mask << ", right_mask: " << d.right_mask << " }";
  return os.str();
}

std::optional<BitMinimized> native_with_switches(const FiniteBoundaryDwa& dwa, std::int32_t marker,
                                                 absl::Span<const Weight> atoms, bool referenced,
                                                 const MinimizeSwitches& switches) {
  const auto started = std::chrono::steady_clock::now();
  const std::size_t n = dwa.states.size();
  const std::uint64_t width = dwa.tsid_count, bits = dwa.token_count;
  if (n < 1 || n > kMaxFiniteStates || width < 1 || width > 64 || bits < 1 || bits > 64 ||
      dwa.weights.size() > kMaxRows) {
    return std::nullopt;
  }
  Masks masks(width, switches);
  if (atoms.size() > 64 * width) return std::nullopt;
  masks.set_atom_weights(std::vector<Weight>(atoms.begin(), atoms.end()));
  if (dwa.weights.empty()) return std::nullopt;
  const std::uint64_t unused = bits == 64 ? 0 : ~((1ull << bits) - 1);
  std::vector<std::uint32_t> ids;
  ids.reserve(dwa.weights.size());
  for (const std::vector<std::uint64_t>& row : dwa.weights) {
    if (row.size() != width) return std::nullopt;
    if (std::ranges::any_of(row, [&](std::uint64_t w) { return (w & unused) != 0; })) return std::nullopt;
    const std::optional<std::uint32_t> id = masks.intern_slice(row);
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  if (ids[0] != 0) return std::nullopt;
  std::vector<State> states(n);
  std::vector<std::size_t> in_degree(n, 0);
  std::size_t edges = 0;
  for (std::size_t q = 0; q < n; ++q) {
    const parser_dwa::finite_programs::SmallBoundaryDwaState& in = dwa.states[q];
    if (in.final_weight >= ids.size()) return std::nullopt;
    State& out = states[q];
    out.final_row = ids[in.final_weight];
    out.edges.reserve(in.transitions.size());
    for (const parser_dwa::finite_programs::SmallBoundaryArc& arc : in.transitions) {
      if (arc.target >= n || arc.weight >= ids.size()) return std::nullopt;
      if (!out.edges.empty() && out.edges.back().label >= arc.label) return std::nullopt;
      out.edges.push_back(Edge{arc.label, arc.target, ids[arc.weight]});
      ++in_degree[arc.target];
      out.marked = out.marked || arc.label == marker;
    }
    edges += in.transitions.size();
    if (edges > kMaxFiniteEdges) return std::nullopt;
  }
  return minimize_prepared_with_observations(std::move(states), std::move(masks), std::move(in_degree), edges, 0,
                                             referenced, ms_since(started));
}

}  // namespace

std::optional<FiniteAtomDecoder> FiniteAtomDecoder::new_checked(std::vector<Weight> atoms) {
  if (atoms.empty() || atoms.size() > kMaxDecoderAtoms) return std::nullopt;
  std::vector<Pair> pairs;
  for (const Weight& atom : atoms) {
    if (atom.is_full()) return std::nullopt;
    for (const weight::TsidMapEntry& e : atom.range_entries()) {
      const std::uint64_t states = static_cast<std::uint64_t>(e.end) - e.start + 1;
      const std::uint64_t tokens = e.set->count();
      const std::uint64_t left = kMaxDecoderPoints - pairs.size();
      if (tokens != 0 && states > left / tokens) return std::nullopt;
      for (std::uint64_t s = e.start; s <= e.end; ++s) {
        for (const weight::U32Range& r : e.set->ranges()) {
          for (std::uint64_t t = r.start; t <= r.end; ++t) {
            pairs.push_back(Pair{static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(t)});
          }
        }
      }
    }
  }
  std::ranges::sort(pairs);
  if (std::ranges::adjacent_find(pairs) != pairs.end()) return std::nullopt;
  return FiniteAtomDecoder(std::move(atoms));
}

std::optional<BitMinimized> minimize_finite_final_atoms(const DWA& dwa, std::int32_t marker,
                                                       const MinimizeSwitches& switches) {
  const std::size_t n = dwa.states.size();
  if (n < 1 || n > kMaxFiniteStates) return std::nullopt;

  // The union of the distinct final weights, 64 at a time.
  absl::flat_hash_set<std::uintptr_t> seen;
  std::vector<Weight> batch;
  Weight running = Weight::empty();
  std::size_t transitions = 0;
  for (const weighted_automata::DWAState& s : dwa.states) {
    transitions += s.transitions.len();
    if (transitions > kMaxFiniteEdges) return std::nullopt;
    if (!s.final_weight || !seen.insert(s.final_weight->ptr_key()).second) continue;
    if (too_wide(*s.final_weight)) return std::nullopt;
    batch.push_back(*s.final_weight);
    if (batch.size() == kFinalUnionBatch) {
      batch.push_back(running);
      running = Weight::union_all(batch);
      batch.clear();
      if (too_wide(running)) return std::nullopt;
    }
  }
  batch.push_back(running);
  const Weight universe = Weight::union_all(batch);
  if (too_wide(universe)) return std::nullopt;

  std::vector<Pair> pairs;
  for (const weight::TsidMapEntry& e : universe.range_entries()) {
    for (std::uint64_t s = e.start; s <= e.end; ++s) {
      for (const weight::U32Range& r : e.set->ranges()) {
        for (std::uint64_t t = r.start; t <= r.end; ++t) {
          pairs.push_back(Pair{static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(t)});
        }
      }
    }
  }
  if (dwa.start_state >= n) return std::nullopt;
  if (pairs.empty()) {
    // No final weight holds a pair: every word has the empty weight.
    BitMinimized none{DWA(), {}};
    none.profile.input_states = n;
    none.profile.input_edges = transitions;
    none.profile.output_states = 1;
    return none;
  }

  const auto started = std::chrono::steady_clock::now();
  Masks masks((pairs.size() + 63) / 64, switches);
  masks.set_pairs(std::move(pairs));
  std::vector<State> states(n);
  std::vector<std::size_t> in_degree(n, 0);
  std::size_t edges = 0;
  for (std::size_t q = 0; q < n; ++q) {
    const weighted_automata::DWAState& in = dwa.states[q];
    State& out = states[q];
    if (in.final_weight) {
      const std::optional<std::uint32_t> row = masks.import_weight(*in.final_weight);
      if (!row) return std::nullopt;
      out.final_row = *row;
    }
    out.edges.reserve(in.transitions.len());
    auto entries = in.transitions.entries();
    while (const std::optional<weighted_automata::DwaEntry> e = entries.next()) {
      if (e->target >= n) return std::nullopt;
      const std::optional<std::uint32_t> row = masks.import_weight(*e->weight);
      if (!row) return std::nullopt;
      out.edges.push_back(Edge{e->label, e->target, *row});
      ++in_degree[e->target];
      out.marked = out.marked || e->label == marker;
      if (++edges > kMaxFiniteEdges) return std::nullopt;
    }
  }
  return minimize_prepared(std::move(states), std::move(masks), std::move(in_degree), edges, dwa.start_state,
                           ms_since(started));
}

std::optional<BitMinimized> minimize_native_with_observations(const FiniteBoundaryDwa& dwa, std::int32_t marker,
                                                              absl::Span<const Weight> atoms,
                                                              bool referenced_observations,
                                                              const MinimizeSwitches& switches) {
  return native_with_switches(dwa, marker, atoms, referenced_observations, switches);
}

std::optional<BitMinimized> minimize_native_decoded(const FiniteBoundaryDwa& dwa, const FiniteAtomDecoder& decoder,
                                                    std::int32_t marker, const MinimizeSwitches& switches) {
  const bool referenced = switches.referenced_observations;
  std::optional<BitMinimized> result = native_with_switches(dwa, marker, decoder.atoms(), referenced, switches);
  if (!result || !referenced || !switches.validate_referenced_observations) return result;

  const std::optional<BitMinimized> reference = native_with_switches(dwa, marker, decoder.atoms(), false, switches);
  if (!reference) fail_internal_invariant("reference observation minimizer declined");
  std::uint32_t greatest = 0;
  for (const parser_dwa::finite_programs::SmallBoundaryDwaState& s : dwa.states) {
    for (const parser_dwa::finite_programs::SmallBoundaryArc& arc : s.transitions) {
      if (arc.label >= 0 && arc.label != marker) greatest = std::max(greatest, static_cast<std::uint32_t>(arc.label));
    }
  }
  const std::uint32_t domain = std::min(static_cast<std::uint32_t>(marker), greatest + 2);
  const Expected<parser_dwa::ParserMaskComparison, std::string> comparison =
      parser_dwa::compare_parser_mask_prefix_languages(reference->dwa, result->dwa, domain, kValidationBudget);
  if (!comparison) {
    fail_internal_invariant("observation prefix comparison invalid or budget exhausted: " +
                            debug_quoted(comparison.error()));
  }
  if (comparison->difference) fail_internal_invariant("observation mismatch: " + debug_difference(*comparison->difference));
  diag::line("[quenlor/validate][min_referenced_observations] exact=true pairs=%llu branches=%llu",
             static_cast<unsigned long long>(comparison->pairs), static_cast<unsigned long long>(comparison->branches));
  return result;
}

}  // namespace quenlor::compiler::boundary_bit_minimize
