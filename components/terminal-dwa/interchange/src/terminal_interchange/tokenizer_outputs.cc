// Builds the output index of a tokenizer and interns its outputs. The
// parallel road splits the states into contiguous ranges, one per pool
// thread, so that each range fills its own per-terminal lists without locks;
// concatenating the ranges in order gives exactly the sequential arrays.
#include "quenlor/terminal_dwa/terminal_interchange/tokenizer_outputs.h"

#include <algorithm>
#include <bit>
#include <string>
#include <unordered_map>
#include <utility>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/terminal_dwa/terminal_interchange/switches.h"
#include "quenlor/terminal_dwa/terminal_interchange/ti_pool.h"

namespace quenlor::terminal_dwa::terminal_interchange {
namespace {

struct IndexChunk {
  U32Lists matched_rows;
  U32Lists future_rows;
  U32Lists matched_by_terminal;
  U32Lists future_by_terminal;
};

void add_row(std::vector<std::uint32_t> row, std::uint32_t state, std::uint32_t T, U32Lists& by_terminal,
             U32Lists& rows) {
  for (std::uint32_t t : row) {
    QUENLOR_INVARIANT(t < T, "TI output terminal " + std::to_string(t) + " out of range for " + std::to_string(T) +
                                 " terminals");
    by_terminal[t].push_back(state);
  }
  row.shrink_to_fit();
  rows.push_back(std::move(row));
}

IndexChunk scan_states(const lexer::Tokenizer& tokenizer, std::uint32_t begin, std::uint32_t end) {
  const std::uint32_t T = tokenizer.num_terminals();
  IndexChunk out;
  out.matched_by_terminal.resize(T);
  out.future_by_terminal.resize(T);
  out.matched_rows.reserve(end - begin);
  out.future_rows.reserve(end - begin);
  for (std::uint32_t s = begin; s < end; ++s) {
    const std::span<const std::uint32_t> matched = tokenizer.matched_terminals_iter(s);
    add_row(std::vector<std::uint32_t>(matched.begin(), matched.end()), s, T, out.matched_by_terminal,
            out.matched_rows);
    add_row(tokenizer.possible_future_terminals_iter(s), s, T, out.future_by_terminal, out.future_rows);
  }
  return out;
}

SharedU32Lists share(U32Lists lists) { return std::make_shared<const U32Lists>(std::move(lists)); }

// Per terminal, its lists of all chunks in chunk order, reserved exactly.
U32Lists merge_by_terminal(std::vector<IndexChunk>& chunks, U32Lists IndexChunk::*field, std::uint32_t T) {
  U32Lists out(T);
  fork_safe::parallel_for(std::uint32_t{0}, T, [&](std::uint32_t t) {
    std::size_t total = 0;
    for (const IndexChunk& chunk : chunks) total += (chunk.*field)[t].size();
    out[t].reserve(total);
    for (const IndexChunk& chunk : chunks) {
      const std::vector<std::uint32_t>& part = (chunk.*field)[t];
      out[t].insert(out[t].end(), part.begin(), part.end());
    }
  });
  return out;
}

// Absorbs a list as its length, then its values two to a word (even index
// low), then a trailing odd value alone.
std::uint64_t absorb(std::uint64_t h, std::span<const std::uint32_t> values) {
  auto step = [](std::uint64_t state, std::uint64_t word) {
    return (std::rotl(state, 5) ^ word) * 0x517CC1B727220A95ULL;
  };
  h = step(h, values.size());
  std::size_t i = 0;
  for (; i + 1 < values.size(); i += 2) {
    h = step(h, static_cast<std::uint64_t>(values[i]) | (static_cast<std::uint64_t>(values[i + 1]) << 32));
  }
  if (i < values.size()) h = step(h, values[i]);
  return h;
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> output_index_chunk(std::uint64_t n, std::uint64_t k, std::uint64_t c) {
  // 128-bit products: c * n may pass 64 bits only for absurd inputs, but a
  // wrong range would silently lose states.
  const auto bound = [&](std::uint64_t i) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(i) * n / k);
  };
  return {bound(c), bound(c + 1)};
}

TiTokenizerOutputData::TiTokenizerOutputData(SharedU32Lists matched_rows, SharedU32Lists future_rows,
                                             SharedU32Lists matched_states_by_terminal,
                                             SharedU32Lists future_states_by_terminal)
    : matched_rows_(std::move(matched_rows)),
      future_rows_(std::move(future_rows)),
      matched_states_by_terminal_(std::move(matched_states_by_terminal)),
      future_states_by_terminal_(std::move(future_states_by_terminal)) {}

TiTokenizerOutputData TiTokenizerOutputData::build(const lexer::Tokenizer& tokenizer) {
  return build(tokenizer, InterchangeSettings::read());
}

TiTokenizerOutputData TiTokenizerOutputData::build(const lexer::Tokenizer& tokenizer,
                                                   const InterchangeSettings& settings) {
  const std::uint64_t min_states = settings.parallel_output_index_min_states;
  // Only a tokenizer large enough for the parallel road fetches the pool.
  tbb::task_arena* pool = tokenizer.num_states() >= min_states ? ti_certification_pool() : nullptr;
  return build_on(tokenizer, pool, min_states);
}

TiTokenizerOutputData TiTokenizerOutputData::build_on(const lexer::Tokenizer& tokenizer, tbb::task_arena* pool,
                                                      std::uint64_t min_states) {
  const std::uint32_t N = tokenizer.num_states();
  const std::uint32_t T = tokenizer.num_terminals();
  if (pool == nullptr || N < min_states) {
    IndexChunk all = scan_states(tokenizer, 0, N);
    return TiTokenizerOutputData(share(std::move(all.matched_rows)), share(std::move(all.future_rows)),
                                 share(std::move(all.matched_by_terminal)), share(std::move(all.future_by_terminal)));
  }
  const auto threads = static_cast<std::uint64_t>(std::max(1, pool->max_concurrency()));
  const std::uint64_t k = std::max<std::uint64_t>(1, std::min<std::uint64_t>(N, threads));
  std::vector<IndexChunk> chunks(k);
  U32Lists matched_by_terminal;
  U32Lists future_by_terminal;
  run_in_ti_pool(*pool, [&] {
    fork_safe::parallel_for(std::uint64_t{0}, k, [&](std::uint64_t c) {
      const auto [begin, end] = output_index_chunk(N, k, c);
      chunks[c] = scan_states(tokenizer, static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end));
    });
    fork_safe::parallel_invoke([&] { matched_by_terminal = merge_by_terminal(chunks, &IndexChunk::matched_by_terminal, T); },
                         [&] { future_by_terminal = merge_by_terminal(chunks, &IndexChunk::future_by_terminal, T); });
  });
  U32Lists matched_rows;
  U32Lists future_rows;
  matched_rows.reserve(N);
  future_rows.reserve(N);
  for (IndexChunk& chunk : chunks) {
    std::move(chunk.matched_rows.begin(), chunk.matched_rows.end(), std::back_inserter(matched_rows));
    std::move(chunk.future_rows.begin(), chunk.future_rows.end(), std::back_inserter(future_rows));
  }
  return TiTokenizerOutputData(share(std::move(matched_rows)), share(std::move(future_rows)),
                               share(std::move(matched_by_terminal)), share(std::move(future_by_terminal)));
}

