#include "quenlor/terminal_dwa/flat_transition_cache.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <vector>

#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/settings.h"
#include <string>

namespace quenlor::terminal_dwa {

namespace {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

std::uint32_t entry(std::span<const std::uint32_t> flat, std::size_t state, std::uint8_t byte) {
  const std::size_t at = state * 256 + byte;
  QUENLOR_INVARIANT(at < flat.size(), "byte-class column read outside the flat transition table");
  return flat[at];
}

}  // namespace

std::vector<base::BitSet> normalize_disallowed_follows(std::size_t group_count, const DisallowedFollows& disallowed) {
  std::vector<base::BitSet> out(group_count, base::BitSet(group_count));
  if (group_count == 0 || disallowed.empty()) return out;
  for (std::size_t g = 0; g < group_count; ++g) {
    const auto it = disallowed.find(static_cast<std::uint32_t>(g));
    if (it == disallowed.end()) continue;
    // Word by word, not member by member: a row of a grammar of 30,000
    // literals names all of them, and setting its wide set one id at a time
    // cost seconds.
    const base::BitSet& row = it->second;
    if (row.len() >= group_count) {
      base::BitSet set = row;
      set.truncate(group_count);
      out[g] = std::move(set);
    } else {
      std::vector<std::uint64_t> words = row.words();
      words.resize(out[g].word_count(), 0);
      std::optional<base::BitSet> set = base::BitSet::from_dense_words(group_count, words);
      QUENLOR_INVARIANT(set.has_value(), "a disallowed-follows row has members outside its domain");
      out[g] = std::move(*set);
    }
  }
  return out;
}

ByteClasses byte_classes_from_column_hashes(std::span<const std::uint32_t> flat, std::size_t m,
                                            const std::array<std::uint64_t, 256>& hashes) {
  std::array<std::uint16_t, 256> order{};
  std::iota(order.begin(), order.end(), std::uint16_t{0});
  std::sort(order.begin(), order.end(), [&](std::uint16_t a, std::uint16_t b) { return hashes[a] < hashes[b]; });
  const auto same_column = [&](std::uint8_t a, std::uint8_t b) {
    for (std::size_t s = 0; s < m; ++s) {
      if (entry(flat, s, a) != entry(flat, s, b)) return false;
    }
    return true;
  };
  return number_equal_columns(order, hashes, same_column, 0);
}

ByteClasses compute_active_physical_byte_classes_from_flat_trans(const lexer::Tokenizer& tokenizer,
                                                                  const base::BitSet& mask,
                                                                  std::span<const std::uint32_t> flat) {
  const std::uint32_t n = tokenizer.num_states();
  QUENLOR_INVARIANT(flat.size() == std::size_t{n} * 256, "flat transition table of the wrong size");
  std::vector<std::uint8_t> active(n, 0);
  for (std::uint32_t s = 0; s < n; ++s) {
    const auto passes = [&](const base::BitSet& set) {
      for (std::uint64_t t : set.iter_ones()) {
        if (t < mask.len() && mask.contains(t)) return true;
      }
      return false;
    };
    active[s] = passes(tokenizer.state_finalizers(s)) || passes(tokenizer.state_futures(s));
  }
  // An inactive state's row is dead on every byte, so columns are told
  // apart (and hashed) over the active states alone.
  std::vector<std::uint32_t> live;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (active[s]) live.push_back(s);
  }
  const auto projected = [&](std::uint32_t s, std::uint8_t b) -> std::uint32_t {
    const std::uint32_t t = flat[std::size_t{s} * 256 + b];
    if (t == kNone) return kNone;
    QUENLOR_INVARIANT(t < n, "flat transition target beyond the tokenizer's states");
    return active[t] ? t : kNone;
  };
  std::array<std::uint64_t, 256> hashes{};
  for (std::uint32_t s : live) {
    for (std::uint32_t b = 0; b < 256; ++b) hashes[b] = hashes[b] * kColumnHashBase + projected(s, static_cast<std::uint8_t>(b));
  }
  ByteClasses classes{};
  std::vector<std::uint8_t> representatives;
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::size_t k = 0;
    for (; k < representatives.size(); ++k) {
      const std::uint8_t r = representatives[k];
      if (hashes[r] != hashes[b]) continue;
      bool same = true;
      for (std::size_t i = 0; i < live.size() && same; ++i) {
        same = projected(live[i], r) == projected(live[i], static_cast<std::uint8_t>(b));
      }
      if (same) break;
    }
    if (k == representatives.size()) representatives.push_back(static_cast<std::uint8_t>(b));
    classes[b] = static_cast<std::uint8_t>(k);
  }
  return classes;
}

SharedFlatTable build_flat_transition_table(const lexer::Tokenizer& tokenizer) {
  return build_flat_transition_table(tokenizer, CoreSettings::read());
}

SharedFlatTable build_flat_transition_table(const lexer::Tokenizer& tokenizer, const CoreSettings& settings) {
  const std::uint64_t max_states = settings.flat_transition_table_max_states;
  const std::uint32_t states = tokenizer.num_states();
  if (states > max_states) {
    fail_compilation_resource_limit("a flat transition table of " + std::to_string(states) +
                                    " tokenizer states is above the limit " + std::to_string(max_states) +
                                    " (QUENLOR_FLAT_TRANSITION_TABLE_MAX_STATES)",
                                    {"QUENLOR_FLAT_TRANSITION_TABLE_MAX_STATES"});
  }
  auto table = std::make_shared<std::vector<std::uint32_t>>(static_cast<std::size_t>(states) * 256);
  for (std::uint32_t s = 0; s < states; ++s) {
    tokenizer.fill_transition_row(s, std::span<std::uint32_t, 256>(table->data() + std::size_t{s} * 256, 256));
  }
  return table;
}

FlatTransitionCache derive_flat_transition_cache(const lexer::Tokenizer& tokenizer, SharedFlatTable flat) {
  const std::uint32_t n = tokenizer.num_states();
  QUENLOR_INVARIANT(flat != nullptr && flat->size() == std::size_t{n} * 256,
                    "flat transition table of the wrong size");
  // power[s] = base^(n-1-s): a column's hash is the sum of target * power.
  std::vector<std::uint64_t> power(n);
  std::uint64_t p = 1;
  for (std::uint32_t s = n; s-- > 0;) {
    power[s] = p;
    p *= kColumnHashBase;
  }
  std::uint64_t empty_column = 0;
  for (std::uint32_t s = 0; s < n; ++s) empty_column = empty_column * kColumnHashBase + kNone;
  std::array<std::uint64_t, 256> hashes;
  hashes.fill(empty_column);
  auto self_loops = std::make_shared<std::vector<base::U8Set>>(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    lexer::TokenizerTransitionsIter it = tokenizer.transitions_from(s);
    while (std::optional<lexer::CharTransition> tr = it.next()) {
      QUENLOR_INVARIANT(std::size_t{s} * 256 + tr->byte < flat->size(), "tokenizer transition outside the flat table");
      hashes[tr->byte] += (std::uint64_t{tr->target} - std::uint64_t{kNone}) * power[s];
      if (tr->target == s) (*self_loops)[s].insert(tr->byte);
    }
  }
  FlatTransitionCache cache;
  cache.byte_classes = byte_classes_from_column_hashes(*flat, n, hashes);
  cache.flat_trans = std::move(flat);
  cache.self_loop_bytes = std::move(self_loops);
  return cache;
}

}  // namespace quenlor::terminal_dwa
