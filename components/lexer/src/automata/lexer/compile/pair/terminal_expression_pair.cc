// Preparing a terminal expression pair: the full and the synthesized
// expression compiled side by side and a map from every full state to a
// synthesized state proven between them.
//
// The one-component road compiles both DFAs whole and maps them by the
// joint homomorphism walk, else by the depth-bounded Moore map (exact only
// for vocabulary-length words, so accepted only with the token quotient).
// The product road builds both sides as traced products (the full side
// first as a deferred dense product whose rows stay compressed; when that
// road declines, the general one takes over the components it compiled), maps each
// component pair, translates every full tuple into a synthesized one, lets
// the synthesized product grow the tuples it lacks from seeds, and certifies
// the assembled map against the full runtime form. Component pairs without a
// map may be replaced once by their full components. Every refusal is an
// absent result; the profile lines say which one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>

#include <absl/container/flat_hash_map.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include "automata/lexer/byte_classes.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/tokenizer/compressed_segment.h"
#include "quenlor/lexer/compile/plan/nested_group_ops.h"
#include "quenlor/lexer/compile/pair/partitioned_expression_pair.h"
#include "quenlor/lexer/compile/product/product_augment.h"
#include "quenlor/lexer/compile/expr/single_group_analysis.h"
#include "quenlor/lexer/compile/pair/state_map_certifiers.h"
#include "quenlor/lexer/compile/pair/structural_state_maps.h"
#include "quenlor/lexer/compile/pair/terminal_expression_pair.h"

