// The language simulation and the language small-queue commit; see commit.h.
//
// Over highly ambiguous stacks a short token that lexes several ways costs
// the general commit one graph advance per (branch, terminal). Here every
// graph becomes a few interned stack languages (one per accumulator) and
// the commit moves (accumulator, tokenizer state, language) triples through
// per-offset lists; the survivors are rebuilt as graphs once at the end.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "quenlor/glr/parser/profile.h"
#include "quenlor/invariant/diagnostics.h"
#include "runtime/commit/commit.h"
#include "runtime/commit/template_advance.h"
#include "runtime/commit/tokenizer_scan.h"
#include "runtime/switches.h"

namespace quenlor::runtime {

template_advance::TemplateAdvanceRuntime& CommitBuffers::template_advance_runtime() {
  if (!language_runtime) language_runtime = std::make_shared<template_advance::TemplateAdvanceRuntime>();
  return *language_runtime;
}

}  // namespace quenlor::runtime

namespace quenlor::runtime::commit {

using template_advance::TemplateAdvanceRuntime;

namespace {

inline constexpr std::size_t kMinTopValues = 3;
inline constexpr std::size_t kMinPaths = 32;
inline constexpr std::size_t kMinNodes = 48;
inline constexpr std::uint32_t kMaxInputDepth = 512;

bool spent(const TemplateAdvanceRuntime& runtime) { return runtime.failed() || runtime.interner().is_exhausted(); }

std::uint64_t now_if(bool on) { return on ? glr::monotonic_ns() : 0; }

}  // namespace

bool merge_small_language_parser_state(TemplateAdvanceRuntime& runtime, SmallLanguageStates& list,
                                       std::uint32_t tokenizer_state, std::uint32_t language,
                                       glr::DisallowAlternatives acc) {
  if (language == 0) return true;
  for (SmallLanguageParserState& s : list) {
    if (s.tokenizer_state != tokenizer_state || !(s.acc == acc)) continue;
    if (spent(runtime)) {
      s.language = 0;
    } else {
      s.language = runtime.interner().union_ids(s.language, language);
      if (runtime.interner().is_exhausted()) runtime.mark_failed();
    }
    return !spent(runtime);
  }
  if (list.size() >= kLanguageListStates) return false;
  list.push_back(SmallLanguageParserState{std::move(acc), tokenizer_state, language});
  return true;
}

std::optional<ActionableTerminals> actionable_terminals_from_language(const TemplateAdvanceRuntime& runtime,
                                                                      std::uint32_t language) {
  const absl::InlinedVector<std::uint32_t, 8> tops = runtime.language_top_states(language);
  if (tops.empty()) return std::nullopt;
  ActionableTerminals out;
  out.form = tops.size() == 1 ? ActionableTerminals::Form::SingleState : ActionableTerminals::Form::ParserStates;
  out.states.assign(tops.begin(), tops.end());
  return out;
}

std::size_t language_queue_node_count_at_most(const ParserStateMap& map) {
  std::size_t total = 0;
  for (const auto& [state, stacks] : map) {
    total += stacks.node_count_at_most(kMinNodes);
    if (total >= kMinNodes) return kMinNodes;
  }
  return total;
}

bool language_queue_input_is_bounded(const ParserStateMap& map) {
  return std::all_of(map.begin(), map.end(), [](const auto& entry) { return entry.second.max_depth() <= kMaxInputDepth; });
}

LanguageSimulation simulate_language_commit(const Constraint& constraint, const ParserStateMap& map,
                                            std::span<const std::uint8_t> bytes,
                                            ReusableTokenizerExecScratch& scratch, TemplateAdvanceRuntime& runtime,
                                            LanguageSimulationProfile* profile) {
  LanguageSimulation out;
  const std::size_t n = bytes.size();
  if (n > kLanguageSimulationBytes || map.empty() || map.size() > kLanguageSimulationEntries) return out;
  const auto& templates = constraint.template_dfas_by_terminal;
  const auto& fast = constraint.fast_template_dfas_by_terminal;
  const std::uint32_t reset = initial_tokenizer_state(constraint);
  const bool timing = profile != nullptr;
  std::array<SmallLanguageStates, kLanguageSimulationBytes + 1> queues;
  SmallLanguageStates final_states;

  for (const auto& [state, stacks] : map) {
    const std::uint64_t start = now_if(timing);
    std::optional<TemplateAdvanceRuntime::Components> components = runtime.language_components_from_gss(stacks);
    if (timing) profile->canonicalize_ns += glr::monotonic_ns() - start;
    if (!components.has_value() || components->empty() || spent(runtime)) return out;
    for (auto& [language, acc] : *components) {
      if (!merge_small_language_parser_state(runtime, queues[0], state, language, std::move(acc))) return out;
    }
  }

  for (std::size_t o = 0; o <= n; ++o) {
    if (queues[o].empty()) continue;
    SmallLanguageStates states = std::move(queues[o]);
    queues[o].clear();
    const std::span<const std::uint8_t> rest = bytes.subspan(o);
    // Past offset 0 every state waits at the reset state, so one scan of
    // the rest serves them all; nothing below writes the scan.
    std::optional<std::uint32_t> scanned_from;
    for (const SmallLanguageParserState& s : states) {
      if (scanned_from != s.tokenizer_state) {
        if (!execute_tokenizer_reusable(constraint, rest, s.tokenizer_state, scratch)) return out;
        scanned_from = s.tokenizer_state;
      }
      const std::optional<ActionableTerminals> actionable = actionable_terminals_from_language(runtime, s.language);
      glr::DisallowAlternatives acc = s.acc;
      if (o == 0 && !acc.is_unguarded()) {
        // The general commit's rule at offset 0: a record dies when its
        // terminal completes again; a language whose records all die stops
        // the simulation rather than vanish from it.
        const std::optional<CachedScan> cached = CachedScan{s.tokenizer_state, scratch.states, scratch.matches};
        std::optional<glr::DisallowAlternatives> pruned = acc.map_records([&](const glr::TerminalsDisallowed& r) {
          return advance_terminals_disallowed_over_bytes(constraint, r, bytes, cached);
        });
        if (!pruned.has_value()) return out;
        acc = std::move(*pruned);
      }
      const auto matches =
          collect_unique_actionable_matches(constraint, actionable, constraint.ignore_terminal, scratch.matches);
      absl::InlinedVector<std::tuple<std::size_t, std::uint32_t, glr::DisallowAlternatives>, 4> produced;
      for (const NormalizedMatch& m : matches) {
        const std::size_t target = o + m.width;
        if (target > n) return out;
        std::uint32_t next = s.language;
        glr::DisallowAlternatives next_acc = acc;
        if (!m.is_ignore) {
          const std::uint64_t start = now_if(timing);
          const std::optional<std::uint32_t> advanced = runtime.advance_language(templates, fast, m.terminal, s.language);
          if (timing) profile->evaluate_ns += glr::monotonic_ns() - start;
          if (!advanced.has_value()) return out;
          if (*advanced == 0) continue;
          next = *advanced;
          next_acc = apply_future_terminal_disallow_to_accumulator(constraint, scratch.states, m.terminal, acc);
        }
        const bool seen = std::any_of(produced.begin(), produced.end(), [&](const auto& p) {
          return std::get<0>(p) == target && std::get<1>(p) == next && std::get<2>(p) == next_acc;
        });
        if (seen) continue;
        produced.emplace_back(target, next, next_acc);
        SmallLanguageStates& into = target == n ? final_states : queues[target];
        if (!merge_small_language_parser_state(runtime, into, reset, next, std::move(next_acc))) return out;
      }
      std::optional<ParserGss> rebuilt;
      for (const std::uint32_t e : scratch.states) {
        const std::uint64_t start = now_if(timing);
        bool admitted = false;
        bool undecided = false;
        if (e == reset) {
          admitted = true;
        } else {
          const base::BitSet futures = constraint.tokenizer->possible_future_terminals(e);
          if (runtime_future_contains_ignore(constraint, futures)) {
            admitted = true;
          } else {
            for (const std::uint32_t x : futures.iter()) {
              const std::optional<std::uint32_t> advanced = runtime.advance_language(templates, fast, x, s.language);
              if (!advanced.has_value()) {
                undecided = true;
                break;
              }
              if (*advanced != 0) {
                admitted = true;
                break;
              }
            }
          }
        }
        if (spent(runtime)) return out;
        if (undecided) {
          if (!rebuilt.has_value()) {
            const std::uint64_t built = now_if(timing);
            rebuilt = runtime.interner().gss_from_key(s.language, acc);
            if (timing) profile->continuation_reconstruct_ns += glr::monotonic_ns() - built;
          }
          admitted = end_state_may_advance(constraint, *rebuilt, e);
        }
        if (timing) profile->continuation_check_ns += glr::monotonic_ns() - start;
        if (admitted && !merge_small_language_parser_state(runtime, final_states, e, s.language, acc)) return out;
      }
    }
  }
  if (spent(runtime)) return out;
  if (final_states.empty()) {
    out.kind = LanguageSimulation::Kind::Rejected;
    return out;
  }
  out.kind = LanguageSimulation::Kind::States;
  out.states = std::move(final_states);
  return out;
}

PathOutcome commit_bytes_language_small_queue_fast_path(const Constraint& constraint, ParserStateMap& map,
                                                        std::span<const std::uint8_t> bytes,
                                                        CommitBuffers& buffers) {
  const std::size_t n = bytes.size();
  if (!buffers.settings.language_small_queue || n < 2 || n > kLanguageSimulationBytes || map.size() > 2) {
    return PathOutcome::Declined;
  }
  const bool profiling = buffers.settings.language_small_queue_profile;
  const diag::Sink lines = diag::Sink::when(profiling);
  std::string shown;
  const auto token = [&] {
    if (shown.empty()) shown = format_token_bytes(bytes);
    return shown.c_str();
  };

  std::size_t tops = 0;
  for (const auto& [state, stacks] : map) stacks.for_each_top_value([&](std::uint32_t) { ++tops; });
  if (tops < kMinTopValues) {
    if (profiling) {
      lines.line("[quenlor/profile][language_small_queue_decline] reason=narrow_top_frontier bytes=%s top_values=%zu "
                 "min_top_values=%zu",
                 token(), tops, kMinTopValues);
    }
    return PathOutcome::Declined;
  }

  // Only bytes that segment two ways repay the set-up.
  bool ambiguous = false;
  for (const auto& [state, stacks] : map) {
    if (!execute_tokenizer_reusable(constraint, bytes, state, buffers.scan_a)) return PathOutcome::Declined;
    const auto matches = collect_unique_actionable_matches(constraint, ActionableTerminals::from_gss(constraint, stacks),
                                                           constraint.ignore_terminal, buffers.scan_a.matches);
    std::optional<std::size_t> width;
    for (const NormalizedMatch& m : matches) {
      if (m.is_ignore) continue;
      if (width.has_value() && *width != m.width) ambiguous = true;
      width = m.width;
    }
    if (ambiguous) break;
  }
  if (!ambiguous) return PathOutcome::Declined;

  std::size_t paths = 0;
  for (const auto& [state, stacks] : map) paths = std::min(kMinPaths, paths + stacks.path_count_at_most(kMinPaths));
  if (paths < kMinPaths) {
    if (profiling) {
      lines.line("[quenlor/profile][language_small_queue_decline] reason=insufficient_stack_ambiguity bytes=%s "
                 "parser_paths=%zu min_paths=%zu",
                 token(), paths, kMinPaths);
    }
    return PathOutcome::Declined;
  }
  const std::size_t nodes = language_queue_node_count_at_most(map);
  if (nodes < kMinNodes) {
    if (profiling) {
      lines.line("[quenlor/profile][language_small_queue_decline] reason=insufficient_compact_gss_work bytes=%s "
                 "parser_paths_at_least=%zu parser_nodes=%zu min_nodes=%zu",
                 token(), kMinPaths, nodes, kMinNodes);
    }
    return PathOutcome::Declined;
  }
  if (profiling) {
    lines.line("[quenlor/profile][language_small_queue_dispatch] selected bytes=%s state_entries=%zu "
               "parser_paths_at_least=%zu parser_nodes_at_least=%zu",
               token(), map.size(), kMinPaths, kMinNodes);
  }
  if (!language_queue_input_is_bounded(map)) {
    if (profiling) lines.line("[quenlor/profile][language_small_queue_decline] reason=input_depth bytes=%s", token());
    return PathOutcome::Declined;
  }

  const std::uint64_t started = now_if(profiling);
  TemplateAdvanceRuntime& runtime = buffers.template_advance_runtime();
  runtime.begin_commit();
  LanguageSimulationProfile record;
  LanguageSimulation simulated =
      simulate_language_commit(constraint, map, bytes, buffers.scan_a, runtime, profiling ? &record : nullptr);
  if (simulated.kind == LanguageSimulation::Kind::Declined) {
    if (profiling) {
      lines.line("[quenlor/profile][language_small_queue_decline] reason=%s bytes=%s",
                 runtime.work_budget_spent() ? "work_budget" : "simulation_bound_or_missing_template", token());
    }
    return PathOutcome::Declined;
  }
  // The general commit words the rejection.
  if (simulated.kind == LanguageSimulation::Kind::Rejected) return PathOutcome::Declined;
  if (runtime.work_budget_spent()) {
    if (profiling) {
      lines.line("[quenlor/profile][language_small_queue_decline] reason=work_budget_after_simulation bytes=%s",
                 token());
    }
    return PathOutcome::Declined;
  }

  std::uint64_t reconstruct_ns = 0;
  ParserStateMap next;
  for (const SmallLanguageParserState& s : simulated.states) {
    const std::uint64_t start = now_if(profiling);
    ParserGss stacks = runtime.interner().gss_from_key(s.language, s.acc);
    next.merge_insert(s.tokenizer_state, std::move(stacks));
    if (profiling) reconstruct_ns += glr::monotonic_ns() - start;
  }
  ParserStateMap::Entries entries = next.take_entries();
  for (auto& [state, stacks] : entries) {
    ParserGss fused = stacks.fuse(1);
    next.push_back_unordered(state, std::move(fused));
  }
  next.retain([](const ParserStateMap::Entry& entry) { return !entry.second.is_empty(); });
  if (next.empty()) return PathOutcome::Declined;

  if (profiling) {
    QUENLOR_INVARIANT(started != 0, "language queue profile start exists");
    std::string summaries;
    for (const auto& [state, stacks] : next) {
      if (!summaries.empty()) summaries += ", ";
      summaries += stacks.summary().debug_string();
    }
    const auto& interner = runtime.interner();
    lines.line("[quenlor/profile][language_small_queue] bytes=%s total_ns=%llu canonicalize_ns=%llu evaluate_ns=%llu "
               "continuation_reconstruct_ns=%llu continuation_check_ns=%llu final_reconstruct_ns=%llu "
               "template_calls=%llu template_memo_hits=%llu template_memo_entries=%llu "
               "template_products_started=%llu semantic_nodes=%zu semantic_lower_keys=%zu semantic_upper_keys=%zu "
               "semantic_union_entries=%zu final_summaries=[%s]",
               token(), static_cast<unsigned long long>(glr::monotonic_ns() - started),
               static_cast<unsigned long long>(record.canonicalize_ns),
               static_cast<unsigned long long>(record.evaluate_ns),
               static_cast<unsigned long long>(record.continuation_reconstruct_ns),
               static_cast<unsigned long long>(record.continuation_check_ns),
               static_cast<unsigned long long>(reconstruct_ns),
               static_cast<unsigned long long>(runtime.template_calls),
               static_cast<unsigned long long>(runtime.template_memo_hits),
               static_cast<unsigned long long>(runtime.template_memo_entries),
               static_cast<unsigned long long>(runtime.template_products_started), interner.node_count(),
               interner.lower_key_count(), interner.upper_key_count(), interner.union_entry_count(),
               summaries.c_str());
  }
  map = std::move(next);
  return PathOutcome::Committed;
}

}  // namespace quenlor::runtime::commit
