#include "runtime/static_mask/mask_queue.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "runtime/switches.h"

namespace quenlor::runtime::static_mask {

const char* mask_queue_mode_name(MaskQueueMode mode) {
  switch (mode) {
    case MaskQueueMode::Target: return "Target";
    case MaskQueueMode::Depth: return "Depth";
    case MaskQueueMode::DepthMerge: return "DepthMerge";
    case MaskQueueMode::DepthBatch4: return "DepthBatch4";
  }
  return "DepthMerge";
}

std::string mask_queue_debug_line(MaskQueueMode mode, const MaskQueueCounters& c) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "[quenlor/debug][mask_queue] mode=%s enqueue_calls=%llu merge_hits=%llu fuse_calls=%llu "
                "fuse_changed_depth=%llu stale_skips=%llu popped_items=%llu seed_decompose_callbacks=%llu "
                "loop_decompose_callbacks=%llu parser_dwa_transitions_enqueued=%llu",
                mask_queue_mode_name(mode), static_cast<unsigned long long>(c.enqueue_calls),
                static_cast<unsigned long long>(c.merge_hits), static_cast<unsigned long long>(c.fuse_calls),
                static_cast<unsigned long long>(c.fuse_changed_depth), static_cast<unsigned long long>(c.stale_skips),
                static_cast<unsigned long long>(c.popped_items),
                static_cast<unsigned long long>(c.seed_decompose_callbacks),
                static_cast<unsigned long long>(c.loop_decompose_callbacks),
                static_cast<unsigned long long>(c.parser_dwa_transitions_enqueued));
  return buf;
}

ScopedNs::ScopedNs(std::uint64_t* sum) : sum_(sum) {
  if (sum_ != nullptr) start_ = std::chrono::steady_clock::now().time_since_epoch().count();
}

ScopedNs::~ScopedNs() {
  if (sum_ == nullptr) return;
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::duration(now > start_ ? now - start_ : 0));
  *sum_ += static_cast<std::uint64_t>(elapsed.count());
}

void emit_line_with_optional_file(const std::string& line, const std::optional<std::string>& file) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (!file || file->empty()) return;
  if (std::FILE* f = std::fopen(file->c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

MaskGss MaskQueue::unite(const MaskGss& a, const MaskGss& b) {
  if (unions_ == nullptr || a.is_empty() || b.is_empty()) return a.merge(b);
  return MaskGss(glr::merge_upper(a.top(), b.top(), *unions_));
}

bool MaskQueue::held_apart(const MaskGss& graph) const {
  return apart_ && graph.top()->is_interface() && graph.max_depth() >= kApartDepth;
}

std::optional<std::size_t> MaskQueue::partner(const absl::InlinedVector<MaskGss, 2>& list,
                                              const MaskGss& graph) const {
  if (list.empty()) return std::nullopt;
  if (!apart_) return list.size() - 1;
  const bool apart = held_apart(graph);
  std::optional<std::size_t> last_apart;
  for (std::size_t i = list.size(); i-- > 0;) {
    const MaskGss& pending = list[i];
    if (held_apart(pending) != apart) continue;
    if (!apart) return i;
    if (!last_apart) last_apart = i;
    const glr::InterfaceNode<DenseMaskAcc>& a = pending.top()->interface();
    const glr::InterfaceNode<DenseMaskAcc>& b = graph.top()->interface();
    if (a.lower == b.lower || a.acc == b.acc) return i;
    if (unions_ != nullptr && glr::interface_union_known(a, b, *unions_)) return i;
  }
  // A full list unites again, so that the scans stay bounded.
  if (list.size() >= kMaxApart) return last_apart;
  return std::nullopt;
}

void MaskQueue::enqueue(std::uint32_t target, MaskGss graph) {
  if (graph.is_empty()) return;
  const ScopedNs total(timer(timers.enqueue_total_ns));
  ++counters.enqueue_calls;
  if (mode_ == MaskQueueMode::Target) {
    MaskGss result = std::move(graph);
    std::optional<absl::btree_map<std::uint32_t, MaskGss>::iterator> found;
    {
      const ScopedNs lookup(timer(timers.queue_lookup_ns));
      if (auto it = pending_.find(target); it != pending_.end()) found = it;
    }
    if (found) {
      ++counters.merge_hits;
      MaskGss merged;
      {
        const ScopedNs merge(timer(timers.queue_merge_ns));
        merged = unite((*found)->second, result);
        pending_.erase(*found);
      }
      ++counters.fuse_calls;
      {
        const ScopedNs fuse(timer(timers.fuse_ns));
        result = merged.fuse(1);
      }
      if (result.max_depth() != merged.max_depth()) ++counters.fuse_changed_depth;
    } else {
      ++counters.insert_without_merge_count;
    }
    const ScopedNs insert(timer(timers.queue_insert_ns));
    by_depth_[result.max_depth()].push_back(target);
    pending_.emplace(target, std::move(result));
    return;
  }
  std::optional<ScopedNs> lookup(std::in_place, timer(timers.queue_lookup_ns));
  auto& list = buckets_[graph.max_depth()][target];
  lookup.reset();
  std::optional<MaskGss> taken;
  if (mode_ == MaskQueueMode::DepthMerge) {
    if (const std::optional<std::size_t> i = partner(list, graph)) {
      taken = std::move(list[*i]);
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(*i));
    }
  } else if (mode_ == MaskQueueMode::DepthBatch4 && list.size() >= 3) {
    const ScopedNs merge(timer(timers.queue_merge_ns));
    MaskGss acc = std::move(list.back());
    for (std::size_t i = list.size() - 1; i-- > 0;) {
      ++counters.merge_hits;
      acc = unite(acc, list[i]);
    }
    list.clear();
    taken = std::move(acc);
  }
  if (taken) {
    const ScopedNs merge(timer(timers.queue_merge_ns));
    ++counters.merge_hits;
    list.push_back(unite(*taken, graph));
  } else {
    const ScopedNs insert(timer(timers.queue_insert_ns));
    ++counters.insert_without_merge_count;
    list.push_back(std::move(graph));
  }
}

std::optional<std::pair<std::uint32_t, MaskGss>> MaskQueue::pop_next() {
  if (mode_ == MaskQueueMode::Target) {
    while (!by_depth_.empty()) {
      auto deepest = std::prev(by_depth_.end());
      const std::uint32_t depth = deepest->first;
      const std::uint32_t target = deepest->second.back();
      deepest->second.pop_back();
      if (deepest->second.empty()) by_depth_.erase(deepest);
      auto it = pending_.find(target);
      if (it == pending_.end() || it->second.max_depth() != depth) {
        ++counters.stale_skips;
        continue;
      }
      MaskGss graph = std::move(it->second);
      pending_.erase(it);
      ++counters.popped_items;
      return std::make_pair(target, std::move(graph));
    }
    return std::nullopt;
  }
  while (!buckets_.empty()) {
    auto deepest = std::prev(buckets_.end());
    if (deepest->second.empty()) {
      buckets_.erase(deepest);
      continue;
    }
    auto first = deepest->second.begin();
    const std::uint32_t target = first->first;
    MaskGss graph = std::move(first->second.back());
    first->second.pop_back();
    if (first->second.empty()) deepest->second.erase(first);
    if (deepest->second.empty()) buckets_.erase(deepest);
    ++counters.popped_items;
    return std::make_pair(target, std::move(graph));
  }
  return std::nullopt;
}

}  // namespace quenlor::runtime::static_mask
