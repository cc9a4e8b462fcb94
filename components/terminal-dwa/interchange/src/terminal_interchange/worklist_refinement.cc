// Partition refinement of a node graph under its byte transitions, from an
// initial colouring, to the coarsest refinement in which every class's
// members reach one class on every byte. Missing transitions lead to a
// dead node that has none; its class is never a splitter (its members'
// missing transitions are not edges), which Hopcroft's method allows since
// every other class of each split is queued. The in-place form keeps each
// class as a contiguous block of one position array and moves the sources
// found on a byte to the block's end; the plain form, kept to verify it,
// splits explicit member lists.
#include "worklist_refinement.h"

#include <algorithm>
#include <array>
#include <deque>
#include <span>

#include "absl/container/flat_hash_map.h"

#include "quenlor/invariant/invariant.h"

namespace quenlor::terminal_dwa::terminal_interchange {

std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> canonicalize(const std::vector<std::uint32_t>& cls) {
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  // Class ids lie below the node count after a refinement; other colourings
  // may hold any id, and hash it.
  const std::uint32_t most = cls.empty() ? 0 : *std::max_element(cls.begin(), cls.end());
  const bool dense = most < 2 * cls.size() + 256;
  std::vector<std::uint32_t> slot(dense ? std::size_t{most} + 1 : 0, kNone);
  absl::flat_hash_map<std::uint32_t, std::uint32_t> ids;
  std::vector<std::uint32_t> out(cls.size());
  std::vector<std::uint32_t> reps;
  for (std::size_t s = 0; s < cls.size(); ++s) {
    std::uint32_t& id = dense ? slot[cls[s]] : ids.try_emplace(cls[s], kNone).first->second;
    if (id == kNone) {
      id = static_cast<std::uint32_t>(reps.size());
      reps.push_back(static_cast<std::uint32_t>(s));
    }
    out[s] = id;
  }
  return {std::move(out), std::move(reps)};
}

ReverseEdges reverse_edges(const RestrictedTopology& topology, std::uint32_t copies) {
  const std::uint32_t D = topology.dead_state;
  const std::size_t per_copy = static_cast<std::size_t>(D) + 1;
  const std::size_t n = per_copy * copies;
  ReverseEdges r;
  r.offsets.assign(n + 1, 0);
  for (std::uint32_t copy = 0; copy < copies; ++copy) {
    for (std::uint32_t s = 0; s < D; ++s) {
      for (const TopologyTransition& t : topology.row(s)) {
        QUENLOR_INVARIANT(t.destination < D, "TI destination out of range");
        ++r.offsets[copy * per_copy + t.destination + 1];
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) r.offsets[i + 1] += r.offsets[i];
  r.edges.resize(r.offsets[n]);
  std::vector<std::uint64_t> next(r.offsets.begin(), r.offsets.end() - 1);
  for (std::uint32_t copy = 0; copy < copies; ++copy) {
    const auto base = static_cast<std::uint32_t>(copy * per_copy);
    for (std::uint32_t s = 0; s < D; ++s) {
      for (const TopologyTransition& t : topology.row(s)) r.edges[next[base + t.destination]++] = {t.byte, base + s};
    }
  }
  return r;
}

namespace {

// The sources entering a splitter, per byte: bytes in the order first met,
// each byte's sources in the order added. One buffer serves every splitter.
class EnteringByByte {
 public:
  void add(std::uint8_t byte, std::uint32_t source) {
    if (count_[byte]++ == 0) bytes_.push_back(byte);
    added_.emplace_back(byte, source);
  }

  // Calls f(sources) per byte met since the last drain, then forgets them.
  template <typename F>
  void drain(F&& f) {
    std::size_t offset = 0;
    for (const std::uint8_t b : bytes_) {
      next_[b] = offset;
      offset += count_[b];
    }
    sorted_.resize(added_.size());
    for (const auto& [b, source] : added_) sorted_[next_[b]++] = source;
    const std::span<const std::uint32_t> all(sorted_);
    std::size_t begin = 0;
    for (const std::uint8_t b : bytes_) {
      const std::size_t size = count_[b];
      count_[b] = 0;
      f(all.subspan(begin, size));
      begin += size;
    }
    bytes_.clear();
    added_.clear();
  }

 private:
  std::array<std::size_t, 256> count_{};
  std::array<std::size_t, 256> next_{};
  std::vector<std::uint8_t> bytes_;
  std::vector<std::pair<std::uint8_t, std::uint32_t>> added_;
  std::vector<std::uint32_t> sorted_;
};

}  // namespace

std::vector<std::uint32_t> refine_in_place(const ReverseEdges& reverse, std::vector<std::uint32_t> cls,
                                           std::uint32_t classes, std::uint32_t D) {
  const std::size_t n = cls.size();
  std::vector<std::uint64_t> block_start(classes, 0), block_end(classes, 0), moved(classes, 0);
  std::vector<std::uint8_t> queued(classes, 0);
  for (std::uint32_t c : cls) ++block_end[c];
  std::uint64_t at = 0;
  for (std::uint32_t c = 0; c < classes; ++c) {
    const std::uint64_t size = block_end[c];
    block_start[c] = at;
    at += size;
    block_end[c] = block_start[c];
  }
  std::vector<std::uint32_t> elems(n);
  std::vector<std::uint64_t> loc(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    loc[s] = block_end[cls[s]]++;
    elems[loc[s]] = s;
  }
  const std::uint32_t dc = cls[D];
  std::deque<std::uint32_t> worklist;
  for (std::uint32_t c = 0; c < classes; ++c) {
    if (c == dc) continue;
    worklist.push_back(c);
    queued[c] = 1;
  }
  EnteringByByte entering;
  std::vector<std::uint32_t> touched;
  while (!worklist.empty()) {
    const std::uint32_t u = worklist.front();
    worklist.pop_front();
    queued[u] = 0;
    for (std::uint64_t i = block_start[u]; i < block_end[u]; ++i) {
      const std::uint32_t x = elems[i];
      for (std::uint64_t e = reverse.offsets[x]; e < reverse.offsets[x + 1]; ++e) {
        entering.add(reverse.edges[e].first, reverse.edges[e].second);
      }
    }
    entering.drain([&](std::span<const std::uint32_t> sources) {
      for (const std::uint32_t p : sources) {
        const std::uint32_t X = cls[p];
        if (moved[X] == 0) touched.push_back(X);
        const std::uint64_t e = block_end[X] - 1 - moved[X];
        if (loc[p] != e) {
          const std::uint32_t other = elems[e];
          std::swap(elems[e], elems[loc[p]]);
          loc[other] = loc[p];
          loc[p] = e;
        }
        ++moved[X];
      }
      for (std::uint32_t Y : touched) {
        const std::uint64_t m = moved[Y];
        moved[Y] = 0;
        const std::uint64_t size = block_end[Y] - block_start[Y];
        if (m == 0 || m >= size) continue;
        const auto Z = static_cast<std::uint32_t>(block_start.size());
        std::uint64_t z_start, z_end;
        if (Y == dc || m <= size - m) {
          z_start = block_end[Y] - m;
          z_end = block_end[Y];
          block_end[Y] = z_start;
        } else {
          z_start = block_start[Y];
          z_end = block_end[Y] - m;
          block_start[Y] = z_end;
        }
        block_start.push_back(z_start);
        block_end.push_back(z_end);
        moved.push_back(0);
        queued.push_back(0);
        for (std::uint64_t i = z_start; i < z_end; ++i) cls[elems[i]] = Z;
        std::uint32_t pick;
        if (queued[Y] || Y == dc) {
          pick = Z;
        } else {
          pick = z_end - z_start < block_end[Y] - block_start[Y] ? Z : Y;
        }
        queued[pick] = 1;
        worklist.push_back(pick);
      }
      touched.clear();
    });
  }
  return cls;
}

std::vector<std::uint32_t> refine_plainly(const ReverseEdges& reverse, std::vector<std::uint32_t> cls,
                                          std::uint32_t classes, std::uint32_t D) {
  std::vector<std::vector<std::uint32_t>> members(classes);
  for (std::uint32_t s = 0; s < cls.size(); ++s) members[cls[s]].push_back(s);
  std::deque<std::uint32_t> worklist;
  std::vector<std::uint8_t> queued(classes, 0);
  for (std::uint32_t c = 0; c < classes; ++c) {
    if (c == cls[D]) continue;
    worklist.push_back(c);
    queued[c] = 1;
  }
  while (!worklist.empty()) {
    const std::uint32_t u = worklist.front();
    worklist.pop_front();
    queued[u] = 0;
    // Per byte, the sources entering the splitter on it.
    std::array<std::vector<std::uint32_t>, 256> sources;
    for (std::uint32_t x : members[u]) {
      for (std::uint64_t e = reverse.offsets[x]; e < reverse.offsets[x + 1]; ++e) {
        sources[reverse.edges[e].first].push_back(reverse.edges[e].second);
      }
    }
    for (const std::vector<std::uint32_t>& entering : sources) {
      if (entering.empty()) continue;
      std::vector<std::uint8_t> enters(cls.size(), 0);
      for (std::uint32_t p : entering) enters[p] = 1;
      const std::size_t existing = members.size();
      for (std::uint32_t c = 0; c < existing; ++c) {
        std::vector<std::uint32_t> in, out;
        for (std::uint32_t s : members[c]) (enters[s] ? in : out).push_back(s);
        if (in.empty() || out.empty()) continue;
        const auto z = static_cast<std::uint32_t>(members.size());
        members[c] = std::move(out);
        for (std::uint32_t s : in) cls[s] = z;
        members.push_back(std::move(in));
        // Both halves become splitters (this reference is not the fast
        // one), except the part holding the dead state: its missing
        // transitions are not edges, so it never splits.
        queued.push_back(0);
        for (std::uint32_t part : {z, c}) {
          if (queued[part] || cls[D] == part) continue;
          queued[part] = 1;
          worklist.push_back(part);
        }
      }
    }
  }
  return cls;
}

}  // namespace quenlor::terminal_dwa::terminal_interchange
