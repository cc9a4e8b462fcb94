// Parallel row batches (see the header). Each chunk's worker owns an
// overlay of private weights, its label buckets, a closure scratch and its
// recipes; it gives up (and the whole run answers nothing) past 8,192
// private weights, 4,000,000 units of work, 250,000 units of recipe work or
// 65,536 entries. Publication interns the private weights the packet still
// refers to (all of them in Import mode), then resolves pending edges.
#include "quenlor/parser_dwa/finite_programs/parallel_rows.h"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_format.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/finite_programs/resolve_positive.h"

namespace quenlor::parser_dwa::finite_programs::finite_parallel_rows {

namespace {

using Pair = std::pair<std::uint32_t, std::uint32_t>;
constexpr std::uint32_t kPrivate = 0x80000000u;
constexpr std::uint32_t kUnmapped = 0xFFFFFFFFu;
constexpr std::uint32_t kWaiting = 0xFFFFFFFFu;
constexpr std::size_t kOverlayMemoCap = 262144;

bool is_private(std::uint32_t id) { return (id & kPrivate) != 0; }

std::uint64_t symmetric_key(std::uint32_t a, std::uint32_t b) {
  return (std::uint64_t{std::min(a, b)} << 32) | std::max(a, b);
}

// New weights of one worker beside the read-only shared interner.
class Overlay {
 public:
  explicit Overlay(const FastBoundaryWeightInterner& base) : base_(base) {}

  absl::Span<const std::uint64_t> words(std::uint32_t id) const {
    if (!is_private(id)) return base_.words(id);
    const std::uint32_t k = id & ~kPrivate;
    QUENLOR_INVARIANT(k < values_.size(), "private weight id out of range");
    return values_[k];
  }

  std::uint32_t intern(WeightRow w) {
    if (const auto shared = base_.find_id(w)) return *shared;
    if (const auto it = local_ids_.find(w); it != local_ids_.end()) return it->second;
    if (values_.size() >= kOverlayLimit) {
      exhausted = true;
      return kEmptyWeightId;
    }
    const std::uint32_t id = kPrivate | static_cast<std::uint32_t>(values_.size());
    values_.push_back(w);
    local_ids_.emplace(std::move(w), id);
    return id;
  }

  std::uint32_t intersection(std::uint32_t a, std::uint32_t b) {
    if (a == kEmptyWeightId || b == kEmptyWeightId) return kEmptyWeightId;
    if (a == kFullWeightId) return b;
    if (b == kFullWeightId || a == b) return a;
    if (!is_private(a) && !is_private(b)) {
      if (const auto hit = base_.memoised_intersection(a, b)) return *hit;
    }
    return combine(intersection_memo_, a, b, [](std::uint64_t x, std::uint64_t y) { return x & y; });
  }

  std::uint32_t union_of(std::uint32_t a, std::uint32_t b) {
    if (a == kEmptyWeightId) return b;
    if (b == kEmptyWeightId || a == b) return a;
    if (a == kFullWeightId || b == kFullWeightId) return kFullWeightId;
    if (!is_private(a) && !is_private(b)) {
      if (const auto hit = base_.memoised_union(a, b)) return *hit;
    }
    return combine(union_memo_, a, b, [](std::uint64_t x, std::uint64_t y) { return x | y; });
  }

  bool contains(std::uint32_t big, std::uint32_t small) const {
    const auto x = words(small);
    const auto y = words(big);
    const std::size_t n = std::min(x.size(), y.size());
    for (std::size_t i = 0; i < n; ++i) {
      if ((x[i] & ~y[i]) != 0) return false;
    }
    return true;
  }

  std::vector<WeightRow> take_values() && { return std::move(values_); }
  std::size_t value_count() const { return values_.size(); }

  bool exhausted = false;

 private:
  template <typename Op>
  std::uint32_t combine(absl::flat_hash_map<std::uint64_t, std::uint32_t>& memo, std::uint32_t a, std::uint32_t b,
                        Op op) {
    const std::uint64_t key = symmetric_key(a, b);
    if (const auto it = memo.find(key); it != memo.end()) return it->second;
    const auto x = words(a);
    const auto y = words(b);
    const std::size_t n = std::min<std::size_t>({x.size(), y.size(), 64});
    WeightRow out(base_.rows(), 0);
    for (std::size_t i = 0; i < n && i < out.size(); ++i) out[i] = op(x[i], y[i]);
    const std::uint32_t id = intern(std::move(out));
    if (memo.size() < kOverlayMemoCap) memo.emplace(key, id);
    return id;
  }

