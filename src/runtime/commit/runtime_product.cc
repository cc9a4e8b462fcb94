// Expanding runtime product states before a commit and coalescing uniform
// source states after it; see runtime_product.h.
#include "runtime/commit/runtime_product.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "quenlor/invariant/diagnostics.h"
#include "runtime/switches.h"
#include "runtime/constraint/token_space.h"

namespace quenlor::runtime::commit {
namespace {

using Entries = ParserStateMap::Entries;

constexpr std::uint32_t kNoSource = 0xFFFFFFFF;
// The graph-by-graph matching of coalescing has this many slots; a run with
// more graphs stays in source states.
constexpr std::size_t kMatchSlots = 64;

bool only_empty_accumulators(const ParserGss& stacks) {
  return stacks.all_accs_satisfy([](const glr::DisallowAlternatives& acc) { return acc.is_unguarded(); });
}

// After the last entry whose state is not greater, so that entries under one
// state keep their insertion order.
void insert_sorted(Entries& out, std::uint32_t state, ParserGss stacks) {
  const auto at = std::upper_bound(out.begin(), out.end(), state,
                                   [](std::uint32_t s, const ParserStateMap::Entry& e) { return s < e.first; });
  out.insert(at, ParserStateMap::Entry(state, std::move(stacks)));
}

// The end of the run of entries sharing the state at `begin` (the entries
// are sorted).
Entries::iterator run_end(Entries& entries, Entries::iterator begin) {
  const std::uint32_t state = begin->first;
  return std::partition_point(begin, entries.end(), [&](const ParserStateMap::Entry& e) { return e.first == state; });
}

std::optional<std::uint32_t> offset_state(std::uint32_t o, std::uint32_t s) {
  const std::uint64_t sum = std::uint64_t{o} + s;
  if (sum > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(sum);
}

std::string list_text(const std::vector<std::uint32_t>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(values[i]);
  }
  return out + "]";
}

void restore(ParserStateMap& map, Entries entries) {
  for (ParserStateMap::Entry& entry : entries) map.push_back_unordered(entry.first, std::move(entry.second));
}

// The source states product state `k` stands for, when its offsets lie in
// range and every source has a tokenizer state.
std::optional<std::vector<std::uint32_t>> product_sources(const Constraint& constraint, std::uint32_t o,
                                                          std::uint32_t k) {
  const std::vector<std::uint32_t>& offsets = constraint.static_tables.runtime_product_source_offsets;
  const std::vector<std::uint32_t>& sources = constraint.static_tables.runtime_product_source_states;
  if (std::uint64_t{k} + 1 >= offsets.size()) return std::nullopt;
  const std::uint32_t begin = offsets[k], end = offsets[k + 1];
  if (begin > end || end > sources.size()) return std::nullopt;
  std::vector<std::uint32_t> out(sources.begin() + begin, sources.begin() + end);
  for (std::uint32_t s : out) {
    if (!offset_state(o, s)) return std::nullopt;
  }
  return out;
}

}  // namespace

void expand_runtime_product_states(const Constraint& constraint, ParserStateMap& map, diag::Sink lines) {
  if (constraint.uses_compact_segmented_parser_runtime() || !constraint.static_tables.runtime_source_state_offset) return;
  const std::uint32_t o = *constraint.static_tables.runtime_source_state_offset;
  if (std::none_of(map.begin(), map.end(), [&](const ParserStateMap::Entry& e) { return e.first < o; })) return;
  const std::vector<std::uint32_t>& exact = constraint.static_tables.runtime_product_exact_source_states;
  std::optional<std::uint32_t> exact_state;
  if (!exact.empty() && exact.front() != kNoSource) exact_state = offset_state(o, exact.front());

  Entries entries = map.take_entries();
  Entries out;
  for (auto run = entries.begin(); run != entries.end();) {
    const auto next = run_end(entries, run);
    const std::uint32_t k = run->first;
    const std::optional<std::vector<std::uint32_t>> sources =
        k < o && !(k == 0 && exact_state) ? product_sources(constraint, o, k) : std::nullopt;
    if (k < o && k == 0 && exact_state) {
      for (auto it = run; it != next; ++it) {
        if (lines.on()) {
          lines.line("[quenlor/debug][runtime_product_expand] product=%u exact_source=%u gss=%llu", k, exact.front(),
                     static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(it->second.top().get())));
        }
        insert_sorted(out, *exact_state, std::move(it->second));
      }
    } else if (sources) {
      if (lines.on()) {
        lines.line("[quenlor/debug][runtime_product_expand] product=%u sources=%s alternatives=%zu", k,
                   list_text(*sources).c_str(), static_cast<std::size_t>(next - run));
      }
      for (auto it = run; it != next; ++it) {
        for (std::uint32_t s : *sources) insert_sorted(out, o + s, it->second);
      }
    } else {
      for (auto it = run; it != next; ++it) insert_sorted(out, it->first, std::move(it->second));
    }
    run = next;
  }
  restore(map, std::move(out));
}

void coalesce_uniform_runtime_source_states(const Constraint& constraint, ParserStateMap& map,
                                            diag::Sink lines) {
  if (constraint.uses_compact_segmented_parser_runtime() || !constraint.static_tables.runtime_source_state_offset) return;
  const std::uint32_t o = *constraint.static_tables.runtime_source_state_offset;
  if (std::none_of(map.begin(), map.end(), [&](const ParserStateMap::Entry& e) { return e.first >= o; })) return;
  Entries entries = map.take_entries();
  if (entries.empty() || std::any_of(entries.begin(), entries.end(),
                                     [&](const ParserStateMap::Entry& e) { return e.first < o; })) {
    restore(map, std::move(entries));
    return;
  }

  const auto first_end = run_end(entries, entries.begin());
  const auto h = static_cast<std::size_t>(first_end - entries.begin());
  std::vector<std::uint32_t> sources{entries.front().first - o};
  const auto uniform = [&](Entries::iterator begin, Entries::iterator end) {
    return std::all_of(begin, end, [](const ParserStateMap::Entry& e) { return only_empty_accumulators(e.second); });
  };
  bool ok = h <= kMatchSlots && uniform(entries.begin(), first_end);
  for (auto run = first_end; ok && run != entries.end();) {
    const auto next = run_end(entries, run);
    if (static_cast<std::size_t>(next - run) != h || !uniform(run, next)) {
      ok = false;
      break;
    }
    // Each graph of the run takes one graph of the first run it equals.
    std::vector<bool> matched(h, false);
    for (auto it = run; ok && it != next; ++it) {
      bool found = false;
      for (std::size_t j = 0; j < h && !found; ++j) {
        const ParserGss& candidate = entries[j].second;
        if (matched[j]) continue;
        if (candidate.top().get() == it->second.top().get() || candidate == it->second) {
          matched[j] = true;
          found = true;
        }
      }
      ok = found;
    }
    if (!ok) break;
    sources.push_back(run->first - o);
    run = next;
  }
  const std::optional<std::uint32_t> product =
      ok ? runtime_product_state_for_source_subset(constraint, sources) : std::nullopt;
  if (!product) {
    if (lines.on()) {
      lines.line("[quenlor/debug][runtime_product_keep_source] entries=%zu sources=%s", entries.size(),
                 list_text(sources).c_str());
    }
    restore(map, std::move(entries));
    return;
  }
  if (lines.on()) {
    lines.line("[quenlor/debug][runtime_product_coalesce] sources=%s product=%u alternatives=%zu",
               list_text(sources).c_str(), *product, h);
  }
  entries.erase(first_end, entries.end());
  for (ParserStateMap::Entry& entry : entries) map.push_back_unordered(*product, std::move(entry.second));
}

}  // namespace quenlor::runtime::commit