namespace quenlor::lexer {

// Key entries the depth-bounded check of a quotient map may build (states
// times relevant bytes times rounds): a few seconds of hashing.
constexpr std::uint64_t kQuotientCheckMaxCells = 400'000'000;
// Moore refinement over both DFAs side by side, one round per byte of
// depth (or until stable). Component maps that are exact only up to the
// horizon do not make the product map exact, since a product state's
// future depends on its components jointly beyond the horizon; this is the
// check the token quotient rests on. Each round's classes refine the
// last's (a state's key starts with its class), so a mapped pair split in
// one round stays split: the check stops at the first round that splits one.
bool state_map_exact_within_depth(const DFA& full, const DFA& synthesized, std::span<const std::uint32_t> map,
                                  std::uint64_t depth, std::span<const std::uint8_t> bytes,
                                  const CompressedTransitionSegment* full_segment, const std::atomic<bool>* stop) {
  const std::size_t f = full.num_states();
  const std::size_t n = f + synthesized.num_states();
  if (map.size() != f) return false;
  for (const std::uint32_t m : map) {
    if (m >= synthesized.num_states()) return false;
  }
  const auto state = [&](std::size_t s) -> const DFAState& {
    return s < f ? full.states()[s] : synthesized.states()[s - f];
  };
  std::vector<std::uint8_t> alphabet(bytes.begin(), bytes.end());
  std::sort(alphabet.begin(), alphabet.end());
  alphabet.erase(std::unique(alphabet.begin(), alphabet.end()), alphabet.end());
  // Full states the segment covers read their rows from it, as they would
  // from the DFA it were materialized into, without building that copy.
  const auto in_segment = [&](std::size_t s) {
    return full_segment != nullptr && s < f && full_segment->covers(static_cast<std::uint32_t>(s));
  };
  const auto step = [&](std::size_t s, std::uint8_t b) -> std::uint32_t {
    if (in_segment(s)) {
      const auto local = static_cast<std::uint32_t>(s) - full_segment->state_offset;
      const std::optional<std::uint32_t> t = full_segment->local_transition(local, b);
      return t ? *t + full_segment->state_offset : kMissingProductState;
    }
    const std::optional<std::uint32_t> t =
        s < f ? full.step(static_cast<std::uint32_t>(s), b) : synthesized.step(static_cast<std::uint32_t>(s - f), b);
    return t ? static_cast<std::uint32_t>(*t + (s < f ? 0 : f)) : kMissingProductState;
  };
  // Past the budget (counted over every byte) the pair is declined
  // unproven, which is always safe.
  const std::uint64_t rounds = std::min<std::uint64_t>(depth, n);
  if (rounds > 0 && n * (alphabet.size() + 1) > kQuotientCheckMaxCells / rounds) return false;
  // Two bytes that every state of both automata steps alike give equal key
  // columns in every round, so the refinement needs one byte of each such
  // class: the classes come out the same, at a fraction of the hashing. Each
  // state's row is read by one walk of its sorted transitions beside the
  // sorted alphabet; the smallest byte of each class stands for it.
  alphabet = refine_byte_classes(alphabet, n, [&](std::size_t s, std::array<std::uint32_t, 256>& row) {
               if (in_segment(s)) {
                 // Missing bytes come out as DEAD_TRANSITION_TARGET.
                 static_assert(DEAD_TRANSITION_TARGET == kMissingProductState);
                 full_segment->fill_transition_row(static_cast<std::uint32_t>(s), row);
                 return;
               }
               const auto entries = state(s).transitions.entries();
               const std::uint32_t offset = s < f ? 0 : static_cast<std::uint32_t>(f);
               std::size_t e = 0;
               for (const std::uint8_t b : alphabet) {
                 while (e < entries.size() && entries[e].byte < b) ++e;
                 row[b] = e < entries.size() && entries[e].byte == b ? entries[e].target + offset : kMissingProductState;
               }
             }).representatives;
  // Every round reads the same steps: tabled once when the table is small.
  constexpr std::uint64_t kTabledStepsMax = std::uint64_t{1} << 24;
  std::vector<std::uint32_t> table;
  if (std::uint64_t{n} * alphabet.size() <= kTabledStepsMax) {
    table.reserve(n * alphabet.size());
    for (std::size_t s = 0; s < n; ++s) {
      for (const std::uint8_t b : alphabet) table.push_back(step(s, b));
    }
  }

  std::vector<std::uint32_t> cls(n);
  std::size_t classes = 0;
  {
    absl::flat_hash_map<std::vector<std::uint64_t>, std::uint32_t> ids;
    for (std::size_t s = 0; s < n; ++s) {
      std::vector<std::uint64_t> key;
      for (std::uint64_t g : state(s).finalizers.iter_ones()) key.push_back(g);
      key.push_back(UINT64_MAX);
      for (std::uint64_t g : state(s).possible_future_group_ids.iter_ones()) key.push_back(g);
      cls[s] = ids.try_emplace(std::move(key), static_cast<std::uint32_t>(ids.size())).first->second;
    }
    classes = ids.size();
  }
  const auto mapped_pair_split = [&] {
    for (std::size_t i = 0; i < f; ++i) {
      if (cls[i] != cls[f + map[i]]) return true;
    }
    return false;
  };
  if (mapped_pair_split()) return false;
  std::vector<std::uint32_t> next(n);
  constexpr std::size_t kStopCheckStates = 16384;
  for (std::uint64_t round = 0; round < rounds; ++round) {
    absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> ids;
    std::vector<std::uint32_t> key;
    for (std::size_t s = 0; s < n; ++s) {
      if (stop != nullptr && s % kStopCheckStates == 0 && stop->load(std::memory_order_relaxed)) return false;
      key.assign(1, cls[s]);
      for (std::size_t i = 0; i < alphabet.size(); ++i) {
        const std::uint32_t t = table.empty() ? step(s, alphabet[i]) : table[s * alphabet.size() + i];
        key.push_back(t == kMissingProductState ? kMissingProductState : cls[t]);
      }
      next[s] = ids.try_emplace(key, static_cast<std::uint32_t>(ids.size())).first->second;
    }
    cls.swap(next);
    if (ids.size() == classes) break;
    classes = ids.size();
    if (mapped_pair_split()) return false;
  }
  return !mapped_pair_split();
}

namespace {

using Clock = std::chrono::steady_clock;


unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }
const char* flag(bool b) { return b ? "true" : "false"; }

// Starts a clock only while profiling; an unmeasured span prints as 0.
struct Timer {
  bool on = false;
  Clock::time_point start{};
  explicit Timer(bool profile) : on(profile) {
    if (on) start = Clock::now();
  }
  double ms() const { return on ? ms_since(start) : 0.0; }
};

// Whether the caller has already declined the pair, so nothing after this
// stage can change its decision.
bool stopped(const TerminalExpressionPairInputs& inputs, const char* stage, bool profile) {
  if (inputs.stop == nullptr || !inputs.stop->load(std::memory_order_relaxed)) return false;
  if (profile) diag::line("[quenlor/profile][tokenizer] structural_pair_stopped stage=%s", stage);
  return true;
}

// A refusal, told to the siblings before this proof's automata are freed:
// they go as the scope that returns this ends. After a stop the flag is
// already set, and setting it again changes nothing.
std::nullopt_t refused(const TerminalExpressionPairInputs& inputs) {
  inputs.declare_refusal();
  return std::nullopt;
}

ExclusionCompilePlan pair_plan_of(const Expr& expr, const Settings& settings) {
  return build_exclusion_compile_plan_with_labels(std::span<const Expr>(&expr, 1), std::nullopt, settings);
}

std::optional<PreparedTerminalExpressionPair> single_component_road(ExclusionCompilePlan full_plan,
                                                                    ExclusionCompilePlan synthesized_plan,
                                                                    Expr synthesized_expr,
                                                                    const TerminalExpressionPairInputs& inputs,
                                                                    bool allow_quotient, bool profile,
                                                                    const Settings& settings) {
  const Timer build(profile);
  DFA full, synthesized;
  fork_safe::parallel_invoke(
      [&] { full = compile_with_plan_internal_options(std::move(full_plan), false, false, settings).dfa; },
      [&] {
        synthesized = compile_with_plan_internal_options(std::move(synthesized_plan), false, false, settings).dfa;
      });
  const double build_ms = build.ms();
  if (stopped(inputs, "single_component_build", profile)) return std::nullopt;
  const Timer map_timer(profile);
  const char* path = "deterministic_homomorphism";
  std::optional<std::vector<std::uint32_t>> map = deterministic_component_homomorphism_state_map(full, synthesized);
  if (!map) {
    map = exact_kbounded_single_group_state_map(full, synthesized, inputs.depth, inputs.relevant_bytes);
    path = "moore";
  }
  if (!map) {
    if (profile) {
      diag::line("[quenlor/profile][tokenizer] structural_pair_rejected stage=single_component_map full_states=%zu "
                 "synthesized_states=%zu depth=%llu",
                 full.num_states(), synthesized.num_states(), ull(inputs.depth));
    }
    return refused(inputs);
  }
  if (std::string_view(path) == "moore" && !allow_quotient) {
    if (profile) {
      diag::line("[quenlor/profile][tokenizer] structural_pair_rejected reason=single_component_map_not_raw_homomorphism "
                 "full_states=%zu synthesized_states=%zu depth=%llu",
                 full.num_states(), synthesized.num_states(), ull(inputs.depth));
    }
    return refused(inputs);
  }
  if (profile) {
    diag::line("[quenlor/profile][tokenizer] structural_single_component_pair full_states=%zu synthesized_states=%zu "
               "depth=%llu path=%s build_ms=%.3f map_ms=%.3f",
               full.num_states(), synthesized.num_states(), ull(inputs.depth), path, build_ms, map_timer.ms());
  }
  return PreparedTerminalExpressionPair{std::move(synthesized_expr), DeferredDfa::finished(std::move(full)),
                                        std::move(synthesized), std::move(*map)};
}

// The product road's working state; the stages run in the order
// prepare_terminal_expression_pair_with_structural_map_inner calls them, and
// each false return is an absent result.
struct ProductPairRoad {
  const TerminalExpressionPairInputs& inputs;
  const Settings& settings;
  bool allow_quotient;
  bool profile;
  GroupRelation exclusions, intersections;
  std::vector<Expr> full_exprs, synthesized_exprs;