  const FastBoundaryWeightInterner& base_;
  std::vector<WeightRow> values_;
  absl::flat_hash_map<WeightRow, std::uint32_t> local_ids_;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> intersection_memo_;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> union_memo_;
};

struct Recipe {
  Contributions contributions;
  SubsetKey closure;
  std::uint32_t weight = 0;
};

enum class PendingKind : std::uint32_t { kSingleton = 1, kRecipe = 2 };

struct Pending {
  std::uint64_t entry = 0;
  PendingKind kind = PendingKind::kSingleton;
  std::uint32_t state = 0;
  std::uint64_t value = 0;
};

struct PreparedRow {
  std::vector<SmallBoundaryArc> entries;
  std::vector<Pending> pending;
  std::uint64_t work = 0;
  std::uint32_t state = 0;
  std::uint32_t final_weight = 0;
  bool has_local = false;
};

struct Packet {
  std::vector<WeightRow> values;
  std::vector<Recipe> recipes;
  std::vector<PreparedRow> rows;
  std::uint64_t base_cache_hits = 0;
  std::uint64_t local_cache_hits = 0;
  std::uint64_t worker_mask = 0;
};

struct Target {
  enum class Kind : std::uint8_t { kReady, kSingleton, kRecipe, kNone, kFailed } kind = Kind::kNone;
  std::uint32_t a = 0;  // target state, NWA state or recipe index
  std::uint32_t b = 0;  // weight id
};

class Worker {
 public:
  Worker(absl::Span<const FastBoundaryNwaState> nwa, std::uint32_t label_count, const FastBoundaryWeightInterner& base,
         const SubsetRun& run)
      : nwa_(nwa), run_(run), overlay_(base), buckets_(label_count), closure_(nwa.size()) {}

  std::optional<Packet> prepare(absl::Span<const std::pair<std::uint32_t, SubsetKey>> rows) {
    Packet packet;
    std::uint64_t entries = 0;
    for (const auto& [id, subset] : rows) {
      PreparedRow row;
      row.state = id;
      row.work = subset.size();
      for (const auto& [s, w] : subset) {
        const std::uint32_t fs = state(s).final_weight;
        if (fs != kEmptyWeightId) {
          row.final_weight = overlay_.union_of(row.final_weight, overlay_.intersection(w, fs));
        }
      }
      for (const auto& [s, w] : subset) {
        for (const auto& [label, targets] : state(s).transitions) {
          work_ = saturating_add(work_, targets.size());
          for (const auto& [t, tw] : targets) {
            const std::uint32_t c = overlay_.intersection(w, tw);
            if (c != kEmptyWeightId) buckets_.bucket(label).emplace_back(t, c);
          }
        }
      }
      if (overlay_.exhausted || work_ > kChunkWorkLimit) return std::nullopt;
      bool failed = false;
      buckets_.drain([&](std::int32_t label, Contributions& b) {
        if (failed) return;
        const Target t = target(b);
        switch (t.kind) {
          case Target::Kind::kFailed:
            failed = true;
            break;
          case Target::Kind::kNone:
            break;
          case Target::Kind::kReady:
            row.entries.push_back({label, t.a, t.b});
            row.has_local = row.has_local || is_private(t.b);
            break;
          case Target::Kind::kSingleton:
          case Target::Kind::kRecipe:
            row.pending.push_back({row.entries.size(),
                                   t.kind == Target::Kind::kSingleton ? PendingKind::kSingleton : PendingKind::kRecipe,
                                   t.a, t.kind == Target::Kind::kSingleton ? t.b : t.a});
            row.entries.push_back({label, kWaiting, kEmptyWeightId});
            break;
        }
      });
      if (failed) return std::nullopt;
      entries += row.entries.size();
      if (entries > kChunkEntryLimit || overlay_.exhausted) return std::nullopt;
      packet.rows.push_back(std::move(row));
    }
    packet.recipes = std::move(recipes_);
    packet.base_cache_hits = base_hits_;
    packet.local_cache_hits = local_hits_;
    packet.values = std::move(overlay_).take_values();
    return packet;
  }

