// Finite template programs determinized: possible outgoing ids, subset
// steps, fallback rows, the compact post-processing, the small-boundary run
// with its parallel rows, and the normalization driver, whose automata must
// read every short stack word as the expanded program's explicit-stack run.
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <functional>
#include <map>
#include <random>
#include <regex>
#include <string>

#include "finite_program_test_util.h"
#include "nwa_test_util.h"
#include "dwa_read_util.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/invariant/testing/violation_text.h"
#include "quenlor/parser_dwa/finite_programs/control_star.h"
#include "quenlor/parser_dwa/finite_programs/fallback_rows.h"
#include "quenlor/parser_dwa/finite_programs/normalize.h"
#include "quenlor/parser_dwa/finite_programs/possible_outgoing.h"
#include "quenlor/parser_dwa/finite_programs/signed_graph.h"
#include "quenlor/parser_dwa/finite_programs/small_boundary.h"
#include "quenlor/parser_dwa/finite_programs/subset_steps.h"
#include "quenlor/parser_dwa/parser_equivalence.h"
#include "quenlor/weighted_automata/minimize_acyclic.h"

namespace quenlor::parser_dwa::finite_programs {
namespace finite_programs_determinize_test {

using ::quenlor::test_support::ScopedEnv;
using namespace testing;
using Kind = FastPossibleOutgoingIds::Kind;
using Arcs = std::vector<SmallBoundaryArc>;

// A one-row weight from its atom bits.
std::uint32_t w1(FastBoundaryWeightInterner& in, std::uint64_t bits) { return in.intern(WeightRow{bits}); }

using test_support::violation_text;

// ---- Possible outgoing ids ---------------------------------------------------

// A state with a transition (one target) per label.
FastBoundaryNwaState reads(std::vector<std::int32_t> labels, bool empty_targets = false) {
  FastBoundaryNwaState s;
  for (std::int32_t l : labels) {
    WeightedTargets t;
    if (!empty_targets) t.emplace_back(0, kFullWeightId);
    s.transitions.emplace_back(l, std::move(t));
  }
  return s;
}

std::vector<std::int32_t> label_range(std::int32_t from, std::int32_t to) {
  std::vector<std::int32_t> out;
  for (std::int32_t l = from; l < to; ++l) out.push_back(l);
  return out;
}

TEST(PossibleOutgoingIds, EdgeCases) {
  struct Case {
    const char* what;
    std::vector<FastBoundaryNwaState> states;
    MemberLists members;
    std::uint32_t label_count;
    Kind reference, cached;
    std::vector<std::uint32_t> labels;  // for neither None nor All
    bool exact_sees_it = true;          // the exact builder's set is the same
  };
  std::vector<std::uint32_t> seventy(70);
  for (std::uint32_t l = 0; l < 70; ++l) seventy[l] = l;
  const std::vector<Case> cases{
      {"one member covering every label", {reads({0, 1, 2})}, {{0}}, 3, Kind::kSparse, Kind::kSparse, {0, 1, 2}},
      {"two members covering every label", {reads({0, 1}), reads({2})}, {{0, 1}}, 3, Kind::kAll, Kind::kAll, {}},
      {"a wildcard member", {reads({1}), reads({kAnyLabel})}, {{0, 1}}, 3, Kind::kAll, Kind::kAll, {}},
      {"only labels out of range", {reads({-5, 3, 7})}, {{0}, {0, 0}}, 3, Kind::kNone, Kind::kNone, {}},
      {"an empty member list", {reads({0})}, {{}}, 3, Kind::kNone, Kind::kNone, {}},
      {"members outside the table", {reads({0})}, {{4, 9}}, 3, Kind::kNone, Kind::kNone, {}},
      {"an empty target list", {reads({1}, true)}, {{0}}, 3, Kind::kSparse, Kind::kSparse, {1}, false},
      {"seventy labels over several members",
       {reads(label_range(0, 30)), reads(label_range(30, 50)), reads(label_range(50, 70))},
       {{0, 1, 2}},
       100,
       Kind::kDense,
       Kind::kShared,
       seventy},
      {"seventy labels that are every label",
       {reads(label_range(0, 30)), reads(label_range(30, 50)), reads(label_range(50, 70))},
       {{0, 1, 2}},
       70,
       Kind::kAll,
       Kind::kAll,
       {}},
      {"twenty labels of one member", {reads(label_range(0, 20))}, {{0}}, 100, Kind::kSparse, Kind::kShared,
       std::vector<std::uint32_t>(seventy.begin(), seventy.begin() + 20)},
  };
  for (const Case& c : cases) {
    const auto reference = fast_boundary_possible_outgoing_ids_reference(c.states, c.members, c.label_count);
    const auto cached = fast_boundary_possible_outgoing_ids_cached_with_budget(c.states, c.members, c.label_count);
    const auto exact = build_possible_outgoing_ids_by_fast_boundary_state(c.states, c.members, c.label_count);
    ASSERT_EQ(reference.size(), c.members.size()) << c.what;
    ASSERT_EQ(cached.ids.size(), c.members.size()) << c.what;
    for (std::size_t i = 0; i < c.members.size(); ++i) {
      EXPECT_EQ(reference[i].kind, c.reference) << c.what;
      EXPECT_EQ(cached.ids[i].kind, c.cached) << c.what;
      std::vector<std::uint32_t> want = c.labels;
      if (c.reference == Kind::kAll) want = reference[i].labels(c.label_count);
      if (c.reference != Kind::kAll && c.reference != Kind::kNone) {
        EXPECT_EQ(reference[i].labels(c.label_count), want) << c.what;
        EXPECT_EQ(cached.ids[i].labels(c.label_count), want) << c.what;
        EXPECT_EQ(reference[i].size(c.label_count), want.size()) << c.what;
      }
      const bool exact_all = exact[i].kind == PossibleOutgoingIds::Kind::kAll;
      const std::vector<std::uint32_t> exact_labels = exact_all ? reference[i].labels(c.label_count) : exact[i].ids;
      if (c.exact_sees_it) {
        EXPECT_EQ(exact_labels, reference[i].labels(c.label_count)) << c.what;
      } else {
        EXPECT_EQ(exact[i].kind, PossibleOutgoingIds::Kind::kEmpty) << c.what;
      }
    }
  }
}

// Random member lists over random rows (every transition with a target):
// the three builders give the same label sets, on one thread and on four
// (the exact builder's parallel road).
TEST(PossibleOutgoingIds, BuildersAgreeOnRandomMemberLists) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 60; ++round) {
    const std::uint32_t label_count = 1 + rng() % 90;
    const std::size_t n = round % 10 == 0 ? 5000 : 1 + rng() % 40;
    std::vector<FastBoundaryNwaState> states(n);
    for (auto& s : states) {
      const std::size_t k = rng() % 4 == 0 ? rng() % 40 : rng() % 4;
      std::vector<std::int32_t> labels;
      for (std::size_t j = 0; j < k; ++j) {
        const std::uint64_t pick = rng() % 40;
        labels.push_back(pick == 0 ? kAnyLabel : pick == 1 ? -3 : static_cast<std::int32_t>(rng() % (label_count + 3)));
      }
      s = reads(labels);
    }
    MemberLists members(round % 10 == 0 ? 1500 : 1 + rng() % 30);
    for (auto& m : members) {
      m.resize(rng() % 6);
      for (auto& s : m) s = static_cast<std::uint32_t>(rng() % (n + 2));
    }
    for (int threads : {1, 4}) {
      tbb::task_arena(threads).execute([&] {
        const auto reference = fast_boundary_possible_outgoing_ids_reference(states, members, label_count);
        const auto cached = fast_boundary_possible_outgoing_ids_cached_with_budget(states, members, label_count);
        const auto exact = build_possible_outgoing_ids_by_fast_boundary_state(states, members, label_count);
        for (std::size_t i = 0; i < members.size(); ++i) {
          const std::vector<std::uint32_t> want = reference[i].labels(label_count);
          ASSERT_EQ(cached.ids[i].labels(label_count), want) << "round " << round;
          const std::vector<std::uint32_t> got =
              exact[i].kind == PossibleOutgoingIds::Kind::kAll ? FastPossibleOutgoingIds::all().labels(label_count)
                                                               : exact[i].ids;
          ASSERT_EQ(got, want) << "round " << round << " list " << i;
        }
        // The validations accept what the builders computed.
        ::testing::internal::CaptureStderr();
        validate_sparse_possible(states, members, label_count, reference);
        validate_guard_set_cache(states, members, label_count, cached.ids);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "[quenlor/validate][fast_boundary_sparse_possible] exact=true states=" +
                           std::to_string(members.size()) + "\n");
      });
    }
  }
}

