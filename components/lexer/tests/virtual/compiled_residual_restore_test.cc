// The compiled residual restores: an oracle read back from its stored bytes
// answers every query as the source, a tokenizer rebuilt from stored
// projection artifacts runs and projects onto the mask tokenizer as the
// compiled one, and each refusal comes from one edited input.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <tuple>

#include "automata_support.h"
#include "bounded_code_support.h"
#include "quenlor/lexer/dfa_wire.h"
#include "quenlor/lexer/expr_record.h"
#include "quenlor/lexer/virtual/master_slice_artifact.h"
#include "quenlor/lexer/virtual/residual_direct_coordinates.h"
#include "quenlor/lexer/virtual/residual_mask_projection.h"
#include "quenlor/lexer/virtual/residual_runtime.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {
namespace compiled_residual_restore_test {

using namespace testing;
using Artifact = VirtualResidualMaskProjectionArtifact;
using Artifacts = std::vector<Artifact>;
using Metadata = std::vector<VirtualTokenizerRuntimeMetadata>;
using Bytes = std::vector<std::uint8_t>;

// '"' [abc@]{0,max} '"' & '"' [abc]+ '@' [abc]+ '"'
Expr email(std::uint64_t max) {
  const Expr word = plus(cls("abc"));
  return Expr::intersect(seq({lit("\""), rep(cls("abc@"), 0, max), lit("\"")}),
                         seq({lit("\""), word, lit("@"), word, lit("\"")}));
}

// ---- Oracle bytes.

struct Pair {
  std::shared_ptr<const VirtualResidualRuntime> built, restored;
};
std::shared_ptr<const VirtualResidualRuntime> from_bytes(const Expr& expr, std::span<const std::uint8_t> bytes) {
  const std::uint32_t root = 0;
  auto owners = VirtualRuntimeStateOwners::create(1, std::span<const std::uint32_t>(&root, 1));
  return VirtualResidualRuntime::new_preserving_oracle_coordinate_from_oracle_bytes(
      expr, bytes, 0, 0, 1, 1, root, std::make_shared<VirtualStateAllocator>(1, 1'000'000), owners);
}

// Random walks over `alphabet`, stepping both runtimes by the same bytes:
// equal ids (both allocate in the same order), acceptance, futures, exact
// liveness and coordinates.
void expect_same_answers(const Pair& p, std::string_view alphabet, std::uint32_t seed) {
  std::mt19937 rng(seed);
  for (int walk = 0; walk < 30; ++walk) {
    std::uint32_t a = 0, b = 0;
    for (int len = 0; len < 60; ++len) {
      const std::uint8_t byte = static_cast<std::uint8_t>(alphabet[rng() % alphabet.size()]);
      const std::optional<std::uint32_t> na = p.built->step(a, byte), nb = p.restored->step(b, byte);
      ASSERT_EQ(na, nb);
      if (!na) break;
      a = *na;
      b = *nb;
      ASSERT_EQ(p.built->accepting_now(a), p.restored->accepting_now(b));
      ASSERT_EQ(p.built->futures(a)->is_empty(), p.restored->futures(b)->is_empty());
      ASSERT_EQ(p.built->exact_has_future(a).value(), p.restored->exact_has_future(b).value());
      ASSERT_EQ(p.built->oracle_coordinate(a), p.restored->oracle_coordinate(b));
    }
  }
}

TEST(BoundedCodeOracleBytes, RestoredOraclesAnswerAsTheSource) {
  // Bounded-code terminals of several shapes: pattern, body, bounds.
  const std::vector<std::pair<Expr, std::string>> cases = {
      {testing::xy_code(0, 40, testing::parity()), "axyz"},
      {testing::xy_code(3, 5000, testing::parity()), "axyz"},
      {testing::xy_code(2, 9, star(cls("axy"))), "axyz"},
      {email(5000), "\"abc@"},
      {Expr::intersect(seq({lit("<"), rep(cls("0123456789"), 1, 300), lit(">")}),
                       seq({lit("<"), star(cls("0123456789")), cls("02468"), lit(">")})),
       "<0123456789>"},
  };
  std::uint32_t seed = 1;
  for (const auto& [expr, alphabet] : cases) {
    SCOPED_TRACE(seed);
    auto built = testing::standalone_residual_runtime(expr);
    ASSERT_TRUE(built);
    const Bytes bytes = built->serialized_bounded_code_oracle();
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), (Bytes{'B', 'C', 'O', '2'}));
    auto restored = from_bytes(expr, bytes);
    ASSERT_TRUE(restored);
    EXPECT_TRUE(restored->preserve_oracle_coordinate());
    EXPECT_EQ(restored->root_has_future(), built->root_has_future());
    // The stored fields come back as they were: writing again gives the
    // same bytes.
    EXPECT_EQ(restored->serialized_bounded_code_oracle(), bytes);
    expect_same_answers({built, restored}, alphabet, seed++);
  }
}

// The older dense form, written field by field as the sparse one but with
// every relation as its rows of bit sets.
Bytes dense_form(const BoundedCodeIntersectionOracle& o) {
  Bytes out;
  base::RecordWriter w(out);
  EXPECT_TRUE(write_dfa_record(*o.pattern, w).has_value());
  EXPECT_TRUE(write_dfa_record(*o.body, w).has_value());
  w.u64(o.body_productive.size());
  for (const bool flag : o.body_productive) w.u8(flag ? 1 : 0);
  w.u8s(*o.prefix);
  w.u8s(*o.suffix);
  w.u64(o.min);
  w.u64(o.max);
  o.suffix_accepting.write_record(w);
  const auto relation = [&](const BoolRelation& r) {
    w.u64(r.dimension());
    for (std::size_t i = 0; i < r.dimension(); ++i) r.row_bitset(i)->write_record(w);
  };
  w.u64(o.completion_relations.size());
  for (const auto& r : o.completion_relations) {
    w.u8(r ? 1 : 0);
    if (r) relation(*r);
  }
  for (const auto* table : {&o.exact_powers, &o.prefix_sums}) {
    w.u64(table->size());
    for (const BoolRelation& r : *table) relation(r);
  }
  return out;
}

