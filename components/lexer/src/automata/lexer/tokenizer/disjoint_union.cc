// The disjoint union of tokenizers at terminal offsets: one tokenizer that
// runs all parts at once. State 0 is a new root with an epsilon edge to each
// part's state 0; part i's state s becomes base_i + s and its terminal t the
// global terminal offset_i + t. Each part's plain DFA is padded to its
// physical state count before it is appended, so the compressed segments it
// carries keep their meaning once moved by the same base; packed rows and
// metadata are read into the copy.
// Composition uses it for the tokenizer of a composed constraint; the
// analysis union at the end keeps one terminal domain for both parts.
#include <algorithm>
#include <limits>
#include <string>

#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/disjoint_union.h"
#include "quenlor/lexer/tokenizer/packed_tables.h"

namespace quenlor::lexer {
namespace {

std::uint32_t moved_offset(std::uint32_t offset, std::uint32_t base, const char* what) {
  const std::uint64_t moved = std::uint64_t{offset} + base;
  QUENLOR_INVARIANT(moved <= std::numeric_limits<std::uint32_t>::max(), what);
  return static_cast<std::uint32_t>(moved);
}

template <class Segment>
void sort_by_offset(std::vector<Segment>& segments) {
  std::sort(segments.begin(), segments.end(),
            [](const Segment& a, const Segment& b) { return a.state_offset < b.state_offset; });
}

}  // namespace

std::pair<Tokenizer, std::vector<std::uint32_t>> disjoint_union_with_terminal_offsets(
    std::span<const std::pair<const Tokenizer*, std::uint32_t>> parts) {
  std::uint64_t global = 0;
  for (const auto& [part, offset] : parts) {
    const std::uint64_t end = std::uint64_t{offset} + part->num_terminals();
    QUENLOR_INVARIANT(end <= std::numeric_limits<std::uint32_t>::max(), "merged tokenizer terminal ID overflow");
    global = std::max(global, end);
  }
  const auto g = static_cast<std::uint32_t>(global);
  std::shared_ptr<const std::vector<Expr>> exprs = Tokenizer::merged_terminal_exprs(parts, g);

  DFA dfa(1);
  dfa.ensure_group_capacity(g);
  base::BitSet root_finalizers(g), root_futures(g);
  std::vector<CompressedTransitionSegment> compressed;
  std::vector<PackedCompressedTransitionSegment> packed_compressed;
  std::vector<std::uint32_t> roots;
  roots.reserve(parts.size());
  for (const auto& [part, offset] : parts) {
    // Packed rows and metadata become plain rows of the copy; compressed
    // segments keep their own rows and move with the part.
    DFA copy = part->has_packed_runtime_transitions() || part->packed_runtime_metadata() != nullptr
                   ? part->materialized_noncompressed_dfa()
                   : part->dfa();
    const std::uint32_t physical = part->num_states();
    while (copy.num_states() < physical) copy.add_state();
    copy.ensure_group_capacity(part->num_terminals());
    std::vector<std::uint64_t> groups(copy.num_groups());
    for (std::size_t i = 0; i < groups.size(); ++i) groups[i] = std::uint64_t{offset} + i;
    const std::uint32_t base = dfa.append_rebased_component(std::move(copy), groups);
    for (const CompressedTransitionSegment& segment : part->compressed_transition_segments()) {
      CompressedTransitionSegment moved = segment;
      moved.state_offset = moved_offset(segment.state_offset, base, "merged compressed tokenizer state offset overflow");
      compressed.push_back(std::move(moved));
    }
    for (const PackedCompressedTransitionSegment& segment : part->packed_compressed_transition_segments()) {
      PackedCompressedTransitionSegment moved = segment;
      moved.state_offset =
          moved_offset(segment.state_offset, base, "merged packed-compressed tokenizer state offset overflow");
      packed_compressed.push_back(std::move(moved));
    }
    roots.push_back(base);
    dfa.add_epsilon_transition(0, base);
    if (physical > 0) {
      auto shift_into = [&](const base::BitSet& local, base::BitSet& out) {
        local.for_each_nonzero_word([&](std::size_t word, std::uint64_t bits) {
          while (bits != 0) {
            const std::uint64_t t = word * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits));
            bits &= bits - 1;
            if (t + offset < g) out.set(t + offset);
          }
        });
      };
      shift_into(part->state_finalizers(0), root_finalizers);
      shift_into(part->state_futures(0), root_futures);
    }
  }
  dfa.overwrite_state_metadata(0, std::move(root_finalizers), std::move(root_futures));
  sort_by_offset(compressed);
  sort_by_offset(packed_compressed);
  Tokenizer out =
      Tokenizer::from_parts_with_compressed_transitions(std::move(dfa), g, std::move(exprs), std::move(compressed));
  if (!packed_compressed.empty()) out.set_packed_compressed_transition_segments(std::move(packed_compressed));
  return {std::move(out), std::move(roots)};
}

AnalysisUnion disjoint_union_for_analysis(const Tokenizer& first, const Tokenizer& second) {
  QUENLOR_INVARIANT(first.num_terminals() == second.num_terminals(),
                    "cross-tokenizer analysis requires one shared terminal-id domain: " +
                        std::to_string(first.num_terminals()) + " != " + std::to_string(second.num_terminals()));
  const std::uint32_t terminals = first.num_terminals();
  // Rows held packed or compressed are read into the copies, so no state of
  // either part loses its transitions.
  const DFA a = first.materialized_dfa();
  const DFA b = second.materialized_dfa();
  const std::uint64_t total = 1 + std::uint64_t{a.num_states()} + b.num_states();
  QUENLOR_INVARIANT(total <= std::numeric_limits<std::uint32_t>::max(), "analysis union state count overflow");
  const auto second_offset = static_cast<std::uint32_t>(1 + a.num_states());

  std::vector<DFAState> states;
  states.reserve(static_cast<std::size_t>(total));
  states.emplace_back();
  for (const auto& [part, offset] : {std::pair<const DFA*, std::uint32_t>{&a, 1}, {&b, second_offset}}) {
    for (const DFAState& source : part->states()) {
      DFAState copy = source;
      for (CharTransition& edge : copy.transitions.entries_mut()) edge.target += offset;
      for (std::uint32_t& target : copy.epsilon_targets) target += offset;
      states.push_back(std::move(copy));
    }
  }
  std::vector<base::U8Set> groups(terminals);
  for (const DFA* part : {&a, &b}) {
    const std::span<const base::U8Set> sets = part->group_id_to_u8set();
    for (std::size_t g = 0; g < std::min<std::size_t>(sets.size(), terminals); ++g) groups[g].union_with(sets[g]);
  }
  DFA dfa = DFA::from_parts(std::move(states), std::move(groups));
  dfa.ensure_group_capacity(terminals);
  dfa.add_epsilon_transition(0, 1);
  dfa.add_epsilon_transition(0, second_offset);
  base::BitSet root_futures(terminals);
  for (const Tokenizer* part : {&first, &second}) {
    if (part->num_states() == 0) continue;
    for (std::uint64_t t : part->state_futures(0).iter()) {
      if (t < terminals) root_futures.set(t);
    }
  }
  dfa.overwrite_state_metadata(0, base::BitSet(terminals), std::move(root_futures));
  return {Tokenizer::from_parts(std::move(dfa), terminals, nullptr), 1, second_offset};
}

}  // namespace quenlor::lexer