TEST(PossibleOutgoingIds, CacheStopsStoringAtItsEntryLimit) {
  // 400 states with one label each: their pairs are 79,800 distinct keys.
  std::vector<FastBoundaryNwaState> states;
  for (std::int32_t l = 0; l < 400; ++l) states.push_back(reads({l}));
  MemberLists members;
  for (std::uint32_t a = 0; a < 400; ++a) {
    for (std::uint32_t b = a + 1; b < 400; ++b) members.push_back({a, b});
  }
  members.push_back({0, 1});  // stored: a hit
  members.push_back({398, 399});  // past the limit: computed again
  const auto cached = fast_boundary_possible_outgoing_ids_cached_with_budget(states, members, 400);
  EXPECT_EQ(cached.profile.entries, kPossibleCacheMaxEntries);
  EXPECT_EQ(cached.profile.hits, 1u);
  EXPECT_EQ(cached.profile.classes, 402u);
  EXPECT_EQ(cached.ids.back().labels(400), (std::vector<std::uint32_t>{398, 399}));
}

TEST(PossibleOutgoingIds, ValidationFailures) {
  const std::vector<FastBoundaryNwaState> states{reads({0, 1, 2}), reads({1})};
  const MemberLists members{{0}, {1}};
  FastPossibleOutgoingIds one;
  one.kind = Kind::kSparse;
  one.sparse = {1};
  FastPossibleOutgoingIds wrong = one;
  wrong.sparse = {2};
  FastPossibleOutgoingIds three;
  three.kind = Kind::kSparse;
  three.sparse = {0, 1, 2};
  struct Case {
    std::vector<FastPossibleOutgoingIds> computed;
    bool sparse;  // which validation
    std::string message;
  };
  const std::vector<Case> cases{
      {{three, wrong}, true, "sparse possible-outgoing mismatch at deterministic state 1"},
      {{three}, true, "sparse possible-outgoing length mismatch: 1 != 2"},
      {{three, wrong}, false, "raw guard set differs at support 1"},
      // A single member covering every label is not All by the convention.
      {{FastPossibleOutgoingIds::all(), one}, false, "wildcard convention differs"},
      {{three}, false, "guard set count 1 != deterministic states 2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(violation_text([&] {
                if (c.sparse) {
                  validate_sparse_possible(states, members, 3, c.computed);
                } else {
                  validate_guard_set_cache(states, members, 3, c.computed);
                }
              }),
              c.message);
  }
}

// ---- Subset steps --------------------------------------------------------------

