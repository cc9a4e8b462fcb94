// Terminal interchangeability's foundations: the tokenizer output index on
// both roads against a naive reading of the tokenizer, its interning into
// output ids, the cache shared with classification, and the exchange of two
// terminals in an output set.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <variant>
#include <random>
#include <string>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/terminal_dwa/classify_bytesets.h"
#include "quenlor/terminal_dwa/terminal_interchange/output_bits.h"
#include "quenlor/terminal_dwa/terminal_interchange/restricted_topology.h"
#include "quenlor/terminal_dwa/terminal_interchange/tokenizer_outputs.h"
#include "quenlor/terminal_dwa/terminal_interchange/transport_map.h"
#include "quenlor/terminal_dwa/testing/naive_readings.h"
#include "quenlor/terminal_dwa/terminal_interchange/switches.h"

namespace quenlor::terminal_dwa {
namespace terminal_interchange_test {

using lexer::Expr;
using lexer::Tokenizer;
using terminal_interchange::OutputBits;
using terminal_interchange::OutputPair;
using terminal_interchange::PredecessorLists;
using terminal_interchange::SharedTiTokenizerOutputCache;
using terminal_interchange::TiTokenizerOutputData;
using terminal_interchange::U32Lists;
using test_support::ScopedEnv;
using testing::naive_test_tokenizer;
using terminal_interchange::RestrictedTopology;
using terminal_interchange::SharedTransportScannerStateMap;
using terminal_interchange::TerminalNwaTransportMode;
using terminal_interchange::TransportScannerStateMap;
using Array = std::vector<std::uint32_t>;
using Overrides = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

Expr chars(std::string_view set) {
  base::U8Set bytes;
  for (char c : set) bytes.insert(static_cast<std::uint8_t>(c));
  return Expr::u8class(bytes);
}

// A = "a"[xy]+, B = "b"[xy]+, keywords sharing prefixes, an identifier that
// overlaps them: states with several matched and several future terminals.
std::vector<std::vector<Expr>> fixtures() {
  return {
      {Expr::seq({Expr::u8seq("a"), Expr::repeat(chars("xy"), 1, std::nullopt)}),
       Expr::seq({Expr::u8seq("b"), Expr::repeat(chars("xy"), 1, std::nullopt)})},
      {Expr::u8seq("if"), Expr::u8seq("in"), Expr::u8seq("int"), Expr::repeat(chars("fint"), 1, std::nullopt)},
      {Expr::u8seq("a"), Expr::u8seq("ab"), Expr::u8seq("abc"), Expr::repeat(chars("abc"), 2, 4)},
  };
}

U32Lists lists(std::shared_ptr<const U32Lists> shared) { return *shared; }

// Rows straight from the tokenizer's iterators; per-terminal lists by
// transposing them.
void expect_naive_index(const Tokenizer& tokenizer, const TiTokenizerOutputData& data, const std::string& label) {
  const std::uint32_t N = tokenizer.num_states();
  const std::uint32_t T = tokenizer.num_terminals();
  U32Lists matched(N), future(N), matched_by(T), future_by(T);
  for (std::uint32_t s = 0; s < N; ++s) {
    for (std::uint32_t t = 0; t < T; ++t) {
      if (tokenizer.state_finalizers(s).contains(t)) {
        matched[s].push_back(t);
        matched_by[t].push_back(s);
      }
      if (tokenizer.state_futures(s).contains(t)) {
        future[s].push_back(t);
        future_by[t].push_back(s);
      }
    }
  }
  EXPECT_EQ(lists(data.matched_rows()), matched) << label;
  EXPECT_EQ(lists(data.future_rows()), future) << label;
  EXPECT_EQ(lists(data.matched_states_by_terminal()), matched_by) << label;
  EXPECT_EQ(lists(data.future_states_by_terminal()), future_by) << label;
}

TEST(TiOutputIndex, BothRoadsGiveTheNaiveIndex) {
  tbb::task_arena one(1);
  tbb::task_arena four(4);
  for (const std::vector<Expr>& exprs : fixtures()) {
    for (bool epsilon : {false, true}) {
      const Tokenizer tokenizer = naive_test_tokenizer(exprs, epsilon);
      const std::string label = std::to_string(exprs.size()) + " terminals, epsilon " + std::to_string(epsilon);
      expect_naive_index(tokenizer, TiTokenizerOutputData::build_on(tokenizer, nullptr, 0), label + ", no pool");
      // Threshold 0: even the smallest tokenizer takes the parallel road.
      expect_naive_index(tokenizer, TiTokenizerOutputData::build_on(tokenizer, &one, 0), label + ", pool of 1");
      expect_naive_index(tokenizer, TiTokenizerOutputData::build_on(tokenizer, &four, 0), label + ", pool of 4");
      expect_naive_index(tokenizer, TiTokenizerOutputData::build_on(tokenizer, &four, tokenizer.num_states() + 1),
                         label + ", below threshold");
    }
  }
}

TEST(TiOutputIndex, ChunksAreContiguousFloorRanges) {
  using Range = std::pair<std::uint64_t, std::uint64_t>;
  struct Case {
    std::uint64_t n, k;
    std::vector<Range> ranges;
  };
  const std::vector<Case> cases = {
      {10, 4, {{0, 2}, {2, 5}, {5, 7}, {7, 10}}},
      {1, 1, {{0, 1}}},
      {0, 1, {{0, 0}}},
      {3, 3, {{0, 1}, {1, 2}, {2, 3}}},
  };
  for (const Case& c : cases) {
    std::vector<Range> got;
    for (std::uint64_t i = 0; i < c.k; ++i) got.push_back(terminal_interchange::output_index_chunk(c.n, c.k, i));
    EXPECT_EQ(got, c.ranges) << c.n << " states, " << c.k << " chunks";
  }
}

TEST(TiOutputIndex, ParallelThresholdSetting) {
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
      {"+5000", 5000}, {"5000", 5000}, {" 5000 ", 5000}, {"0", 0},          {"-1", 4096},
      {"+", 4096},     {"abc", 4096},  {"", 4096},       {std::nullopt, 4096},
      {"18446744073709551616", 4096},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("QUENLOR_TI_PARALLEL_OUTPUT_INDEX_MIN_STATES", value);
    EXPECT_EQ(InterchangeSettings::read().parallel_output_index_min_states, expected) << value.value_or("<unset>");
  }
}

TEST(TiBudgets, EnvLimitAndPowersetDefaults) {
  const char* name = "QUENLOR_TI_NFA_POWERSET_MAX_CONFIGURATIONS";
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> limits = {
      {"0", 16384}, {"+10", 10}, {" 10 ", 10}, {"18446744073709551616", 16384},
      {"18446744073709551615", 18446744073709551615ull}, {"-3", 16384}, {std::nullopt, 16384},
  };
  for (const auto& [value, expected] : limits) {
    ScopedEnv env(name, value);
    EXPECT_EQ(InterchangeSettings::read().nfa_powerset_max_configurations(0), expected) << value.value_or("<unset>");
  }
  ScopedEnv configurations(name, std::nullopt);
  ScopedEnv edges("QUENLOR_TI_NFA_POWERSET_MAX_EDGES", std::nullopt);
  struct Case {
    std::uint64_t states, bytes, configurations, edges;
  };
  for (const Case& c : std::vector<Case>{{100, 40, 16384, 1048576},
                                         {5000, 200, 40000, 8000000},
                                         {40000, 256, 262144, 8388608},
                                         {2048, 64, 16384, 1048576}}) {
    EXPECT_EQ(InterchangeSettings::read().nfa_powerset_max_configurations(c.states), c.configurations) << c.states;
    EXPECT_EQ(InterchangeSettings::read().nfa_powerset_max_edges(c.states, c.bytes), c.edges) << c.states << " x " << c.bytes;
  }
}

TEST(TiOutputIndex, ProjectionInternsByFirstOccurrence) {
  struct Case {
    const char* label;
    U32Lists matched, future;
    std::vector<OutputPair> outputs;
    std::vector<std::uint32_t> ids;
  };
  const OutputPair empty{};
  const std::vector<Case> cases = {
      {"no states", {}, {}, {empty}, {}},
      // Id 0 exists though no state has the empty output.
      {"no empty state", {{0}, {0}}, {{1}, {1}}, {empty, {{0}, {1}}}, {1, 1}},
      // Equal matched terminals with different futures differ.
      {"futures split", {{0}, {0}, {}, {0}}, {{1}, {}, {}, {1}}, {empty, {{0}, {1}}, {{0}, {}}}, {1, 2, 0, 1}},
      {"components kept apart", {{1}, {}}, {{}, {1}}, {empty, {{1}, {}}, {{}, {1}}}, {1, 2}},
  };
  for (const Case& c : cases) {
    const TiTokenizerOutputData data(std::make_shared<const U32Lists>(c.matched),
                                     std::make_shared<const U32Lists>(c.future),
                                     std::make_shared<const U32Lists>(U32Lists(2)),
                                     std::make_shared<const U32Lists>(U32Lists(2)));
    const terminal_interchange::OutputProjection& projection = data.full_output_projection();
    EXPECT_EQ(*projection.outputs, c.outputs) << c.label;
    EXPECT_EQ(*projection.state_output_ids, c.ids) << c.label;
    // Filled once: later reads share the same arrays.
    EXPECT_EQ(data.full_output_projection().outputs.get(), projection.outputs.get()) << c.label;
  }
  EXPECT_EQ(TiTokenizerOutputData::full_output_pair_hash({}, {}), 0u);
  // The length words keep ([1], []) and ([], [1]) apart, and the pairing of
  // values keeps order.
  const std::vector<std::uint32_t> one{1}, none{}, ab{1, 2}, ba{2, 1};
  EXPECT_NE(TiTokenizerOutputData::full_output_pair_hash(one, none),
            TiTokenizerOutputData::full_output_pair_hash(none, one));
  EXPECT_NE(TiTokenizerOutputData::full_output_pair_hash(ab, none),
            TiTokenizerOutputData::full_output_pair_hash(ba, none));
}

TEST(TiOutputCache, SharesClassificationIndexOrFallsBackToLazyFill) {
  for (const std::vector<Expr>& exprs : fixtures()) {
    const Tokenizer tokenizer = naive_test_tokenizer(exprs, false);
    const std::uint32_t T = tokenizer.num_terminals();
    const SharedClassifyBytesets bytesets = SharedClassifyBytesets::build(tokenizer, T);
    const std::optional<SharedTiTokenizerOutputCache> cache =
        SharedTiTokenizerOutputCache::new_with_classify_bytesets(bytesets);
    ASSERT_TRUE(cache.has_value());
    ASSERT_TRUE(cache->is_filled());
    const terminal_interchange::SharedTiTokenizerOutputData data = cache->get(tokenizer);
    // The same arrays, not copies.
    EXPECT_EQ(data->matched_rows().get(), bytesets.state_matched_terminal_lists.get());
    EXPECT_EQ(data->future_rows().get(), bytesets.state_future_terminal_lists.get());
    EXPECT_EQ(data->matched_states_by_terminal().get(), bytesets.terminal_matching_states.get());
    EXPECT_EQ(data->future_states_by_terminal().get(), bytesets.terminal_future_states.get());
    expect_naive_index(tokenizer, *data, "classification index");

    // One row short: no shared index.
    SharedClassifyBytesets short_rows = bytesets;
    U32Lists rows = *bytesets.state_matched_terminal_lists;
    rows.pop_back();
    short_rows.state_matched_terminal_lists = std::make_shared<const U32Lists>(std::move(rows));
    EXPECT_FALSE(SharedTiTokenizerOutputCache::new_with_classify_bytesets(short_rows).has_value());

    // Switched off: empty per-state lists, T empty future lists, no index;
    // the empty cache fills on first use and then keeps its value.
    ScopedEnv off("QUENLOR_DISABLE_CLASSIFY_TI_OUTPUT_INDEX", "");
    const SharedClassifyBytesets plain = SharedClassifyBytesets::build(tokenizer, T);
    EXPECT_TRUE(plain.state_matched_terminal_lists->empty());
    EXPECT_TRUE(plain.state_future_terminal_lists->empty());
    EXPECT_EQ(*plain.terminal_future_states, U32Lists(T));
    EXPECT_EQ(*plain.terminal_matching_states, *bytesets.terminal_matching_states);
    EXPECT_FALSE(SharedTiTokenizerOutputCache::new_with_classify_bytesets(plain).has_value());
    const SharedTiTokenizerOutputCache lazy;
    EXPECT_FALSE(lazy.is_filled());
    const terminal_interchange::SharedTiTokenizerOutputData first = lazy.get(tokenizer);
    EXPECT_EQ(lazy.get(tokenizer).get(), first.get());
    expect_naive_index(tokenizer, *first, "lazy cache");
  }
}

TEST(TiOutputBits, MappedExchangesExactlyOneMember) {
  using Swap = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  const std::vector<std::pair<Swap, OutputBits>> cases = {
      {std::pair{4u, 9u}, {1, 9}}, {std::pair{1u, 4u}, {1, 4}}, {std::pair{2u, 3u}, {1, 4}},
      {std::pair{9u, 2u}, {1, 4}}, {std::pair{4u, 0u}, {0, 1}}, {std::pair{1u, 1u}, {1, 4}},
      {std::nullopt, {1, 4}},
  };
  const OutputBits set{1, 4};
  for (const auto& [swap, expected] : cases) {
    EXPECT_EQ(set.mapped(swap), expected) << (swap ? std::to_string(swap->first) + "," + std::to_string(swap->second)
                                                   : std::string("none"));
  }
}

TEST(TiOutputBits, MappedEqualsAgreesWithMappedOnRandomSets) {
  std::mt19937 rng(10822);
  auto random_set = [&](std::uint32_t size) {
    Array values;
    for (std::uint32_t t = 0; t < 8; ++t) {
      if (values.size() < size && rng() % 2) values.push_back(t);
    }
    return OutputBits(std::move(values));
  };
  std::uint64_t equal = 0;
  for (int i = 0; i < 20000; ++i) {
    const OutputBits set = random_set(rng() % 6);
    // Half the others are the mapped set itself, or it with one member changed.
    const std::uint32_t a = rng() % 8, b = rng() % 8;
    OutputBits other = rng() % 2 ? set.mapped(std::pair{a, b}) : random_set(rng() % 6);
    if (rng() % 4 == 0) other = other.mapped(std::pair{static_cast<std::uint32_t>(rng() % 8), b});
    const bool expected = set.mapped(std::pair{a, b}) == other;
    EXPECT_EQ(set.mapped_equals(a, b, other), expected) << i;
    equal += expected;
  }
  EXPECT_GT(equal, 5000u);
}

terminal_interchange::SharedU32Array shared(Array values) {
  return std::make_shared<const Array>(std::move(values));
}

SharedTransportScannerStateMap map_of(TransportScannerStateMap::Shape shape) {
  return std::make_shared<const TransportScannerStateMap>(std::move(shape));
}

Array random_array(std::mt19937& rng, std::uint32_t size, std::uint32_t below) {
  Array out(size);
  for (std::uint32_t& v : out) v = rng() % below;
  return out;
}

// Swaps of random class pairs, sorted by class.
Overrides random_overrides(std::mt19937& rng, std::uint32_t classes) {
  Overrides out;
  for (std::uint32_t c = 0; c < classes; ++c) {
    if (rng() % 3 == 0) out.emplace_back(c, rng() % classes);
  }
  return out;
}

std::uint32_t naive_override(const Overrides& overrides, std::uint32_t c) {
  for (const auto& [from, to] : overrides) {
    if (from == c) return to;
  }
  return c;
}

TEST(TiTransportMap, EveryShapeMaterializesItsNaiveImages) {
  std::mt19937 rng(107);
  for (int round = 0; round < 50; ++round) {
    const std::uint32_t n = 1 + rng() % 12;
    const std::uint32_t fine = 1 + rng() % n;
    const std::uint32_t coarse = 1 + rng() % fine;
    const Array array = random_array(rng, n, n);
    const Array entry = random_array(rng, n, fine);
    const Array exit = random_array(rng, fine, n);
    const Array middle = random_array(rng, fine, coarse);
    const Array coarse_exit = random_array(rng, coarse, n);
    const Overrides fine_over = random_overrides(rng, fine);
    const Overrides coarse_over = random_overrides(rng, coarse);
    const auto materialized = map_of(TransportScannerStateMap::Materialized{shared(array)});
    const auto projection = map_of(TransportScannerStateMap::Projection{
        n, shared(entry), shared(exit), std::make_shared<const Overrides>(fine_over)});
    const auto two_level = map_of(TransportScannerStateMap::TwoLevelProjection{
        n, shared(entry), shared(exit), shared(middle), std::make_shared<const Overrides>(coarse_over),
        shared(coarse_exit)});
    const auto composed = TransportScannerStateMap::compose(two_level, TransportScannerStateMap::compose(projection, materialized));
    Array naive_projection(n), naive_two_level(n), naive_composed(n);
    for (std::uint32_t s = 0; s < n; ++s) {
      naive_projection[s] = exit[naive_override(fine_over, entry[s])];
      naive_two_level[s] = coarse_exit[naive_override(coarse_over, middle[entry[s]])];
    }
    for (std::uint32_t s = 0; s < n; ++s) naive_composed[s] = naive_two_level[naive_projection[array[s]]];
    const std::vector<std::pair<SharedTransportScannerStateMap, Array>> cases = {
        {materialized, array}, {projection, naive_projection}, {two_level, naive_two_level},
        {composed, naive_composed}};
    for (const auto& [map, expected] : cases) {
      EXPECT_EQ(*map->materialized(), expected) << "round " << round << ", shape " << map->shape().index();
      EXPECT_EQ(*map->clone().materialized(), expected);
      for (std::uint32_t s = 0; s < n; ++s) EXPECT_EQ(map->scanner_state(s), expected[s]);
      EXPECT_EQ(map->domain_size(), n);
    }
    // The stored array itself, and a clone shares it.
    EXPECT_EQ(materialized->materialized().get(),
              std::get<TransportScannerStateMap::Materialized>(materialized->shape()).array.get());
    EXPECT_EQ(materialized->clone().materialized().get(), materialized->materialized().get());
    std::vector<SharedTransportScannerStateMap> atoms;
    TransportScannerStateMap::append_atomic_transforms(composed, atoms);
    EXPECT_EQ(atoms, (std::vector<SharedTransportScannerStateMap>{materialized, projection, two_level}));
  }
}

TEST(TiTransportMap, CompositionStopsAndDeepChains) {
  const auto three = TerminalNwaTransportMode::ordinary(3);
  const auto four = TerminalNwaTransportMode::ordinary(4);
  EXPECT_EQ(*three.map->materialized(), (Array{0, 1, 2}));
  EXPECT_FALSE(three.member.has_value());
  try {
    (void)TransportScannerStateMap::compose(three.map, four.map);
    FAIL() << "composition of unequal domains";
  } catch (const InternalInvariantViolation& stop) {
    EXPECT_EQ(stop.message(), "TI scanner-coordinate composition requires equal state domains");
  }
  try {
    (void)three.map->scanner_state(3);
    FAIL() << "state outside the domain";
  } catch (const InternalInvariantViolation&) {
  }
  // A rotation composed 300,000 times, nested both ways: evaluated and
  // released on a bounded stack.
  const auto rotate = map_of(TransportScannerStateMap::Materialized{shared({1, 2, 0})});
  SharedTransportScannerStateMap left = rotate;
  SharedTransportScannerStateMap right = rotate;
  for (int i = 1; i < 300000; ++i) {
    left = TransportScannerStateMap::compose(left, rotate);
    right = TransportScannerStateMap::compose(rotate, right);
  }
  EXPECT_EQ(*left->materialized(), (Array{0, 1, 2}));
  EXPECT_EQ(right->scanner_state(1), 1u);
}

std::array<bool, 256> selected_of(std::string_view bytes) {
  std::array<bool, 256> out{};
  for (char c : bytes) out[static_cast<std::uint8_t>(c)] = true;
  return out;
}

RestrictedTopology topology_of(const std::variant<RestrictedTopology, RelevantPowersetWork>& built) {
  EXPECT_TRUE(std::holds_alternative<RestrictedTopology>(built));
  return std::get<RestrictedTopology>(built);
}

// Every state's rows, predecessors and flags against the tokenizer walked
// through the quotient (or directly), over the selected bytes only.
void expect_brute_force_topology(const Tokenizer& tokenizer, const std::array<bool, 256>& selected,
                                 const artifact::ManyToOneIdMap* quotient, const RestrictedTopology& topology,
                                 const std::string& label) {
  const std::uint32_t D = quotient ? static_cast<std::uint32_t>(quotient->num_classes()) : tokenizer.num_states();
  ASSERT_EQ(topology.dead_state, D) << label;
  std::vector<std::vector<std::uint32_t>> predecessors(D);
  std::vector<std::uint8_t> incoming(D + 1, 0);
  std::uint32_t widest = 0;
  for (std::uint32_t x = 0; x < D; ++x) {
    const std::uint32_t raw = quotient ? quotient->representative_original_ids[x] : x;
    std::array<std::uint32_t, 256> row{};
    tokenizer.fill_transition_row(raw, std::span<std::uint32_t, 256>(row));
    std::uint32_t degree = 0;
    for (std::uint32_t b = 0; b < 256; ++b) {
      std::uint64_t expected = D;
      if (selected[b] && row[b] != lexer::NO_TRANSITION) {
        expected = quotient ? quotient->original_to_internal[row[b]] : row[b];
        predecessors[expected].push_back(x);
        incoming[expected] = 1;
        ++degree;
      }
      EXPECT_EQ(topology.destination_for_byte(x, static_cast<std::uint8_t>(b)), expected) << label << " " << x;
      EXPECT_EQ(topology.destination_for_byte(D, static_cast<std::uint8_t>(b)), D) << label;
    }
    widest = std::max(widest, degree);
  }
  EXPECT_TRUE(topology.row(D).empty()) << label;
  EXPECT_EQ(*topology.predecessors, PredecessorLists::from_lists(predecessors)) << label;
  EXPECT_EQ(*topology.has_incoming, incoming) << label;
  EXPECT_EQ(topology.max_out_degree, widest) << label;
  EXPECT_EQ(topology.start_state, quotient ? quotient->original_to_internal[0] : 0u) << label;
}

TEST(TiRestrictedTopology, DeterministicRowsMatchTheTokenizer) {
  for (const std::vector<Expr>& exprs : fixtures()) {
    const Tokenizer tokenizer = naive_test_tokenizer(exprs, false);
    const std::uint32_t N = tokenizer.num_states();
    // Classes numbered from the last state down, so state 0 need not be in
    // class 0; pairs of states merged.
    std::vector<std::uint32_t> forward(N);
    for (std::uint32_t s = 0; s < N; ++s) forward[s] = (N - 1 - s) / 2;
    const artifact::ManyToOneIdMap quotient =
        artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(forward, (N + 1) / 2);
    for (std::string_view bytes : {"", "x", "abixy", "abcfintxy"}) {
      const std::array<bool, 256> selected = selected_of(bytes);
      const std::string label = std::to_string(exprs.size()) + " terminals over \"" + std::string(bytes) + "\"";
      // Budgets bind NFA tokenizers only.
      const RestrictedTopology plain = topology_of(RestrictedTopology::build_budgeted(tokenizer, selected, nullptr, 1, 1));
      expect_brute_force_topology(tokenizer, selected, nullptr, plain, label);
      EXPECT_EQ(plain.raw_to_state, nullptr);
      const RestrictedTopology classes =
          topology_of(RestrictedTopology::build_budgeted(tokenizer, selected, &quotient, 1, 1));
      expect_brute_force_topology(tokenizer, selected, &quotient, classes, label + " (quotient)");
      EXPECT_EQ(*classes.raw_to_state, forward);
      if (bytes.empty()) {
        EXPECT_TRUE(plain.transitions.empty());
        EXPECT_EQ(plain.max_out_degree, 0u);
      }
    }
  }
}

TEST(TiRestrictedTopology, InconsistentQuotientsStop) {
  const Tokenizer tokenizer = naive_test_tokenizer(fixtures()[0], false);
  const std::uint32_t N = tokenizer.num_states();
  const artifact::ManyToOneIdMap good =
      artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::vector<std::uint32_t>(N, 0), 1);
  artifact::ManyToOneIdMap short_domain = good;
  short_domain.original_to_internal.pop_back();
  artifact::ManyToOneIdMap no_representatives = good;
  no_representatives.representative_original_ids.clear();
  artifact::ManyToOneIdMap omitted = good;
  omitted.original_to_internal[2] = artifact::kUnmapped;
  artifact::ManyToOneIdMap foreign = good;
  foreign.representative_original_ids[0] = N;
  const std::vector<std::pair<artifact::ManyToOneIdMap, std::string>> cases = {
      {short_domain, "global scanner-state quotient must match the tokenizer state domain"},
      {no_representatives, "global scanner-state quotient must retain one representative per class"},
      {omitted, "global scanner-state quotient omitted raw tokenizer state 2"},
      {foreign, "global scanner-state quotient representative must belong to its class"},
  };
  for (const auto& [quotient, message] : cases) {
    try {
      (void)RestrictedTopology::build_budgeted(tokenizer, selected_of("abxy"), &quotient, 1, 1);
      ADD_FAILURE() << message;
    } catch (const InternalInvariantViolation& stop) {
      EXPECT_EQ(stop.message(), message);
    }
  }
}