  std::optional<DeferredDfa> full;
  std::optional<ProductBuildTrace> full_trace;
  CompiledPlan synthesized;
  double product_build_ms = 0, component_maps_ms = 0, tuple_map_ms = 0, augment_ms = 0, lookup_ms = 0;
  std::uint64_t full_states = 0, synthesized_states = 0;
  std::size_t components = 0;
  std::vector<std::optional<ProductComponentStateMap>> maps;
  std::vector<std::uint64_t> failed;
  std::vector<std::uint32_t> state_map;
  std::vector<std::uint64_t> missing;
  DFA full_dfa;
  std::optional<CompressedTransitionSegment> segment;
  Timer lookup_timer{false};

  ProductPairRoad(const TerminalExpressionPairInputs& inputs, const Settings& settings, bool allow_quotient,
                  bool profile, const ExclusionCompilePlan& synthesized_plan, const ExclusionCompilePlan& full_plan)
      : inputs(inputs), settings(settings), allow_quotient(allow_quotient), profile(profile),
        exclusions(synthesized_plan.group_exclusions), intersections(synthesized_plan.group_intersections),
        full_exprs(full_plan.exprs), synthesized_exprs(synthesized_plan.exprs) {}

  std::optional<std::uint64_t> dense_max_states() const {
    if (!inputs.bound_full_product) return std::nullopt;
    return settings.product_max_states;
  }

