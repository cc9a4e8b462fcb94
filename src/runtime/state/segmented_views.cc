#include "runtime/state/segmented_views.h"

#include <algorithm>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "runtime/commit/commit.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/state/constraint_state.h"

namespace quenlor::runtime {
namespace {

const SegmentedParserComponent& component_of(const Constraint& composed, std::size_t k) {
  QUENLOR_INVARIANT(composed.composition.static_dynamic_overlay.has_value() &&
                        k < composed.composition.static_dynamic_overlay->segmented_parser_components.size(),
                    "segmented component index out of range");
  return composed.composition.static_dynamic_overlay->segmented_parser_components[k];
}

}  // namespace

LocalTokenizerStates segmented_local_tokenizer_states(const Constraint& composed, std::size_t k, std::uint32_t ts) {
  const SegmentedParserComponent& component = component_of(composed, k);
  LocalTokenizerStates out;
  if (uses_scoped_state_coordinate(composed)) {
    // A scoped state is one leaf's: only the component above that leaf
    // sees it, in its own coordinate (scoped again when it is composed).
    if (const std::optional<std::uint32_t> local = composed.recursive_tokenizer_state_for_component(k, ts)) {
      out.push_back(*local);
    }
    return out;
  }
  const Constraint& local = *component.constraint;
  const std::uint32_t start = initial_tokenizer_state(local);
  const std::uint64_t count = local.tokenizer->num_states();
  const bool union_root = composed.uses_compact_segmented_parser_runtime();
  // The union places the component after its root: one state further on.
  const std::uint64_t first = std::uint64_t{component.tokenizer_state_offset} + (union_root ? 1 : 0);
  if (ts == 0) {
    out.push_back(start);
  } else if (first <= ts && ts < first + count) {
    out.push_back(static_cast<std::uint32_t>(ts - first));
  }
  return out;
}

std::optional<std::uint32_t> segmented_local_parser_state(const Constraint& composed, std::size_t k, std::uint32_t v) {
  const SegmentedParserComponent& component = component_of(composed, k);
  if (!composed.uses_compact_segmented_parser_runtime()) {
    const std::vector<std::uint32_t>& table = component.global_to_local_parser_state;
    if (v >= table.size() || table[v] == 0xFFFFFFFFu) return std::nullopt;
    return table[v];
  }
  const RecursiveParserLayout* layout = composed.recursive_parser_layout_ref();
  if (!layout || k >= layout->component_offsets.size()) {
    fail_internal_invariant("validated recursive compact parser metadata");
  }
  const std::uint32_t begin = layout->component_offsets[k];
  const std::uint32_t end =
      k + 1 < layout->component_offsets.size() ? layout->component_offsets[k + 1] : layout->total_states;
  if (v < begin || v >= end) return std::nullopt;
  return v - begin;
}

std::optional<glr::DisallowAlternatives> segmented_local_disallowed(const Constraint& composed, std::size_t k,
                                                                    const glr::DisallowAlternatives& acc) {
  if (acc.is_unguarded()) return acc;
  const SegmentedParserComponent& component = component_of(composed, k);
  const std::uint64_t terminals = commit::parser_terminal_count(*component.constraint);
  const std::uint64_t begin = component.terminal_offset;
  const bool scoped = uses_scoped_state_coordinate(composed);
  bool foreign = false;
  auto local_record = [&](const glr::TerminalsDisallowed& record) {
    std::vector<glr::StateTerminal> pairs;
    for (const glr::StateTerminal& pair : record.pairs()) {
      const auto [ts, p] = pair;
      if (scoped) {
        // Scoped terminals name their leaf: the component's own or none.
        const std::optional<std::uint32_t> lt = composed.recursive_tokenizer_state_for_component(k, ts);
        if (!lt) {
          foreign = true;
          continue;
        }
        if (const std::optional<std::uint32_t> lp = composed.recursive_terminal_for_component(k, p)) {
          pairs.emplace_back(*lt, *lp);
        }
        continue;
      }
      const LocalTokenizerStates lts = segmented_local_tokenizer_states(composed, k, ts);
      if (lts.empty()) {
        foreign = true;
        continue;
      }
      for (std::uint32_t lt : lts) {
        if (begin <= p && p < begin + terminals) pairs.emplace_back(lt, static_cast<std::uint32_t>(p - begin));
        for (const auto& [global, local] : component.global_terminal_aliases) {
          if (global == p) pairs.emplace_back(lt, local);
        }
      }
    }
    return std::optional<glr::TerminalsDisallowed>(glr::TerminalsDisallowed::from_pairs(std::move(pairs)));
  };
  std::optional<glr::DisallowAlternatives> mapped = acc.map_records(local_record);
  QUENLOR_INVARIANT(mapped.has_value(), "a local disallow record never dies");
  if (foreign) return std::nullopt;
  return mapped;
}

void or_segmented_component_mask(const Constraint& composed, std::span<std::uint32_t> mask,
                                  std::span<const std::uint32_t> component) {
  // Ids lo .. hi - 1 all have bytes when the store is exactly that range
  // (a vocabulary may leave its first ids to special tokens).
  const std::size_t count = token_bytes_count(composed);
  std::uint64_t lo = 0, hi = 0;
  if (count > 0) {
    const auto id_at = [&](std::size_t i) {
      return composed.packed_token_bytes != nullptr ? composed.packed_token_bytes->token_id_at(i)
                                                    : std::optional<std::uint32_t>(composed.token_bytes->id_at(i));
    };
    const std::optional<std::uint32_t> first = id_at(0);
    const std::optional<std::uint32_t> last = id_at(count - 1);
    if (first && last && std::uint64_t{*last} - *first + 1 == count) {
      lo = *first;
      hi = std::uint64_t{*last} + 1;
    }
  }
  const std::size_t n = std::min(mask.size(), component.size());
  for (std::size_t w = 0; w < n; ++w) {
    if (lo <= w * 32 && (w + 1) * 32 <= hi) {
      mask[w] |= component[w];
      continue;
    }
    std::uint32_t bits = component[w] & ~mask[w];
    while (bits != 0) {
      const auto b = static_cast<std::uint32_t>(__builtin_ctz(bits));
      bits &= bits - 1;
      const std::uint32_t id = static_cast<std::uint32_t>(w * 32) + b;
      if ((lo <= id && id < hi) || lookup_token_bytes(composed, id).has_value() || has_special_token_id(composed, id)) {
        mask[w] |= std::uint32_t{1} << b;
      }
    }
  }
}

}  // namespace quenlor::runtime
