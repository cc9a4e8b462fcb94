// Master proofs of the walk kernel: before the trie walk, prove that whole
// groups of the vocabulary's master slice are allowed from the root, so the
// walk can jump over them.
//
// The master slice's trie holds the vocabulary's tokens under byte-less root
// edges, one per class: the number of safe-string characters of its tokens
// (0 for tokens that are not safe strings) and bit 15 for whitespace tokens.
// A decision (radius R, whitespace W) covers the groups of class 1..R and,
// with W, every whitespace group; covered tokens keep the start value of the
// output, allowed.
//
// Two proofs give a decision. The config master (one unguarded root with a
// raw source state) looks for a terminal the root's parser node admits that
// absorbs every safe-string token (R unlimited) or every one of up to R
// characters, and one that absorbs every whitespace token. The
// finite-exclusion master (several unguarded roots on one parser node) looks
// for an exclusion terminal whose left language stays alive, never
// accepting, over every safe-string prefix. Either is taken only when the
// walk work it leaves, prepared with the vocabulary, is within a permille
// bound of the ordinary walk's.
//
// Every answer worth keeping lives in the vocabulary's shared caches; the
// switches here are read at each call, outside the walk loop.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <absl/container/inlined_vector.h>
#include <absl/container/inlined_vector.h>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/tokenizer/residual_coordinates.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/lexer/vocab_partition.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/dynamic_mask/flat_table.h"
#include "runtime/dynamic_mask/master_decision.h"
#include "runtime/token_space/nfa_scan_cache.h"
#include "runtime/dynamic_mask/parser_cache.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_mask {

namespace master_detail {

struct Profit {
  std::optional<std::uint64_t> residual;
  std::uint64_t permille = 0;
  bool pays = false;
};
inline Profit profit(const artifact::DynamicMaskVocab& vocab, std::uint16_t radius, bool whitespace,
                     std::uint64_t ordinary, std::uint64_t max_permille) {
  // The master trie's ops left after skipping what (radius, whitespace)
  // covers; none when the table has no such entry.
  const auto& ops = vocab.llg_master_residual_ops();
  const std::uint64_t at = master_index(vocab, radius, whitespace);
  Profit p{at < ops.size() ? std::optional<std::uint64_t>(ops[at]) : std::nullopt, max_permille};
  p.pays = master_profitable(p.residual, ordinary, p.permille);
  return p;
}

// The coordinate a proof answer is kept under across walks: a flat state,
// or a configuration table's tagged raw state. Interned configurations are
// numbered per request, so their answers are not kept.
template <typename Table>
std::optional<std::uint32_t> lasting_coordinate(const Table& table, std::uint32_t c) {
  if constexpr (requires { table.scan_id(c); }) {
    const std::uint32_t id = table.scan_id(c);
    return is_raw_config(id) ? std::optional(id) : std::nullopt;
  } else {
    return c;
  }
}

// The largest of `radii` below 65,536: a radius that does not fit the
// decision's 16 bits proves nothing and is passed over, not clamped.
inline std::optional<std::uint16_t> largest_bounded_radius(std::span<const std::optional<std::uint32_t>> radii) {
  std::optional<std::uint16_t> best;
  for (const std::optional<std::uint32_t> r : radii) {
    if (!r.has_value() || *r >= 0x10000) continue;
    best = std::max<std::uint16_t>(best.value_or(0), static_cast<std::uint16_t>(*r));
  }
  return best;
}

}  // namespace master_detail

// Whether every live prefix of `slice`, read from table state `state`, keeps
// the lexer within reach of `terminal` (still able to produce it, or
// matching it there). Undecided past 32,768 followed edges.
template <typename Table>
std::optional<bool> direct_slice_prefix_contained_config(Table& table, std::uint32_t state, std::uint32_t terminal,
                                                         const lexer::VocabPartitionDfa& slice) {
  return master_detail::slice_product_search(
      slice, state, 0x8000, [&](std::uint32_t q, std::uint8_t b) -> std::optional<std::uint32_t> {
        const FullWalkCell cell = table.cell(q, b);
        if (cell.none()) return std::nullopt;
        if (table.future_contains(cell.target, terminal)) return cell.target;
        const auto matched = table.matched_terminals(cell.target);
        if (std::find(matched.begin(), matched.end(), terminal) != matched.end()) return cell.target;
        return std::nullopt;
      });
}