  // Both products, traced.
  bool build_products(ExclusionCompilePlan full_plan, ExclusionCompilePlan synthesized_plan) {
    double full_ms = 0, synthesized_ms = 0;
    const Timer wall(profile);
    fork_safe::parallel_invoke(
        [&] {
          const Timer t(profile);
          std::optional<CompiledProductComponents> components;
          auto attempt = try_compile_with_plan_deferred_dense_min_pair_cells(
              std::move(full_plan), 0, false, settings, &components, dense_max_states(), inputs.stop);
          if (auto* deferred = std::get_if<DeferredCompileResult>(&attempt)) {
            full.emplace(std::move(deferred->dfa));
            full_trace = std::move(deferred->trace);
          } else if (!stopped(inputs, "product_build", false)) {
            // The dense road declined the shape, and the flag (never
            // cleared) did not stop it: the general road builds it.
            CompiledPlan compiled =
                compile_with_plan_internal_options(std::get<ExclusionCompilePlan>(std::move(attempt)), true, false,
                                                   settings, components ? &*components : nullptr, nullptr, inputs.stop);
            full.emplace(DeferredDfa::finished(std::move(compiled.dfa)));
            full_trace = std::move(compiled.trace);
          }
          full_ms = t.ms();
        },
        [&] {
          const Timer t(profile);
          synthesized = compile_with_plan_internal_options(std::move(synthesized_plan), true, false, settings, nullptr,
                                                           nullptr, inputs.stop);
          synthesized_ms = t.ms();
        });
    product_build_ms = wall.ms();
    // The full side is absent or partial, and the synthesized one may be
    // partial, when the flag stopped their builds.
    if (stopped(inputs, "product_build", profile)) return false;
    if (profile) {
      diag::line("[quenlor/profile][tokenizer] structural_pair_product_build full_ms=%.3f synthesized_ms=%.3f "
                 "wall_ms=%.3f",
                 full_ms, synthesized_ms, product_build_ms);
    }
    full_states = deferred_dfa_state_count(*full);
    synthesized_states = synthesized.dfa.num_states();
    const char* missing_trace =
        !full_trace ? "missing_full_trace" : (!synthesized.trace ? "missing_synthesized_trace" : nullptr);
    if (missing_trace != nullptr) {
      if (profile) {
        diag::line("[quenlor/profile][tokenizer] structural_pair_rejected stage=%s full_states=%llu "
                   "synthesized_states=%llu",
                   missing_trace, ull(full_states), ull(synthesized_states));
      }
      return false;
    }
    if (full_trace->components.size() != synthesized.trace->components.size()) {
      if (profile) {
        diag::line("[quenlor/profile][tokenizer] structural_pair_rejected stage=component_count full_components=%zu "
                   "synthesized_components=%zu",
                   full_trace->components.size(), synthesized.trace->components.size());
      }
      return false;
    }
    return true;
  }

