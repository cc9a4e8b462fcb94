// A state's commit scratch (commit_buffers.h).
#include "runtime/commit/commit_buffers.h"

#include <algorithm>
#include <type_traits>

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
  // This scan's generations, not the last scan's (a commit starts here,
  // most often with none).
  if (advance_newest != advance_scan_first || advance_newest_entries != 0) {
    const std::uint64_t last = advance_scan_first - 1;
    sweep_advances([&](std::uint64_t g) { return g == last; });
  }
  advance_newest = advance_scan_first;
  advance_newest_entries = 0;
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

template <typename Keep>
void CommitBuffers::sweep_advances(Keep keep) {
  absl::erase_if(advance_memo, [&](const auto& item) { return !keep(item.second.generation); });
}

void CommitBuffers::bring_to_newest(AdvanceMemoEntry& entry) {
  if (entry.generation == advance_newest) return;
  const bool full = advance_newest_entries >= kAdvanceMemoGeneration;
  if (full) {
    ++advance_newest;
    advance_newest_entries = 0;
  }
  entry.generation = advance_newest;
  ++advance_newest_entries;
  if (full) {
    // The newest became the older generation; the one before it goes,
    // unless it is the last scan's.
    const std::uint64_t newest = advance_newest, last = advance_scan_first - 1;
    sweep_advances([&](std::uint64_t g) { return g == newest || g + 1 == newest || g == last; });
  }
}

CommitBuffers::AdvanceMemoEntry* CommitBuffers::find_advance(const AdvanceKey& key) {
  const auto hit = advance_memo.find(key);
  if (hit == advance_memo.end()) return nullptr;
  AdvanceMemoEntry& entry = hit->second;
  const std::uint64_t g = entry.generation;
  // The older generation of this scan, or the last scan's newest.
  const bool held = g == advance_newest || (g + 1 == advance_newest && g >= advance_scan_first) ||
                    g + 1 == advance_scan_first;
  if (!held) return nullptr;
  bring_to_newest(entry);
  return &entry;
}

CommitBuffers::AdvanceMemoEntry& CommitBuffers::remember_advance(const AdvanceKey& key, AdvanceMemoEntry entry) {
  entry.generation = 0;
  auto [it, inserted] = advance_memo.insert_or_assign(key, std::move(entry));
  bring_to_newest(it->second);
  return it->second;
}

void StagedMergeScratch::reset() {
  const auto empty = [](auto& v) {
    v.clear();
    if (v.capacity() > kKeptArrivals) std::remove_reference_t<decltype(v)>().swap(v);
  };
  empty(arrivals);
  empty(sorted);
  empty(order);
  empty(order_scratch);
  empty(order_piles);
  fold_by_hash.clear();
  fold_unions.clear();
}

void CommitBuffers::end_scan() {
  // This scan's newest generation becomes the last scan's.
  const std::uint64_t newest = advance_newest;
  sweep_advances([&](std::uint64_t g) { return g == newest; });
  advance_scan_first = advance_newest = newest + 1;
  advance_newest_entries = 0;
  fold_memo.end_scan();
  union_memo.end_scan();
  unguarded_walks.end_scan();
  pruned_walks.end_scan();
  // This scan's answers become the last scan's.
  const std::uint64_t scan = liveness_scan;
  absl::erase_if(liveness, [&](const auto& item) { return item.second.scan != scan; });
  ++liveness_scan;
  liveness_entries = 0;
  liveness_words = 0;
}

namespace {

CommitBuffers::LivenessKey liveness_key(const ParserGss& stacks, const base::BitSet& futures) {
  return {static_cast<const void*>(stacks.top().get()), absl::HashOf(futures)};
}

}  // namespace

std::optional<bool> CommitBuffers::find_liveness(const ParserGss& stacks, const base::BitSet& futures) {
  const auto hit = liveness.find(liveness_key(stacks, futures));
  if (hit == liveness.end()) return std::nullopt;
  LivenessAnswer& answer = hit->second;
  if (answer.scan + 1 < liveness_scan || answer.futures != futures) return std::nullopt;
  // The last scan's answer counts toward this scan's bound once it is
  // kept for the next; without room it goes when this scan ends.
  if (answer.scan != liveness_scan && liveness_has_room(futures)) {
    answer.scan = liveness_scan;
    ++liveness_entries;
    liveness_words += futures.word_count();
  }
  return answer.alive;
}

