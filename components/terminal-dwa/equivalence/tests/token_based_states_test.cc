// Token-based state equivalence against a brute force that spells every
// trellis node out as text (end state or death, last match positions, the
// rest of the token from the reset state under each follow context), on
// random views, follow rows, vocabularies and reset lists; plus the
// settings and the hashing's own cases.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include <oneapi/tbb/task_arena.h>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/equivalence_analysis/token_based_states.h"
#include "vocab_brute_force.h"

namespace quenlor::terminal_dwa {
namespace token_based_states_test {

namespace ea = equivalence_analysis;
using test_support::ScopedEnv;
using vocab_brute_force::kNone;

struct Fixture {
  TokenizerView view;
  std::vector<std::string> tokens;
  std::vector<std::uint64_t> states;
  std::vector<std::uint64_t> resets;
  std::vector<base::BitSet> rows;
  bool with_rows = false;
};

Fixture random_fixture(std::uint32_t seed) {
  std::mt19937 rng(seed);
  const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  Fixture f;
  const std::uint32_t n = 2 + pick(8);
  const std::uint32_t groups = 1 + pick(4);
  f.view = vocab_brute_force::random_view(pick, n, groups);
  f.with_rows = pick(3) != 0;
  if (f.with_rows) {
    for (std::uint32_t g = 0; g < groups + pick(2); ++g) {
      base::BitSet row(groups);
      for (std::uint32_t h = 0; h < groups; ++h) {
        if (pick(3) == 0) row.set(h);
      }
      f.rows.push_back(std::move(row));
    }
  }
  for (std::size_t t = pick(70); t > 0; --t) {
    std::string token;
    for (std::uint32_t k = pick(7); k > 0; --k) token.push_back(static_cast<char>('a' + pick(5)));
    f.tokens.push_back(token);
  }
  const bool all = pick(2) == 0;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (all || pick(2) == 0) f.states.push_back(s);
  }
  if (f.states.empty()) f.states.push_back(0);
  if (pick(3) == 0) f.states.push_back(f.states[pick(static_cast<std::uint32_t>(f.states.size()))]);
  // One reset per state id: the answer names states, so a state listed
  // twice with two resets could not show two classes.
  std::vector<std::uint64_t> reset_of(n);
  for (std::uint64_t& r : reset_of) r = pick(n);
  for (std::uint64_t s : f.states) f.resets.push_back(reset_of[s]);
  return f;
}

// The definition, with texts instead of hashes.
struct Brute {
  const TokenizerView& view;
  const std::vector<base::BitSet>* rows;