  // One proven map per component pair; `failed` lists the pairs without.
  void map_components() {
    components = full_trace->components.size();
    QUENLOR_INVARIANT(components <= full_exprs.size() && components <= synthesized_exprs.size(),
                      "every product component has its plan expression");
    ComponentStateMapInputs map_inputs;
    map_inputs.profile = profile;
    map_inputs.depth = inputs.depth;
    map_inputs.relevant_bytes = inputs.relevant_bytes;
    map_inputs.vocab = inputs.vocab;
    map_inputs.horizon_vocabulary = inputs.horizon_vocabulary;
    map_inputs.settings = inputs.map_settings ? *inputs.map_settings : read_component_state_map_settings(settings);
    maps.resize(components);
    const ProductBuildTrace& synthesized_trace = *synthesized.trace;
    // A stopped road leaves the maps it skips absent; its caller checks
    // the stop before reading them.
    fork_safe::parallel_for(std::size_t{0}, components, [&](std::size_t i) {
      if (stopped(inputs, "component_map", false)) return;
      maps[i] = product_component_state_map(i, full_trace->components[i], synthesized_trace.components[i],
                                            full_exprs[i], synthesized_exprs[i], map_inputs, settings);
    });
    for (std::size_t i = 0; i < components; ++i) {
      if (!maps[i]) failed.push_back(i);
    }
  }

  // The synthesized expression with every failed component replaced by its
  // full one; absent when that changes nothing.
  std::optional<Expr> identity_fallback(const Expr& synthesized_expr) const {
    std::vector<Expr> replaced = synthesized_exprs;
    for (std::uint64_t i : failed) {
      QUENLOR_INVARIANT(i < replaced.size() && i < full_exprs.size(), "failed component index out of range");
      replaced[i] = full_exprs[i];
    }
    std::optional<Expr> rebuilt = rebuild_single_visible_group_expression(replaced, exclusions, intersections);
    if (!rebuilt || *rebuilt == synthesized_expr) return std::nullopt;
    if (profile) {
      diag::line("[quenlor/profile][tokenizer] structural_component_identity_fallback components=%s full_states=%llu "
                 "synthesized_states=%llu total_components=%zu",
                 debug_number_list(failed).c_str(), ull(full_states), ull(synthesized_states), components);
      if (settings.profile_failed_component_exprs) {
        for (std::uint64_t i : failed) {
          diag::line("[quenlor/profile][tokenizer] structural_component_identity_fallback_expr component=%llu "
                     "full=%s synthesized=%s",
                     ull(i), full_exprs[i].debug_string().c_str(), synthesized_exprs[i].debug_string().c_str());
        }
      }
    }
    return rebuilt;
  }

  void reject_component_maps() const {
    if (!profile) return;
    diag::line("[quenlor/profile][tokenizer] structural_pair_rejected stage=component_map full_states=%llu "
               "synthesized_states=%llu components=%zu",
               ull(full_states), ull(synthesized_states), components);
  }

