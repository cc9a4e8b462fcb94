// The boundary bit minimizer: its mask table, the observation quotient, the
// merge by height and whole minimizations against the weights of the input.
#include "compiler/boundary/walk/bit_minimize.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bit_minimize_fixture.h"
#include "quenlor/invariant/invariant.h"
#include "compiler/tests/test_env.h"

namespace quenlor::compiler::boundary_bit_minimize {
namespace {

using testing::PairList;
using testing::ScopedEnv;
using testing::weight_of_pairs;

MinimizeSwitches defaults() { return MinimizeSwitches{}; }

// The states of a DWA whose weights fit the default layout of `words` words
// (tokenizer state < words, token < 64); nullopt when one does not.
struct Prepared {
  std::vector<State> states;
  std::vector<std::size_t> in_degree;
  std::size_t edges = 0;
};
std::optional<Prepared> prepare_default(const DWA& dwa, Masks& masks, std::int32_t marker = -1) {
  Prepared out;
  out.states.resize(dwa.states.size());
  out.in_degree.assign(dwa.states.size(), 0);
  for (std::size_t q = 0; q < dwa.states.size(); ++q) {
    State& s = out.states[q];
    if (dwa.states[q].final_weight) {
      const std::optional<std::uint32_t> row = masks.import_weight(*dwa.states[q].final_weight);
      if (!row) return std::nullopt;
      s.final_row = *row;
    }
    auto entries = dwa.states[q].transitions.entries();
    while (const auto e = entries.next()) {
      const std::optional<std::uint32_t> row = masks.import_weight(*e->weight);
      if (!row) return std::nullopt;
      s.edges.push_back(Edge{e->label, e->target, *row});
      s.marked = s.marked || e->label == marker;
      ++out.in_degree[e->target];
      ++out.edges;
    }
  }
  return out;
}

std::optional<BitMinimized> minimize_default(const DWA& dwa, std::size_t words, bool referenced = true,
                                             std::int32_t marker = -1,
                                             const MinimizeSwitches& switches = MinimizeSwitches::read()) {
  Masks masks(words, switches);
  std::optional<Prepared> p = prepare_default(dwa, masks, marker);
  if (!p) return std::nullopt;
  return minimize_prepared_with_observations(std::move(p->states), std::move(masks), std::move(p->in_degree), p->edges,
                                             dwa.start_state, referenced, 0);
}

std::size_t live_states(const BitMinimized& m) { return m.dwa.states.size() - 1; }

// ---- The mask table.

TEST(BitMasks, InitialRowsInterningAndWidth) {
  Masks masks(1, defaults());
  ASSERT_EQ(masks.row_count(), 2u);
  EXPECT_EQ(masks.row(0)[0], 0u);
  EXPECT_EQ(masks.row(1)[0], ~0ull);
  EXPECT_EQ(masks.intern({~0ull}), 1u);
  EXPECT_EQ(masks.intern({5}), 2u);
  EXPECT_EQ(masks.intern_slice(std::vector<std::uint64_t>{5}), 2u);
  EXPECT_EQ(masks.row_count(), 3u);
  EXPECT_EQ(masks.intern({5, 0}), std::nullopt);
  EXPECT_EQ(masks.ones(2), 2u);
  EXPECT_THROW(masks.row(3), InternalInvariantViolation);
  EXPECT_THROW(Masks(0, defaults()), InternalInvariantViolation);
}

// Both index forms and both row-borrowing forms stop at the same limits and
// still find the rows they hold.
TEST(BitMasks, RowLimitsRefuseNewRowsOnly) {
  struct Case {
    std::size_t words;
    std::size_t capacity;
    bool mask_index;
  };
  for (const Case c : {Case{1, kMaxRows, true}, Case{1, kMaxRows, false}, Case{64, kMaxTableWords / 64, true}}) {
    MinimizeSwitches sw;
    sw.mask_index = c.mask_index;
    Masks masks(c.words, sw);
    std::vector<std::uint64_t> row(c.words, 0);
    for (std::uint64_t i = 2; masks.row_count() < c.capacity; ++i) {
      row[0] = i;
      ASSERT_TRUE(masks.intern(row).has_value());
    }
    row[0] = 0xABCDEF;
    EXPECT_EQ(masks.intern(row), std::nullopt) << c.words;
    EXPECT_EQ(masks.row_count(), c.capacity);
    row[0] = 7;
    EXPECT_EQ(masks.intern(row), 7u);
    EXPECT_EQ(masks.boolean_row(1, 1, true), 1u);
  }
}

TEST(BitMasks, EqualOnOverlap) {
  for (const bool sparse : {false, true}) {
    MinimizeSwitches sw;
    sw.sparse_overlap = sparse;
    Masks masks(2, sw);
    const std::uint32_t a = *masks.intern({0b0011, 1});
    const std::uint32_t b = *masks.intern({0b0110, 1});
    const std::uint32_t c = *masks.intern({0b1001, 0});
    const std::uint32_t d = *masks.intern({0b1101, 0});
    const std::uint32_t e = *masks.intern({0, 1});
    struct Case {
      std::uint32_t a, b, c, d;
      bool equal;
    };
    for (const Case k : {Case{a, a, 1, 1, true}, Case{a, b, 1, 1, false}, Case{a, b, 0, 1, true},
                         Case{a, b, 1, 0, true}, Case{a, b, c, d, false}, Case{a, b, 1, e, true},
                         Case{a, b, e, d, true}, Case{c, d, c, 1, true}, Case{c, d, d, 1, false}}) {
      EXPECT_EQ(masks.equal_on_overlap(k.a, k.b, k.c, k.d), k.equal) << sparse << ' ' << k.a << k.b << k.c << k.d;
    }
  }
}

TEST(BitMasks, BooleanRowsWithAndWithoutBorrowing) {
  for (const bool borrowed : {false, true}) {
    MinimizeSwitches sw;
    sw.borrowed_rows = borrowed;
    Masks masks(2, sw);
    const std::uint32_t a = *masks.intern({0b0011, 4});
    const std::uint32_t b = *masks.intern({0b0110, 4});
    EXPECT_EQ(masks.row(*masks.boolean_row(a, b, true))[0], 0b0010u);
    EXPECT_EQ(masks.row(*masks.boolean_row(a, b, false))[0], 0b0111u);
    EXPECT_EQ(masks.boolean_row(a, 0, true), 0u);
    EXPECT_EQ(masks.boolean_row(a, 1, false), 1u);
    EXPECT_EQ(masks.boolean_row(b, a, true), masks.boolean_row(a, b, true));
  }
}

TEST(BitMasks, DefaultLayoutImportAndExport) {
  Masks masks(2, defaults());
  const Weight w = weight_of_pairs({{0, 3}, {1, 0}, {1, 63}});
  const std::optional<std::uint32_t> id = masks.import_weight(w);
  ASSERT_TRUE(id);
  EXPECT_EQ(masks.row(*id)[0], 1ull << 3);
  EXPECT_EQ(masks.row(*id)[1], 1ull | (1ull << 63));
  EXPECT_EQ(masks.export_row(*id), w);
  const std::size_t rows = masks.row_count();
  EXPECT_EQ(masks.import_weight(w), id);
  EXPECT_EQ(masks.row_count(), rows);
  EXPECT_EQ(masks.import_weight(Weight::empty()), 0u);
  EXPECT_EQ(masks.import_weight(Weight::all()), 1u);
  EXPECT_EQ(masks.import_weight(weight_of_pairs({{2, 0}})), std::nullopt);
  EXPECT_EQ(masks.import_weight(weight_of_pairs({{0, 64}})), std::nullopt);
  EXPECT_EQ(masks.export_row(1), weight_of_pairs([] {
              PairList all;
              for (std::uint32_t s = 0; s < 2; ++s)
                for (std::uint32_t t = 0; t < 64; ++t) all.emplace_back(s, t);
              return all;
            }()));
}

TEST(BitMasks, PairAndAtomLayouts) {
  Masks pairs(1, defaults());
  pairs.set_pairs({{0, 5}, {0, 9}, {3, 1}});
  const std::optional<std::uint32_t> id = pairs.import_weight(weight_of_pairs({{0, 5}, {0, 6}, {3, 1}, {4, 1}}));
  ASSERT_TRUE(id);
  EXPECT_EQ(pairs.row(*id)[0], 0b101u);
  EXPECT_EQ(pairs.export_row(*id), weight_of_pairs({{0, 5}, {3, 1}}));
  EXPECT_EQ(pairs.import_weight(weight_of_pairs({{1, 5}, {0, 7}})), 0u);
  EXPECT_EQ(pairs.export_row(1), weight_of_pairs({{0, 5}, {0, 9}, {3, 1}}));

  Masks atoms(1, defaults());
  atoms.set_atom_weights({weight_of_pairs({{0, 1}, {2, 2}}), weight_of_pairs({{1, 7}})});
  EXPECT_EQ(atoms.export_row(1), weight_of_pairs({{0, 1}, {1, 7}, {2, 2}}));
  EXPECT_EQ(atoms.export_row(*atoms.intern({0b10})), weight_of_pairs({{1, 7}}));
}

// ---- The observation quotient, on hand-made states.

struct QuotientRun {
  Masks masks;
  std::vector<State> states;
  std::vector<std::uint32_t> support;
  std::vector<std::size_t> height;
  BitMinimizeProfile profile;
  void run(bool referenced) {
    std::vector<std::uint32_t> order(states.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    masks.compress_selected_observations(states, support, height, 0, order, referenced, profile);
  }
};

TEST(ObservationQuotient, MergesObservationsOfEqualRows) {
  // Two words; observations 3 and 70 are always together, 5 alone.
  QuotientRun q{Masks(2, defaults()), {}, {}, {}, {}};
  const std::uint32_t both = *q.masks.intern({(1ull << 3) | (1ull << 5), 1ull << 6});
  const std::uint32_t three = *q.masks.intern({1ull << 3, 1ull << 6});
  q.states = {State{{Edge{0, 1, both}}, 0, false}, State{{}, three, false}};
  q.support = {both, three};
  q.height = {1, 0};
  q.run(true);
  EXPECT_EQ(q.profile.atom_count, 2u);
  ASSERT_EQ(q.masks.words(), 1u);
  ASSERT_TRUE(q.masks.atom_weights());
  EXPECT_EQ((*q.masks.atom_weights())[0], weight_of_pairs({{0, 3}, {1, 6}}));
  EXPECT_EQ((*q.masks.atom_weights())[1], weight_of_pairs({{0, 5}}));
  EXPECT_EQ(q.masks.row(q.states[1].final_row)[0], 0b01u);
  EXPECT_EQ(q.masks.row(q.states[0].edges[0].row)[0], 0b11u);
  EXPECT_EQ(q.masks.export_row(q.states[0].edges[0].row), weight_of_pairs({{0, 3}, {0, 5}, {1, 6}}));
  EXPECT_EQ(q.height, (std::vector<std::size_t>{1, 0}));
}

TEST(ObservationQuotient, KeepsTheTableWhenNothingIsGained) {
  // A zero start support, and a one-word table whose support has two atoms.
  for (const bool zero_support : {true, false}) {
    QuotientRun q{Masks(1, defaults()), {}, {}, {}, {}};
    const std::uint32_t r = *q.masks.intern({0b11});
    const std::uint32_t s = *q.masks.intern({0b01});
    q.states = {State{{}, zero_support ? 0 : r, false}, State{{}, s, false}};
    q.support = {zero_support ? 0 : r, s};
    q.height = {0, 0};
    q.run(true);
    EXPECT_EQ(q.profile.atom_count, 0u);
    EXPECT_FALSE(q.masks.atom_weights());
    EXPECT_EQ(q.states[0].final_row, zero_support ? 0 : r);
  }
}

// The old all-ones row becomes the row of all atoms: row 1 only when the
// atoms fill whole words.
TEST(ObservationQuotient, AllOnesRowMapsToAllAtoms) {
  for (const std::size_t atoms : {3u, 64u}) {
    QuotientRun q{Masks(3, defaults()), {}, {}, {}, {}};
    // A row per observation below `atoms` makes each its own atom.
    std::vector<std::uint64_t> selected(3, 0);
    for (std::size_t i = 0; i < atoms; ++i) {
      std::vector<std::uint64_t> one(3, 0);
      one[i / 64] = 1ull << (i % 64);
      q.masks.intern(one);
      selected[i / 64] |= one[i / 64];
    }
    const std::uint32_t start_support = *q.masks.intern(selected);
    q.states = {State{{}, 1, false}};
    q.support = {start_support};
    q.height = {0};
    q.run(false);
    ASSERT_EQ(q.profile.atom_count, atoms);
    EXPECT_EQ(q.states[0].final_row, q.support[0]);
    EXPECT_EQ(q.states[0].final_row == 1, atoms == 64) << atoms;
  }
}

// With every row a signature column the atoms are at least as fine.
TEST(ObservationQuotient, AllRowsGiveFinerAtoms) {
  std::size_t atoms[2];
  for (const bool referenced : {true, false}) {
    QuotientRun q{Masks(2, defaults()), {}, {}, {}, {}};
    const std::uint32_t r = *q.masks.intern({0b111, 0});
    *q.masks.intern({0b001, 0});  // a row no state holds
    q.states = {State{{}, r, false}};
    q.support = {r};
    q.height = {0};
    q.run(referenced);
    atoms[referenced] = q.profile.atom_count;
    EXPECT_EQ(q.profile.observation_weights_used, referenced ? 3u : 4u);
  }
  EXPECT_EQ(atoms[1], 1u);
  EXPECT_EQ(atoms[0], 2u);
}

// ---- Whole minimizations.

// The switch settings every road must agree under.
struct SwitchCase {
  const char* name;
  const char* value;
};
const SwitchCase kSwitchCases[] = {
    {nullptr, nullptr},
    {"QUENLOR_BOUNDARY_MIN_MASK_INDEX", "0"},
    {"QUENLOR_BOUNDARY_MIN_BORROWED_ROWS", "off"},
    {"QUENLOR_BOUNDARY_MIN_SPARSE_OVERLAP", "0"},
    {"QUENLOR_BOUNDARY_MIN_DEDUP_SUPPORT", "false"},
    {"QUENLOR_BOUNDARY_MIN_POINT_DECODE", "no"},
    {"QUENLOR_BOUNDARY_MIN_CONTAINED_MERGES", "0"},
    {"QUENLOR_BOUNDARY_MIN_ROW_REUSE", "0"},
    {"QUENLOR_BOUNDARY_PARALLEL_WEIGHT_EXPORT", "0"},
};

TEST(BitMinimize, RandomAcyclicDwasKeepTheirWeights) {
  for (const SwitchCase& sc : kSwitchCases) {
    std::optional<ScopedEnv> env;
    if (sc.name != nullptr) env.emplace(sc.name, sc.value);
    std::mt19937 rng(17);
    std::size_t merged = 0, atoms = 0;
    for (int round = 0; round < 150; ++round) {
      testing::RandomDwaShape shape;
      shape.tsids = 1 + round % 3;
      shape.tokens = round % 2 == 0 ? 6 : 64;
      const DWA dwa = testing::random_acyclic_dwa(rng, shape);
      for (const bool referenced : {true, false}) {
        const std::optional<BitMinimized> m = minimize_default(dwa, shape.tsids, referenced);
        ASSERT_TRUE(m) << (sc.name ? sc.name : "defaults") << " round " << round;
        EXPECT_TRUE(testing::same_word_weights(dwa, m->dwa)) << (sc.name ? sc.name : "defaults") << " round " << round;
        EXPECT_LE(live_states(*m), dwa.states.size());
        merged += m->profile.exact_hits + (m->profile.compatibility_attempts > 0);
        atoms += m->profile.atom_count;
        EXPECT_EQ(m->profile.input_states, dwa.states.size());
        EXPECT_EQ(m->profile.output_states, m->dwa.states.size());
        EXPECT_EQ(m->profile.output_edges, m->dwa.num_transitions());
      }
    }
    // The rounds do reach the merge and the quotient.
    EXPECT_GT(merged, 0u);
    EXPECT_GT(atoms, 0u);
  }
}

TEST(BitMinimize, NothingAcceptedGivesTheDeadState) {
  DWA dwa;
  dwa.states.assign(2, weighted_automata::DWAState{});
  dwa.add_transition(0, 0, 1, weight_of_pairs({{0, 1}}));
  dwa.states[1].final_weight = weight_of_pairs({{0, 2}});
  const std::optional<BitMinimized> m = minimize_default(dwa, 1);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->dwa.states.size(), 1u);
  EXPECT_EQ(m->dwa.start_state, 0u);
  EXPECT_EQ(m->dwa.num_transitions(), 0u);
  EXPECT_FALSE(m->dwa.states[0].final_weight);
}

TEST(BitMinimize, CycleDeclines) {
  Masks masks(1, defaults());
  std::vector<State> states = {State{{Edge{0, 1, 1}}, 1, false}, State{{Edge{0, 0, 1}}, 1, false}};
  EXPECT_FALSE(minimize_prepared_with_observations(std::move(states), std::move(masks), {1, 1}, 2, 0, true, 0));
  Masks other(1, defaults());
  EXPECT_THROW(minimize_prepared_with_observations({State{}}, std::move(other), {0}, 0, 1, true, 0),
               InternalInvariantViolation);
}

// A state whose edges all trim to nothing: unmarked it loses them, marked it
// keeps them as empty transitions to the dead state.
TEST(BitMinimize, EmptiedEdgesOfMarkedStates) {
  for (const bool marked : {false, true}) {
    DWA dwa;
    dwa.states.assign(2, weighted_automata::DWAState{});
    dwa.add_transition(0, 4, 1, weight_of_pairs({{0, 1}}));
    dwa.add_transition(0, 9, 1, weight_of_pairs({{0, 3}}));
    dwa.states[0].final_weight = weight_of_pairs({{0, 1}});
    dwa.states[1].final_weight = weight_of_pairs({{0, 2}});
    const std::optional<BitMinimized> m = minimize_default(dwa, 1, true, marked ? 9 : -1);
    ASSERT_TRUE(m);
    EXPECT_TRUE(testing::same_word_weights(dwa, m->dwa));
    const weighted_automata::DWAState& start = m->dwa.states[m->dwa.start_state];
    ASSERT_EQ(start.transitions.len(), marked ? 2u : 0u);
    if (marked) {
      for (const auto& [label, arc] : start.transitions.view()) {
        EXPECT_EQ(arc.target, 0u);
        EXPECT_TRUE(arc.weight.is_empty());
      }
    }
  }
}

// Two identical states below the start end in one group, found by their
// signature; with many equal rows the dedup line counts the repeats.
TEST(BitMinimize, IdenticalStatesMergeAndRepeatsAreCounted) {
  DWA dwa;
  dwa.states.assign(4, weighted_automata::DWAState{});
  const Weight w = weight_of_pairs({{0, 1}, {0, 2}});
  for (std::int32_t label = 0; label < 10; ++label) dwa.add_transition(0, label, 1 + label % 2, w);
  dwa.add_transition(1, 0, 3, w);
  dwa.add_transition(2, 0, 3, w);
  dwa.states[3].final_weight = w;
  ScopedEnv profile("QUENLOR_PROFILE_COMPOSE", "");
  ::testing::internal::CaptureStderr();
  const std::optional<BitMinimized> m = minimize_default(dwa, 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(m);
  EXPECT_TRUE(testing::same_word_weights(dwa, m->dwa));
  EXPECT_EQ(m->dwa.states.size(), 4u);
  EXPECT_EQ(m->profile.exact_hits, 1u);
  EXPECT_NE(err.find("[quenlor/profile][min_support_dedup] enabled=true duplicates=9 "), std::string::npos) << err;
  EXPECT_NE(err.find("[quenlor/profile][min_contained_merges] enabled=true\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[quenlor/profile][min_point_decoder] selected="), std::string::npos) << err;
}

// States whose supports do not even overlap still stay apart when one
// label leads them into different groups, or when marks differ.
TEST(BitMinimize, MergeRefusals) {
  // start -0-> p -p_label-> r1, start -1-> q -q_label-> r1 or r2; r1 and r2
  // lead to one sink and differ in their finals, p and q accept disjoint
  // observations a and b.
  const Weight a = weight_of_pairs({{0, 1}});
  const Weight b = weight_of_pairs({{0, 2}});
  const Weight ab = weight_of_pairs({{0, 1}, {0, 2}});
  struct Case {
    bool q_to_r2;
    std::int32_t p_label, q_label;
    bool p_extra_label;
    std::int32_t marker;
    std::size_t states;  // the dead state included
  };
  for (const Case c : {Case{false, 0, 0, false, -1, 5}, Case{true, 0, 0, false, -1, 7},
                       Case{false, 7, 0, false, 7, 6}, Case{false, 7, 7, false, 7, 5},
                       Case{false, 7, 7, true, 7, 6}}) {
    DWA dwa;
    dwa.states.assign(6, weighted_automata::DWAState{});
    dwa.add_transition(0, 0, 1, a);
    dwa.add_transition(0, 1, 2, b);
    dwa.add_transition(1, c.p_label, 3, a);
    if (c.p_extra_label) dwa.add_transition(1, 9, 3, a);
    dwa.add_transition(2, c.q_label, c.q_to_r2 ? 4 : 3, b);
    dwa.add_transition(3, 0, 5, ab);
    dwa.add_transition(4, 0, 5, ab);
    dwa.states[4].final_weight = ab;
    dwa.states[5].final_weight = ab;
    const std::optional<BitMinimized> m = minimize_default(dwa, 1, true, c.marker);
    ASSERT_TRUE(m);
    EXPECT_TRUE(testing::same_word_weights(dwa, m->dwa));
    EXPECT_EQ(m->dwa.states.size(), c.states) << c.q_to_r2 << ' ' << c.p_label << ' ' << c.q_label << ' ' << c.marker;
  }
}

// Parallel export from 256 groups gives the automaton the serial export does.
TEST(BitMinimize, ParallelExportMatchesSerial) {
  DWA dwa;
  const std::uint32_t n = 300;
  dwa.states.assign(n, weighted_automata::DWAState{});
  for (std::uint32_t q = 0; q < n; ++q) {
    dwa.states[q].final_weight = weight_of_pairs({{q % 4, q % 61}, {q % 4, 62}});
    if (q + 1 < n) {
      dwa.add_transition(q, static_cast<std::int32_t>(q % 5), q + 1,
                         weight_of_pairs({{0, 62}, {1, 62}, {2, 62}, {3, 62}, {q % 4, q % 7}}));
    }
  }
  std::optional<BitMinimized> runs[2];
  for (const bool parallel : {false, true}) {
    MinimizeSwitches sw;
    sw.parallel_weight_export = parallel;
    runs[parallel] = minimize_default(dwa, 4, true, -1, sw);
    ASSERT_TRUE(runs[parallel]);
  }
  ASSERT_GE(runs[1]->dwa.states.size(), 256u);
  EXPECT_EQ(runs[0]->dwa.states, runs[1]->dwa.states);
  EXPECT_TRUE(testing::same_word_weights(dwa, runs[1]->dwa));
}

TEST(BitMinimize, ProfileDebugText) {
  BitMinimizeProfile p;
  p.input_states = 3;
  p.quotient_ms = 0.5;
  std::ostringstream os;
  os << p;
  EXPECT_EQ(os.str().rfind("BitMinimizeProfile { input_states: 3, output_states: 0, ", 0), 0u) << os.str();
  EXPECT_NE(os.str().find("quotient_ms: 0.5, "), std::string::npos);
  EXPECT_NE(os.str().find("observation_weights_used: 0 }"), std::string::npos);
}

// ---- The two entry roads.

using parser_dwa::finite_programs::FiniteBoundaryDwa;
using parser_dwa::finite_programs::SmallBoundaryArc;
constexpr std::int32_t kMarker = 0x7FFFFFFE;

// A native input, its atoms and the DWA of weights it stands for.
struct NativeCase {
  FiniteBoundaryDwa dwa;
  std::vector<Weight> atoms;
  DWA reference;
};

NativeCase random_native(std::mt19937& rng) {
  NativeCase c;
  auto below = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
  c.dwa.tsid_count = 1 + below(2);
  c.dwa.token_count = below(2) == 0 ? 64 : 3 + below(8);
  const std::size_t atoms = 64 * (c.dwa.tsid_count - 1) + 1 + below(static_cast<std::uint32_t>(c.dwa.token_count));
  // Atom i lives on tokenizer state i alone, so the atoms are disjoint.
  for (std::uint32_t i = 0; i < atoms; ++i) {
    PairList pairs;
    for (std::uint32_t t = 0; t < 3; ++t) {
      if (t == 0 || below(2) == 0) pairs.emplace_back(i, t + below(2) * 3);
    }
    c.atoms.push_back(weight_of_pairs(pairs));
  }
  const std::uint64_t used = c.dwa.token_count == 64 ? ~0ull : (1ull << c.dwa.token_count) - 1;
  c.dwa.weights.push_back(std::vector<std::uint64_t>(c.dwa.tsid_count, 0));
  const std::uint32_t rows = 2 + below(5);
  for (std::uint32_t r = 0; r < rows; ++r) {
    std::vector<std::uint64_t> row(c.dwa.tsid_count);
    for (std::uint64_t& w : row) w = (std::uniform_int_distribution<std::uint64_t>()(rng) | rng()) & used;
    c.dwa.weights.push_back(std::move(row));
  }
  std::vector<Weight> row_weights;
  for (const std::vector<std::uint64_t>& row : c.dwa.weights) {
    std::vector<const Weight*> parts;
    for (std::size_t i = 0; i < c.atoms.size(); ++i) {
      if ((row[i / 64] >> (i % 64)) & 1) parts.push_back(&c.atoms[i]);
    }
    row_weights.push_back(Weight::union_all(parts));
  }
  const std::uint32_t n = 1 + below(8);
  c.dwa.states.resize(n);
  c.reference.states.assign(n, weighted_automata::DWAState{});
  const std::uint32_t row_count = static_cast<std::uint32_t>(c.dwa.weights.size());
  for (std::uint32_t q = 0; q < n; ++q) {
    c.dwa.states[q].final_weight = below(3) == 0 ? 0 : below(row_count);
    c.reference.states[q].final_weight = row_weights[c.dwa.states[q].final_weight];
    if (q + 1 == n) continue;
    for (const std::int32_t label : {0, 1, 2, 3, kMarker}) {
      if (below(label == kMarker ? 4 : 2) != 0) continue;
      const std::uint32_t target = q + 1 + below(n - q - 1);
      const std::uint32_t row = below(row_count);
      c.dwa.states[q].transitions.push_back(SmallBoundaryArc{label, target, row});
      c.reference.add_transition(q, label, target, row_weights[row]);
    }
  }
  return c;
}

TEST(BitMinimizeRoads, RandomInputsKeepTheirWeights) {
  for (const SwitchCase& sc : kSwitchCases) {
    std::optional<ScopedEnv> env;
    if (sc.name != nullptr) env.emplace(sc.name, sc.value);
    const char* name = sc.name ? sc.name : "defaults";
    std::mt19937 rng(29);
    for (int round = 0; round < 120; ++round) {
      testing::RandomDwaShape shape;
      shape.tsids = 1 + round % 3;
      shape.tokens = round % 2 == 0 ? 6 : 40;
      const DWA dwa = testing::random_acyclic_dwa(rng, shape);
      const std::optional<BitMinimized> finals =
          minimize_finite_final_atoms(dwa, round % 4 == 0 ? 1 : kMarker, MinimizeSwitches::read());
      ASSERT_TRUE(finals) << name << " round " << round;
      EXPECT_TRUE(testing::same_word_weights(dwa, finals->dwa)) << name << " final atoms, round " << round;
      EXPECT_LE(live_states(*finals), dwa.states.size());

      const NativeCase native = random_native(rng);
      const std::optional<FiniteAtomDecoder> decoder = FiniteAtomDecoder::new_checked(native.atoms);
      ASSERT_TRUE(decoder);
      for (const bool referenced : {true, false}) {
        const std::optional<BitMinimized> m =
            minimize_native_with_observations(native.dwa, kMarker, decoder->atoms(), referenced,
                                              MinimizeSwitches::read());
        ASSERT_TRUE(m) << name << " round " << round;
        EXPECT_TRUE(testing::same_word_weights(native.reference, m->dwa)) << name << " native, round " << round;
        EXPECT_LE(live_states(*m), native.dwa.states.size());
      }
    }
  }
}

TEST(BitMinimizeRoads, ReferencedObservationsRule) {
  constexpr const char* kName = "QUENLOR_BOUNDARY_MIN_REFERENCED_OBSERVATIONS";
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"FALSE", true}, {"no", true}, {"", true}, {"Off", true}, {"1", true},
      {"false", false},     {" off ", false}, {"0", false}, {"\t0\n", false}, {"\xff", true},
  };
  for (const auto& [value, on] : cases) {
    ScopedEnv env(kName, value);
    EXPECT_EQ(MinimizeSwitches::read().referenced_observations, on) << (value ? "\"" + *value + "\"" : "unset");
  }
}

TEST(BitMinimizeRoads, ValidationComparesBothObservationModes) {
  ScopedEnv validate("QUENLOR_VALIDATE_MIN_REFERENCED_OBSERVATIONS", "");
  std::mt19937 rng(3);
  for (int round = 0; round < 20; ++round) {
    const NativeCase native = random_native(rng);
    const std::optional<FiniteAtomDecoder> decoder = FiniteAtomDecoder::new_checked(native.atoms);
    ASSERT_TRUE(decoder);
    for (const char* mode : {static_cast<const char*>(nullptr), "0"}) {
      ScopedEnv referenced("QUENLOR_BOUNDARY_MIN_REFERENCED_OBSERVATIONS", mode);
      ::testing::internal::CaptureStderr();
      const std::optional<BitMinimized> m =
          minimize_native_decoded(native.dwa, *decoder, kMarker, MinimizeSwitches::read());
      const std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(m);
      EXPECT_TRUE(testing::same_word_weights(native.reference, m->dwa));
      // Only the referenced mode is checked.
      EXPECT_EQ(err.rfind("[quenlor/validate][min_referenced_observations] exact=true pairs=", 0) == 0, mode == nullptr)
          << err;
    }
  }
}

TEST(BitMinimizeRoads, DecoderChecks) {
  auto many = [](std::uint32_t count, std::uint32_t pairs_each) {
    std::vector<Weight> atoms;
    for (std::uint32_t i = 0; i < count; ++i) {
      atoms.push_back(Weight::from_uniform(i, i, weight::TokenSet::from_ranges({{0, pairs_each - 1}})));
    }
    return atoms;
  };
  struct Case {
    const char* what;
    std::vector<Weight> atoms;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"no atom", {}, false},
      {"4096 atoms", many(4096, 1), true},
      {"4097 atoms", many(4097, 1), false},
      {"32768 pairs", many(1, 32768), true},
      {"32769 pairs", many(1, 32769), false},
      {"32769 pairs over two atoms", many(2, 16385), false},
      {"shared pair", {weight_of_pairs({{0, 1}, {0, 2}}), weight_of_pairs({{0, 2}})}, false},
      {"full atom", {Weight::all()}, false},
      {"empty and disjoint atoms", {Weight::empty(), weight_of_pairs({{0, 1}}), weight_of_pairs({{1, 1}})}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FiniteAtomDecoder::new_checked(c.atoms).has_value(), c.accepted) << c.what;
  }
}

