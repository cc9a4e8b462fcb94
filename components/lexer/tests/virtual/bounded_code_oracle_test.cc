// The bounded-code oracle: boolean relations and their stored form, the
// automaton analyses, shape recognition and limits, the queries' edge cases,
// and random bounded-code terminals checked coordinate by coordinate against
// the residual arena and the compiled DFA.
#include "quenlor/lexer/virtual/bounded_code_oracle.h"

#include <random>

#include <gtest/gtest.h>

#include "automata_support.h"
#include "bounded_code_support.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/virtual/residual_arena.h"

namespace quenlor::lexer {
namespace {

using namespace testing;

Expr code(std::string_view prefix, Expr body, std::uint64_t min, std::uint64_t max, std::string_view suffix) {
  return Expr::seq({lit(prefix), Expr::repeat(std::move(body), min, max), lit(suffix)});
}
base::BitSet set_of(std::size_t n, std::vector<std::uint32_t> ids) { return base::BitSet::from_sparse_u32(n, ids); }
BoolRelation rel(std::size_t n, const std::vector<std::vector<std::uint32_t>>& rows) {
  std::vector<base::BitSet> out;
  for (const auto& r : rows) out.push_back(set_of(n, r));
  return BoolRelation(std::move(out));
}
std::vector<std::vector<std::uint32_t>> rows_of(const BoolRelation& r) {
  std::vector<std::vector<std::uint32_t>> out;
  for (std::size_t i = 0; i < r.dimension(); ++i) out.push_back(members(*r.row_bitset(i)));
  return out;
}
std::optional<BoundedCodeIntersectionOracle> oracle_of(const Expr& e, bool canonical = false) {
  return BoundedCodeIntersectionOracle::from_expr_with_coordinate_policy(e, canonical);
}
// A chain of n states on every byte whose last state accepts: exactly n
// states after minimization.
Expr any_byte_chain(std::uint32_t n) {
  DFA dfa(n);
  dfa.ensure_group_capacity(1);
  dfa.set_group_u8set(0, base::U8Set::all());
  for (std::uint32_t s = 0; s + 1 < n; ++s) {
    for (int b = 0; b < 256; ++b) dfa.add_transition(s, static_cast<std::uint8_t>(b), s + 1);
  }
  dfa.overwrite_state_metadata(n - 1, set_of(1, {0}), base::BitSet(1));
  dfa.recompute_possible_futures();
  return Expr::dfa(std::make_shared<const DFA>(std::move(dfa)));
}

TEST(BoolRelation, CompositionTransposeAndValidity) {
  const BoolRelation a = rel(3, {{1}, {2}, {}});
  const BoolRelation b = rel(3, {{0, 2}, {0}, {1}});
  EXPECT_EQ(rows_of(a.then(b)), (std::vector<std::vector<std::uint32_t>>{{0}, {1}, {}}));  // a first, then b
  EXPECT_EQ(rows_of(a.union_(b)), (std::vector<std::vector<std::uint32_t>>{{0, 1, 2}, {0, 2}, {1}}));
  EXPECT_EQ(rows_of(b.transpose()), (std::vector<std::vector<std::uint32_t>>{{0, 1}, {2}, {0}}));
  EXPECT_TRUE(a.apply(base::BitSet(3)).is_empty());
  EXPECT_EQ(a.apply(base::BitSet(3)).len(), 3u);
  EXPECT_EQ(BoolRelation::identity(0).dimension(), 0u);
  EXPECT_EQ(BoolRelation::identity(0).apply(base::BitSet(0)).len(), 0u);

  EXPECT_TRUE(a.valid_for(3));
  EXPECT_FALSE(a.valid_for(2));
  base::BitSet wide(70);
  wide.set(3);  // bit at position n of a 3-state relation
  EXPECT_FALSE(BoolRelation({base::BitSet(3), wide, base::BitSet(3)}).valid_for(3));
  // A dense member without a row is a broken rule, not a result.
  EXPECT_THROW(a.apply(set_of(5, {4})), InternalInvariantViolation);
}

TEST(BoolRelation, SparseWireRoundTripAndRejections) {
  const BoolRelation a = rel(4, {{1, 3}, {}, {0}, {2, 3}});
  std::optional<SparseBoolRelationWire> wire = SparseBoolRelationWire::from_relation(a);
  ASSERT_TRUE(wire);
  EXPECT_EQ(wire->row_offsets, (std::vector<std::uint32_t>{0, 2, 2, 3, 5}));
  std::optional<BoolRelation> loaded = SparseBoolRelationWire::into_relation(*wire, 4);
  ASSERT_TRUE(loaded && loaded->is_sparse());
  EXPECT_EQ(rows_of(*loaded), rows_of(a));
  EXPECT_EQ(members(loaded->apply(set_of(4, {1}))), std::vector<std::uint32_t>{});  // an empty row adds nothing
  EXPECT_EQ(rows_of(loaded->then(a)), rows_of(a.then(a)));
  EXPECT_EQ(rows_of(*SparseBoolRelationWire::into_relation(*SparseBoolRelationWire::from_relation(*loaded), 4)),
            rows_of(a));

  const std::optional<SparseBoolRelationWire> empty = SparseBoolRelationWire::from_relation(BoolRelation::identity(0));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->state_count, 0u);
  EXPECT_EQ(empty->row_offsets, std::vector<std::uint32_t>{0});
  EXPECT_TRUE(empty->targets.empty());