 private:
  const FastBoundaryNwaState& state(std::uint32_t s) const {
    QUENLOR_INVARIANT(s < nwa_.size(), "parallel row NWA state out of range");
    return nwa_[s];
  }

  Target target(Contributions& b) {
    using Kind = Target::Kind;
    if (b.empty()) return {Kind::kNone};
    compact_contributions(b, [&](std::uint32_t x, std::uint32_t y) { return overlay_.union_of(x, y); });
    if (b.size() == 1) {
      const auto [s, w] = b[0];
      if (state(s).epsilons.empty()) {
        QUENLOR_INVARIANT(s < run_.singleton_ids.size(), "singleton id out of range");
        if (run_.singleton_ids[s] != kNoSingleton) return {Kind::kReady, run_.singleton_ids[s], w};
        return {Kind::kSingleton, s, w};
      }
      if (!is_private(w)) {
        if (const auto hit = run_.single_cache.find(b[0]); hit != run_.single_cache.end()) {
          ++base_hits_;
          return {Kind::kReady, hit->second.first, hit->second.second};
        }
      }
    } else if (std::none_of(b.begin(), b.end(), [](const Pair& p) { return is_private(p.second); })) {
      if (const auto hit = run_.multi_cache.find(b); hit != run_.multi_cache.end()) {
        ++base_hits_;
        return {Kind::kReady, hit->second.first, hit->second.second};
      }
    }
    if (const auto hit = recipe_map_.find(b); hit != recipe_map_.end()) {
      ++local_hits_;
      return {Kind::kRecipe, hit->second, 0};
    }
    std::uint32_t total = kEmptyWeightId;
    for (const auto& [s, w] : b) total = overlay_.union_of(total, w);
    if (total == kEmptyWeightId) return {Kind::kNone};
    std::optional<SubsetKey> closure = close(b);
    if (!closure) return {Kind::kFailed};
    if (closure->empty()) return {Kind::kNone};
    recipe_work_ = saturating_add(recipe_work_, b.size() + closure->size());
    if (recipe_work_ > kChunkRecipeWorkLimit || overlay_.exhausted) return {Kind::kFailed};
    const auto index = static_cast<std::uint32_t>(recipes_.size());
    recipes_.push_back({b, std::move(*closure), total});
    recipe_map_.emplace(b, index);
    return {Kind::kRecipe, index, 0};
  }

  // The weighted epsilon closure in the overlay's arithmetic; nothing past
  // the work limit or a full overlay.
  std::optional<SubsetKey> close(const Contributions& seeds) {
    return weighted_epsilon_closure(
        overlay_, seeds, closure_, [&](std::uint32_t s) -> const FastBoundaryNwaState& { return state(s); },
        [&](std::uint32_t h, std::uint32_t g) { return overlay_.contains(h, g); },
        [&](std::size_t epsilons) {
          work_ = saturating_add(work_, epsilons + 1);
          return work_ <= kChunkWorkLimit && !overlay_.exhausted;
        });
  }

  absl::Span<const FastBoundaryNwaState> nwa_;
  const SubsetRun& run_;
  Overlay overlay_;
  LabelBuckets buckets_;
  EpsilonClosureScratch closure_;
  std::vector<Recipe> recipes_;
  absl::flat_hash_map<Contributions, std::uint32_t> recipe_map_;
  std::uint64_t work_ = 0;
  std::uint64_t recipe_work_ = 0;
  std::uint64_t base_hits_ = 0;
  std::uint64_t local_hits_ = 0;
};

std::uint64_t worker_mask_bit() {
  const int index = fork_safe::current_thread_index();
  if (index < 0) return std::uint64_t{1} << 63;
  return std::uint64_t{1} << std::min(index, 63);
}

// Publishes one packet into the run; false when the run must answer nothing.
class Publisher {
 public:
  Publisher(Packet& packet, bool live, absl::Span<const FastBoundaryNwaState> nwa, FastBoundaryWeightInterner& interner,
            SubsetRun& run, std::uint64_t& transition_total, Profile& profile)
      : packet_(packet), live_(live), nwa_(nwa), interner_(interner), run_(run), transition_total_(transition_total),
        profile_(profile) {}