  const base::BitSet* row(std::uint64_t g) const {
    if (rows == nullptr || g >= rows->size() || (*rows)[g].is_empty()) return nullptr;
    return &(*rows)[g];
  }
  std::uint32_t step(std::uint32_t q, char c) const {
    return (*view.flat_trans)[std::size_t{q} * 256 + static_cast<std::uint8_t>(c)];
  }
  std::string node(std::optional<std::uint32_t> end, const std::map<std::uint64_t, std::size_t>& last,
                   const std::string& t, std::uint32_t reset, const base::BitSet* skip) const {
    std::string out = "D";
    if (end) {
      out = "E[";
      for (std::size_t g : view.states[*end].possible_future_group_ids) {
        if (skip == nullptr || !skip->contains(g)) out += std::to_string(g) + ",";
      }
      out += "]";
    }
    std::size_t counted = 0;
    for (const auto& [g, p] : last) {
      if (skip != nullptr && skip->contains(g)) continue;
      out += " " + std::to_string(g) + "@" + std::to_string(p) + "(" +
             (p < t.size() ? suffix(t, p, reset, row(g)) : std::string("END")) + ")";
      ++counted;
    }
    return out + "#" + std::to_string(counted);
  }
  // The rest from position v, read from the reset state while it has a future.
  std::string suffix(const std::string& t, std::size_t v, std::uint32_t reset, const base::BitSet* skip) const {
    std::map<std::uint64_t, std::size_t> last;
    std::uint32_t q = reset;
    bool live = !view.states[q].possible_future_group_ids.empty();
    std::size_t j = v;
    while (live && j < t.size()) {
      const std::uint32_t next = step(q, t[j]);
      if (next == kNone) {
        live = false;
        break;
      }
      q = next;
      for (std::size_t g : view.states[q].finalizers) last[g] = j + 1;
      live = !view.states[q].possible_future_group_ids.empty();
      ++j;
    }
    return node(j == t.size() && live ? std::optional<std::uint32_t>(q) : std::nullopt, last, t, reset, skip);
  }
  std::string top(std::uint32_t x, const std::string& t, std::uint32_t reset, bool initial) const {
    std::map<std::uint64_t, std::size_t> last;
    if (initial) {
      for (std::size_t g : view.states[x].finalizers) last[g] = 0;
    }
    std::optional<std::uint32_t> q = x;
    for (std::size_t j = 0; q && j < t.size(); ++j) {
      const std::uint32_t next = step(*q, t[j]);
      if (next == kNone) {
        q.reset();
        break;
      }
      q = next;
      for (std::size_t g : view.states[*q].finalizers) last[g] = j + 1;
    }
    return node(q, last, t, reset, nullptr);
  }
};

// Positions grouped by their rows over `tokens`.
std::set<std::set<std::size_t>> brute_partition(const Fixture& f, const std::vector<std::string>& tokens,
                                                bool initial, bool resets) {
  Brute brute{f.view, f.with_rows ? &f.rows : nullptr};
  std::map<std::vector<std::string>, std::set<std::size_t>> by_row;
  for (std::size_t i = 0; i < f.states.size(); ++i) {
    std::vector<std::string> row;
    const auto reset = static_cast<std::uint32_t>(resets ? f.resets[i] : f.view.start_state);
    for (const std::string& t : tokens) {
      row.push_back(brute.top(static_cast<std::uint32_t>(f.states[i]), t, reset, initial));
    }
    by_row[row].insert(i);
  }
  std::set<std::set<std::size_t>> out;
  for (auto& [row, members] : by_row) out.insert(members);
  return out;
}

// Positions grouped by the driver's answer; the answer is each class's
// first analysed state.
std::set<std::set<std::size_t>> partition_of(const Fixture& f, const std::vector<std::uint64_t>& mapping) {
  EXPECT_EQ(mapping.size(), f.states.size());
  std::map<std::uint64_t, std::set<std::size_t>> by;
  for (std::size_t i = 0; i < mapping.size(); ++i) by[mapping[i]].insert(i);
  std::set<std::set<std::size_t>> out;
  for (auto& [rep, members] : by) {
    EXPECT_EQ(f.states[*members.begin()], rep);
    out.insert(members);
  }
  return out;
}

std::optional<std::span<const base::BitSet>> rows_of(const Fixture& f) {
  if (!f.with_rows) return std::nullopt;
  return std::span<const base::BitSet>(f.rows);
}

TEST(TokenBasedStates, EveryWrapperGivesTheBruteForcePartition) {
  std::size_t merged = 0;  // fixtures where some states share a class
  std::size_t split = 0;   // and where some are told apart
  for (std::uint32_t seed = 0; seed < 150; ++seed) {
    const Fixture f = random_fixture(seed);
    const auto plain = brute_partition(f, f.tokens, false, false);
    merged += plain.size() < f.states.size() ? 1 : 0;
    split += plain.size() > 1 ? 1 : 0;
    const auto initial = brute_partition(f, f.tokens, true, false);
    const auto reset = brute_partition(f, f.tokens, seed % 2 == 1, true);
    std::map<std::uint32_t, base::BitSet> sparse;
    for (std::size_t g = 0; g < f.rows.size(); ++g) sparse.emplace(static_cast<std::uint32_t>(g), f.rows[g]);
    for (const int threads : {1, 4}) {
      tbb::task_arena arena(threads);
      arena.execute([&] {
        const std::string where = "seed " + std::to_string(seed) + " threads " + std::to_string(threads);
        EXPECT_EQ(partition_of(f, ea::find_state_equivalence_classes_with_disallowed_and_shared_base(
                                       f.view, f.tokens, f.states, rows_of(f), nullptr)),
                  plain)
            << where;
        EXPECT_EQ(partition_of(f, ea::find_state_equivalence_classes_with_disallowed_and_shared_base_with_initial_finalizers(
                                       f.view, f.tokens, f.states, rows_of(f), nullptr)),
                  initial)
            << where;
        for (const std::optional<std::uint64_t> size : {std::optional<std::uint64_t>{}, {0}, {1}, {7}}) {
          EXPECT_EQ(partition_of(f, ea::find_state_equivalence_classes_ex_with_rep_confirmation_and_disallowed_and_shared_base(
                                         f.view, f.tokens, f.states, std::nullopt, size, true, rows_of(f), nullptr)),
                    plain)
              << where << " batch " << size.value_or(250);
        }
        EXPECT_EQ(partition_of(f,
                               ea::find_state_equivalence_classes_ex_with_rep_confirmation_and_disallowed_and_shared_base_with_initial_finalizers(
                                   f.view, f.tokens, f.states, rows_of(f), nullptr)),
                  initial)
            << where;
        if (f.with_rows) {
          EXPECT_EQ(partition_of(f, ea::find_state_equivalence_classes_with_sparse_disallowed_and_raw_transitions_with_initial_finalizers(
                                         f.view, f.tokens, f.states, sparse)),
                    initial)
              << where;
        }
        EXPECT_EQ(partition_of(f, ea::find_state_equivalence_classes_with_state_resets(
                                       f.view, f.tokens, f.states, rows_of(f), f.resets, seed % 2 == 1)),
                  reset)
            << where;
        // A discovery sample splits early and changes nothing.
        ScopedEnv sample("STATE_EQUIV_DISCOVERY_SAMPLE_SIZE", "3");
        EXPECT_EQ(partition_of(f, ea::find_state_equivalence_classes_with_disallowed_and_shared_base(
                                       f.view, f.tokens, f.states, rows_of(f), nullptr)),
                  plain)
            << where << " sampled";
      });
    }
  }
  EXPECT_GT(merged, 40u);
  EXPECT_GT(split, 100u);
}

TEST(TokenBasedStates, BatchLimitReadsOnlyItsBatches) {
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    const Fixture f = random_fixture(seed);
    std::vector<std::string> sorted = f.tokens;
    std::sort(sorted.begin(), sorted.end());
    const std::vector<std::string> first(sorted.begin(), sorted.begin() + std::min<std::size_t>(sorted.size(), 10));
    EXPECT_EQ(partition_of(f, ea::find_state_equivalence_classes_ex_with_rep_confirmation_and_disallowed_and_shared_base(
                                   f.view, f.tokens, f.states, 2, 5, std::nullopt, rows_of(f), nullptr)),
              brute_partition(f, first, false, false))
        << "seed " << seed;
    // No batch at all: one class.
    const auto none = ea::find_state_equivalence_classes_ex_with_rep_confirmation_and_disallowed_and_shared_base(
        f.view, f.tokens, f.states, 0, std::nullopt, std::nullopt, rows_of(f), nullptr);
    EXPECT_EQ(none, std::vector<std::uint64_t>(f.states.size(), f.states[0]));
  }
}