TEST(BoundedCodeOracleBytes, StoredForms) {
  const Expr expr = testing::xy_code(2, 700, testing::parity());
  auto built = testing::standalone_residual_runtime(expr);
  const Bytes bytes = built->serialized_bounded_code_oracle();
  const std::optional<BoundedCodeIntersectionOracle> source = decode_bounded_code_oracle(bytes);
  ASSERT_TRUE(source);

  // Bytes that do not start with "BCO2" are the older dense form: a whole
  // one restores a runtime with the same answers, loaded dense.
  const Bytes dense = dense_form(*source);
  const std::optional<BoundedCodeIntersectionOracle> widened = decode_bounded_code_oracle(dense);
  ASSERT_TRUE(widened);
  EXPECT_FALSE(widened->exact_powers[0].is_sparse());
  EXPECT_TRUE(source->exact_powers[0].is_sparse());
  expect_same_answers({built, from_bytes(expr, dense)}, "axyz", 11);

  // A relation whose state count is not the pattern's makes the whole
  // stored oracle unreadable, as does a wire cut short; a restorable
  // oracle needs its one-word relation.
  std::optional<SparseBoundedCodeOracleWire> wire = SparseBoundedCodeOracleWire::from_oracle(*source);
  ASSERT_TRUE(wire);
  const auto stored = [](const SparseBoundedCodeOracleWire& w) {
    Bytes out{'B', 'C', 'O', '2'};
    base::RecordWriter writer(out);
    EXPECT_TRUE(w.write_record(writer).has_value());
    return out;
  };
  ASSERT_EQ(stored(*wire), bytes);
  SparseBoundedCodeOracleWire wrong_count = *wire;
  wrong_count.exact_powers[1].state_count += 1;
  SparseBoundedCodeOracleWire wrong_target = *wire;
  wrong_target.completion_relations[0]->targets.back() = static_cast<std::uint16_t>(source->pattern_state_count());
  const std::vector<std::pair<const char*, Bytes>> unreadable = {
      {"three bytes", Bytes{'B', 'C', 'O'}},
      {"magic alone", Bytes{'B', 'C', 'O', '2'}},
      {"cut short", Bytes(bytes.begin(), bytes.end() - 1)},
      {"dense cut short", Bytes(dense.begin(), dense.end() - 1)},
      {"power of another dimension", stored(wrong_count)},
      {"target outside the pattern", stored(wrong_target)},
  };
  for (const auto& [name, input] : unreadable) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(decode_bounded_code_oracle(input));
    EXPECT_FALSE(from_bytes(expr, input));
  }
  EXPECT_FALSE(SparseBoundedCodeOracleWire::into_oracle(wrong_count));

  const std::vector<std::pair<const char*, std::function<void(BoundedCodeIntersectionOracle&)>>> broken = {
      {"no one-word relation", [](auto& o) { o.completion_relations[0].reset(); }},
      {"min above max", [](auto& o) { o.min = o.max + 1; }},
      {"a power missing", [](auto& o) { o.exact_powers.pop_back(); }},
      {"suffix set of another length", [](auto& o) { o.suffix_accepting = base::BitSet(o.pattern_state_count() + 1); }},
  };
  for (const auto& [name, edit] : broken) {
    SCOPED_TRACE(name);
    BoundedCodeIntersectionOracle o = *source;
    EXPECT_TRUE(bounded_code_oracle_is_restorable(o));
    edit(o);
    EXPECT_FALSE(bounded_code_oracle_is_restorable(o));
    EXPECT_FALSE(from_bytes(expr, serialize_bounded_code_oracle(o)));
  }
}

// ---- A static constraint's tokenizers: terminal 0 a literal, terminals 1
// and 2 on residual runtimes keeping their coordinates, and the mask-time
// tokenizer with one finite projection per runtime.

struct StaticRoad {
  std::vector<Expr> exprs;
  Tokenizer runtime;
  Tokenizer mask;
  std::vector<VirtualResidualMaskProjection> projections;
};

StaticRoad static_road() {
  StaticRoad road;
  road.exprs = {lit("x"), email(5000), testing::xy_code(0, 40, testing::parity())};
  DFA dfa(2);
  dfa.ensure_group_capacity(3);
  dfa.set_group_u8set(0, base::U8Set::from_bytes("x"));
  dfa.add_transition(0, 'x', 1);
  dfa.overwrite_state_metadata(1, testing::groups(3, {0}), base::BitSet(3));
  dfa.recompute_possible_futures();
  road.runtime = Tokenizer::from_parts(std::move(dfa), 3, nullptr);
  EXPECT_TRUE(road.runtime.install_virtual_residual_components_preserving_oracle_coordinates(
      {{road.exprs[1], 1}, {road.exprs[2], 2}}));
  auto mask = virtual_residuals_mask_tokenizer(road.runtime, 8);
  EXPECT_TRUE(mask);
  road.mask = std::move(mask->first);
  road.projections = std::move(mask->second);
  return road;
}