  bool publish() {
    const auto t = std::chrono::steady_clock::now();
    if (!import()) return false;
    profile_.import_ms += ms_since(t);
    if (interner_.exhausted) return false;
    slots_.assign(packet_.recipes.size(), std::nullopt);
    taken_.assign(packet_.recipes.size(), false);
    for (PreparedRow& row : packet_.rows) {
      if (!charge_row_budget(interner_, run_.states.size(), transition_total_, 1)) return false;
      run_.states[row.state].final_weight = mapped(row.final_weight);
      profile_.ready_edges += row.entries.size() - row.pending.size();
      if (row.has_local) {
        for (SmallBoundaryArc& a : row.entries) a.weight = mapped(a.weight);
      }
      for (const Pending& p : row.pending) {
        QUENLOR_INVARIANT(p.entry < row.entries.size(), "pending edge entry out of range");
        std::pair<std::uint32_t, std::uint32_t> resolved;
        if (p.kind == PendingKind::kSingleton) {
          resolved = {fast_boundary_singleton_state(p.state, run_, kFullWeightId),
                      mapped(static_cast<std::uint32_t>(p.value))};
        } else {
          resolved = resolve_recipe(p.value);
        }
        row.entries[p.entry].target = resolved.first;
        row.entries[p.entry].weight = resolved.second;
      }
      transition_total_ = saturating_add(transition_total_, row.entries.size());
      const std::uint64_t work = row.work;
      run_.states[row.state].transitions = std::move(row.entries);
      if (!charge_row_budget(interner_, run_.states.size(), transition_total_, work)) return false;
    }
    return true;
  }

 private:
  // Marks the private ids the packet still refers to (all in Import mode)
  // and interns them in value order.
  bool import() {
    const std::size_t n = packet_.values.size();
    std::vector<bool> marked(n, !live_);
    bool valid = true;
    auto mark = [&](std::uint32_t id) {
      if (!is_private(id)) return;
      const std::uint32_t k = id & ~kPrivate;
      if (k >= n) {
        valid = false;
        return;
      }
      marked[k] = true;
    };
    if (live_) {
      for (const Recipe& r : packet_.recipes) {
        mark(r.weight);
        for (const auto& [s, w] : r.contributions) mark(w);
        for (const auto& [s, w] : r.closure) mark(w);
      }
      for (const PreparedRow& row : packet_.rows) {
        mark(row.final_weight);
        for (const SmallBoundaryArc& a : row.entries) mark(a.weight);
        for (const Pending& p : row.pending) {
          if (p.kind == PendingKind::kSingleton) mark(static_cast<std::uint32_t>(p.value));
          if (p.kind == PendingKind::kRecipe && p.value >= packet_.recipes.size()) valid = false;
        }
      }
      if (!valid) return false;
    }
    std::uint64_t count = 0;
    map_.assign(n, kUnmapped);
    for (std::size_t k = 0; k < n; ++k) {
      if (!marked[k]) continue;
      ++count;
      map_[k] = interner_.intern(std::move(packet_.values[k]));
      if (interner_.exhausted) return false;
    }
    profile_.imported_values += count;
    return true;
  }

  std::uint32_t mapped(std::uint32_t id) const {
    if (!is_private(id)) return id;
    const std::uint32_t k = id & ~kPrivate;
    QUENLOR_INVARIANT(k < map_.size(), "private weight id out of range");
    QUENLOR_INVARIANT(map_[k] != kUnmapped, "unmarked private coefficient escaped its worker");
    return map_[k];
  }

  std::pair<std::uint32_t, std::uint32_t> resolve_recipe(std::uint64_t k) {
    QUENLOR_INVARIANT(k < packet_.recipes.size(), "recipe index out of range");
    if (slots_[k]) return *slots_[k];
    QUENLOR_INVARIANT(!taken_[k], "recipe taken twice");
    taken_[k] = true;
    Recipe recipe = std::move(packet_.recipes[k]);
    for (auto& [s, w] : recipe.contributions) w = mapped(w);
    std::optional<std::pair<std::uint32_t, std::uint32_t>> hit;
    if (recipe.contributions.size() == 1) {
      if (const auto it = run_.single_cache.find(recipe.contributions[0]); it != run_.single_cache.end()) hit = it->second;
    } else if (const auto it = run_.multi_cache.find(recipe.contributions); it != run_.multi_cache.end()) {
      hit = it->second;
    }
    if (!hit) {
      for (auto& [s, w] : recipe.closure) w = mapped(w);
      if (recipe.closure.size() == 1) {
        hit = {fast_boundary_singleton_state(recipe.closure[0].first, run_, kFullWeightId), recipe.closure[0].second};
      } else {
        std::uint32_t target;
        if (const auto found = run_.subset_map.find(recipe.closure); found != run_.subset_map.end()) {
          target = found->second;
        } else {
          target = static_cast<std::uint32_t>(run_.states.size());
          run_.subset_map.emplace(recipe.closure, target);
          std::vector<std::uint32_t> members;
          for (const auto& [s, w] : recipe.closure) members.push_back(s);
          run_.supports.push_back(std::move(members));
          run_.states.emplace_back();
          run_.worklist.emplace_back(target, std::move(recipe.closure));
        }
        hit = {target, mapped(recipe.weight)};
      }
      if (recipe.contributions.size() == 1) {
        run_.single_cache.emplace(recipe.contributions[0], *hit);
      } else {
        run_.multi_cache.emplace(std::move(recipe.contributions), *hit);
      }
    }
    slots_[k] = hit;
    return *hit;
  }