TEST(TokenBasedStates, LargeViewsCompressByteClassesAndSharedBasesServe) {
  // 16,000 states: a ring over 'a' with 'b' back to the start, groups by
  // residue; compressed classes and the raw table agree.
  const std::uint32_t n = 16000;
  TokenizerView view;
  std::vector<std::uint32_t> table(std::size_t{n} * 256, kNone);
  for (std::uint32_t s = 0; s < n; ++s) {
    FlatDfaState st;
    st.finalizers = {s % 3};
    st.possible_future_group_ids = {0, 1, 2};
    view.states.push_back(st);
    table[std::size_t{s} * 256 + 'a'] = (s + 1) % n;
    table[std::size_t{s} * 256 + 'c'] = (s + 1) % n;
    table[std::size_t{s} * 256 + 'b'] = 0;
  }
  view.flat_trans = std::make_shared<const std::vector<std::uint32_t>>(std::move(table));
  const std::vector<std::string> tokens{"a", "ab", "aa", "ca", "b", ""};
  std::vector<std::uint64_t> states;
  for (std::uint64_t s = 0; s < 40; ++s) states.push_back(s);
  const auto compressed =
      ea::find_state_equivalence_classes_with_disallowed_and_shared_base(view, tokens, states, std::nullopt, nullptr);
  ea::TokenBasedStateInput in;
  in.view = &view;
  in.tokens = tokens;
  in.analysed_states = states;
  in.raw_transitions = true;
  EXPECT_EQ(ea::find_state_equivalence_classes_token_based(in), compressed);
  for (std::uint64_t s = 0; s < 40; ++s) EXPECT_EQ(compressed[s], s % 3) << s;
  const vocab_equiv::SharedVocabDfaBase base = vocab_equiv::SharedVocabDfaBase::build_from_dfa(view);
  EXPECT_EQ(ea::find_state_equivalence_classes_with_disallowed_and_shared_base(view, tokens, states, std::nullopt, &base),
            compressed);
}