Artifacts artifacts_of(const StaticRoad& road) {
  Artifacts out;
  for (const VirtualResidualMaskProjection& p : road.projections) {
    Artifact a;
    a.terminal = p.runtime->terminal();
    a.state_offset = p.state_offset;
    a.local_to_mask_state = *p.local_to_mask_state;
    a.oracle_bytes = p.runtime->serialized_bounded_code_oracle();
    a.mask_max = p.mask_max;
    a.crossed_boundaries = p.crossed_boundaries;
    base::RecordWriter w(a.expr_bytes);
    EXPECT_TRUE(write_expr_record(road.exprs[a.terminal], w).has_value());
    out.push_back(std::move(a));
  }
  return out;
}

Tokenizer physical_copy(const Tokenizer& t) { return Tokenizer::from_parts(t.dfa(), t.num_terminals(), nullptr); }

// A physical copy of the road's runtime with its residual runtimes restored
// from the road's artifacts, as a load does.
Tokenizer restored_copy(const StaticRoad& road) {
  Tokenizer loaded = physical_copy(road.runtime);
  const Metadata metadata = road.runtime.virtual_runtime_metadata();
  EXPECT_EQ(loaded.restore_compiled_static_residual_runtimes(metadata, artifacts_of(road)), std::nullopt);
  return loaded;
}

std::string times(std::string_view word, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += word;
  return out;
}

// The mask state of every prefix of `input` run from state 0's closure, by
// the projections: what the static tables see.
std::vector<std::uint32_t> mask_run(const Tokenizer& t, std::span<const VirtualResidualMaskProjection> projections,
                                    std::string_view input) {
  const std::uint32_t zero = 0;
  StateList states = t.epsilon_closure_states(std::span<const std::uint32_t>(&zero, 1));
  std::vector<std::uint32_t> out;
  for (const char c : input) {
    StateList next;
    for (const std::uint32_t s : states) {
      if (auto target = t.step(s, static_cast<std::uint8_t>(c))) next.push_back(*target);
    }
    states = t.epsilon_closure_states(next);
    for (const std::uint32_t s : states) out.push_back(residual_mask_projection_state(projections, s));
    out.push_back(0xFFFFFFFF);  // prefix separator
  }
  return out;
}

TEST(CompiledStaticResidualRestore, RebuiltRuntimesProjectAsCompiled) {
  const StaticRoad road = static_road();
  const Metadata metadata = road.runtime.virtual_runtime_metadata();
  const Tokenizer loaded = restored_copy(road);
  EXPECT_EQ(loaded.exprs(), nullptr);
  EXPECT_EQ(loaded.virtual_runtime_metadata(), metadata);
  auto projections = loaded.restore_compiled_virtual_residual_mask_projections(road.mask, artifacts_of(road));
  ASSERT_TRUE(projections) << projections.error();
  ASSERT_EQ(projections->size(), road.projections.size());
  for (std::size_t k = 0; k < projections->size(); ++k) {
    const VirtualResidualMaskProjection &a = (*projections)[k], &b = road.projections[k];
    EXPECT_EQ(a.runtime.get(), loaded.virtual_residuals()[k].get());
    EXPECT_EQ(a.observation_descriptor(), b.observation_descriptor());
  }
  for (const std::string& input :
       {std::string("x"), std::string("\"a@b\""), "\"" + times("ab", 2499) + "@c\"", "\"" + times("a", 5000) + "@",
        std::string("axyxz"), "a" + times("x", 40) + "z", "a" + times("x", 41) + "z"}) {
    SCOPED_TRACE(input.substr(0, 20));
    EXPECT_EQ(mask_run(loaded, *projections, input), mask_run(road.runtime, road.projections, input));
  }
}