TEST(SubsetSteps, EdgeCases) {
  FastBoundaryWeightInterner in = make(1);
  const std::uint32_t a = w1(in, 0b0011), b = w1(in, 0b0101), ab = in.union_of(a, b);
  // 0 -eps-> 1 (weight a), 2 has no epsilons, 3 -eps-> 4 of weight b (meets
  // a in nothing), 5 -eps(full)-> 6.
  std::vector<FastBoundaryNwaState> nwa(8);
  nwa[0].epsilons = {{1, a}};
  nwa[3].epsilons = {{4, w1(in, 0b1000)}};
  nwa[5].epsilons = {{6, kFullWeightId}};
  nwa[6].epsilons = {{5, kFullWeightId}};
  SubsetRun run(nwa.size());
  auto process = [&](Contributions c) { return fast_boundary_process_contribs(c, nwa, in, run); };
  auto scratch_clear = [&] {
    return std::all_of(run.scratch.weights.begin(), run.scratch.weights.end(), [](std::uint32_t w) { return w == 0; });
  };

  {  // Compaction merges one state's contributions by union.
    Contributions c{{5, a}, {2, b}, {5, b}};
    (void)fast_boundary_process_contribs(c, nwa, in, run);
    EXPECT_EQ(c, (Contributions{{2, b}, {5, ab}}));
  }
  run = SubsetRun(nwa.size());
  // No epsilons: the singleton state, the same for another weight, no cache.
  EXPECT_EQ(process({{2, a}}), (std::pair<std::uint32_t, std::uint32_t>{0, a}));
  EXPECT_EQ(process({{2, b}}), (std::pair<std::uint32_t, std::uint32_t>{0, b}));
  EXPECT_TRUE(run.single_cache.empty());
  EXPECT_EQ(run.supports, (MemberLists{{2}}));
  // Epsilons that add nothing: the singleton of the state itself, cached.
  EXPECT_EQ(process({{3, a}}), (std::pair<std::uint32_t, std::uint32_t>{1, a}));
  EXPECT_EQ(run.single_cache.size(), 1u);
  // A closure of two states makes one subset state, once.
  EXPECT_EQ(process({{0, ab}, {2, b}}), (std::pair<std::uint32_t, std::uint32_t>{2, ab}));
  EXPECT_EQ(run.supports.back(), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(run.worklist.back().second, (SubsetKey{{0, ab}, {1, a}, {2, b}}));
  EXPECT_EQ(process({{2, b}, {0, ab}}), (std::pair<std::uint32_t, std::uint32_t>{2, ab}));
  EXPECT_EQ(run.states.size(), 3u);
  EXPECT_EQ(run.multi_cache.size(), 1u);
  // Nothing: no contribution, or only empty weights.
  EXPECT_FALSE(process({}));
  EXPECT_FALSE(process({{0, 0}, {3, 0}}));
  EXPECT_TRUE(scratch_clear());
  // An epsilon edge into a state already full changes nothing.
  const SubsetKey closed = fast_boundary_epsilon_closure(nwa, in, SubsetKey{{5, kFullWeightId}, {6, kFullWeightId}},
                                                         run.scratch);
  EXPECT_EQ(closed, (SubsetKey{{5, kFullWeightId}, {6, kFullWeightId}}));
  EXPECT_TRUE(scratch_clear());
  // Growing weights are rescanned: 7 -> 6 twice with different atoms, and
  // 6 passes both on to 5.
  nwa[7].epsilons = {{6, a}, {6, b}};
  EXPECT_EQ(fast_boundary_epsilon_closure(nwa, in, SubsetKey{{7, ab}}, run.scratch),
            (SubsetKey{{5, ab}, {6, ab}, {7, ab}}));
  EXPECT_TRUE(scratch_clear());
  EXPECT_EQ(violation_text([&] { (void)process({{9, a}}); }), "subset step NWA state out of range");
}

// ---- Fallback rows ---------------------------------------------------------------

FastPossibleOutgoingIds sparse(std::vector<std::uint32_t> labels) {
  FastPossibleOutgoingIds p;
  p.kind = Kind::kSparse;
  p.sparse.assign(labels.begin(), labels.end());
  return p;
}

std::vector<SmallBoundaryDwaState> fallback(const std::vector<SmallBoundaryDwaState>& states,
                                            const std::vector<FastPossibleOutgoingIds>& possible,
                                            FastBoundaryWeightInterner& in, FallbackRowsProfile* profile = nullptr) {
  return determinize_fast_boundary_with_fallbacks(states, possible, 3, in, profile);
}

TEST(FallbackRows, EdgeCases) {
  FastBoundaryWeightInterner in = make(1);
  const std::uint32_t a = w1(in, 0b0011), b = w1(in, 0b0101), ab = in.union_of(a, b);
  constexpr std::int32_t kNeg = -4;
  // Nothing in: one empty state.
  EXPECT_EQ(fallback({}, {}, in), std::vector<SmallBoundaryDwaState>(1));
  // A start without a wildcard is copied (weight-0 arcs dropped, targets
  // renumbered by first use).
  {
    std::vector<SmallBoundaryDwaState> states(3);
    states[0].transitions = {{2, 2, a}, {0, 1, 0}, {1, 1, b}};
    states[0].final_weight = b;
    const auto out = fallback(states, {}, in);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].transitions, (Arcs{{2, 1, a}, {1, 2, b}}));
    EXPECT_EQ(out[0].final_weight, b);
  }
  // Start 0: concrete 0 -> 1, wildcard -> 2 (members 0 then 3 below). State
  // 3 has its own wildcard into 4 with possible set All, an out-of-range
  // label and label 1.
  std::vector<SmallBoundaryDwaState> states(5);
  states[0].transitions = {{0, 1, a}, {kAnyLabel, 2, b}};
  states[1].transitions = {{1, 3, a}};
  states[2].transitions = {{1, 3, b}};
  states[3].transitions = {{kNeg, 1, a}, {kAnyLabel, 4, ab}};
  states[3].final_weight = a;
  states[4].final_weight = ab;
  const std::vector<FastPossibleOutgoingIds> possible{sparse({0, 2}), sparse({1}), sparse({1}),
                                                      FastPossibleOutgoingIds::all()};
  FallbackRowsProfile packed, plain;
  const auto out = fallback(states, possible, in, &packed);
  {
    ScopedEnv off("QUENLOR_BOUNDARY_PACKED_FALLBACK_SINGLETONS", " Off ");
    EXPECT_EQ(fallback(states, possible, in, &plain), out);
  }
  EXPECT_TRUE(packed.packed_singletons);
  EXPECT_FALSE(plain.packed_singletons);
  EXPECT_EQ(packed.singleton_rows, plain.singleton_rows);
  // Row 0: label 0 takes its own arc and the fallback into {1, 2}; label 2
  // (possible) the fallback alone; the wildcard stays.
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(out[0].transitions, (Arcs{{0, 1, ab}, {2, 2, b}, {kAnyLabel, 2, b}}));
  // {1: a, 2: b} on label 1 both reach 3: one entry whose weight is the union.
  EXPECT_EQ(out[1].transitions, (Arcs{{1, 3, ab}}));
  EXPECT_EQ(out[2].transitions, (Arcs{{1, 3, b}}));
  // State 3 alone has a wildcard: the general road. Its fallback reaches
  // the out-of-range label it has itself; with All it would also reach every
  // dense label touched here (none).
  EXPECT_EQ(out[3].transitions, (Arcs{{kAnyLabel, 4, ab}, {kNeg, 5, ab}}));
  EXPECT_EQ(out[3].final_weight, a);
  // Output 1 below is the subset {(1, a), (2, ab)}: member 1's fallback
  // (possible set All) reaches label 1, which member 2 touches, and its own
  // out-of-range label, but not member 2's label -7.
  std::vector<SmallBoundaryDwaState> two(4);
  two[0].transitions = {{0, 1, a}, {kAnyLabel, 2, ab}};
  two[1].transitions = {{kAnyLabel, 3, a}, {kNeg, 3, b}};
  two[2].transitions = {{1, 3, b}, {-7, 3, b}};
  const std::vector<FastPossibleOutgoingIds> with_all{sparse({0}), FastPossibleOutgoingIds::all()};
  const auto two_out = fallback(two, with_all, in);
  EXPECT_EQ(two_out[0].transitions, (Arcs{{0, 1, ab}, {kAnyLabel, 2, ab}}));
  ASSERT_GE(two_out.size(), 4u);
  EXPECT_EQ(two_out[1].transitions, (Arcs{{1, 3, ab}, {kAnyLabel, 3, a}, {-7, 3, b}, {kNeg, 3, a}}));
  // A budget smaller than the states needed: nothing, exhausted.
  FastBoundaryWeightInterner tight = make(1);
  (void)w1(tight, 0b0011);
  (void)w1(tight, 0b0101);
  (void)tight.union_of(2, 3);
  tight.budget = FastBoundaryBudget{2, 1000, 1000, 1000, 1000};
  EXPECT_TRUE(fallback(states, possible, tight).empty());
  EXPECT_TRUE(tight.exhausted);
}

// ---- Compact post-processing -------------------------------------------------------