TEST(BitMinimizeRoads, FinalAtomDeclines) {
  auto with_finals = [](std::vector<Weight> finals) {
    DWA dwa;
    dwa.states.assign(finals.size(), weighted_automata::DWAState{});
    for (std::uint32_t q = 0; q < finals.size(); ++q) {
      dwa.states[q].final_weight = finals[q];
      if (q + 1 < finals.size()) dwa.add_transition(q, 0, q + 1, Weight::all());
    }
    return dwa;
  };
  auto block = [](std::uint32_t tsid, std::uint32_t tokens) {
    return Weight::from_uniform(tsid, tsid, weight::TokenSet::from_ranges({{0, tokens - 1}}));
  };
  struct Case {
    const char* what;
    DWA dwa;
    bool accepted;
  };
  std::vector<Case> cases;
  cases.push_back({"full final", with_finals({block(0, 2), Weight::all()}), false});
  cases.push_back({"one final of 4097 pairs", with_finals({block(0, 4097)}), false});
  cases.push_back({"finals uniting to 4097 pairs", with_finals({block(0, 2049), block(1, 2048)}), false});
  cases.push_back({"finals uniting to 4096 pairs", with_finals({block(0, 2048), block(1, 2048)}), true});
  std::vector<Weight> spread;
  // More than one batch of distinct finals, past the budget only together.
  for (std::uint32_t i = 0; i < 100; ++i) spread.push_back(block(i, 41));
  cases.push_back({"100 finals of 41 pairs", with_finals(spread), false});
  spread.resize(99);
  cases.push_back({"99 finals of 41 pairs", with_finals(spread), true});
  DWA bad_target = with_finals({block(0, 2), block(0, 3)});
  bad_target.add_transition(1, 2, 9, block(0, 1));
  cases.push_back({"target out of range", std::move(bad_target), false});
  DWA bad_start = with_finals({block(0, 2)});
  bad_start.start_state = 3;
  cases.push_back({"start out of range", std::move(bad_start), false});
  for (const Case& c : cases) {
    const std::optional<BitMinimized> m = minimize_finite_final_atoms(c.dwa, kMarker, MinimizeSwitches::read());
    EXPECT_EQ(m.has_value(), c.accepted) << c.what;
    if (m) EXPECT_TRUE(testing::same_word_weights(c.dwa, m->dwa)) << c.what;
  }
  // Finals without a single pair: the automaton that accepts nothing.
  const std::optional<BitMinimized> none =
      minimize_finite_final_atoms(with_finals({Weight::empty(), Weight::empty()}), 0, MinimizeSwitches::read());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dwa.states.size(), 1u);
  EXPECT_FALSE(none->dwa.states[0].final_weight);
}

