// Master decisions of the dense walk: when a terminal the root's parser
// admits provably swallows every token of a vocabulary slice (the safe-string
// slice, up to a radius of safe characters, and the whitespace slice), those
// tokens are allowed for one reason. The mask then starts from a prepared
// row of mask words (`llg_master_admitted_words`, row 2·min(radius, L) + w)
// and the walk covers only the master slice's residual trie: its root groups
// of longer safe tokens and of everything else.
//
// A decision is none or (radius, whitespace); radius 0xFFFF stands for the
// whole safe-string slice. Two producers: the front doors' pre-collapse
// decision over all roots (`precollapse_master_decision`) and the one-root
// kernel's own lighter form (`generic_master_decision`). Proofs are tried
// cheap first: prepared prover rows, the direct product search over the
// walk's table (memoised in the vocabulary), the terminal quotients, and the
// virtual-residual proofs, which answer nothing while no tokenizer carries
// residual runtimes. A missing piece never fails a request: it only leaves a
// slice unproven.
//
// Everything runs on the caller's thread; the vocabulary's memos lock
// themselves.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/base/u8set.h"
#include "quenlor/lexer/vocab_partition.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/artifact/quotient_radii.h"
#include "runtime/artifact/slices/slice_trie.h"
#include "runtime/dynamic_mask/full_walk_dense/dense_types.h"
#include "runtime/dynamic_mask/full_walk_dense/parser_cache.h"
#include "runtime/dynamic_mask/full_walk_dense/partition_probes.h"
#include "runtime/dynamic_mask/master_decision.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

using dynamic_mask::kUnboundedRadius;
using dynamic_mask::master_index;
using dynamic_mask::master_profitable;
using dynamic_mask::MasterDecision;
// Master tags handed to the kernel: 0 or 1 the whitespace flag, 2 none.
inline constexpr std::uint8_t kNoMasterTag = 2;
// Live proof edges one direct containment search may take.
inline constexpr std::uint64_t kSliceSearchMaxEdges = 32768;
inline constexpr std::uint64_t kResidualProofLimit = 1536;
inline constexpr std::uint64_t kRepeatRadiusBudget = 16384;

inline std::uint8_t master_tag(const std::optional<MasterDecision>& d) {
  return d ? static_cast<std::uint8_t>(d->whitespace ? 1 : 0) : kNoMasterTag;
}

// The master proofs' switches are the request's MasterSettings
// (runtime/switches.h).

namespace master_detail {

using dynamic_mask::master_detail::bytes_within;
using dynamic_mask::master_detail::optional_text;

inline const char* tri_text(std::uint8_t v) {
  return v == 1 ? "Some(true)" : v == 0 ? "Some(false)" : "None";
}

inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The terminal's byte alphabet covers the slice's token bytes.
inline bool supports_slice(const lexer::Tokenizer& tokenizer, std::uint32_t terminal,
                           const artifact::DynamicMaskSliceTrie& slice) {
  if (terminal >= tokenizer.num_terminals()) return false;
  const std::optional<base::U8Set> support = tokenizer.terminal_byte_support(terminal);
  return support && bytes_within(slice.slice_token_bytes, *support);
}

}  // namespace master_detail

// The constraint's own tokenizer, whose states the roots' exact sources
// are; null for walk constraints that do not carry it (no master then).
template <typename C>
const lexer::Tokenizer* constraint_exact_tokenizer(const C& constraint) {
  if constexpr (requires { constraint.exact_tokenizer(); }) {
    return constraint.exact_tokenizer();
  } else {
    return nullptr;
  }
}

// ---- The vocabulary's prepared prover tables. Every read goes through
// these, so a vocabulary without the tables answers "unknown" and empty rows.

// The prepared answer for (exact source, slot 0 safe-string / 1 whitespace,
// terminal): proven, refuted, or none.
template <typename V>
std::optional<bool> prepared_master_answer(const V& vocab, std::uint32_t source, std::uint32_t slot,
                                           std::uint32_t terminal) {
  if constexpr (requires { vocab.prepared_master_proof_result(source, slot, terminal); }) {
    return vocab.prepared_master_proof_result(source, slot, terminal);
  } else {
    return std::nullopt;
  }
}

