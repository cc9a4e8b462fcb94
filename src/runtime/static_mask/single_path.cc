#include "runtime/static_mask/single_path.h"

#include <algorithm>

#include <absl/container/inlined_vector.h>

namespace quenlor::runtime::static_mask {
namespace {

using L = SinglePathLimits;

struct PathRecord {
  std::uint32_t tokenizer_state;
  glr::DisallowAlternatives guards;
  absl::InlinedVector<std::uint32_t, 64> values;  // top first
};

enum class OpKind : std::uint8_t { Final, Intersect };
struct Op {
  OpKind kind;
  RuntimeWeightRef weight;
};

struct Plan {
  std::size_t first_path;
  std::uint64_t hash;
  std::size_t op_begin = 0, op_end = 0;
};

std::uint64_t path_hash(std::span<const std::uint32_t> values) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint32_t v : values) h = (h ^ v) * 0x100000001b3ull;
  return h ^ (static_cast<std::uint64_t>(values.size()) * 0x9E3779B97F4A7C15ull);
}

std::size_t saturating_add(std::size_t a, std::size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

// How a path reads its top value: through its weights, through its dense
// acceptance row (already applied), or not at all (stop).
enum class TopRead : std::uint8_t { Weights, Row, Stop };

// The acceptance entry of a parser state, when it has one.
const DirectRegularParserStateAcceptance* parser_state_entry(const StaticMaskTables& tables, std::uint32_t value) {
  for (const DirectRegularParserStateAcceptance& e : tables.direct_regular_parser_state_acceptance) {
    if (e.parser_state == value) return &e;
  }
  return nullptr;
}

// Reads the path top first: the final weight of each DWA state reached, the
// top value's accept weights once (unless `top` read its row), and each
// transition's weight. `visit` answers false to stop.
template <typename Visit, typename Top>
void walk_path(const StaticMaskTables& tables, const parser_backend::TemplateParser* parser,
               std::span<const std::uint32_t> values, Visit&& visit, Top&& top) {
  std::uint32_t state = tables.start_state();
  for (std::size_t i = 0;; ++i) {
    if (const auto f = tables.final_weight(state); f && !visit(OpKind::Final, *f)) return;
    if (i == values.size()) return;
    if (i == 0) {
      const TopRead read = top(values[0]);
      if (read == TopRead::Stop) return;
      if (read == TopRead::Weights && !for_each_top_acceptance(tables, parser, values[0], [&](const RuntimeWeightRef& w) {
            return visit(OpKind::Final, w);
          })) {
        return;
      }
    }
    const std::optional<ParserDwaStep> step = tables.transition(state, values[i]);
    if (!step || !visit(OpKind::Intersect, step->weight)) return;
    state = step->target;
  }
}

// One path's evaluation: the seed narrowed by transitions, final weights
// merged into the answer.
// Writes a final set straight into the caller's mask when the tables
// prepared it: small sets token by token (the seed filtering), sets with a
// caller's row whole when the seed keeps all their internal tokens.
struct DirectWriter {
  const StaticMaskTables& tables;
  const TokenMaskCaches& caches;
  std::span<std::uint32_t> mask;
  bool used = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;

  // Every internal token of `internal` is still allowed by the seed.
  static bool seed_keeps(std::span<const std::uint64_t> internal, const Words& seed) {
    for (std::size_t i = 0; i < internal.size(); ++i) {
      if ((internal[i] & ~(i < seed.size() ? seed[i] : 0)) != 0) return false;
    }
    return true;
  }

  void or_row(std::span<const std::uint32_t> row) {
    const std::size_t n = std::min(mask.size(), row.size());
    for (std::size_t i = 0; i < n; ++i) mask[i] |= row[i];
  }

  void or_sparse(const SparseMaskRow& row) {
    for (const SparseMaskEntry& e : row) {
      if (e.word < mask.size()) mask[e.word] |= e.bits;
    }
  }

  // A set of the non-DWA weight pool, through the final-mask cache.
  bool write_pooled(const RuntimeTokenSetRef& set, std::uint32_t index, const Words& seed) {
    const CachedFinalMask* cached = tables.packed_non_dwa_weights->final_masks->set(index);
    if (cached == nullptr) return false;
    if (cached->kind == CachedFinalMask::Kind::DirectSparse) {
      ranges.clear();
      set.for_each_range([&](std::uint32_t first, std::uint32_t last) { ranges.emplace_back(first, last); });
      bool touched = false;
      if (!caches.or_token_ranges_to_buf_sparse(ranges, seed, mask, touched)) return false;
    } else {
      if (!seed_keeps(cached->internal, seed)) return false;
      if (cached->kind == CachedFinalMask::Kind::Dense) {
        or_row(cached->dense);
      } else {
        or_sparse(cached->sparse);
      }
    }
    used = true;
    return true;
  }

  bool write(const RuntimeTokenSetRef& set, const Words& seed) {
    if (tables.packed_non_dwa_weights) {
      if (const auto* p = std::get_if<RuntimeTokenSetRef::Pooled>(&set.data())) return write_pooled(set, p->index, seed);
    }
    const weight::TokenSet* shared = shared_range_set(set);
    if (shared == nullptr) return false;
    if (tables.direct_sparse_weight_token_sets.contains(shared)) {
      ranges.clear();
      for (const weight::U32Range& r : shared->ranges()) ranges.emplace_back(r.start, r.end);
      bool touched = false;
      if (!caches.or_token_ranges_to_buf_sparse(ranges, seed, mask, touched)) return false;
      used = true;
      return true;
    }
    const auto full = tables.weight_token_buf_masks.find(shared);
    const auto sparse = tables.weight_token_sparse_buf_masks.find(shared);
    if (full == tables.weight_token_buf_masks.end() && sparse == tables.weight_token_sparse_buf_masks.end()) {
      return false;
    }
    const auto row = tables.weight_token_dense_masks.find(shared);
    if (row == tables.weight_token_dense_masks.end()) return false;
    if (!seed_keeps(*row->second, seed)) return false;
    if (full != tables.weight_token_buf_masks.end()) {
      or_row(full->second);
    } else {
      or_sparse(sparse->second);
    }
    used = true;
    return true;
  }
};

struct PathEval {
  const StaticMaskTables& tables;
  std::uint32_t tsid;
  SharedWords seed;
  Words& dense;
  bool& some_final;
  DirectWriter* direct;

  // A top state with an acceptance entry accepting at this TSID: its row,
  // which holds every weight the state's stacks would read.
  TopRead top(std::uint32_t value) {
    const DirectRegularParserStateAcceptance* entry = parser_state_entry(tables, value);
    if (entry == nullptr || !entry->dense_by_tsid->or_accepted_into(tsid, *seed, dense)) return TopRead::Weights;
    some_final = true;
    return TopRead::Row;
  }

  // False once the path can add nothing more.
  bool apply(OpKind kind, const RuntimeWeightRef& weight) {
    if (kind == OpKind::Final) {
      some_final = true;
      if (weight.is_full()) {
        const std::size_t n = std::min(dense.size(), seed->size());
        for (std::size_t i = 0; i < n; ++i) dense[i] |= (*seed)[i];
        return false;
      }
      if (const auto set = weight.token_set_for_tsid(tsid)) {
        if (direct == nullptr || !direct->write(*set, *seed)) {
          DenseMaskAcc::or_dense_and_runtime_token_set_into(*seed, *set, tables.dense_rows(), dense);
        }
      }
      return true;
    }
    if (weight.is_full()) return true;
    const auto set = weight.token_set_for_tsid(tsid);
    if (!set) return false;
    seed = DenseMaskAcc::intersect_dense_with_runtime_token_set(*seed, *set, tables.dense_rows());
    return seed != nullptr;
  }
};

// The one TSID of a tokenizer state, none when it has another count.
std::optional<std::uint32_t> single_tsid(const StaticMaskTables& tables, std::uint32_t state) {
  const std::vector<std::uint32_t> tsids = tables.tsids_for_tokenizer_state(state);
  if (tsids.size() != 1) return std::nullopt;
  return tsids[0];
}

}  // namespace