bool CommitBuffers::liveness_has_room(const base::BitSet& futures) const {
  return liveness_entries < kLivenessGeneration && liveness_words + futures.word_count() <= kLivenessWords;
}

void CommitBuffers::remember_liveness(const ParserGss& stacks, const base::BitSet& futures, bool alive) {
  if (!liveness_has_room(futures)) return;
  // A scan asks the memo first: an answer here under this key is a stale
  // one of the last scan, or one for other futures of the same hash.
  auto [it, inserted] = liveness.try_emplace(liveness_key(stacks, futures));
  LivenessAnswer& answer = it->second;
  if (inserted || answer.scan != liveness_scan) {
    ++liveness_entries;
    liveness_words += futures.word_count();
  }
  answer = LivenessAnswer{stacks, futures, alive, liveness_scan};
}

namespace {

// `unions` extended by each of `nodes` in turn, the union so far after each.
void extend_unions(SharedNodePrefix& unions, std::span<const glr::LowerPtr> nodes) {
  for (const glr::LowerPtr& node : nodes) {
    unions.push_back(unions.empty() ? node : glr::merge_lower(unions.back(), node));
  }
}

}  // namespace

glr::LowerPtr unite_lower_nodes(std::span<const glr::LowerPtr> nodes) {
  glr::LowerPtr united = nodes.front();
  for (std::size_t k = 1; k < nodes.size(); ++k) united = glr::merge_lower(united, nodes[k]);
  return united;
}

glr::LowerPtr FoldMemo::front_union(Run& run) const {
  const std::span<const glr::LowerPtr> front = run.front();
  if (run.front_unions.empty()) return unite_lower_nodes(front);
  if (!run.front_unions.front().united) make_front_union(run.front_unions, front, 0);
  const Run::FrontUnion& first = run.front_unions.front();
  if (first.from == 0) return first.united;
  return glr::merge_lower(unite_lower_nodes(front.first(first.from)), first.united);
}

void FoldMemo::make_front_union(std::vector<Run::FrontUnion>& unions, std::span<const glr::LowerPtr> front,
                                std::size_t i) const {
  if (spread_new_fronts_ && !unions[i].united && !unions[i].join) {
    // Consecutive waiting blocks from `i` (`end` the entry after them):
    // one walk over their nodes, from the first node on, gives the same
    // union, and costs less than making each block where the first node
    // is shallow beside the blocks' nodes.
    std::size_t end = i + 1;
    std::uint64_t block_cost = front[unions[i].from]->depth;
    while (end < unions.size() && !unions[end].united && !unions[end].join &&
           unions[end].from == unions[end - 1].from + unions[end - 1].block) {
      block_cost += front[unions[end].from]->depth;
      ++end;
    }
    const bool next_made = end == unions.size() || unions[end].united || unions[end].join;
    const std::size_t to = end < unions.size() ? unions[end].from : unions[end - 1].from + unions[end - 1].block;
    const bool contiguous = to == unions[end - 1].from + unions[end - 1].block;
    const std::uint64_t walk_cost = std::uint64_t{to - unions[i].from} * front[unions[i].from]->depth;
    if (end - i > 1 && next_made && contiguous && walk_cost < kBlockLevelCost * block_cost) {
      if (end < unions.size() && !unions[end].united) {
        unions[end].united = glr::merge_lower(unions[end].join, unions[end].with);
        unions[end].join = nullptr;
        unions[end].with = nullptr;
      }
      glr::LowerPtr united = unite_lower_nodes(front.subspan(unions[i].from, to - unions[i].from));
      if (end < unions.size()) united = glr::merge_lower(united, unions[end].united);
      unions[i].united = std::move(united);
      return;
    }
  }
  // A pending block needs the union after it: the chain of pending unions
  // up to the first join or made union is made from its end.
  std::size_t last = i;
  while (!unions[last].join && last + 1 < unions.size() && !unions[last + 1].united) ++last;
  for (std::size_t m = last + 1; m-- > i;) {
    Run::FrontUnion& u = unions[m];
    if (u.united) continue;
    if (u.join) {
      u.united = glr::merge_lower(u.join, u.with);
    } else {
      u.united = unite_lower_nodes(front.subspan(u.from, u.block));
      if (m + 1 < unions.size()) u.united = glr::merge_lower(u.united, unions[m + 1].united);
    }
    u.join = nullptr;
    u.with = nullptr;
  }
}