// Length of the prepared prover row ids (0 without the tables).
template <typename V>
std::size_t prepared_master_row_id_count(const V& vocab) {
  if constexpr (requires { vocab.prepared_master_provers(); }) {
    return vocab.prepared_master_provers().prover_row_ids.size();
  } else {
    return 0;
  }
}

// The terminals of the compressed row `row_ids[key]`; malformed framing
// gives an empty row.
template <typename Ids, typename Offsets, typename Values>
auto compressed_row(const Ids& ids, const Offsets& offsets, const Values& values, std::uint64_t key) {
  using Value = std::decay_t<decltype(values[0])>;
  std::vector<Value> out;
  if (key >= ids.size()) return out;
  const std::uint64_t row = ids[key];
  if (row + 1 >= offsets.size()) return out;
  const std::uint64_t begin = offsets[row];
  const std::uint64_t end = offsets[row + 1];
  if (end < begin || end > values.size()) return out;
  for (std::uint64_t k = begin; k < end; ++k) out.push_back(values[k]);
  return out;
}

template <typename V>
std::vector<std::uint32_t> prepared_master_row(const V& vocab, std::uint64_t key) {
  if constexpr (requires { vocab.prepared_master_provers(); }) {
    const auto& tables = vocab.prepared_master_provers();
    auto row = compressed_row(tables.prover_row_ids, tables.prover_offsets, tables.prover_terminals, key);
    return std::vector<std::uint32_t>(row.begin(), row.end());
  } else {
    return {};
  }
}

// The prepared safe radius of `terminal` from source `source`, if any.
template <typename V>
std::optional<std::uint16_t> prepared_safe_radius(const V& vocab, std::uint32_t source, std::uint32_t terminal) {
  if constexpr (requires { vocab.prepared_master_provers(); }) {
    const auto& tables = vocab.prepared_master_provers();
    const auto row =
        compressed_row(tables.safe_radius_row_ids, tables.safe_radius_offsets, tables.safe_radius_entries, source);
    const auto it = std::lower_bound(row.begin(), row.end(), terminal,
                                     [](const auto& e, std::uint32_t t) { return e.first < t; });
    if (it != row.end() && it->first == terminal) return static_cast<std::uint16_t>(it->second);
    return std::nullopt;
  } else {
    return std::nullopt;
  }
}

// Builds the quotient of one terminal on demand (within the demand caps)
// where the settings ask for it and the vocabulary can; elsewhere the
// run-time list of every terminal covering the safe-string bytes, once,
// each within the settings' containment states.
template <typename V>
void prepare_terminal_quotient(const V& vocab, const lexer::Tokenizer& tokenizer, std::uint32_t terminal,
                               const artifact::DynamicMaskSliceTrie& safe, const MasterSettings& ms) {
  if constexpr (requires { vocab.prepare_runtime_projected_terminal_quotient(tokenizer, terminal, ms.demand_caps); }) {
    if (ms.demand_proof) {
      vocab.prepare_runtime_projected_terminal_quotient(tokenizer, terminal, ms.demand_caps);
      return;
    }
  }
  vocab.prepare_runtime_projected_terminal_quotients(tokenizer, safe.slice_token_bytes, ms.containment_max_states);
}

// ---- Virtual-residual proofs. They ask the residual runtime that owns a
// state of the source's epsilon closure; a tokenizer without such runtimes
// (every one today) has no state they apply to.

