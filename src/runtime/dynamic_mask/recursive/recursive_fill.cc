// The recursive fills (see recursive_fill.h).
#include "runtime/dynamic_mask/recursive/recursive_fill.h"

#include <algorithm>
#include <chrono>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/dynamic_mask/cache_keys.h"
#include "runtime/dynamic_mask/corrections.h"
#include "runtime/dynamic_mask/entry.h"
#include "runtime/dynamic_mask/recursive/recursive_fill_roots.h"
#include "runtime/dynamic_mask/recursive/provider/provider.h"
#include "runtime/dynamic_mask/mask_caches.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_mask {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t ns_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

}  // namespace

Expected<bool, std::string> fill_recursive_mask_by_table(const RecursiveMaskRequest& request,
                                                         std::span<std::uint32_t> mask,
                                                         const artifact::DynamicMaskVocab& vocab,
                                                         std::optional<RecursiveFullWalkTransitions> table,
                                                         std::optional<std::span<const std::uint32_t>> existing) {
  const bool profile = request.switches.profile_phases;
  const diag::Sink lines = request.switches.lines();
  const Clock::time_point start = profile ? Clock::now() : Clock::time_point{};
  if (!table.has_value() || !table->all_leaves_plain()) {
    if (profile) lines.line("[quenlor/profile][recursive_phases] road=provider");
    return recursive_provider::fill_with_routing(request, mask, vocab, std::move(table), existing);
  }
  if (existing.has_value()) table->set_already_set_words(*existing);
  Expected<RecursiveRoots, std::string> roots = prepare_recursive_mask_roots(request, *table);
  if (!roots) return Unexpected(std::move(roots).error());
  const std::uint64_t setup_ns = profile ? ns_since(start) : 0;
  const Clock::time_point walk_start = profile ? Clock::now() : Clock::time_point{};
  Expected<bool, std::string> result = fill_recursive_mask_using_roots(
      request, mask, *table, vocab, std::span<const DynamicBranch<glr::ParserGss>>(roots->data(), roots->size()));
  if (profile) {
    lines.line("[quenlor/profile][recursive_phases] road=routing roots=%zu setup_ns=%llu walk_ns=%llu",
               roots->size(), static_cast<unsigned long long>(setup_ns),
               static_cast<unsigned long long>(ns_since(walk_start)));
  }
  return result;
}

bool takes_recursive_mask_road(const Constraint& constraint) {
  if (!uses_scoped_state_coordinate(constraint)) return false;
  const Expected<std::shared_ptr<const RecursiveParserLayout>, std::string> layout = constraint.recursive_parser_layout();
  return layout && *layout != nullptr;
}

std::size_t recursive_mask_words(const Constraint& constraint) { return body_mask_len(constraint); }

void clear_recursive_root_token(const artifact::DynamicMaskVocab& vocab, std::span<std::uint32_t> mask) {
  const artifact::DynamicMaskTrie& trie = *vocab.trie();
  if (!trie.nodes[0].token_id.has_value()) return;
  const std::uint32_t t = *trie.nodes[0].token_id;
  const auto& offsets = vocab.canonical_original_word_offsets();
  if (std::size_t{t} + 1 >= offsets.size()) return;
  for (std::uint32_t k = offsets[t]; k < offsets[t + 1]; ++k) {
    const artifact::WordBits& wb = vocab.canonical_original_word_masks()[k];
    if (wb.word < mask.size()) mask[wb.word] &= ~wb.bits;
  }
}

void finish_recursive_mask(const RecursiveMaskRequest& request, std::span<std::uint32_t> mask) {
  const Constraint& constraint = request.constraint;
  if (constraint.special_token_terminals.empty() && constraint.empty_byte_token_ids.empty()) return;
  // The corrections ask the scoped stacks, as the token commit does: a
  // leaf's virtual states have no state in the exact path's union.
  apply_token_corrections_at_own_resets(constraint, request.parser_states, mask);
}

Expected<bool, std::string> with_recursive_vocab_mask_cache(
    const RecursiveMaskRequest& request, std::span<std::uint32_t> mask, const artifact::DynamicMaskVocab& vocab,
    absl::FunctionRef<Expected<bool, std::string>(std::span<std::uint32_t>)> fill) {
  std::optional<DynamicMaskLookupQuery> query;
  if (request.switches.result_cache) {
    query = dynamic_mask_lookup_query_for_vocab(request.constraint, request.parser_states, vocab,
                                                request.switches.terminal_observation_cache, /*recursive=*/true);
    if (query && copy_result_cache_hit(vocab, *query, mask)) return true;
  }
  const Clock::time_point start = Clock::now();
  Expected<bool, std::string> result = fill(mask);
  if (!result || !*result || !query) return result;
  const bool cheap = ns_since(start) < 20'000;
  store_result_cache(vocab, *query, mask, cheap);
  return true;
}

Expected<bool, std::string> try_fill_recursive_mask_with_vocab(const RecursiveMaskRequest& request,
                                                               std::span<std::uint32_t> mask,
                                                               const artifact::DynamicMaskVocab& vocab) {
  return with_recursive_vocab_mask_cache(request, mask, vocab, [&](std::span<std::uint32_t> words) {
    return fill_recursive_mask_by_table(request, words, vocab, request.routing_table(), std::nullopt);
  });
}

Expected<bool, std::string> fill_recursive_mask_additive_vocab(const RecursiveMaskRequest& request,
                                                               std::span<std::uint32_t> scratch,
                                                               const artifact::DynamicMaskVocab& vocab,
                                                               std::span<const std::uint32_t> existing) {
  return fill_recursive_mask_by_table(request, scratch, vocab, request.routing_table(), existing);
}

Expected<bool, std::string> try_fill_recursive_mask_shared(const RecursiveMaskRequest& request,
                                                           std::span<std::uint32_t> mask) {
  if (!takes_recursive_mask_road(request.constraint)) return false;
  const std::size_t n = recursive_mask_words(request.constraint);
  if (mask.size() < n) fail_internal_invariant("mask buffer is smaller than constraint mask");
  std::fill(mask.begin() + static_cast<std::ptrdiff_t>(n), mask.end(), 0u);
  Expected<const artifact::DynamicMaskVocab*, std::string> vocab = runtime_dynamic_mask_vocab(request.constraint);
  if (!vocab) return Unexpected(std::move(vocab).error());
  return try_fill_recursive_mask_with_vocab(request, mask.first(n), **vocab);
}

template Expected<RecursiveRoots, std::string> prepare_recursive_mask_roots(const RecursiveMaskRequest&,
                                                                            RecursiveFullWalkTransitions&);
template Expected<bool, std::string> fill_recursive_mask_using_roots(
    const RecursiveMaskRequest&, std::span<std::uint32_t>, RecursiveFullWalkTransitions&,
    const artifact::DynamicMaskVocab&, std::span<const DynamicBranch<glr::ParserGss>>);

}  // namespace quenlor::runtime::dynamic_mask
