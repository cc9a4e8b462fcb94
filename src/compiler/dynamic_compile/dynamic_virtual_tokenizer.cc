// The dynamic virtual tokenizer: giant terminals (a repeat maximum of 4096
// or more) stay out of the physical automaton and are served by runtimes
// that create tokenizer states on demand.
//
// Roads, in order of preference:
// - one terminal that is a unit-byte repeat: a one-state shell whose only
//   state counts bytes (path virtual_unit_repeat);
// - every giant has a repeat descriptor: the physical tokenizer of the other
//   terminals (giants replaced by a placeholder that matches nothing) gets a
//   unit-repeat component or repeat-intersection runtimes;
// - otherwise the same placeholder tokenizer gets residual runtimes.
// Bounded-code terminals (a pattern intersected with prefix body{min,max}
// suffix) are residual candidates too: their runtimes answer liveness with
// the bounded-code oracle. Without giants they are only probed: a refused
// installation falls back to the ordinary tokenizer; their oracles are
// built on the compile pool beside the physical placeholder. The scans run
// in terminal order on the calling thread, so every list is ascending.
#include "compiler/dynamic_compile/dynamic_virtual_tokenizer.h"

#include <algorithm>
#include <limits>

#include "compiler/tokenizer/lexer_partitions.h"
#include "compiler/pool.h"
#include "compiler/switches.h"
#include "compiler/tokenizer/tokenizer_build.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/virtual/bounded_code_oracle.h"
#include "quenlor/lexer/compile/repeat/bounded_repeat.h"
#include "quenlor/lexer/virtual/residual_runtime.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"
#include "quenlor/lexer/compile/expr/virtual_descriptors.h"

