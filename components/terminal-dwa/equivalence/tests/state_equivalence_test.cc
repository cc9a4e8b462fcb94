// Tokenizer-state equivalence: the state maps, the bounded search, each pass
// against a brute-force search for a distinguishing byte string over small
// random tokenizers, and the pipeline's pass lists, records and stops.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <random>
#include <set>

#include <oneapi/tbb/task_arena.h>

#include "captured_stderr.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/relevant_powerset.h"
#include "quenlor/terminal_dwa/state_equivalence/kbounded.h"
#include "quenlor/terminal_dwa/state_equivalence/pipeline.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"

namespace quenlor::terminal_dwa {
namespace state_equivalence_test {

using lexer::Expr;
using lexer::Tokenizer;
using test_support::ScopedEnv;
using K = StateEquivalencePassKind;
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr std::size_t kNever = ~std::size_t{0};

// A deterministic machine for the reference: per state a label and a
// successor per byte (kNone: dead). Dead has a label of its own.
struct Machine {
  std::vector<std::vector<std::uint64_t>> labels;
  std::vector<std::array<std::uint32_t, 256>> next;
};

// The length of the shortest string over `bytes` that leads `a` and `b` to
// different labels (the empty string counts when `compare_root`), or kNever.
std::size_t distinguishing_length(const Machine& m, const std::vector<std::uint8_t>& bytes, std::uint32_t a,
                                  std::uint32_t b, bool compare_root) {
  const auto label = [&](std::uint32_t x) { return x == kNone ? std::vector<std::uint64_t>{~0ull} : m.labels[x]; };
  // Without the root's comparison the root pair may be met again deeper.
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
  if (compare_root) seen.insert({a, b});
  std::deque<std::tuple<std::uint32_t, std::uint32_t, std::size_t>> queue{{a, b, 0}};
  while (!queue.empty()) {
    const auto [x, y, d] = queue.front();
    queue.pop_front();
    if ((d > 0 || compare_root) && label(x) != label(y)) return d;
    for (std::uint8_t byte : bytes) {
      const std::uint32_t nx = x == kNone ? kNone : m.next[x][byte], ny = y == kNone ? kNone : m.next[y][byte];
      if (seen.insert({nx, ny}).second) queue.emplace_back(nx, ny, d + 1);
    }
  }
  return kNever;
}

bool passes(const std::vector<std::uint8_t>* mask, std::uint64_t t) { return !mask || (t < mask->size() && (*mask)[t]); }

std::vector<std::uint64_t> observation(const Tokenizer& tk, std::span<const std::uint32_t> states,
                                       const std::vector<std::uint8_t>* mask) {
  std::set<std::uint64_t> fin, fut;
  for (std::uint32_t s : states) {
    for (std::uint32_t t : tk.matched_terminals_iter(s)) {
      if (passes(mask, t)) fin.insert(t);
    }
    for (std::uint32_t t : tk.possible_future_terminals_iter(s)) {
      if (passes(mask, t)) fut.insert(t);
    }
  }
  std::vector<std::uint64_t> out(fin.begin(), fin.end());
  out.push_back(~1ull);
  out.insert(out.end(), fut.begin(), fut.end());
  return out;
}

// The raw tokenizer: masked observations and, with `any`, whether some byte
// leaves the state. `active`, when given, cuts edges that leave or enter a
// state outside it.
Machine raw_machine(const Tokenizer& tk, const std::vector<std::uint8_t>* mask, bool any,
                    const std::vector<std::uint8_t>* active) {
  Machine m;
  for (std::uint32_t s = 0; s < tk.num_states(); ++s) {
    const std::uint32_t one[] = {s};
    m.labels.push_back(observation(tk, one, mask));
    std::array<std::uint32_t, 256> row;
    tk.fill_transition_row(s, row);
    if (any) m.labels.back().push_back(std::any_of(row.begin(), row.end(), [](std::uint32_t t) { return t != kNone; }));
    if (active) {
      for (std::uint32_t& t : row) {
        if (!(*active)[s] || (t != kNone && !(*active)[t])) t = kNone;
      }
    }
    m.next.push_back(row);
  }
  return m;
}

Machine view_machine(const TokenizerView& view, bool any) {
  Machine m;
  for (std::size_t s = 0; s < view.states.size(); ++s) {
    std::vector<std::uint64_t> label(view.states[s].finalizers.begin(), view.states[s].finalizers.end());
    label.push_back(~1ull);
    label.insert(label.end(), view.states[s].possible_future_group_ids.begin(),
                 view.states[s].possible_future_group_ids.end());
    std::array<std::uint32_t, 256> row;
    std::copy_n(view.flat_trans->begin() + s * 256, 256, row.begin());
    if (any) label.push_back(std::any_of(row.begin(), row.end(), [](std::uint32_t t) { return t != kNone; }));
    m.labels.push_back(std::move(label));
    m.next.push_back(row);
  }
  return m;
}

// Epsilon-closed configurations (projected onto the active raw states);
// `of[s]` is raw state s's configuration.
struct ConfigMachine {
  Machine machine;
  std::vector<std::uint32_t> of;
};

ConfigMachine config_machine(const Tokenizer& tk, const std::vector<std::uint8_t>* mask) {
  std::optional<std::vector<std::uint8_t>> active;
  if (mask) active = active_raw_states(tk, *mask);
  const auto close = [&](const std::vector<std::uint32_t>& set) {
    std::set<std::uint32_t> out;
    for (std::uint32_t s : set) {
      for (std::uint32_t m : tk.singleton_epsilon_closure(s)) {
        if (!active || (*active)[m]) out.insert(m);
      }
    }
    return std::vector<std::uint32_t>(out.begin(), out.end());
  };
  ConfigMachine cm;
  std::map<std::vector<std::uint32_t>, std::uint32_t> ids;
  std::vector<std::vector<std::uint32_t>> configs;
  const auto intern = [&](std::vector<std::uint32_t> c) -> std::uint32_t {
    if (c.empty()) return kNone;
    const auto [it, fresh] = ids.try_emplace(c, static_cast<std::uint32_t>(configs.size()));
    if (fresh) configs.push_back(std::move(c));
    return it->second;
  };
  for (std::uint32_t s = 0; s < tk.num_states(); ++s) cm.of.push_back(intern(close({s})));
  for (std::size_t c = 0; c < configs.size(); ++c) {
    const std::vector<std::uint32_t> members = configs[c];
    cm.machine.labels.push_back(observation(tk, members, mask));
    std::array<std::uint32_t, 256> row;
    for (int b = 0; b < 256; ++b) {
      std::vector<std::uint32_t> step;
      for (std::uint32_t m : members) {
        if (auto t = tk.step(m, static_cast<std::uint8_t>(b))) step.push_back(*t);
      }
      row[b] = intern(close(step));
    }
    cm.machine.next.push_back(row);
  }
  return cm;
}

std::vector<std::uint8_t> present_bytes(const MaxLengthStatistic& statistic) {
  std::vector<std::uint8_t> out;
  for (int b = 0; b < 256; ++b) {
    if (statistic.byte_present[b]) out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

std::uint32_t class_of(const ManyToOneIdMap& map, std::uint32_t s) { return map.original_to_internal.at(s); }

// Two states share a class exactly when `equivalent` says so; every state
// is mapped and each class is represented by a member.
template <typename Equivalent>
void expect_classes(const ManyToOneIdMap& map, std::uint32_t n, Equivalent&& equivalent, const std::string& where) {
  ASSERT_EQ(map.original_to_internal.size(), n) << where;
  for (std::uint32_t c = 0; c < map.num_classes(); ++c) {
    ASSERT_EQ(class_of(map, map.representative_original_ids[c]), c) << where;
  }
  for (std::uint32_t a = 0; a < n; ++a) {
    ASSERT_LT(class_of(map, a), map.num_classes()) << where;
    for (std::uint32_t b = a + 1; b < n; ++b) {
      ASSERT_EQ(class_of(map, a) == class_of(map, b), equivalent(a, b)) << where << " states " << a << ", " << b;
    }
  }
}

bool finer_or_equal(const ManyToOneIdMap& fine, const ManyToOneIdMap& coarse) {
  for (std::uint32_t a = 0; a < fine.original_to_internal.size(); ++a) {
    for (std::uint32_t b = a + 1; b < fine.original_to_internal.size(); ++b) {
      if (class_of(fine, a) == class_of(fine, b) && class_of(coarse, a) != class_of(coarse, b)) return false;
    }
  }
  return true;
}

bool same_classes(const ManyToOneIdMap& a, const ManyToOneIdMap& b) {
  return same_partition(a.original_to_internal, b.original_to_internal);
}

// A random partition of n states into at most 3 + n / 3 classes.
ManyToOneIdMap random_map(std::uint32_t n, std::mt19937& rng) {
  std::vector<std::uint32_t> forward(n);
  const std::uint32_t k = 3 + n / 3;
  for (auto& c : forward) c = static_cast<std::uint32_t>(rng() % k);
  return ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(forward), k)
      .fill_unmapped_with_new_class();
}

ManyToOneIdMap without_empty_classes(ManyToOneIdMap map) {
  std::vector<std::uint32_t> renumber(map.num_classes(), kNone);
  std::uint32_t next = 0;
  for (std::uint32_t c = 0; c < map.num_classes(); ++c) {
    if (!map.internal_to_originals[c].empty()) renumber[c] = next++;
  }
  std::vector<std::uint32_t> forward = map.original_to_internal;
  for (auto& c : forward) c = renumber[c];
  return ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(forward), next);
}

struct Fixture {
  Tokenizer tk;
  vocab::Vocab vocab;
  MaxLengthStatistic statistic;
  std::vector<std::uint8_t> mask;
};

Fixture random_fixture(std::uint32_t seed, bool epsilon) {
  using namespace quenlor::terminal_dwa::testing;
  const RandomTerminalGrammar g = random_terminal_grammar(seed, seed % 5 == 0);
  Tokenizer tk = naive_test_tokenizer(g.exprs, epsilon);
  vocab::Vocab vocab = random_token_vocab(seed, 1 + seed % 40);
  const MaxLengthStatistic statistic = *max_length::cached_statistic(vocab);
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> mask(g.num_terminals() - (seed % 3 == 0 ? 1 : 0));
  for (auto& m : mask) m = rng() % 3 != 0;
  return {std::move(tk), std::move(vocab), statistic, std::move(mask)};
}

// A fixture's unbounded relevant powerset and the prebuilt form the
// worklist reads, whose spans borrow it.
struct PrebuiltFixture {
  RelevantPowersetView view;
  std::vector<std::uint32_t> outputs;
  PrebuiltSparsePowerset powerset() const {
    return {*view.raw_to_config, *view.configurations, outputs, view.edge_offsets, view.edges};
  }
};

PrebuiltFixture prebuilt_powerset(const Fixture& fx, std::optional<TerminalMask> mask) {
  PrebuiltFixture out{std::get<RelevantPowersetView>(try_build_relevant_powerset_view(
                          fx.tk, fx.statistic.byte_present, mask, nullptr, RelevantPowersetBudget::unbounded())),
                      {}};
  out.outputs = powerset_output_class_ids(out.view.states);
  return out;
}

// ---- Maps and statistic.

TEST(StateMaps, IdentityLiftsStatisticAndBytes) {
  EXPECT_EQ(identity_state_map(0), ManyToOneIdMap{});
  const ManyToOneIdMap three = identity_state_map(3);
  EXPECT_EQ(three.original_to_internal, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(three.representative_original_ids, (std::vector<std::uint32_t>{0, 1, 2}));

  const std::vector<std::size_t> states{5, 7, 2}, reps{5, 5, 2};
  const ManyToOneIdMap lifted = build_state_map_from_subset_representatives(states, reps, 8, nullptr);
  EXPECT_EQ(lifted.original_to_internal, (std::vector<std::uint32_t>{kNone, kNone, 1, kNone, kNone, 0, kNone, 0}));
  EXPECT_EQ(lifted.internal_to_originals, (std::vector<std::vector<std::uint32_t>>{{5, 7}, {2}}));
  EXPECT_EQ(lifted.representative_original_ids, (std::vector<std::uint32_t>{5, 2}));
  // Through an initial map {0,5} {1,7} {2} {3,4,6} of representatives 5, 7,
  // 2, 3: the unqueried class {3,4,6} stays unmapped.
  const ManyToOneIdMap initial = ManyToOneIdMap::from_original_to_internal_with_representatives(
      {0, 1, 2, 3, 3, 0, 3, 1}, 4, {5, 7, 2, 3});
  const ManyToOneIdMap through = build_state_map_from_subset_representatives(states, reps, 8, &initial);
  EXPECT_EQ(through.original_to_internal, (std::vector<std::uint32_t>{0, 0, 1, kNone, kNone, 0, kNone, 0}));
  EXPECT_EQ(through.internal_to_originals, (std::vector<std::vector<std::uint32_t>>{{0, 1, 5, 7}, {2}}));
  EXPECT_EQ(through.representative_original_ids, (std::vector<std::uint32_t>{5, 2}));

  for (const std::vector<std::string>& tokens : {std::vector<std::string>{}, std::vector<std::string>{""}}) {
    const MaxLengthStatistic empty = *max_length::cached_statistic(testing::vocab_of_tokens(tokens));
    EXPECT_EQ(empty, MaxLengthStatistic{});
  }
  const vocab::Vocab v = testing::vocab_of_tokens({"ab", "\xff", "cab"});
  const auto first = max_length::cached_statistic(v);
  EXPECT_EQ(first, max_length::cached_statistic(v));  // served from the cache
  EXPECT_EQ(first->max_token_len, 3u);
  EXPECT_EQ(present_bytes(*first), (std::vector<std::uint8_t>{'a', 'b', 'c', 0xff}));

  // Classes {a b c} {everything else}: one representative each, the
  // smallest marked byte; a class without a marked byte gives none.
  ByteClasses classes{};
  classes.fill(1);
  classes['a'] = classes['b'] = classes['c'] = 0;
  BytePresence mask{};
  mask['b'] = mask['c'] = true;
  EXPECT_EQ(active_byte_representatives(&mask, &classes), (std::vector<std::uint8_t>{'b'}));
  mask[7] = true;
  EXPECT_EQ(active_byte_representatives(&mask, &classes), (std::vector<std::uint8_t>{'b', 7}));
  EXPECT_EQ(active_byte_representatives(&mask, nullptr), (std::vector<std::uint8_t>{7, 'b', 'c'}));
  EXPECT_EQ(active_byte_representatives(nullptr, nullptr).size(), 256u);
}

TEST(StateMaps, CandidatesPartitionsAndClassAssembly) {
  const ManyToOneIdMap initial =
      ManyToOneIdMap::from_original_to_internal_with_representatives({kNone, kNone, 0, kNone, 0, kNone}, 1, {4});
  ManyToOneIdMap with_gap = initial;
  with_gap.internal_to_originals = {{4, 2, 9}, {12}};  // members beyond n drop; {12} forms no block
  const CandidatePartition p = candidate_partition(6, &with_gap);
  EXPECT_EQ(p.blocks, (std::vector<std::vector<std::uint32_t>>{{4, 2}, {0}, {1}, {3}, {5}}));
  EXPECT_EQ(p.representatives, (std::vector<std::uint32_t>{4, 0, 1, 3, 5}));
  EXPECT_EQ(p.block_of, (std::vector<std::uint64_t>{1, 2, 0, 3, 0, 4}));
  // Whatever the labels, 4 and 2 stay together.
  const ManyToOneIdMap built = build_state_map(p.blocks, p.representatives, std::vector<std::uint32_t>{3, 0, 1, 2, 4}, 6);
  EXPECT_EQ(class_of(built, 4), class_of(built, 2));
  EXPECT_EQ(built.representative_original_ids[class_of(built, 2)], 4u);

  const ManyToOneIdMap m =
      build_state_map({{0}, {1, 2}, {3}}, std::vector<std::uint32_t>{0, 1, 3}, std::vector<std::uint32_t>{7, 3, 7}, 4);
  EXPECT_EQ(m.internal_to_originals, (std::vector<std::vector<std::uint32_t>>{{0, 3}, {1, 2}}));
  EXPECT_EQ(m.representative_original_ids, (std::vector<std::uint32_t>{0, 1}));

  for (const auto& [a, b, same] : std::vector<std::tuple<std::vector<std::uint32_t>, std::vector<std::uint32_t>, bool>>{
           {{0, 0, 1}, {5, 5, 2}, true}, {{0, 0, 1}, {5, 6, 2}, false}, {{0, 1}, {0, 1, 2}, false}, {{}, {}, true}}) {
    EXPECT_EQ(same_partition(a, b), same);
    EXPECT_EQ(same_candidate_partition(a, b), same);
  }
  EXPECT_FALSE(same_partition(LabelPartition{{0, 0, 1}, 2}, LabelPartition{{0, 0, 1}, 3}));
  EXPECT_TRUE(same_partition(LabelPartition{{1, 1, 0}, 2}, LabelPartition{{0, 0, 1}, 2}));
  EXPECT_FALSE(same_partition(LabelPartition{{0, 2, 1}, 2}, LabelPartition{{0, 0, 1}, 2}));
}

// ---- Every pass against the brute force.

TEST(StateEquivalence, PassesMergeExactlyWhatNoStringTellsApart) {
  std::size_t merged_somewhere = 0, bounded_coarser = 0, checked = 0;
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    const Fixture fx = random_fixture(seed, false);
    const Tokenizer& tk = fx.tk;
    const std::uint32_t n = tk.num_states();
    const std::vector<std::uint8_t> bytes = present_bytes(fx.statistic);
    const std::size_t k = fx.statistic.max_token_len;
    std::mt19937 rng(seed + 100);
    const ManyToOneIdMap initial = without_empty_classes(random_map(n, rng));
    // Byte classes: equal columns exactly, numbered by smallest byte.
    const std::vector<std::uint32_t> columns = testing::naive_flat_table(tk);
    const ByteClasses classes = max_length::compute_byte_classes(tk);
    EXPECT_EQ(classes[0], 0u);
    for (int a = 0; a < 256; ++a) {
      for (int b = a + 1; b < 256; b += 7) {
        bool equal = true;
        for (std::uint32_t st = 0; st < n && equal; ++st) equal = columns[st * 256 + a] == columns[st * 256 + b];
        ASSERT_EQ(classes[a] == classes[b], equal) << seed << " bytes " << a << ", " << b;
      }
    }
    for (bool masked : {false, true}) {
      const std::vector<std::uint8_t>* mp = masked ? &fx.mask : nullptr;
      const std::optional<TerminalMask> m = masked ? std::optional<TerminalMask>(fx.mask) : std::nullopt;
      const std::string tag = "seed " + std::to_string(seed) + (masked ? " masked" : "");
      const Machine raw = raw_machine(tk, mp, true, nullptr);
      const TokenizerView view = masked ? FlatDfa::from_tokenizer_filtered(tk, fx.mask) : FlatDfa::from_tokenizer(tk);
      const Machine flat = view_machine(view, true);

      const ManyToOneIdMap stable = max_length::compute_state_map(tk, fx.statistic, nullptr, m, false, nullptr, nullptr);
      expect_classes(stable, n, [&](std::uint32_t a, std::uint32_t b) {
        return distinguishing_length(raw, bytes, a, b, true) == kNever;
      }, tag + " stable");
      const ManyToOneIdMap bounded = max_length::compute_state_map(tk, fx.statistic, nullptr, m, true, nullptr, nullptr);
      expect_classes(bounded, n, [&](std::uint32_t a, std::uint32_t b) {
        const std::size_t d = distinguishing_length(flat, bytes, a, b, true);
        return d == kNever || d > k;
      }, tag + " k-bounded");
      EXPECT_TRUE(finer_or_equal(stable, bounded)) << tag;
      bounded_coarser += bounded.num_classes() < stable.num_classes();
      merged_somewhere += stable.num_classes() < n;

      // From an initial map: its classes stay whole and merge when their
      // representatives cannot be told apart.
      const ManyToOneIdMap lifted = max_length::compute_state_map(tk, fx.statistic, &initial, m, false, nullptr, nullptr);
      EXPECT_TRUE(finer_or_equal(initial, lifted)) << tag;
      expect_classes(lifted, n, [&](std::uint32_t a, std::uint32_t b) {
        const std::uint32_t ra = initial.representative_original_ids[class_of(initial, a)];
        const std::uint32_t rb = initial.representative_original_ids[class_of(initial, b)];
        return distinguishing_length(raw, bytes, ra, rb, true) == kNever;
      }, tag + " lifted");

      // Restricted observation on the view: with congruence the stable
      // classes of (lists, any transition), and a congruence; without it
      // the root's own observation is not compared.
      const ManyToOneIdMap congruent =
          restricted_observation::compute_state_map(view, fx.statistic.byte_present, nullptr, nullptr, true);
      expect_classes(congruent, n, [&](std::uint32_t a, std::uint32_t b) {
        return distinguishing_length(flat, bytes, a, b, true) == kNever;
      }, tag + " restricted congruent");
      EXPECT_TRUE(view.is_relevant_byte_congruent(congruent, fx.statistic.byte_present)) << tag;
      const Machine lists_only = view_machine(view, false);
      const ManyToOneIdMap loose =
          restricted_observation::compute_state_map(view, fx.statistic.byte_present, nullptr, nullptr, false);
      expect_classes(loose, n, [&](std::uint32_t a, std::uint32_t b) {
        return distinguishing_length(lists_only, bytes, a, b, false) == kNever;
      }, tag + " restricted loose");
      // Hopcroft and the signature rounds give the same maps, numbering
      // included, with and without a map to start from.
      for (const ManyToOneIdMap* start : {static_cast<const ManyToOneIdMap*>(nullptr), &initial}) {
        for (bool congruence : {false, true}) {
          const ManyToOneIdMap fast =
              restricted_observation::compute_state_map(view, fx.statistic.byte_present, start, nullptr, congruence);
          ScopedEnv rounds("QUENLOR_RESTRICTED_OBSERVATION_SIGNATURE_ROUNDS", "");
          EXPECT_EQ(fast, restricted_observation::compute_state_map(view, fx.statistic.byte_present, start, nullptr,
                                                                    congruence))
              << tag << (start ? " from a map" : "") << (congruence ? " congruent" : " loose");
        }
      }

      // The raw variant: masked observations, edges between active-language
      // states only; Hopcroft and signature rounds give one partition.
      std::vector<std::uint8_t> groups = masked ? fx.mask : std::vector<std::uint8_t>(tk.num_terminals(), 1);
      const std::vector<std::uint8_t> active = active_raw_states(tk, groups);
      const Machine cut = raw_machine(tk, &groups, false, &active);
      const std::vector<std::uint32_t> table = testing::naive_flat_table(tk);
      const auto hopcroft = compute_state_map_raw(tk, table, groups, fx.statistic.byte_present, {});
      ASSERT_TRUE(hopcroft) << tag;
      expect_classes(hopcroft->state_map, n, [&](std::uint32_t a, std::uint32_t b) {
        return distinguishing_length(cut, bytes, a, b, true) == kNever;
      }, tag + " raw restricted");
      EXPECT_EQ(hopcroft->signature_rounds, 0u);
      ScopedEnv rounds("QUENLOR_RAW_RESTRICTED_SIGNATURE_REFINE", "");
      const auto signature = compute_state_map_raw(tk, table, groups, fx.statistic.byte_present,
                                                   {hopcroft->observation_labels, hopcroft->label_representatives});
      ASSERT_TRUE(signature) << tag;
      EXPECT_TRUE(same_classes(signature->state_map, hopcroft->state_map)) << tag;
      EXPECT_GE(signature->signature_rounds, 1u);
      checked += 7;
    }
  }
  EXPECT_GE(merged_somewhere, 10u);
  EXPECT_GE(bounded_coarser, 1u);
  EXPECT_EQ(checked, 40u * 2 * 7);
}

TEST(StateEquivalence, NfaMapsJudgeClosures) {
  std::size_t merged = 0;
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    const Fixture fx = random_fixture(seed, true);
    const Tokenizer& tk = fx.tk;
    ASSERT_TRUE(tk.has_epsilon_transitions());
    const std::uint32_t n = tk.num_states();
    const std::vector<std::uint8_t> bytes = present_bytes(fx.statistic);
    const std::size_t k = fx.statistic.max_token_len;
    std::mt19937 rng(seed + 200);
    const ManyToOneIdMap initial = without_empty_classes(random_map(n, rng));
    for (bool masked : {false, true}) {
      const std::vector<std::uint8_t>* mp = masked ? &fx.mask : nullptr;
      const std::optional<TerminalMask> m = masked ? std::optional<TerminalMask>(fx.mask) : std::nullopt;
      const std::string tag = "seed " + std::to_string(seed) + (masked ? " masked" : "");
      const ConfigMachine cm = config_machine(tk, mp);
      const auto config_length = [&](std::uint32_t a, std::uint32_t b) {
        return distinguishing_length(cm.machine, bytes, cm.of[a], cm.of[b], true);
      };
      const ManyToOneIdMap exact = nfa::compute_state_map(tk, fx.statistic, m, nullptr, false, 0);
      expect_classes(exact, n, [&](std::uint32_t a, std::uint32_t b) { return config_length(a, b) == kNever; },
                     tag + " exact");
      const ManyToOneIdMap bounded = max_length::compute_state_map(tk, fx.statistic, nullptr, m, true, nullptr, nullptr);
      expect_classes(bounded, n, [&](std::uint32_t a, std::uint32_t b) {
        const std::size_t d = config_length(a, b);
        return d == kNever || d > k;
      }, tag + " k-bounded");
      EXPECT_TRUE(finer_or_equal(exact, bounded)) << tag;
      EXPECT_EQ(max_length::compute_state_map(tk, fx.statistic, nullptr, m, false, nullptr, nullptr), exact) << tag;
      merged += exact.num_classes() < n;

      const ManyToOneIdMap lifted = nfa::compute_state_map(tk, fx.statistic, m, &initial, false, 0);
      EXPECT_TRUE(finer_or_equal(initial, lifted)) << tag;
      expect_classes(lifted, n, [&](std::uint32_t a, std::uint32_t b) {
        return config_length(initial.representative_original_ids[class_of(initial, a)],
                             initial.representative_original_ids[class_of(initial, b)]) == kNever;
      }, tag + " lifted");

      // The same over the relevant powerset, by worklist and by at most k
      // iterations.
      const PrebuiltFixture prebuilt = prebuilt_powerset(fx, m);
      const PrebuiltSparsePowerset powerset = prebuilt.powerset();
      const ManyToOneIdMap worklist =
          nfa::compute_state_map_from_prebuilt_sparse_powerset(tk, nullptr, false, 0, std::nullopt, powerset);
      EXPECT_TRUE(same_classes(worklist, exact)) << tag;
      const ManyToOneIdMap iterated =
          nfa::compute_state_map_from_prebuilt_sparse_powerset(tk, nullptr, true, n + 1, std::nullopt, powerset);
      EXPECT_TRUE(same_classes(iterated, exact)) << tag;
    }
  }
  EXPECT_GE(merged, 20u);
}

// The worklist over one node per (configuration, initial class) against the
// worklist over every candidate: one partition, from the prebuilt powerset
// (masked, so inactive states share the empty configuration), seeded or
// not, with initial classes by output or at random, and through the map
// entries under their switch.
TEST(StateEquivalence, WorklistByConfigurationKeepsThePartition) {
  std::size_t shared_configurations = 0, split_configurations = 0;
  for (std::uint32_t seed = 0; seed < 60; ++seed) {
    const Fixture fx = random_fixture(seed, seed % 4 != 3);
    const Tokenizer& tk = fx.tk;
    const std::uint32_t n = tk.num_states();
    std::mt19937 rng(seed + 900);
    const ManyToOneIdMap seed_map = without_empty_classes(random_map(n, rng));
    for (bool masked : {false, true}) {
      const std::optional<TerminalMask> m = masked ? std::optional<TerminalMask>(fx.mask) : std::nullopt;
      const PrebuiltFixture prebuilt = prebuilt_powerset(fx, m);
      const PrebuiltSparsePowerset powerset = prebuilt.powerset();
      std::vector<std::uint8_t> counted(n);
      for (auto& c : counted) c = rng() % 4 != 0;
      for (const ManyToOneIdMap* seeded : {static_cast<const ManyToOneIdMap*>(nullptr), &seed_map}) {
        const CandidatePartition candidates = candidate_partition(n, seeded);
        std::vector<std::uint32_t> configs, by_output, at_random;
        for (std::uint32_t r : candidates.representatives) {
          configs.push_back(powerset.raw_to_config[r]);
          by_output.push_back(prebuilt.outputs[configs.back()]);
          at_random.push_back(static_cast<std::uint32_t>(rng() % 3));
        }
        std::vector<std::uint32_t> distinct(configs);
        std::sort(distinct.begin(), distinct.end());
        shared_configurations +=
            static_cast<std::size_t>(std::unique(distinct.begin(), distinct.end()) - distinct.begin()) < configs.size();
        std::map<std::uint32_t, std::uint32_t> first_class;  // a configuration met under two random classes
        bool mixed = false;
        for (std::size_t i = 0; i < configs.size(); ++i) {
          mixed = mixed || first_class.try_emplace(configs[i], at_random[i]).first->second != at_random[i];
        }
        split_configurations += mixed;
        for (const std::vector<std::uint32_t>* initial : {&by_output, &at_random}) {
          for (bool with_mask : {false, true}) {
            const std::optional<std::span<const std::uint8_t>> raw_mask =
                with_mask ? std::optional<std::span<const std::uint8_t>>(counted) : std::nullopt;
            const std::string tag = "seed " + std::to_string(seed) + (masked ? " masked" : "") +
                                    (seeded ? " seeded" : "") + (initial == &at_random ? " random" : "") +
                                    (with_mask ? " counted" : "");
            const std::vector<std::uint32_t> nodes = nfa::refine_prebuilt_sparse_powerset_worklist(
                *initial, configs, powerset.configurations, candidates.block_of, raw_mask, powerset.edge_offsets,
                powerset.edges, true);
            const std::vector<std::uint32_t> every = nfa::refine_prebuilt_sparse_powerset_worklist(
                *initial, configs, powerset.configurations, candidates.block_of, raw_mask, powerset.edge_offsets,
                powerset.edges, false);
            EXPECT_TRUE(same_partition(nodes, every)) << tag;
          }
        }
        const ManyToOneIdMap fast =
            nfa::compute_state_map_from_prebuilt_sparse_powerset(tk, seeded, false, 0, std::nullopt, powerset);
        ScopedEnv reference("QUENLOR_DISABLE_NFA_WORKLIST_BY_CONFIGURATION", "");
        EXPECT_EQ(fast, nfa::compute_state_map_from_prebuilt_sparse_powerset(tk, seeded, false, 0, std::nullopt,
                                                                            powerset));
        EXPECT_EQ(nfa::compute_state_map(tk, fx.statistic, m, seeded, false, 0), [&] {
          ScopedEnv fast_road("QUENLOR_DISABLE_NFA_WORKLIST_BY_CONFIGURATION", std::nullopt);
          return nfa::compute_state_map(tk, fx.statistic, m, seeded, false, 0);
        }());
      }
    }
  }
  EXPECT_GE(shared_configurations, 20u);
  EXPECT_GE(split_configurations, 20u);
}

// The bounded search, its two iterations and the maps by depth.
TEST(StateEquivalence, BoundedSearchIterationsAndDepthMaps) {
  for (std::uint32_t seed = 0; seed < 20; ++seed) {
    const Fixture fx = random_fixture(seed, false);
    const TokenizerView view = FlatDfa::from_tokenizer(fx.tk);
    const std::size_t n = view.states.size();
    const Machine flat = view_machine(view, true);
    const std::vector<std::uint8_t> bytes = present_bytes(fx.statistic);
    std::vector<std::size_t> all(n);
    std::iota(all.begin(), all.end(), std::size_t{0});
    std::vector<std::vector<std::size_t>> fin(n), fut(n);
    std::vector<std::uint8_t> any(n);
    for (std::size_t s = 0; s < n; ++s) {
      fin[s] = view.states[s].finalizers;
      fut[s] = view.states[s].possible_future_group_ids;
      any[s] = std::any_of(view.flat_trans->begin() + s * 256, view.flat_trans->begin() + s * 256 + 256,
                           [](std::uint32_t t) { return t != kNone; });
    }
    const LabelPartition initial = initial_label_partition(fin, fut, any);
    constexpr std::size_t kDepth = 4;
    const std::vector<SharedStateMap> depths =
        find_canonical_state_maps_by_depth_from_labels(view, kDepth, initial.labels, &fx.statistic.byte_present, nullptr);
    ASSERT_EQ(depths.size(), kDepth + 1);
    for (std::size_t d = 0; d <= kDepth; ++d) {
      const std::vector<std::size_t> reps = find_state_equivalence_classes_kbounded(
          view, all, {.k = d, .active_bytes = &fx.statistic.byte_present, .mode_label = "test"});
      for (std::size_t s = 0; s < n; ++s) {
        ASSERT_EQ((*depths[d])[s], reps[s]) << seed << " depth " << d;
        // The smallest state no string of at most d bytes tells apart.
        std::size_t smallest = s;
        for (std::size_t t = 0; t < s && smallest == s; ++t) {
          const std::size_t len = distinguishing_length(flat, bytes, static_cast<std::uint32_t>(t),
                                                        static_cast<std::uint32_t>(s), true);
          if (len == kNever || len > d) smallest = t;
        }
        ASSERT_EQ(reps[s], smallest) << seed << " depth " << d << " state " << s;
      }
    }
    // A query subset (with a repeat) answers with the smallest equivalent
    // query state.
    const std::vector<std::size_t> subset{n - 1, 0, n - 1};
    const std::vector<std::size_t> answer =
        find_state_equivalence_classes_kbounded(view, subset, {.k = kDepth, .mode_label = "test"});
    EXPECT_EQ(answer[0], answer[2]);
    EXPECT_EQ(answer[1], 0u);
    EXPECT_EQ(answer[0], (*depths[kDepth])[n - 1] == 0 ? 0u : n - 1);

    // The two iterations give one partition at every step.
    const std::vector<std::uint8_t> reps = active_byte_representatives(&fx.statistic.byte_present, nullptr);
    if (reps.empty()) continue;
    const ActiveTransitionTable table = build_active_transition_table(view, reps);
    RefinementScratch scratch(n, reps.size());
    LabelPartition current = initial;
    for (int t = 0; t < 3; ++t) {
      std::vector<std::uint64_t> hashes(n);
      const LabelPartition interned = refine_once_interned(initial.labels, current, table, hashes);
      const LabelPartition sorted = refine_once_sorted(table, initial.labels, current, scratch);
      ASSERT_TRUE(same_partition(sorted, interned)) << seed;
      std::vector<std::uint32_t> sizes(current.block_count);
      for (std::uint32_t l : current.labels) ++sizes[l];
      RefinementScratch fresh(n, reps.size());
      const auto [monotone, unchanged] = refine_once_sorted_monotone(table, initial.labels, current, sizes, fresh);
      ASSERT_TRUE(same_partition(monotone, sorted)) << seed;
      EXPECT_EQ(unchanged, same_partition(current, sorted));
      current = sorted;
    }
  }
  // Edge cases: an empty query, k = 0, no active byte, an empty view.
  const TokenizerView view = FlatDfa::from_tokenizer(testing::naive_test_tokenizer({Expr::u8seq("ab")}, false));
  const std::vector<std::size_t> all{0, 1, 2};
  EXPECT_TRUE(find_state_equivalence_classes_kbounded(view, {}, {.k = 3, .mode_label = "x"}).empty());
  const BytePresence none{};
  for (std::size_t k : {std::size_t{0}, std::size_t{3}}) {
    const std::vector<std::size_t> r = find_state_equivalence_classes_kbounded(
        view, all, {.k = k, .active_bytes = k == 0 ? nullptr : &none, .mode_label = "x"});
    EXPECT_EQ(r, (std::vector<std::size_t>{0, 0, 2})) << k;  // "" and "a" both still reach the terminal
  }
  const std::vector<std::uint32_t> labels{0, 5, 5};
  const auto gaps = find_canonical_state_maps_by_depth_from_labels(view, 2, labels, nullptr, nullptr);
  const std::vector<std::uint32_t> dense{0, 1, 1};
  EXPECT_EQ(*gaps[2], *find_canonical_state_maps_by_depth_from_labels(view, 2, dense, nullptr, nullptr)[2]);
  EXPECT_EQ(find_canonical_state_maps_by_depth_from_labels(TokenizerView{{}, std::make_shared<std::vector<std::uint32_t>>(), 0},
                                                           3, {}, nullptr, nullptr).size(), 1u);
}

TEST(StateEquivalence, ThreadCountDoesNotReachTheMaps) {
  using namespace quenlor::terminal_dwa::testing;
  // Long repeats whose states only bytes outside the vocabulary tell
  // apart: the stable pass merges most of them.
  const Tokenizer tk = naive_test_tokenizer(
      {Expr::seq({Expr::u8seq("x"), Expr::repeat(Expr::u8class(base::U8Set::from_bytes("ab")), 0, 2500)}),
       Expr::seq({Expr::u8seq("c"), Expr::repeat(Expr::u8class(base::U8Set::from_bytes("ab")), 0, 2500)})},
      false);
  ASSERT_GT(tk.num_states(), 4000u);
  const MaxLengthStatistic statistic = *max_length::cached_statistic(vocab_of_tokens({"x", "c", "xc", "cxx"}));
  std::vector<ManyToOneIdMap> results;
  for (int threads : {1, 4}) {
    tbb::task_arena arena(threads);
    arena.execute([&] {
      for (bool kbounded : {false, true}) {
        results.push_back(max_length::compute_state_map(tk, statistic, nullptr, std::nullopt, kbounded, nullptr, nullptr));
      }
    });
  }
  EXPECT_EQ(results[0], results[2]);
  EXPECT_EQ(results[1], results[3]);
  EXPECT_LT(results[0].num_classes(), 100u);
  EXPECT_LT(results[1].num_classes(), results[0].num_classes() + 1);
}

// Refinements that take many iterations (states of counted repeats split
// off one per iteration) turn incremental; the classes, their count and the
// iteration count equal those of whole-view iterations at every bound.
TEST(StateEquivalence, LongRefinementsTurnIncrementalWithTheSameAnswer) {
  using namespace quenlor::terminal_dwa::testing;
  const auto ab = [] { return Expr::u8class(base::U8Set::from_bytes("ab")); };
  std::vector<Tokenizer> tokenizers;
  tokenizers.push_back(naive_test_tokenizer({Expr::repeat(Expr::u8seq("ab"), 300, std::nullopt)}, false));
  tokenizers.push_back(naive_test_tokenizer(
      {Expr::seq({Expr::u8seq("x"), Expr::repeat(ab(), 0, 200), Expr::u8seq("y")}),
       Expr::seq({Expr::repeat(ab(), 40, 90), Expr::u8seq("b")}), Expr::u8seq("abab")},
      false));
  tokenizers.push_back(naive_test_tokenizer(
      {Expr::choice({Expr::repeat(Expr::u8seq("a"), 120, 120), Expr::repeat(Expr::u8seq("aab"), 0, 50)}),
       Expr::seq({Expr::u8seq("b"), Expr::repeat(Expr::u8seq("ba"), 10, 70)})},
      false));
  for (std::uint32_t seed = 0; seed < 12; ++seed) tokenizers.push_back(random_fixture(seed, false).tk);
  const auto iterations = [](const std::string& line) {
    const std::size_t at = line.find(" iterations=");
    return at == std::string::npos ? std::string() : line.substr(at, line.find(" active_bytes_ms") - at);
  };
  std::size_t incremental_runs = 0;
  for (std::size_t i = 0; i < tokenizers.size(); ++i) {
    const TokenizerView view = FlatDfa::from_tokenizer(tokenizers[i]);
    const std::size_t n = view.states.size();
    std::vector<std::size_t> all(n), odd;
    std::iota(all.begin(), all.end(), std::size_t{0});
    for (std::size_t s = 1; s < n; s += 2) odd.push_back(s);
    const std::vector<std::uint8_t> group_mask{1, 0, 1};
    for (const std::size_t k : {std::size_t{5}, std::size_t{16}, std::size_t{17}, std::size_t{60}, n + 5}) {
      for (const bool filtered : {false, true}) {
        for (const std::vector<std::size_t>* query : {&all, &odd}) {
          if (query->empty()) continue;
          const std::optional<TerminalMask> filter =
              filtered ? std::optional<TerminalMask>(TerminalMask{group_mask}) : std::nullopt;
          std::vector<std::size_t> fast, whole;
          std::string fast_line, whole_line;
          {
            ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "");
            fast_line = captured([&] {
              fast = find_state_equivalence_classes_kbounded(view, *query, {.k = k, .group_filter = filter, .mode_label = "t"});
            });
            ScopedEnv off("QUENLOR_DISABLE_INCREMENTAL_KBOUNDED_REFINE", "");
            whole_line = captured([&] {
              whole = find_state_equivalence_classes_kbounded(view, *query, {.k = k, .group_filter = filter, .mode_label = "t"});
            });
          }
          ASSERT_EQ(fast, whole) << i << " k=" << k;
          ASSERT_FALSE(iterations(fast_line).empty());
          ASSERT_EQ(iterations(fast_line), iterations(whole_line)) << i << " k=" << k;
          if (k > 16 && iterations(whole_line).find("iterations=1 ") == std::string::npos &&
              std::stoul(iterations(whole_line).substr(12)) > 16) {
            ++incremental_runs;
          }
        }
      }
    }
  }
  EXPECT_GT(incremental_runs, 10u);
}