// Whether every live prefix of `slice`, read from tokenizer state `state`
// inside exclusion terminal `terminal`, keeps the exclusion's left automaton
// alive, not accepting and able to accept later. Undecided without a
// continuation or left automaton, or past 8,192 followed edges.
inline std::optional<bool> exclusion_left_slice_prefix_live(const lexer::Tokenizer& tokenizer, std::uint32_t state,
                                                            std::uint32_t terminal,
                                                            const lexer::VocabPartitionDfa& slice) {
  const std::optional<lexer::TerminalExclusionContinuation> continuation =
      tokenizer.terminal_exclusion_continuation(state, terminal);
  if (!continuation.has_value()) return std::nullopt;
  const lexer::DFA* left = tokenizer.terminal_exclusion_left_dfa(terminal);
  if (left == nullptr) return std::nullopt;
  const auto open = [&](std::uint32_t q) {
    QUENLOR_INVARIANT(q < left->num_states(), "exclusion left state outside its automaton");
    const lexer::DFAState& st = left->states()[q];
    const base::BitSet& future = st.possible_future_group_ids;
    return st.finalizers.is_empty() && future.len() > 0 && future.contains(0);
  };
  if (!open(continuation->left_state)) return false;
  return master_detail::slice_product_search(
      slice, continuation->left_state, 0x2000, [&](std::uint32_t q, std::uint8_t b) -> std::optional<std::uint32_t> {
        const std::optional<std::uint32_t> next = left->step(q, b);
        if (!next.has_value() || !open(*next)) return std::nullopt;
        return next;
      });
}

// The terminal proofs of the config master at one root: raw state `source`
// of `lexer` (the constraint's tokenizer) and table state `config`.
template <typename Table>
class FullWalkTerminalSliceProofs {
 public:
  FullWalkTerminalSliceProofs(const artifact::DynamicMaskVocab& vocab, const lexer::Tokenizer& lexer, Table& table,
                              std::uint32_t source, std::uint32_t config, std::uint64_t generation,
                              const MasterSettings& settings)
      : vocab_(vocab), lexer_(lexer), table_(table), source_(source), config_(config), generation_(generation),
        settings_(settings) {}

  // Whether some terminal of `terminals` keeps every token of `slice`.
  bool list_contained(const artifact::DynamicMaskSliceTrie& slice, std::span<const std::uint32_t> terminals) {
    for (const std::uint32_t t : terminals) {
      if (contained(slice, t)) return true;
    }
    return false;
  }

  // The largest safe radius below 65,536 over `terminals`.
  std::optional<std::uint16_t> safe_radius(const artifact::DynamicMaskSliceTrie& safe,
                                           std::span<const std::uint32_t> terminals) {
    absl::InlinedVector<std::optional<std::uint32_t>, 4> radii;
    for (const std::uint32_t t : terminals) radii.push_back(radius(safe, t));
    return master_detail::largest_bounded_radius(radii);
  }