TEST(TokenBasedStates, SettingsAndSmallCases) {
  {
    ScopedEnv unset("STATE_EQUIV_DISCOVERY_SAMPLE_SIZE", nullptr);
    EXPECT_EQ(ea::discovery_sample_size(5000, 600, StateEquivalenceSettings::read()), 125u);
    EXPECT_EQ(ea::discovery_sample_size(5000, 511, StateEquivalenceSettings::read()), 0u);
    EXPECT_EQ(ea::discovery_sample_size(4095, 600, StateEquivalenceSettings::read()), 0u);
  }
  for (const auto& [value, expected] : std::vector<std::pair<const char*, std::uint64_t>>{
           {"letters", 0}, {"-3", 0}, {" +40 ", 40}, {"+", 0}, {"0", 0}, {"7", 7}}) {
    ScopedEnv set("STATE_EQUIV_DISCOVERY_SAMPLE_SIZE", value);
    EXPECT_EQ(ea::discovery_sample_size(5000, 600, StateEquivalenceSettings::read()), expected) << value;
  }
  // Early stop without confirmation and a class count that keeps shrinking
  // the active list give the same partition as without it.
  const Fixture f = random_fixture(3);
  const auto plain = ea::find_state_equivalence_classes_with_disallowed_and_shared_base(f.view, f.tokens, f.states,
                                                                                       rows_of(f), nullptr);
  for (const char* value : {"TRUE", " true", "yes", "1"}) {
    ScopedEnv stop("STATE_EQUIV_EARLY_STOP", value);
    EXPECT_EQ(ea::find_state_equivalence_classes_with_disallowed_and_shared_base(f.view, f.tokens, f.states,
                                                                                 rows_of(f), nullptr),
              plain)
        << value;
  }
  EXPECT_THROW(ea::find_state_equivalence_classes_with_state_resets(f.view, f.tokens, f.states, std::nullopt,
                                                                    std::vector<std::uint64_t>{0}, false),
               InternalInvariantViolation);
  const std::vector<std::uint64_t> bad(f.states.size(), f.view.states.size());
  EXPECT_THROW(ea::find_state_equivalence_classes_with_state_resets(f.view, f.tokens, f.states, std::nullopt, bad, false),
               InternalInvariantViolation);
  // No tokens: one class; no states: nothing.
  EXPECT_EQ(ea::find_state_equivalence_classes_with_disallowed_and_shared_base(f.view, {}, f.states, std::nullopt, nullptr),
            std::vector<std::uint64_t>(f.states.size(), f.states[0]));
  EXPECT_TRUE(ea::find_state_equivalence_classes_with_disallowed_and_shared_base(f.view, f.tokens, {}, std::nullopt, nullptr)
                  .empty());
  {
    // 3 token bytes from one reset state in one context take 48 bytes.
    const std::vector<std::string> three{"ab", "c"};
    ScopedEnv fits("QUENLOR_STATE_EQUIV_MAX_SUFFIX_HASH_BYTES", "48");
    EXPECT_NO_THROW(ea::find_state_equivalence_classes_with_disallowed_and_shared_base(f.view, three, f.states,
                                                                                      std::nullopt, nullptr));
    ScopedEnv tight("QUENLOR_STATE_EQUIV_MAX_SUFFIX_HASH_BYTES", "47");
    EXPECT_THROW(ea::find_state_equivalence_classes_with_disallowed_and_shared_base(f.view, three, f.states,
                                                                                   std::nullopt, nullptr),
                 CompilationResourceLimit);
  }
  EXPECT_EQ(ea::mapping_to_equivalence_classes(std::vector<std::uint64_t>{4, 7, 9}, std::vector<std::uint64_t>{4, 4, 9}),
            (std::set<std::set<std::uint64_t>>{{4, 7}, {9}}));
}

