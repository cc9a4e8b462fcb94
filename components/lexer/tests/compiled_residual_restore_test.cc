// The compiled residual restores: an oracle read back from its stored bytes
// answers every query as the source, a tokenizer rebuilt from stored
// projection artifacts runs and projects onto the mask tokenizer as the
// compiled one, and each refusal comes from one edited input.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "automata_support.h"
#include "bounded_code_support.h"
#include "quenlor/lexer/dfa_wire.h"
#include "quenlor/lexer/expr_record.h"
#include "quenlor/lexer/residual_mask_projection.h"
#include "quenlor/lexer/residual_runtime.h"
#include "quenlor/lexer/tokenizer.h"

namespace quenlor::lexer {
namespace compiled_residual_restore_test {

using testing::cls;
using testing::lit;
using testing::plus;
using testing::rep;
using testing::seq;
using testing::star;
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
  Tokenizer loaded = physical_copy(road.runtime);
  ASSERT_EQ(loaded.restore_compiled_static_residual_runtimes(metadata, artifacts_of(road)), std::nullopt);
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
  Tokenizer loaded = physical_copy(road.runtime);
  ASSERT_EQ(loaded.restore_compiled_static_residual_runtimes(metadata, artifacts), std::nullopt);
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
  const Metadata metadata = road.runtime.virtual_runtime_metadata();
  const Artifacts artifacts = artifacts_of(road);
  Tokenizer loaded = physical_copy(road.runtime);
  ASSERT_EQ(loaded.restore_compiled_static_residual_runtimes(metadata, artifacts), std::nullopt);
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

}  // namespace compiled_residual_restore_test
}  // namespace quenlor::lexer
