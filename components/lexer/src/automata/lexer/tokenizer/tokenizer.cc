// The Tokenizer record: construction, the state-id space, the derived caches
// and the virtual-runtime slots.
//
// Every derived table is a once-cell holding a shared immutable value; a
// copy shares the filled values, invalidate_derived_caches empties them all.
// Compressed segments cover DFA states; packed metadata may cover more states
// than the DFA holds (a loaded tokenizer keeps a one-state DFA); ownership
// routing finds residual runtimes through their shared owner
// table.
#include "quenlor/lexer/tokenizer/tokenizer.h"

#include <algorithm>
#include <atomic>

#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/packed_tables.h"
#include "quenlor/lexer/virtual/repeat_runtimes.h"
#include "quenlor/lexer/virtual/residual_runtime.h"

namespace quenlor::lexer {

Tokenizer Tokenizer::from_parts(DFA dfa, std::uint32_t num_terminals, std::shared_ptr<const std::vector<Expr>> exprs) {
  Tokenizer t;
  t.dfa_ = std::move(dfa);
  t.num_terminals_ = num_terminals;
  t.exprs_ = std::move(exprs);
  return t;
}

Tokenizer Tokenizer::from_parts_with_compressed_transitions(DFA dfa, std::uint32_t num_terminals,
                                                            std::shared_ptr<const std::vector<Expr>> exprs,
                                                            std::vector<CompressedTransitionSegment> segments) {
  Tokenizer t = from_parts(std::move(dfa), num_terminals, std::move(exprs));
  // No segment keeps the plain-DFA fast paths.
  if (!segments.empty()) {
    t.compressed_transition_segments_ =
        std::make_shared<const std::vector<CompressedTransitionSegment>>(std::move(segments));
  }
  return t;
}

DFA& Tokenizer::dfa_mut() {
  invalidate_derived_caches();
  return dfa_;
}

DFA Tokenizer::take_dfa() && {
  invalidate_derived_caches();
  return std::exchange(dfa_, DFA());
}

bool Tokenizer::is_plain_dfa() const {
  return !packed_runtime_transitions_ && !packed_runtime_transition_segments_ && !compressed_transition_segments_ &&
         !packed_runtime_metadata_ && !packed_runtime_metadata_segments_ && !packed_compressed_transition_segments_ &&
         !virtual_unit_repeat_ && virtual_repeat_intersections_.empty() && virtual_residuals_.empty();
}

bool Tokenizer::has_virtual_runtime() const {
  return virtual_unit_repeat_ != nullptr || !virtual_repeat_intersections_.empty() || !virtual_residuals_.empty();
}

bool Tokenizer::has_packed_runtime_transitions() const {
  return packed_runtime_transitions_ != nullptr ||
         (packed_runtime_transition_segments_ != nullptr && !packed_runtime_transition_segments_->empty());
}

std::uint32_t Tokenizer::num_states() const {
  std::uint64_t n = std::min<std::size_t>(dfa_.num_states(), 0xFFFFFFFFu);
  if (packed_runtime_metadata_ != nullptr) n = std::max<std::uint64_t>(n, packed_runtime_metadata_->state_count);
  if (packed_runtime_metadata_segments_ != nullptr) {
    for (const PackedTokenizerMetadataSegment& segment : *packed_runtime_metadata_segments_) {
      const std::uint64_t end = std::uint64_t{segment.state_offset} + segment.metadata->state_count;
      n = std::max<std::uint64_t>(n, std::min<std::uint64_t>(end, 0xFFFFFFFFu));
    }
  }
  return static_cast<std::uint32_t>(n);
}

void Tokenizer::set_packed_runtime_transitions(std::shared_ptr<const PackedRuntimeTransitions> transitions) {
  packed_runtime_transitions_ = std::move(transitions);
  invalidate_derived_caches();
}

void Tokenizer::set_packed_runtime_metadata(std::shared_ptr<const PackedTokenizerMetadata> metadata) {
  packed_runtime_metadata_ = std::move(metadata);
  invalidate_derived_caches();
}

void Tokenizer::preset_scalar_deterministic_dispatch(bool value) {
  scalar_deterministic_dispatch_cache_.reset();
  scalar_deterministic_dispatch_cache_.get_or_init([value] { return value; });
}

const VirtualResidualRuntime* Tokenizer::residual_owner(std::uint32_t state) const {
  if (virtual_residuals_.empty()) return nullptr;
  std::optional<std::uint32_t> index = virtual_residuals_.front()->owner_index(state);
  if (!index || *index >= virtual_residuals_.size()) return nullptr;
  return virtual_residuals_[*index].get();
}

bool Tokenizer::contains_runtime_state(std::uint32_t state) const {
  return state < num_states() || state_is_virtual_runtime(state);
}

bool Tokenizer::state_is_virtual_runtime(std::uint32_t state) const {
  if (residual_owner(state) != nullptr) return true;
  if (virtual_unit_repeat_ != nullptr && virtual_unit_repeat_->is_virtual_state(state)) return true;
  return state >= num_states() && repeat_intersection_owner(state) != nullptr;
}

bool Tokenizer::has_compressed_transition_state(std::uint32_t state) const {
  return compressed_segment_for_state(state) != nullptr || packed_compressed_segment_for_state(state) != nullptr;
}

namespace {

template <typename Segment>
using SharedSegments = std::shared_ptr<const std::vector<Segment>>;

// The last segment starting at or before the state, when it covers it.
template <typename Segment>
const Segment* covering_segment(const SharedSegments<Segment>& segments, std::uint32_t state) {
  if (!segments) return nullptr;
  auto it = std::upper_bound(segments->begin(), segments->end(), state,
                             [](std::uint32_t s, const Segment& seg) { return s < seg.state_offset; });
  if (it == segments->begin()) return nullptr;
  --it;
  return it->covers(state) ? &*it : nullptr;
}

template <typename Segment>
std::span<const Segment> segment_list(const SharedSegments<Segment>& segments) {
  if (!segments) return {};
  return *segments;
}

// An empty list is held as none, as by a tokenizer that never had segments.
template <typename Segment>
SharedSegments<Segment> shared_segments(std::vector<Segment> segments) {
  if (segments.empty()) return nullptr;
  return std::make_shared<const std::vector<Segment>>(std::move(segments));
}

}  // namespace

const PackedCompressedTransitionSegment* Tokenizer::packed_compressed_segment_for_state(std::uint32_t state) const {
  return covering_segment(packed_compressed_transition_segments_, state);
}

std::span<const PackedCompressedTransitionSegment> Tokenizer::packed_compressed_transition_segments() const {
  return segment_list(packed_compressed_transition_segments_);
}

void Tokenizer::set_compressed_transition_segments(std::vector<CompressedTransitionSegment> segments) {
  compressed_transition_segments_ = shared_segments(std::move(segments));
  invalidate_derived_caches();
}

void Tokenizer::set_packed_compressed_transition_segments(std::vector<PackedCompressedTransitionSegment> segments) {
  packed_compressed_transition_segments_ = shared_segments(std::move(segments));
  invalidate_derived_caches();
}

void Tokenizer::preset_transition_count(std::uint64_t count) {
  transition_count_cache_.reset();
  transition_count_cache_.get_or_init([count] { return count; });
}

const CompressedTransitionSegment* Tokenizer::compressed_segment_for_state(std::uint32_t state) const {
  return covering_segment(compressed_transition_segments_, state);
}

std::span<const CompressedTransitionSegment> Tokenizer::compressed_transition_segments() const {
  return segment_list(compressed_transition_segments_);
}

DFA Tokenizer::materialized_noncompressed_dfa() const {
  DFA out = dfa_;
  out.states_mut();  // fresh derived cells
  if (packed_runtime_transitions_ == nullptr && packed_runtime_metadata_ == nullptr) return out;
  // Packed states take their rows and metadata from the packed tables; the
  // DFA grows to cover them.
  const std::uint32_t n = num_states();
  std::vector<DFAState>& states = out.states_mut();
  if (states.size() < n) states.resize(n);
  // The stored rows themselves, never a runtime's answer: a virtual
  // runtime's root is a physical state whose queries the runtime answers,
  // and its forwarded row (into virtual ids) is no row of the physical part.
  const std::uint32_t rows = packed_runtime_transitions_ ? packed_runtime_transitions_->state_count() : 0;
  for (std::uint32_t s = 0; s < std::min(rows, n); ++s) {
    const PackedRuntimeTransitions::Row row = packed_runtime_transitions_->row(s);
    std::vector<CharTransition> entries;
    TokenizerTransitionsIter it(row.bytes, row.targets, row.width, row.count);
    entries.reserve(it.remaining());
    while (std::optional<CharTransition> t = it.next()) entries.push_back(*t);
    out.set_transitions_from_sorted_entries(s, std::move(entries));
  }
  if (packed_runtime_metadata_ != nullptr) {
    for (std::uint32_t s = 0; s < std::min(packed_runtime_metadata_->state_count, n); ++s) {
      DFAState& state = out.states_mut()[s];
      const base::BitSet* finalizers = packed_runtime_metadata_->finalizers(s);
      const base::BitSet* futures = packed_runtime_metadata_->futures(s);
      QUENLOR_INVARIANT(finalizers != nullptr && futures != nullptr, "packed metadata covers every state");
      state.finalizers = *finalizers;
      state.possible_future_group_ids = *futures;
      std::span<const std::uint32_t> eps = physical_epsilon_targets(s);
      state.epsilon_targets.assign(eps.begin(), eps.end());
    }
  }
  for (DFAState& state : out.states_mut()) {
    if (state.finalizers.len() == 0) state.finalizers = base::BitSet(num_terminals_);
    if (state.possible_future_group_ids.len() == 0) state.possible_future_group_ids = base::BitSet(num_terminals_);
  }
  return out;
}

DFA Tokenizer::materialized_dfa() const {
  DFA out = materialized_noncompressed_dfa();
  for (const CompressedTransitionSegment& segment : compressed_transition_segments()) segment.materialize_into_dfa(out);
  for (const PackedCompressedTransitionSegment& segment : packed_compressed_transition_segments()) {
    for (std::uint32_t i = 0; i < segment.state_count; ++i) {
      const std::uint32_t s = segment.state_offset + i;
      if (s >= out.num_states()) break;
      out.set_transitions_from_sorted_entries(s, segment.expanded_entries(s));
    }
  }
  return out;
}

std::optional<base::U8Set> Tokenizer::terminal_byte_support(std::uint32_t terminal) const {
  if (terminal >= num_terminals_ || terminal >= dfa_.num_groups()) return std::nullopt;
  return dfa_.group_id_to_u8set()[terminal];
}

std::shared_ptr<const std::vector<Expr>> Tokenizer::merged_terminal_exprs(
    std::span<const std::pair<const Tokenizer*, std::uint32_t>> parts, std::uint32_t terminal_count) {
  std::vector<std::optional<Expr>> slots(terminal_count);
  for (const auto& [tokenizer, offset] : parts) {
    const auto& exprs = tokenizer->exprs();
    if (!exprs || exprs->size() != tokenizer->num_terminals_) return nullptr;
    for (std::size_t i = 0; i < exprs->size(); ++i) {
      const std::uint64_t slot = std::uint64_t{offset} + i;
      if (slot >= slots.size() || slots[slot]) return nullptr;
      slots[slot] = (*exprs)[i];
    }
  }
  auto merged = std::make_shared<std::vector<Expr>>();
  merged->reserve(slots.size());
  for (std::optional<Expr>& slot : slots) {
    if (!slot) return nullptr;
    merged->push_back(std::move(*slot));
  }
  return merged;
}

std::uint64_t TokenizerIdentity::next() noexcept {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

void Tokenizer::invalidate_derived_caches() {
  identity_ = TokenizerIdentity();
  singleton_epsilon_closures_.reset();
  matched_terminals_cache_.reset();
  initial_byte_frontiers_.reset();
  all_self_loop_bytes_cache_.reset();
  transition_count_cache_.reset();
  scalar_deterministic_dispatch_cache_.reset();
  sorted_dispatch_roots_cache_.reset();
  dispatch_components_cache_.reset();
  state_first_bytes_cache_.reset();
}

std::shared_ptr<const SingletonEpsilonClosures> Tokenizer::all_singleton_epsilon_closures() const {
  return singleton_epsilon_closures_.get_or_init([this] {
    if (packed_runtime_metadata_ == nullptr) {
      return std::make_shared<const SingletonEpsilonClosures>(dfa_.all_singleton_epsilon_closures());
    }
    SingletonEpsilonClosures::Sparse sparse;
    const std::uint32_t n = num_states();
    sparse.identity.resize(n);
    sparse.closures.resize(n);
    for (std::uint32_t s = 0; s < n; ++s) {
      sparse.identity[s] = s;
      if (state_has_epsilon_transitions(s)) sparse.closures[s] = singleton_epsilon_closure(s);
    }
    return std::make_shared<const SingletonEpsilonClosures>(std::move(sparse));
  });
}

std::shared_ptr<const SingletonEpsilonClosures> Tokenizer::cached_singleton_epsilon_closures() const {
  if (!singleton_epsilon_closures_.is_filled()) return nullptr;
  return singleton_epsilon_closures_.get_or_init([] { return std::shared_ptr<const SingletonEpsilonClosures>(); });
}

const MatchedTerminalLists& Tokenizer::matched_terminal_lists() const {
  return *matched_terminals_cache_.get_or_init([this] {
    auto lists = std::make_shared<MatchedTerminalLists>();
    const std::uint32_t n = num_states();
    lists->offsets.reserve(std::size_t{n} + 1);
    lists->offsets.push_back(0);
    for (std::uint32_t s = 0; s < n; ++s) {
      for (std::uint64_t t : state_finalizers(s).iter()) lists->entries.push_back(static_cast<std::uint32_t>(t));
      lists->offsets.push_back(lists->entries.size());
    }
    return std::shared_ptr<const MatchedTerminalLists>(std::move(lists));
  });
}

std::span<const std::uint32_t> Tokenizer::matched_terminals_slice(std::uint32_t state) const {
  // Walks read this per state and byte: without virtual runtimes no owner
  // lookup can answer, so only the cached lists are read.
  if (has_virtual_runtime()) {
    if (const VirtualResidualRuntime* runtime = residual_owner(state)) {
      if (std::optional<std::span<const std::uint32_t>> list = runtime->finalizer_list(state)) return *list;
    }
    if (const auto* runtime = repeat_intersection_owner(state)) {
      if (std::optional<std::span<const std::uint32_t>> list = runtime->finalizer_list(state)) return *list;
    }
    if (const auto* runtime = unit_repeat_owner(state)) {
      if (std::optional<std::span<const std::uint32_t>> list = runtime->finalizer_list(state)) return *list;
    }
  }
  const MatchedTerminalLists& lists = matched_terminal_lists();
  if (std::size_t{state} + 1 >= lists.offsets.size()) return {};
  const std::uint64_t begin = lists.offsets[state];
  const std::uint64_t end = lists.offsets[state + 1];
  return std::span<const std::uint32_t>(lists.entries).subspan(begin, end - begin);
}

std::shared_ptr<const std::vector<base::U8Set>> Tokenizer::all_self_loop_bytes() const {
  return all_self_loop_bytes_cache_.get_or_init([this] {
    auto loops = std::make_shared<std::vector<base::U8Set>>();
    const std::uint32_t n = num_states();
    loops->reserve(n);
    for (std::uint32_t s = 0; s < n; ++s) loops->push_back(self_loop_bytes(s));
    return std::shared_ptr<const std::vector<base::U8Set>>(std::move(loops));
  });
}

std::uint64_t Tokenizer::transition_count() const {
  return transition_count_cache_.get_or_init([this] {
    // Compressed states count their expanded rows instead of their DFA rows.
    std::uint64_t covered_rows = 0, expanded = 0;
    for (const CompressedTransitionSegment& segment : compressed_transition_segments()) {
      expanded += segment.expanded_transition_count;
      for (std::uint32_t i = 0; i < segment.state_count; ++i) {
        const std::uint64_t s = std::uint64_t{segment.state_offset} + i;
        if (s < dfa_.num_states()) covered_rows += dfa_.transitions(static_cast<std::uint32_t>(s)).size();
      }
    }
    for (const PackedCompressedTransitionSegment& segment : packed_compressed_transition_segments()) {
      expanded += segment.expanded_transition_count;
      for (std::uint32_t i = 0; i < segment.state_count; ++i) {
        const std::uint64_t s = std::uint64_t{segment.state_offset} + i;
        if (s >= dfa_.num_states()) break;
        covered_rows += dfa_.transitions(static_cast<std::uint32_t>(s)).size();
      }
    }
    std::uint64_t own = dfa_.transition_count();
    if (packed_runtime_transitions_ != nullptr) {
      // Packed rows replace the DFA rows of the states they cover.
      const std::uint32_t rows = packed_runtime_transitions_->state_count();
      for (std::uint32_t s = 0; s < rows && s < dfa_.num_states(); ++s) covered_rows += dfa_.transitions(s).size();
      expanded += packed_runtime_transitions_->transition_count();
    }
    return expanded + (own > covered_rows ? own - covered_rows : 0);
  });
}

base::U8Set Tokenizer::state_first_bytes(std::uint32_t state) const {
  const auto& cells = state_first_bytes_cache_.get_or_init(
      [this] { return std::make_shared<const std::vector<fork_safe::OnceValue<base::U8Set>>>(num_states()); });
  if (state >= cells->size()) return {};
  return (*cells)[state].get_or_init([&] {
    base::U8Set bytes;
    TokenizerTransitionsIter it = transitions_from(state);
    while (std::optional<CharTransition> t = it.next()) bytes.insert(t->byte);
    return bytes;
  });
}

std::vector<VirtualTokenizerRuntimeMetadata> Tokenizer::virtual_runtime_metadata() const {
  std::vector<VirtualTokenizerRuntimeMetadata> out;
  for (const auto& runtime : virtual_residuals_) {
    out.push_back({VirtualTokenizerRuntimeKind::Residual, runtime->terminal(), runtime->root_state()});
  }
  if (virtual_unit_repeat_ != nullptr) {
    out.push_back({VirtualTokenizerRuntimeKind::ZeroMinUnitRepeat, virtual_unit_repeat_->terminal(),
                   virtual_unit_repeat_->root_state()});
  }
  for (const auto& runtime : virtual_repeat_intersections_) {
    out.push_back({VirtualTokenizerRuntimeKind::BinaryRepeatIntersection, runtime->terminal(), runtime->root_state()});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::pair(a.terminal, a.root_state) < std::pair(b.terminal, b.root_state);
  });
  return out;
}

std::optional<std::uint32_t> Tokenizer::virtual_residual_terminal_for_state(std::uint32_t state) const {
  const VirtualResidualRuntime* runtime = residual_owner(state);
  if (runtime == nullptr) return std::nullopt;
  return runtime->terminal();
}

Tokenizer::Tokenizer(const Tokenizer&) = default;
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(const Tokenizer&) = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;
// Vectors of tokenizers move them when they grow, instead of copying.
static_assert(std::is_nothrow_move_constructible_v<Tokenizer>);

}  // namespace quenlor::lexer