TEST(TiRestrictedTopology, NfaTopologyLinksConfigurationsToRawStates) {
  const Tokenizer tokenizer = naive_test_tokenizer(fixtures()[1], true);
  ASSERT_TRUE(tokenizer.has_epsilon_transitions());
  const std::array<bool, 256> selected = selected_of("fint");
  const RestrictedTopology topology =
      topology_of(RestrictedTopology::build_budgeted(tokenizer, selected, nullptr, 1 << 20, 1 << 20));
  const std::uint32_t D = topology.dead_state;
  ASSERT_GE(D, 2u);
  EXPECT_TRUE(topology.raw_configurations);
  ASSERT_NE(topology.raw_to_state, nullptr);
  // The lowest raw state of each configuration represents it; gaps are
  // filled with the first real representative.
  std::vector<std::uint32_t> lowest(D, 0xFFFFFFFFu);
  for (std::uint32_t r = tokenizer.num_states(); r-- > 0;) lowest[(*topology.raw_to_state)[r]] = r;
  EXPECT_EQ(*topology.raw_representatives, lowest);
  const auto first = std::find_if(lowest.begin(), lowest.end(), [](std::uint32_t r) { return r != 0xFFFFFFFFu; });
  for (std::uint32_t c = 0; c < D; ++c) {
    EXPECT_EQ((*topology.filled_raw_representatives)[c], lowest[c] == 0xFFFFFFFFu ? *first : lowest[c]);
  }
  EXPECT_EQ(topology.configuration_matched_rows->size(), D);
  // Rows stay byte-sorted and inside the selected bytes; every transition
  // lists its source once with its destination, sources ascending.
  std::vector<std::vector<std::uint32_t>> predecessors(D);
  std::vector<std::uint8_t> incoming(D + 1, 0);
  for (std::uint32_t x = 0; x <= D; ++x) {
    std::int32_t last = -1;
    for (const auto& t : topology.row(x)) {
      EXPECT_TRUE(selected[t.byte]);
      EXPECT_GT(static_cast<std::int32_t>(t.byte), last);
      last = t.byte;
      EXPECT_EQ(topology.destination_for_byte(x, t.byte), t.destination);
      predecessors[t.destination].push_back(x);
      incoming[t.destination] = 1;
    }
  }
  EXPECT_EQ(*topology.predecessors, PredecessorLists::from_lists(predecessors));
  EXPECT_EQ(*topology.has_incoming, incoming);
  // One configuration too many for the budget: the counts, no topology.
  const auto refused = RestrictedTopology::build_budgeted(tokenizer, selected, nullptr, 1, 1 << 20);
  EXPECT_TRUE(std::holds_alternative<RelevantPowersetWork>(refused));
}