TEST(TokenBasedStates, FollowContextsAndSuffixHashes) {
  std::map<std::uint32_t, base::BitSet> sparse;
  sparse.emplace(5, base::BitSet::from_sparse_u32(10, std::vector<std::uint32_t>{9}));
  ea::FollowRows rows;
  rows.kind = ea::FollowRows::Kind::Sparse;
  rows.sparse = &sparse;
  EXPECT_EQ(rows.num_groups_hint(), 10u);
  const ea::FollowContextTable empty = ea::FollowContextTable::build(4, ea::FollowRows{});
  EXPECT_EQ(empty.group_context, (std::vector<std::size_t>{0, 0, 0, 0}));
  EXPECT_EQ(empty.num_contexts(), 1u);
  std::vector<base::BitSet> dense{base::BitSet::from_sparse_u32(3, std::vector<std::uint32_t>{1}), base::BitSet(3),
                                   base::BitSet::from_sparse_u32(3, std::vector<std::uint32_t>{1})};
  ea::FollowRows shared;
  shared.dense = std::span<const base::BitSet>(dense);
  const ea::FollowContextTable table = ea::FollowContextTable::build(3, shared);
  EXPECT_EQ(table.group_context, (std::vector<std::size_t>{1, 0, 1}));
  EXPECT_EQ(table.num_contexts(), 2u);
  EXPECT_EQ(ea::fmix128(0), 0);

  // One state that loops on 'a' matching group 0; a reset without future
  // makes every suffix a dead node with no groups.
  TokenizerView view;
  view.states = {FlatDfaState{{0}, {0}}, FlatDfaState{{}, {}}};
  std::vector<std::uint32_t> flat(2 * 256, kNone);
  flat['a'] = 0;
  view.flat_trans = std::make_shared<const std::vector<std::uint32_t>>(flat);
  ea::ClassTransitions tr;
  tr.table = *view.flat_trans;
  for (std::size_t b = 0; b < 256; ++b) tr.byte_to_class[b] = static_cast<std::uint8_t>(b);
  const std::vector<std::uint8_t> has_future{1, 0};
  std::vector<std::int32_t> positions(1, -1);
  std::vector<std::uint64_t> bits(1, 0);
  const auto futures = ea::build_future_group_hashes_by_context(empty, view.states);
  const ea::SuffixHashTables tables{tr, view.states, has_future, empty, futures};
  const ea::TokenSuffixHashes none =
      ea::build_token_suffix_hashes_fused("", 0, tables, positions, bits);
  EXPECT_TRUE(none.hashes.empty());
  const ea::u128 dead = ea::hash_trellis_node_from_positions(std::nullopt, {}, {}, 0, futures[0], empty, nullptr);
  const ea::TokenSuffixHashes from_dead =
      ea::build_token_suffix_hashes_fused("aa", 1, tables, positions, bits);
  EXPECT_EQ(from_dead.hashes, (std::vector<ea::u128>{dead, dead}));
  // From state 0 both suffixes of "aa" end with group 0 last matched at 2,
  // the token's end (a match at 1 is overwritten): one hash.
  const ea::TokenSuffixHashes live =
      ea::build_token_suffix_hashes_fused("aa", 0, tables, positions, bits);
  const std::vector<std::int32_t> at_end{2};
  const std::vector<std::uint64_t> one{1};
  const ea::u128 expected = ea::hash_trellis_node_from_positions(0, at_end, one, 2, futures[0], empty, nullptr);
  EXPECT_EQ(live.hashes, (std::vector<ea::u128>{expected, expected}));
  EXPECT_EQ(positions, std::vector<std::int32_t>{-1});  // the scratch is clean again
  EXPECT_EQ(bits, std::vector<std::uint64_t>{0});
  // A match inside the token needs the child table.
  const std::vector<std::int32_t> inside{1};
  EXPECT_THROW(ea::hash_trellis_node_from_positions(0, inside, one, 2, futures[0], empty, nullptr),
               InternalInvariantViolation);
}