std::uint64_t TiTokenizerOutputData::full_output_pair_hash(std::span<const std::uint32_t> first,
                                                           std::span<const std::uint32_t> second) {
  return absorb(absorb(0, first), second);
}

const OutputProjection& TiTokenizerOutputData::full_output_projection() const {
  return projection_.get_or_init([this] {
    const U32Lists& matched = *matched_rows_;
    const U32Lists& future = *future_rows_;
    QUENLOR_INVARIANT(matched.size() == future.size(), "TI output rows must have one entry per state");
    auto outputs = std::make_shared<std::vector<OutputPair>>();
    auto ids = std::make_shared<std::vector<std::uint32_t>>();
    ids->reserve(matched.size());
    // Ids follow first occurrence, so the table's own order never shows.
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> by_hash;
    auto intern = [&](std::span<const std::uint32_t> first, std::span<const std::uint32_t> second) {
      std::vector<std::uint32_t>& bucket = by_hash[full_output_pair_hash(first, second)];
      for (std::uint32_t id : bucket) {
        const OutputPair& known = (*outputs)[id];
        if (std::ranges::equal(known.first.values(), first) && std::ranges::equal(known.second.values(), second)) {
          return id;
        }
      }
      const auto id = static_cast<std::uint32_t>(outputs->size());
      outputs->push_back(OutputPair{OutputBits::from_span(first), OutputBits::from_span(second)});
      bucket.push_back(id);
      return id;
    };
    intern({}, {});
    for (std::size_t s = 0; s < matched.size(); ++s) ids->push_back(intern(matched[s], future[s]));
    return OutputProjection{std::move(outputs), std::move(ids)};
  });
}

std::optional<SharedTiTokenizerOutputCache> SharedTiTokenizerOutputCache::new_with_classify_bytesets(
    const SharedClassifyBytesets& bytesets) {
  const std::uint64_t S =
      bytesets.state_future_words.size() / std::max<std::uint64_t>(bytesets.words_per_terminal_set, 1);
  if (S != bytesets.state_matched_terminal_lists->size() || S != bytesets.state_future_terminal_lists->size() ||
      bytesets.terminal_matching_states->size() != bytesets.terminal_future_states->size()) {
    return std::nullopt;
  }
  SharedTiTokenizerOutputCache cache;
  QUENLOR_INVARIANT(!cache.cell_.is_filled(), "new TI output cache must be empty");
  cache.cell_.get_or_init([&] {
    return std::make_shared<const TiTokenizerOutputData>(
        bytesets.state_matched_terminal_lists, bytesets.state_future_terminal_lists,
        bytesets.terminal_matching_states, bytesets.terminal_future_states);
  });
  return cache;
}

const RelevantPowersetSeeds* SharedTiTokenizerOutputCache::powerset_seeds(const lexer::Tokenizer& tokenizer) const {
  const PowersetSeedsEntry& entry = powerset_seeds_.get_or_init(
      [&] { return PowersetSeedsEntry{&tokenizer, build_relevant_powerset_seeds(tokenizer)}; });
  return entry.tokenizer == &tokenizer ? entry.seeds.get() : nullptr;
}

SharedTiTokenizerOutputData SharedTiTokenizerOutputCache::get(const lexer::Tokenizer& tokenizer) const {
  return cell_.get_or_init(
      [&] { return std::make_shared<const TiTokenizerOutputData>(TiTokenizerOutputData::build(tokenizer)); });
}

}  // namespace quenlor::terminal_dwa::terminal_interchange