  // Translate every full tuple; grow the synthesized product by the missed
  // ones and look them up.
  bool translate_tuples() {
    ProductBuildTrace& synthesized_trace = *synthesized.trace;
    std::vector<ProductComponentStateMap> proven;
    proven.reserve(components);
    for (std::optional<ProductComponentStateMap>& m : maps) proven.push_back(std::move(*m));
    std::vector<std::optional<std::uint32_t>> dead_states;
    for (const ProductComponent& c : synthesized_trace.components) dead_states.push_back(c.dead_state());
    const Timer tuple_timer(profile);
    state_map = translate_full_product_states(*full_trace, synthesized_trace, proven, dead_states);
    tuple_map_ms = tuple_timer.ms();
    if (stopped(inputs, "augment", profile)) return false;
    for (std::uint64_t s = 0; s < state_map.size(); ++s) {
      if (state_map[s] == kMissingProductState) missing.push_back(s);
    }
    const std::vector<ProductTuple> seeds =
        product_translation_seed_tuples(full_trace->tuples, proven, dead_states, missing);
    const Timer augment_timer(profile);
    augment_product_dfa_from_seed_tuples(synthesized.dfa, synthesized_trace, seeds, exclusions, intersections);
    augment_ms = augment_timer.ms();

    lookup_timer = Timer(profile);
    for (std::size_t i = 0; i < std::min(seeds.size(), missing.size()); ++i) {
      const std::optional<std::uint32_t> found = synthesized_trace.lookup.get(seeds[i]);
      if (!found) return false;
      state_map[missing[i]] = *found;
    }
    return true;
  }

  // Certifies the assembled map against the full runtime form, else (with
  // the token quotient allowed) within the vocabulary depth.
  bool certify() {
    if (!full->attach_dense_runtime_trace(std::move(*full_trace))) return false;
    if (stopped(inputs, "runtime_finish", profile)) return false;
    auto runtime = std::move(*full).finish_runtime_unless_stopped(inputs.stop);
    if (!runtime) {
      stopped(inputs, "runtime_finish_rows", profile);
      return false;
    }
    std::tie(full_dfa, segment) = std::move(*runtime);
    if (stopped(inputs, "raw_homomorphism_check", profile)) return false;
    if (certify_supplied_dfa_state_homomorphism(full_dfa, segment ? &*segment : nullptr, synthesized.dfa,
                                                state_map, settings)) {
      return true;
    }
    if (!allow_quotient) {
      if (profile) {
        diag::line("[quenlor/profile][tokenizer] structural_pair_rejected reason=augmented_map_not_raw_homomorphism "
                   "missing_tuples=%zu",
                   missing.size());
      }
      if (settings.profile_synth_cert) {
        DFA copy = full_dfa;
        if (segment) segment->materialize_into_dfa(copy);
        const Clock::time_point start = Clock::now();
        const DFA minimized = copy.minimize();
        diag::line("[quenlor/profile][synth_cert] exact_minimized_full_states=%zu minimize_ms=%.3f",
                   minimized.num_states(), ms_since(start));
      }
      return false;
    }
    if (stopped(inputs, "quotient_check", profile)) return false;
    if (!state_map_exact_within_depth(full_dfa, synthesized.dfa, state_map, inputs.depth, inputs.relevant_bytes,
                                      segment ? &*segment : nullptr, inputs.stop)) {
      if (stopped(inputs, "quotient_check_rounds", profile)) return false;
      if (profile) {
        diag::line("[quenlor/profile][tokenizer] structural_pair_rejected reason=quotient_map_not_exact_within_depth "
                   "missing_tuples=%zu depth=%llu",
                   missing.size(), ull(inputs.depth));
      }
      return false;
    }
    if (profile) {
      diag::line("[quenlor/profile][tokenizer] structural_pair_accepted proof=vocabulary_token_quotient "
                 "raw_homomorphism=false missing_tuples=%zu",
                 missing.size());
    }
    return true;
  }

