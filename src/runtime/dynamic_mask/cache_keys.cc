// Building, comparing and copying result-cache keys (see the header).
#include "runtime/dynamic_mask/cache_keys.h"

#include <algorithm>
#include <bit>
#include <span>
#include <vector>

#include "quenlor/glr/parser/step.h"
#include "runtime/dynamic_mask/entry.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_mask {
namespace {

using artifact::DynamicMaskLexerStateKey;
using Tag = DynamicMaskLexerStateKey::Tag;

struct KeyHasher {
  std::uint64_t h = 0;
  void add(std::uint64_t x) { h = (x ^ std::rotl(h, 5)) * 0x517CC1B727220A95ull; }
};

// Accumulators in iteration order: key first, then the terminal list; a
// sequence that ends first is smaller. Both empty are equal.
int cmp_terminals_disallowed(const glr::TerminalsDisallowed& a, const glr::TerminalsDisallowed& b) {
  const auto pa = a.pairs();
  const auto pb = b.pairs();
  // Pairs are ascending (state, terminal), so comparing the pair sequences
  // group by group is comparing keys, then terminal lists.
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < pa.size() && j < pb.size()) {
    if (pa[i].first != pb[j].first) return pa[i].first < pb[j].first ? -1 : 1;
    const std::uint32_t key = pa[i].first;
    while (i < pa.size() && j < pb.size() && pa[i].first == key && pb[j].first == key) {
      if (pa[i].second != pb[j].second) return pa[i].second < pb[j].second ? -1 : 1;
      ++i;
      ++j;
    }
    const bool a_more = i < pa.size() && pa[i].first == key;
    const bool b_more = j < pb.size() && pb[j].first == key;
    if (a_more != b_more) return a_more ? 1 : -1;
  }
  if (i < pa.size()) return 1;
  if (j < pb.size()) return -1;
  return 0;
}

int cmp_paths(const DynamicMaskLookupScratch& s, const TransientPath& a, const TransientPath& b) {
  const std::span<const std::uint32_t> va(s.values.data() + a.start, a.end - a.start);
  const std::span<const std::uint32_t> vb(s.values.data() + b.start, b.end - b.start);
  if (std::lexicographical_compare(va.begin(), va.end(), vb.begin(), vb.end())) return -1;
  if (std::lexicographical_compare(vb.begin(), vb.end(), va.begin(), va.end())) return 1;
  return cmp_terminals_disallowed(a.accumulator, b.accumulator);
}

int cmp_transient_entries(const DynamicMaskLookupScratch& s, const TransientEntry& a, const TransientEntry& b) {
  const auto three = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if (int c = three(static_cast<int>(a.key.tag), static_cast<int>(b.key.tag))) return c;
  if (int c = three(a.key.first, b.key.first)) return c;
  if (a.key.tag == Tag::TerminalObservation || a.key.tag == Tag::VirtualDenseProjection) {
    if (int c = three(a.key.second, b.key.second)) return c;
  }
  if (a.key.tag != Tag::Exact && a.key.tag != Tag::RecursiveExact) {
    if (int c = three(a.key.initial, b.key.initial)) return c;
  }
  for (std::uint32_t i = a.start, j = b.start; i < a.end || j < b.end; ++i, ++j) {
    if (i == a.end) return -1;
    if (j == b.end) return 1;
    if (int c = cmp_paths(s, s.paths[i], s.paths[j])) return c;
  }
  return 0;
}

bool same_accumulator(const glr::TerminalsDisallowed& acc,
                      const std::vector<artifact::DynamicMaskKeyAccumulatorEntry>& stored) {
  std::size_t index = 0;
  bool equal = true;
  acc.for_each_group([&](std::uint32_t key, glr::TerminalSetRef terminals) {
    if (!equal) return;
    if (index >= stored.size() || stored[index].key != key || stored[index].terminals.size() != terminals.size()) {
      equal = false;
      return;
    }
    for (std::size_t t = 0; t < terminals.size(); ++t) {
      if (stored[index].terminals[t] != terminals[t]) equal = false;
    }
    ++index;
  });
  return equal && index == stored.size();
}

}  // namespace

