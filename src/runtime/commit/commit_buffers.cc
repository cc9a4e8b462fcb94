// A state's commit scratch (commit_buffers.h).
#include "runtime/commit/commit_buffers.h"

#include "runtime/constraint/constraint.h"

namespace quenlor::runtime {

ReusableTokenizerExecScratch ReusableTokenizerExecScratch::with_capacity(std::size_t n) {
  ReusableTokenizerExecScratch out;
  out.states.reserve(n);
  out.next_states.reserve(n);
  out.matches.reserve(n);
  out.capacity = n;
  return out;
}

CommitBuffers CommitBuffers::with_flat_frontier_preallocation(std::size_t reservation) {
  return with_flat_frontier_preallocation(reservation, commit::CommitSettings::read());
}

CommitBuffers CommitBuffers::with_flat_frontier_preallocation(std::size_t reservation,
                                                              const commit::CommitSettings& settings) {
  CommitBuffers out;
  out.scan_a = ReusableTokenizerExecScratch::with_capacity(kTokenizerScratchStates);
  out.scan_b = ReusableTokenizerExecScratch::with_capacity(kTokenizerScratchStates);
  out.flat_frontier_reservation = reservation;
  out.adopt(settings);
  return out;
}

CommitBuffers CommitBuffers::for_mask_only_shadow(const commit::CommitSettings& settings) {
  CommitBuffers out;
  out.adopt(settings);
  return out;
}

FlatFrontierScratch& CommitBuffers::flat_scratch(const Constraint& constraint) {
  if (!flat_frontier.has_value()) {
    if (constraint.tokenizer->has_epsilon_transitions()) (void)constraint.tokenizer->all_singleton_epsilon_closures();
    // A mask-only shadow (no reservation) gets no branch room: its flat
    // commits decline at seeding.
    const std::size_t capacity = flat_frontier_reservation == 0 ? 0 : kFlatStackStates;
    flat_frontier = FlatFrontierScratch::with_reservation_policy(flat_frontier_reservation, capacity);
    flat_stack_buffer.reserve(kFlatStackStates);
    path_buffer.reserve(kFlatStackStates);
  }
  return *flat_frontier;
}

void CommitBuffers::clear_all() {
  exec_cache.clear();
  offset_queues.clear();
  pending.clear();
  advance_memo.clear();
  advance_memo_older.clear();
}

bool CommitBuffers::has_mask_eq(const base::BitSet& admitted, std::uint32_t lo, std::uint32_t hi) const {
  return std::any_of(mask_eq_cache.begin(), mask_eq_cache.end(), [&](const ParserRelativeMaskEqCacheEntry& entry) {
    return entry.lo == lo && entry.hi == hi && entry.admitted == admitted;
  });
}

const ParserRelativeMaskEqCacheEntry* CommitBuffers::mask_eq_for_graph(const ParserGss& graph, std::uint32_t lo,
                                                                       std::uint32_t hi) const {
  for (const ParserRelativeMaskEqCacheEntry& entry : mask_eq_cache) {
    if (entry.lo == lo && entry.hi == hi && entry.graph.has_value() && *entry.graph == graph) return &entry;
  }
  return nullptr;
}

void CommitBuffers::remember_mask_eq(const base::BitSet& admitted, std::uint32_t lo, std::uint32_t hi,
                                     std::optional<ParserGss> graph) {
  if (mask_eq_cache.size() >= kMaskEqCacheEntries) mask_eq_cache.erase(mask_eq_cache.begin());
  mask_eq_cache.push_back({admitted, lo, hi, std::move(graph)});
}

CommitBuffers::AdvanceMemoEntry* CommitBuffers::find_advance(const AdvanceKey& key) {
  if (auto hit = advance_memo.find(key); hit != advance_memo.end()) return &hit->second;
  // Moved, not copied: the newest generation outlives the older ones.
  for (AdvanceMemo* older : {&advance_memo_older, &advance_memo_last_scan}) {
    if (auto hit = older->extract(key)) return &remember_advance(key, std::move(hit.mapped()));
  }
  return nullptr;
}

CommitBuffers::AdvanceMemoEntry& CommitBuffers::remember_advance(const AdvanceKey& key, AdvanceMemoEntry entry) {
  if (advance_memo.size() >= kAdvanceMemoGeneration) {
    std::swap(advance_memo, advance_memo_older);
    advance_memo.clear();
  }
  return advance_memo.insert_or_assign(key, std::move(entry)).first->second;
}

void CommitBuffers::end_scan() {
  std::swap(advance_memo, advance_memo_last_scan);
  advance_memo.clear();
  advance_memo_older.clear();
  fold_memo.end_scan();
  std::swap(liveness, liveness_last_scan);
  liveness.clear();
  liveness_words = 0;
}

namespace {

CommitBuffers::LivenessKey liveness_key(const ParserGss& stacks, const base::BitSet& futures) {
  return {static_cast<const void*>(stacks.top().get()), absl::HashOf(futures)};
}

}  // namespace

std::optional<bool> CommitBuffers::find_liveness(const ParserGss& stacks, const base::BitSet& futures) {
  const LivenessKey key = liveness_key(stacks, futures);
  if (auto hit = liveness.find(key); hit != liveness.end()) {
    if (hit->second.futures == futures) return hit->second.alive;
    return std::nullopt;
  }
  auto hit = liveness_last_scan.extract(key);
  if (!hit || hit.mapped().futures != futures) return std::nullopt;
  const bool alive = hit.mapped().alive;
  if (liveness_has_room(futures)) {
    liveness_words += futures.word_count();
    liveness.insert_or_assign(key, std::move(hit.mapped()));
  }
  return alive;
}

bool CommitBuffers::liveness_has_room(const base::BitSet& futures) const {
  return liveness.size() < kLivenessGeneration && liveness_words + futures.word_count() <= kLivenessWords;
}

void CommitBuffers::remember_liveness(const ParserGss& stacks, const base::BitSet& futures, bool alive) {
  if (!liveness_has_room(futures)) return;
  // Inserted only where the key is new: a scan asks the memo first.
  if (liveness.insert_or_assign(liveness_key(stacks, futures), LivenessAnswer{stacks, futures, alive}).second) {
    liveness_words += futures.word_count();
  }
}

const FoldMemo::Run* FoldMemo::find(const glr::LowerPtr& first) const {
  const auto it = last_.find(static_cast<const void*>(first.get()));
  return it == last_.end() ? nullptr : &it->second;
}

void FoldMemo::keep(Run run) {
  if (run.size() < 2 || current_steps_ + run.size() > kSteps) return;
  current_steps_ += run.size();
  const void* key = run.front().joined.get();
  current_.insert_or_assign(key, std::move(run));
}

void FoldMemo::end_scan() {
  std::swap(last_, current_);
  current_.clear();
  current_steps_ = 0;
}

}  // namespace quenlor::runtime