TEST(CompactPost, DefaultEdges) {
  FastBoundaryWeightInterner in = make(1);
  const std::uint32_t A = w1(in, 0b001), B = w1(in, 0b010), C = w1(in, 0b100);
  const std::uint32_t AB = in.union_of(A, B), AC = in.union_of(A, C);
  auto run = [&](std::vector<SmallBoundaryDwaState> states, FastPossibleOutgoingIds p) {
    std::vector<FastPossibleOutgoingIds> possible(states.size());
    possible[0] = std::move(p);
    small_boundary_default_edges(states, possible, 3, in);
    return states;
  };
  std::vector<SmallBoundaryDwaState> base(7);
  base[0].transitions = {{0, 5, AB}, {1, 5, AC}};
  {  // {a,b} and {a,c} into 5: a default arc of {a}; the own arcs keep b, c.
    const auto out = run(base, sparse({0, 1}));
    EXPECT_EQ(out[0].transitions, (Arcs{{0, 5, B}, {1, 5, C}, {kAnyLabel, 5, A}}));
  }
  {  // Two targets: nothing.
    auto other = base;
    other[0].transitions[1].target = 6;
    EXPECT_EQ(run(other, sparse({0, 1}))[0], other[0]);
  }
  {  // A third concrete arc: the counts differ.
    auto more = base;
    more[0].transitions.push_back({2, 5, A});
    EXPECT_EQ(run(more, sparse({0, 1}))[0], more[0]);
  }
  {  // A default into a state that accepts part of it: the overlap moves
     // into the state's own final weight and leaves every arc.
    auto hoist = base;
    hoist[5].final_weight = A;
    const auto out = run(hoist, sparse({0, 1}));
    EXPECT_EQ(out[0].final_weight, A);
    EXPECT_EQ(out[0].transitions, (Arcs{{0, 5, B}, {1, 5, C}}));
  }
  {  // Switched off: the subtraction and fallback rows still run, no default.
    ScopedEnv off("QUENLOR_EXPERIMENT_LAZY_DIRECT_DISABLE_DEFAULT_OPT", "");
    std::vector<FastBoundaryNwaState> nwa{reads({0, 1})};
    std::vector<SmallBoundaryDwaState> states(2);
    states[0].transitions = {{0, 1, AB}, {1, 1, AC}};
    states[0].final_weight = B;
    small_boundary_compact_post(states, {{0}, {0}}, nwa, 3, in);
    EXPECT_EQ(states[0].transitions, (Arcs{{0, 1, A}, {1, 1, AC}}));
  }
  // An arc inside its state's final weight disappears.
  std::vector<SmallBoundaryDwaState> sub(2);
  sub[0].transitions = {{0, 1, A}, {1, 1, AB}};
  sub[0].final_weight = AB;
  subtract_own_final_weights(sub, in);
  EXPECT_TRUE(sub[0].transitions.empty());
}

// ---- The small-boundary run ----------------------------------------------------------

std::optional<FiniteBoundaryDwa> determinize(const std::vector<FastBoundaryNwaState>& nwa,
                                             std::vector<std::uint32_t> starts, std::uint32_t label_count,
                                             FastBoundaryWeightInterner& in) {
  return determinize_preconverted_small_boundary_output(nwa, starts, label_count, in);
}

TEST(SmallBoundary, EdgeCases) {
  FastBoundaryWeightInterner in = make(1);
  const std::uint32_t a = w1(in, 0b011), b = w1(in, 0b101);
  {  // No start: one state without arcs or final weight.
    const auto out = determinize({state({}, {}, a)}, {}, 2, in);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->states, std::vector<SmallBoundaryDwaState>(1));
    EXPECT_EQ(out->weights.size(), in.size());
  }
  // 0 reads 0 into 1 and 2, -3 into 1, the wildcard and label 1 into 2; 1
  // accepts, 2 reads 0 into 1.
  const std::vector<FastBoundaryNwaState> nwa{
      state({}, {{-3, {{1, a}}}, {kAnyLabel, {{2, b}}}, {1, {{2, a}}}, {0, {{1, a}, {2, b}}}}),
      state({}, {}, kFullWeightId), state({}, {{0, {{1, kFullWeightId}}}})};
  const auto once = determinize(nwa, {0}, 2, in);
  const auto twice = determinize(nwa, {0, 0}, 2, in);
  ASSERT_TRUE(once && twice);
  EXPECT_EQ(once->states, twice->states);
  // Concrete labels ascending, the wildcard, then the negative label.
  std::vector<std::int32_t> labels;
  for (const auto& arc : once->states[0].transitions) labels.push_back(arc.label);
  EXPECT_EQ(labels, (std::vector<std::int32_t>{0, 1, kAnyLabel, -3}));
  // A budget below the NWA's size: nothing, before any row.
  FastBoundaryWeightInterner tight = in;
  tight.budget = FastBoundaryBudget{2, 100, 100, 1000, 1000};
  EXPECT_FALSE(determinize(nwa, {0}, 2, tight));
  EXPECT_TRUE(tight.exhausted);
  EXPECT_EQ(tight.work, 0u);
}

// ---- Parallel rows -------------------------------------------------------------------

// Sixty-four chains below one fan-out state (labels 0..63; the chains read
// the first `labels`); chains cross into their
// neighbours with a second target and through epsilons, so rows make
// subsets, and weights are few-atom sets so that intersections are new.
std::vector<FastBoundaryNwaState> wide_automaton(std::mt19937_64& rng, std::uint32_t chain, std::uint32_t labels,
                                                 FastBoundaryWeightInterner& in) {
  constexpr std::uint32_t kChains = 64;
  const std::uint32_t n = 1 + kChains * chain;
  std::vector<FastBoundaryNwaState> nwa(n);
  auto weight = [&] { return w1(in, rng() & rng() & 0xFFFF); };
  auto at = [&](std::uint32_t c, std::uint32_t k) { return 1 + (c % kChains) * chain + k; };
  // The fan-out reads 64 labels, so 64 rows wait at once.
  for (std::uint32_t c = 0; c < kChains; ++c) {
    nwa[0].transitions.push_back({static_cast<std::int32_t>(c), {{at(c, 0), weight()}}});
  }
  for (std::uint32_t c = 0; c < kChains; ++c) {
    for (std::uint32_t k = 0; k + 1 < chain; ++k) {
      FastBoundaryNwaState& s = nwa[at(c, k)];
      const std::uint64_t pick = rng() % 8;
      WeightedTargets t{{at(c, k + 1), weight()}};
      if (pick == 0) t.emplace_back(at(c + 1, k + 1), weight());
      s.transitions.push_back({static_cast<std::int32_t>(rng() % labels), t});
      if (pick == 1) s.transitions.push_back({kAnyLabel, {{at(c, k + 1), weight()}}});
      if (pick == 2) s.epsilons.emplace_back(at(c + 3, k + 1), weight());
      if (rng() % 5 == 0) s.final_weight = weight();
    }
    nwa[at(c, chain - 1)].final_weight = kFullWeightId;
  }
  return nwa;
}

// Rows with their weights decoded, for runs whose weight ids may differ.
using DecodedRows = std::vector<std::pair<std::vector<std::tuple<std::int32_t, std::uint32_t, Words>>, Words>>;
DecodedRows decoded(const FiniteBoundaryDwa& d) {
  DecodedRows out;
  for (const auto& s : d.states) {
    std::vector<std::tuple<std::int32_t, std::uint32_t, Words>> arcs;
    for (const auto& a : s.transitions) arcs.emplace_back(a.label, a.target, d.weights.at(a.weight));
    out.emplace_back(std::move(arcs), d.weights.at(s.final_weight));
  }
  return out;
}