// Each refinement mode in a fresh process.
TEST(StateEquivalence, RefinementModesGiveOnePartition) {
  std::vector<std::string> outputs;
  for (const char* mode : {"sorted", " Interned ", "auto"}) {
    const std::string command = std::string("QUENLOR_MAX_LENGTH_REFINE_MODE='") + mode + "' '" +
                                testing::probe_executable() + "' refine 2>/dev/null";
    outputs.push_back(testing::command_output(command));
  }
  EXPECT_GT(outputs[0].size(), 100u);
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_EQ(outputs[0], outputs[2]);
}

// ---- Restricted observation and Hopcroft edge cases.

TEST(RestrictedObservation, EdgeCases) {
  const Tokenizer tk = testing::naive_test_tokenizer({Expr::u8seq("ab")}, false);
  const std::vector<std::uint32_t> table = testing::naive_flat_table(tk);
  const std::vector<std::uint8_t> groups{1};
  BytePresence all{};
  all.fill(true);
  EXPECT_FALSE(compute_state_map_raw(tk, std::span(table).first(table.size() - 1), groups, all, {}));
  EXPECT_EQ(restricted_observation::compute_state_map(TokenizerView{{}, std::make_shared<std::vector<std::uint32_t>>(), 0},
                                                      all, nullptr, nullptr, true),
            ManyToOneIdMap{});
  // Hopcroft: of two states in one block, the one with a b-edge into the
  // splitter leaves.
  const std::vector<std::uint32_t> labels{0, 0, 1};
  // Equal halves: the touched one moves to the new block.
  EXPECT_EQ(hopcroft_refine_sparse_edges(labels, {0, 1, 1, 1}, {'b'}, {2}),
            (std::optional<std::vector<std::uint32_t>>{{2, 0, 1}}));
  for (const auto& [offsets, bytes, targets] :
       std::vector<std::tuple<std::vector<std::uint32_t>, std::vector<std::uint8_t>, std::vector<std::uint32_t>>>{
           {{1, 1, 1, 1}, {'b'}, {2}},      // offsets not starting at 0
           {{0, 1, 1}, {'b'}, {2}},         // one offset short
           {{0, 1, 0, 1}, {'b'}, {2}},      // decreasing
           {{0, 1, 1, 1}, {'b'}, {3}},      // target out of range
           {{0, 1, 1, 1}, {'b', 'c'}, {2}}}) {
    EXPECT_FALSE(hopcroft_refine_sparse_edges(labels, offsets, bytes, targets));
  }
  EXPECT_EQ(map_from_raw_classes(std::vector<std::uint32_t>{1, 0, 1}).internal_to_originals,
            (std::vector<std::vector<std::uint32_t>>{{1}, {0, 2}}));
}