 private:
  bool contained(const artifact::DynamicMaskSliceTrie& slice, std::uint32_t t) {
    const lexer::VocabPartitionDfa& dfa = *slice.dfa;
    const std::optional<std::uint32_t> kind = master_detail::prepared_slot(slice.cache_id);
    if (kind.has_value()) {
      if (const std::optional<bool> prepared = vocab_.prepared_master_proof_result(source_, *kind, t)) return *prepared;
    }
    if (!table_.future_contains(config_, t)) {
      const auto matched = table_.matched_terminals(config_);
      if (std::find(matched.begin(), matched.end(), t) == matched.end()) return false;
    }
    if (demand_proof_ && !vocab_.grammar_quotiented()) {
      vocab_.prepare_runtime_projected_terminal_quotient(lexer_, t, settings_.demand_caps);
      const std::uint8_t d =
          vocab_.projected_terminal_slice_contained(t, source_, slice.cache_id, dfa, settings_.call.bounded_refutation);
      if (d != 2) {
        if (demand_diag_) {
          lines_.line("[demand_terminal_proof] generation=%llu source=%u terminal=%u slice=%u contained=%s",
                     static_cast<unsigned long long>(generation_), source_, t, slice.cache_id,
                     d == 1 ? "true" : "false");
        }
        return d == 1;
      }
    }
    const std::uint32_t key = slice.cache_id | 0x10000;
    const std::optional<std::uint32_t> kept = master_detail::lasting_coordinate(table_, config_);
    if (kept.has_value()) {
      const std::uint8_t cached = vocab_.cached_direct_slice_contained(t, *kept, key);
      if (cached != 2) return cached == 1;
    }
    // No tokenizer here carries virtual residual runtimes, so the symbolic
    // proof over them has no answer and the table proof decides.
    const std::optional<bool> symbolic;
    const std::optional<bool> direct = direct_slice_prefix_contained_config(table_, config_, t, dfa);
    const bool result = direct == std::optional(true);
    if (profile_) {
      lines_.line("[quenlor/profile][config_master_proof] source=%u config=%u terminal=%u slice=%u symbolic=%s "
                 "direct=%s result=%s",
                 source_, config_, t, slice.cache_id, master_detail::optional_text(symbolic).c_str(),
                 master_detail::optional_text(direct).c_str(), result ? "true" : "false");
    }
    if (kept.has_value()) vocab_.cache_direct_slice_contained(t, *kept, key, result);
    return result;
  }

  std::optional<std::uint32_t> radius(const artifact::DynamicMaskSliceTrie& safe, std::uint32_t t) {
    const lexer::VocabPartitionDfa& dfa = *safe.dfa;
    const std::uint32_t limit = vocab_.llg_master_max_safe_chars();
    std::optional<std::uint32_t> projected = prepared_radius(t);
    if (!projected.has_value()) {
      if (vocab_.prepared_master_proof_result(source_, 0, t).has_value()) {
        projected = 0;
      } else {
        projected = vocab_.projected_terminal_slice_repeat_radius(t, source_, safe.cache_id, dfa, limit, 16384);
      }
    }
    const std::optional<std::uint32_t> symbolic;  // no virtual residual runtimes
    if (profile_) {
      const auto some = [](std::optional<std::uint32_t> v) {
        return master_detail::optional_text(v.has_value() ? std::optional<std::uint64_t>(*v) : std::nullopt);
      };
      lines_.line("[quenlor/profile][config_master_radius] source=%u config=%u terminal=%u projected=%s symbolic=%s "
                 "max=%u symbolic_ms=0.000",
                 source_, config_, t, some(projected).c_str(), some(symbolic).c_str(), limit);
    }
    if (projected.has_value()) return symbolic.has_value() ? std::max(*projected, *symbolic) : *projected;
    if (symbolic.has_value()) return symbolic;
    // The raw fallback steps the full tokenizer from the source state, so the
    // root must stand exactly there and no mask tokenizer may sit between.
    if (settings_.raw_terminal_radius && !vocab_.mask_tokenizer() && !vocab_.mask_determinized_tokenizer() &&
        table_.exact_raw_state(config_) == std::optional(source_)) {
      return vocab_.raw_terminal_slice_repeat_radius(lexer_, t, source_, safe.cache_id, dfa,
                                                     std::min<std::uint32_t>(limit, 16), 65536);
    }
    return std::nullopt;
  }