TEST(ParallelRows, SameRowsAsSequential) {
  std::mt19937_64 rng(41);
  for (std::uint32_t chain : {64u, 160u, 312u}) {
    FastBoundaryWeightInterner base = make(1);
    const auto nwa = wide_automaton(rng, chain, 3, base);
    ASSERT_GE(nwa.size(), 4096u);
    ASSERT_LE(nwa.size(), 20000u);
    std::optional<DecodedRows> reference;
    struct Mode {
      const char* rows;
      const char* live;
      bool parallel;
    };
    for (const Mode m : {Mode{" Off ", nullptr, false}, Mode{nullptr, nullptr, true}, Mode{"1", "0", true}}) {
      ScopedEnv rows("QUENLOR_BOUNDARY_PARALLEL_NATIVE_ROWS", m.rows);
      ScopedEnv live("QUENLOR_BOUNDARY_PARALLEL_LIVE_IMPORT", m.live);
      const std::string mode = std::string(m.rows ? m.rows : "-") + "/" + (m.live ? m.live : "-");
      for (int threads : {4, 8}) {
        tbb::task_arena(threads).execute([&] {
          FastBoundaryWeightInterner in = base;
          in.budget = FastBoundaryBudget::normalization();
          ::testing::internal::CaptureStderr();
          ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "1");
          const auto out = determinize(nwa, {0}, 64, in);
          const std::string err = ::testing::internal::GetCapturedStderr();
          ASSERT_TRUE(out) << mode;
          const bool parallel = m.parallel;
          EXPECT_EQ(err.find("[quenlor/profile][native_parallel_rows]") != std::string::npos, parallel) << mode;
          if (parallel) {
            static const std::regex line(
                R"(\[quenlor/profile\]\[native_parallel_rows\] determinize_ms=\d+\.\d{4} profile=Profile \{ )"
                R"(batches: [1-9]\d*, packets: \d+, rows: \d+, recipes: \d+, base_cache_hits: \d+, )"
                R"(local_cache_hits: \d+, local_values: \d+, imported_values: \d+, ready_edges: \d+, )"
                R"(worker_mask: \d+, prepare_ms: [0-9.e-]+, publish_ms: [0-9.e-]+, import_ms: [0-9.e-]+ \}\n)");
            std::smatch m;
            EXPECT_TRUE(std::regex_search(err, m, line)) << err.substr(0, 2000);
            // The batches made subsets and private weights of their own.
            static const std::regex used(R"(rows: [1-9]\d*, recipes: [1-9]\d*, .* local_values: [1-9]\d*, )");
            EXPECT_TRUE(std::regex_search(err, m, used)) << err.substr(0, 2000);
          }
          const DecodedRows got = decoded(*out);
          if (!reference) reference = got;
          EXPECT_EQ(got, *reference) << "mode '" << mode << "' threads " << threads << " chain " << chain;
        });
      }
    }
  }
}

TEST(ParallelRows, SmallAutomataAndSmallPoolsStaySequential) {
  std::mt19937_64 rng(3);
  FastBoundaryWeightInterner in = make(1);
  const auto big = wide_automaton(rng, 64, 3, in);  // 4,097 states
  std::vector<FastBoundaryNwaState> small(big.begin(), big.end() - 2);
  for (auto& s : small) {
    for (auto& [label, targets] : s.transitions) {
      targets.erase(std::remove_if(targets.begin(), targets.end(), [](const auto& e) { return e.first >= 4095; }),
                    targets.end());
    }
    std::erase_if(s.epsilons, [](const auto& e) { return e.first >= 4095; });
  }
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "");
  using Case = std::pair<const std::vector<FastBoundaryNwaState>*, int>;
  for (auto [nwa, threads] : {Case{&small, 4}, Case{&big, 3}}) {
    tbb::task_arena(threads).execute([&] {
      FastBoundaryWeightInterner copy = in;
      ::testing::internal::CaptureStderr();
      ASSERT_TRUE(determinize(*nwa, {0}, 64, copy));
      EXPECT_EQ(::testing::internal::GetCapturedStderr().find("native_parallel_rows"), std::string::npos);
    });
  }
}

// Rows of one chunk with one contribution list share a recipe; a recipe of
// the second chunk (another list, the same closure) finds the subset the
// first chunk's publication created, through a closure weight that only
// the workers computed (so live import must intern it).
TEST(ParallelRows, RecipesResolveAsSequentialRowsDo) {
  FastBoundaryWeightInterner in = make(1);
  const std::uint32_t a = w1(in, 0b0111), e = w1(in, 0b1011), f = w1(in, 0b0001);
  std::vector<FastBoundaryNwaState> nwa(68);
  for (std::uint32_t r = 0; r < 64; ++r) {
    nwa[0].transitions.push_back({static_cast<std::int32_t>(r), {{1 + r, kFullWeightId}}});
    WeightedTargets targets{{65, a}, {66, a}};
    if (r >= 32) targets.emplace_back(67, f);
    nwa[1 + r].transitions.push_back({0, targets});
  }
  nwa[65].epsilons = {{67, e}};
  nwa[66].final_weight = kFullWeightId;
  nwa[67].final_weight = kFullWeightId;
  std::optional<DecodedRows> sequential;
  for (const auto mode : {ParallelRowsPolicy::ImportMode::kSequential, ParallelRowsPolicy::ImportMode::kLiveImport,
                          ParallelRowsPolicy::ImportMode::kImport}) {
    tbb::task_arena(4).execute([&] {
      FastBoundaryWeightInterner copy = in;
      ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "1");
      ::testing::internal::CaptureStderr();
      const auto out = determinize_preconverted_small_boundary_output_with_parallel_policy(
          nwa, {0}, 64, copy, ParallelRowsPolicy{64, 4096, 32, mode});
      const std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(out);
      if (!sequential) {
        sequential = decoded(*out);
        return;
      }
      EXPECT_EQ(decoded(*out), *sequential);
      EXPECT_NE(err.find("packets: 2, rows: 64, recipes: 2, base_cache_hits: 0, local_cache_hits: 62, local_values: "),
                std::string::npos)
          << err;
    });
  }
}

// Each of 64 rows merges 128 pairs of targets into new unions: 8,192 new
// weights fit a worker's overlay, one more does not.
TEST(ParallelRows, PrivateWeightLimit) {
  for (std::uint32_t extra : {0u, 1u}) {
    FastBoundaryWeightInterner in = make(1);
    constexpr std::uint32_t kRows = 64, kLabels = 128;
    const std::uint32_t sink = 1 + kRows;
    std::vector<FastBoundaryNwaState> nwa(sink + 1);
    std::uint64_t next = 1;
    for (std::uint32_t r = 0; r < kRows; ++r) {
      nwa[0].transitions.push_back({static_cast<std::int32_t>(r), {{1 + r, kFullWeightId}}});
      const std::uint32_t labels = kLabels + (r == 0 ? extra : 0);
      for (std::uint32_t l = 0; l < labels; ++l, ++next) {
        nwa[1 + r].transitions.push_back(
            {static_cast<std::int32_t>(l), {{sink, w1(in, next)}, {sink, w1(in, next << 32)}}});
      }
    }
    const ParallelRowsPolicy policy{64, 4096, 256, ParallelRowsPolicy::ImportMode::kLiveImport};
    tbb::task_arena(4).execute([&] {
      FastBoundaryWeightInterner copy = in;
      const auto out =
          determinize_preconverted_small_boundary_output_with_parallel_policy(nwa, {0}, kLabels + 1, copy, policy);
      EXPECT_EQ(out.has_value(), extra == 0) << extra;
      FastBoundaryWeightInterner seq = in;
      EXPECT_TRUE(determinize_preconverted_small_boundary_output_with_parallel_policy(
          nwa, {0}, kLabels + 1, seq, ParallelRowsPolicy{}));
    });
  }
  FastBoundaryWeightInterner in = make(1);
  std::vector<FastBoundaryNwaState> nwa(70);
  for (std::uint32_t r = 0; r < 69; ++r) nwa[0].transitions.push_back({static_cast<std::int32_t>(r), {{1 + r, 1}}});
  EXPECT_EQ(violation_text([&] {
              (void)determinize_preconverted_small_boundary_output_with_parallel_policy(
                  nwa, {0}, 70, in, ParallelRowsPolicy{64, 4096, 0, ParallelRowsPolicy::ImportMode::kImport});
            }),
            "chunk_size must not be zero");
}

