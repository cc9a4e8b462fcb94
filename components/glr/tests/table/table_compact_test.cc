// The stored table container: writer bytes fixed where they matter, every
// reader refusal, and round trips of random and grammar-built tables across
// thread counts, owned and backed.
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "blank_table.h"
#include "parser_test_util.h"
#include "quenlor/glr/table/compact.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/invariant/testing/violation_text.h"

namespace quenlor::glr {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::N;
using testing::T;

template <typename F>
auto in_arena(int threads, F&& f) {
  tbb::task_arena arena(threads);
  return arena.execute(std::forward<F>(f));
}

std::uint64_t u64_at(const Bytes& b, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void put_u64(Bytes& b, std::size_t at, std::uint64_t v) { std::memcpy(b.data() + at, &v, 8); }
void put_u32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
std::string magic(const Bytes& b, std::size_t at = 0) { return std::string(b.begin() + at, b.begin() + at + 4); }

std::string decode_error(const Bytes& b) {
  using namespace artifact_serde;
  auto r = from_compact_bytes_deferred(b);
  return r ? "<ok>" : r.error();
}
std::string action_error(const Bytes& b) {
  using namespace artifact_serde;
  auto r = decode_action_rows(b);
  return r ? "<ok>" : r.error();
}

using test_support::violation_text;

// Every action variant, targets below `states`, nonterminals below `nts`.
Action random_action(std::mt19937& rng, std::uint32_t states, std::uint32_t nts, bool simple_only) {
  auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
  switch (pick(simple_only ? 5 : 8)) {
    case 0:
      return Action::shift(pick(states), pick(2) == 1);
    case 1:
      return Action::reduce(pick(nts), pick(4));
    case 2:
      return Action::accept();
    case 3:
      return Action::skip();
    case 4: {
      std::vector<ReducePair> reduces;
      for (std::uint32_t i = pick(3); i > 0; --i) reduces.push_back({pick(nts), pick(4)});
      std::optional<ShiftTarget> shift;
      if (pick(2) == 1) shift = ShiftTarget{pick(states), pick(2) == 1};
      return Action::split(shift, std::move(reduces), pick(2) == 1);
    }
    case 5:
      return Action::stack_shifts({{pick(3), {pick(states), pick(states)}}});
    case 6:
      return Action::guarded_stack_shifts({{{{1, {pick(states)}}}, pick(3), {pick(states)}}});
    default:
      return Action::replace_shifts({pick(states), pick(states)});
  }
}

struct RandomSpec {
  std::uint32_t states = 20;
  std::uint32_t terminals = 30;
  std::uint32_t nts = 5;
  std::uint32_t rules = 6;
  bool simple_only = false;
};

// A valid table whose rows come in all three forms.
GLRTable random_table(std::uint32_t seed, const RandomSpec& spec) {
  std::mt19937 rng(seed);
  auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
  GLRTable t;
  t.num_states = spec.states;
  t.num_terminals = spec.terminals;
  t.num_rules = spec.rules;
  for (std::uint32_t nt = 0; nt < spec.nts; ++nt) t.nonterminal_display_names.push_back("n" + std::to_string(nt));
  for (std::uint32_t r = 0; r < spec.rules; ++r) {
    grammar::Rule rule{pick(spec.nts), {}};
    for (std::uint32_t k = pick(4); k > 0; --k) {
      rule.rhs.push_back(pick(2) == 0 ? grammar::Symbol::terminal(pick(spec.terminals))
                                      : grammar::Symbol::nonterminal(pick(spec.nts)));
    }
    t.rules.push_back(std::move(rule));
  }
  for (std::uint32_t s = 0; s < spec.states; ++s) {
    std::vector<std::pair<std::uint32_t, Action>> entries;
    const std::uint32_t count = pick(3) == 0 ? 9 + pick(12) : pick(5);
    std::vector<std::uint32_t> keys(spec.terminals);
    for (std::uint32_t k = 0; k < spec.terminals; ++k) keys[k] = k;
    std::shuffle(keys.begin(), keys.end(), rng);
    for (std::uint32_t k = 0; k < count && k < spec.terminals; ++k) {
      entries.emplace_back(keys[k], random_action(rng, spec.states, spec.nts, spec.simple_only));
    }
    const std::uint32_t form = spec.simple_only ? pick(2) * 2 : pick(3);
    if (form == 1) {
      // Mostly one shared action, so the default form pays off.
      const Action common = random_action(rng, spec.states, spec.nts, false);
      for (std::uint32_t k = 0; k < spec.terminals; ++k) {
        if (pick(5) != 0) entries.emplace_back(keys[k], common);
      }
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      entries.erase(std::unique(entries.begin(), entries.end(),
                                [](const auto& a, const auto& b) { return a.first == b.first; }),
                    entries.end());
    }
    if (pick(4) == 0) entries.emplace_back(kEndOfInput, Action::accept());
    ActionRow row = form == 2 ? ActionRow::from_indexed_entries(entries) : ActionRow::from_pairs(entries);
    if (form == 1) row.compress_default(spec.terminals);
    t.action.push_back(std::move(row));
    std::vector<GotoRow::Entry> gotos;
    for (std::uint32_t nt = 0; nt < spec.nts; ++nt) {
      if (pick(2) == 0) gotos.emplace_back(nt, GotoTarget{pick(spec.states), pick(2) == 1});
    }
    t.goto_.push_back(GotoRow::from_iter(gotos));
  }
  t.rebuild_advance_rows_from_actions();
  t.construction = static_cast<GlrTableConstruction>(pick(3));
  t.admission_policy = static_cast<AdmissionPolicy>(pick(2));
  t.forwarded_shifts.insert({pick(spec.states), pick(spec.terminals)});
  t.control_terminals = {0, spec.terminals - 1};
  t.skip_terminals = {1};
  t.direct_regular_wide_frontiers.push_back({pick(spec.states), pick(spec.terminals), {0, spec.states - 1}});
  return t;
}

// The decoded table answers every lookup as the source does.
void expect_same_table(const GLRTable& a, const GLRTable& b, const std::string& where) {
  ASSERT_EQ(a.num_states, b.num_states) << where;
  ASSERT_EQ(a.num_terminals, b.num_terminals) << where;
  EXPECT_EQ(a.num_rules, b.num_rules) << where;
  ASSERT_EQ(a.action.size(), b.action.size()) << where;
  for (std::size_t s = 0; s < a.action.size(); ++s) {
    for (std::uint32_t t = 0; t <= a.num_terminals; ++t) {
      const std::uint32_t key = t == a.num_terminals ? kEndOfInput : t;
      const Action* x = a.action[s].get(key);
      const Action* y = b.action[s].get(key);
      ASSERT_EQ(x == nullptr, y == nullptr) << where << " state " << s << " terminal " << t;
      if (x != nullptr) ASSERT_EQ(*x, *y) << where << " state " << s << " terminal " << t;
    }
  }
  ASSERT_EQ(a.goto_.size(), b.goto_.size()) << where;
  for (std::size_t s = 0; s < a.goto_.size(); ++s) {
    EXPECT_EQ(a.goto_[s].size(), b.goto_[s].size()) << where;
    for (const auto& [nt, g] : a.goto_[s]) {
      const GotoTarget* other = b.goto_[s].get(nt);
      ASSERT_NE(other, nullptr) << where;
      EXPECT_EQ(*other, g) << where;
    }
  }
  EXPECT_EQ(a.advance, b.advance) << where;
  EXPECT_EQ(a.nonterminal_display_names, b.nonterminal_display_names) << where;
  EXPECT_EQ(a.construction, b.construction) << where;
  EXPECT_EQ(a.admission_policy, b.admission_policy) << where;
  EXPECT_EQ(a.forwarded_shifts, b.forwarded_shifts) << where;
  EXPECT_EQ(a.control_terminals, b.control_terminals) << where;
  EXPECT_EQ(a.skip_terminals, b.skip_terminals) << where;
  EXPECT_EQ(a.direct_regular_wide_frontiers, b.direct_regular_wide_frontiers) << where;
}

// Encodes under `write_threads`, decodes owned and backed under `read_threads`.
void round_trip(const GLRTable& table, int write_threads, int read_threads, const std::string& where) {
  using namespace artifact_serde;
  const Bytes bytes = in_arena(write_threads, [&] { return to_compact_bytes(table); });
  ASSERT_EQ(magic(bytes), "GTC3");
  // The artifact holds the table after a few bytes of its own.
  Bytes artifact(5, 0xEE);
  artifact.insert(artifact.end(), bytes.begin(), bytes.end());
  auto backing = artifact_bytes::ArtifactBacking::from_vector(std::move(artifact));
  auto owned = in_arena(read_threads, [&] { return from_compact_bytes_deferred(bytes); });
  auto backed = in_arena(read_threads, [&] {
    return from_compact_bytes_deferred_backed(backing->bytes().subspan(5), backing, 5);
  });
  ASSERT_TRUE(owned) << where << ": " << owned.error();
  ASSERT_TRUE(backed) << where << ": " << backed.error();
  for (const DecodedCompactTable* d : {&*owned, &*backed}) {
    expect_same_table(table, d->table, where);
    EXPECT_EQ(d->deferred_rules.has_value(), table.rules.size() >= 1024) << where;
    auto rules = retained_table_rules(d->table, d->deferred_rules);
    ASSERT_TRUE(rules) << where << ": " << rules.error();
    EXPECT_TRUE(std::equal(rules->begin(), rules->end(), table.rules.begin(), table.rules.end())) << where;
  }
}

// ---- writer ----

TEST(CompactWriter, EmptyTableAndAdvanceSection) {
  using namespace artifact_serde;
  const Bytes empty = to_compact_bytes(GLRTable());
  ASSERT_EQ(empty.size(), 140u);
  EXPECT_EQ(magic(empty), "GTC3");
  EXPECT_EQ((std::vector<std::uint64_t>{u64_at(empty, 4), u64_at(empty, 12), u64_at(empty, 20), u64_at(empty, 28)}),
            (std::vector<std::uint64_t>{8, 8, 20, 68}));
  EXPECT_TRUE(std::all_of(empty.begin() + 36, empty.begin() + 72, [](std::uint8_t b) { return b == 0; }));

  GLRTable t = testing::blank_table(3, 7);
  t.advance = {base::BitSet::from_sparse_u32(8, std::vector<std::uint32_t>{1, 3}), base::BitSet(8),
               base::BitSet::from_sparse_u32(8, std::vector<std::uint32_t>{1, 3})};
  const Bytes bytes = to_compact_bytes(t);
  const std::uint64_t action_len = u64_at(bytes, 4);
  const std::uint64_t goto_len = u64_at(bytes, 12);
  ASSERT_EQ(u64_at(bytes, 20), 56u);
  const Bytes advance(bytes.begin() + 36 + action_len + goto_len, bytes.begin() + 36 + action_len + goto_len + 56);
  EXPECT_EQ(Bytes(advance.begin(), advance.begin() + 12), (Bytes{8, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ((std::vector<std::uint32_t>{u32_at(advance, 12), u32_at(advance, 16), u32_at(advance, 20)}),
            (std::vector<std::uint32_t>{0, 1, 0}));
}

TEST(CompactWriter, MetaFormFollowsTheRuleCount) {
  using namespace artifact_serde;
  for (std::uint32_t n : {1023u, 1024u}) {
    GLRTable t;
    t.num_rules = n;
    for (std::uint32_t r = 0; r < n; ++r) t.rules.push_back({r % 3, {grammar::Symbol::terminal(r)}});
    const Bytes bytes = to_compact_bytes(t);
    const std::size_t meta_at = bytes.size() - u64_at(bytes, 28);
    if (n == 1023) {
      EXPECT_EQ(u32_at(bytes, meta_at + 8), 1023u);  // num_rules
      EXPECT_EQ(u64_at(bytes, meta_at + 12), 1023u);  // inline rule list
      continue;
    }
    EXPECT_EQ(magic(bytes, meta_at), "GTM2");
    EXPECT_EQ(u32_at(bytes, meta_at + 4), 1024u);
    const std::size_t record = meta_at + 24 + u64_at(bytes, meta_at + 8);
    EXPECT_EQ(bytes[record + 12], 1) << "first_rule present";
    EXPECT_EQ(bytes.size(), record + u64_at(bytes, meta_at + 16));
  }
}

TEST(CompactWriter, SimpleRowBytes) {
  using namespace artifact_serde;
  // One Shift row and one Split row, forced into "GSA1" by a row count of 512.
  std::vector<ActionRow> rows(512, ActionRow::from_pairs({{3, Action::shift(5, false)}}));
  rows[1] = ActionRow::from_pairs({{2, Action::split(ShiftTarget{9, true}, {{7, 2}}, false)}});
  rows[2] = ActionRow::from_pairs({{0, Action::split(std::nullopt, {}, true)}});
  const Bytes section = in_arena(2, [&] { return encode_action_rows(rows); });
  ASSERT_EQ(magic(section), "GSA1");
  const std::size_t payload = 12 + 12 * u32_at(section, 8);
  EXPECT_EQ(Bytes(section.begin() + payload, section.begin() + payload + 14),
            (Bytes{1, 0, 0, 0, 3, 0, 0, 0, 0, 5, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(section.begin() + payload + 14, section.begin() + payload + 40),
            (Bytes{1, 0, 0, 0, 2, 0, 0, 0, 4, 3, 9, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(Bytes(section.begin() + payload + 48, section.begin() + payload + 54), (Bytes{4, 4, 0, 0, 0, 0}));
}

TEST(CompactWriter, ActionSectionFormsAndChunks) {
  using namespace artifact_serde;
  const ActionRow simple = ActionRow::from_pairs({{1, Action::reduce(0, 1)}});
  std::vector<std::pair<std::uint32_t, Action>> ten;
  for (std::uint32_t t = 0; t < 10; ++t) ten.emplace_back(t, Action::shift(t, false));
  const ActionRow indexed = ActionRow::from_indexed_entries(ten);
  ASSERT_EQ(indexed.form(), ActionRow::Form::Indexed);
  std::vector<std::pair<std::uint32_t, Action>> same;
  for (std::uint32_t t = 0; t < 10; ++t) same.emplace_back(t, Action::reduce(0, 1));
  ActionRow with_default = ActionRow::from_pairs(same);
  with_default.compress_default(10);
  ASSERT_EQ(with_default.form(), ActionRow::Form::Default);

  std::vector<ActionRow> hundred(100, simple);
  const auto chunks = [](const Bytes& s) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t c = 0; c < u32_at(s, 8); ++c) out.push_back(u32_at(s, 12 + 12 * c));
    return out;
  };
  EXPECT_EQ(u64_at(in_arena(8, [&] { return encode_action_rows(hundred); }), 0), 100u) << "plain";
  hundred[50] = indexed;
  const Bytes gsa8 = in_arena(8, [&] { return encode_action_rows(hundred); });
  EXPECT_EQ(magic(gsa8), "GSA1");
  EXPECT_EQ(u32_at(gsa8, 4), 100u);
  EXPECT_EQ(chunks(gsa8), (std::vector<std::uint32_t>{64, 36}));
  std::vector<std::uint32_t> six_hundred(9, 64);
  six_hundred.push_back(24);
  EXPECT_EQ(chunks(in_arena(2, [&] { return encode_action_rows(std::vector<ActionRow>(600, simple)); })), six_hundred);

  std::vector<ActionRow> big(10000, simple);
  big[7] = ActionRow::from_pairs({{0, Action::stack_shifts({{1, {2}}})}});
  const Bytes gta = in_arena(4, [&] { return encode_action_rows(big); });
  EXPECT_EQ(magic(gta), "GTA1");
  EXPECT_EQ(chunks(gta), std::vector<std::uint32_t>(16, 625));

  std::vector<ActionRow> five_k(5000, simple);
  five_k[3] = with_default;
  EXPECT_EQ(u64_at(in_arena(8, [&] { return encode_action_rows(five_k); }), 0), 5000u) << "plain: not simple";

  // Large rows (more than eight pairs, inserted out of key order) in the
  // simple and the plain form: the decoded rows write the same section.
  std::vector<std::pair<std::uint32_t, Action>> wide_pairs;
  for (std::uint32_t t = 0; t < 20; ++t) wide_pairs.emplace_back(900 - 41 * t, Action::shift(t, false));
  std::vector<ActionRow> with_large(600, simple);
  with_large[5] = ActionRow::from_pairs(wide_pairs);
  ASSERT_EQ(with_large[5].sparse()->form(), ActionRow::Sparse::Form::Large);
  std::vector<ActionRow> plain_large(with_large.begin(), with_large.begin() + 7);
  plain_large[6] = with_default;
  for (const std::vector<ActionRow>* rows : {&with_large, &plain_large}) {
    const Bytes section = encode_action_rows(*rows);
    EXPECT_EQ(magic(section) == "GSA1", rows == &with_large);
    auto decoded = decode_action_rows(section);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(encode_action_rows(*decoded), section) << rows->size() << " rows";
  }

  // The pool's width never reaches the section's bytes, in any form.
  std::vector<ActionRow> six_hundred_rows(600, simple);
  for (const std::vector<ActionRow>* list : {&hundred, &six_hundred_rows, &big, &five_k}) {
    const Bytes wide = in_arena(8, [&] { return encode_action_rows(*list); });
    for (int threads : {1, 2, 3, 16}) {
      EXPECT_EQ(in_arena(threads, [&] { return encode_action_rows(*list); }), wide)
          << list->size() << " rows at " << threads << " threads";
    }
  }
}

TEST(CompactWriter, EntryChecksAndExternalSwitch) {
  using namespace artifact_serde;
  GLRTable t;
  t.num_rules = 2;
  t.rules = {{0, {grammar::Symbol::nonterminal(1)}}, {1, {}}};
  EXPECT_NE(violation_text([&] { to_compact_bytes_with_rules(t, std::span(t.rules).first(1)); })
                .find("retained GLR rule count"),
            std::string::npos);
  const std::vector<grammar::Rule> other = {{0, {grammar::Symbol::terminal(1)}}, {1, {}}};
  EXPECT_NE(violation_text([&] { to_compact_bytes_with_rules(t, other); }).find("retained augmented GLR rule"),
            std::string::npos);
  EXPECT_EQ(to_compact_bytes_with_rules(t, t.rules), to_compact_bytes(t));

  EXPECT_FALSE(external_serde_enabled());
  EXPECT_FALSE(set_external_serde(true));
  Bytes field;
  base::RecordWriter w(field);
  serialize(t, w);
  EXPECT_EQ(field, Bytes{0});
  field.push_back(1);
  base::RecordReader r(field);
  auto placeholder = deserialize(r);
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(placeholder->num_rules, 0u);
  auto bad = deserialize(r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid external GLR table placeholder");
  EXPECT_TRUE(set_external_serde(false));
  field.clear();
  serialize(t, w);
  base::RecordReader plain(field);
  auto back = deserialize(plain);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rules, t.rules);
}

// ---- reader ----

TEST(CompactReader, ContainerRefusals) {
  using namespace artifact_serde;
  GLRTable t = testing::blank_table(3, 4);
  t.nonterminal_display_names = {"a"};
  const Bytes good = to_compact_bytes(t);
  const auto with = [&](auto edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  // Two action rows for three states: the action section rewritten as a plain list of two.
  GLRTable short_rows = t;
  short_rows.action.resize(2);
  GLRTable narrow = t;
  narrow.advance.assign(3, base::BitSet(3));
  GLRTable wide = t;
  wide.advance.assign(3, base::BitSet(6));
  GLRTable bad_target = t;
  bad_target.action[1] = ActionRow::from_pairs({{0, Action::shift(3, false)}});
  GLRTable bad_key = t;
  bad_key.action[0] = ActionRow::from_pairs({{4, Action::accept()}});
  GLRTable bad_goto = t;
  bad_goto.goto_[2] = GotoRow::from_iter(std::vector<GotoRow::Entry>{{1, GotoTarget{0, false}}});
  GLRTable bad_reduce = t;
  bad_reduce.action[2] = ActionRow::from_pairs({{kEndOfInput, Action::split(std::nullopt, {{1, 2}}, false)}});
  GLRTable bad_guard = t;
  bad_guard.action[0] = ActionRow::from_pairs({{1, Action::guarded_stack_shifts({{{{0, {7}}}, 1, {2}}})}});
  GLRTable bad_control = t;
  bad_control.control_terminals = {4};
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"35 bytes", Bytes(good.begin(), good.begin() + 35), "truncated parallel GLR table header"},
      {"overflow", with([](Bytes& b) { put_u64(b, 4, UINT64_MAX); }), "parallel GLR table section lengths overflow"},
      {"one over", with([](Bytes& b) { put_u64(b, 28, u64_at(b, 28) + 1); }), "invalid parallel GLR table section lengths"},
      {"one under", with([](Bytes& b) { put_u64(b, 28, u64_at(b, 28) - 1); }), "invalid parallel GLR table section lengths"},
      {"empty sections", with([](Bytes& b) {
         b.resize(36);
         for (int i = 0; i < 4; ++i) put_u64(b, 4 + 8 * i, 0);
       }),
       base::RecordReader::UNEXPECTED_END},
      {"row counts", to_compact_bytes(short_rows),
       "compact GLR table row count does not match num_states: action=2 goto=3 num_states=3"},
      {"narrow advance", to_compact_bytes(narrow), "compact GLR advance width 3 is smaller than 4 terminals"},
      {"wide advance", to_compact_bytes(wide), "compact GLR advance width 6 exceeds 4 terminals and the end of input"},
      {"shift target", to_compact_bytes(bad_target), "compact GLR table shift target 3 is not below 3 states"},
      {"row key", to_compact_bytes(bad_key), "compact GLR table action row key 4 is not below 4 terminals"},
      {"goto key", to_compact_bytes(bad_goto), "compact GLR table goto nonterminal 1 is not below 1 nonterminals"},
      {"reduce", to_compact_bytes(bad_reduce), "compact GLR table split reduce nonterminal 1 is not below 1 nonterminals"},
      {"guard", to_compact_bytes(bad_guard), "compact GLR table guard state 7 is not below 3 states"},
      {"control", to_compact_bytes(bad_control), "compact GLR table control terminal 4 is not below 4 terminals"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_error(c.bytes), c.error) << c.name;

  // "GTC2" reads as "GTC3"; without a magic the plain table record is read.
  auto old = from_compact_bytes_deferred(with([](Bytes& b) { b[3] = '2'; }));
  ASSERT_TRUE(old);
  expect_same_table(t, old->table, "GTC2");
  EXPECT_EQ(decode_error(Bytes{1, 2, 3}), base::RecordReader::UNEXPECTED_END);
}

TEST(CompactReader, MetaErrorIsReportedBeforeActionError) {
  using namespace artifact_serde;
  GLRTable t = testing::blank_table(2, 2);
  Bytes b = to_compact_bytes(t);
  const std::size_t meta_at = b.size() - u64_at(b, 28);
  b[36] = 5;             // action rows: count 5, nothing behind it
  put_u32(b, meta_at + 28, 9);  // meta: construction variant 9
  EXPECT_EQ(decode_error(b).find("invalid value: integer `9`"), 0u) << decode_error(b);
}

TEST(CompactReader, DeferredMeta) {
  using namespace artifact_serde;
  GLRTable t;
  t.num_rules = 4;
  t.nonterminal_display_names = {"s"};
  for (std::uint32_t r = 0; r < 4; ++r) t.rules.push_back({0, {}});
  // Hand-built "GTM2" holding 3 rules (rule count field 3) for num_rules 4.
  const Bytes plain = to_compact_bytes(t);
  const std::size_t meta_at = plain.size() - u64_at(plain, 28);
  Bytes meta;
  base::RecordWriter w(meta);
  for (char c : std::string("GTM2")) w.u8(static_cast<std::uint8_t>(c));
  w.u32(3);
  w.u64(8);
  Bytes record;
  base::RecordWriter rw(record);
  rw.u32(0);
  rw.u32(0);
  rw.u32(4);
  rw.u8(1);
  rw.u32(0);
  rw.u64(0);  // first rule: lhs 0, no symbols
  rw.u64(1);  // one display name "s"
  rw.u64(1);
  rw.u8('s');
  rw.u32(0);  // construction, admission
  rw.u32(0);
  for (int i = 0; i < 4; ++i) rw.u64(0);  // forwarded, control, skip, wide
  w.u64(record.size());
  w.u64(0);
  meta.insert(meta.end(), record.begin(), record.end());
  Bytes b(plain.begin(), plain.begin() + meta_at);
  b.insert(b.end(), meta.begin(), meta.end());
  put_u64(b, 28, meta.size());
  EXPECT_EQ(decode_error(b), "deferred GLR metadata rule count mismatch");
  put_u32(b, meta_at + 4, 4);
  auto ok = from_compact_bytes_deferred(b);
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_TRUE(ok->deferred_rules);
  EXPECT_EQ(ok->table.rules.size(), 1u);
  // The rules block holds an empty list: the retained rules disagree with num_rules.
  auto rules = retained_table_rules(ok->table, ok->deferred_rules);
  ASSERT_FALSE(rules);
  EXPECT_EQ(rules.error(), "deferred GLR rule count 0 does not match num_rules 4");
}

TEST(CompactReader, BackedEntryChecks) {
  using namespace artifact_serde;
  const Bytes bytes = to_compact_bytes(testing::blank_table(2, 2));
  auto backing = artifact_bytes::ArtifactBacking::from_vector(bytes);
  const Bytes copy = bytes;
  struct Case {
    std::span<const std::uint8_t> bytes;
    std::uint64_t offset;
    std::string error;
  };
  const std::vector<Case> cases = {
      {copy, 0, "GLR table section does not match artifact backing"},
      {backing->bytes(), 1, "GLR table section is outside artifact backing"},
      {backing->bytes(), UINT64_MAX - 3, "GLR table backing range overflow"},
  };
  for (const Case& c : cases) {
    auto r = from_compact_bytes_deferred_backed(c.bytes, backing, c.offset);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(from_compact_bytes_deferred_backed(backing->bytes(), backing, 0));
}

TEST(CompactReader, ProfileLines) {
  using namespace artifact_serde;
  const Bytes bytes = to_compact_bytes(testing::blank_table(2, 2));
  for (const char* value : {"0", ""}) {
    test_support::ScopedEnv env("QUENLOR_PROFILE_SERIALIZATION", value);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(from_compact_bytes_deferred(bytes));
    const std::string err = ::testing::internal::GetCapturedStderr();
    for (const char* name : {"action", "goto", "advance", "meta"}) {
      EXPECT_NE(err.find(std::string("[quenlor/profile][table_decode] name=") + name + " ms="), std::string::npos);
    }
    EXPECT_LT(err.find("[table_meta_shape] rules=0 deferred_rule_bytes=0"), err.find("name=meta"));
  }
}

TEST(CompactLimits, AdvanceCopiesAreBudgeted) {
  using namespace artifact_serde;
  // Width 101 takes two words per row: two rows fit a budget of 4, three do
  // not; the budget is read at each reading, so a raised one admits them.
  const Bytes three = to_compact_bytes(testing::blank_table(3, 100));
  {
    test_support::ScopedEnv budget("QUENLOR_GLR_TABLE_MAX_ADVANCE_WORDS", "4");
    EXPECT_EQ(decode_error(to_compact_bytes(testing::blank_table(2, 100))), "<ok>");
    EXPECT_EQ(decode_error(three),
              "compact GLR advance rows exceed QUENLOR_GLR_TABLE_MAX_ADVANCE_WORDS=4 words: 3 rows of width 101");
  }
  test_support::ScopedEnv budget("QUENLOR_GLR_TABLE_MAX_ADVANCE_WORDS", "6");
  EXPECT_EQ(decode_error(three), "<ok>");
}

// ---- action section reader ----

Bytes simple_section(std::vector<std::pair<std::uint32_t, Bytes>> chunks, std::uint32_t rows) {
  Bytes s = {'G', 'S', 'A', '1'};
  base::RecordWriter w(s);
  w.u32(rows);
  w.u32(static_cast<std::uint32_t>(chunks.size()));
  for (const auto& [n, payload] : chunks) {
    w.u32(n);
    w.u64(payload.size());
  }
  for (const auto& [n, payload] : chunks) s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

// One row: entry count, then raw entry bytes.
Bytes row_bytes(std::uint32_t entries, Bytes body) {
  Bytes b;
  base::RecordWriter w(b);
  w.u32(entries);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

TEST(CompactActionReader, Refusals) {
  using namespace artifact_serde;
  const Bytes shift3 = {3, 0, 0, 0, 0, 5, 0, 0, 0, 0};
  const Bytes eof_accept = {0xFF, 0xFF, 0xFF, 0xFF, 2};
  const auto split = [](std::uint8_t flags) {
    return Bytes{1, 0, 0, 0, 4, flags, 9, 0, 0, 0, 0, 0, 0, 0};
  };
  const auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  Bytes spare = row_bytes(1, shift3);
  spare.push_back(0);
  struct Case {
    const char* name;
    Bytes section;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"zero rows", simple_section({{0, {}}}, 0), "empty chunk in simple GLR action section"},
      {"5 rows in 6 chunks", simple_section({{1, {}}, {1, {}}, {1, {}}, {1, {}}, {1, {}}, {0, {}}}, 5),
       "invalid simple GLR action chunk count"},
      {"no chunks", simple_section({}, 1), "invalid simple GLR action chunk count"},
      {"short header", Bytes{'G', 'S', 'A', '1', 1, 0, 0, 0}, "truncated simple GLR action header"},
      {"general header", Bytes{'G', 'T', 'A', '1', 1, 0, 0, 0}, "truncated chunked GLR action header"},
      {"descriptors", Bytes{'G', 'S', 'A', '1', 1, 0, 0, 0, 1, 0, 0, 0}, "truncated simple GLR action descriptors"},
      {"payload past end", [&] {
         Bytes s = simple_section({{1, row_bytes(0, {})}}, 1);
         s.pop_back();
         return s;
       }(),
       "truncated simple GLR action payload"},
      {"rows mismatch", simple_section({{1, row_bytes(0, {})}}, 2), "invalid simple GLR action row count or trailing bytes"},
      {"duplicate terminal", simple_section({{1, row_bytes(2, cat(shift3, shift3))}}, 1),
       "duplicate terminal in simple GLR action row"},
      {"duplicate end of input", simple_section({{1, row_bytes(2, cat(eof_accept, eof_accept))}}, 1),
       "duplicate terminal in simple GLR action row"},
      {"spare byte", simple_section({{1, spare}}, 1), "trailing bytes in simple GLR action chunk"},
      {"split flags 2", simple_section({{1, row_bytes(1, split(2))}}, 1), "invalid simple GLR split flags"},
      {"split flags 6", simple_section({{1, row_bytes(1, split(6))}}, 1), "invalid simple GLR split flags"},
      {"split flags 8", simple_section({{1, row_bytes(1, split(8))}}, 1), "invalid simple GLR split flags"},
      {"replace flag 2", simple_section({{1, row_bytes(1, Bytes{3, 0, 0, 0, 0, 5, 0, 0, 0, 2})}}, 1),
       "invalid simple GLR shift replace flag"},
      {"tag 5", simple_section({{1, row_bytes(1, Bytes{3, 0, 0, 0, 5})}}, 1), "invalid simple GLR action tag"},
      {"cut entry count", simple_section({{1, Bytes{1, 0}}}, 1), "truncated simple GLR action u32"},
      {"cut reduce pair", simple_section({{1, row_bytes(1, Bytes{0, 0, 0, 0, 4, 0, 1, 0, 0, 0, 7, 0, 0, 0, 2})}}, 1),
       "truncated simple GLR split reduce length u32"},
      // A read stays inside its chunk even when the next chunk has bytes.
      {"read past chunk", simple_section({{1, Bytes{1, 0, 0, 0}}, {1, row_bytes(0, {})}}, 2),
       "truncated simple GLR action terminal u32"},
      {"3-byte plain", Bytes{0, 0, 0}, base::RecordReader::UNEXPECTED_END},
  };
  for (const Case& c : cases) EXPECT_EQ(action_error(c.section), c.error) << c.name;

  // Split flags 4 (accept only) is valid; the spare byte is accepted in "GTA1".
  auto accept_only = decode_action_rows(simple_section({{1, row_bytes(1, Bytes{1, 0, 0, 0, 4, 4, 0, 0, 0, 0})}}, 1));
  ASSERT_TRUE(accept_only);
  EXPECT_EQ(*(*accept_only)[0].get(1), Action::split(std::nullopt, {}, true));
  Bytes general_payload;
  base::RecordWriter w(general_payload);
  write_action_rows(w, {ActionRow::from_pairs({{3, Action::shift(5, false)}})});
  general_payload.push_back(0);
  Bytes general = simple_section({{1, general_payload}}, 1);
  general[1] = 'T';
  general[2] = 'A';
  auto read = decode_action_rows(general);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*(*read)[0].get(3), Action::shift(5, false));
}

// ---- round trips ----

TEST(CompactRoundTrip, RandomTablesAcrossThreadCounts) {
  for (std::uint32_t seed = 0; seed < 12; ++seed) {
    RandomSpec spec;
    spec.simple_only = seed % 3 == 0;
    spec.states = seed % 4 == 1 ? 700 : 20 + seed;
    const GLRTable table = random_table(seed, spec);
    std::set<ActionRow::Form> forms;
    for (const ActionRow& row : table.action) forms.insert(row.form());
    EXPECT_EQ(forms.size(), spec.simple_only ? 2u : 3u) << seed;
    for (auto [w, r] : {std::pair{1, 1}, std::pair{4, 1}, std::pair{1, 4}, std::pair{8, 8}}) {
      round_trip(table, w, r, "seed " + std::to_string(seed) + " w" + std::to_string(w) + " r" + std::to_string(r));
      if (HasFailure()) return;
    }
  }
  // A general chunked section and a simple one with the default-row and indexed forms decode alike.
  RandomSpec big;
  big.states = 8200;
  big.terminals = 12;
  round_trip(random_table(99, big), 4, 4, "general chunked");
}

TEST(CompactRoundTrip, SimpleChunksComeBackIndexed) {
  using namespace artifact_serde;
  RandomSpec spec;
  spec.simple_only = true;
  spec.states = 600;
  const GLRTable table = random_table(5, spec);
  const Bytes bytes = in_arena(2, [&] { return to_compact_bytes(table); });
  auto back = from_compact_bytes_deferred(bytes);
  ASSERT_TRUE(back);
  for (std::size_t s = 0; s < table.action.size(); ++s) {
    const std::size_t n = table.action[s].entry_count();
    if (n >= 9) EXPECT_EQ(back->table.action[s].form(), ActionRow::Form::Indexed) << s;
  }
}

TEST(CompactRoundTrip, DeferredRulesStayAWindowDecodedOnce) {
  using namespace artifact_serde;
  RandomSpec spec;
  spec.rules = 1500;
  GLRTable table = random_table(3, spec);
  round_trip(table, 1, 1, "deferred");
  const Bytes bytes = to_compact_bytes(table);
  auto backing = artifact_bytes::ArtifactBacking::from_vector(bytes);
  auto d = from_compact_bytes_deferred_backed(backing->bytes(), backing, 0);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->deferred_rules && d->deferred_rules->is_backed());
  const auto slice = d->deferred_rules->as_slice();
  EXPECT_GE(slice.data(), backing->data());
  EXPECT_LE(slice.data() + slice.size(), backing->data() + backing->size());
  EXPECT_EQ(d->table.rules.size(), 1u);
  EXPECT_EQ(d->table.num_rules, 1500u);
  const auto first = retained_table_rules(d->table, d->deferred_rules);
  const DeferredRuleBytes copy = *d->deferred_rules;
  const auto second = retained_table_rules(d->table, copy);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->data(), second->data()) << "decoded once, shared by copies";
  // A rule naming a nonterminal past the table's count is refused at first decode.
  table.rules[7].lhs = 99;
  auto bad = from_compact_bytes_deferred(to_compact_bytes(table));
  ASSERT_TRUE(bad);
  EXPECT_EQ(retained_table_rules(bad->table, bad->deferred_rules).error(),
            "compact GLR table rule nonterminal 99 is not below 5 nonterminals");
}

TEST(CompactRoundTrip, RetainedRulesRefusals) {
  using namespace artifact_serde;
  GLRTable t;
  t.num_rules = 2;
  t.nonterminal_display_names = {"s", "a"};
  t.rules = {{0, {grammar::Symbol::nonterminal(1)}}};
  const auto rules_bytes = [](const std::vector<grammar::Rule>& rules) {
    GLRTable holder;
    holder.num_rules = static_cast<std::uint32_t>(rules.size());
    holder.rules = rules;
    const Bytes full = to_compact_bytes(holder);
    // The plain meta section holds the list right after its three counts;
    // a reader of the list ignores what follows it.
    return Bytes(full.end() - u64_at(full, 28) + 12, full.end());
  };
  struct Case {
    const char* name;
    std::optional<DeferredRuleBytes> deferred;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no payload", std::nullopt, "missing deferred GLR rules payload"},
      {"cut payload", DeferredRuleBytes::owned({2, 0, 0}), base::RecordReader::UNEXPECTED_END},
      {"other start rule",
       DeferredRuleBytes::owned(rules_bytes({{0, {grammar::Symbol::terminal(1)}}, {1, {}}})),
       "deferred GLR augmented start rule does not match the table"},
  };
  for (const Case& c : cases) {
    auto r = retained_table_rules(t, c.deferred);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  auto ok = retained_table_rules(t, DeferredRuleBytes::owned(rules_bytes({t.rules[0], {1, {}}})));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->size(), 2u);
}

TEST(CompactRoundTrip, GrammarTablesAnswerLikeTheSource) {
  const std::vector<testing::TestGrammar> grammars = {
      testing::test_grammar({{0, {T(0), N(1), T(3)}}, {0, {T(1), N(2), T(3)}}, {0, {T(0), N(2), T(4)}},
                             {0, {T(1), N(1), T(4)}}, {1, {T(2)}}, {2, {T(2)}}},
                            "abcde"),
      testing::test_grammar({{0, {N(0), T(0), N(0)}}, {0, {T(1)}}}, "+a"),
      testing::test_grammar({{0, {N(0), T(0), N(1)}}, {0, {N(1)}}, {1, {N(1), T(1), N(2)}}, {1, {N(2)}},
                             {2, {T(2), N(0), T(3)}}, {2, {T(4)}}},
                            "+*()a"),
      testing::test_grammar({{0, {N(1), N(2), N(3), T(3)}}, {0, {T(4), N(0), T(5), N(0)}}, {0, {}}, {1, {T(0)}},
                             {1, {}}, {2, {N(1), T(1)}}, {2, {}}, {3, {N(2), N(2)}}, {3, {T(2)}}, {3, {}}},
                            "abcd()"),
  };
  for (std::size_t g = 0; g < grammars.size(); ++g) {
    for (const char* construction : {"legacy", "lalr", "core-lac"}) {
      const GLRTable table = testing::build_table(grammars[g].def, construction);
      round_trip(table, 1, 1, std::to_string(g) + construction);
      round_trip(table, 8, 8, std::to_string(g) + construction);
    }
  }
}

}  // namespace
}  // namespace quenlor::glr
