#include "runtime/static_mask/packed/packed_dense_masks.h"

#include <algorithm>
#include <chrono>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/diagnostics.h"
#include "runtime/switches.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::runtime::static_mask {
namespace {

// Row r holds set ids[r]; `max_rows` bounds the row numbers the u32 map
// can name.
Expected<PackedDwaDenseWeightMaskCache, std::string> assemble_flat(std::size_t token_set_count,
                                                                   std::uint64_t words_per_row,
                                                                   std::vector<std::uint32_t> ids, Words words,
                                                                   std::uint64_t max_rows) {
  std::uint64_t expected = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(ids.size()), words_per_row, &expected) ||
      expected != words.size()) {
    return Unexpected("packed DWA dense-mask slab has " + std::to_string(words.size()) + " words for " +
                      std::to_string(ids.size()) + " rows of width " + std::to_string(words_per_row));
  }
  PackedDwaDenseWeightMaskCache cache;
  cache.words_per_row = words_per_row;
  cache.row_by_token_set.assign(token_set_count, PackedDwaDenseWeightMaskCache::kNoRow);
  for (std::uint64_t r = 0; r < ids.size(); ++r) {
    const std::uint32_t id = ids[r];
    if (id >= token_set_count) {
      return Unexpected("packed DWA dense-mask token-set id " + std::to_string(id) + " out of bounds");
    }
    if (cache.row_by_token_set[id] != PackedDwaDenseWeightMaskCache::kNoRow) {
      return Unexpected("duplicate packed DWA dense-mask token-set id " + std::to_string(id));
    }
    if (r >= max_rows) return Unexpected(std::string("too many packed DWA dense-mask rows"));
    cache.row_by_token_set[id] = static_cast<std::uint32_t>(r);
  }
  ids.shrink_to_fit();
  words.shrink_to_fit();
  cache.token_set_ids = std::move(ids);
  cache.rows = std::make_shared<const Words>(std::move(words));
  return cache;
}

}  // namespace

std::uint64_t packed_dense_min_word_spans(std::uint64_t words_per_row) {
  const std::uint64_t four = words_per_row > UINT64_MAX / 4 ? UINT64_MAX : words_per_row * 4;
  return std::max<std::uint64_t>(16, four);
}

Expected<PackedDwaDenseWeightMaskCache, std::string> PackedDwaDenseWeightMaskCache::from_flat(
    std::size_t token_set_count, std::uint64_t words_per_row, std::vector<std::uint32_t> token_set_ids,
    std::vector<std::uint64_t> words) {
  return assemble_flat(token_set_count, words_per_row, std::move(token_set_ids), std::move(words),
                       std::uint64_t{1} << 32);
}

Expected<PackedDwaDenseWeightMaskCache, std::string> assemble_packed_dwa_dense_masks(
    std::vector<std::pair<std::uint32_t, std::vector<std::uint64_t>>> pairs, std::size_t token_set_count,
    std::uint64_t words_per_row, std::uint64_t max_rows) {
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::uint32_t> ids;
  ids.reserve(pairs.size());
  Words rows;
  for (auto& [id, words] : pairs) {
    if (words.size() != words_per_row) {
      return Unexpected("packed DWA dense-mask row has " + std::to_string(words.size()) + " words; expected " +
                        std::to_string(words_per_row));
    }
    ids.push_back(id);
    rows.insert(rows.end(), words.begin(), words.end());
  }
  return assemble_flat(token_set_count, words_per_row, std::move(ids), std::move(rows), max_rows);
}