  std::optional<std::uint32_t> prepared_radius(std::uint32_t t) const {
    const artifact::PreparedMasterProverTables& p = vocab_.prepared_master_provers();
    if (source_ >= p.safe_radius_row_ids.size()) return std::nullopt;
    const std::uint32_t row = p.safe_radius_row_ids[source_];
    if (std::size_t{row} + 1 >= p.safe_radius_offsets.size()) return std::nullopt;
    const std::uint32_t lo = p.safe_radius_offsets[row];
    const std::uint32_t hi = p.safe_radius_offsets[row + 1];
    if (!(lo < hi && hi <= p.safe_radius_entries.size())) return std::nullopt;
    const auto entries = p.safe_radius_entries.span().subspan(lo, hi - lo);
    const auto it = std::lower_bound(entries.begin(), entries.end(), t,
                                     [](const auto& e, std::uint32_t key) { return e.first < key; });
    if (it == entries.end() || it->first != t) return std::nullopt;
    return it->second;
  }

  const artifact::DynamicMaskVocab& vocab_;
  const lexer::Tokenizer& lexer_;
  Table& table_;
  std::uint32_t source_;
  std::uint32_t config_;
  std::uint64_t generation_;
  const MasterSettings& settings_;
  const bool demand_proof_ = settings_.demand_proof;
  const bool demand_diag_ = settings_.demand_diag;
  const bool profile_ = settings_.phase_lines;
  const diag::Sink lines_ = settings_.lines();
};

// The config master of one unguarded root with a raw source state; none
// when a precondition fails, nothing is proven or the proof does not pay.
// `ordinary_ops` is the op count of the trie the kernel was called with.
template <typename Table, FullWalkConstraint C, typename Cache>
std::optional<MasterDecision> config_master_decision(const C& constraint, const lexer::Tokenizer& lexer,
                                                             const artifact::DynamicMaskVocab& vocab,
                                                             std::span<const DynamicBranch<typename C::Stack>> roots,
                                                             Cache& cache, Table& table, std::uint64_t ordinary_ops,
                                                             const MasterSettings& settings) {
  const diag::Sink lines = settings.lines();
  using namespace master_detail;
  if (!settings.config_master) return std::nullopt;
  if (roots.size() != 1 || roots[0].guarded() || vocab.grammar_quotiented()) return std::nullopt;
  const artifact::DynamicMaskSliceTrie* master = vocab.llg_slice(kMasterSliceCacheId);
  if (master == nullptr || !roots[0].raw_state.has_value()) return std::nullopt;
  const artifact::DynamicMaskSliceTrie* safe = vocab.llg_slice(kSafeSliceCacheId);
  const artifact::DynamicMaskSliceTrie* whitespace = vocab.llg_slice(kWhitespaceSliceCacheId);
  if (safe == nullptr || whitespace == nullptr) return std::nullopt;
  const std::uint32_t source = *roots[0].raw_state;
  const std::uint32_t config = roots[0].lexer_state;

  const bool profile = settings.phase_lines;
  const base::BitSet admitted = cache.admitted(constraint, cache.root_node(0));
  absl::InlinedVector<std::uint32_t, 4> safe_list;
  absl::InlinedVector<std::uint32_t, 4> whitespace_list;
  for (std::uint32_t t = 0; t < admitted.len(); ++t) {
    if (!admitted.contains(t)) continue;
    const std::optional<base::U8Set> alphabet = lexer.terminal_byte_support(t);
    if (!alphabet.has_value()) {
      if (profile) {
        lines.line("[quenlor/profile][config_master_candidate] source=%u config=%u terminal=%u support=none", source,
                   config, t);
      }
      continue;
    }
    const bool safe_support = bytes_within(safe->first_bytes(), *alphabet);
    const bool whitespace_support = bytes_within(whitespace->first_bytes(), *alphabet);
    if (profile) {
      lines.line("[quenlor/profile][config_master_candidate] source=%u config=%u terminal=%u support_count=%d "
                 "safe_support=%s whitespace_support=%s",
                 source, config, t, alphabet->count(), safe_support ? "true" : "false",
                 whitespace_support ? "true" : "false");
    }
    if (safe_support) safe_list.push_back(t);
    if (whitespace_support) whitespace_list.push_back(t);
  }
  if (safe_list.empty()) return std::nullopt;

  FullWalkTerminalSliceProofs<Table> proofs(vocab, lexer, table, source, config, constraint.generation(), settings);
  const std::uint16_t radius = proofs.list_contained(*safe, safe_list)
                                   ? kUnboundedRadius
                                   : proofs.safe_radius(*safe, safe_list).value_or(0);
  const bool ws = !whitespace_list.empty() && proofs.list_contained(*whitespace, whitespace_list);
  if (radius == 0 && !ws) return std::nullopt;

  const auto [residual, permille, pays] = profit(vocab, radius, ws, ordinary_ops, settings.config_permille);
  if (settings.profitability_lines) {
    lines.line("[quenlor/profile][config_master_profitability] generation=%llu source=%u config=%u safe_radius=%u "
               "whitespace=%s ordinary_ops=%llu master_ops=%zu residual_ops=%s max_permille=%llu profitable=%s",
               static_cast<unsigned long long>(constraint.generation()), source, config, unsigned{radius},
               ws ? "true" : "false", static_cast<unsigned long long>(ordinary_ops),
               master->trie->full_walk_ops.size(), optional_text(residual).c_str(),
               static_cast<unsigned long long>(permille), pays ? "true" : "false");
  }
  if (!pays) return std::nullopt;
  return MasterDecision{radius, ws};
}