bool DynamicMaskLookupScratch::matches_state(const artifact::DynamicMaskStateKey& stored) const {
  if (stored.size() != entries.size()) return false;
  for (std::size_t e = 0; e < entries.size(); ++e) {
    const TransientEntry& entry = entries[e];
    const artifact::DynamicMaskStateKeyEntry& other = stored[e];
    if (!(entry.key == other.lexer) || other.paths.size() != entry.end - entry.start) return false;
    for (std::uint32_t p = entry.start; p < entry.end; ++p) {
      const TransientPath& path = paths[p];
      const artifact::DynamicMaskKeyPath& stored_path = other.paths[p - entry.start];
      if (stored_path.values.size() != path.end - path.start ||
          !std::equal(stored_path.values.begin(), stored_path.values.end(), values.begin() + path.start) ||
          !same_accumulator(path.accumulator, stored_path.accumulator)) {
        return false;
      }
    }
  }
  return true;
}

artifact::DynamicMaskStateKey DynamicMaskLookupScratch::to_owned_state_key() const {
  artifact::DynamicMaskStateKey out;
  out.reserve(entries.size());
  for (const TransientEntry& entry : entries) {
    artifact::DynamicMaskStateKeyEntry owned{entry.key, {}};
    for (std::uint32_t p = entry.start; p < entry.end; ++p) {
      const TransientPath& path = paths[p];
      artifact::DynamicMaskKeyPath owned_path;
      owned_path.values.assign(values.begin() + path.start, values.begin() + path.end);
      path.accumulator.for_each_group([&](std::uint32_t key, glr::TerminalSetRef terminals) {
        artifact::DynamicMaskKeyAccumulatorEntry acc{key, {}};
        for (std::size_t t = 0; t < terminals.size(); ++t) acc.terminals.push_back(terminals[t]);
        owned_path.accumulator.push_back(std::move(acc));
      });
      owned.paths.push_back(std::move(owned_path));
    }
    out.push_back(std::move(owned));
  }
  return out;
}