TEST(CompiledStaticResidualRestore, Refusals) {
  const StaticRoad road = static_road();
  const Metadata metadata = road.runtime.virtual_runtime_metadata();  // terminals 1, 2
  const Artifacts artifacts = artifacts_of(road);
  Bytes bad_expr{0xFF};
  base::RecordReader reader(bad_expr);
  const std::string decode_error = read_expr_record(reader).error();
  struct Case {
    const char* name;
    std::function<void(Metadata&, Artifacts&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an artifact short", [](Metadata&, Artifacts& a) { a.pop_back(); },
       "compiled static residual runtime/projection count mismatch"},
      {"no records", [](Metadata& m, Artifacts& a) { m.clear(), a.clear(); },
       "compiled static residual runtime/projection count mismatch"},
      {"another family", [](Metadata& m, Artifacts&) { m[1].kind = VirtualTokenizerRuntimeKind::BinaryRepeatIntersection; },
       "compiled static residual fast path requires residual-only virtual runtimes"},
      {"root 0", [](Metadata& m, Artifacts&) { m[0].root_state = 0; },
       "compiled static residual runtime has invalid terminal/root ownership"},
      {"one root twice", [](Metadata& m, Artifacts&) { m[1].root_state = m[0].root_state; },
       "compiled static residual runtime has invalid terminal/root ownership"},
      {"artifact of another terminal", [](Metadata&, Artifacts& a) { a[1].terminal = 0; },
       "compiled static residual projection terminal ownership mismatch"},
      {"no expression", [](Metadata&, Artifacts& a) { a[0].expr_bytes.clear(); },
       "compiled residual program for terminal 1 has no expression"},
      {"unreadable expression", [&](Metadata&, Artifacts& a) { a[0].expr_bytes = bad_expr; },
       "invalid compiled residual expression: " + decode_error},
      {"expressions swapped", [](Metadata&, Artifacts& a) { std::swap(a[0].expr_bytes, a[1].expr_bytes); },
       "compiled residual terminal 1 has inconsistent byte support"},
      {"unreadable oracle", [](Metadata&, Artifacts& a) { a[1].oracle_bytes.resize(9); },
       "compiled static residual runtime program is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata m = metadata;
    Artifacts a = artifacts;
    c.edit(m, a);
    Tokenizer t = physical_copy(road.runtime);
    EXPECT_EQ(t.restore_compiled_static_residual_runtimes(m, a), std::optional<std::string>(c.message));
    EXPECT_FALSE(t.has_virtual_runtime());
  }
}

TEST(CompiledResidualProjectionRestore, Refusals) {
  const StaticRoad road = static_road();
  const Metadata metadata = road.runtime.virtual_runtime_metadata();
  const Artifacts artifacts = artifacts_of(road);
  const Tokenizer loaded = restored_copy(road);
  const std::uint32_t mask_states = road.mask.num_states();
  const std::uint32_t width0 = artifacts[1].state_offset - artifacts[0].state_offset;
  const std::uint64_t p0 = road.projections[0].pattern_states;

  struct Case {
    const char* name;
    std::function<void(Artifacts&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an artifact short", [](Artifacts& a) { a.pop_back(); },
       "compiled virtual residual projection count mismatch: artifact=1 runtime=2"},
      {"equal offsets", [](Artifacts& a) { a[1].state_offset = a[0].state_offset; },
       "compiled virtual residual projection offsets are invalid"},
      {"last offset at the state count", [&](Artifacts& a) { a[1].state_offset = mask_states; },
       "compiled virtual residual projection offsets are invalid"},
      {"swapped terminals", [](Artifacts& a) { std::swap(a[0].terminal, a[1].terminal); },
       "virtual residual projection terminal mismatch: artifact=2 runtime=1"},
      {"state at the component width", [&](Artifacts& a) { a[0].local_to_mask_state.back() = width0; },
       "compiled virtual residual projection references state outside component width " + std::to_string(width0)},
      {"mask maximum off by one", [](Artifacts& a) { a[0].mask_max += 1; },
       "compiled virtual residual projection stencil is inconsistent"},
      {"compact window under the headroom",
       [&](Artifacts& a) {
         a[0].crossed_boundaries = 0;
         a[0].mask_max = std::min<std::uint64_t>(road.projections[0].min + 1, road.projections[0].full_max);
       },
       "compiled virtual residual projection stencil is inconsistent"},
      {"window overflow", [](Artifacts& a) { a[0].crossed_boundaries = ~std::uint64_t{0}; },
       "compiled virtual residual projection stencil overflow"},
      {"map one short", [](Artifacts& a) { a[0].local_to_mask_state.pop_back(); },
       "compiled virtual residual projection map has " +
           std::to_string(road.projections[0].local_to_mask_state->size() - 1) + " entries, expected " +
           std::to_string(road.projections[0].local_to_mask_state->size())},
  };
  EXPECT_GT(road.projections[0].crossed_boundaries, 0u);
  EXPECT_GT(p0, 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Artifacts a = artifacts;
    c.edit(a);
    auto restored = loaded.restore_compiled_virtual_residual_mask_projections(road.mask, std::move(a));
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), c.message);
  }
  // A mask tokenizer that still runs residual runtimes is not one.
  auto unfinished = loaded.restore_compiled_virtual_residual_mask_projections(road.runtime, artifacts);
  ASSERT_FALSE(unfinished);
  EXPECT_EQ(unfinished.error(), "compiled virtual residual mask tokenizer is incompatible");
  // Runtimes on direct coordinates number their oracle as the expression
  // compiles, not canonically as the static road's: its maps do not fit
  // them, which the map check finds.
  Tokenizer direct = physical_copy(road.runtime);
  ASSERT_EQ(direct.restore_terminal_exprs_with_virtual_runtime_metadata(
                std::make_shared<const std::vector<Expr>>(road.exprs), metadata),
            std::nullopt);
  auto refused = direct.restore_compiled_virtual_residual_mask_projections(road.mask, artifacts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("compiled virtual residual projection of terminal ", 0), 0u) << refused.error();
}

// A stored map is checked against the stored component it points into: one
// edited entry (unmapped, mapped to another state, or a position mapped that
// was not) is refused at restore, or changes no mask state a run meets.
TEST(CompiledResidualProjectionRestore, EditedMapEntriesAreRefusedOrHarmless) {
  const StaticRoad road = static_road();
  const Artifacts artifacts = artifacts_of(road);
  const Tokenizer loaded = restored_copy(road);
  const std::vector<std::string> inputs = {
      "\"a@b\"", "\"" + times("ab", 2499) + "@c\"", "\"" + times("a", 5000) + "@", "\"@", "\"" + times("a@", 9),
      "axyxz", "a" + times("x", 40) + "z", "a" + times("x", 41) + "z", "a" + times("xy", 30)};
  std::vector<std::vector<std::uint32_t>> compiled;
  for (const std::string& input : inputs) compiled.push_back(mask_run(road.runtime, road.projections, input));

  const std::string prefix = "compiled virtual residual projection of terminal ";
  std::mt19937 rng(7);
  std::size_t refused = 0, kept = 0;
  for (std::size_t k = 0; k < artifacts.size(); ++k) {
    const std::vector<std::uint32_t>& map = artifacts[k].local_to_mask_state;
    const std::uint32_t next = k + 1 < artifacts.size() ? artifacts[k + 1].state_offset : road.mask.num_states();
    const std::uint32_t width = next - artifacts[k].state_offset;
    for (std::size_t local = 0; local < map.size(); ++local) {
      // Every mapped entry unmapped and moved; a sample of the unmapped ones mapped.
      std::vector<std::uint32_t> edits;
      if (map[local] != 0xFFFFFFFFu) {
        edits = {0xFFFFFFFFu, static_cast<std::uint32_t>((map[local] + 1 + rng() % (width - 1)) % width)};
      } else if (rng() % 8 == 0) {
        edits = {static_cast<std::uint32_t>(rng() % width)};
      }
      for (const std::uint32_t edit : edits) {
        SCOPED_TRACE(std::to_string(k) + "/" + std::to_string(local) + " -> " + std::to_string(edit));
        Artifacts a = artifacts;
        a[k].local_to_mask_state[local] = edit;
        auto restored = loaded.restore_compiled_virtual_residual_mask_projections(road.mask, std::move(a));
        if (!restored) {
          EXPECT_EQ(restored.error().rfind(prefix + std::to_string(artifacts[k].terminal) + ": finite mask projection ",
                                           0),
                    0u)
              << restored.error();
          ++refused;
          continue;
        }
        ++kept;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
          ASSERT_EQ(mask_run(loaded, *restored, inputs[i]), compiled[i]) << inputs[i].substr(0, 20);
        }
      }
    }
  }
  // Every enumerated position is the start, a seed or a successor of one,
  // and the component's states are pairwise distinguishable: only a
  // position the build never reached, mapped to the state of its language,
  // can pass.
  EXPECT_GT(refused, 100 * kept);

  // The start's position is the first of the layout.
  Artifacts a = artifacts;
  a[0].local_to_mask_state[0] = 0xFFFFFFFFu;
  auto restored = loaded.restore_compiled_virtual_residual_mask_projections(road.mask, std::move(a));
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), prefix + "1: finite mask projection does not map its start");
}