// ---- The normalization driver --------------------------------------------------------

// Reads `stack` (top last) as the boundary runtime does: a symbol follows
// every arc that reads it (its own label, and each class label holding it),
// the default arc only where none does.
Weight read_classed(const weighted_automata::DWA& dwa, const Stack& stack, const OwnedProgram& p) {
  return parser_dwa::testing::read_stack_by(dwa, stack, [&](const auto& row, std::uint32_t x, const auto& step) {
    bool own = false;
    for (const auto& [label, arc] : row) {
      const bool reads_x = label == static_cast<std::int32_t>(x) ||
                           (label >= static_cast<std::int32_t>(p.alphabet) &&
                            label < static_cast<std::int32_t>(p.label_count) &&
                            p.classes->contains(label - p.alphabet, x));
      if (!reads_x) continue;
      own = true;
      step(arc);
    }
    if (!own) {
      if (const auto d = row.find(kAnyLabel); d != row.end()) step(d->second);
    }
  });
}

struct Setting {
  const char* name;
  const char* value;
};

// Normalizes under `settings` and compares every short word (the domain's
// words only, with a read support) with the explicit-stack answers.
void expect_meaning(const OwnedProgram& p, const FiniteParserReadSupport* support, const testing::Domain* domain,
                    const std::vector<std::pair<Stack, Words>>& answers, std::vector<Setting> settings,
                    const std::string& where) {
  test_support::ScopedEnvs env;
  for (const Setting& s : settings) env.set(s.name, s.value);
  const auto out = normalize_finite_template_program_with_pop_classes(p.view(), *p.classes, p.rows, support, true);
  ASSERT_TRUE(out) << where;
  EXPECT_EQ(out->second.early_top_ms, 0.0);
  EXPECT_EQ(out->second.early_trim_ms, 0.0);
  const auto small = SmallBoundaryDwa::from_finite(out->first);
  ASSERT_TRUE(small) << where;
  const weighted_automata::DWA dwa = small->to_generic_dwa();
  for (const auto& [word, want] : answers) {
    if (domain && !testing::domain_reads(*domain, word)) continue;
    ASSERT_EQ(testing::words_of_weight(read_classed(dwa, word, p), p.rows), want) << where;
  }
}

