// The finite template-program normalization driver (see the header): one
// fixed pipeline over one interner, each stage's failure a decline.
#include "quenlor/parser_dwa/finite_programs/normalize.h"

#include <chrono>
#include <limits>

#include "absl/strings/str_format.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/parser_dwa/finite_programs/requotient.h"
#include "quenlor/parser_dwa/finite_programs/resolve_positive.h"
#include "quenlor/parser_dwa/finite_programs/signed_graph.h"
#include "quenlor/parser_dwa/finite_programs/small_boundary.h"
#include "quenlor/parser_dwa/finite_programs/weight_support.h"
#include "quenlor/parser_dwa/pop_classes.h"
#include "quenlor/parser_dwa/switches.h"

namespace quenlor::parser_dwa::finite_programs {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t edge_count(const std::vector<FastBoundaryNwaState>& states) {
  std::uint64_t edges = 0;
  for (const FastBoundaryNwaState& s : states) {
    edges += s.epsilons.size();
    for (const auto& [label, targets] : s.transitions) edges += targets.size();
  }
  return edges;
}

std::optional<NormalizedFiniteProgram> normalize_finite_template_program_impl(
    const FiniteTemplateProgram& program, const PopLabelClasses& pop_classes, std::uint32_t label_count,
    std::uint64_t atom_words, const FiniteParserReadSupport* read_support, bool enabled) {
  const auto t0 = Clock::now();
  const Settings settings = Settings::read();
  std::optional<FastBoundaryWeightInterner> interner = FastBoundaryWeightInterner::create(atom_words, 64);
  if (!interner) return std::nullopt;
  interner->set_roads(settings.borrowed_weight_intern_enabled, settings.source_last_cache_enabled);
  const FastBoundaryBudget budget = FastBoundaryBudget::normalization();
  interner->budget = budget;
  const bool reuse_topology = settings.reuse_program_topology_enabled;
  if (!enabled || !settings.finite_normalization_route_enabled) return std::nullopt;
  const FiniteParserReadSupport* read_context =
      read_support != nullptr && settings.virtual_read_context_enabled && read_support->symbol_count() == label_count
          ? read_support
          : nullptr;
  std::optional<VirtualSignedGraph> graph =
      VirtualSignedGraph::build_with_pop_classes(program, label_count, *interner, budget, pop_classes);
  if (!graph) return std::nullopt;
  FiniteTemplateProgramProfile profile;
  profile.assembly_ms = ms_since(t0);
  const auto t1 = Clock::now();
  std::optional<ResolvedPositiveProgram> resolved =
      resolve_positive_mode(*graph, *interner,
                            {.order = graph->order(),
                             .reuse_topology = reuse_topology,
                             .read_filter = settings.cancellation_read_filter_enabled,
                             .starts = program.starts,
                             .read_support = read_context},
                            settings);
  if (!resolved) return std::nullopt;
  if (settings.compile_profile_enabled) {
    diag::line("[quenlor/profile][virtual_signed_graph] prepare_ms=%.3f graph=%s resolve=%s", profile.assembly_ms,
               graph->profile().debug_text().c_str(), resolved->profile.debug_text().c_str());
  }
  profile.input_states = graph->profile().logical_states;
  profile.input_edges = graph->profile().logical_edges;
  graph.reset();
  profile.resolve_ms = ms_since(t1);
  std::vector<FastBoundaryNwaState> states = std::move(resolved->states);
  std::vector<std::uint32_t> starts = std::move(resolved->starts);
  std::optional<CheckedNativeTopology> topology;
  if (reuse_topology) {
    topology = CheckedNativeTopology::from_order(std::move(resolved->order));
    if (!topology) return std::nullopt;
  }
  resolved.reset();

  auto t = Clock::now();
  if (read_support != nullptr && read_context == nullptr &&
      !restrict_with_topology(states, starts, *read_support, topology ? &*topology : nullptr)) {
    return std::nullopt;
  }
  profile.support_ms = ms_since(t);
  t = Clock::now();
  if (read_context == nullptr) {
    auto trimmed = trim(std::move(states), starts);
    if (!trimmed) return std::nullopt;
    states = std::move(trimmed->first);
    starts = std::move(trimmed->second);
  }
  profile.trim_ms = ms_since(t);
  profile.positive_states = states.size();
  profile.positive_edges = edge_count(states);
  if (states.size() > budget.max_states || interner->work > budget.max_work) {
    interner->exhausted = true;
    return std::nullopt;
  }
  if (profile.positive_edges > budget.max_transitions) interner->exhausted = true;
  if (interner->exhausted) return std::nullopt;

  if (const std::optional<std::string> mode = settings.positive_weight_support_mode) {
    t = Clock::now();
    const auto stats =
        finite_weight_support::restrict(states, starts, *interner, *mode != "backward", *mode != "forward");
    if (!stats) return std::nullopt;
    profile.weight_support_ms = ms_since(t);
    if (settings.compile_profile_enabled) {
      diag::line("[quenlor/profile][boundary_positive_weight_support] mode=%s stats=%s ms=%.3f", mode->c_str(),
                 stats->debug_text().c_str(), profile.weight_support_ms);
    }
  }
  std::optional<finite_requotient::Decoder> decoder;
  if (settings.requotient_positive_weights_enabled) {
    t = Clock::now();
    finite_requotient::Result q = finite_requotient::apply(states, *interner);
    if (q.outcome == finite_requotient::Outcome::kFailed) return std::nullopt;
    decoder = std::move(q.decoder);
    profile.requotient_ms = ms_since(t);
    if (settings.compile_profile_enabled) {
      diag::line("[quenlor/profile][boundary_requotient] selected=%s old_points=%llu new_classes=%llu rows=%llu "
                 "ms=%.3f",
                 decoder ? "true" : "false", static_cast<unsigned long long>(decoder ? decoder->points : 0),
                 static_cast<unsigned long long>(decoder ? decoder->classes.size() : 0),
                 static_cast<unsigned long long>(interner->rows()), profile.requotient_ms);
    }
  }
  t = Clock::now();
  std::optional<FiniteBoundaryDwa> dwa =
      determinize_preconverted_small_boundary_output(states, starts, label_count, *interner);
  if (!dwa) return std::nullopt;
  profile.normalize_ms = ms_since(t);
  t = Clock::now();
  if (decoder) dwa = decoder->decode(std::move(*dwa));
  profile.reexpand_ms = ms_since(t);
  return NormalizedFiniteProgram{std::move(*dwa), profile};
}

}  // namespace

