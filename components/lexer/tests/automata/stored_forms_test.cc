// Stored forms of DFAs and lexer expressions: exact bytes, epsilon metadata
// blocks, the reader's checks on hostile input, JSON readers, and random
// round trips whose size passes must equal the bytes written.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "automata_support.h"
#include "quenlor/lexer/deferred_exprs.h"
#include "quenlor/lexer/dfa_wire.h"
#include "quenlor/lexer/expr_record.h"

namespace quenlor::lexer {
namespace {

using testing::make_dfa;
using Bytes = std::vector<std::uint8_t>;

// The record of `value`, whose length the size function must predict.
template <typename T>
Bytes record_of(const T& value, Expected<void, std::string> (*write)(const T&, base::RecordWriter&),
                std::size_t (*size)(const T&)) {
  Bytes out;
  base::RecordWriter w(out);
  EXPECT_TRUE(write(value, w));
  EXPECT_EQ(out.size(), size(value));
  return out;
}

template <typename T>
Expected<T, std::string> read_record(const Bytes& bytes, Expected<T, std::string> (*read)(base::RecordReader&)) {
  base::RecordReader r(bytes);
  return read(r);
}

Bytes write_dfa(const DFA& dfa) { return record_of(dfa, write_dfa_record, dfa_record_size); }
Expected<DFA, std::string> read_dfa(const Bytes& bytes) { return read_record(bytes, read_dfa_record); }
Bytes write_expr(const Expr& e) { return record_of(e, write_expr_record, expr_record_size); }
Expected<Expr, std::string> read_expr(const Bytes& bytes) { return read_record(bytes, read_expr_record); }

std::uint64_t leading_u64(const Bytes& bytes) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[static_cast<std::size_t>(i)];
  return v;
}

TEST(DfaWire, StatesBlocksAndTrailer) {
  // Without epsilon edges: exactly the real states.
  DFA plain = make_dfa(3, 2, {{0, 'a', 1}, {1, 'b', 2}, {2, 'b', 2}}, {{2, {1}}});
  Bytes bytes = write_dfa(plain);
  EXPECT_EQ(leading_u64(bytes), 3u);
  EXPECT_EQ(*read_dfa(bytes), plain);

  // Two states, 0 =eps=> 1: real states, one block, the trailer.
  DFA example = make_dfa(2, 1, {}, {}, {{0, 1}});
  bytes = write_dfa(example);
  EXPECT_EQ(leading_u64(bytes), 4u);
  EXPECT_EQ(*read_dfa(bytes), example);

  // 253 targets fill one block; 254 need a second one; the list order
  // survives the split. Two sources give their blocks in state order and one
  // trailer counting all blocks.
  for (auto [targets, blocks] : {std::pair{253u, 1u}, {254u, 2u}}) {
    DFA dfa(300);
    for (std::uint32_t t = targets; t >= 1; --t) dfa.add_epsilon_transition(0, t);
    dfa.add_epsilon_transition(299, 5);
    bytes = write_dfa(dfa);
    EXPECT_EQ(leading_u64(bytes), 300u + blocks + 1 + 1);
    auto back = read_dfa(bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, dfa);
  }
}

TEST(DfaWire, WriterRefusesTheReservedTarget) {
  DFA dfa = make_dfa(1, 0, {});
  dfa.add_transition(0, 'a', DEAD_TRANSITION_TARGET);
  Bytes out;
  base::RecordWriter w(out);
  auto written = write_dfa_record(dfa, w);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "lexer DFA contains the reserved dead transition target");
  EXPECT_TRUE(out.empty());
}

std::vector<DfaStateWire> real_states(std::size_t n) {
  std::vector<DfaStateWire> out(n);
  return out;
}

DfaStateWire block(std::vector<std::pair<std::uint8_t, std::uint32_t>> tail, std::uint32_t source) {
  std::vector<CharTransition> t{{0, DEAD_TRANSITION_TARGET}, {1, EPSILON_EDGE_MARKER}, {2, source}};
  for (auto [b, target] : tail) t.push_back({b, target});
  return epsilon_wire_state(std::move(t));
}