  const std::vector<std::pair<const char*, SparseBoolRelationWire>> bad = {
      {"other dimension", {5, {0, 2, 2, 3, 5}, {1, 3, 0, 2, 3}}},
      {"first offset", {4, {1, 2, 2, 3, 5}, {1, 3, 0, 2, 3}}},
      {"decreasing", {4, {0, 3, 2, 3, 5}, {1, 3, 0, 2, 3}}},
      {"last offset", {4, {0, 2, 2, 3, 4}, {1, 3, 0, 2, 3}}},
      {"target = n", {4, {0, 2, 2, 3, 5}, {1, 4, 0, 2, 3}}},
  };
  for (const auto& [name, w] : bad) EXPECT_FALSE(SparseBoolRelationWire::into_relation(w, 4)) << name;

  EXPECT_TRUE(SparseBoolRelationWire::from_relation(BoolRelation(std::vector<base::BitSet>(65536, base::BitSet(65536)))));
  EXPECT_FALSE(SparseBoolRelationWire::from_relation(BoolRelation(std::vector<base::BitSet>(65537, base::BitSet(65537)))));
}

TEST(BoundedCodeAnalyses, FiniteAndCanonical) {
  DFA loop = make_dfa(1, 1, {{0, 'a', 0}}, {{0, {0}}});
  loop.recompute_possible_futures();
  EXPECT_FALSE(dfa_language_is_finite(loop));
  DFA empty_loop = make_dfa(1, 1, {{0, 'a', 0}});
  empty_loop.recompute_possible_futures();
  EXPECT_TRUE(dfa_language_is_finite(empty_loop));
  // 0 -a-> 1 (accepting); 0 -b-> 2 <-> 3, a cycle that cannot accept.
  DFA dead_cycle = make_dfa(4, 1, {{0, 'a', 1}, {0, 'b', 2}, {2, 'c', 3}, {3, 'c', 2}}, {{1, {0}}});
  dead_cycle.recompute_possible_futures();
  EXPECT_TRUE(dfa_language_is_finite(dead_cycle));
  EXPECT_TRUE(dfa_language_is_finite(DFA()));

  // One language, two numberings: the canonical forms agree.
  DFA x = make_dfa(3, 1, {{0, 'a', 1}, {0, 'b', 2}, {1, 'c', 2}}, {{2, {0}}});
  DFA y = make_dfa(3, 1, {{0, 'a', 2}, {0, 'b', 1}, {2, 'c', 1}}, {{1, {0}}});
  x.set_group_u8set(0, base::U8Set::all());
  y.set_group_u8set(0, base::U8Set::all());
  EXPECT_NE(x, y);
  EXPECT_EQ(canonicalize_bounded_code_oracle_dfa(x), canonicalize_bounded_code_oracle_dfa(y));
  const DFA one = Expr(star(cls("a"))).build().dfa;
  EXPECT_EQ(canonicalize_bounded_code_oracle_dfa(one), one.minimize_with_state_mapping().first);
}

TEST(BoundedCodeAnalyses, ByteClassOrder) {
  const DFA pattern = Expr(star(Expr::u8class(base::U8Set::all()))).build().dfa;
  const DFA body = Expr(cls("0123456789")).build().dfa;
  const std::vector<std::uint8_t> x{'x'}, y{'y'};
  const auto classes = bounded_code_byte_classes(pattern, body, x, y);
  ASSERT_EQ(classes.size(), 4u);
  EXPECT_EQ(classes[0].front(), 0);
  EXPECT_EQ(classes[0].size(), 256u - 12u);
  EXPECT_EQ(classes[1], std::vector<std::uint8_t>(std::begin("0123456789"), std::end("0123456789") - 1));
  EXPECT_EQ(classes[2], std::vector<std::uint8_t>{'x'});
  EXPECT_EQ(classes[3], std::vector<std::uint8_t>{'y'});
}

TEST(BoundedCodeOracle, ShapesAndMerging) {
  const Expr other = star(cls("abcxz"));
  std::optional<BoundedCodeIntersectionOracle> o = oracle_of(Expr::intersect(code("abc", lit("x"), 2, 5, "z"), other));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->min, 2u);
  EXPECT_EQ(o->max, 5u);
  EXPECT_EQ(o->bits(), 3u);
  EXPECT_EQ(o->exact_powers.size(), 3u);
  EXPECT_EQ(o->prefix_sums.size(), 3u);