// ---- Stored oracles checked against their expressions.

// A stored oracle with one row of a power table a target short: still a
// well-formed relation. By default the last exact power; `sums` picks the
// prefix sums, `level` another level.
BoundedCodeIntersectionOracle with_power_target_dropped(const BoundedCodeIntersectionOracle& source,
                                                        bool sums = false,
                                                        std::optional<std::size_t> level = std::nullopt) {
  std::optional<SparseBoundedCodeOracleWire> wire = SparseBoundedCodeOracleWire::from_oracle(source);
  EXPECT_TRUE(wire);
  std::vector<SparseBoolRelationWire>& table = sums ? wire->prefix_sums : wire->exact_powers;
  SparseBoolRelationWire& power = table.at(level.value_or(table.size() - 1));
  EXPECT_FALSE(power.targets.empty());
  power.targets.pop_back();
  for (std::uint32_t& offset : power.row_offsets) {
    offset = std::min(offset, static_cast<std::uint32_t>(power.targets.size()));
  }
  std::optional<BoundedCodeIntersectionOracle> edited = SparseBoundedCodeOracleWire::into_oracle(*wire);
  EXPECT_TRUE(edited && bounded_code_oracle_is_restorable(*edited));
  return *edited;
}

TEST(StoredBoundedCodeOracle, AutomataAndEveryPowerLevelAreChecked) {
  const Expr expr = email(5000);
  auto built = testing::standalone_residual_runtime(expr);
  const std::optional<BoundedCodeIntersectionOracle> source =
      decode_bounded_code_oracle(built->serialized_bounded_code_oracle());
  ASSERT_TRUE(source);
  EXPECT_TRUE(stored_bounded_code_oracle_matches(*source, expr, true, false));
  EXPECT_TRUE(stored_bounded_code_oracle_matches(*source, expr, true, true));
  EXPECT_FALSE(stored_bounded_code_oracle_matches(*source, email(4999), true, false));
  // Powers that are cheap to rebuild are compared whole.
  const BoundedCodeIntersectionOracle edited = with_power_target_dropped(*source);
  EXPECT_FALSE(stored_bounded_code_oracle_matches(edited, expr, true, false));

  // 258 pattern states: rebuilding the powers costs more than the whole
  // comparison allows, so each stored level is checked against the one below
  // it instead; a row short anywhere is refused on both roads.
  const Expr window = Expr::intersect(seq({lit("\""), rep(cls("ab"), 0, 5000), lit("\"")}),
                                      seq({lit("\""), star(cls("ab")), lit("a"), rep(cls("ab"), 7, 7), lit("\"")}));
  auto wide = testing::standalone_residual_runtime(window);
  const std::optional<BoundedCodeIntersectionOracle> large =
      decode_bounded_code_oracle(wide->serialized_bounded_code_oracle());
  ASSERT_TRUE(large);
  const std::uint64_t n = large->pattern_state_count();
  ASSERT_GT(n * n * ((n + 63) / 64) * 2 * large->bits(), kStoredOracleRelationCheckWork);
  EXPECT_TRUE(stored_bounded_code_oracle_matches(*large, window, true, false));
  EXPECT_FALSE(stored_bounded_code_oracle_matches(*large, email(4999), true, false));
  const std::size_t levels = large->exact_powers.size();
  ASSERT_GE(levels, 3u);
  const std::vector<std::tuple<const char*, bool, std::size_t>> damaged = {
      {"the last exact power", false, levels - 1},
      {"a middle exact power", false, levels / 2},
      {"the identity prefix sum", true, 0},
      {"a middle prefix sum", true, levels / 2},
      {"the last prefix sum", true, levels - 1},
  };
  for (const auto& [name, sums, level] : damaged) {
    SCOPED_TRACE(name);
    const BoundedCodeIntersectionOracle o = with_power_target_dropped(*large, sums, level);
    EXPECT_FALSE(stored_bounded_code_oracle_matches(o, window, true, false));
    EXPECT_FALSE(stored_bounded_code_oracle_matches(o, window, true, true));
  }
  // A level past the maximum's bits, however well formed, is refused too.
  BoundedCodeIntersectionOracle longer = *large;
  longer.exact_powers.push_back(longer.exact_powers.back());
  longer.prefix_sums.push_back(longer.prefix_sums.back());
  ASSERT_TRUE(bounded_code_oracle_is_restorable(longer));
  EXPECT_FALSE(stored_bounded_code_oracle_matches(longer, window, true, false));

  const std::vector<std::pair<const char*, std::function<void(BoundedCodeIntersectionOracle&)>>> refused = {
      {"another maximum", [](auto& o) { o.max -= 1; }},
      {"another suffix", [](auto& o) { o.suffix = std::make_shared<const std::vector<std::uint8_t>>(Bytes{'\''}); }},
      {"a productive flag flipped", [](auto& o) { o.body_productive[0] = !o.body_productive[0]; }},
      {"the body as the pattern", [](auto& o) { o.pattern = o.body; }},
      {"the one-word copies disagree", [&](auto& o) { o.completion_relations[0] = edited.exact_powers.back(); }},
  };
  for (const auto& [name, edit] : refused) {
    SCOPED_TRACE(name);
    BoundedCodeIntersectionOracle o = *source;
    edit(o);
    EXPECT_FALSE(stored_bounded_code_oracle_matches(o, expr, true, false));
  }
}