void FoldMemo::make_pending(Run& run, std::size_t n) const {
  std::uint64_t levels = 0;
  const std::span<const glr::LowerPtr> front = run.front();
  for (std::size_t m = run.front_unions.size(); m-- > 0 && (n > 0 || levels < run.pending_levels);) {
    Run::FrontUnion& u = run.front_unions[m];
    if (u.united) continue;
    if (!u.join) levels += front[u.from]->depth;
    make_front_union(run.front_unions, front, m);
    if (n > 0) --n;
  }
}

glr::LowerPtr FoldMemo::unite(std::span<const glr::LowerPtr> nodes) {
  Run made;
  // How many of `nodes` `made` already holds, with their unions.
  std::size_t placed = 0;
  bool to_front = false;
  // Whether `made` goes on with the last run's front.
  bool goes_on = false;
  // The last run whose front's unions the next front may take, and where
  // the fold starts in it.
  const Run* rebuilt_from = nullptr;
  std::size_t rebuilt_pos = 0;
  if (const auto it = last_index_.find(static_cast<const void*>(nodes.front().get())); it != last_index_.end()) {
    const Run& run = last_[it->second.first];
    const std::size_t pos = it->second.second;
    std::size_t k = 0;
    while (k < nodes.size() && pos + k < run.size() && run.at(pos + k) == nodes[k]) ++k;
    const bool to_end = pos + k == run.size();
    const std::size_t a = run.front().size();
    if (pos < a && to_end && kBackShare * (run.back.size() + nodes.size() - k) > a - pos) {
      // The back outgrew its share of what is left of the front: the whole
      // fold becomes the next front.
      to_front = true;
      if (reuse_fronts_) {
        rebuilt_from = &run;
        rebuilt_pos = pos;
      }
    } else if (pos < a && to_end) {
      made.front_nodes = run.front_nodes;
      made.front_from = run.front_from + pos;
      for (const Run::FrontUnion& u : run.front_unions) {
        if (u.from < pos) continue;
        made.front_unions.push_back(u);
        made.front_unions.back().from -= pos;
      }
      made.joined_from = run.joined_from == Run::kNone ? Run::kNone : run.joined_from - std::min(run.joined_from, pos);
      made.pending_levels = run.pending_levels;
      made.back = run.back;
      made.back_unions = run.back_unions;
      placed = k;
      goes_on = true;
    } else if (pos == a) {
      // From the back's first node: its unions hold as far as the fold
      // follows it.
      made.back = run.back.first(k);
      made.back_unions = run.back_unions.first(k);
      placed = k;
    } else if (pos > a && to_end) {
      // The front is spent: the whole fold becomes the next front.
      to_front = true;
    }
  } else if (std::optional<glr::LowerPtr> grown = grown_from_last(nodes)) {
    made.set_front(nodes);
    made.whole = *grown;
    keep(std::move(made));
    return *grown;
  }
  if (to_front) {
    made.set_front(nodes);
    // Each block of kStride nodes of `part` (at `offset` in `nodes`) is
    // walked in order, then joins the union of the blocks after it and of
    // `after`, the union of the nodes past `part` (null for none).
    const auto blocks_of = [](std::span<const glr::LowerPtr> part, std::size_t offset, const glr::LowerPtr* after) {
      const std::size_t blocks = (part.size() + kStride - 1) / kStride;
      std::vector<Run::FrontUnion> unions(blocks);
      for (std::size_t b = blocks; b-- > 0;) {
        const std::size_t from = b * kStride;
        glr::LowerPtr block = unite_lower_nodes(part.subspan(from, std::min(kStride, part.size() - from)));
        if (b + 1 < blocks) {
          block = glr::merge_lower(block, unions[b + 1].united);
        } else if (after != nullptr) {
          block = glr::merge_lower(block, *after);
        }
        unions[b].from = offset + from;
        unions[b].united = std::move(block);
      }
      return unions;
    };
    if (rebuilt_from == nullptr && spread_new_fronts_ && nodes.size() > kStride) {
      // Every block waits; the fold's read below makes the first (see
      // make_front_union) and the scans that go on from this front make
      // the rest from the end, a share each.
      std::uint64_t levels = 0;
      for (std::size_t from = 0; from < nodes.size(); from += kStride) {
        made.front_unions.push_back({from, nullptr, nullptr, nullptr, std::min(kStride, nodes.size() - from)});
        levels += nodes[from]->depth;
      }
      made.pending_levels = std::max<std::uint64_t>(1, levels / kNewFrontScans);
    } else if (rebuilt_from == nullptr) {
      made.front_unions = blocks_of(nodes, 0, nullptr);
    } else {
      // The fold is what is left of the last front, then the back and the
      // new nodes (`rest`). The last front's unions that a rebuild like
      // this one made each need only the union of the rest: a window
      // sliding at a steady pace joins them where the last rebuild joined
      // the same shapes, so the lower-set caches hold most of each join.
      // The nodes before them (a front built anew) are united anew on
      // blocks: joining those unions meets no pair the caches hold, at
      // about twice the cost.
      const std::span<const glr::LowerPtr> last_front = rebuilt_from->front();
      const std::size_t tail = last_front.size() - rebuilt_pos;
      // A front built anew has its unions joined too (join_new_fronts):
      // joining them costs more in all, but a few a scan, where uniting its
      // nodes anew on blocks costs seconds in one scan on deep windows.
      const std::size_t joined_from = rebuilt_from->joined_from != Run::kNone ? rebuilt_from->joined_from
                                      : join_new_fronts_                      ? 0
                                                                              : Run::kNone;
      const std::size_t joinable = joined_from == Run::kNone ? tail + rebuilt_pos : std::max(joined_from, rebuilt_pos);
      // The last front's unions this one joins, each made (a spread front
      // may have left some).
      std::vector<Run::FrontUnion> kept = rebuilt_from->front_unions;
      for (std::size_t m = kept.size(); m-- > 0 && kept[m].from >= joinable;) {
        if (!kept[m].united) make_front_union(kept, last_front, m);
      }
      std::vector<Run::FrontUnion> rest, joined;
      if (spread_fronts_) {
        // The rest's union from the last run's back, whose union it holds,
        // and the new nodes; the rest's other blocks and the joins but the
        // first wait (the fold reads the front from its start).
        const std::size_t back = rebuilt_from->back.size();
        glr::LowerPtr all = back == 0 ? nodes[tail] : rebuilt_from->back_unions.back();
        for (const glr::LowerPtr& node : nodes.subspan(tail + std::max<std::size_t>(back, 1))) {
          all = glr::merge_lower(all, node);
        }
        for (std::size_t from = tail; from < nodes.size(); from += kStride) {
          rest.push_back({from, nullptr, nullptr, nullptr, std::min(kStride, nodes.size() - from)});
        }
        rest.front().united = all;
        for (const Run::FrontUnion& u : kept) {
          if (u.from >= joinable) joined.push_back({u.from - rebuilt_pos, nullptr, u.united, all, 0});
        }
        if (!joined.empty()) make_front_union(joined, {}, 0);
      } else {
        rest = blocks_of(nodes.subspan(tail), tail, nullptr);
        for (const Run::FrontUnion& u : kept) {
          if (u.from >= joinable) joined.push_back({u.from - rebuilt_pos, glr::merge_lower(u.united, rest.front().united)});
        }
      }
      const std::size_t anew = joined.empty() ? tail : joined.front().from;
      made.front_unions = blocks_of(nodes.first(anew), 0, joined.empty() ? &rest.front().united : &joined.front().united);
      made.front_unions.insert(made.front_unions.end(), std::make_move_iterator(joined.begin()),
                               std::make_move_iterator(joined.end()));
      made.front_unions.insert(made.front_unions.end(), std::make_move_iterator(rest.begin()),
                               std::make_move_iterator(rest.end()));
      made.joined_from = anew;
    }
  } else {
    for (const glr::LowerPtr& node : nodes.subspan(placed)) made.back.push_back(node);
    extend_unions(made.back_unions, nodes.subspan(placed));
  }
  const std::size_t front_size = made.front().size();
  glr::LowerPtr united = front_size == 0 ? made.back_unions.back() : front_union(made);
  if (front_size != 0 && !made.back.empty()) {
    // The front's union meets the back's at every level the front spans,
    // while each back node in turn meets it one level below where it met
    // the last scan's (the pair the lower-set caches hold): the shorter
    // side decides. Where each back node is a level deeper than the last,
    // each meets the union down to the node before it instead, so the
    // nodes go one by one only while few beside the depth (back_by_depth).
    const std::uint64_t back = made.back.size();
    if (back < front_size && (!back_by_depth_ || back * back < kBackDepthShare * united->depth)) {
      for (const glr::LowerPtr& node : made.back.view()) united = glr::merge_lower(united, node);
    } else {
      united = glr::merge_lower(united, made.back_unions.back());
    }
  }
  if (goes_on) make_pending(made, kPendingPerScan);
  made.whole = united;
  keep(std::move(made));
  return united;
}