// The largest safe repeat radius a residual state of `terminal` answers.
template <typename Tok>
std::optional<std::uint32_t> virtual_residual_safe_repeat_radius(const Tok& tokenizer,
                                                                        std::uint32_t source, std::uint32_t terminal,
                                                                        const lexer::VocabPartitionDfa& dfa,
                                                                        std::uint16_t cap) {
  if (tokenizer.virtual_residuals().empty() || source >= tokenizer.num_states()) return std::nullopt;
  std::optional<std::uint32_t> best;
  for (const std::uint32_t x : tokenizer.singleton_epsilon_closure(source)) {
    if (tokenizer.virtual_residual_terminal_for_state(x) != terminal) continue;
    std::optional<std::uint32_t> radius;
    if constexpr (requires {
                    tokenizer.virtual_residual_parser_transparent_byte_dfa_repeat_radius(x, dfa, cap,
                                                                                         kRepeatRadiusBudget);
                  }) {
      radius = tokenizer.virtual_residual_parser_transparent_byte_dfa_repeat_radius(x, dfa, cap, kRepeatRadiusBudget);
    }
    if (radius) best = std::max(best.value_or(0), *radius);
  }
  return best;
}

// Whether every prefix of the slice keeps a residual state of `terminal`
// alive: 1 yes, 0 no, 2 undecided (also when no state of the closure
// belongs to the terminal's residual runtime).
template <typename Tok>
std::uint8_t virtual_residual_slice_prefix_contained(const Tok& tokenizer, std::uint32_t source,
                                                            std::uint32_t terminal,
                                                            const lexer::VocabPartitionDfa& dfa, std::uint64_t limit) {
  if (tokenizer.virtual_residuals().empty() || source >= tokenizer.num_states()) return 2;
  bool seen = false;
  bool undecided = false;
  for (const std::uint32_t x : tokenizer.singleton_epsilon_closure(source)) {
    if (tokenizer.virtual_residual_terminal_for_state(x) != terminal) continue;
    seen = true;
    std::uint8_t r = 2;
    if constexpr (requires { tokenizer.virtual_residual_parser_transparent_byte_dfa(x, dfa, limit); }) {
      r = tokenizer.virtual_residual_parser_transparent_byte_dfa(x, dfa, limit);
    }
    if (r == 1) return 1;
    if (r == 2) undecided = true;
  }
  return seen && !undecided ? 0 : 2;
}

// Some state of the source's epsilon closure belongs to a residual runtime.
inline bool virtual_residual_owns_closure(const lexer::Tokenizer& tokenizer, std::uint32_t source) {
  if (tokenizer.virtual_residuals().empty() || source >= tokenizer.num_states()) return false;
  for (const std::uint32_t x : tokenizer.singleton_epsilon_closure(source)) {
    if (tokenizer.virtual_residual_terminal_for_state(x)) return true;
  }
  return false;
}

// Some state of the source's epsilon closure is a residual state of one of
// the terminals.
inline bool virtual_residual_source_for_any(const lexer::Tokenizer& tokenizer, std::uint32_t source,
                                            std::span<const std::uint32_t> terminals) {
  if (tokenizer.virtual_residuals().empty() || source >= tokenizer.num_states()) return false;
  for (const std::uint32_t x : tokenizer.singleton_epsilon_closure(source)) {
    const std::optional<std::uint32_t> t = tokenizer.virtual_residual_terminal_for_state(x);
    if (t && std::find(terminals.begin(), terminals.end(), *t) != terminals.end()) return true;
  }
  return false;
}

// ---- Proof-slice containment over a walk table.

// Whether `terminal` is still possible at table state `s`.
template <DenseWalkTable T>
bool table_terminal_alive(T& table, std::uint32_t s, std::uint32_t terminal) {
  if (table.future_contains(s, terminal)) return true;
  const FullWalkTerminals matched = table.matched_terminals(s);
  return std::find(matched.begin(), matched.end(), terminal) != matched.end();
}

// Every prefix of every slice string keeps `terminal` alive from table
// state `root` (the slice product search, at most kSliceSearchMaxEdges live
// slice edges; past them, not proven).
template <DenseWalkTable T>
bool slice_search_contained(T& table, std::uint32_t root, std::uint32_t terminal,
                            const lexer::VocabPartitionDfa& dfa) {
  return dynamic_mask::master_detail::slice_product_search(
             dfa, root, kSliceSearchMaxEdges,
             [&](std::uint32_t lexer, std::uint8_t b) -> std::optional<std::uint32_t> {
               const std::uint32_t cell = table.cell(lexer, b);
               if (cell == kNoCell) return std::nullopt;
               const std::uint32_t next = cell_target(cell);
               if (!table_terminal_alive(table, next, terminal)) return std::nullopt;
               return next;
             })
      .value_or(false);
}