  struct Refused {
    const char* name;
    Expr expr;
  };
  const std::vector<Refused> refused = {
      {"no prefix", Expr::intersect(Expr::seq({Expr::repeat(lit("x"), 2, 5), lit("z")}), other)},
      {"no suffix", Expr::intersect(Expr::seq({lit("a"), Expr::repeat(lit("x"), 2, 5)}), other)},
      {"single operand", code("a", lit("x"), 2, 5, "z")},
      {"not prefix-free", Expr::intersect(code("a", Expr::choice({lit("x"), lit("xy")}), 2, 5, "z"), other)},
      {"body starts the suffix", Expr::intersect(code("a", Expr::choice({lit("x"), lit("zy")}), 2, 5, "z"), other)},
      {"large repeat in the pattern", Expr::intersect(code("a", lit("x"), 2, 5, "z"), Expr::repeat(cls("axz"), 0, 5000))},
      {"two bounded repeats", Expr::intersect(Expr::seq({lit("a"), Expr::repeat(lit("x"), 0, 3), lit("b"),
                                                         Expr::repeat(lit("y"), 0, 3), lit("z")}),
                                              other)},
  };
  for (const Refused& r : refused) EXPECT_FALSE(oracle_of(r.expr)) << r.name;

  o = oracle_of(Expr::intersect(code("a", lit("x"), 2, 9, "z"), Expr::intersect(other, code("a", lit("x"), 4, 6, "z"))));
  ASSERT_TRUE(o);
  EXPECT_EQ(std::make_pair(o->min, o->max), std::make_pair(std::uint64_t{4}, std::uint64_t{6}));

  // {2,3} and {5,9}: min 5 above max 3, nothing is accepted.
  o = oracle_of(Expr::intersect(Expr::intersect(code("a", lit("x"), 2, 3, "z"), code("a", lit("x"), 5, 9, "z")), other));
  ASSERT_TRUE(o);
  EXPECT_EQ(std::make_pair(o->min, o->max), std::make_pair(std::uint64_t{5}, std::uint64_t{3}));
  BoundedCodeOracleCoordinate c;
  for (char ch : std::string_view("axxx")) c = *o->step_coordinate(c, static_cast<std::uint8_t>(ch));
  EXPECT_FALSE(o->step_coordinate(c, 'z'));
  EXPECT_FALSE(o->step_coordinate(c, 'x'));
  EXPECT_FALSE(o->has_future(BoundedCodeOracleCoordinate{}));

