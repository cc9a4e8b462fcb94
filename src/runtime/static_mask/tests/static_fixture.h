// Hand-assembled static constraints for the mask-road tests: a random
// parser DWA with default and domain edges, finals, top-accept weights, TSID
// maps and seed tables, random stack graphs with disallowed-terminal guards,
// and the reference that reads every stack on its own over plain token sets.
#pragma once

#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "runtime/state/constraint_state.h"
#include "runtime/static_mask/mask_queue.h"
#include "runtime/static_mask/packed/packed_dense_masks.h"
#include "runtime/static_mask/tables/static_tables.h"

namespace quenlor::runtime::static_mask::fixture {

using weight::Weight;
using weighted_automata::DWA;

constexpr std::uint32_t kTokens = 150;  // internal tokens: three words
constexpr std::uint32_t kTsids = 4;
constexpr std::uint32_t kTokenizerStates = 5;
constexpr std::uint32_t kLexerStates = 3;
constexpr std::uint32_t kTerminals = 4;
constexpr std::uint32_t kValues = 8;  // stack values; some beyond every label

// Every mask queue mode.
inline constexpr MaskQueueMode kModes[] = {MaskQueueMode::Target, MaskQueueMode::Depth, MaskQueueMode::DepthMerge,
                                           MaskQueueMode::DepthBatch4};

using Bits = std::vector<bool>;

inline Bits bits_of(const Words& words) {
  Bits out(kTokens);
  for (std::uint32_t t = 0; t < kTokens; ++t) out[t] = t / 64 < words.size() && ((words[t / 64] >> (t % 64)) & 1);
  return out;
}

inline Words random_words(std::mt19937& rng, int density_percent) {
  Words w((kTokens + 63) / 64, 0);
  for (std::uint32_t t = 0; t < kTokens; ++t) {
    if (static_cast<int>(rng() % 100) < density_percent) w[t / 64] |= std::uint64_t{1} << (t % 64);
  }
  return w;
}

inline Weight random_weight(std::mt19937& rng) {
  if (rng() % 7 == 0) return Weight::all();
  std::vector<std::pair<std::uint32_t, weight::TokenSet>> pairs;
  for (std::uint32_t tsid = 0; tsid < kTsids; ++tsid) {
    if (rng() % 4 == 0) continue;
    std::vector<weight::U32Range> ranges;
    std::uint32_t at = rng() % 20;
    while (at < kTokens + 10) {
      const std::uint32_t len = rng() % 30;
      ranges.push_back({at, at + len});
      at += len + 1 + rng() % 40;
    }
    pairs.emplace_back(tsid, weight::TokenSet::from_ranges(ranges));
  }
  return Weight::from_per_tsid_token_sets(std::move(pairs));
}

struct RawStack {
  std::vector<std::uint32_t> values;  // bottom first
  glr::DisallowAlternatives guards;
};

struct Fixture {
  StaticMaskTables tables;
  std::vector<std::pair<std::uint32_t, std::vector<RawStack>>> entries;
  ParserStateMap states;
};

inline Fixture random_fixture(std::mt19937& rng, std::uint32_t dwa_states) {
  Fixture f;
  StaticMaskTables& t = f.tables;
  auto dwa = std::make_shared<DWA>();
  for (std::uint32_t s = 1; s < dwa_states; ++s) dwa->add_state();
  const std::uint32_t labels = kValues - 2;  // values 6 and 7 have no edge of their own
  for (std::uint32_t s = 0; s < dwa_states; ++s) {
    for (std::int32_t label = 0; label < static_cast<std::int32_t>(labels) + 2; ++label) {
      if (rng() % 3 != 0) continue;
      // Labels 6 and 7 stand for the two domain classes.
      dwa->add_transition(s, label, rng() % dwa_states, random_weight(rng));
    }
    if (rng() % 3 == 0) dwa->add_transition(s, kDefaultLabel, rng() % dwa_states, random_weight(rng));
    if (rng() % 2 == 0) dwa->set_final_weight(s, random_weight(rng));
  }
  t.parser_dwa = dwa;
  t.parser_state_domain_labels.assign(kValues, kNoDomainLabel);
  for (std::uint32_t v = 0; v < kValues; ++v) {
    if (rng() % 3 == 0) t.parser_state_domain_labels[v] = static_cast<std::int32_t>(labels + rng() % 2);
  }
  switch (rng() % 3) {
    case 0: break;
    case 1: t.parser_start_final_override = Weight::empty(); break;
    default: t.parser_start_final_override = random_weight(rng);
  }
  for (std::uint32_t v = 0; v < kValues; ++v) {
    if (rng() % 3 == 0) t.parser_top_accept[static_cast<std::int32_t>(v)] = random_weight(rng);
    if (rng() % 4 == 0) t.parser_top_accept_parts[static_cast<std::int32_t>(v)] = {random_weight(rng), random_weight(rng)};
  }
  if (rng() % 2 == 0) t.parser_top_accept[kDefaultLabel] = random_weight(rng);

  // Tokenizer state 4 has no TSID; state 2 has two.
  t.state_to_internal_tsid = {0, 1, 0, 3};
  if (rng() % 2 == 0) {
    t.state_internal_tsid_offsets = {0, 1, 2, 4, 5, 5};
    t.state_internal_tsids = {2, 1, 0, 3, 3};
  }
  t.internal_token_dense_words = (kTokens + 63) / 64;
  t.seed_universe_dense = std::make_shared<const Words>(random_words(rng, 90));
  t.static_exclusion_state = {0, 1, 0};
  for (std::uint32_t es = 0; es < 2; ++es) {
    for (std::uint32_t g = 0; g < kTerminals; ++g) {
      if (rng() % 4 != 0) t.seed_terminal_dense[{es, g}] = std::make_shared<const Words>(random_words(rng, 30));
    }
  }
  // Dense rows for some of the final weights' sets.
  for (const auto& state : dwa->states) {
    if (!state.final_weight || state.final_weight->is_full() || rng() % 2 == 0) continue;
    for (std::uint32_t tsid = 0; tsid < kTsids; ++tsid) {
      if (const weight::SharedTokenSet* set = state.final_weight->token_set_for_tsid_ref(tsid)) {
        t.weight_token_dense_masks[set->get()] =
            dense_words_from_runtime_token_set(RuntimeTokenSetRef::SharedSet{set->get()}, t.internal_token_dense_words);
      }
    }
  }

  auto random_record = [&] {
    std::vector<glr::StateTerminal> pairs;
    for (std::uint32_t i = 0, n = rng() % 3; i < n; ++i) pairs.emplace_back(rng() % kLexerStates, rng() % kTerminals);
    return glr::TerminalsDisallowed::from_pairs(std::move(pairs));
  };
  for (std::uint32_t ts = 0; ts < kTokenizerStates; ++ts) {
    if (rng() % 4 == 0) continue;
    std::vector<RawStack> stacks;
    std::vector<ParserGss::Stack> for_graph;
    for (std::uint32_t i = 0, n = 1 + rng() % 4; i < n; ++i) {
      RawStack s;
      for (std::uint32_t k = 0, len = rng() % 6; k < len; ++k) s.values.push_back(rng() % kValues);
      std::vector<glr::TerminalsDisallowed> records{random_record()};
      if (rng() % 3 == 0) records.push_back(random_record());
      s.guards = glr::DisallowAlternatives::from_records(std::move(records));
      for_graph.emplace_back(s.values, s.guards);
      stacks.push_back(std::move(s));
    }
    f.states.insert(ts, ParserGss::from_stacks(for_graph));
    f.entries.emplace_back(ts, std::move(stacks));
  }
  return f;
}

// The packed form of the fixture's DWA with a dense row for every token set
// (the rebuild keeps only the wide ones); with `poison` every row holds all
// tokens, so a walk that reads the rows shows it.
inline void pack_with_rows_for_every_set(StaticMaskTables& t, bool poison) {
  auto built = weighted_automata::PackedRuntimeDwa::from_dwa(*t.parser_dwa);
  if (!built) throw std::runtime_error(built.error());
  t.packed_parser_dwa = std::make_shared<const weighted_automata::PackedRuntimeDwa>(std::move(*built));
  const auto& dwa = *t.packed_parser_dwa;
  const std::size_t words = (kTokens + 63) / 64;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint64_t>>> rows;
  for (std::uint32_t id = 0; id < dwa.token_set_count(); ++id) {
    const auto view = dwa.token_set(id);
    if (!view) continue;
    std::vector<std::uint64_t> row(words, poison ? ~std::uint64_t{0} : 0);
    if (!poison) fill_dense_words_from_runtime_token_set(row, RuntimeTokenSetRef::from_packed(*view));
    rows.emplace_back(id, std::move(row));
  }
  auto cache = assemble_packed_dwa_dense_masks(std::move(rows), dwa.token_set_count(), words);
  if (!cache) throw std::runtime_error(cache.error());
  t.packed_dwa_token_dense_masks = std::move(*cache);
}

// Every stack read on its own, top first, over plain token sets.
inline Bits reference_internal(const Fixture& f) {
  const StaticMaskTables& t = f.tables;
  const DWA& dwa = *t.parser_dwa;
  auto set_of = [](const Weight& w, std::uint32_t tsid) {
    Bits out(kTokens, w.is_full());
    if (!w.is_full()) {
      if (const weight::SharedTokenSet* set = w.token_set_for_tsid_ref(tsid)) {
        for (const weight::U32Range& r : (*set)->ranges()) {
          for (std::uint64_t x = r.start; x <= r.end && x < kTokens; ++x) out[x] = true;
        }
      }
    }
    return out;
  };
  auto final_of = [&](std::uint32_t s) -> std::optional<Weight> {
    if (s == dwa.start_state && t.parser_start_final_override) {
      if (t.parser_start_final_override->is_empty()) return std::nullopt;
      return t.parser_start_final_override;
    }
    return dwa.states[s].final_weight;
  };
  Bits out(kTokens);
  auto add = [&](const Bits& allowed, const Weight& w, std::uint32_t tsid) {
    const Bits set = set_of(w, tsid);
    for (std::uint32_t x = 0; x < kTokens; ++x) out[x] = out[x] || (allowed[x] && set[x]);
  };
  const Bits universe = bits_of(*t.seed_universe_dense);
  for (const auto& [ts, stacks] : f.entries) {
    for (const RawStack& stack : stacks) {
      // The stack lives while one record lets it.
      Bits seed(kTokens);
      for (const glr::TerminalsDisallowed& record : stack.guards.records()) {
        Bits blocked(kTokens);
        for (const auto& [ls, g] : record.pairs()) {
          auto it = t.seed_terminal_dense.find({t.static_exclusion_state[ls], g});
          if (it == t.seed_terminal_dense.end()) continue;
          const Bits row = bits_of(*it->second);
          for (std::uint32_t x = 0; x < kTokens; ++x) blocked[x] = blocked[x] || row[x];
        }
        for (std::uint32_t x = 0; x < kTokens; ++x) seed[x] = seed[x] || (universe[x] && !blocked[x]);
      }
      const std::vector<std::uint32_t> top_first(stack.values.rbegin(), stack.values.rend());
      for (std::uint32_t tsid : t.tsids_for_tokenizer_state(ts)) {
        Bits allowed = seed;
        std::uint32_t s = dwa.start_state;
        for (std::size_t i = 0;; ++i) {
          if (const auto fw = final_of(s)) add(allowed, *fw, tsid);
          if (i == top_first.size()) break;
          const std::uint32_t v = top_first[i];
          if (i == 0) {
            auto accept = t.parser_top_accept.find(static_cast<std::int32_t>(v));
            if (accept == t.parser_top_accept.end()) accept = t.parser_top_accept.find(kDefaultLabel);
            if (accept != t.parser_top_accept.end()) add(allowed, accept->second, tsid);
            auto parts = t.parser_top_accept_parts.find(static_cast<std::int32_t>(v));
            if (parts == t.parser_top_accept_parts.end()) parts = t.parser_top_accept_parts.find(kDefaultLabel);
            if (parts != t.parser_top_accept_parts.end()) {
              for (const Weight& w : parts->second) add(allowed, w, tsid);
            }
          }
          const auto& row = dwa.states[s].transitions.view();
          auto edge = row.find(static_cast<std::int32_t>(v));
          if (edge == row.end() && t.parser_state_domain_labels[v] != kNoDomainLabel) {
            edge = row.find(t.parser_state_domain_labels[v]);
          }
          if (edge == row.end()) edge = row.find(kDefaultLabel);
          if (edge == row.end()) break;
          const Bits w = set_of(edge->second.weight, tsid);
          for (std::uint32_t x = 0; x < kTokens; ++x) allowed[x] = allowed[x] && w[x];
          s = edge->second.target;
        }
      }
    }
  }
  return out;
}

}  // namespace quenlor::runtime::static_mask::fixture