// The finite-exclusion master of several unguarded roots on one parser
// node: the first (root, terminal) pair whose exclusion stays live over the
// safe-string slice decides, profitable or not.
template <FullWalkConstraint C, typename Cache>
std::optional<MasterDecision> finite_exclusion_master_decision(
    const C& constraint, const lexer::Tokenizer& lexer, const artifact::DynamicMaskVocab& vocab,
    std::span<const DynamicBranch<typename C::Stack>> roots, Cache& cache, std::uint64_t ordinary_ops,
    const MasterSettings& settings) {
  const diag::Sink lines = settings.lines();
  using namespace master_detail;
  if (!settings.finite_exclusion || roots.size() < 2) return std::nullopt;
  for (const auto& root : roots) {
    if (root.guarded()) return std::nullopt;
  }
  const std::uint32_t node = cache.root_node(0);
  for (std::size_t j = 1; j < roots.size(); ++j) {
    if (cache.root_node(j) != node) return std::nullopt;
  }
  const artifact::DynamicMaskSliceTrie* safe = vocab.llg_slice(kSafeSliceCacheId);
  // Asks whether the master exists without building a deferred one: only
  // a live exclusion below needs its counts.
  if (safe == nullptr || vocab.grammar_quotiented() || !vocab.has_llg_slice(kMasterSliceCacheId)) {
    return std::nullopt;
  }
  const base::BitSet admitted = cache.admitted(constraint, node);
  const std::optional<std::uint32_t> ignore = constraint.ignore_terminal();
  for (const auto& root : roots) {
    if (!root.raw_state.has_value()) continue;
    const std::uint32_t s = *root.raw_state;
    for (std::uint32_t t = 0; t < admitted.len(); ++t) {
      if (!admitted.contains(t) || ignore == t) continue;
      if (!lexer.terminal_exclusion_continuation(s, t).has_value()) continue;
      if (exclusion_left_slice_prefix_live(lexer, s, t, *safe->dfa) != std::optional(true)) continue;
      const std::uint16_t radius = vocab.llg_master_max_safe_chars();
      const auto [residual, permille, pays] = profit(vocab, radius, false, ordinary_ops, settings.config_permille);
      if (settings.phase_lines) {
        lines.line("[quenlor/profile][finite_exclusion_master] generation=%llu source=%u terminal=%u safe_radius=%u "
                   "ordinary_ops=%llu residual_ops=%s max_permille=%llu profitable=%s",
                   static_cast<unsigned long long>(constraint.generation()), s, t, unsigned{radius},
                   static_cast<unsigned long long>(ordinary_ops), optional_text(residual).c_str(),
                   static_cast<unsigned long long>(permille), pays ? "true" : "false");
      }
      if (!pays) return std::nullopt;
      return MasterDecision{radius, false};
    }
  }
  return std::nullopt;
}

}  // namespace quenlor::runtime::dynamic_mask