std::string FiniteTemplateProgramProfile::debug_text() const {
  return absl::StrFormat(
      "FiniteTemplateProgramProfile { input_states: %d, input_edges: %d, positive_states: %d, positive_edges: %d, "
      "assembly_ms: %s, early_top_ms: %s, early_trim_ms: %s, resolve_ms: %s, support_ms: %s, trim_ms: %s, "
      "weight_support_ms: %s, requotient_ms: %s, reexpand_ms: %s, normalize_ms: %s }",
      input_states, input_edges, positive_states, positive_edges, debug_float(assembly_ms), debug_float(early_top_ms),
      debug_float(early_trim_ms), debug_float(resolve_ms), debug_float(support_ms), debug_float(trim_ms),
      debug_float(weight_support_ms), debug_float(requotient_ms), debug_float(reexpand_ms),
      debug_float(normalize_ms));
}

std::optional<NormalizedFiniteProgram> normalize_finite_template_program_with_pop_classes(
    const FiniteTemplateProgram& program, const PopLabelClasses& pop_classes, std::uint64_t atom_words,
    const FiniteParserReadSupport* read_support, bool enabled) {
  const std::uint64_t labels = std::uint64_t{pop_classes.alphabet()} + pop_classes.class_count();
  if (labels > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  std::optional<FiniteParserReadSupport> extended;
  if (read_support != nullptr) {
    extended = read_support->with_pop_classes(pop_classes);
    if (!extended) return std::nullopt;
  }
  return normalize_finite_template_program_impl(program, pop_classes, static_cast<std::uint32_t>(labels), atom_words,
                                                extended ? &*extended : nullptr, enabled);
}

std::optional<std::pair<std::vector<FastBoundaryNwaState>, std::vector<std::uint32_t>>> trim(
    std::vector<FastBoundaryNwaState> states, absl::Span<const std::uint32_t> starts) {
  const std::size_t n = states.size();
  std::vector<bool> marked(n, false);
  std::vector<std::uint32_t> stack(starts.begin(), starts.end());
  while (!stack.empty()) {
    const std::uint32_t p = stack.back();
    stack.pop_back();
    if (p >= n) return std::nullopt;
    if (marked[p]) continue;
    marked[p] = true;
    for (const auto& [t, w] : states[p].epsilons) {
      if (t >= n) return std::nullopt;
      if (w != kEmptyWeightId) stack.push_back(t);
    }
    for (const auto& [label, targets] : states[p].transitions) {
      for (const auto& [t, w] : targets) {
        if (t >= n) return std::nullopt;
        if (w != kEmptyWeightId) stack.push_back(t);
      }
    }
  }
  std::vector<std::uint32_t> number(n, 0);
  std::uint32_t next = 0;
  for (std::size_t s = 0; s < n; ++s) {
    if (marked[s]) number[s] = next++;
  }
  std::vector<FastBoundaryNwaState> out;
  out.reserve(next);
  for (std::size_t s = 0; s < n; ++s) {
    if (!marked[s]) continue;
    FastBoundaryNwaState& old = states[s];
    FastBoundaryNwaState kept;
    kept.final_weight = old.final_weight;
    for (const auto& [t, w] : old.epsilons) {
      if (w != kEmptyWeightId) kept.epsilons.emplace_back(number[t], w);
    }
    for (auto& [label, targets] : old.transitions) {
      WeightedTargets live;
      for (const auto& [t, w] : targets) {
        if (w != kEmptyWeightId) live.emplace_back(number[t], w);
      }
      if (live.empty() && !targets.empty()) live.emplace_back(0, kEmptyWeightId);
      kept.transitions.emplace_back(label, std::move(live));
    }
    out.push_back(std::move(kept));
  }
  std::vector<std::uint32_t> renumbered;
  renumbered.reserve(starts.size());
  for (std::uint32_t s : starts) renumbered.push_back(number[s]);
  return std::pair{std::move(out), std::move(renumbered)};
}

}  // namespace quenlor::parser_dwa::finite_programs