std::optional<glr::LowerPtr> FoldMemo::grown_from_last(std::span<const glr::LowerPtr> nodes) const {
  if (nodes.size() < 2) return std::nullopt;
  const auto it = last_index_.find(static_cast<const void*>(nodes[1].get()));
  if (it == last_index_.end()) return std::nullopt;
  const Run& run = last_[it->second.first];
  const std::size_t pos = it->second.second;
  if (pos == 0 || pos > kCoveredNodes) return std::nullopt;
  std::size_t k = 0;
  while (1 + k < nodes.size() && pos + k < run.size() && run.at(pos + k) == nodes[1 + k]) ++k;
  if (pos + k != run.size()) return std::nullopt;
  for (std::size_t i = 0; i < pos; ++i) {
    if (glr::merge_lower(nodes.front(), run.at(i)) != nodes.front()) return std::nullopt;
  }
  glr::LowerPtr united = glr::merge_lower(run.whole, nodes.front());
  for (const glr::LowerPtr& node : nodes.subspan(1 + k)) united = glr::merge_lower(united, node);
  return united;
}

void FoldMemo::keep(Run run) {
  const std::size_t size = run.size();
  if (size < 2 || current_steps_ + size > kSteps) return;
  current_steps_ += size;
  // What the run kept holds only about as many nodes as it counts: the
  // copies cost no more than the nodes dropped since the last.
  if (run.front_from > run.front().size()) run.set_front(run.front());
  run.back.shed_unseen();
  run.back_unions.shed_unseen();
  const std::size_t id = current_.size();
  const auto index = [&](std::size_t k) {
    current_index_.try_emplace(static_cast<const void*>(run.at(k).get()), id, k);
  };
  for (std::size_t k = 0; k < std::min(size, kIndexedNodes); ++k) index(k);
  if (run.front().size() >= kIndexedNodes && !run.back.empty()) index(run.front().size());
  current_.push_back(std::move(run));
}

FoldMemo FoldMemo::copy_for_clone() const {
  FoldMemo out;
  out.reuse_fronts_ = reuse_fronts_;
  out.spread_fronts_ = spread_fronts_;
  out.spread_new_fronts_ = spread_new_fronts_;
  out.join_new_fronts_ = join_new_fronts_;
  out.back_by_depth_ = back_by_depth_;
  out.last_ = last_;
  for (Run& run : out.last_) {
    run.back.own();
    run.back_unions.own();
  }
  out.last_index_ = last_index_;
  out.last_steps_ = last_steps_;
  return out;
}

void FoldMemo::end_scan() {
  std::swap(last_, current_);
  std::swap(last_index_, current_index_);
  last_steps_ = current_steps_;
  current_.clear();
  current_index_.clear();
  current_steps_ = 0;
}

}  // namespace quenlor::runtime