  // Minimizes the synthesized product when the augmentation added nothing.
  bool minimize() {
    if (!settings.minimize_synthetic_product) return true;
    const std::uint64_t augmented_states =
        synthesized.dfa.num_states() > synthesized_states ? synthesized.dfa.num_states() - synthesized_states : 0;
    if (augmented_states != 0) {
      if (profile) {
        diag::line("[quenlor/profile][tokenizer] structural_pair_minimize_skipped reason=augmented_residual_roots "
                   "augmented_states=%llu",
                   ull(augmented_states));
      }
      return true;
    }
    const Timer t(profile);
    const std::size_t before = synthesized.dfa.num_states();
    auto [minimized, mapping] = synthesized.dfa.minimize_with_state_mapping();
    for (std::uint32_t& e : state_map) {
      if (e >= mapping.size() || mapping[e] == kMissingProductState) return false;
      e = mapping[e];
    }
    synthesized.dfa = std::move(minimized);
    if (profile) {
      diag::line("[quenlor/profile][tokenizer] structural_pair_minimize states_before=%zu states_after=%zu "
                 "elapsed_ms=%.3f",
                 before, synthesized.dfa.num_states(), t.ms());
    }
    return true;
  }

  PreparedTerminalExpressionPair result(Expr synthesized_expr, double total_ms) {
    if (profile) {
      diag::line("[quenlor/profile][tokenizer] structural_pair full_states=%llu synthesized_states_before=%llu "
                 "synthesized_states_after=%zu mapped_tuples=%zu missing_before=%zu product_build_ms=%.3f "
                 "component_maps_ms=%.3f tuple_map_ms=%.3f augment_ms=%.3f lookup_ms=%.3f total_ms=%.3f",
                 ull(full_states), ull(synthesized_states), synthesized.dfa.num_states(), state_map.size(),
                 missing.size(), product_build_ms, component_maps_ms, tuple_map_ms, augment_ms, lookup_ms, total_ms);
    }
    DeferredDfa full_runtime =
        segment ? DeferredDfa(DeferredDfa::WithCompressedSegment{std::move(full_dfa), std::move(*segment)})
                : DeferredDfa::finished(std::move(full_dfa));
    return PreparedTerminalExpressionPair{std::move(synthesized_expr), std::move(full_runtime),
                                          std::move(synthesized.dfa), std::move(state_map)};
  }
};

}  // namespace

std::optional<PreparedTerminalExpressionPair> prepare_terminal_expression_pair_with_structural_map_inner(
    const Expr& full_input, const Expr& synthesized_input, const TerminalExpressionPairInputs& inputs,
    bool allow_identity_fallback, bool allow_quotient) {
  return prepare_terminal_expression_pair_with_structural_map_inner(full_input, synthesized_input, inputs,
      allow_identity_fallback, allow_quotient, Settings::read());
}