// A counted repeat is a chain whose states differ only by their distance to
// its end: every state a class of its own, found without a round per state.
TEST(RestrictedObservation, LongChainsSplitIntoEveryState) {
  const Tokenizer tk = testing::naive_test_tokenizer(
      {Expr::seq({Expr::repeat(Expr::u8seq("a"), 1, 600), Expr::u8seq("b")}), Expr::u8seq("ab")}, false);
  const TokenizerView view = FlatDfa::from_tokenizer(tk);
  BytePresence ab{};
  ab['a'] = ab['b'] = true;
  for (bool congruence : {false, true}) {
    const ManyToOneIdMap fast = restricted_observation::compute_state_map(view, ab, nullptr, nullptr, congruence);
    EXPECT_GE(fast.num_classes(), 600u) << congruence;
    ScopedEnv rounds("QUENLOR_RESTRICTED_OBSERVATION_SIGNATURE_ROUNDS", "");
    EXPECT_EQ(fast, restricted_observation::compute_state_map(view, ab, nullptr, nullptr, congruence)) << congruence;
  }
}

// ---- Pipeline.

TEST(StateEquivalencePipeline, PassListsAndTheirErrors) {
  const auto l2p = [](bool wanted) { return resolve_l2p_pipeline_config(wanted); };
  {
    ScopedEnv unset_common("QUENLOR_STATE_EQUIV_PASSES", nullptr);
    ScopedEnv unset("QUENLOR_L2P_STATE_EQUIV_PASSES", nullptr);
    EXPECT_EQ(l2p(true), (std::vector<K>{K::RestrictedObservation, K::MaxLength}));
    EXPECT_EQ(l2p(false), (std::vector<K>{K::RestrictedObservation}));
  }
  for (const auto& [value, expected] : std::vector<std::pair<const char*, std::vector<K>>>{
           {"", {K::RestrictedObservation}},
           {" \t\xe2\x80\x83", {K::RestrictedObservation}},
           {"restricted_observation", {K::RestrictedObservation}},
           {"max_length,restricted_observation,max_length", {K::RestrictedObservation, K::MaxLength, K::MaxLength}},
           {"\xc2\xa0max_length ", {K::RestrictedObservation, K::MaxLength}}}) {
    ScopedEnv l2p_passes("QUENLOR_L2P_STATE_EQUIV_PASSES", value);
    EXPECT_EQ(l2p(true), expected) << value;
  }
  EXPECT_EQ(printed_pass_list(l2p(true)), "[RestrictedObservation, MaxLength]");
  {
    ScopedEnv common("QUENLOR_STATE_EQUIV_PASSES", " max_length ");
    EXPECT_EQ(resolve_global_pipeline_config({}), std::vector<K>{K::MaxLength});
    ScopedEnv global("QUENLOR_GLOBAL_STATE_EQUIV_PASSES", "");
    EXPECT_TRUE(resolve_global_pipeline_config({K::MaxLength}).empty());
  }
  for (const auto& [value, item] : std::vector<std::pair<const char*, const char*>>{
           {"max_length,", ""}, {"MAX_LENGTH", "MAX_LENGTH"}, {"max_length, ,max_length", ""}, {"max-length", "max-length"}}) {
    ScopedEnv global("QUENLOR_GLOBAL_STATE_EQUIV_PASSES", value);
    try {
      (void)resolve_global_pipeline_config({});
      ADD_FAILURE() << value;
    } catch (const InternalInvariantViolation& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid QUENLOR_STATE_EQUIV_PASSES value: unknown "
                                                   "state-equivalence pass `") +
                                           item + "`; expected one of: restricted_observation, max_length");
    }
  }
}

