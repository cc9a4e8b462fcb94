// Depth-2 determinization: for NWAs whose accepted words have at most two
// labels, every state's table of accepted words (length 0 to 2) with their
// weights is filled in reverse topological order; the start states' tables
// are united and laid out as a trie: the root, one state per first label in
// ascending order, and one accepting sink shared by all two-label words.
// The root's transition on a carries the union of every word starting with
// a, so a word's weight is recovered exactly: W ∩ F = F for [a], W ∩ w = w
// for [a, b].
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/inlined_vector.h"
#include "quenlor/invariant/elapsed.h"
#include "automata/switches.h"
#include "quenlor/weight/scoped_cache.h"
#include "quenlor/weighted_automata/determinize.h"
#include "nwa_order.h"

namespace quenlor::weighted_automata {
namespace {

using Word2 = absl::InlinedVector<std::int32_t, 2>;
// Lexicographic by signed label, a prefix before its extensions.
using WordTable = absl::btree_map<Word2, Weight>;
using Clock = std::chrono::steady_clock;

}  // namespace

Expected<DWA, Error> determinize_depth2(const NWA& nwa) {
  const bool profile = DeterminizeSettings::read().profile;
  const auto t0 = Clock::now();
  if (!nwa.is_acyclic()) return Unexpected(Error::compilation("depth-2 weighted determinization supports only acyclic NWAs"));
  check_nwa_ids(nwa, "depth-2 determinization");
  const NwaStates& states = nwa.states();
  const std::vector<std::uint32_t> order = *epsilon_topological_order(states);

  weight::ScopedWeightOpCache cache;
  std::uint64_t contributions = 0, max_state_words = 0;
  std::vector<WordTable> tables(states.size());
  absl::btree_map<Word2, absl::InlinedVector<Weight, 4>> collector;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const NWAState& s = states[*it];
    collector.clear();
    if (s.final_weight) collector[Word2{}].push_back(*s.final_weight);
    for (const NwaEdge& e : s.epsilons) {
      for (const auto& [word, w] : tables[e.target]) {
        ++contributions;
        Weight x = cache.intersection(e.weight, w);
        if (!x.is_empty()) collector[word].push_back(std::move(x));
      }
    }
    for (const auto& [label, edges] : s.transitions) {
      for (const NwaEdge& e : edges) {
        for (const auto& [word, w] : tables[e.target]) {
          if (word.size() < 2) ++contributions;
          Weight x = cache.intersection(e.weight, w);
          if (x.is_empty()) continue;
          if (word.size() >= 2) {
            return Unexpected(Error::compilation("depth-2 determinization received an accepted path deeper than two labels"));
          }
          Word2 longer;
          longer.push_back(label);
          longer.insert(longer.end(), word.begin(), word.end());
          collector[longer].push_back(std::move(x));
        }
      }
    }
    WordTable& table = tables[*it];
    for (const auto& [word, ws] : collector) {
      Weight u = Weight::union_all(ws);
      if (!u.is_empty()) table.emplace(word, std::move(u));
    }
    max_state_words = std::max<std::uint64_t>(max_state_words, table.size());
  }
  const auto t1 = Clock::now();

  WordTable accepted;
  for (std::uint32_t start : nwa.start_states()) {
    for (const auto& [word, w] : tables[start]) {
      if (w.is_empty()) continue;
      auto [slot, fresh] = accepted.try_emplace(word, w);
      if (!fresh) slot->second = slot->second.union_with(w);
    }
  }
  tables.clear();
  const auto t2 = Clock::now();

  struct FirstLabel {
    Weight one = Weight::empty();
    std::map<std::int32_t, Weight> second;
  };
  Weight root = Weight::empty();
  std::map<std::int32_t, FirstLabel> trie;
  for (const auto& [word, w] : accepted) {
    if (word.empty()) {
      root = w;
    } else if (word.size() == 1) {
      FirstLabel& f = trie[word[0]];
      f.one = f.one.union_with(w);
    } else {
      auto [slot, fresh] = trie[word[0]].second.try_emplace(word[1], w);
      if (!fresh) slot->second = slot->second.union_with(w);
    }
  }
  DWA dwa;
  if (!root.is_empty()) dwa.set_final_weight(0, root);
  std::optional<std::uint32_t> sink;
  for (const auto& [a, f] : trie) {
    std::vector<const Weight*> parts{&f.one};
    for (const auto& [b, w] : f.second) parts.push_back(&w);
    const std::uint32_t state = dwa.add_state();
    dwa.add_transition(0, a, state, Weight::union_all(parts));
    if (!f.one.is_empty()) dwa.set_final_weight(state, f.one);
    if (f.second.empty()) continue;
    if (!sink) {
      sink = dwa.add_state();
      dwa.set_final_weight(*sink, Weight::all());
    }
    for (const auto& [b, w] : f.second) dwa.add_transition(state, b, *sink, w);
  }
  const auto t3 = Clock::now();
  if (profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][determinize_depth2] nwa_states=%zu dp_word_contributions=%llu max_state_words=%llu "
                 "accepted_words=%zu intersection_cache_entries=%zu dp_ms=%.3f start_merge_ms=%.3f build_ms=%.3f "
                 "total_ms=%.3f\n",
                 states.size(), static_cast<unsigned long long>(contributions),
                 static_cast<unsigned long long>(max_state_words), accepted.size(), cache.intersection_entries(),
                 ms_between(t0, t1), ms_between(t1, t2), ms_between(t2, t3), ms_between(t0, t3));
  }
  return dwa;
}

}  // namespace quenlor::weighted_automata