// Whether one of `candidates` is proven to take every token of `slice`
// from table state `root`. With the root's exact source, prepared answers
// decide first and the quotient and residual proofs back a failed search.
// Answers are memoised in the vocabulary per (terminal, state, slice) for
// physical states only: derived ids are reissued when their caches empty.
template <DenseWalkTable T, typename V>
bool candidate_slice_contained(const V& vocab, T& table, const lexer::Tokenizer* exact_tokenizer,
                               std::optional<std::uint32_t> exact_source, std::uint32_t root,
                               const artifact::DynamicMaskSliceTrie& slice, std::span<const std::uint32_t> candidates,
                               bool refute_bounded) {
  const std::uint32_t key = slice.cache_id;
  const std::optional<std::uint32_t> slot = dynamic_mask::master_detail::prepared_slot(key);
  const bool memo = root < table.physical_state_count();
  const lexer::VocabPartitionDfa& dfa = *slice.dfa;
  for (const std::uint32_t c : candidates) {
    if (exact_source && slot) {
      const std::optional<bool> prepared = prepared_master_answer(vocab, *exact_source, *slot, c);
      if (prepared == false) continue;
      if (prepared == true) return true;
    }
    if (!table_terminal_alive(table, root, c)) continue;
    if (memo) {
      const std::uint8_t cached = vocab.cached_direct_slice_contained(c, root, key);
      if (cached == artifact::kContainedYes) return true;
      if (cached == artifact::kContainedNo) continue;
    }
    if (slice_search_contained(table, root, c, dfa)) {
      if (memo) vocab.cache_direct_slice_contained(c, root, key, true);
      return true;
    }
    bool proven = false;
    if (exact_source && exact_tokenizer != nullptr) {
      const std::uint8_t projected =
          vocab.projected_terminal_slice_contained(c, *exact_source, key, dfa, refute_bounded);
      if (projected != artifact::kContainedUnknown) {
        proven = projected == artifact::kContainedYes;
      } else {
        proven = virtual_residual_slice_prefix_contained(*exact_tokenizer, *exact_source, c, dfa,
                                                         kResidualProofLimit) == 1;
      }
    }
    if (memo) vocab.cache_direct_slice_contained(c, root, key, proven);
    if (proven) return true;
  }
  return false;
}

// The slices a master needs: safe-string, whitespace and master, each the
// first of its id; null when absent.
struct MasterSlices {
  const artifact::DynamicMaskSliceTrie* safe = nullptr;
  const artifact::DynamicMaskSliceTrie* whitespace = nullptr;
  const artifact::DynamicMaskSliceTrie* master = nullptr;

  explicit MasterSlices(const artifact::DynamicMaskVocab& vocab)
      : safe(vocab.llg_slice(kSafeSliceCacheId)), whitespace(vocab.llg_slice(kWhitespaceSliceCacheId)),
        master(vocab.llg_slice(kMasterSliceCacheId)) {}
  bool complete() const { return safe != nullptr && whitespace != nullptr && master != nullptr; }
};