TEST(StoredBoundedCodeOracle, FullRestoresOnStoredOraclesAnswerAsTheRebuild) {
  const StaticRoad road = static_road();
  const Metadata metadata = road.runtime.virtual_runtime_metadata();
  const auto exprs = std::make_shared<const std::vector<Expr>>(road.exprs);
  const Artifacts artifacts = artifacts_of(road);

  // Coordinates preserved, oracles from the static artifacts: the maps of
  // the compiled projections fit the restored runtimes.
  Tokenizer precompiled = physical_copy(road.runtime);
  ASSERT_EQ(precompiled.restore_terminal_exprs_with_precompiled_static_residual_oracles(exprs, metadata, artifacts),
            std::nullopt);
  auto projections = precompiled.restore_compiled_virtual_residual_mask_projections(road.mask, artifacts);
  ASSERT_TRUE(projections) << projections.error();
  for (const std::string& input : {std::string("\"a@b\""), "\"" + times("ab", 2499) + "@c\"", std::string("axyxz"),
                                   "a" + times("x", 41) + "z"}) {
    EXPECT_EQ(mask_run(precompiled, *projections, input), mask_run(road.runtime, road.projections, input));
  }

  // On direct coordinates, fed the runtime oracles a dynamic constraint
  // stores: every step, acceptance, future and coordinate as the rebuild
  // from the expressions gives.
  Tokenizer rebuilt = physical_copy(road.runtime);
  ASSERT_EQ(rebuilt.restore_terminal_exprs_with_virtual_runtime_metadata(exprs, metadata), std::nullopt);
  ResidualRuntimeOracles oracles;
  for (const auto& runtime : rebuilt.virtual_residuals()) {
    oracles.emplace_back(runtime->terminal(), runtime->serialized_bounded_code_oracle());
  }
  Tokenizer stored = physical_copy(road.runtime);
  ASSERT_EQ(stored.restore_terminal_exprs_with_virtual_runtime_metadata_and_oracles_preserving_coordinates(
                exprs, metadata, oracles, false),
            std::nullopt);
  ASSERT_EQ(stored.virtual_residuals().size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    const auto &a = *rebuilt.virtual_residuals()[k], &b = *stored.virtual_residuals()[k];
    EXPECT_TRUE(b.coordinate_runtime());
    EXPECT_EQ(a.serialized_bounded_code_oracle(), b.serialized_bounded_code_oracle());
  }
  std::mt19937 rng(5);
  const std::string alphabet = "\"abc@xyz";
  for (int walk = 0; walk < 200; ++walk) {
    StateList sa = rebuilt.epsilon_closure_states(std::vector<std::uint32_t>{0});
    StateList sb = stored.epsilon_closure_states(std::vector<std::uint32_t>{0});
    for (int len = 0; len < 40 && !sa.empty(); ++len) {
      const std::uint8_t byte = static_cast<std::uint8_t>(alphabet[rng() % alphabet.size()]);
      StateList na, nb;
      for (const std::uint32_t s : sa) {
        if (auto t = rebuilt.step(s, byte)) na.push_back(*t);
      }
      for (const std::uint32_t s : sb) {
        if (auto t = stored.step(s, byte)) nb.push_back(*t);
      }
      sa = rebuilt.epsilon_closure_states(na);
      sb = stored.epsilon_closure_states(nb);
      ASSERT_EQ(sa, sb);
      for (const std::uint32_t s : sa) {
        ASSERT_EQ(rebuilt.state_finalizers(s), stored.state_finalizers(s));
        ASSERT_EQ(rebuilt.state_futures(s), stored.state_futures(s));
        ASSERT_EQ(virtual_residual_direct_coordinate(rebuilt, s), virtual_residual_direct_coordinate(stored, s));
      }
    }
  }

  // Stored oracles that are not the expressions' are refused at restore.
  ResidualRuntimeOracles swapped = oracles;
  std::swap(swapped[0].second, swapped[1].second);
  Tokenizer refused = physical_copy(road.runtime);
  EXPECT_EQ(refused.restore_terminal_exprs_with_virtual_runtime_metadata_and_oracles_preserving_coordinates(
                exprs, metadata, swapped, false),
            std::optional<std::string>("serialized residual runtime metadata is invalid"));
  // The giant terminal 1 without its static artifact; terminal 2 without one
  // is certified by nothing.
  Tokenizer missing = physical_copy(road.runtime);
  EXPECT_EQ(missing.restore_terminal_exprs_with_precompiled_static_residual_oracles(
                exprs, metadata, Artifacts{artifacts[1]}),
            std::optional<std::string>("missing precompiled residual oracle for terminal 1"));
  Tokenizer uncertified = physical_copy(road.runtime);
  EXPECT_EQ(uncertified.restore_terminal_exprs_with_precompiled_static_residual_oracles(
                exprs, metadata, Artifacts{artifacts[0]}),
            std::optional<std::string>("serialized virtual runtime terminal ownership mismatch: terminal 2 is not a "
                                       "required giant component or a certified bounded-code residual"));
}