TEST(StateEquivalencePipeline, RecordsCertificatesAndStops) {
  const Tokenizer tk = testing::naive_test_tokenizer({Expr::u8seq("aab"), Expr::u8seq("ab")}, false);
  const vocab::Vocab vocab = testing::vocab_of_tokens({"a", "b", "ab"});
  const TokenizerView view = FlatDfa::from_tokenizer(tk);
  const ManyToOneIdMap identity = identity_state_map(tk.num_states());
  const auto run = [&](const ManyToOneIdMap* initial, bool l2p, std::vector<K> list, const TokenizerView* v,
                       bool certificate) {
    return run_state_equivalence_pipeline_with_initial_restricted_observation_certificate(
        tk, vocab, initial, std::nullopt, l2p, list, nullptr, v, nullptr, certificate);
  };
  const auto labels = [](const StateEquivalencePipelineResult& r) {
    std::vector<std::string> out;
    for (const auto& p : r.pass_profiles) out.emplace_back(p.label);
    return out;
  };
  const ManyToOneIdMap coarse =
      ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::vector<std::uint32_t>(tk.num_states(), 0), 1);
  {
    const StateEquivalencePipelineResult r = run(&coarse, true, {}, &view, true);
    EXPECT_EQ(r.state_map, coarse);
    EXPECT_TRUE(r.pass_profiles.empty());
    EXPECT_TRUE(r.max_length_skipped);
    EXPECT_EQ(r.restricted_observation_ms, 0.0);
    EXPECT_EQ(r.max_length_ms, 0.0);
    EXPECT_EQ(r.restricted_observation_classes, coarse.num_classes());
    EXPECT_EQ(r.max_length_classes, coarse.num_classes());
    EXPECT_TRUE(r.restricted_observation_certificate);
  }
  {
    const StateEquivalencePipelineResult r =
        run(&coarse, true, {K::RestrictedObservation, K::MaxLength}, nullptr, true);
    EXPECT_EQ(labels(r), (std::vector<std::string>{"restricted_observation_certified", "max_length_congruence_certified"}));
    for (const auto& p : r.pass_profiles) EXPECT_EQ(p.elapsed_ms, 0.0);
    EXPECT_TRUE(r.pass_profiles[0].certificate_reused);
    EXPECT_FALSE(r.pass_profiles[1].certificate_reused);
    EXPECT_EQ(r.pass_profiles[1].kind, K::MaxLength);
    EXPECT_TRUE(r.max_length_certified);
    EXPECT_TRUE(r.restricted_observation_certificate);
    EXPECT_EQ(r.state_map, coarse);
  }
  {
    // The ordinary L2P road: the congruence the restricted pass builds
    // certifies the max-length entry; a second restricted entry is skipped.
    const StateEquivalencePipelineResult r =
        run(nullptr, true, {K::RestrictedObservation, K::MaxLength, K::RestrictedObservation}, &view, false);
    EXPECT_EQ(labels(r), (std::vector<std::string>{"restricted_observation", "max_length_congruence_certified",
                                                   "restricted_observation_certified"}));
    EXPECT_TRUE(r.restricted_observation_certificate);
    EXPECT_EQ(r.state_map, restricted_observation::compute_state_map(view, max_length::cached_statistic(vocab)->byte_present,
                                                                     &identity, nullptr, true));
    // Without a max-length entry the epsilon-free restricted pass leaves
    // no certificate.
    EXPECT_FALSE(run(nullptr, true, {K::RestrictedObservation}, &view, false).restricted_observation_certificate);
  }
  {
    // Global mode runs every max-length entry.
    const StateEquivalencePipelineResult r = run(nullptr, false, {K::MaxLength, K::MaxLength}, nullptr, false);
    EXPECT_EQ(labels(r), (std::vector<std::string>{"max_length_stable", "max_length_stable"}));
    EXPECT_FALSE(r.max_length_skipped);
    EXPECT_FALSE(r.restricted_observation_certificate);
    EXPECT_EQ(r.state_map, max_length::compute_state_map(tk, *max_length::cached_statistic(vocab), nullptr,
                                                         std::nullopt, false, nullptr, nullptr));
    EXPECT_EQ(r.max_length_classes, r.state_map.num_classes());
  }
  for (const auto& [initial, l2p, list, v, certificate, message] :
       std::vector<std::tuple<const ManyToOneIdMap*, bool, std::vector<K>, const TokenizerView*, bool, const char*>>{
           {nullptr, true, {}, nullptr, true, "a restricted-observation certificate requires an L2P initial state map"},
           {&coarse, false, {}, nullptr, true, "a restricted-observation certificate requires an L2P initial state map"},
           {nullptr, false, {K::RestrictedObservation}, nullptr, false,
            "restricted-observation state equivalence is L2P-only"},
           {nullptr, true, {K::RestrictedObservation}, nullptr, false,
            "L2P restricted observation requires the shared analysis view"}}) {
    try {
      (void)run(initial, l2p, list, v, certificate);
      ADD_FAILURE() << message;
    } catch (const InternalInvariantViolation& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

}  // namespace state_equivalence_test
}  // namespace quenlor::terminal_dwa