// The largest repeat radius (below 65536) the candidates' projected and
// residual proofs give from `source`; 0 when none proves one. `timed`: the
// sink of the proof-phase lines (null when they do not print).
template <typename V>
std::uint32_t dynamic_master_radius(const V& vocab, const lexer::Tokenizer& tokenizer, std::uint32_t source,
                                    std::span<const std::uint32_t> candidates,
                                    const artifact::DynamicMaskSliceTrie& safe, const diag::Sink& timed) {
  using Clock = std::chrono::steady_clock;
  using namespace master_detail;
  const std::uint16_t cap = vocab.llg_master_max_safe_chars();
  std::optional<std::uint32_t> best;
  for (const std::uint32_t t : candidates) {
    Clock::time_point start = steady_now_if(timed.on());
    std::optional<std::uint32_t> projected;
    if (const std::optional<std::uint16_t> prepared = prepared_safe_radius(vocab, source, t)) {
      projected = *prepared;
    } else if (prepared_master_answer(vocab, source, 0, t).has_value()) {
      projected = 0;
    } else {
      projected = vocab.projected_terminal_slice_repeat_radius(t, source, safe.cache_id, *safe.dfa, cap,
                                                               kRepeatRadiusBudget);
    }
    if (timed.on()) {
      timed.line("[quenlor/profile][proof_phase] kind=projected_radius terminal=%u source=%u result=%s ms=%.3f", t,
                 source, optional_text(projected).c_str(), ms_since(start));
    }
    start = steady_now_if(timed.on());
    const std::optional<std::uint32_t> residual = virtual_residual_safe_repeat_radius(tokenizer, source, t, *safe.dfa, cap);
    if (timed.on()) {
      timed.line("[quenlor/profile][proof_phase] kind=virtual_radius terminal=%u source=%u result=%s ms=%.3f", t,
                 source, optional_text(residual).c_str(), ms_since(start));
    }
    std::optional<std::uint32_t> value = projected;
    if (residual) value = std::max(value.value_or(0), *residual);
    if (value && *value < 65536) best = std::max(best.value_or(0), *value);
  }
  return best.value_or(0);
}

// ---- The one-root kernel's own decision, its safe envelope and the
// profitability test.

// The generic master proof of one guard-free root. `admitted`: the terminals
// the root's parser node admits. None also when a slice is missing or the
// vocabulary is quotiented. The gate line goes to `lines`.
template <DenseWalkTable T, typename V>
std::optional<MasterDecision> generic_master_decision(const V& vocab, T& table, const lexer::Tokenizer* exact,
                                                      std::uint32_t root_lexer,
                                                      std::optional<std::uint32_t> exact_source,
                                                      const base::BitSet& admitted, const MasterCallSwitches& sw,
                                                      std::uint64_t generation, const diag::Sink& lines) {
  using namespace master_detail;
  const MasterSlices slices(vocab);
  if (exact == nullptr || vocab.grammar_quotiented() || slices.master == nullptr || slices.safe == nullptr) {
    return std::nullopt;
  }
  // A vocabulary with the master and safe-string slices but no whitespace
  // slice cannot be built today; should one appear, it gets no decision.
  if (slices.whitespace == nullptr) return std::nullopt;
  const artifact::DynamicMaskSliceTrie& safe = *slices.safe;
  const std::vector<std::uint32_t> terminals = admitted.to_u32_vec();
  absl::InlinedVector<std::uint32_t, 4> candidates;
  for (const std::uint32_t t : terminals) {
    if (!table_terminal_alive(table, root_lexer, t) || !supports_slice(*exact, t, safe)) continue;
    if (sw.first_bytes_gate && exact_source &&
        exact->physical_terminal_residual_covers_first_bytes(*exact_source, t, safe.first_bytes()) != 1) {
      continue;
    }
    candidates.push_back(t);
  }
  const std::size_t limit =
      exact_source && prepared_master_row_id_count(vocab) > 2 * std::uint64_t{*exact_source} + 1 ? 8 : 2;
  if (sw.diag_gates) {
    lines.line("[candidate_gate] generation=%llu lexer=%u exact=%s candidates=%zu limit=%zu first_bytes_gate=%s",
               static_cast<unsigned long long>(generation), root_lexer,
               optional_text(exact_source ? std::optional<std::uint64_t>(*exact_source) : std::nullopt).c_str(),
               candidates.size(), limit, sw.first_bytes_gate ? "true" : "false");
  }
  if (candidates.empty() || candidates.size() > limit) return std::nullopt;

  const std::span<const std::uint32_t> cands(candidates.data(), candidates.size());
  std::optional<std::uint32_t> radius;
  if (sw.virtual_radius_first && exact_source && virtual_residual_source_for_any(*exact, *exact_source, cands)) {
    radius = dynamic_master_radius(vocab, *exact, *exact_source, cands, safe, diag::Sink{});
  }
  std::uint32_t chosen = 0;
  if (radius && *radius != 0) {
    chosen = *radius;
  } else if (candidate_slice_contained(vocab, table, exact, exact_source, root_lexer, safe, cands,
                                       sw.bounded_refutation)) {
    chosen = kUnboundedRadius;
  } else if (exact_source) {
    chosen = radius ? *radius : dynamic_master_radius(vocab, *exact, *exact_source, cands, safe, diag::Sink{});
  }

  const artifact::DynamicMaskSliceTrie& ws = *slices.whitespace;
  absl::InlinedVector<std::uint32_t, 8> ws_candidates;
  for (const std::uint32_t t : terminals) {
    if (supports_slice(*exact, t, ws)) ws_candidates.push_back(t);
  }
  const bool whitespace = candidate_slice_contained(vocab, table, exact, exact_source, root_lexer, ws,
                                                    std::span<const std::uint32_t>(ws_candidates.data(),
                                                                                   ws_candidates.size()),
                                                    sw.bounded_refutation);
  if (chosen == 0 && !whitespace) return std::nullopt;
  return MasterDecision{static_cast<std::uint16_t>(std::min<std::uint32_t>(chosen, kUnboundedRadius)), whitespace};
}