// An edge weight sharing no pair with any final weight imports as row 0:
// gone from unmarked states, an empty transition on marked ones.
TEST(BitMinimizeRoads, WeightsOutsideTheFinalAtoms) {
  for (const bool marked : {false, true}) {
    DWA dwa;
    dwa.states.assign(2, weighted_automata::DWAState{});
    dwa.add_transition(0, 1, 1, weight_of_pairs({{0, 1}}));
    dwa.add_transition(0, 2, 1, weight_of_pairs({{5, 5}}));
    dwa.states[1].final_weight = weight_of_pairs({{0, 1}});
    const std::optional<BitMinimized> m =
        minimize_finite_final_atoms(dwa, marked ? 1 : kMarker, MinimizeSwitches::read());
    ASSERT_TRUE(m);
    const weighted_automata::DwaRowMap& row = m->dwa.states[m->dwa.start_state].transitions.view();
    ASSERT_EQ(row.contains(2), marked);
    if (marked) EXPECT_TRUE(row.at(2).weight.is_empty());
    EXPECT_TRUE(testing::same_word_weights(dwa, m->dwa));
  }
}

TEST(BitMinimizeRoads, NativeInputChecks) {
  auto base = [] {
    FiniteBoundaryDwa dwa;
    dwa.tsid_count = 1;
    dwa.token_count = 4;
    dwa.weights = {{0}, {0b11}, {0b01}};
    dwa.states.resize(3);
    dwa.states[0].transitions = {SmallBoundaryArc{3, 1, 1}, SmallBoundaryArc{7, 2, 2}};
    dwa.states[1].final_weight = 1;
    dwa.states[2].final_weight = 2;
    return dwa;
  };
  struct Case {
    const char* what;
    void (*edit)(FiniteBoundaryDwa&);
    bool accepted;
  };
  const Case cases[] = {
      {"labels 3, 7", [](FiniteBoundaryDwa&) {}, true},
      {"labels 5, 5", [](FiniteBoundaryDwa& d) { d.states[0].transitions = {{5, 1, 1}, {5, 2, 2}}; }, false},
      {"labels 7, 3", [](FiniteBoundaryDwa& d) { std::swap(d.states[0].transitions[0], d.states[0].transitions[1]); },
       false},
      {"first row not empty", [](FiniteBoundaryDwa& d) { d.weights[0] = {0b10}; }, false},
      {"bit beyond the used bits", [](FiniteBoundaryDwa& d) { d.weights[2] = {0b10000}; }, false},
      {"row of another width", [](FiniteBoundaryDwa& d) { d.weights[2] = {1, 0}; }, false},
      {"no rows", [](FiniteBoundaryDwa& d) { d.weights.clear(); }, false},
      {"final row out of range", [](FiniteBoundaryDwa& d) { d.states[2].final_weight = 3; }, false},
      {"edge row out of range", [](FiniteBoundaryDwa& d) { d.states[0].transitions[1].weight = 3; }, false},
      {"target out of range", [](FiniteBoundaryDwa& d) { d.states[0].transitions[1].target = 3; }, false},
      {"a cycle", [](FiniteBoundaryDwa& d) { d.states[1].transitions = {{0, 0, 1}}; }, false},
      {"65 words", [](FiniteBoundaryDwa& d) { d.tsid_count = 65; }, false},
      {"65 bits", [](FiniteBoundaryDwa& d) { d.token_count = 65; }, false},
      {"no states", [](FiniteBoundaryDwa& d) { d.states.clear(); }, false},
  };
  const std::vector<Weight> atoms = {weight_of_pairs({{0, 0}}), weight_of_pairs({{0, 1}})};
  for (const Case& c : cases) {
    FiniteBoundaryDwa dwa = base();
    c.edit(dwa);
    EXPECT_EQ(minimize_native_with_observations(dwa, kMarker, atoms, true, MinimizeSwitches::read()).has_value(),
              c.accepted)
        << c.what;
  }
  // More atoms than row bits.
  std::vector<Weight> too_many;
  for (std::uint32_t i = 0; i < 65; ++i) too_many.push_back(weight_of_pairs({{i, 0}}));
  EXPECT_FALSE(minimize_native_with_observations(base(), kMarker, too_many, true, MinimizeSwitches::read()));
}

}  // namespace
}  // namespace quenlor::compiler::boundary_bit_minimize