DfaStateWire trailer(std::uint32_t real, std::uint32_t blocks, bool extra = false) {
  std::vector<CharTransition> t{{0, DEAD_TRANSITION_TARGET}, {1, EPSILON_TRAILER_MARKER}, {2, real}, {3, blocks}};
  if (extra) t.push_back({4, 0});
  return epsilon_wire_state(std::move(t));
}

TEST(DfaWire, EpsilonMetadataErrors) {
  struct Case {
    std::vector<DfaStateWire> tail;
    std::size_t real;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({{block({{3, 1}}, 0), trailer(2, 0)}, 2, "lexer epsilon metadata counts do not match serialized state count"});
  cases.push_back({{block({{3, 1}}, 0), trailer(2, 2)}, 2, "lexer epsilon metadata counts do not match serialized state count"});
  cases.push_back({{block({{3, 1}}, 0), trailer(2, 1, true)}, 2, "malformed lexer epsilon metadata trailer"});
  cases.push_back({{block({{3, 1}, {4, 0}, {6, 1}}, 0), trailer(2, 1)}, 2, "lexer epsilon metadata target slots are not contiguous"});
  cases.push_back({{block({{3, 1}}, 0), block({{3, 1}}, 0), trailer(2, 2)}, 2, "lexer epsilon metadata contains a duplicate edge"});
  cases.push_back({{block({{3, 1}}, 2), trailer(2, 1)}, 2, "lexer epsilon metadata source is out of range"});
  cases.push_back({{block({{3, 2}}, 0), trailer(2, 1)}, 2, "lexer epsilon metadata target is out of range"});
  cases.push_back({{epsilon_wire_state({{0, DEAD_TRANSITION_TARGET}, {1, EPSILON_EDGE_MARKER}, {2, 0}}), trailer(2, 1)},
                   2, "malformed lexer epsilon metadata state"});
  cases.push_back({{epsilon_wire_state({{0, DEAD_TRANSITION_TARGET}, {1, EPSILON_EDGE_MARKER}, {3, 0}, {4, 1}}),
                    trailer(2, 1)},
                   2, "lexer epsilon metadata omitted source state"});
  cases.push_back({{epsilon_wire_state({{0, DEAD_TRANSITION_TARGET}, {1, EPSILON_TRAILER_MARKER}, {3, 1}, {4, 1}})},
                   2, "lexer epsilon metadata trailer omitted real-state count"});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<DfaStateWire> states = real_states(cases[i].real);
    for (DfaStateWire& s : cases[i].tail) states.push_back(std::move(s));
    auto decoded = decode_epsilon_wire_states(states);
    ASSERT_FALSE(decoded) << i;
    EXPECT_EQ(decoded.error(), cases[i].error) << i;
  }

  // Blocks of one source in two places restore the list in block order.
  std::vector<DfaStateWire> states = real_states(3);
  states.push_back(block({{3, 2}}, 0));
  states.push_back(block({{3, 1}}, 1));
  states.push_back(block({{3, 1}}, 0));
  states.push_back(trailer(3, 3));
  auto decoded = decode_epsilon_wire_states(states);
  ASSERT_TRUE(decoded && *decoded);
  EXPECT_EQ((**decoded)[0], (std::vector<std::uint32_t>{2, 1}));
  EXPECT_EQ(states.size(), 3u);

  // Marker states without a trailer are no metadata; as real states their
  // reserved target is refused by the reader.
  states = real_states(1);
  states.push_back(block({{3, 0}}, 0));
  decoded = decode_epsilon_wire_states(states);
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(*decoded);
  Bytes bytes;
  base::RecordWriter w(bytes);
  w.u64(2);
  for (const DfaStateWire& s : states) {
    s.transitions.write_record(w);
    s.finalizers.write_record(w);
    s.possible_future_group_ids.write_record(w);
  }
  w.u64(0);
  auto read = read_dfa(bytes);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "lexer DFA contains the reserved dead transition target");
}

