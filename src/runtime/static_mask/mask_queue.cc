#include "runtime/static_mask/mask_queue.h"

#include <cstdio>
#include <string>

#include "quenlor/invariant/env.h"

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

MaskQueueMode parse_mask_queue_mode(std::optional<std::string_view> value) {
  if (!value) return MaskQueueMode::DepthMerge;
  if (*value == "target") return MaskQueueMode::Target;
  if (*value == "depth") return MaskQueueMode::Depth;
  if (*value == "depth-batch4") return MaskQueueMode::DepthBatch4;
  return MaskQueueMode::DepthMerge;
}

MaskQueueMode mask_queue_mode() {
  static const MaskQueueMode mode = [] {
    const std::optional<std::string> v = env::value("QUENLOR_MASK_QUEUE_MODE", env::kUnicode);
    return v ? parse_mask_queue_mode(*v) : MaskQueueMode::DepthMerge;
  }();
  return mode;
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

bool mask_queue_debug_enabled() {
  static const bool enabled = env::truthy("QUENLOR_DEBUG_MASK_QUEUE");
  return enabled;
}

void write_mask_queue_debug_line(const std::string& line) {
  static const std::optional<std::string> file = env::get("QUENLOR_DEBUG_MASK_QUEUE_FILE");
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (file && !file->empty()) {
    if (std::FILE* f = std::fopen(file->c_str(), "a")) {
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
}

void MaskQueue::enqueue(std::uint32_t target, MaskGss graph) {
  if (graph.is_empty()) return;
  ++counters.enqueue_calls;
  if (mode_ == MaskQueueMode::Target) {
    MaskGss result = std::move(graph);
    if (auto it = pending_.find(target); it != pending_.end()) {
      ++counters.merge_hits;
      MaskGss merged = it->second.merge(result);
      pending_.erase(it);
      ++counters.fuse_calls;
      result = merged.fuse(1);
      if (result.max_depth() != merged.max_depth()) ++counters.fuse_changed_depth;
    } else {
      ++counters.insert_without_merge_count;
    }
    by_depth_[result.max_depth()].push_back(target);
    pending_.emplace(target, std::move(result));
    return;
  }
  auto& list = buckets_[graph.max_depth()][target];
  std::optional<MaskGss> taken;
  if (mode_ == MaskQueueMode::DepthMerge && !list.empty()) {
    taken = std::move(list.back());
    list.pop_back();
  } else if (mode_ == MaskQueueMode::DepthBatch4 && list.size() >= 3) {
    MaskGss acc = std::move(list.back());
    for (std::size_t i = list.size() - 1; i-- > 0;) {
      ++counters.merge_hits;
      acc = acc.merge(list[i]);
    }
    list.clear();
    taken = std::move(acc);
  }
  if (taken) {
    ++counters.merge_hits;
    list.push_back(taken->merge(graph));
  } else {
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