  Packet& packet_;
  bool live_;
  absl::Span<const FastBoundaryNwaState> nwa_;
  FastBoundaryWeightInterner& interner_;
  SubsetRun& run_;
  std::uint64_t& transition_total_;
  Profile& profile_;
  std::vector<std::uint32_t> map_;
  std::vector<std::optional<std::pair<std::uint32_t, std::uint32_t>>> slots_;
  std::vector<bool> taken_;
};

}  // namespace

std::string Profile::debug_text() const {
  return absl::StrFormat(
      "Profile { batches: %d, packets: %d, rows: %d, recipes: %d, base_cache_hits: %d, local_cache_hits: %d, "
      "local_values: %d, imported_values: %d, ready_edges: %d, worker_mask: %d, prepare_ms: %s, publish_ms: %s, "
      "import_ms: %s }",
      batches, packets, rows, recipes, base_cache_hits, local_cache_hits, local_values, imported_values, ready_edges,
      worker_mask, debug_float(prepare_ms), debug_float(publish_ms), debug_float(import_ms));
}

bool batch(const ParallelRowsPolicy& policy, absl::Span<const FastBoundaryNwaState> nwa, std::uint32_t label_count,
           FastBoundaryWeightInterner& interner, SubsetRun& run, std::uint64_t& transition_total, Profile& profile) {
  auto t = std::chrono::steady_clock::now();
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(policy.batch_rows, run.worklist.size()));
  std::vector<std::pair<std::uint32_t, SubsetKey>> rows(std::make_move_iterator(run.worklist.begin()),
                                                        std::make_move_iterator(run.worklist.begin() + take));
  run.worklist.erase(run.worklist.begin(), run.worklist.begin() + take);
  QUENLOR_INVARIANT(policy.chunk_rows != 0, "chunk_size must not be zero");
  const std::size_t chunk = static_cast<std::size_t>(policy.chunk_rows);
  const std::size_t chunks = (rows.size() + chunk - 1) / chunk;
  std::vector<std::optional<Packet>> packets(chunks);
  const bool too_large = interner.size() >= (std::size_t{1} << 31) || interner.rows() > 64;
  fork_safe::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
    if (too_large) return;
    const std::size_t begin = c * chunk;
    const std::size_t end = std::min(rows.size(), begin + chunk);
    Worker worker(nwa, label_count, interner, run);
    packets[c] = worker.prepare(absl::MakeConstSpan(rows).subspan(begin, end - begin));
    if (packets[c]) packets[c]->worker_mask = worker_mask_bit();
  });
  profile.prepare_ms += ms_since(t);
  profile.batches += 1;
  t = std::chrono::steady_clock::now();
  const bool live = policy.import_mode == ParallelRowsPolicy::ImportMode::kLiveImport;
  for (std::optional<Packet>& packet : packets) {
    if (!packet) return false;
    profile.packets += 1;
    profile.rows += packet->rows.size();
    profile.recipes += packet->recipes.size();
    profile.base_cache_hits += packet->base_cache_hits;
    profile.local_cache_hits += packet->local_cache_hits;
    profile.local_values += packet->values.size();
    profile.worker_mask |= packet->worker_mask;
    if (!Publisher(*packet, live, nwa, interner, run, transition_total, profile).publish()) return false;
  }
  profile.publish_ms += ms_since(t);
  return true;
}

}  // namespace quenlor::parser_dwa::finite_programs::finite_parallel_rows