TEST(DfaWire, ReaderChecksTargetsGroupsAndLengths) {
  // A transition past the state list and a finalizer past the group count.
  DFA dfa = make_dfa(2, 1, {{0, 'a', 1}}, {{1, {0}}});
  Bytes good = write_dfa(dfa);
  DFA far = dfa;
  far.states_mut()[0].transitions.insert('b', 2);
  auto read = read_dfa(write_dfa(far));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "lexer DFA transition target 2 is out of range");
  DFA wide = dfa;
  wide.overwrite_state_metadata(1, testing::groups(3, {2}), base::BitSet(3));
  read = read_dfa(write_dfa(wide));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "lexer DFA state names a group at or beyond the group count 1");

  DFA unsorted = dfa;
  unsorted.states_mut()[0].transitions = CharTransitions({{'b', 1}, {'a', 1}});
  read = read_dfa(write_dfa(unsorted));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "lexer DFA state transitions are not in ascending byte order");

  // Every truncation fails cleanly; a forged state count reserves nothing.
  for (std::size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(read_dfa(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)))) << n;
  }
  Bytes forged(8, 0xFF);
  EXPECT_EQ(read_dfa(forged).error(), base::RecordReader::UNEXPECTED_END);
}

DFA random_epsilon_dfa(std::mt19937& rng) {
  const std::uint32_t n = 1 + rng() % 12;
  const std::uint32_t g = rng() % 4;
  DFA dfa(n);
  dfa.ensure_group_capacity(g);
  for (std::uint32_t s = 0; s < n; ++s) {
    for (int k = rng() % 5; k > 0; --k) dfa.add_transition(s, static_cast<std::uint8_t>(rng()), rng() % n);
    for (int k = rng() % 600 < 20 ? 300 : rng() % 3; k > 0; --k) dfa.add_epsilon_transition(s, rng() % n);
    if (g > 0) {
      dfa.overwrite_state_metadata(s, testing::groups(g, {static_cast<std::uint32_t>(rng() % g)}),
                                   testing::groups(g, {static_cast<std::uint32_t>(rng() % g)}));
    }
  }
  for (std::uint32_t i = 0; i < g; ++i) dfa.set_group_u8set(i, base::U8Set::from_range('a', static_cast<std::uint8_t>('a' + i)));
  return dfa;
}

TEST(DfaWire, RandomRoundTrips) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    DFA dfa = random_epsilon_dfa(rng);
    auto back = read_dfa(write_dfa(dfa));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, dfa);
  }
}

TEST(DfaWire, JsonForm) {
  // The two-state example with its marker states, once as objects, once as
  // arrays.
  const char* objects = R"({"states": [
      {"transitions": {"entries": []}, "finalizers": {"words": [0], "len": 1},
       "possible_future_group_ids": {"words": [1], "len": 1}, "other": 1},
      {"transitions": {"entries": []}, "finalizers": {"words": [1], "len": 1},
       "possible_future_group_ids": {"words": [0], "len": 1}},
      {"transitions": {"entries": [[0, 4294967295], [1, 1162892101], [2, 0], [3, 1]]},
       "finalizers": {"words": [], "len": 0}, "possible_future_group_ids": {"words": [], "len": 0}},
      [[[[0, 4294967295], [1, 1162892116], [2, 2], [3, 1]]], [[], 0], [[], 0]]],
    "group_id_to_u8set": [{"lo": 2, "hi": 0}]})";
  auto dfa = dfa_from_json(objects);
  ASSERT_TRUE(dfa) << dfa.error();
  EXPECT_EQ(dfa->num_states(), 2u);
  EXPECT_EQ(dfa->states()[0].epsilon_targets, std::vector<std::uint32_t>{1});
  EXPECT_EQ(dfa->group_id_to_u8set()[0], base::U8Set::from_bytes(std::string_view("\x01", 1)));

  struct Case {
    const char* json;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"[[]]", "invalid length 1, expected struct DfaWire with 2 elements"},
           {"7", "invalid type: integer `7`, expected struct DfaWire"},
           {R"({"states": []})", "missing field `group_id_to_u8set`"},
           {R"({"states": [], "states": [], "group_id_to_u8set": []})", "duplicate field `states`"},
           {R"([[[[]]], []])", "invalid length 1, expected struct DfaStateWire with 3 elements"},
           {R"([["x"], []])", "invalid type: string \"x\", expected struct DfaStateWire"},
       }) {
    auto result = dfa_from_json(c.json);
    ASSERT_FALSE(result) << c.json;
    EXPECT_EQ(result.error(), c.error) << c.json;
  }
}