std::optional<DynamicMaskLookupQuery> dynamic_mask_lookup_query_for_vocab(const Constraint& constraint,
                                                                          const ParserStateMap& parser_states,
                                                                          const artifact::DynamicMaskVocab& vocab,
                                                                          bool observation_classes, bool recursive) {
  // The lexer side, coarsest first: the terminal's observation class when the
  // stacks admit one terminal alone and carry no accumulator (states of one
  // class make equal masks then), else the mask state when a mask tokenizer
  // is installed (state 0 stays apart as the initial state), else the
  // tokenizer state itself. Finer keys only cost hits, never correctness.
  const lexer::Tokenizer& tokenizer = *constraint.tokenizer;
  const artifact::DynamicMaskVocab::TerminalObservationClasses& observation = vocab.terminal_observation_classes();
  const bool observe =
      observation_classes && !observation.empty() && constraint.table.table && !tokenizer.has_virtual_runtime();
  const auto observation_key = [&](std::uint32_t k, const ParserGss& graph) -> std::optional<DynamicMaskLexerStateKey> {
    if (const std::optional<std::uint32_t> ignore = constraint.ignore_terminal) {
      if (tokenizer.state_finalizers(k).contains(*ignore) || tokenizer.state_futures(k).contains(*ignore)) {
        return std::nullopt;
      }
    }
    const glr::GLRTable& table = *constraint.table.table;
    const base::BitSet admitted =
        glr::stack_admissible_terminals(table, graph, base::BitSet::all(table.num_terminals));
    if (admitted.count_ones() != 1) return std::nullopt;
    const auto t = static_cast<std::uint32_t>(*admitted.iter_ones().begin());
    const auto it = std::lower_bound(observation.begin(), observation.end(), t,
                                     [](const auto& entry, std::uint32_t x) { return entry.first < x; });
    if (it == observation.end() || it->first != t || k >= it->second->size() || (*it->second)[k] == 0) {
      return std::nullopt;
    }
    return DynamicMaskLexerStateKey::terminal_observation(t, (*it->second)[k], k == 0);
  };
  const bool projected = vocab.mask_tokenizer() != nullptr;
  // A virtual runtime's projection answers a lexer state as the runtime
  // does for every token the walk reads, so a record's facts key by their
  // mask states too: a counted lexeme's record then names one state for
  // every count the projection shares, where each count is a new runtime
  // state.
  const bool project_records =
      projected && (vocab.virtual_repeat_projections() != nullptr || vocab.virtual_residual_projections() != nullptr);
  // A record naming a state the projection does not answer (a composition's
  // tokenizer numbers each child's runtimes its own way) leaves the mask
  // unkeyed: its walk answers it.
  bool unkeyable = false;
  const auto key_record = [&](const glr::TerminalsDisallowed& record) {
    if (!project_records || record.kind() == glr::TerminalsDisallowed::Kind::Empty) return record;
    std::vector<glr::StateTerminal> pairs(record.pairs().begin(), record.pairs().end());
    for (glr::StateTerminal& pair : pairs) {
      const std::optional<std::uint32_t> mask_state = vocab.find_mask_runtime_state(pair.first);
      if (!mask_state) {
        unkeyable = true;
        return record;
      }
      pair.first = *mask_state;
    }
    return glr::TerminalsDisallowed::from_pairs(std::move(pairs));
  };
  DynamicMaskLookupQuery query;
  DynamicMaskLookupScratch& s = query.scratch;
  std::size_t budget = kLookupPathBudget;
  for (const auto& [k, graph] : parser_states) {
    if (graph.max_depth() > kLookupMaxDepth) return std::nullopt;
    const std::uint32_t first_path = static_cast<std::uint32_t>(s.paths.size());
    std::size_t count = 0;
    const bool complete =
        graph.for_each_stack_top_first_bounded(budget, [&](std::span<const std::uint32_t> values,
                                                           const glr::DisallowAlternatives& acc) {
          // A stack with several alternative records is a path per record:
          // the walk makes a root of each, and so must the key.
          const std::uint32_t start = static_cast<std::uint32_t>(s.values.size());
          s.values.insert(s.values.end(), values.begin(), values.end());
          const std::uint32_t end = static_cast<std::uint32_t>(s.values.size());
          for (const glr::TerminalsDisallowed& record : acc.records()) {
            s.paths.push_back(TransientPath{key_record(record), start, end});
            ++count;
          }
        });
    if (!complete || count > budget || unkeyable) return std::nullopt;
    std::sort(s.paths.begin() + first_path, s.paths.end(),
              [&](const TransientPath& a, const TransientPath& b) { return cmp_paths(s, a, b) < 0; });
    std::optional<DynamicMaskLexerStateKey> key;
    if (recursive) key = DynamicMaskLexerStateKey{DynamicMaskLexerStateKey::Tag::RecursiveExact, k, 0, false};
    if (!key && observe && std::all_of(s.paths.begin() + first_path, s.paths.end(),
                               [](const TransientPath& p) { return p.accumulator.len() == 0; })) {
      key = observation_key(k, graph);
    }
    if (!key) {
      key = projected ? DynamicMaskLexerStateKey::mask_projection(vocab.mask_runtime_state(k), k == 0)
                      : DynamicMaskLexerStateKey::exact(k);
    }
    s.entries.push_back(TransientEntry{*key, first_path,
                                       static_cast<std::uint32_t>(s.paths.size())});
    budget -= count;
  }
  std::sort(s.entries.begin(), s.entries.end(),
            [&](const TransientEntry& a, const TransientEntry& b) { return cmp_transient_entries(s, a, b) < 0; });
  s.entries.erase(std::unique(s.entries.begin(), s.entries.end(),
                              [&](const TransientEntry& a, const TransientEntry& b) {
                                return cmp_transient_entries(s, a, b) == 0;
                              }),
                  s.entries.end());
  if (s.entries.empty()) return query;
  KeyHasher h;
  h.add(s.entries.size());
  for (const TransientEntry& entry : s.entries) {
    h.add(static_cast<std::uint64_t>(entry.key.tag));
    h.add(entry.key.first);
    h.add(entry.key.second);
    h.add(entry.key.initial);
    h.add(entry.end - entry.start);
    for (std::uint32_t p = entry.start; p < entry.end; ++p) {
      const TransientPath& path = s.paths[p];
      h.add(path.end - path.start);
      for (std::uint32_t v = path.start; v < path.end; ++v) h.add(s.values[v]);
      h.add(path.accumulator.len());
      path.accumulator.for_each_group([&](std::uint32_t key, glr::TerminalSetRef terminals) {
        h.add(key);
        h.add(terminals.size());
        for (std::size_t t = 0; t < terminals.size(); ++t) h.add(terminals[t]);
      });
    }
  }
  query.hash = h.h;
  return query;
}

bool dynamic_mask_state_has_cached_result(const Constraint& constraint, const ParserStateMap& parser_states,
                                          bool observation_classes) {
  Expected<const artifact::DynamicMaskVocab*, std::string> vocab = runtime_dynamic_mask_vocab(constraint);
  if (!vocab) return false;
  std::optional<DynamicMaskLookupQuery> query =
      dynamic_mask_lookup_query_for_vocab(constraint, parser_states, **vocab, observation_classes);
  if (!query) return false;
  return (*vocab)->mask_cache()->has_cached_mask_with_predicate(
      query->hash, [&](const artifact::DynamicMaskStateKey& stored) { return query->scratch.matches_state(stored); });
}

}  // namespace quenlor::runtime::dynamic_mask