// The safe envelope: an upper bound on the safe characters the root's
// residual states can take, from each non-trivial state of the source's
// epsilon closure. None when one of them has no bound (always, while no
// tokenizer carries residual runtimes).
template <typename Tok>
std::optional<std::uint16_t> safe_envelope_bound(const Tok& tokenizer, std::uint32_t source,
                                                        const artifact::DynamicMaskSliceTrie& safe) {
  // Only residual states have bounds: without them no closure gives one.
  if (tokenizer.virtual_residuals().empty()) return std::nullopt;
  std::optional<std::uint32_t> upper;
  for (const std::uint32_t x : tokenizer.singleton_epsilon_closure(source)) {
    if (tokenizer.state_has_epsilon_transitions(x) && tokenizer.state_first_bytes(x).is_empty() &&
        tokenizer.matched_terminals_slice(x).empty()) {
      continue;
    }
    std::optional<std::uint32_t> bound;
    if constexpr (requires { tokenizer.virtual_residual_safe_atom_length_upper_bound(x, *safe.dfa); }) {
      bound = tokenizer.virtual_residual_safe_atom_length_upper_bound(x, *safe.dfa);
    }
    if (!bound) return std::nullopt;
    upper = std::max(upper.value_or(0), *bound);
  }
  if (!upper || *upper > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(*upper);
}

// The residual trie operations a decision leaves to walk; none when an
// index falls outside the op counts or the envelope cannot be applied.
inline std::optional<std::uint64_t> master_residual_work(const artifact::DynamicMaskVocab& vocab,
                                                         const MasterDecision& d,
                                                         std::optional<std::uint16_t> envelope) {
  const Table<std::uint32_t>& ops = vocab.llg_master_residual_ops();
  const std::uint64_t at = master_index(vocab, d.radius, d.whitespace);
  if (at >= ops.size()) return std::nullopt;
  if (!envelope) return ops[at];
  const std::uint64_t full = master_index(vocab, vocab.llg_master_max_safe_chars(), d.whitespace);
  const std::uint64_t upper = master_index(vocab, *envelope, d.whitespace);
  if (full >= ops.size() || upper >= ops.size() || ops[at] < ops[upper]) return std::nullopt;
  return std::uint64_t{ops[full]} + ops[at] - ops[upper];
}

// ---- The front doors' decision over all roots.

// None, or the master decision for the walk of `roots`: some root's
// admitted terminal is proven to take the safe-string slice (radius
// unbounded) or a radius of it, and/or the whitespace slice. `exact` is the
// constraint's own tokenizer, whose states the roots' exact sources are;
// `physical_states` sizes the parser cache; `settings` are the request's.
template <DenseWalkConstraint C>
std::optional<MasterDecision> precollapse_master_decision(const C& constraint, const artifact::DynamicMaskVocab& vocab,
                                                          const lexer::Tokenizer* exact,
                                                          std::span<const DynamicBranch<typename C::Stack>> roots,
                                                          std::uint32_t physical_states,
                                                          const DynamicMaskSettings& settings) {
  using namespace master_detail;
  using Clock = std::chrono::steady_clock;
  const MasterSettings& ms = settings.walk.master;
  const bool profile = settings.profiling;
  const diag::Sink lines = settings.lines();
  // The proof-phase lines' sink.
  const diag::Sink timed = diag::Sink::when(profile && ms.proof_lines);
  const MasterSlices slices(vocab);
  const bool definitions = !vocab.grammar_quotiented() && slices.complete();
  const bool pending = std::any_of(roots.begin(), roots.end(), [](const auto& r) { return r.guarded(); });
  const bool missing = std::any_of(roots.begin(), roots.end(), [](const auto& r) { return !r.raw_state; });
  if (profile) {
    lines.line("[quenlor/profile][precollapse_master_entry] roots=%zu pending_guard=%s missing_exact=%s definitions=%s",
               roots.size(), pending ? "true" : "false", missing ? "true" : "false", definitions ? "true" : "false");
  }
  if (roots.empty() || pending || missing || !definitions || exact == nullptr) return std::nullopt;
  const lexer::Tokenizer& tokenizer = *exact;
  for (const auto& r : roots) {
    if (*r.raw_state >= tokenizer.num_states()) return std::nullopt;
  }

  // Lexical support: some root can still produce a terminal whose alphabet
  // covers one of the two slices.
  const auto supported = [&](const artifact::DynamicMaskSliceTrie& slice) {
    for (const auto& r : roots) {
      for (const std::uint32_t t : tokenizer.matched_terminals_slice(*r.raw_state)) {
        if (supports_slice(tokenizer, t, slice)) return true;
      }
      for (const std::uint32_t t : tokenizer.possible_future_terminals_iter(*r.raw_state)) {
        if (supports_slice(tokenizer, t, slice)) return true;
      }
    }
    return false;
  };
  if (!supported(*slices.safe) && !supported(*slices.whitespace)) {
    if (profile) lines.line("[quenlor/profile][precollapse_master] declined=lexical_support");
    return std::nullopt;
  }

  FullWalkParserCache<C> cache =
      FullWalkParserCache<C>::from_roots(constraint, roots, physical_states, profile, settings.dense.parser_cache);
  const bool live_gate = ms.live_gate;
  const std::optional<std::uint32_t> ignore = constraint.ignore_terminal();
  std::array<bool, 4> proven{false, false, false, false};
  std::vector<std::pair<std::uint32_t, absl::InlinedVector<std::uint32_t, 8>>> records;

  for (const std::uint32_t sigma : {kSafeSliceCacheId, kWhitespaceSliceCacheId}) {
    const artifact::DynamicMaskSliceTrie& slice = sigma == kSafeSliceCacheId ? *slices.safe : *slices.whitespace;
    const base::U8Set& first_bytes = slice.first_bytes();
    const std::uint32_t slot = sigma == kSafeSliceCacheId ? 0 : 1;
    for (std::size_t i = 0; i < roots.size() && !proven[sigma]; ++i) {
      const std::uint32_t s = *roots[i].raw_state;
      Clock::time_point start = steady_now_if(timed.on());
      // The parser takes the ignore terminal at every node without moving,
      // so it proves a slice like any admitted terminal: inside a comment,
      // or where whitespace may start, the ignore terminal is what swallows
      // the slice.
      std::vector<std::uint32_t> admitted = cache.admitted(constraint, cache.root_nodes()[i]).to_u32_vec();
      if (ignore && !std::binary_search(admitted.begin(), admitted.end(), *ignore)) {
        admitted.insert(std::lower_bound(admitted.begin(), admitted.end(), *ignore), *ignore);
      }
      if (timed.on()) {
        timed.line("[quenlor/profile][proof_phase] kind=admitted slice=%u count=%zu ms=%.3f", sigma, admitted.size(),
                   ms_since(start));
      }
      const auto prove = [&](std::uint32_t t, const char* how) {
        if (profile) {
          lines.line("[quenlor/profile][precollapse_master_proof] slice=%u source=%u terminal=%u proof=%s", sigma, s,
                     t, how);
        }
        proven[sigma] = true;
      };
      const std::vector<std::uint32_t> row = prepared_master_row(vocab, 2 * std::uint64_t{s} + slot);
      for (const std::uint32_t t : row) {
        if (std::binary_search(admitted.begin(), admitted.end(), t)) {
          prove(t, "prepared");
          break;
        }
      }
      if (proven[sigma]) break;

      const base::BitSet& finals = tokenizer.state_finalizers(s);
      const base::BitSet& futures = tokenizer.state_futures(s);
      absl::InlinedVector<std::uint32_t, 8> candidates;
      for (const std::uint32_t t : admitted) {
        if (live_gate && !(t < finals.len() && finals.contains(t)) && !(t < futures.len() && futures.contains(t))) {
          continue;
        }
        if (!supports_slice(tokenizer, t, slice)) continue;
        if (tokenizer.physical_terminal_residual_covers_first_bytes(s, t, first_bytes) == 0) continue;
        candidates.push_back(t);
      }
      if (timed.on() && sigma == kSafeSliceCacheId) {
        print_partition_probes(timed, vocab, tokenizer, s,
                               std::span<const std::uint32_t>(candidates.data(), candidates.size()),
                               ms.call.bounded_refutation);
      }
      if (sigma == kSafeSliceCacheId) records.emplace_back(s, candidates);

      absl::InlinedVector<std::optional<bool>, 8> prepared;
      bool undecided = false;
      for (const std::uint32_t t : candidates) {
        prepared.push_back(prepared_master_answer(vocab, s, slot, t));
        undecided = undecided || !prepared.back().has_value();
      }
      for (std::size_t k = 0; k < candidates.size() && !proven[sigma]; ++k) {
        if (prepared[k] == false) continue;
        start = steady_now_if(timed.on());
        const std::uint8_t r =
            virtual_residual_slice_prefix_contained(tokenizer, s, candidates[k], *slice.dfa, kResidualProofLimit);
        if (timed.on()) {
          timed.line("[quenlor/profile][proof_phase] kind=virtual slice=%u terminal=%u source=%u result=%s ms=%.3f",
                     sigma, candidates[k], s, tri_text(r), ms_since(start));
        }
        if (r == 1) prove(candidates[k], "virtual");
      }
      if (proven[sigma]) break;
      if (!undecided) continue;
      for (std::size_t k = 0; k < candidates.size(); ++k) {
        if (!prepared[k].has_value()) prepare_terminal_quotient(vocab, tokenizer, candidates[k], *slices.safe, ms);
      }
      for (std::size_t k = 0; k < candidates.size() && !proven[sigma]; ++k) {
        if (prepared[k].has_value()) continue;
        start = steady_now_if(timed.on());
        const std::uint8_t r = vocab.projected_terminal_slice_contained(candidates[k], s, slice.cache_id, *slice.dfa,
                                                                        ms.call.bounded_refutation);
        if (timed.on()) {
          timed.line("[quenlor/profile][proof_phase] kind=quotient slice=%u terminal=%u source=%u result=%s ms=%.3f",
                     sigma, candidates[k], s, tri_text(r), ms_since(start));
        }
        if (r == artifact::kContainedYes) prove(candidates[k], "quotient");
      }
    }
  }
  const bool whitespace = proven[kWhitespaceSliceCacheId];
  if (proven[kSafeSliceCacheId]) return MasterDecision{kUnboundedRadius, whitespace};

  std::uint32_t radius = 0;
  for (const auto& [s, candidates] : records) {
    const std::uint32_t r = dynamic_master_radius(vocab, tokenizer, s,
                                                  std::span<const std::uint32_t>(candidates.data(), candidates.size()),
                                                  *slices.safe, timed);
    radius = std::max(radius, r);
  }
  if (radius == 0 && !whitespace) return std::nullopt;
  return MasterDecision{static_cast<std::uint16_t>(radius), whitespace};
}

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense
