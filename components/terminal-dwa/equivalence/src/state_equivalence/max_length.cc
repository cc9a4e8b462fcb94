// The max-length pass: raw tokenizer states that no token tells apart.
//
// A state's label is its matched and still-possible terminals under the
// relevant-terminal mask and whether any byte transition leaves it. Stable
// mode refines the label partition over one representative byte per active
// byte class until it is stable (by Hopcroft), so states agree along
// strings of every length; k-bounded mode asks the bounded search for
// strings of at most the longest token. Only the query states (the initial map's representatives,
// else every state) are answered; the answer is lifted through the initial
// map. Tokenizers with epsilon moves are judged by their closures (nfa).
#include <algorithm>
#include <numeric>

#include <absl/container/flat_hash_map.h>
#include <oneapi/tbb/parallel_for.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/state_equivalence/kbounded.h"
#include "quenlor/terminal_dwa/state_equivalence/passes.h"

namespace quenlor::terminal_dwa::max_length {

namespace {

std::vector<std::size_t> filtered_terminals(std::span<const std::uint32_t> terminals,
                                            std::optional<TerminalMask> mask) {
  std::vector<std::size_t> out;
  for (std::uint32_t t : terminals) {
    if (!mask || terminal_passes(*mask, t)) out.push_back(t);
  }
  return out;
}

template <typename F>
void parallel_states(std::size_t n, F&& body) {
  fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1024), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t s = r.begin(); s != r.end(); ++s) body(static_cast<std::uint32_t>(s));
  });
}

}  // namespace

ByteClasses compute_byte_classes(const lexer::Tokenizer& tokenizer) {
  // Column hashes group the bytes; a second pass confirms every byte's
  // column against its group's first byte and, on a collision, splits the
  // groups row by row instead. Ids follow the smallest byte of a class.
  const std::uint32_t n = tokenizer.num_states();
  std::array<std::uint32_t, 256> row{};
  std::array<std::uint64_t, 256> hash{};
  for (std::uint32_t s = 0; s < n; ++s) {
    tokenizer.fill_transition_row(s, row);
    for (int b = 0; b < 256; ++b) hash[b] = hash[b] * kColumnHashBase + row[b];
  }
  std::array<std::uint16_t, 256> cls{}, leader{};
  {
    absl::flat_hash_map<std::uint64_t, std::uint16_t> ids;
    for (int b = 0; b < 256; ++b) {
      const auto [it, fresh] = ids.try_emplace(hash[b], static_cast<std::uint16_t>(ids.size()));
      cls[b] = it->second;
      if (fresh) leader[it->second] = static_cast<std::uint16_t>(b);
    }
  }
  bool confirmed = true;
  for (std::uint32_t s = 0; s < n && confirmed; ++s) {
    tokenizer.fill_transition_row(s, row);
    for (int b = 0; b < 256 && confirmed; ++b) confirmed = row[b] == row[leader[cls[b]]];
  }
  if (!confirmed) {
    cls.fill(0);
    std::array<std::uint16_t, 256> order;
    for (std::uint32_t s = 0; s < n; ++s) {
      tokenizer.fill_transition_row(s, row);
      std::iota(order.begin(), order.end(), 0);
      std::sort(order.begin(), order.end(), [&](std::uint16_t a, std::uint16_t b) {
        return std::tie(cls[a], row[a], a) < std::tie(cls[b], row[b], b);
      });
      std::array<std::uint16_t, 256> next{};
      std::uint16_t id = 0;
      for (std::size_t i = 0; i < 256; ++i) {
        const std::uint16_t b = order[i];
        if (i > 0 && (cls[b] != cls[order[i - 1]] || row[b] != row[order[i - 1]])) ++id;
        next[b] = id;
      }
      cls = next;
    }
  }
  ByteClasses out{};
  std::array<int, 256> renumber;
  renumber.fill(-1);
  int used = 0;
  for (int b = 0; b < 256; ++b) {
    if (renumber[cls[b]] < 0) renumber[cls[b]] = used++;
    out[b] = static_cast<std::uint8_t>(renumber[cls[b]]);
  }
  return out;
}

ManyToOneIdMap compute_state_map(const lexer::Tokenizer& tokenizer, const MaxLengthStatistic& statistic,
                                 const ManyToOneIdMap* initial, std::optional<TerminalMask> relevant_terminals,
                                 bool kbounded, const TokenizerView* prebuilt_view, const ByteClasses* byte_classes) {
  if (tokenizer.has_epsilon_transitions()) {
    return nfa::compute_state_map(tokenizer, statistic, relevant_terminals, initial, kbounded,
                                  statistic.max_token_len);
  }
  const std::uint32_t n = tokenizer.num_states();
  std::vector<std::size_t> query;
  if (initial) {
    if (initial->representative_original_ids.empty()) {
      ManyToOneIdMap copy;
      copy.original_to_internal = initial->original_to_internal;
      copy.internal_to_originals = initial->internal_to_originals;
      return copy;
    }
    query.assign(initial->representative_original_ids.begin(), initial->representative_original_ids.end());
  } else {
    if (n == 0) return identity_state_map(0);
    query.resize(n);
    std::iota(query.begin(), query.end(), std::size_t{0});
  }
  for (std::size_t q : query) QUENLOR_INVARIANT(q < n, "max-length query state out of range");
  const ByteClasses classes = byte_classes ? *byte_classes : compute_byte_classes(tokenizer);

  std::vector<std::size_t> representatives;
  if (kbounded) {
    std::optional<TokenizerView> own;
    if (!prebuilt_view) {
      own = relevant_terminals ? FlatDfa::from_tokenizer_filtered(tokenizer, *relevant_terminals)
                               : FlatDfa::from_tokenizer(tokenizer);
    }
    const TokenizerView& view = prebuilt_view ? *prebuilt_view : *own;
    representatives = find_state_equivalence_classes_kbounded(view, query,
                                                              {.k = statistic.max_token_len,
                                                               .group_filter = relevant_terminals,
                                                               .active_bytes = &statistic.byte_present,
                                                               .byte_classes = &classes,
                                                               .mode_label = "pipeline_kbounded"});
  } else {
    const std::vector<std::uint8_t> reps = active_byte_representatives(&statistic.byte_present, &classes);
    std::vector<std::vector<std::size_t>> fin(n), fut(n);
    std::vector<std::uint8_t> any(n, 0);
    parallel_states(n, [&](std::uint32_t s) {
      fin[s] = filtered_terminals(tokenizer.matched_terminals_iter(s), relevant_terminals);
    });
    parallel_states(n, [&](std::uint32_t s) {
      fut[s] = filtered_terminals(tokenizer.possible_future_terminals_iter(s), relevant_terminals);
    });
    parallel_states(n, [&](std::uint32_t s) { any[s] = tokenizer.transitions_from(s).next().has_value(); });
    LabelPartition current = initial_label_partition(fin, fut, any);
    if (!reps.empty() && current.block_count != n) {
      // The fixpoint of the signature iterations (label, then per byte the
      // target's class or none) is the coarsest stable refinement of the
      // labels; Hopcroft reaches it without one round per distinguishing
      // length, which a long chain of states would make quadratic.
      const ActiveTransitionTable table = build_active_transition_table(tokenizer, reps);
      RawRelevantEdges edges;
      edges.offsets.reserve(std::size_t{n} + 1);
      edges.offsets.push_back(0);
      for (std::uint32_t s = 0; s < n; ++s) {
        for (std::size_t j = 0; j < reps.size(); ++j) {
          const std::uint32_t t = table.targets[std::size_t{s} * reps.size() + j];
          if (t == kNoState) continue;
          edges.labels.push_back(reps[j]);
          edges.targets.push_back(t);
        }
        edges.offsets.push_back(static_cast<std::uint32_t>(edges.targets.size()));
      }
      current.labels = hopcroft_refine_sparse(current.labels, edges);
      current.block_count = std::size_t{*std::max_element(current.labels.begin(), current.labels.end())} + 1;
    }
    std::vector<std::size_t> first(current.block_count, ~std::size_t{0});
    std::vector<std::size_t> rep_of(n);
    for (std::uint32_t s = 0; s < n; ++s) {
      std::size_t& f = first[current.labels[s]];
      if (f == ~std::size_t{0}) f = s;
      rep_of[s] = f;
    }
    representatives.reserve(query.size());
    for (std::size_t q : query) representatives.push_back(rep_of[q]);
  }
  return build_state_map_from_subset_representatives(query, representatives, n, initial);
}

}  // namespace quenlor::terminal_dwa::max_length
