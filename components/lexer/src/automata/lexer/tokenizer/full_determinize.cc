// Full determinization of a tokenizer: the subset construction over the
// physical states reachable from state 0, bounded by a state limit and by a
// work limit that counts formed successor subsets (so a wide alphabet stops
// early even when few states arise), and the completion that appends the
// source's states after the result.
//
// Subsets are unions of singleton epsilon closures, so they are
// epsilon-closed and the result has no epsilon edges. State ids follow
// discovery order; the interning map is only ever looked up, never iterated,
// so its hash order cannot reach a state number.
#include <algorithm>
#include <array>
#include <deque>
#include <limits>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "automata/lexer/tokenizer/subset_construction.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {
namespace {

using subset_construction::closure_of;
using subset_construction::representative_source_states;
using subset_construction::Subset;

void write_subset_metadata(const Tokenizer& source, DFA& out, std::uint32_t state, const Subset& subset) {
  auto [finalizers, futures] = subset_construction::subset_metadata(source, subset);
  out.overwrite_state_metadata(state, std::move(finalizers), std::move(futures));
}

}  // namespace

std::optional<FullTokenizerDeterminization> Tokenizer::try_full_determinization(std::size_t max_states,
                                                                                std::size_t max_work) const {
  if (has_virtual_runtime() || max_states == 0 || max_work == 0 || !has_epsilon_transitions()) return std::nullopt;
  const std::shared_ptr<const SingletonEpsilonClosures> closures_ref = all_singleton_epsilon_closures();
  const SingletonEpsilonClosures& closures = *closures_ref;
  const std::span<const std::uint32_t> root_closure = closure_of(closures, 0);

  DFA out(1);
  out.ensure_group_capacity(num_terminals_);
  const std::span<const base::U8Set> groups = dfa_.group_id_to_u8set();
  for (std::uint32_t t = 0; t < num_terminals_ && t < groups.size(); ++t) out.set_group_u8set(t, groups[t]);

  std::vector<Subset> subsets;
  subsets.emplace_back(root_closure.begin(), root_closure.end());
  write_subset_metadata(*this, out, 0, subsets[0]);
  absl::flat_hash_map<Subset, std::uint32_t> interned;
  interned.emplace(subsets[0], 0);
  std::deque<std::uint32_t> queue{0};

  std::array<absl::InlinedVector<std::uint32_t, 8>, 256> successors;
  std::size_t work = 0;
  while (!queue.empty()) {
    const std::uint32_t state = queue.front();
    queue.pop_front();
    const Subset members = subsets[state];  // a copy: `subsets` grows below
    for (std::uint32_t member : members) {
      TokenizerTransitionsIter it = transitions_from(member);
      while (const std::optional<CharTransition> edge = it.next()) {
        const std::span<const std::uint32_t> closure = closure_of(closures, edge->target);
        successors[edge->byte].insert(successors[edge->byte].end(), closure.begin(), closure.end());
      }
    }
    std::vector<CharTransition> row;
    for (std::size_t byte = 0; byte < 256; ++byte) {
      auto& buffer = successors[byte];
      if (buffer.empty()) continue;
      std::sort(buffer.begin(), buffer.end());
      buffer.erase(std::unique(buffer.begin(), buffer.end()), buffer.end());
      if (work != std::numeric_limits<std::size_t>::max()) ++work;
      if (work > max_work) return std::nullopt;
      Subset subset(buffer.begin(), buffer.end());
      buffer.clear();
      std::uint32_t target;
      if (const auto found = interned.find(subset); found != interned.end()) {
        target = found->second;
      } else {
        if (subsets.size() >= max_states) return std::nullopt;
        target = out.add_state();
        write_subset_metadata(*this, out, target, subset);
        interned.emplace(subset, target);
        subsets.push_back(std::move(subset));
        queue.push_back(target);
      }
      row.push_back(CharTransition{static_cast<std::uint8_t>(byte), target});
    }
    out.set_transitions_from_sorted_entries(state, std::move(row));
  }

  std::vector<std::uint32_t> source_states = representative_source_states(subsets, closures);

  FullTokenizerDeterminization result;
  result.tokenizer = Tokenizer::from_parts(std::move(out), num_terminals_, exprs());
  result.source_subsets = std::move(subsets);
  result.source_states = std::move(source_states);
  result.source_fallback_root = NO_TRANSITION;
  return result;
}

FullTokenizerDeterminization Tokenizer::finish_full_determinization_with_source_fallback(
    FullTokenizerDeterminization result) {
  std::shared_ptr<const std::vector<CompressedTransitionSegment>> source_segments =
      std::move(compressed_transition_segments_);
  compressed_transition_segments_.reset();
  DFA source = std::move(*this).take_dfa();
  source.ensure_group_capacity(num_terminals_);
  std::vector<std::uint64_t> identity(num_terminals_);
  for (std::uint32_t t = 0; t < num_terminals_; ++t) identity[t] = t;
  const std::uint32_t root = result.tokenizer.dfa_mut().append_rebased_component(std::move(source), identity);
  result.source_fallback_root = root;
  // The source's segments keep covering its states, which now start at the
  // fallback root; their entries are local, so only the offsets move.
  if (source_segments != nullptr && !source_segments->empty()) {
    auto segments = std::make_shared<std::vector<CompressedTransitionSegment>>();
    if (result.tokenizer.compressed_transition_segments_ != nullptr) *segments = *result.tokenizer.compressed_transition_segments_;
    for (CompressedTransitionSegment segment : *source_segments) {
      const std::uint64_t offset = std::uint64_t{segment.state_offset} + root;
      QUENLOR_INVARIANT(offset + segment.state_count <= std::uint64_t{UINT32_MAX},
                        "runtime tokenizer compressed state offset overflow");
      segment.state_offset = static_cast<std::uint32_t>(offset);
      segments->push_back(std::move(segment));
    }
    result.tokenizer.compressed_transition_segments_ = std::move(segments);
  }
  invalidate_derived_caches();
  result.tokenizer.invalidate_derived_caches();
  return result;
}

}  // namespace quenlor::lexer