TEST(ExprRecord, ExactBytes) {
  struct Case {
    Expr expr;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {Expr::epsilon(), {9, 0, 0, 0}},
      {Expr::u8seq("a"), {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x61}},
      {Expr::repeat(Expr::epsilon(), 2, std::nullopt), {7, 0, 0, 0, 9, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}},
      {Expr::repeat(Expr::epsilon(), 2, 5),
       {7, 0, 0, 0, 9, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 5, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_expr(c.expr), c.bytes) << c.expr;
    auto back = read_expr(c.bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.expr);
  }
}

TEST(ExprRecord, ReadErrors) {
  struct Case {
    Bytes bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{0x0A, 0, 0, 0}, "invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {{4, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 9, 0, 0, 0}, base::RecordReader::UNEXPECTED_END},
      {{7, 0, 0, 0, 9, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 2}, "tag for enum is not valid, found 2"},
      {{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, base::RecordReader::UNEXPECTED_END},
      {{9, 0, 0}, base::RecordReader::UNEXPECTED_END},
  };
  for (const Case& c : cases) {
    auto result = read_expr(c.bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  // A DFA leaf of no states is no language, in the binary and the JSON form.
  Bytes empty_dfa = {2, 0, 0, 0};
  const Bytes dfa_body = write_dfa(DFA(0));
  empty_dfa.insert(empty_dfa.end(), dfa_body.begin(), dfa_body.end());
  EXPECT_EQ(read_expr(empty_dfa).error(), "lexer expression DFA has no states");
  EXPECT_EQ(expr_from_json(R"({"Dfa": {"states": [], "group_id_to_u8set": []}})").error(),
            "lexer expression DFA has no states");

  // Nesting: 4096 levels read, 4097 are refused without touching the stack.
  for (std::size_t levels : {MAX_EXPR_RECORD_DEPTH, MAX_EXPR_RECORD_DEPTH + 1}) {
    Bytes bytes;
    for (std::size_t i = 1; i < levels; ++i) bytes.insert(bytes.end(), {8, 0, 0, 0});
    bytes.insert(bytes.end(), {9, 0, 0, 0});
    EXPECT_EQ(static_cast<bool>(read_expr(bytes)), levels == MAX_EXPR_RECORD_DEPTH) << levels;
  }
  // The deepest accepted nesting of every compound kind reads back equal.
  Expr deep = Expr::u8seq("z");
  for (std::size_t level = 1; level < MAX_EXPR_RECORD_DEPTH; ++level) {
    switch (level % 5) {
      case 0: deep = Expr::seq({Expr::epsilon(), std::move(deep)}); break;
      case 1: deep = Expr::choice({std::move(deep)}); break;
      case 2: deep = Expr::repeat(std::move(deep), level, level % 3 ? std::optional<std::uint64_t>(level) : std::nullopt); break;
      case 3: deep = Expr::exclude(std::move(deep), Expr::seq({})); break;
      default: deep = Expr::intersect(Expr::epsilon(), std::move(deep)); break;
    }
  }
  auto back = read_expr(write_expr(deep));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, deep);
}

TEST(ExprRecord, SharedNodesAreWrittenInFull) {
  auto inner = std::make_shared<const Expr>(Expr::u8seq("ab"));
  Expr e = Expr::seq({Expr(Expr::Shared{inner}), Expr(Expr::Shared{inner})});
  auto back = read_expr(write_expr(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
  const auto& items = back->as<Expr::Seq>()->items;
  EXPECT_NE(items[0].as<Expr::Shared>()->expr, items[1].as<Expr::Shared>()->expr);
}

Expr random_stored_expr(std::mt19937& rng, int depth) {
  const int pick = depth >= 4 ? static_cast<int>(rng() % 3) : static_cast<int>(rng() % 10);
  switch (pick) {
    case 0: return Expr::u8seq(std::string(rng() % 4, static_cast<char>('a' + rng() % 3)));
    case 1: return Expr::u8class(base::U8Set::from_range(static_cast<std::uint8_t>(rng() % 200), 220));
    case 2: return rng() % 2 ? Expr::epsilon() : Expr::dfa(std::make_shared<const DFA>(random_epsilon_dfa(rng)));
    case 3: return Expr::intersect(random_stored_expr(rng, depth + 1), random_stored_expr(rng, depth + 1));
    case 4:
    case 5: {
      std::vector<Expr> items;
      for (int k = rng() % 4; k > 0; --k) items.push_back(random_stored_expr(rng, depth + 1));
      return pick == 4 ? Expr::seq(std::move(items)) : Expr::choice(std::move(items));
    }
    case 6: return Expr::exclude(random_stored_expr(rng, depth + 1), random_stored_expr(rng, depth + 1));
    case 7: {
      std::optional<std::uint64_t> max;
      if (rng() % 2) max = rng();
      return Expr::repeat(random_stored_expr(rng, depth + 1), rng() % 5, max);
    }
    case 8: return Expr::shared(random_stored_expr(rng, depth + 1));
    default: return Expr::epsilon();
  }
}

TEST(ExprRecord, RandomRoundTripsAndTruncations) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::vector<Expr> list;
    for (int k = rng() % 3; k > 0; --k) list.push_back(random_stored_expr(rng, 0));
    std::optional<std::vector<Expr>> maybe;
    if (round % 3) maybe = list;
    Bytes bytes;
    base::RecordWriter w(bytes);
    ASSERT_TRUE(write_optional_exprs_record(maybe, w));
    ASSERT_EQ(bytes.size(), optional_exprs_record_size(maybe));
    base::RecordReader r(bytes);
    auto back = read_optional_exprs_record(r);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, maybe);
    EXPECT_EQ(r.remaining(), 0u);
    // A cut anywhere is an error, never a read past the end.
    const std::size_t cut = rng() % bytes.size();
    base::RecordReader short_reader(std::span<const std::uint8_t>(bytes.data(), cut));
    EXPECT_FALSE(read_optional_exprs_record(short_reader));
  }
}

TEST(ExprJson, FormsAndErrors) {
  struct Good {
    const char* json;
    Expr expr;
  };
  const std::vector<Good> good = {
      {R"("Epsilon")", Expr::epsilon()},
      {R"({"Epsilon": null})", Expr::epsilon()},
      {R"({"Seq": []})", Expr::seq({})},
      {R"({"U8Seq": [97, 98]})", Expr::u8seq("ab")},
      {R"({"U8Class": {"lo": 6, "hi": 0}})", Expr::u8class(base::U8Set::from_range(1, 2))},
      {R"({"Repeat": {"expr": "Epsilon", "min": 1}})", Expr::repeat(Expr::epsilon(), 1, std::nullopt)},
      {R"({"Repeat": {"expr": "Epsilon", "min": 1, "max": null, "note": 0}})",
       Expr::repeat(Expr::epsilon(), 1, std::nullopt)},
      {R"({"Repeat": ["Epsilon", 0, 3]})", Expr::repeat(Expr::epsilon(), 0, 3)},
      {R"({"Intersect": {"intersect": "Epsilon", "expr": {"U8Seq": [1]}}})",
       Expr::intersect(Expr::u8seq("\x01"), Expr::epsilon())},
      {R"({"Exclude": [{"Shared": "Epsilon"}, {"Choice": []}]})",
       Expr::exclude(Expr::shared(Expr::epsilon()), Expr::choice({}))},
  };
  for (const Good& g : good) {
    auto result = expr_from_json(g.json);
    ASSERT_TRUE(result) << g.json << ": " << result.error();
    EXPECT_EQ(*result, g.expr) << g.json;
  }
  struct Bad {
    const char* json;
    const char* error;
  };
  for (const Bad& b : std::vector<Bad>{
           {R"({"Repeat": {"expr": "Epsilon"}})", "missing field `min`"},
           {R"({"Repeat": {"expr": "Epsilon", "min": 1, "min": 2}})", "duplicate field `min`"},
           {R"({"Repeat": ["Epsilon", 1]})", "invalid length 2, expected struct variant Expr::Repeat with 3 elements"},
           {R"({"Intersect": ["Epsilon"]})", "invalid length 1, expected struct variant Expr::Intersect with 2 elements"},
           {R"({"Exclude": []})", "invalid length 0, expected struct variant Expr::Exclude with 2 elements"},
           {R"({"Star": 1})", "unknown variant `Star`, expected one of `U8Seq`, `U8Class`, `Dfa`, `Intersect`, "
                              "`Seq`, `Choice`, `Exclude`, `Repeat`, `Shared`, `Epsilon`"},
           {R"("Seq")", "invalid type: unit variant, expected newtype variant"},
           {R"("Repeat")", "invalid type: unit variant, expected struct variant"},
           {R"({"U8Seq": [256]})", "invalid value: integer `256`, expected u8"},
           {"3", "invalid type: integer `3`, expected enum Expr"},
       }) {
    auto result = expr_from_json(b.json);
    ASSERT_FALSE(result) << b.json;
    EXPECT_EQ(result.error(), b.error) << b.json;
  }
  EXPECT_FALSE(expr_from_json(R"({"Seq": [], "Choice": []})"));
  auto list = exprs_from_json(R"(["Epsilon", {"U8Seq": []}])");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
}

// A stored expression list decodes on first demand; a record that does not
// decode, or holds another count than terminals, gives none and is tried
// again by the next caller.
TEST(DeferredTerminalExprs, DecodesOnceOnDemand) {
  const std::vector<Expr> two = {Expr::u8seq("ab"), Expr::repeat(Expr::u8seq("c"), 1, std::nullopt)};
  Bytes record;
  base::RecordWriter w(record);
  ASSERT_TRUE(write_exprs_record(two, w));
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint32_t terminals;
    const char* error;  // null: decodes
  };
  const Case cases[] = {
      {"two", record, 2, nullptr},
      {"trailing bytes", [&] { Bytes b = record; b.push_back(7); return b; }(), 2, nullptr},
      {"empty list", Bytes(8, 0), 0, nullptr},
      {"seven bytes", Bytes(7, 0), 0, base::RecordReader::UNEXPECTED_END},
      {"one too few", record, 3, "serialized tokenizer has 2 terminal expressions for 3 terminals"},
      {"cut inside a record", Bytes(record.begin(), record.end() - 1), 2, base::RecordReader::UNEXPECTED_END},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DeferredTerminalExprs deferred(artifact_bytes::Table<std::uint8_t>(c.bytes), c.terminals);
    EXPECT_EQ(deferred.decoded(), nullptr);
    auto decoded = deferred.decode();
    if (c.error != nullptr) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error(), c.error);
      EXPECT_EQ(deferred.get(), nullptr);
      EXPECT_EQ(deferred.decoded(), nullptr);
      continue;
    }
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ((*decoded)->size(), c.terminals);
    if (c.terminals == 2) EXPECT_EQ(**decoded, two);
    EXPECT_EQ(deferred.get(), *decoded);
    EXPECT_EQ(deferred.decoded(), *decoded);
  }

  // Concurrent first readers all get the one list stored.
  const DeferredTerminalExprs shared(artifact_bytes::Table<std::uint8_t>(record), 2);
  std::vector<const std::vector<Expr>*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = shared.get().get(); });
  for (std::thread& t : threads) t.join();
  for (const auto* list : seen) EXPECT_EQ(list, shared.decoded().get());
  EXPECT_NE(seen[0], nullptr);
}

}  // namespace
}  // namespace quenlor::lexer