// ---- The dynamic restore from oracle bytes and master slices.

struct DynamicRoad {
  std::vector<Expr> exprs;
  Tokenizer runtime;  // on direct coordinates, boundary tables built
  Metadata metadata;
  ResidualRuntimeOracles oracles;
  std::vector<VirtualResidualMasterSliceArtifact> slices;
};

DynamicRoad dynamic_road() {
  const StaticRoad road = static_road();
  DynamicRoad d{road.exprs, physical_copy(road.runtime), road.runtime.virtual_runtime_metadata(), {}, {}};
  EXPECT_EQ(d.runtime.restore_terminal_exprs_with_virtual_runtime_metadata(
                std::make_shared<const std::vector<Expr>>(d.exprs), d.metadata),
            std::nullopt);
  for (const auto& runtime : d.runtime.virtual_residuals()) {
    d.oracles.emplace_back(runtime->terminal(), runtime->serialized_bounded_code_oracle());
    // The boundary table exists up to a maximum of 4096: terminal 2 only.
    auto table = runtime->with_oracle_locked([](BoundedCodeIntersectionOracle* o) { return o->body_boundary_future_sets(); });
    EXPECT_EQ(table.has_value(), runtime->terminal() == 2);
    if (!table) continue;
    runtime->set_body_boundary_future_table(std::make_shared<const std::vector<base::BitSet>>(std::move(*table)));
    auto slice = runtime->master_slice_artifact();
    EXPECT_TRUE(slice);
    d.slices.push_back(std::move(*slice));
  }
  return d;
}

TEST(CompiledDynamicResidualRestore, EachStoredRoadRestoresTheRuntimes) {
  const DynamicRoad road = dynamic_road();
  const std::vector<std::pair<const char*, std::pair<bool, bool>>> roads = {
      {"oracles and slices", {true, true}}, {"oracles", {true, false}}, {"slices", {false, true}},
      {"expressions alone", {false, false}}};
  for (const auto& [name, which] : roads) {
    SCOPED_TRACE(name);
    Tokenizer t = physical_copy(road.runtime);
    ASSERT_EQ(t.restore_compiled_dynamic_residual_runtimes(road.exprs, road.metadata,
                                                           which.first ? road.oracles : ResidualRuntimeOracles{},
                                                           which.second ? road.slices : decltype(road.slices){}),
              std::nullopt);
    EXPECT_EQ(t.exprs(), nullptr);
    ASSERT_EQ(t.virtual_residuals().size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
      const auto& restored = *t.virtual_residuals()[k];
      EXPECT_TRUE(restored.coordinate_runtime());
      EXPECT_EQ(restored.serialized_bounded_code_oracle(), road.oracles[k].second);
      // A slice brings back the table and caches the source held.
      const bool sliced = which.second && restored.terminal() == 2;
      EXPECT_EQ(restored.master_slice_artifact().has_value(), sliced);
      if (sliced) EXPECT_EQ(*restored.master_slice_artifact(), road.slices[0]);
    }
  }
}

