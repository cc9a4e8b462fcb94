// The partitioned tokenizer whose terminal residual coordinates come from the
// product traces of its partitions.
//
// Each partition compiles from its exclusion compile plan as one traced
// product. A terminal served by a product coordinate of its own takes that
// coordinate's DFA as its residual DFA and the coordinate's state in each
// tuple as its residual state; an exceptional terminal (one with group
// exclusions or intersections) gets a residual DFA derived from the trace
// (terminal_residual_derivation.h). A single-terminal partition is its own
// residual. Every mismatch declines (none), and the caller builds the
// tokenizer another way.
#include <atomic>
#include <chrono>

#include <tbb/parallel_for.h>

#include "automata/lexer/compile/partition/partition_map.h"
#include "automata/lexer/compile/dfa_helpers.h"
#include "automata/lexer/compile/partition/terminal_residual_derivation.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/base/held_failures.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/compile/plan/nested_group_ops.h"
#include "quenlor/lexer/compile/partition/partitioned.h"
#include "quenlor/lexer/compile/product/product_component.h"
#include "quenlor/lexer/tokenizer/residual_coordinates.h"
#include "quenlor/lexer/compile/partition/residual_tokenizers.h"

namespace quenlor::lexer {
namespace {

using Clock = std::chrono::steady_clock;

struct TracedResidual {
  std::uint64_t terminal;
  std::shared_ptr<const DFA> dfa;
  std::uint32_t group;
  std::shared_ptr<const TerminalExclusionCertificate> certificate;
};

struct TracedComponent {
  std::vector<std::uint64_t> terminals;
  std::vector<ResidualRow> rows;
  std::vector<TracedResidual> residuals;
  std::shared_ptr<const DFA> dfa;
};

struct TraceContext {
  std::span<const Expr> exprs;
  std::optional<std::span<const std::string>> labels;
  std::span<const Expr> source_exprs;
  const std::shared_ptr<SharedDuplicateNestedGroupOpCache>* shared;
  bool allow_shared_coordinates;
  bool profile;
  const Settings& settings;
  const ProductStateFloor* floor;
  ProductComponentCache* shared_components;
};

// The sorted partners of each local group that is a relation key.
std::vector<std::optional<ExceptionalTerminalRecord>> exceptional_records(const ExclusionCompilePlan& plan,
                                                                          std::size_t k) {
  std::vector<std::optional<ExceptionalTerminalRecord>> out(k);
  auto record = [&](const GroupRelation& relation, bool exclusions) {
    for (const auto& [key, partners] : relation) {
      if (key >= k) continue;
      if (!out[key]) out[key].emplace();
      (exclusions ? out[key]->exclusions : out[key]->intersections).assign(partners.begin(), partners.end());
    }
  };
  record(plan.group_exclusions, true);
  record(plan.group_intersections, false);
  return out;
}

std::optional<TracedComponent> trace_partition(std::span<const std::uint64_t> terminals, const TraceContext& ctx) {
  const std::size_t k = terminals.size();
  NestedGroupOpCache cache;
  cache.shared = *ctx.shared;
  ExclusionCompilePlan plan =
      build_exclusion_compile_plan_of_terminals(ctx.exprs, ctx.labels, terminals, cache, ctx.settings);
  if (plan.visible_groups != k) return std::nullopt;
  plan.shared_components = ctx.shared_components;
  const std::vector<std::optional<ExceptionalTerminalRecord>> exceptional = exceptional_records(plan, k);
  std::size_t w = 0;
  for (const auto& record : exceptional) w += record ? 1 : 0;
  const std::size_t plan_groups = plan.exprs.size();

  CompiledPlan compiled =
      compile_with_plan_internal_options(std::move(plan), true, ctx.allow_shared_coordinates, ctx.settings, nullptr,
                                         ctx.floor);
  TracedComponent out;
  out.terminals.assign(terminals.begin(), terminals.end());
  out.dfa = std::make_shared<const DFA>(std::move(compiled.dfa));
  const DFA& d = *out.dfa;
  const std::uint32_t n = static_cast<std::uint32_t>(d.num_states());

  if (k == 1) {
    const auto t = static_cast<std::uint32_t>(terminals[0]);
    out.rows.resize(n);
    for (std::uint32_t s = 0; s < n; ++s) {
      if (group_live(d.states()[s], 0)) out.rows[s].emplace_back(t, s);
    }
    out.residuals.push_back({terminals[0], out.dfa, 0, nullptr});
    return out;
  }

  if (!compiled.trace || compiled.trace->tuples.size() != n) return std::nullopt;
  const ProductBuildTrace& trace = *compiled.trace;
  const std::size_t coordinates = trace.coordinate_layout.size();

  // Every plan group sits on exactly one coordinate.
  std::vector<std::uint32_t> group_coordinates(plan_groups, NO_RESIDUAL_STATE);
  for (std::uint32_t c = 0; c < coordinates; ++c) {
    for (std::uint64_t g : trace.coordinate_layout[c]) {
      if (g >= plan_groups) continue;
      if (group_coordinates[g] != NO_RESIDUAL_STATE) return std::nullopt;
      group_coordinates[g] = c;
    }
  }
  for (std::uint32_t c : group_coordinates) {
    if (c == NO_RESIDUAL_STATE) return std::nullopt;
  }

  std::optional<ProductTupleTable> table;
  if (w > 0) {
    table.emplace();
    table->coordinates = static_cast<std::uint32_t>(coordinates);
    table->cells.assign(std::size_t{n} * coordinates, NO_RESIDUAL_STATE);
    for (std::uint32_t j = 0; j < n; ++j) {
      for (const auto& [c, v] : trace.tuples.tuple(j)) {
        if (c >= coordinates) return std::nullopt;
        table->cells[std::size_t{j} * coordinates + c] = v;
      }
    }
  }

  std::vector<std::shared_ptr<const DFA>> product_residuals(k);
  for (std::size_t i = 0; i < k; ++i) {
    if (exceptional[i]) continue;
    QUENLOR_INVARIANT(group_coordinates[i] < trace.components.size(), "index out of range: coordinate component");
    product_residuals[i] = trace.components[group_coordinates[i]].terminal_residual_dfa_arc();
  }

  const TerminalResidualDerivationInputs inputs{product_residuals, exceptional, group_coordinates,
                                                &d,                table ? &*table : nullptr,
                                                out.terminals,     ctx.source_exprs,
                                                trace.components,  ctx.profile};
  std::vector<TerminalResidualDerivation> derived(k, TerminalResidualDerivationFailed{});
  fork_safe::parallel_for(std::size_t{0}, k, [&](std::size_t i) { derived[i] = derive_terminal_residual(i, inputs); });
  for (const auto& result : derived) {
    if (std::holds_alternative<TerminalResidualDerivationFailed>(result)) return std::nullopt;
  }

  out.rows.resize(n);
  for (std::uint32_t j = 0; j < n; ++j) {
    ResidualRow& row = out.rows[j];
    const ProductTuple tuple = trace.tuples.tuple(j);
    row.reserve(w + tuple.size());
    if (w < k) {
      for (const auto& [c, v] : tuple) {
        if (c >= coordinates) return std::nullopt;
        for (std::uint64_t i : trace.coordinate_layout[c]) {
          if (i < k && product_residuals[i]) row.emplace_back(static_cast<std::uint32_t>(terminals[i]), v);
        }
      }
    }
    for (std::size_t i = 0; i < k; ++i) {
      if (product_residuals[i]) continue;
      const auto* source = std::get_if<ComplexTerminalSource>(&derived[i]);
      if (!source) return std::nullopt;
      if (source->state_map[j] != NO_RESIDUAL_STATE) {
        row.emplace_back(static_cast<std::uint32_t>(terminals[i]), source->state_map[j]);
      }
    }
    // Terminal ids in a row are distinct, so only the first field orders.
    if (w < k) std::sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }

  out.residuals.reserve(k);
  for (std::size_t i = 0; i < k; ++i) {
    if (product_residuals[i]) {
      out.residuals.push_back({terminals[i], product_residuals[i], 0, nullptr});
      continue;
    }
    const auto* source = std::get_if<ComplexTerminalSource>(&derived[i]);
    if (!source) return std::nullopt;
    out.residuals.push_back({terminals[i], source->dfa, 0, source->exclusion_certificate});
  }
  return out;
}

}  // namespace

std::optional<Tokenizer> build_partitioned_tokenizer_with_product_trace_terminal_residuals(
    std::span<const Expr> terminal_exprs, std::optional<std::span<const std::string>> labels,
    std::span<const std::uint32_t> partition_ids, const ResidualIsolationClasses* classes,
    std::shared_ptr<const std::vector<Expr>> source_exprs, std::optional<bool> adaptive,
    bool allow_shared_coordinates, const ProductStateFloor* floor) {
  const std::size_t n = terminal_exprs.size();
  if (partition_ids.size() != n || n == 0 || !source_exprs || source_exprs->size() != n) return std::nullopt;
  const Settings settings = Settings::read();
  if (adaptive ? *adaptive : adaptive_lexer_enabled(settings)) return std::nullopt;
  if ((labels && labels->size() != n) || (classes && classes->size() != n)) return std::nullopt;
  check_literal_chain_states(terminal_exprs, settings.automata);
  const bool profile = settings.profile_l1_implementations;
  const auto started = Clock::now();

  std::span<const Expr> exprs = terminal_exprs;
  std::optional<std::vector<Expr>> rewritten = materialize_repeated_subexpression_dfas(exprs, settings);
  if (rewritten) {
    if (rewritten->size() != n) return std::nullopt;
    exprs = *rewritten;
  }
  const PartitionMap partitions = build_partition_map(partition_ids);
  if (classes) {
    for (const auto& [id, terminals] : partitions) {
      std::optional<std::uint32_t> first_class;
      bool unprotected = false;
      for (std::uint64_t t : terminals) {
        const std::optional<std::uint32_t>& c = (*classes)[t];
        if (!c) {
          unprotected = true;
        } else if (first_class && *first_class != *c) {
          return std::nullopt;
        } else {
          first_class = c;
        }
      }
      if (first_class && unprotected) return std::nullopt;
    }
  }
  std::shared_ptr<SharedDuplicateNestedGroupOpCache> shared =
      shared_duplicate_nested_group_op_cache(exprs, partitions, settings);
  if (shared) prewarm_shared_duplicate_nested_group_ops(shared, settings);

  const std::vector<std::pair<std::uint32_t, std::vector<std::uint64_t>>> ordered(partitions.begin(),
                                                                                 partitions.end());
  // The floor holds on the road taken after a decline too: with two or more
  // partitions that road lays out the same products under a root, walked
  // alike but for the trace (a lone partition there compiles unrewritten,
  // and only shared coordinates keep the two roads' component layouts one).
  const ProductStateFloor* product_floor = partitions.size() >= 2 && allow_shared_coordinates ? floor : nullptr;
  // Partitions often hold the same costly operand; it is built once.
  ProductComponentCache shared_components;
  const TraceContext ctx{exprs,   labels,   *source_exprs, &shared,           allow_shared_coordinates,
                         profile, settings, product_floor, &shared_components};
  std::vector<std::optional<TracedComponent>> components(ordered.size());
  std::atomic<bool> declined{false};
  base::parallel_for_holding_failures(ordered.size(), [&](std::size_t p) {
    if (declined.load(std::memory_order_relaxed)) return;
    components[p] = trace_partition(ordered[p].second, ctx);
    if (!components[p]) declined.store(true, std::memory_order_relaxed);
  });
  if (declined.load()) return std::nullopt;

  std::size_t total_states = 1;
  for (const auto& component : components) total_states += component->dfa->num_states();
  DFA root(1);
  root.ensure_group_capacity(static_cast<std::uint32_t>(n));
  root.reserve_states(total_states);
  base::BitSet root_futures(n);
  std::vector<ResidualRow> rows;
  rows.reserve(total_states);
  rows.emplace_back();
  std::vector<std::shared_ptr<const DFA>> residual_dfas(n);
  std::vector<std::uint32_t> residual_groups(n, NO_RESIDUAL_STATE);
  std::vector<std::shared_ptr<const TerminalExclusionCertificate>> certificates(n);
  std::uint32_t offset = 1;
  for (auto& component : components) {
    for (TracedResidual& r : component->residuals) {
      if (r.terminal >= n || residual_dfas[r.terminal]) return std::nullopt;
      residual_dfas[r.terminal] = std::move(r.dfa);
      residual_groups[r.terminal] = r.group;
      certificates[r.terminal] = std::move(r.certificate);
    }
    const DFA& dfa = *component->dfa;
    QUENLOR_INVARIANT(dfa.num_states() > 0, "index out of range: a lexer component has no start state");
    for (std::uint64_t g : dfa.states()[0].possible_future_group_ids.iter_ones()) {
      QUENLOR_INVARIANT(g < component->terminals.size(), "index out of range: component group beyond its terminals");
      if (component->terminals[g] < n) root_futures.set(component->terminals[g]);
    }
    if (root.append_rebased_component_ref(dfa, component->terminals) != offset) return std::nullopt;
    root.add_epsilon_transition(0, offset);
    for (ResidualRow& row : component->rows) rows.push_back(std::move(row));
    offset += static_cast<std::uint32_t>(dfa.num_states());
  }
  root.set_possible_future_group_ids(0, std::move(root_futures));
  for (std::size_t t = 0; t < n; ++t) {
    if (!residual_dfas[t] || residual_groups[t] == NO_RESIDUAL_STATE) return std::nullopt;
  }
  if (rows.size() != root.num_states()) return std::nullopt;

  Tokenizer tokenizer = Regex{std::move(root)}.into_tokenizer(static_cast<std::uint32_t>(n), std::move(source_exprs));
  std::optional<TerminalResidualCoordinates> table =
      TerminalResidualCoordinates::from_rows_and_dfa_groups(rows, std::move(residual_dfas), std::move(residual_groups))
          .with_exclusion_certificates(std::move(certificates));
  if (!table) return std::nullopt;
  tokenizer.set_terminal_residual_coordinates(std::move(*table));
  if (profile) {
    diag::line("[quenlor/profile][product_trace_terminal_residual_coordinates] terminals=%zu states=%u elapsed_ms=%.3f",
               n, tokenizer.num_states(),
               std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  }
  return tokenizer;
}

}  // namespace quenlor::lexer