// Every context's suffix hashes, spelled out from the node-hash definition
// by recursion, against the table builder (which shares one hash between
// contexts that agree on a node and may skip contexts nothing reads).
TEST(TokenBasedStates, SuffixHashesOfEveryContextMatchTheDefinition) {
  const auto absorb = [](ea::u128 h, ea::u128 w, std::uint64_t k) { return ea::absorb128(h, w, k); };
  for (std::uint32_t seed = 0; seed < 60; ++seed) {
    const Fixture f = random_fixture(seed);
    if (!f.with_rows) continue;
    std::uint64_t G = f.rows.size();
    for (const FlatDfaState& st : f.view.states) {
      for (std::size_t g : st.finalizers) G = std::max<std::uint64_t>(G, g + 1);
      for (std::size_t g : st.possible_future_group_ids) G = std::max<std::uint64_t>(G, g + 1);
    }
    ea::FollowRows rows;
    rows.dense = std::span<const base::BitSet>(f.rows);
    const ea::FollowContextTable table = ea::FollowContextTable::build(G, rows);
    const auto futures = ea::build_future_group_hashes_by_context(table, f.view.states);
    ea::ClassTransitions tr;
    tr.table = *f.view.flat_trans;
    for (std::size_t b = 0; b < 256; ++b) tr.byte_to_class[b] = static_cast<std::uint8_t>(b);
    std::vector<std::uint8_t> has_future;
    for (const FlatDfaState& st : f.view.states) has_future.push_back(st.possible_future_group_ids.empty() ? 0 : 1);
    std::vector<std::uint8_t> read(table.num_contexts(), 0);
    for (const FlatDfaState& st : f.view.states) {
      for (std::size_t g : st.finalizers) read[table.group_context[g]] = 1;
    }
    std::vector<std::int32_t> positions(G, -1);
    std::vector<std::uint64_t> bits((G + 63) / 64, 0);
    for (const std::string& t : f.tokens) {
      for (std::uint32_t reset : {0u, static_cast<std::uint32_t>(f.view.start_state)}) {
        const std::function<ea::u128(std::size_t, std::size_t)> node = [&](std::size_t v, std::size_t c) {
          std::map<std::uint64_t, std::uint64_t> last;
          std::uint32_t state = reset;
          bool live = has_future[state] != 0;
          std::size_t j = v;
          for (; live && j < t.size(); ++j) {
            const std::uint32_t next = tr.step(state, static_cast<std::uint8_t>(t[j]));
            if (next == kNone) {
              live = false;
              break;
            }
            state = next;
            for (std::size_t g : f.view.states[state].finalizers) last[g] = j + 1;
            live = has_future[state] != 0;
          }
          ea::u128 h = j == t.size() && live ? absorb(0x51A7E00000000001ull, futures[c][state], 0xF070F070F070F070ull)
                                             : ea::kDeadNodeStart;
          std::uint64_t counted = 0;
          for (const auto& [g, p] : last) {
            if (table.contexts[c] != nullptr && table.contexts[c]->contains(g)) continue;
            const ea::u128 child = p < t.size() ? node(p, table.group_context[g]) : ea::kChildAtTokenEnd;
            h = absorb(absorb(absorb(h, g, 0xE001E001E001E001ull), p, 0xE002E002E002E002ull), child,
                       0xE003E003E003E003ull);
            ++counted;
          }
          return absorb(h, counted, 0xEDECEDECEDECEDECull);
        };
        const ea::SuffixHashTables tables{tr, f.view.states, has_future, table, futures};
        const ea::TokenSuffixHashes all = ea::build_token_suffix_hashes_fused(t, reset, tables, positions, bits);
        const ea::TokenSuffixHashes some =
            ea::build_token_suffix_hashes_for_contexts(t, reset, tables, positions, bits, read);
        for (std::size_t c = 0; c < table.num_contexts(); ++c) {
          for (std::size_t v = 0; v < t.size(); ++v) {
            const ea::u128 want = node(v, c);
            EXPECT_TRUE(all.hashes[c * t.size() + v] == want) << "seed " << seed << " token " << t << " context " << c;
            EXPECT_TRUE(some.hashes[c * t.size() + v] == (read[c] != 0 ? want : ea::u128{0})) << "seed " << seed;
          }
        }
      }
    }
  }
}