namespace quenlor::compiler {
namespace {

using lexer::Expr;
using lexer::Tokenizer;

std::string failure(const std::string& reason) {
  return "validated protected tokenizer component could not stay on its exact virtual runtime path (" + reason +
         "); refusing eager materialization";
}

// The physical tokenizer of every terminal but the selected ones, which
// keep their ids but match nothing; start state isolated.
Tokenizer placeholder_build(const grammar::GrammarDef& grammar, std::span<const Expr> exprs,
                            std::span<const std::uint32_t> selected, const TokenizerSettings& settings) {
  std::vector<Expr> copy(exprs.begin(), exprs.end());
  for (const std::uint32_t id : selected) copy[id] = Expr::u8class(base::U8Set());
  const bool has_exclude =
      std::any_of(copy.begin(), copy.end(), [](const Expr& e) { return e.as<Expr::Exclude>() != nullptr; });
  const std::vector<std::string> names = terminal_labels(grammar);
  const lexer::ResidualIsolationClasses classes = lexer_residual_isolation_classes(grammar);
  const std::vector<std::uint32_t> ids = lexer_partition_ids_with_residual_classes(grammar, settings.singletons,
      classes);
  Tokenizer tokenizer = build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(
      copy, std::span<const std::string>(names), ids, classes,
      TracePolicy{2, static_cast<std::uint8_t>(has_exclude ? 1 : 0), 0}, settings);
  tokenizer.isolate_start_state_and_drain_nullable_terminals();
  return tokenizer;
}

std::shared_ptr<const std::vector<Expr>> expression_list(std::span<const Expr> exprs) {
  return std::make_shared<const std::vector<Expr>>(exprs.begin(), exprs.end());
}

std::string bools(bool value) { return value ? "true" : "false"; }

struct UnitDescriptor {
  std::uint32_t terminal;
  lexer::UnitRepeatDescriptor repeat;
};

// The repeat-component road; none when it does not apply or an
// installation refuses (the caller then takes the residual road).
std::optional<Tokenizer> repeat_component_road(
    const grammar::GrammarDef& grammar, std::span<const Expr> exprs, const std::vector<std::uint32_t>& specialized,
    std::vector<std::pair<lexer::VirtualBinaryRepeatIntersectionDescriptor, std::uint32_t>> repeats,
    const std::vector<UnitDescriptor>& units, const TokenizerSettings& settings) {
  const bool summary = settings.profile_compile_summary;
  Tokenizer tokenizer = placeholder_build(grammar, exprs, specialized, settings);
  const char* path = nullptr;
  std::uint64_t bound = 0;
  const auto descriptor_bound = [](const lexer::VirtualBinaryRepeatIntersectionDescriptor& d) {
    return std::max(d.left.max, d.right.max);
  };
  if (repeats.size() > 1 || (repeats.size() == 1 && units.empty())) {
    for (const auto& [d, terminal] : repeats) bound = std::max<std::uint64_t>(bound, descriptor_bound(d));
    if (!tokenizer.install_virtual_binary_repeat_intersection_components(std::move(repeats))) return std::nullopt;
    path = "hybrid_virtual_repeat_components";
  } else if (repeats.size() == 1) {
    const UnitDescriptor& unit = units.front();
    const std::uint64_t states = tokenizer.num_states();
    if (states == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    if (unit.repeat.max > std::numeric_limits<std::uint32_t>::max() ||
        states + unit.repeat.max + 1 > std::numeric_limits<std::uint32_t>::max()) {
      auto large = lexer::virtual_large_bounded_repeat_descriptor(exprs[unit.terminal]);
      if (!large) return std::nullopt;
      bound = descriptor_bound(*large);
      if (!tokenizer.install_virtual_binary_repeat_intersection_component(std::move(*large), unit.terminal)) {
        return std::nullopt;
      }
      path = "hybrid_virtual_bounded_repeat";
    } else {
      bound = unit.repeat.max;
      if (!tokenizer.install_virtual_unit_repeat_component(unit.repeat.body, unit.repeat.min, unit.repeat.max,
                                                           unit.terminal)) {
        return std::nullopt;
      }
      path = "hybrid_virtual_unit_repeat";
    }
  } else {
    return std::nullopt;
  }
  tokenizer.set_exprs(expression_list(exprs));
  if (summary) {
    diag::line("[quenlor/profile][dynamic_tokenizer] path=%s physical_states=%u bound=%llu", path,
               tokenizer.num_states(), static_cast<unsigned long long>(bound));
  }
  return tokenizer;
}

// Every giant is a bounded-code candidate: the road then prefers the general
// residual road, whose refusal is below.
bool every_giant_bounded(const DynamicVirtualClassification& classes) {
  return std::all_of(classes.giants.begin(), classes.giants.end(), [&](std::uint32_t id) {
    return std::binary_search(classes.bounded.begin(), classes.bounded.end(), id);
  });
}

// A giant of the bounded-code shape whose infinite pattern is past the
// oracle's state limit has no road that answers: the residual search
// without an oracle runs out of budget at the first mask. Refused before
// any runtime is built. (A finite pattern keeps the residual road.)
void refuse_giant_past_oracle_limit(const grammar::GrammarDef& grammar, std::span<const Expr> exprs,
                                    std::span<const std::uint32_t> candidates,
                                    std::span<const std::uint32_t> giants, std::uint64_t limit) {
  for (const std::uint32_t id : candidates) {
    if (!std::binary_search(giants.begin(), giants.end(), id) ||
        !lexer::expression_may_support_bounded_code_liveness_oracle(exprs[id])) {
      continue;
    }
    const std::optional<lexer::BoundedCodePatternSize> pattern = lexer::bounded_code_pattern_size(exprs[id]);
    if (!pattern || pattern->states <= limit || pattern->finite) continue;
    fail_compilation_resource_limit("terminal " + terminal_labels(grammar)[id] + " intersects a repeat too large to "
                                        "unroll with a pattern of " + std::to_string(pattern->states) +
                                        " states, above the liveness oracle's limit " + std::to_string(limit) +
                                        " (QUENLOR_BOUNDED_CODE_MAX_PATTERN_STATES)",
                                    {"QUENLOR_BOUNDED_CODE_MAX_PATTERN_STATES"});
  }
}

}  // namespace

DynamicVirtualClassification classify_dynamic_virtual_terminals(std::span<const Expr> exprs,
                                                               bool preserve_coordinates) {
  DynamicVirtualClassification out;
  for (std::size_t id = 0; id < exprs.size(); ++id) {
    if (lexer::expression_contains_large_bounded_repeat(exprs[id])) out.giants.push_back(static_cast<std::uint32_t>(id));
  }
  out.probe_mode = out.giants.empty() && !preserve_coordinates;
  for (std::size_t id = 0; id < exprs.size(); ++id) {
    // The costly "can one really be built" test only when giants decide the
    // road and coordinates need not be kept.
    if (lexer::expression_may_support_bounded_code_liveness_oracle(exprs[id]) &&
        (out.probe_mode || preserve_coordinates || lexer::expression_supports_bounded_code_liveness_oracle(exprs[id]))) {
      out.bounded.push_back(static_cast<std::uint32_t>(id));
    }
  }
  return out;
}

void refuse_coordinate_giants_past_oracle_limit(const grammar::GrammarDef& grammar, std::span<const Expr> exprs,
                                                const TokenizerSettings& settings) {
  const DynamicVirtualClassification classes = classify_dynamic_virtual_terminals(exprs, true);
  // The road's own condition: every giant a candidate sends the build
  // straight to the general residual road and its refusal.
  if (classes.giants.empty() || !every_giant_bounded(classes)) return;
  refuse_giant_past_oracle_limit(grammar, exprs, classes.bounded, classes.giants,
                                 settings.bounded_code_max_pattern_states);
}

Result<std::optional<lexer::Tokenizer>> build_dynamic_virtual_tokenizer_from_exprs(const grammar::GrammarDef& grammar,
                                                                                  std::span<const Expr> exprs,
                                                                                  bool preserve_coordinates,
                                                                                  const TokenizerSettings& settings) {
  const DynamicVirtualClassification classes = classify_dynamic_virtual_terminals(exprs, preserve_coordinates);
  const bool summary = settings.profile_compile_summary;
  bool prefer_general_bounded = false;
  if (!classes.giants.empty()) {
    if (every_giant_bounded(classes)) {
      prefer_general_bounded = true;
    } else if (std::optional<Tokenizer> unit = lexer::build_virtual_unit_repeat_tokenizer(exprs)) {
      if (summary) diag::line("[quenlor/profile][dynamic_tokenizer] path=virtual_unit_repeat states=%u", unit->num_states());
      return std::optional<Tokenizer>(std::move(*unit));
    }
  } else {
    if (classes.bounded.empty()) return std::optional<Tokenizer>();
    prefer_general_bounded = true;
  }

  // Unit descriptors are kept only for giants: a small unit repeat never
  // becomes the giant's component.
  std::vector<UnitDescriptor> units;
  std::vector<std::pair<lexer::VirtualBinaryRepeatIntersectionDescriptor, std::uint32_t>> repeats;
  std::vector<std::uint32_t> specialized;
  for (std::size_t id = 0; id < exprs.size(); ++id) {
    const auto terminal = static_cast<std::uint32_t>(id);
    if (auto unit = lexer::virtual_unit_repeat_descriptor(exprs[id]); unit && unit->max >= lexer::kVirtualRepeatMaxThreshold) {
      units.push_back({terminal, *unit});
    }
    auto descriptor = lexer::virtual_binary_bounded_repeat_intersection_descriptor(exprs[id]);
    if (!descriptor) descriptor = lexer::virtual_large_bounded_repeat_descriptor(exprs[id]);
    if (descriptor) {
      repeats.emplace_back(std::move(*descriptor), terminal);
      specialized.push_back(terminal);
    }
  }
  const bool all_giants_specialized = std::all_of(classes.giants.begin(), classes.giants.end(), [&](std::uint32_t id) {
    return std::binary_search(specialized.begin(), specialized.end(), id);
  });
  if (settings.profile_virtual_selection) {
    diag::line(
        "[quenlor/profile][dynamic_virtual_selection] preserve_coordinates=%s giants=[%s] bounded=[%s] "
        "specialized=[%s] prefer_general_bounded=%s all_giants_specialized=%s",
        bools(preserve_coordinates).c_str(), joined_terminal_id_labels(grammar, classes.giants).c_str(),
        joined_terminal_id_labels(grammar, classes.bounded).c_str(),
        joined_terminal_id_labels(grammar, specialized).c_str(), bools(prefer_general_bounded).c_str(),
        bools(all_giants_specialized).c_str());
  }
  const std::vector<std::uint32_t>& candidates =
      prefer_general_bounded || classes.giants.empty() ? classes.bounded : classes.giants;

  if (!prefer_general_bounded && !classes.giants.empty() && all_giants_specialized) {
    if (repeats.empty()) return Unexpected(Error::compilation(failure("virtual candidate set unexpectedly became empty")));
    if (std::optional<Tokenizer> tokenizer = repeat_component_road(grammar, exprs, specialized, repeats, units,
        settings)) {
      return std::optional<Tokenizer>(std::move(*tokenizer));
    }
  }

  // The general residual road. When the candidates are bounded-code
  // terminals on direct coordinates, their oracles are built beside the
  // physical placeholder; otherwise the runtimes build their own.
  refuse_giant_past_oracle_limit(grammar, exprs, candidates, classes.giants, settings.bounded_code_max_pattern_states);
  std::vector<std::pair<Expr, std::uint32_t>> components;
  for (const std::uint32_t id : candidates) components.emplace_back(exprs[id], id);
  const bool sequential = preserve_coordinates || (!prefer_general_bounded && !classes.giants.empty());
  Tokenizer tokenizer;
  bool installed = false;
  if (sequential) {
    tokenizer = placeholder_build(grammar, exprs, candidates, settings);
    tokenizer.set_exprs(expression_list(exprs));
    installed = tokenizer.install_virtual_residual_components(std::move(components), preserve_coordinates);
  } else {
    auto [physical, prepared] = macro_join_if(
        true, "dynamic_virtual_residuals", [&] { return placeholder_build(grammar, exprs, candidates, settings); },
        [&] { return lexer::prepare_virtual_residual_components(components); });
    tokenizer = std::move(physical);
    tokenizer.set_exprs(expression_list(exprs));
    installed = prepared && tokenizer.install_prepared_virtual_residual_components(std::move(*prepared));
  }
  if (installed) {
    if (summary) {
      diag::line("[quenlor/profile][dynamic_tokenizer] path=hybrid_virtual_residuals physical_states=%u components=%zu",
                 tokenizer.num_states(), candidates.size());
    }
    return std::optional<Tokenizer>(std::move(tokenizer));
  }
  if (classes.probe_mode) {
    if (summary) diag::line("[quenlor/profile][dynamic_tokenizer] path=bounded_code_probe_rejected fallback=ordinary");
    return std::optional<Tokenizer>();
  }
  return Unexpected(Error::compilation(failure("general residual component installation failed")));
}

}  // namespace quenlor::compiler