TEST(CompiledDynamicResidualRestore, Refusals) {
  const DynamicRoad road = dynamic_road();
  struct Inputs {
    Metadata metadata;
    ResidualRuntimeOracles oracles;
    std::vector<VirtualResidualMasterSliceArtifact> slices;
    std::vector<Expr> exprs;
  };
  struct Case {
    const char* name;
    std::function<void(Inputs&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no records", [](Inputs& in) { in.metadata.clear(); }, "compiled dynamic residual runtime list is empty"},
      {"another family", [](Inputs& in) { in.metadata[0].kind = VirtualTokenizerRuntimeKind::ZeroMinUnitRepeat; },
       "compiled dynamic residual fast path requires residual-only virtual runtimes"},
      {"no expression for a terminal", [](Inputs& in) { in.exprs.pop_back(); },
       "compiled dynamic residual runtime has invalid terminal/root ownership"},
      {"root 0", [](Inputs& in) { in.metadata[1].root_state = 0; },
       "compiled dynamic residual runtime has invalid terminal/root ownership"},
      {"an oracle of an unknown terminal", [](Inputs& in) { in.oracles[1].first = 0; },
       "compiled dynamic residual oracle terminal ownership mismatch"},
      {"an oracle stored twice", [](Inputs& in) { in.oracles.push_back(in.oracles[0]); },
       "compiled dynamic residual oracle terminal ownership mismatch"},
      {"expressions swapped", [](Inputs& in) { std::swap(in.exprs[1], in.exprs[2]); },
       "compiled dynamic residual terminal 1 has inconsistent byte support"},
      {"oracles swapped", [](Inputs& in) { std::swap(in.oracles[0].second, in.oracles[1].second); },
       "compiled dynamic residual runtime program is invalid"},
      {"a slice with an empty suffix",
       [](Inputs& in) {
         in.oracles.clear();
         in.slices[0].suffix.clear();
       },
       "compiled dynamic residual master-slice program for terminal 2 is invalid"},
      {"a slice of another maximum",
       [](Inputs& in) {
         in.oracles.clear();
         in.slices[0].max -= 1;
         in.slices[0].rows -= 1;
       },
       "compiled dynamic residual runtime program is invalid"},
      {"a slice table a word short", [](Inputs& in) { in.slices[0].words.pop_back(); },
       "virtual residual master-slice artifact word count mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in{road.metadata, road.oracles, road.slices, road.exprs};
    c.edit(in);
    Tokenizer t = physical_copy(road.runtime);
    EXPECT_EQ(t.restore_compiled_dynamic_residual_runtimes(in.exprs, in.metadata, in.oracles, in.slices),
              std::optional<std::string>(c.message));
    EXPECT_FALSE(t.has_virtual_runtime());
  }
  // A slice for another root is not used: the runtime comes from its bytes.
  std::vector<VirtualResidualMasterSliceArtifact> elsewhere = road.slices;
  elsewhere[0].root_state += 1000;
  Tokenizer t = physical_copy(road.runtime);
  ASSERT_EQ(t.restore_compiled_dynamic_residual_runtimes(road.exprs, road.metadata, road.oracles, elsewhere),
            std::nullopt);
  EXPECT_FALSE(t.virtual_residuals()[1]->master_slice_artifact());
}

TEST(MasterSliceOracle, RecordsThatDescribeNoOracle) {
  const DynamicRoad road = dynamic_road();
  const VirtualResidualMasterSliceArtifact& slice = road.slices[0];
  std::optional<BoundedCodeIntersectionOracle> oracle =
      VirtualResidualRuntime::compact_liveness_oracle_from_master_slice_artifact(slice);
  ASSERT_TRUE(oracle);
  EXPECT_TRUE(oracle->exact_powers.empty());
  EXPECT_EQ(oracle->completion_relations.size(), slice.body.state_count);
  EXPECT_FALSE(oracle->completion_relations[0]);
  const std::vector<std::pair<const char*, std::function<void(VirtualResidualMasterSliceArtifact&)>>> cases = {
      {"empty suffix", [](auto& a) { a.suffix.clear(); }},
      {"empty prefix", [](auto& a) { a.prefix.clear(); }},
      {"pattern states of another count", [](auto& a) { a.pattern_states += 1; }},
      {"a productive flag short", [](auto& a) { a.body_productive.pop_back(); }},
      {"min above max", [](auto& a) { a.min = a.max + 1; }},
      {"rows not max + 1", [](auto& a) { a.rows += 1; }},
      {"suffix set of another length", [](auto& a) { a.suffix_accepting = base::BitSet(a.pattern_states + 1); }},
      {"a body target outside", [](auto& a) { a.body.transition_targets[0] = static_cast<std::uint16_t>(a.body.state_count); }},
  };
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    VirtualResidualMasterSliceArtifact a = slice;
    edit(a);
    EXPECT_FALSE(VirtualResidualRuntime::compact_liveness_oracle_from_master_slice_artifact(a));
  }
}

// ---- Projections built for a byte horizon.

TEST(ResidualProjectionRestore, HorizonProjections) {
  const StaticRoad road = static_road();  // built for tokens of up to 8 bytes
  const Metadata metadata = road.runtime.virtual_runtime_metadata();
  const Tokenizer loaded = restored_copy(road);
  auto projections = loaded.restore_virtual_residual_mask_projections(8, road.mask, artifacts_of(road));
  ASSERT_TRUE(projections) << projections.error();
  for (std::size_t k = 0; k < projections->size(); ++k) {
    EXPECT_EQ((*projections)[k].observation_descriptor(), road.projections[k].observation_descriptor());
    const VirtualResidualMaskProjectionWireParts parts = road.projections[k].artifact_wire_parts();
    EXPECT_EQ(parts.terminal, road.projections[k].runtime->terminal());
    EXPECT_EQ(Bytes(parts.oracle_bytes.begin(), parts.oracle_bytes.begin() + 4), (Bytes{'B', 'C', 'O', '2'}));
  }
  const std::size_t n0 = road.projections[0].local_to_mask_state->size();
  const auto refused = [&](std::uint64_t horizon, const Tokenizer& source, const Tokenizer& mask,
                           std::function<void(Artifacts&)> edit) {
    Artifacts a = artifacts_of(road);
    edit(a);
    auto restored = source.restore_virtual_residual_mask_projections(horizon, mask, std::move(a));
    return restored ? std::string("restored") : restored.error();
  };
  const auto keep = [](Artifacts&) {};
  EXPECT_EQ(refused(8, loaded, road.mask, [](Artifacts& a) { a.pop_back(); }),
            "virtual residual projection count mismatch: artifact=1 runtime=2");
  EXPECT_EQ(refused(8, loaded, road.runtime, keep), "serialized virtual residual mask tokenizer must be finite");
  EXPECT_EQ(refused(8, loaded, road.mask, [](Artifacts& a) { a[1].state_offset = a[0].state_offset; }),
            "virtual residual projection offsets are invalid");
  EXPECT_EQ(refused(8, loaded, road.mask, [](Artifacts& a) { std::swap(a[0].terminal, a[1].terminal); }),
            "virtual residual projection terminal mismatch: artifact=2 runtime=1");
  const std::string other = refused(64, loaded, road.mask, keep);
  EXPECT_EQ(other.rfind("virtual residual projection map has " + std::to_string(n0) + " entries, expected ", 0), 0u)
      << other;
  // Runtimes on direct coordinates are not the static road's.
  Tokenizer direct = physical_copy(road.runtime);
  ASSERT_EQ(direct.restore_terminal_exprs_with_virtual_runtime_metadata(
                std::make_shared<const std::vector<Expr>>(road.exprs), metadata),
            std::nullopt);
  EXPECT_EQ(refused(8, direct, road.mask, keep),
            "virtual residual projection requires coordinate-preserving residual runtime");
}

}  // namespace compiled_residual_restore_test
}  // namespace quenlor::lexer