PackedDwaDenseWeightMaskCache compute_packed_dwa_dense_token_masks(const weighted_automata::PackedRuntimeDwa& dwa,
                                                                   std::uint64_t words_per_row, diag::Sink lines) {
  if (words_per_row == 0) return {};
  const bool profile = lines.on();
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t min_spans = packed_dense_min_word_spans(words_per_row);
  const std::vector<std::uint32_t> ids = dwa.transition_token_set_ids();
  // One slot per id keeps the list order whatever the schedule.
  std::vector<std::optional<std::vector<std::uint64_t>>> slots(ids.size());
  const auto one = [&](std::size_t i) {
    const std::optional<weighted_automata::PackedRuntimeTokenSetView> view = dwa.token_set(ids[i]);
    if (!view || view->word_spans() < min_spans) return;
    std::vector<std::uint64_t> words(words_per_row, 0);
    fill_dense_words_from_runtime_token_set(words, RuntimeTokenSetRef::from_packed(*view));
    slots[i] = std::move(words);
  };
  if (fork_safe::max_concurrency() <= 1) {
    for (std::size_t i = 0; i < ids.size(); ++i) one(i);
  } else {
    fork_safe::parallel_for(std::size_t{0}, ids.size(), one);
  }
  std::vector<std::pair<std::uint32_t, std::vector<std::uint64_t>>> pairs;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (slots[i]) pairs.emplace_back(ids[i], std::move(*slots[i]));
  }
  auto cache = assemble_packed_dwa_dense_masks(std::move(pairs), dwa.token_set_count(), words_per_row);
  if (!cache) {
    fail_internal_invariant("compiler-built packed DWA dense-mask cache must be internally consistent: " +
                            cache.error());
  }
  if (profile) {
    const std::size_t rows = cache->token_set_ids.size();
    const std::uint64_t bytes =
        words_per_row != 0 && rows > UINT64_MAX / 8 / words_per_row ? UINT64_MAX : rows * words_per_row * 8;
    lines.line("[quenlor/profile][packed_dwa_dense_weight_masks] token_sets=%zu transition_sets=%zu cached_sets=%zu "
               "min_word_spans=%llu words_per_set=%llu bytes=%llu total_ms=%.3f",
               dwa.token_set_count(), ids.size(), rows, static_cast<unsigned long long>(min_spans),
               static_cast<unsigned long long>(words_per_row), static_cast<unsigned long long>(bytes),
               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return std::move(*cache);
}

void build_seed_terminal_dense_masks(StaticMaskTables& tables, std::size_t internal_tokens, std::size_t words) {
  {
    std::lock_guard lock(tables.seed_terminal_dense_fallback->mutex);
    tables.seed_terminal_dense_fallback->entries.clear();
  }
  tables.seed_terminal_dense.clear();
  if (words == 0) {
    tables.seed_universe_dense = std::make_shared<const Words>();
    return;
  }
  Words universe(words, 0);
  if (internal_tokens != 0) {
    const std::pair<std::uint32_t, std::uint32_t> all{0, static_cast<std::uint32_t>(internal_tokens - 1)};
    fill_dense_words_from_ranges(universe, std::span(&all, 1));
  }
  tables.seed_universe_dense = std::make_shared<const Words>(std::move(universe));
  const auto& classes = tables.internal_tsid_to_states;
  // With the packed form its possible matches are the source: the owned
  // values may be placeholders.
  std::vector<std::pair<std::uint32_t, RuntimeWeightRef>> sources;
  if (const PackedNonDwaWeights* packed = tables.packed_non_dwa_weights.get()) {
    for (const auto& [terminal, id] : packed->possible_matches) {
      if (const std::optional<RuntimeWeightRef> w = packed->resolve(id)) sources.emplace_back(terminal, *w);
    }
  } else {
    for (const auto& [terminal, weight] : tables.possible_match_weights) {
      sources.emplace_back(terminal, RuntimeWeightRef::owned(weight));
    }
  }
  for (const auto& [terminal, weight] : sources) {
    weight.for_each_entry(
        [&](std::uint32_t first, std::uint32_t last, const RuntimeTokenSetRef& set) {
          const SharedWords d = dense_words_from_runtime_token_set(set, words);
          for (std::uint64_t x = first; x <= last; ++x) {
            const auto tsid = static_cast<std::uint32_t>(x);
            if (tsid >= classes.size()) {
              tables.seed_terminal_dense[{tsid, terminal}] = d;
              continue;
            }
            for (const std::uint32_t s : classes[tsid]) {
              SharedWords& slot = tables.seed_terminal_dense[{s, terminal}];
              Words merged = slot ? *slot : Words{};
              if (merged.size() < d->size()) merged.resize(d->size(), 0);
              for (std::size_t i = 0; i < d->size(); ++i) merged[i] |= (*d)[i];
              slot = std::make_shared<const Words>(std::move(merged));
            }
          }
        });
  }
}

}  // namespace quenlor::runtime::static_mask