std::optional<SinglePathResult> try_single_path_internal(const StaticMaskTables& tables, const ParserStateMap& states,
                                                         const SinglePathOptions& options) {
  if (states.empty() || states.size() > L::kMaxEntries) return std::nullopt;
  absl::InlinedVector<PathRecord, 64> paths;
  auto collect_stacks = [&](std::uint32_t ts, const ParserGss& graph) {
    const std::size_t bound = std::min(L::kMaxStacksPerEntry, L::kMaxPaths - std::min(L::kMaxPaths, paths.size()));
    return graph.for_each_stack_top_first_bounded(
        bound, [&](std::span<const std::uint32_t> values, const glr::DisallowAlternatives& guards) {
          paths.push_back({ts, guards, {values.begin(), values.end()}});
        });
  };
  bool recollected = false;
  for (const auto& [ts, graph] : states) {
    if (graph.max_depth() > L::kMaxDepth) return std::nullopt;
    if (recollected) continue;
    PathRecord single{ts, {}, {}};
    if (auto guards = graph.single_path_top_first_and_acc(single.values)) {
      single.guards = std::move(*guards);
      paths.push_back(std::move(single));
      continue;
    }
    if (!options.stacks_fallback) return std::nullopt;
    if (states.size() >= L::kCountingPassEntries) {
      // Many entries: count every entry's stacks first, then collect all
      // of them as stacks.
      std::size_t stacks = 0, length = 0;
      for (const auto& [ts2, graph2] : states) {
        if (graph2.max_depth() > L::kMaxDepth) return std::nullopt;
        const std::size_t bound = std::min(L::kMaxStacksPerEntry, L::kMaxPaths - std::min(L::kMaxPaths, stacks));
        const bool fits = graph2.for_each_stack_len_bounded(bound, [&](std::size_t len) {
          ++stacks;
          length = saturating_add(length, len);
        });
        if (!fits || length > L::kMaxValues) return std::nullopt;
      }
      paths.clear();
      for (const auto& [ts2, graph2] : states) {
        if (!collect_stacks(ts2, graph2)) return std::nullopt;
      }
      recollected = true;
      continue;
    }
    if (!collect_stacks(ts, graph)) return std::nullopt;
  }
  if (paths.size() > L::kMaxPaths) return std::nullopt;

  absl::InlinedVector<std::uint32_t, 64> tsids;
  std::size_t total = 0;
  for (const PathRecord& p : paths) {
    const auto tsid = single_tsid(tables, p.tokenizer_state);
    if (!tsid) return std::nullopt;
    tsids.push_back(*tsid);
    total = saturating_add(total, p.values.size());
  }
  if (total > L::kMaxValues || tables.dwa_state_count() == 0) return std::nullopt;

  // Group identical value sequences when duplicated work dominates.
  absl::InlinedVector<Plan, 64> plans;
  absl::InlinedVector<std::uint8_t, 64> plan_of;
  bool grouped = false;
  if (paths.size() > 2 && total >= 128) {
    std::size_t duplicated = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::uint64_t h = path_hash(paths[i].values);
      auto same = std::find_if(plans.begin(), plans.end(), [&](const Plan& plan) {
        return plan.hash == h && std::equal(paths[plan.first_path].values.begin(), paths[plan.first_path].values.end(),
                                            paths[i].values.begin(), paths[i].values.end());
      });
      if (same != plans.end()) {
        plan_of.push_back(static_cast<std::uint8_t>(same - plans.begin()));
        duplicated = saturating_add(duplicated, paths[i].values.size());
      } else {
        plan_of.push_back(static_cast<std::uint8_t>(plans.size()));
        plans.push_back({i, h});
      }
    }
    grouped = duplicated > total - duplicated;
  }
  absl::InlinedVector<Op, 1024> ops;
  if (grouped) {
    for (Plan& plan : plans) {
      plan.op_begin = ops.size();
      bool recordable = true;
      // A top read through its row depends on the path's TSID: not recorded.
      walk_path(
          tables, options.parser, paths[plan.first_path].values,
          [&](OpKind kind, const RuntimeWeightRef& w) {
            if (ops.size() >= L::kMaxOps) return recordable = false;
            ops.push_back({kind, w});
            return !(kind == OpKind::Final && w.is_full());
          },
          [&](std::uint32_t v) {
            if (parser_state_entry(tables, v) == nullptr) return TopRead::Weights;
            recordable = false;
            return TopRead::Stop;
          });
      plan.op_end = ops.size();
      if (!recordable) {
        grouped = false;
        break;
      }
    }
  }

  SinglePathResult result;
  result.dense.assign(tables.internal_token_dense_words, 0);
  result.grouped = grouped;
  result.plans = grouped ? plans.size() : paths.size();
  result.paths = paths.size();
  bool some_final = false;
  std::optional<DirectWriter> direct;
  if (!options.direct_mask.empty() && options.caches != nullptr) {
    std::fill(options.direct_mask.begin(), options.direct_mask.end(), 0u);
    direct.emplace(DirectWriter{tables, *options.caches, options.direct_mask});
  }
  if (!tables.seed_universe_dense->empty()) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::optional<DenseMaskAcc> seed = tables.seed_acc(paths[i].guards, paths[i].tokenizer_state, options.scan);
      if (!seed) continue;
      PathEval eval{tables, tsids[i], seed->entries().front().words, result.dense, some_final,
                    direct ? &*direct : nullptr};
      if (grouped) {
        const Plan& plan = plans[plan_of[i]];
        for (std::size_t k = plan.op_begin; k < plan.op_end; ++k) {
          if (!eval.apply(ops[k].kind, ops[k].weight)) break;
        }
      } else {
        walk_path(
            tables, options.parser, paths[i].values,
            [&](OpKind kind, const RuntimeWeightRef& w) { return eval.apply(kind, w); },
            [&](std::uint32_t v) { return eval.top(v); });
      }
    }
  }
  result.direct_output = direct && direct->used;
  if (!some_final && !options.accepting && !(options.is_accepting && options.is_accepting())) return std::nullopt;
  return result;
}

}  // namespace quenlor::runtime::static_mask