std::optional<PreparedTerminalExpressionPair> prepare_terminal_expression_pair_with_structural_map_inner(
    const Expr& full_input, const Expr& synthesized_input, const TerminalExpressionPairInputs& inputs,
    bool allow_identity_fallback, bool allow_quotient, const Settings& settings) {
  const bool profile = settings.profile_tokenizer_timing;
  const Timer total(profile);
  Expr full_expr = lift_single_nested_intersection(full_input).value_or(full_input);
  Expr synthesized_expr = lift_single_nested_intersection(synthesized_input).value_or(synthesized_input);
  ExclusionCompilePlan full_plan = pair_plan_of(full_expr, settings);
  ExclusionCompilePlan synthesized_plan = pair_plan_of(synthesized_expr, settings);

  const bool exclusions_equal = full_plan.group_exclusions == synthesized_plan.group_exclusions;
  const bool intersections_equal = full_plan.group_intersections == synthesized_plan.group_intersections;
  if (full_plan.visible_groups != 1 || synthesized_plan.visible_groups != 1 ||
      full_plan.exprs.size() != synthesized_plan.exprs.size() || full_plan.exprs.empty() || !exclusions_equal ||
      !intersections_equal) {
    if (profile) {
      diag::line("[quenlor/profile][tokenizer] structural_pair_rejected stage=plan_shape full_visible=%llu "
                 "synthesized_visible=%llu full_components=%zu synthesized_components=%zu exclusions_equal=%s "
                 "intersections_equal=%s",
                 ull(full_plan.visible_groups), ull(synthesized_plan.visible_groups), full_plan.exprs.size(),
                 synthesized_plan.exprs.size(), flag(exclusions_equal), flag(intersections_equal));
    }
    return refused(inputs);
  }
  if (full_plan.exprs.size() == 1) {
    return single_component_road(std::move(full_plan), std::move(synthesized_plan), std::move(synthesized_expr),
                                 inputs, allow_quotient, profile, settings);
  }

  ProductPairRoad road(inputs, settings, allow_quotient, profile, synthesized_plan, full_plan);
  if (!road.build_products(std::move(full_plan), std::move(synthesized_plan))) return refused(inputs);
  const Timer component_timer(profile);
  road.map_components();
  if (stopped(inputs, "component_map_results", profile)) return std::nullopt;
  if (!road.failed.empty() && allow_identity_fallback) {
    std::optional<Expr> rebuilt = road.identity_fallback(synthesized_expr);
    if (!rebuilt) return refused(inputs);
    return prepare_terminal_expression_pair_with_structural_map_inner(full_expr, *rebuilt, inputs, false,
                                                                      allow_quotient, settings);
  }
  if (!road.failed.empty()) {
    road.reject_component_maps();
    return refused(inputs);
  }
  road.component_maps_ms = component_timer.ms();
  if (!road.translate_tuples()) return refused(inputs);
  if (!road.certify()) return refused(inputs);
  road.lookup_ms = road.lookup_timer.ms();
  if (!road.minimize()) return refused(inputs);
  return road.result(std::move(synthesized_expr), total.ms());
}

std::optional<CompiledTerminalExpressionPair> compile_terminal_expression_pair_with_structural_map_and_proof(
    const Expr& full_expr, const Expr& synthesized_expr, const TerminalExpressionPairInputs& inputs,
    bool allow_vocabulary_token_quotient) {
  return compile_terminal_expression_pair_with_structural_map_and_proof(full_expr, synthesized_expr, inputs,
      allow_vocabulary_token_quotient, Settings::read());
}

std::optional<CompiledTerminalExpressionPair> compile_terminal_expression_pair_with_structural_map_and_proof(
    const Expr& full_expr, const Expr& synthesized_expr, const TerminalExpressionPairInputs& inputs,
    bool allow_vocabulary_token_quotient, const Settings& settings) {
  std::optional<PreparedTerminalExpressionPair> prepared = prepare_terminal_expression_pair_with_structural_map_inner(
      full_expr, synthesized_expr, inputs, true, allow_vocabulary_token_quotient, settings);
  if (!prepared) return std::nullopt;
  return CompiledTerminalExpressionPair{std::move(prepared->synthesized_expr), std::move(prepared->synthesized_dfa),
                                        std::move(prepared->full).finish(), std::move(prepared->state_map)};
}

std::optional<CompiledTerminalExpressionPair> compile_terminal_expression_pair_with_structural_map(
    const Expr& full_expr, const Expr& synthesized_expr, const TerminalExpressionPairInputs& inputs) {
  return compile_terminal_expression_pair_with_structural_map_and_proof(full_expr, synthesized_expr, inputs, false);
}

std::optional<CompiledTerminalExpressionPair> compile_terminal_expression_pair_with_vocabulary_token_quotient(
    const Expr& full_expr, const Expr& synthesized_expr, const TerminalExpressionPairInputs& inputs) {
  return compile_terminal_expression_pair_with_structural_map_and_proof(full_expr, synthesized_expr, inputs, true);
}

}  // namespace quenlor::lexer