  // prefix body* suffix beside its bounded envelope is implied: dropped from
  // the pattern, which becomes the universal one-state DFA.
  const Expr implied = Expr::intersect(code("a", lit("x"), 2, 5, "z"), Expr::seq({lit("a"), star(lit("x")), lit("z")}));
  EXPECT_FALSE(expression_may_support_bounded_code_liveness_oracle(implied));
  o = oracle_of(implied);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->pattern_state_count(), 1u);
  EXPECT_TRUE(expression_may_support_bounded_code_liveness_oracle(Expr::intersect(code("a", lit("x"), 2, 5, "z"), other)));
}

TEST(BoundedCodeOracle, SizeLimits) {
  struct Case {
    std::uint64_t n, m, max;
    std::optional<std::uint64_t> bytes;
  };
  const std::vector<Case> cases = {
      {4096, 2, 2'147'483'646, 134'217'728},  // 2,097,152 bytes per relation, 2 + 2*31 relations
      {4096, 2, 2'147'483'647, std::nullopt},  // bits 32
      {4097, 1, 1, std::nullopt},
      {0, 1, 1, std::nullopt},
      {1000, 500, 1, 128'000 * 504ull},       // bits 2
      {1000, 1100, 1, std::nullopt},          // 128,000 x 1104 bytes
      {100, 20'000, 1, 1600 * 20'004ull},     // exactly 2,000,000 pattern x body states
      {100, 20'001, 1, std::nullopt},
      {1, 1, ~std::uint64_t{0}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bounded_code_oracle_bytes(c.n, c.m, c.max), c.bytes) << c.n << " " << c.m << " " << c.max;
  }
  EXPECT_EQ(bounded_code_bits(0), 1u);
  EXPECT_EQ(bounded_code_bits(5), 3u);
  // A real 4097-state pattern is refused; 4096 builds.
  EXPECT_FALSE(oracle_of(Expr::intersect(code("a", lit("x"), 0, 3, "z"), any_byte_chain(4097))));
  std::optional<BoundedCodeIntersectionOracle> o = oracle_of(Expr::intersect(code("a", lit("x"), 0, 3, "z"), any_byte_chain(4096)));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->pattern_state_count(), 4096u);
}

// Steps through a string; none when a byte is refused.
std::optional<BoundedCodeOracleCoordinate> walk_coordinate(const BoundedCodeIntersectionOracle& o, std::string_view s) {
  BoundedCodeOracleCoordinate c;
  for (char ch : s) {
    std::optional<BoundedCodeOracleCoordinate> next = o.step_coordinate(c, static_cast<std::uint8_t>(ch));
    if (!next) return std::nullopt;
    c = *next;
  }
  return c;
}

TEST(BoundedCodeOracle, QueryEdgeCases) {
  const Expr any = star(cls("axyz"));
  // min = max = 0: the boundary reads only the suffix.
  std::optional<BoundedCodeIntersectionOracle> zero = oracle_of(Expr::intersect(code("a", lit("x"), 0, 0, "z"), any));
  ASSERT_TRUE(zero);
  EXPECT_FALSE(walk_coordinate(*zero, "ax"));
  std::optional<BoundedCodeOracleCoordinate> done = walk_coordinate(*zero, "az");
  ASSERT_TRUE(done);  // a one-byte suffix goes straight to Done
  EXPECT_TRUE(std::holds_alternative<Env::Done>(done->envelope.v));
  EXPECT_FALSE(zero->has_future(*done));
  EXPECT_TRUE(zero->coordinate_accepting(done->envelope, done->pattern_state));

  std::optional<BoundedCodeIntersectionOracle> o = oracle_of(Expr::intersect(code("a", lit("xy"), 1, 3, "zz"), any));
  ASSERT_TRUE(o);
  std::optional<BoundedCodeOracleCoordinate> at_max = walk_coordinate(*o, "axyxyxy");
  ASSERT_TRUE(at_max);
  EXPECT_EQ(at_max->envelope, (Env{Env::Body{3, 0}}));
  EXPECT_FALSE(o->step_coordinate(*at_max, 'x'));
  EXPECT_EQ(walk_coordinate(*o, "axyxyxyz")->envelope, (Env{Env::Suffix{1}}));
  const Env inside = walk_coordinate(*o, "axyx")->envelope;
  ASSERT_TRUE(std::holds_alternative<Env::Body>(inside.v));
  EXPECT_EQ(std::get<Env::Body>(inside.v).completed, 1u);
  EXPECT_NE(std::get<Env::Body>(inside.v).body_state, 0u);
  EXPECT_FALSE(walk_coordinate(*o, "az"));  // below min

  const std::size_t n = o->pattern_state_count();
  const base::BitSet s = set_of(n, {0});
  EXPECT_EQ(o->apply_up_to(s, 0), s);
  EXPECT_EQ(o->apply_exact_count(o->exact_powers, s, 0), s);
  EXPECT_TRUE(o->apply_exact_count(o->exact_powers, base::BitSet(n), 3).is_empty());
  EXPECT_FALSE(o->range_reaches_suffix(set_of(n, {at_max->pattern_state}), 4));
  EXPECT_TRUE(o->range_reaches_suffix(set_of(n, {at_max->pattern_state}), 3));

  // Fewer stored powers than the bound needs: the slice proof cannot decide.
  BoundedCodeIntersectionOracle truncated = *o;
  truncated.exact_powers.pop_back();
  EXPECT_EQ(truncated.has_future_for_slice_proof(*at_max, nullptr), 2);
  EXPECT_EQ(o->has_future_for_slice_proof(*at_max, nullptr), 1);

  std::optional<BoundedCodeIntersectionOracle> big = oracle_of(Expr::intersect(code("a", lit("x"), 0, 4097, "z"), any));
  ASSERT_TRUE(big);
  EXPECT_FALSE(big->body_boundary_future_sets());
  big->max = 4096;
  EXPECT_TRUE(big->body_boundary_future_sets());
}

// The atom "xy" over classes {other, x, y}: state 0 -x-> 1 -y-> 2 (accepting).
struct Atom {
  std::vector<std::uint8_t> byte_to_class = std::vector<std::uint8_t>(256, 0);
  std::vector<std::uint32_t> transitions;
  std::vector<std::uint8_t> accepting, live;
  Atom(std::vector<std::uint32_t> t, std::vector<std::uint8_t> acc)
      : transitions(std::move(t)), accepting(acc), live(acc.size(), 1) {
    byte_to_class['x'] = 1;
    byte_to_class['y'] = 2;
  }
  SliceAtomAutomaton view() const { return {0, byte_to_class, 3, transitions, accepting, live}; }
};

TEST(BoundedCodeOracle, SliceAtomsAndRepeatRadius) {
  constexpr std::uint32_t X = 0xFFFFFFFF;
  std::optional<BoundedCodeIntersectionOracle> o =
      oracle_of(Expr::intersect(code("a", lit("xy"), 0, 10, "z"), star(cls("axyz"))));
  ASSERT_TRUE(o);
  const Atom exact({X, 1, X, X, X, 2, X, X, X}, {0, 0, 1});
  EXPECT_TRUE(o->slice_atom_is_exact_body_code(exact.view()));
  // "xyx": the body word ends while the atom goes on.
  const Atom longer({X, 1, X, X, X, 2, X, 3, X, X, X, X}, {0, 0, 0, 1});
  EXPECT_FALSE(o->slice_atom_is_exact_body_code(longer.view()));

  BoundedCodeOracleCoordinate boundary = *walk_coordinate(*o, "axyxy");  // Body(2, 0)
  absl::flat_hash_map<std::pair<std::uint64_t, std::uint32_t>, std::optional<base::BitSet>> cache;
  EXPECT_EQ(o->uniform_slice_repeat_radius(boundary, true, 1, cache, nullptr, exact.view(), 100), 8u);
  EXPECT_EQ(o->uniform_slice_repeat_radius(boundary, true, 1, cache, nullptr, exact.view(), 3), 3u);
  EXPECT_EQ(o->uniform_slice_repeat_radius(boundary, false, 1, cache, nullptr, exact.view(), 3), std::nullopt);
  EXPECT_EQ(o->uniform_slice_repeat_radius(*walk_coordinate(*o, "axyx"), true, 1, cache, nullptr, exact.view(), 3), std::nullopt);
  const std::vector<base::BitSet> table = *o->body_boundary_future_sets();
  EXPECT_EQ(o->uniform_slice_repeat_radius(boundary, true, 1, cache, &table, exact.view(), 100), 8u);
  EXPECT_EQ(o->invariant_body_repeat_radius(boundary, true, true, 100), 8u);
  EXPECT_EQ(o->invariant_body_repeat_radius(boundary, true, false, 100), std::nullopt);
}

TEST(FiniteMaskClassTransitions, TablesAndClassSteps) {
  std::optional<BoundedCodeIntersectionOracle> o =
      oracle_of(Expr::intersect(code("ab", Expr::seq({cls("xy"), lit("y")}), 1, 6, "z"), star(cls("abxyz"))));
  ASSERT_TRUE(o);
  EXPECT_FALSE(FiniteMaskClassTransitions::create(*o->pattern, *o->body, {}));
  const auto classes = bounded_code_byte_classes(*o->pattern, *o->body, *o->prefix, *o->suffix);
  std::optional<FiniteMaskClassTransitions> t = FiniteMaskClassTransitions::create(*o->pattern, *o->body, classes);
  ASSERT_TRUE(t && t->body);
  const std::array<std::uint8_t, 256> class_of = o->byte_to_class_map();
  // Class steps agree with byte steps along a word; a byte the pattern
  // refuses has no entry.
  BoundedCodeOracleCoordinate c;
  for (char ch : std::string_view("abxyyyxyz")) {
    const std::uint8_t b = static_cast<std::uint8_t>(ch);
    std::optional<BoundedCodeOracleCoordinate> by_class = o->step_coordinate_class(c, b, class_of[b], o->max, *t);
    ASSERT_EQ(by_class, o->step_coordinate(c, b)) << ch;
    c = *by_class;
  }
  EXPECT_EQ(t->pattern[class_of['q']], 0xFFFFFFFFu);
  EXPECT_FALSE(o->step_coordinate_class(BoundedCodeOracleCoordinate{}, 'q', class_of['q'], o->max, *t));

  // Past 8,388,608 body entries the body steps byte by byte.
  std::vector<std::vector<std::uint8_t>> many(256);
  for (int b = 0; b < 256; ++b) many[b] = {static_cast<std::uint8_t>(b)};
  const DFA wide_body = Expr(any_byte_chain(32769)).build().dfa;  // 32769 * 256 > 8,388,608
  std::optional<FiniteMaskClassTransitions> wide = FiniteMaskClassTransitions::create(*o->pattern, wide_body, many);
  ASSERT_TRUE(wide);
  EXPECT_FALSE(wide->body);
  EXPECT_EQ(wide->body_step(wide_body, 5, 'q', 'q'), wide_body.step(5, 'q'));
  EXPECT_TRUE(wide_body.step(5, 'q'));
}

// ---- Random bounded-code terminals against the residual arena and the
// compiled DFA.

struct Reference {
  DFA dfa;
  ResidualArena arena;
  std::uint32_t root;
};

TEST(BoundedCodeOracle, MatchesResidualsAndDfaOnRandomTerminals) {
  const std::string alphabet = "abxyz@";
  const std::vector<Expr> bodies = {lit("x"), lit("xy"), Expr::choice({lit("x"), lit("yx")}),
                                    Expr::seq({cls("xy"), lit("a")}), cls("xy@")};
  const std::vector<Expr> patterns = {
      star(cls("abxyz@")),
      star(cls("axz@")),
      Expr::seq({star(cls(alphabet)), lit("xx"), star(cls(alphabet))}),
      Expr::repeat(cls(alphabet), 0, 25),
      star(Expr::seq({cls(alphabet), cls(alphabet)})),
      Expr::exclude(star(cls(alphabet)), Expr::seq({star(cls(alphabet)), lit("yy"), star(cls(alphabet))})),
  };
  const std::vector<std::string> prefixes = {"a", "ab", "@"}, suffixes = {"z", "zz", "za"};
  std::mt19937 rng(46);
  int built = 0;
  std::uint64_t deepest = 0;  // the walks must reach the large counts
  for (int round = 0; round < 80; ++round) {
    const std::uint64_t max = rng() % 41;
    const std::uint64_t min = rng() % 4 == 0 ? max : rng() % (max + 1);  // exact counts meet parity patterns
    Expr term = Expr::intersect(code(prefixes[rng() % 3], bodies[rng() % bodies.size()], min, max, suffixes[rng() % 3]),
                                patterns[rng() % patterns.size()]);
    if (rng() % 3 == 0) term = Expr::intersect(std::move(term), patterns[rng() % patterns.size()]);
    for (bool canonical : {false, true}) {
      std::optional<BoundedCodeIntersectionOracle> o = oracle_of(term, canonical);
      ASSERT_TRUE(o) << term;
      ++built;
      const DFA dfa = Expr(term).build().dfa;
      auto [arena, root] = std::move(*ResidualArena::from_expr(term));
      // Random walks biased to the bytes the DFA can still use.
      for (int walk_no = 0; walk_no < 30; ++walk_no) {
        BoundedCodeOracleCoordinate c;
        std::uint32_t state = 0, residual = root;
        for (int len = 0; len < 120; ++len) {
          const DFAState& ds = dfa.states()[state];
          const bool dfa_accepts = !ds.finalizers.is_empty();
          const bool dfa_future = !ds.possible_future_group_ids.is_empty();
          ResidualLivenessBudget budget{kResidualLivenessMaxStates, kResidualLivenessMaxTransitions, 0, 0};
          ASSERT_EQ(o->coordinate_accepting(c.envelope, c.pattern_state), dfa_accepts) << term << " len " << len;
          ASSERT_EQ(arena.nullable(residual), dfa_accepts);
          ASSERT_EQ(o->has_future(c), dfa_future) << term << " at " << c.envelope.debug_string();
          ASSERT_EQ(*arena.has_future_with_work_budget(residual, budget), dfa_future);
          std::vector<std::uint8_t> live;
          for (char ch : alphabet) {
            const std::uint8_t b = static_cast<std::uint8_t>(ch);
            const std::optional<std::uint32_t> t = dfa.step(state, b);
            const bool useful = t && (!dfa.states()[*t].finalizers.is_empty() ||
                                      !dfa.states()[*t].possible_future_group_ids.is_empty());
            // A refused byte leads nowhere useful in the DFA either; a taken
            // one agrees with the DFA's target, dead targets included.
            std::optional<BoundedCodeOracleCoordinate> next = o->step_coordinate(c, b);
            if (!next) {
              ASSERT_FALSE(useful) << term << " byte " << ch;
            } else {
              const bool next_future = t && !dfa.states()[*t].possible_future_group_ids.is_empty();
              const bool next_accepts = t && !dfa.states()[*t].finalizers.is_empty();
              ASSERT_EQ(o->has_future(*next), next_future) << term << " at " << next->envelope.debug_string();
              ASSERT_EQ(o->coordinate_accepting(next->envelope, next->pattern_state), next_accepts);
            }
            if (useful) live.push_back(b);
          }
          if (live.empty()) break;
          const std::uint8_t b = live[rng() % live.size()];
          c = *o->step_coordinate(c, b);
          if (const auto* body = std::get_if<Env::Body>(&c.envelope.v)) deepest = std::max(deepest, body->completed);
          state = *dfa.step(state, b);
          residual = *arena.step(residual, b);
        }
      }
    }
  }
  EXPECT_EQ(built, 160);
  EXPECT_GE(deepest, 35u);
}

}  // namespace
}  // namespace quenlor::lexer