// Each state's future hash under every context against its definition:
// the hash of the future groups the context's row does not hold. Rows are
// shorter or longer than the groups, dense or sparse over a long range, and
// the groups cross word boundaries; many states share one list.
TEST(TokenBasedStates, FutureHashesUnderEveryContextMatchTheDefinition) {
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    std::mt19937 rng(seed);
    const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    const std::uint32_t groups = 1 + pick(150);
    // Many states repeat an earlier state's list, as a large view's do.
    std::vector<FlatDfaState> states(1 + pick(30));
    for (std::size_t x = 0; x < states.size(); ++x) {
      if (x > 0 && pick(2) == 0) {
        states[x] = states[pick(static_cast<std::uint32_t>(x))];
        continue;
      }
      const std::uint32_t every = 1 + pick(6);
      for (std::uint32_t g = 0; g < groups; ++g) {
        if (pick(every) == 0) states[x].possible_future_group_ids.push_back(g);
      }
    }
    std::vector<base::BitSet> rows;
    for (std::uint32_t r = pick(8); r > 0; --r) {
      const std::uint32_t len = pick(4) == 0 ? 5000 : 1 + pick(groups + 10);
      base::BitSet row(len);
      const std::uint32_t every = len > 1000 ? 200 : 1 + pick(8);
      for (std::uint32_t g = 0; g < len; ++g) {
        if (pick(every) == 0) row.set(g);
      }
      rows.push_back(std::move(row));
    }
    ea::FollowRows follow;
    follow.dense = std::span<const base::BitSet>(rows);
    const ea::FollowContextTable table = ea::FollowContextTable::build(groups, follow);
    const auto futures = ea::build_future_group_hashes_by_context(table, states);
    ASSERT_EQ(futures.size(), table.num_contexts());
    for (std::size_t c = 0; c < table.num_contexts(); ++c) {
      ASSERT_EQ(futures[c].size(), states.size());
      for (std::size_t x = 0; x < states.size(); ++x) {
        std::vector<std::uint64_t> kept;
        for (std::size_t g : states[x].possible_future_group_ids) {
          if (table.contexts[c] == nullptr || !table.contexts[c]->contains(g)) kept.push_back(g);
        }
        ea::u128 want = ea::fmix128(ea::u128{kept.size()} ^ 0xF0C7F0C7F0C7F0C7ull);
        for (std::uint64_t g : kept) want = ea::absorb128(want, g, 0x9E3779B97F4A7C15ull);
        EXPECT_TRUE(futures[c][x] == want) << "seed " << seed << " context " << c << " state " << x;
      }
    }
  }
}

}  // namespace token_based_states_test
}  // namespace quenlor::terminal_dwa