TEST(TiRestrictedTopology, ScannerMapsOfPartitionsAndTargets) {
  // An NFA topology of three configurations over three raw states.
  RestrictedTopology nfa;
  nfa.dead_state = 3;
  nfa.raw_state_count = 3;
  nfa.row_offsets = {0, 0, 0, 0, 0};
  nfa.raw_to_state = shared({2, 1, 0});
  nfa.raw_representatives = shared({2, 1, 0});
  nfa.filled_raw_representatives = nfa.raw_representatives;
  nfa.configuration_members = std::make_shared<const std::vector<Configuration>>(3);
  const auto map = nfa.scanner_map_from_internal_quotient(shared({0, 1, 1}), shared({0, 1}));
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(*map->materialized(), (Array{0, 0, 2}));

  // A plain topology projects unchanged; targets are copied.
  RestrictedTopology plain;
  plain.dead_state = 3;
  plain.raw_state_count = 3;
  const auto projection = plain.scanner_map_from_internal_quotient(shared({1, 0, 1}), shared({1, 0}));
  ASSERT_TRUE(projection.has_value());
  EXPECT_EQ(*projection->materialized(), (Array{0, 1, 0}));
  EXPECT_EQ(*plain.scanner_map_from_state_targets(Array{2, 2, 0})->materialized(), (Array{2, 2, 0}));
  try {
    (void)plain.scanner_map_from_state_targets(Array{0, 1});
    ADD_FAILURE() << "targets of the wrong length";
  } catch (const InternalInvariantViolation&) {
  }

  // A quotient topology: raw states through their class's target to its
  // representative; a target without one gives no map.
  RestrictedTopology classes;
  classes.dead_state = 2;
  classes.raw_state_count = 4;
  classes.raw_to_state = shared({1, 0, 1, 0});
  classes.raw_representatives = shared({1, 0});
  EXPECT_EQ(*classes.scanner_map_from_state_targets(Array{1, 0})->materialized(), (Array{1, 0, 1, 0}));
  classes.raw_representatives = shared({1, 0xFFFFFFFFu});
  EXPECT_FALSE(classes.scanner_map_from_state_targets(Array{1, 0}).has_value());
}

}  // namespace terminal_interchange_test
}  // namespace quenlor::terminal_dwa