TEST(FiniteNormalization, MeaningOnRandomPrograms) {
  std::mt19937_64 rng(29);
  const std::vector<std::vector<Setting>> settings{
      {},
      {{"QUENLOR_BOUNDARY_POSITIVE_WEIGHT_SUPPORT", "forward"}},
      {{"QUENLOR_BOUNDARY_POSITIVE_WEIGHT_SUPPORT", "backward"}},
      {{"QUENLOR_BOUNDARY_POSITIVE_WEIGHT_SUPPORT", "both"}},
      {{"QUENLOR_BOUNDARY_POSITIVE_WEIGHT_SUPPORT", "Forward"}},
      {{"QUENLOR_BOUNDARY_REQUOTIENT_POSITIVE_WEIGHTS", ""}},
      {{"QUENLOR_BOUNDARY_REUSE_PROGRAM_TOPOLOGY", "1"}},
      {{"QUENLOR_BOUNDARY_VIRTUAL_READ_CONTEXT", "0"}},
      {{"QUENLOR_BOUNDARY_CANCELLATION_READ_FILTER", "0"}},
      {{"QUENLOR_BOUNDARY_POSSIBLE_SET_CACHE", "0"}},
      {{"QUENLOR_BOUNDARY_PACKED_FALLBACK_SINGLETONS", "0"}},
      {{"QUENLOR_EXPERIMENT_LAZY_DIRECT_DISABLE_DEFAULT_OPT", ""}},
      {{"QUENLOR_VALIDATE_BOUNDARY_GUARD_SET_CACHE", ""}},
  };
  int accepting = 0, star_rounds = 0;
  std::map<std::string, int> star_errors;
  for (int round = 0; round < 300; ++round) {
    const OwnedProgram p = testing::random_program(rng);
    const NWA expanded = testing::expand(p, true);
    std::vector<std::pair<Stack, Words>> answers;
    for (const Stack& word : testing::all_words(p.alphabet, 4)) {
      answers.emplace_back(word, testing::words_of_weight(
                                     parser_dwa::testing::run_nwa(expanded, word, true, &*p.classes, true), p.rows));
      accepting += answers.back().second != Words(p.rows, 0);
    }
    const bool with_support = round % 2 == 1;
    const testing::Domain d = testing::random_domain(rng, p.alphabet);
    const auto support = FiniteParserReadSupport::new_checked(p.alphabet, 0, d.transitions, d.coaccessible, true);
    ASSERT_TRUE(support);
    const std::string where = "round " + std::to_string(round);
    // The control-star road, where it takes the program, answers alike.
    const auto star = normalize_control_star_template_program_with_pop_classes(
        p.view(), *p.classes, [](weighted_automata::DWA d) { return weighted_automata::minimize_owned(std::move(d)); });
    star_rounds += star.has_value();
    if (!star) ++star_errors[star.error()];
    for (const auto& [word, want] : answers) {
      if (!star) break;
      const std::vector<std::uint32_t> top_first(word.rbegin(), word.rend());
      ASSERT_EQ(testing::words_of_weight(evaluate_prefix_mask(star->first, top_first), p.rows), want)
          << where << " control star";
    }
    for (std::size_t k = 0; k < settings.size(); ++k) {
      expect_meaning(p, with_support ? &*support : nullptr, with_support ? &d : nullptr, answers, settings[k],
                     where + " setting " + std::to_string(k));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  EXPECT_GT(accepting, 1000);
  // The control-star road refuses the wildcard label; it takes the rest.
  EXPECT_GT(star_rounds, 150) << ::testing::PrintToString(star_errors);
}

OwnedProgram small_program() {
  NWA t(std::vector<weighted_automata::NWAState>(2), {0});
  t.add_transition(0, 0, 1, Weight::all());
  t.set_final_weight(1, Weight::all());
  OwnedProgram p;
  p.alphabet = 2;
  p.classes = *PopLabelClasses::create(2);
  p.label_count = 2;
  p.add_template(std::move(t));
  p.coefficients = {testing::weight_of_words({0b11})};
  p.port_finals = {std::nullopt, 0u};
  p.starts = {0};
  p.instances = {TemplateInstance{0, 0, 0, 1, 1}};
  return p;
}

TEST(FiniteNormalization, Declines) {
  const OwnedProgram p = small_program();
  auto normalize = [&](std::uint64_t atom_words, const FiniteParserReadSupport* support = nullptr) {
    return normalize_finite_template_program_with_pop_classes(p.view(), *p.classes, atom_words, support, true)
        .has_value();
  };
  EXPECT_FALSE(normalize(0));
  EXPECT_FALSE(normalize(65));
  EXPECT_TRUE(normalize(64));
  EXPECT_FALSE(normalize_finite_template_program_with_pop_classes(p.view(), *p.classes, 1, nullptr, false));
  struct Case {
    const char* name;
    const char* value;
    bool keeps;
  };
  const std::vector<Case> cases{
      {"QUENLOR_BOUNDARY_EARLY_WEIGHTED_TOP", "0", false},
      {"QUENLOR_BOUNDARY_EARLY_TOP_SUPPORT", "", false},
      {"QUENLOR_BOUNDARY_EARLY_TOP_TRIM", "0", false},
      {"QUENLOR_VALIDATE_BOUNDARY_MEMO_CANCELLATIONS", "0", false},
      {"QUENLOR_BOUNDARY_MEMO_CANCELLATIONS", "no", false},
      {"QUENLOR_BOUNDARY_VIRTUAL_TEMPLATE_GRAPH", "0", false},
      {"QUENLOR_BOUNDARY_VIRTUAL_TEMPLATE_GRAPH", "off", false},
      {"QUENLOR_BOUNDARY_VIRTUAL_TEMPLATE_GRAPH", "no", false},
      {"QUENLOR_BOUNDARY_VIRTUAL_TEMPLATE_GRAPH", "FALSE", false},
      {"QUENLOR_BOUNDARY_VIRTUAL_TEMPLATE_GRAPH", "", false},
      {"QUENLOR_BOUNDARY_VIRTUAL_TEMPLATE_GRAPH", "1", true},
      {"QUENLOR_BOUNDARY_VIRTUAL_TEMPLATE_GRAPH", " yes ", true},
  };
  for (const Case& c : cases) {
    ScopedEnv set(c.name, c.value);
    ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "1");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(normalize(1), c.keeps) << c.name << "=" << c.value;
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (!c.keeps) EXPECT_EQ(err, "") << c.name;
  }
  // A read support over another alphabet than the classes'.
  const auto three = FiniteParserReadSupport::new_checked(3, 0, {{{0, 0}, {1, 0}, {2, 0}}}, std::vector<std::uint8_t>{1},
                                                          true);
  ASSERT_TRUE(three);
  EXPECT_FALSE(normalize(1, &*three));
  // 200,001 states are past the budget.
  NWA chain(std::vector<weighted_automata::NWAState>(200'001), {0});
  for (std::uint32_t s = 0; s + 1 < 200'001; ++s) chain.add_transition(s, 0, s + 1, Weight::all());
  chain.set_final_weight(200'000, Weight::all());
  OwnedProgram big = small_program();
  big.templates.clear();
  big.template_storage.clear();
  big.add_template(std::move(chain));
  EXPECT_FALSE(normalize_finite_template_program_with_pop_classes(big.view(), *big.classes, 1, nullptr, true));
  // 4,000,001 edges: 100,000 ports entering 40 starts, and the return edge.
  OwnedProgram wide = small_program();
  NWA accepting(std::vector<weighted_automata::NWAState>(1), std::vector<std::uint32_t>(40, 0));
  accepting.set_final_weight(0, Weight::all());
  wide.templates.clear();
  wide.template_storage.clear();
  wide.add_template(std::move(accepting));
  wide.port_finals.resize(100'001);
  wide.instances = {TemplateInstance{0, 0, 0, 100'000, 100'000}};
  EXPECT_FALSE(normalize_finite_template_program_with_pop_classes(wide.view(), *wide.classes, 1, nullptr, true));
  // The graph of one port fewer (3,999,961 edges) is still within budget.
  wide.instances[0].entry_end = 99'999;
  FastBoundaryWeightInterner in = make(1);
  EXPECT_TRUE(VirtualSignedGraph::build_with_pop_classes(wide.view(), wide.label_count, in,
                                                         FastBoundaryBudget::normalization(), *wide.classes));
}

TEST(FiniteNormalization, ProfileLines) {
  OwnedProgram p = small_program();
  ScopedEnv profile("QUENLOR_PROFILE_COMPILE", "");
  ScopedEnv support("QUENLOR_BOUNDARY_POSITIVE_WEIGHT_SUPPORT", "backward");
  ScopedEnv requotient("QUENLOR_BOUNDARY_REQUOTIENT_POSITIVE_WEIGHTS", "1");
  ::testing::internal::CaptureStderr();
  const auto out = normalize_finite_template_program_with_pop_classes(p.view(), *p.classes, 2, nullptr, true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(out);
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[quenlor/profile][virtual_signed_graph] prepare_ms="), 1u) << err;
  EXPECT_EQ(count("[quenlor/profile][boundary_positive_weight_support] mode=backward stats=Stats {"), 1u) << err;
  EXPECT_EQ(count("[quenlor/profile][boundary_requotient] selected="), 1u) << err;
  EXPECT_EQ(count("[quenlor/profile][fast_boundary_compact_post] possible_ms="), 1u) << err;
  EXPECT_EQ(count("[quenlor/profile][fast_boundary_fallback] input_states="), 1u) << err;
  EXPECT_EQ(count("[quenlor/profile][guard_observer_cache] raw_states="), 1u) << err;
  const std::string text = out->second.debug_text();
  EXPECT_EQ(text.rfind("FiniteTemplateProgramProfile { input_states: ", 0), 0u) << text;
  EXPECT_NE(text.find(", early_top_ms: 0.0, early_trim_ms: 0.0, "), std::string::npos) << text;
}

TEST(FiniteNormalization, Trim) {
  // 0 -eps(0)-> 1, 0 reads 0 into 2 (weight 0) only, 0 reads 1 into 3;
  // 1 and 2 are unreachable, 3 reads 0 with no targets.
  std::vector<FastBoundaryNwaState> states{
      state({{1, 0}}, {{0, {{2, 0}}}, {1, {{3, 5}}}}), state({}, {{0, {{0, 1}}}}), state({}, {}, 1),
      state({}, {{0, {}}}, 7)};
  const auto out = trim(states, {3, 0});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->second, (std::vector<std::uint32_t>{1, 0}));
  ASSERT_EQ(out->first.size(), 2u);
  EXPECT_EQ(out->first[0], state({}, {{0, {{0, 0}}}, {1, {{1, 5}}}}));
  EXPECT_EQ(out->first[1], state({}, {{0, {}}}, 7));
  EXPECT_FALSE(trim(states, {4}));
  states[2].epsilons = {{9, 0}};
  states[0].epsilons = {{2, 1}};
  EXPECT_FALSE(trim(states, {0}));
}

// ---- Control-star programs -----------------------------------------------------------

weighted_automata::DWA keep(weighted_automata::DWA d) { return d; }

TEST(ControlStar, Errors) {
  NWA no_states;
  NWA leaks_epsilon(std::vector<weighted_automata::NWAState>(2), {0});
  leaks_epsilon.add_epsilon(0, 2, Weight::all());
  NWA leaks_transition(std::vector<weighted_automata::NWAState>(2), {0});
  leaks_transition.add_transition(0, 1, 2, Weight::all());
  NWA wide(std::vector<weighted_automata::NWAState>(199'999), {0});
  struct Case {
    const char* what;
    std::function<void(OwnedProgram&)> change;
    std::string message;
  };
  const std::vector<Case> cases{
      {"no ports", [](OwnedProgram& p) { p.port_finals.clear(); p.starts.clear(); p.instances.clear(); },
       "template program port coordinate exceeds its shared budget"},
      {"a start at the port count", [](OwnedProgram& p) { p.starts = {2}; },
       "template program port coordinate exceeds its shared budget"},
      {"a missing final coefficient", [](OwnedProgram& p) { p.port_finals[1] = 5u; },
       "template program final coefficient is missing"},
      {"a missing template", [](OwnedProgram& p) { p.instances[0].template_index = 3; },
       "template program instance template is missing"},
      {"a missing coefficient", [](OwnedProgram& p) { p.instances[0].coefficient = 1; },
       "template program instance coefficient is missing"},
      {"a template without states", [&](OwnedProgram& p) { p.add_template(no_states); p.instances[0].template_index = 1; },
       "invalid template program instance coordinate"},
      {"entries in reverse", [](OwnedProgram& p) { p.instances[0].entry_begin = 1; p.instances[0].entry_end = 0; },
       "invalid template program instance coordinate"},
      {"an exit at the port count", [](OwnedProgram& p) { p.instances[0].exit = 2; },
       "invalid template program instance coordinate"},
      {"an epsilon out of its template", [&](OwnedProgram& p) { p.add_template(leaks_epsilon); p.instances[0].template_index = 1; },
       "template epsilon leaves its graph"},
      {"a transition out of its template",
       [&](OwnedProgram& p) { p.add_template(leaks_transition); p.instances[0].template_index = 1; },
       "template transition leaves its graph"},
      {"states past the budget", [&](OwnedProgram& p) { p.add_template(wide); p.instances[0].template_index = 1; },
       "template program exceeds its shared state budget"},
  };
  for (const Case& c : cases) {
    OwnedProgram p = small_program();
    c.change(p);
    const auto out = normalize_control_star_template_program_with_pop_classes(p.view(), *p.classes, keep);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error(), c.message) << c.what;
  }
}

TEST(ControlStar, MaterializedLabelsAndEdgeBudget) {
  // Labels: class 2 (alphabet + 2), a PUSH, the wildcard, and a label with
  // no targets.
  OwnedProgram p = small_program();
  for (std::uint32_t k = 0; k < 3; ++k) (void)*p.classes->intern_scoped_complement(0, 2, {k % 2});
  (void)*p.classes->intern_scoped_complement(0, 2, {});
  ASSERT_GE(p.classes->class_count(), 3u);
  NWA t(std::vector<weighted_automata::NWAState>(2), {0});
  t.add_transition(0, static_cast<std::int32_t>(p.alphabet + 2), 1, Weight::all());
  t.add_transition(0, push_label(1), 1, Weight::all());
  t.add_transition(0, kAnyLabel, 1, Weight::all());
  t.states_mut()[1].transitions.try_emplace(0);
  p.templates.clear();
  p.template_storage.clear();
  p.add_template(std::move(t));
  const auto m = materialize_template_program(p.view(), *p.classes);
  ASSERT_TRUE(m) << m.error();
  std::vector<std::int32_t> labels;
  for (const auto& [label, edges] : m->nwa.states()[2].transitions) labels.push_back(label);
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::int32_t>{push_label(1), 0x7FFFFFFB, kAnyLabel}));
  EXPECT_EQ(m->nwa.states()[3].transitions.count(0), 1u);
  // Forty accepting template states entered from 99,999 ports, 40 starts
  // each: 4,000,000 counted edges pass (the next instance then fails on its
  // own); one more accepting state does not.
  for (std::uint32_t states : {40u, 41u}) {
    OwnedProgram q;
    q.alphabet = 1;
    q.classes = *PopLabelClasses::create(1);
    NWA finals(std::vector<weighted_automata::NWAState>(states), std::vector<std::uint32_t>(40, 0));
    for (std::uint32_t s = 0; s < states; ++s) finals.set_final_weight(s, Weight::all());
    q.add_template(std::move(finals));
    q.coefficients = {Weight::all()};
    q.port_finals.resize(100'000);
    q.starts = {0};
    q.instances = {TemplateInstance{0, 0, 0, 99'999, 99'999}, TemplateInstance{7, 0, 0, 0, 0}};
    const auto out = normalize_control_star_template_program_with_pop_classes(q.view(), *q.classes, keep);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), states == 40 ? "template program instance template is missing"
                                        : "template program exceeds its shared edge budget");
  }
}

TEST(ControlStar, MinimiserOnlyForAcyclicPositiveAutomata) {
  int calls = 0;
  auto counting = [&](weighted_automata::DWA d) {
    ++calls;
    return weighted_automata::minimize_owned(std::move(d));
  };
  OwnedProgram acyclic = small_program();
  OwnedProgram empty = small_program();
  empty.port_finals = {std::nullopt, std::nullopt};
  OwnedProgram cyclic = small_program();
  NWA loop(std::vector<weighted_automata::NWAState>(1), {0});
  loop.add_transition(0, 1, 0, Weight::all());
  loop.set_final_weight(0, Weight::all());
  cyclic.templates.clear();
  cyclic.template_storage.clear();
  cyclic.add_template(std::move(loop));
  for (auto [p, want] : {std::pair{&acyclic, 1}, std::pair{&empty, 0}, std::pair{&cyclic, 0}}) {
    calls = 0;
    const auto out = normalize_control_star_template_program_with_pop_classes(p->view(), *p->classes, counting);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(calls, want);
    const FiniteTemplateProgramProfile& f = out->second;
    EXPECT_EQ(f.input_states, p == &cyclic ? 3u : 4u);
    for (double ms : {f.early_top_ms, f.early_trim_ms, f.support_ms, f.trim_ms, f.weight_support_ms,
                      f.requotient_ms, f.reexpand_ms}) {
      EXPECT_EQ(ms, 0.0);
    }
  }
  // The loop reads 1 any number of times, then accepts: so does the result.
  const auto out = normalize_control_star_template_program_with_pop_classes(cyclic.view(), *cyclic.classes, keep);
  ASSERT_TRUE(out);
  EXPECT_EQ(evaluate_prefix_mask(out->first, {1, 1, 0}), cyclic.coefficients[0]);
}

}  // namespace finite_programs_determinize_test
}  // namespace quenlor::parser_dwa::finite_programs
