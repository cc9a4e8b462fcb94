// Characterizations: the record form, the cases of the symbolic run, the
// continuations' shortcuts against the plain path, the action-signature
// quotient, selected terminals and end of input.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "parser_test_util.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/testing/scoped_env.h"
#include "quenlor/parser_dwa/switches.h"
#include "quenlor/parser_dwa/templates/characterize.h"
#include "template_test_util.h"
#include "templates/engine.h"

namespace quenlor::parser_dwa::templates {

std::string pop_text(const PopPattern& pop) {
  std::string s = "[";
  for (const StackMatcher& m : pop) {
    s += (s.size() > 1 ? ", " : "") + (m.kind == StackMatcher::kAny ? std::string("Any") : bracketed_list(m.states));
  }
  return s + "]";
}
// Readable failures.
void PrintTo(const InitialEscape& e, std::ostream* os) { *os << pop_text(e.pop) << " -> " << bracketed_list(e.pushes); }
void PrintTo(const InitialReduce& r, std::ostream* os) { *os << pop_text(r.pop) << " => " << r.nonterminal; }

namespace {

using glr::Action;
using glr::GLRTable;
using glr::GotoTarget;
using glr::testing::make_table;
using glr::testing::TableCells;
using ::quenlor::test_support::ScopedEnv;
using Bytes = std::vector<std::uint8_t>;

using testing::kAnyStack;

constexpr std::uint64_t kMaxConfigs = kDefaultCharacterizationMaxConfigs;
const CharacterizationBudget kBudget{kMaxConfigs};
using testing::S;

Bytes encode(const TerminalCharacterization& c) {
  Bytes out;
  base::RecordWriter w(out);
  c.write_record(w);
  return out;
}

void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

TEST(CharacterizationRecord, Bytes) {
  const TerminalCharacterization empty;
  EXPECT_EQ(encode(empty), Bytes(40, 0));
  Bytes present, absent;
  base::RecordWriter wp(present), wa(absent);
  write_optional_record(wp, empty);
  write_optional_record(wa, std::nullopt);
  EXPECT_EQ(present.size(), 41u);
  EXPECT_EQ(present[0], 1);
  EXPECT_EQ(absent, Bytes{0});

  // The escape alone: its bytes follow the escapes count.
  TerminalCharacterization one;
  one.escapes.push_back({{S(3)}, {3, 7}});
  Bytes expected;
  put64(expected, 1), put32(expected, 1), put32(expected, 3);
  put64(expected, 2), put32(expected, 3), put32(expected, 7);
  const Bytes got = encode(one);
  EXPECT_EQ(Bytes(got.begin() + 8, got.begin() + 8 + 32), expected);

  TerminalCharacterization states;
  states.escapes.push_back({{StackMatcher::of_states({2, 5}), kAnyStack}, {}});
  Bytes matchers;
  put32(matchers, 2), put64(matchers, 2), put32(matchers, 2), put32(matchers, 5), put32(matchers, 0);
  const Bytes got2 = encode(states);
  EXPECT_EQ(Bytes(got2.begin() + 16, got2.begin() + 16 + 24), matchers);
}

// Records arrive in run order with repeats, and chunked runs are merged by
// appending: finish gives what ordered sets of the same records give.
TEST(CharacterizationOutput, FinishSortsAndKeepsEachRecordOnce) {
  std::mt19937 rng(77);
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  auto pop = [&] {
    PopPattern p;
    for (std::uint32_t k = 1 + pick(3); k > 0; --k) {
      p.push_back(pick(3) == 0 ? kAnyStack : pick(4) == 0 ? StackMatcher::of_states({1, 2 + pick(2)}) : S(pick(3)));
    }
    return p;
  };
  auto ids = [&] {
    std::vector<std::uint32_t> v(pick(3));
    for (auto& x : v) x = pick(3);
    return v;
  };
  for (int round = 0; round < 50; ++round) {
    CharacterizationOutput parts[2];
    std::set<InitialEscape> escapes;
    std::set<InitialReduce> reduces;
    std::set<NtEscape> nt_escapes;
    std::set<NtRereduce> nt_rereduces;
    std::set<std::uint32_t> nts;
    for (int i = 0; i < 60; ++i) {
      CharacterizationOutput& out = parts[pick(2)];
      switch (pick(4)) {
        case 0:
          out.escapes.push_back({pop(), ids()});
          escapes.insert(out.escapes.back());
          break;
        case 1:
          out.reduces.push_back({pop(), pick(4)});
          reduces.insert(out.reduces.back());
          nts.insert(out.reduces.back().nonterminal);
          break;
        case 2:
          out.nt_escapes.push_back({pick(4), pop(), ids()});
          nt_escapes.insert(out.nt_escapes.back());
          nts.insert(out.nt_escapes.back().source_nonterminal);
          break;
        default:
          out.nt_rereduces.push_back({pick(4), pop(), 4 + pick(4)});
          nt_rereduces.insert(out.nt_rereduces.back());
          nts.insert({out.nt_rereduces.back().source_nonterminal, out.nt_rereduces.back().target_nonterminal});
      }
    }
    parts[0].merge(std::move(parts[1]));
    const TerminalCharacterization c = std::move(parts[0]).finish();
    EXPECT_EQ(c.escapes, std::vector<InitialEscape>(escapes.begin(), escapes.end())) << round;
    EXPECT_EQ(c.reduces, std::vector<InitialReduce>(reduces.begin(), reduces.end())) << round;
    EXPECT_EQ(c.nt_escapes, std::vector<NtEscape>(nt_escapes.begin(), nt_escapes.end())) << round;
    EXPECT_EQ(c.nt_rereduces, std::vector<NtRereduce>(nt_rereduces.begin(), nt_rereduces.end())) << round;
    EXPECT_EQ(c.all_nts, std::vector<std::uint32_t>(nts.begin(), nts.end())) << round;
  }
}

TEST(CharacterizationRecord, DecodeRoundTripAndRefusals) {
  TerminalCharacterization c;
  c.escapes = {{{S(1)}, {1, 2}}, {{S(1), StackMatcher::of_states({4, 9})}, {}}};
  c.reduces = {{{S(2), kAnyStack, kAnyStack}, 5}};
  c.nt_escapes = {{5, {S(0)}, {0, 3}}};
  c.nt_rereduces = {{5, {S(0), kAnyStack}, 6}};
  c.all_nts = {5, 6};
  Bytes bytes = encode(c);
  base::RecordReader in(bytes);
  auto back = TerminalCharacterization::read_record(in);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, c);
  EXPECT_EQ(in.remaining(), 0u);

  // Variant 3 of the matcher: the first matcher's index sits after two counts.
  Bytes bad = bytes;
  bad[16] = 3;
  base::RecordReader bad_in(bad);
  auto refused = TerminalCharacterization::read_record(bad_in);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("integer `3`"), std::string::npos) << refused.error();

  // Truncations and a forged count fail without reading past the end.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    base::RecordReader cut(std::span<const std::uint8_t>(bytes.data(), n));
    EXPECT_FALSE(TerminalCharacterization::read_record(cut).has_value()) << n;
  }
  Bytes forged(8, 0xFF);
  base::RecordReader forged_in(forged);
  EXPECT_FALSE(TerminalCharacterization::read_record(forged_in).has_value());

  // Every one-byte change either fails or reads a value that writes back to
  // exactly the bytes it consumed.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (std::uint8_t v : {0x00, 0x01, 0x02, 0x03, 0x7F, 0xFF}) {
      Bytes changed = bytes;
      changed[i] = v;
      base::RecordReader changed_in(changed);
      auto read = TerminalCharacterization::read_record(changed_in);
      if (!read) continue;
      const std::size_t used = changed.size() - changed_in.remaining();
      EXPECT_EQ(encode(*read), Bytes(changed.begin(), changed.begin() + used)) << i << " " << int(v);
    }
  }
}

// The kept form holds each entry's optional record back to back, sized
// before it is written: the bytes are those the per-entry writer gives, and
// every entry reads back as it went in.
TEST(CharacterizationRecord, KeptListIsTheRecordsBackToBack) {
  TerminalCharacterization full;
  full.escapes = {{{S(1)}, {1, 2}}, {{S(1), StackMatcher::of_states({4, 9, 11})}, {}}};
  full.reduces = {{{S(2), kAnyStack, kAnyStack}, 5}};
  full.nt_escapes = {{5, {S(0)}, {0, 3}}};
  full.nt_rereduces = {{5, {S(0), kAnyStack}, 6}};
  full.all_nts = {5, 6};
  TerminalCharacterization escape_only;
  escape_only.escapes = {{{}, {7}}};
  const std::vector<std::optional<TerminalCharacterization>> list = {
      std::nullopt, full, TerminalCharacterization{}, std::nullopt, escape_only};
  for (const auto& c : list) {
    if (c) EXPECT_EQ(c->record_size(), encode(*c).size());
  }
  for (std::size_t n : {0u, 1u, 5u}) {
    SCOPED_TRACE(n);
    const std::span<const std::optional<TerminalCharacterization>> prefix(list.data(), n);
    const KeptCharacterizations kept(prefix);
    Bytes expected;
    base::RecordWriter w(expected);
    for (const auto& c : prefix) write_optional_record(w, c);
    EXPECT_EQ(Bytes(kept.records().begin(), kept.records().end()), expected);
    ASSERT_EQ(kept.size(), n);
    EXPECT_EQ(kept.empty(), n == 0);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(kept.at(i), list[i]) << i;
    EXPECT_EQ(kept.decode_all(), std::vector(prefix.begin(), prefix.end()));
  }
  EXPECT_THROW((void)KeptCharacterizations(list).at(5), InternalInvariantViolation);
}

TEST(CharacterizationRecord, Order) {
  EXPECT_LT(kAnyStack, S(0));
  EXPECT_LT(S(0), StackMatcher::of_states({0, 1}));
  EXPECT_LT(PopPattern{S(1)}, (PopPattern{S(1), kAnyStack}));
  EXPECT_LT((NtEscape{2, {S(9), kAnyStack}, {9}}), (NtEscape{3, {S(0)}, {}}));
}

// One table whose state 1 acts on terminal 0 with the given action.
struct RunCase {
  const char* name;
  Action action;
  std::vector<InitialEscape> escapes;
  std::vector<InitialReduce> reduces;
  bool forwarded = false;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, GotoTarget>> gotos = {};
  std::vector<std::tuple<std::uint32_t, std::uint32_t, Action>> more = {};
};

glr::GuardedStackShift guarded(std::vector<glr::StackShiftGuard> guards, std::uint32_t pop,
                               std::vector<std::uint32_t> pushes) {
  return {std::move(guards), pop, std::move(pushes)};
}

TEST(Characterize, InitialRunCases) {
  const std::vector<RunCase> cases = {
      {"shift", Action::shift(2, false), {{{S(1)}, {1, 2}}}, {}},
      {"replace shift", Action::shift(2, true), {{{S(1)}, {2}}}, {}},
      {"skip", Action::skip(), {{{S(1)}, {1}}}, {}},
      {"accept", Action::accept(), {}, {}},
      {"stack shift pop 3", Action::stack_shifts({{3, {9}}}), {{{S(1), kAnyStack, kAnyStack}, {9}}}, {}},
      {"unit reduce", Action::reduce(0, 1), {}, {{{S(1)}, 0}}},
      {"reduce 3", Action::reduce(0, 3), {}, {{{S(1), kAnyStack, kAnyStack}, 0}}},
      {"forwarded reduce", Action::reduce(0, 1), {}, {{{S(1), kAnyStack}, 0}}, true},
      // State 3 acts on the terminal too, from its own identity configuration.
      {"empty reduce then shift",
       Action::reduce(0, 0),
       {{{S(1)}, {1, 3, 4}}, {{S(3)}, {3, 4}}},
       {},
       false,
       {{1, 0, GotoTarget{3, false}}},
       {{3, 0, Action::shift(4, false)}}},
      {"empty reduce, replace goto",
       Action::reduce(0, 0),
       {{{S(1)}, {3, 4}}, {{S(3)}, {3, 4}}},
       {},
       false,
       {{1, 0, GotoTarget{3, true}}},
       {{3, 0, Action::shift(4, false)}}},
      {"guard below the top",
       Action::guarded_stack_shifts({guarded({{1, {4, 5}}}, 1, {7})}),
       {{{S(1), S(4)}, {4, 7}}, {{S(1), S(5)}, {5, 7}}},
       {}},
      {"guard deeper than the pop", Action::guarded_stack_shifts({guarded({{2, {4, 5}}}, 1, {7})}), {}, {}},
      {"guards in falling depth",
       Action::guarded_stack_shifts({guarded({{1, {4}}, {0, {1}}}, 1, {7})}),
       {},
       {}},
      {"empty guard", Action::guarded_stack_shifts({guarded({{1, {}}}, 1, {7})}), {}, {}},
      {"top guard without the state", Action::guarded_stack_shifts({guarded({{0, {2}}}, 1, {7})}), {}, {}},
      {"top guard with the state", Action::guarded_stack_shifts({guarded({{0, {1, 2}}}, 0, {7})}),
       {{{S(1)}, {1, 7}}}, {}},
      // The guard reads a known entry after the goto ([1, 3]); from state 3's
      // own run it constrains, and reveals, the unknown entry below.
      {"revealing guards, known and unknown",
       Action::reduce(0, 0),
       {{{S(1)}, {1, 8}}, {{S(3), S(1)}, {1, 8}}, {{S(3), S(2)}, {2, 9}}},
       {},
       false,
       {{1, 0, GotoTarget{3, false}}},
       {{3, 0, Action::guarded_stack_shifts({guarded({{1, {1}}}, 1, {8}), guarded({{1, {2}}}, 1, {9})})}}},
      {"replace shifts", Action::replace_shifts({5, 6}), {{{S(1)}, {5}}, {{S(1)}, {6}}}, {}},
      {"split", Action::split(glr::ShiftTarget{2, false}, {{0, 2}}, true), {{{S(1)}, {1, 2}}},
       {{{S(1), kAnyStack}, 0}}},
  };
  for (const RunCase& c : cases) {
    TableCells cells{10, 1, {{1, 0, c.action}}, c.gotos, {}};
    for (const auto& m : c.more) cells.actions.push_back(m);
    if (c.forwarded) cells.forwarded.emplace_back(1, 0);
    const GLRTable table = make_table(cells);
    const auto index = build_characterization_index_for_terminal_count(table, 1);
    CharacterizationOutput out;
    characterize_initial_actions_for_terminal(table, index, 0, out, kBudget);
    const TerminalCharacterization got = std::move(out).finish();
    EXPECT_EQ(got.escapes, c.escapes) << c.name;
    EXPECT_EQ(got.reduces, c.reduces) << c.name;
  }
}

TEST(Characterize, ReductionCycles) {
  // Replace gotos from state 0: 12 -> 1 reduces to 15, 15 -> 2 reduces to 12.
  const GLRTable two = make_table({3, 8,
                                   {{1, 7, Action::reduce(15, 1)}, {2, 7, Action::reduce(12, 1)}},
                                   {{0, 12, GotoTarget{1, true}}, {0, 15, GotoTarget{2, true}}},
                                   {}});
  const auto index = build_characterization_index_for_terminal_count(two, 8);
  auto refused = try_characterize_terminal(two, index, 7);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "terminal characterization for terminal 7 contains a reduction cycle: [12, 15, 12]");
  try {
    characterize_terminals_profiled(two, 8);
    ADD_FAILURE() << "no exception";
  } catch (const InternalInvariantViolation& e) {
    EXPECT_STREQ(e.what(), refused.error().c_str());
  }

  TerminalCharacterization self;
  self.nt_rereduces = {{12, {S(0)}, 12}};
  EXPECT_EQ(self.find_cycle(), (std::vector<std::uint32_t>{12, 12}));
  TerminalCharacterization chain;
  chain.nt_rereduces = {{1, {S(0)}, 2}, {2, {S(0)}, 3}, {4, {S(0)}, 2}};
  EXPECT_EQ(chain.find_cycle(), std::nullopt);
}

// An empty reduction whose goto comes back to its own state grows the known
// stack without end; the run stops at the limit instead.
TEST(Characterize, GrowingKnownStackHitsTheLimit) {
  const GLRTable table = make_table({3, 1, {{1, 0, Action::reduce(4, 0)}}, {{1, 4, GotoTarget{1, false}}}, {}});
  ScopedEnv limit(kCharacterizationMaxConfigsVariable, "500");
  try {
    characterize_terminals_profiled(table, 1);
    ADD_FAILURE() << "no exception";
  } catch (const CompilationResourceLimit& e) {
    EXPECT_STREQ(e.what(),
                 "terminal characterization: one run would exceed 500 stack configurations (raise "
                 "QUENLOR_CHARACTERIZATION_MAX_CONFIGS to allow more)");
  }
}

TEST(Characterize, SignatureAndIndex) {
  const GLRTable table = make_table({10, 3,
                                     {{2, 1, Action::shift(5, false)}, {9, 1, Action::reduce(1, 2)},
                                      {3, 2, Action::skip()}},
                                     {{0, 0, GotoTarget{3, false}}, {0, 1, GotoTarget{12, false}}},
                                     {{4, 1}, {3, 2}, {11, 1}}});
  const auto index = build_characterization_index_for_terminal_count(table, 3);
  const ActionSignature expected = {{2, Action::shift(5, false), false}, {4, std::nullopt, true},
                                    {9, Action::reduce(1, 2), false}};
  EXPECT_EQ(terminal_action_signature_from_index(table, index, 1), expected);
  EXPECT_TRUE(terminal_action_signature_from_index(table, index, 0).empty());
  // A forwarded pair with an explicit action is not a forwarding-only state;
  // (11, 1) lies outside the states.
  EXPECT_TRUE(index.forwarded_states_by_terminal[2].empty());
  EXPECT_EQ(index.forwarded_states_by_terminal[1], std::vector<std::uint32_t>{4});
  // The goto to 12 is outside the states and left out.
  EXPECT_EQ(index.goto_predecessors[3], (std::vector<GotoPredecessor>{{0, 0, false}}));
  const auto none = build_characterization_index_for_terminal_count(table, 0);
  EXPECT_TRUE(none.states_by_terminal.empty());
  EXPECT_EQ(none.goto_predecessors[3].size(), 1u);
}

// Terminal 1 acts in 40 states, in rows too wide for the inline form but
// state 0's: an empty reduction whose goto leads to state 40, which reduces
// past the known entries. Each state's run holds two configurations: the runs
// share one seen set, yet a limit of two per run holds, and every state's
// action is the row's own.
TEST(Characterize, ManyActingStatesKeepThePerRunLimit) {
  TableCells cells{41, 12, {{0, 1, Action::reduce(20, 0)}, {40, 1, Action::reduce(21, 2)}},
                   {{0, 20, GotoTarget{40, false}}}, {}};
  for (std::uint32_t s = 1; s < 40; ++s) {
    for (std::uint32_t t = 0; t < 12; ++t) cells.actions.emplace_back(s, t, Action::reduce(t == 1 ? 20 : 9, 0));
    cells.gotos.emplace_back(s, 20, GotoTarget{40, false});
  }
  const GLRTable table = make_table(cells);
  const auto index = build_characterization_index_for_terminal_count(table, 12);
  ASSERT_EQ(index.states_by_terminal[1].size(), 41u);
  for (std::size_t i = 0; i < 41; ++i) {
    EXPECT_EQ(index.actions_by_terminal[1][i], action_of(table, index.states_by_terminal[1][i], 1)) << i;
  }
  ScopedEnv limit(kCharacterizationMaxConfigsVariable, "2");
  const auto [map, profile] = characterize_terminals_profiled(table, 12);
  std::set<std::uint32_t> nts;
  for (const InitialReduce& r : map.at(1).reduces) nts.insert(r.nonterminal);
  EXPECT_EQ(nts, std::set<std::uint32_t>{21});
}

// The continuations with their shortcuts (unit chains, pruning, the seed
// index, chunks) against queueing every predecessor's configuration and
// draining it plainly.
CharacterizationOutput plain_continuations(const GLRTable& table, const CharacterizationIndex& index,
                                           std::uint32_t terminal) {
  CharacterizationOutput out;
  for (std::uint32_t v : index.states_by_terminal[terminal]) {
    for (const GotoPredecessor& p : index.goto_predecessors[v]) {
      Run run{table, {true, p.nonterminal}, out, kBudget};
      RelationConfig c{{StackMatcher::state(p.source)}, {}};
      if (!p.replace) c.stack.push_back(p.source);
      c.stack.push_back(v);
      run.offer(std::move(c));
      run.drain(terminal);
    }
  }
  return out;
}

void expect_shortcuts_agree(const GLRTable& table, const std::string& where) {
  const auto index = build_characterization_index_for_terminal_count(table, table.num_terminals);
  for (std::uint32_t t = 0; t < table.num_terminals; ++t) {
    CharacterizationOutput fast;
    characterize_nt_continuations_for_terminal(table, index, t, fast, kBudget);
    CharacterizationOutput plain = plain_continuations(table, index, t);
    EXPECT_EQ(std::move(fast).finish(), std::move(plain).finish()) << where << " terminal " << t;
  }
}

TEST(Continuations, ShortcutsMatchThePlainPathOnRandomTables) {
  for (std::uint32_t seed = 0; seed < 200; ++seed) {
    glr::testing::RandomTables random(seed);
    expect_shortcuts_agree(random.table(10, 3, 4), "seed " + std::to_string(seed));
  }
}

TEST(Continuations, SeedIndexThresholds) {
  auto split = [](std::size_t units, std::size_t others) {
    std::vector<glr::ReducePair> r;
    for (std::size_t i = 0; i < units; ++i) r.push_back({static_cast<std::uint32_t>(i), 1});
    for (std::size_t i = 0; i < others; ++i) r.push_back({static_cast<std::uint32_t>(i), 2});
    return Action::split(std::nullopt, r, false);
  };
  EXPECT_FALSE(wants_unit_seed_index(&static_cast<const Action&>(split(40, 0)), 3));
  EXPECT_TRUE(wants_unit_seed_index(&static_cast<const Action&>(split(40, 0)), 4));
  EXPECT_FALSE(wants_unit_seed_index(&static_cast<const Action&>(split(16, 6)), 22));
  EXPECT_TRUE(wants_unit_seed_index(&static_cast<const Action&>(split(16, 5)), 4));
  EXPECT_FALSE(wants_unit_seed_index(nullptr, 40));

  // A top state with a seed index: 20 unit reductions to nonterminals
  // 0..19, one longer one, and six predecessors with different gotos.
  TableCells cells{40, 1, {}, {}, {}};
  std::vector<glr::ReducePair> reduces{{3, 3}};
  for (std::uint32_t n = 0; n < 20; ++n) reduces.push_back({n, 1});
  cells.actions.emplace_back(30, 0, Action::split(glr::ShiftTarget{31, false}, reduces, false));
  for (std::uint32_t u = 0; u < 6; ++u) {
    cells.gotos.emplace_back(u, 20 + u, GotoTarget{30, u % 2 == 1});
    cells.gotos.emplace_back(u, u * 3, GotoTarget{10 + u, false});
    cells.actions.emplace_back(10 + u, 0, Action::shift(32 + u, u % 3 == 0));
  }
  cells.actions.emplace_back(6, 0, Action::reduce(3, 1));
  expect_shortcuts_agree(make_table(cells), "seeded split");
}

TEST(Continuations, UnitChains) {
  // u=0 -N0-> 1 (plain); 1 reduces to N1 by one; 0 -N1-> 2 replace: start from [2].
  // u=3 -N0-> 1; 3 -N1-> 4 plain; 4 reduces to N0 by one: back to 1, a dead cycle.
  const GLRTable table = make_table({8, 1,
                                     {{1, 0, Action::reduce(1, 1)}, {2, 0, Action::shift(6, false)},
                                      {4, 0, Action::reduce(0, 1)}},
                                     {{0, 0, GotoTarget{1, false}}, {0, 1, GotoTarget{2, true}},
                                      {3, 0, GotoTarget{1, false}}, {3, 1, GotoTarget{4, false}}},
                                     {}});
  expect_shortcuts_agree(table, "unit chains");
  const auto index = build_characterization_index_for_terminal_count(table, 1);
  CharacterizationOutput out;
  characterize_nt_continuations_for_terminal(table, index, 0, out, kBudget);
  const TerminalCharacterization c = std::move(out).finish();
  EXPECT_TRUE(std::binary_search(c.nt_escapes.begin(), c.nt_escapes.end(), NtEscape{0, {S(0)}, {2, 6}}));
  for (const NtEscape& e : c.nt_escapes) EXPECT_NE(e.pop, PopPattern{S(3)});
}

TEST(Continuations, ChunksGiveTheSerialSets) {
  for (std::uint32_t tops : {255u, 256u, 300u}) {
    TableCells cells{tops + 1, 1, {}, {}, {}};
    for (std::uint32_t v = 1; v <= tops; ++v) {
      cells.actions.emplace_back(v, 0, v % 3 == 0 ? Action::reduce(v % 5, 1 + v % 2) : Action::shift(v, v % 2 == 0));
      cells.gotos.emplace_back(v - 1, v % 7, GotoTarget{v, v % 4 == 0});
    }
    const GLRTable table = make_table(cells);
    const auto index = build_characterization_index_for_terminal_count(table, 1);
    CharacterizationOutput chunked, serial;
    characterize_nt_continuations_for_terminal(table, index, 0, chunked, kBudget);
    characterize_nt_continuations_for_top_states(table, index.goto_predecessors, 0, index.states_by_terminal[0],
                                                 serial, kBudget);
    EXPECT_FALSE(serial.nt_escapes.empty());
    EXPECT_EQ(std::move(chunked).finish(), std::move(serial).finish()) << tops;
  }
}

// ---- all terminals, selected terminals ----

GLRTable quotient_table() {
  // Terminals 3 and 7 act alike; 5 differs; 0, 1, 2, 4, 6 have no action;
  // 8 acts like 3 but is forwarded in state 1.
  TableCells cells{4, 9, {}, {{0, 0, GotoTarget{2, false}}}, {{1, 8}}};
  for (std::uint32_t t : {3u, 7u, 8u}) {
    cells.actions.emplace_back(1, t, Action::reduce(0, 1));
    cells.actions.emplace_back(2, t, Action::shift(3, false));
  }
  cells.actions.emplace_back(1, 5, Action::shift(2, false));
  return make_table(cells);
}

TEST(CharacterizeAll, QuotientGroupsAndProfile) {
  const GLRTable table = quotient_table();
  const auto [map, profile] = characterize_terminals_profiled(table, 9);
  EXPECT_EQ(map.size(), 9u);
  EXPECT_EQ(map.at(3), map.at(7));
  EXPECT_NE(map.at(3), map.at(8));
  EXPECT_EQ(map.at(0), TerminalCharacterization{});
  EXPECT_EQ(profile.action_signature_classes, 4u);  // {0,1,2,4,6}, {3,7}, {5}, {8}
  EXPECT_EQ(profile.max_action_signature_multiplicity, 5u);
  EXPECT_EQ(profile.action_quotient_hits, 5u);
  EXPECT_FALSE(profile.characterization_quotient_disabled);

  const auto index = build_characterization_index_for_terminal_count(table, 9);
  EXPECT_EQ(group_terminals_by_action_signature(table, index, 9),
            (std::vector<std::vector<std::uint32_t>>{{0, 1, 2, 4, 6}, {3, 7}, {5}, {8}}));

  {
    ScopedEnv off("QUENLOR_DISABLE_CHARACTERIZATION_QUOTIENT", "1");
    const auto [plain, plain_profile] = characterize_terminals_profiled(table, 9);
    EXPECT_EQ(plain, map);
    EXPECT_EQ(plain_profile.action_signature_classes, 9u);
    EXPECT_EQ(plain_profile.action_quotient_hits, 0u);
    EXPECT_TRUE(plain_profile.characterization_quotient_disabled);
  }
  {
    ScopedEnv serial("QUENLOR_DISABLE_MACRO_PARALLELISM", "yes");
    ScopedEnv profile_on("QUENLOR_PROFILE_COMPILE", "");
    ScopedEnv validate("QUENLOR_VALIDATE_COMPILER_TEMPLATES", "1");
    ::testing::internal::CaptureStderr();
    const auto serial_map = characterize_terminals_profiled(table, 9).first;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(serial_map, map);
    EXPECT_EQ(err.rfind("[quenlor/profile][macro_fanout] label=terminal_characterization_groups count=4 ", 0), 0u)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  }
  const auto [nothing, empty_profile] = characterize_terminals_profiled(table, 0);
  EXPECT_TRUE(nothing.empty());
  EXPECT_EQ(empty_profile.action_signature_classes, 0u);
  EXPECT_EQ(empty_profile.max_action_signature_multiplicity, 0u);
}

TEST(CharacterizeSelected, GroupsMaskAndProfileLine) {
  const GLRTable table = quotient_table();
  EXPECT_EQ(try_characterize_selected_terminals_for_terminal_count(table, 9, std::vector<bool>(8, true)).error(),
            "selected template mask must cover the terminal domain");
  auto none = try_characterize_selected_terminals_for_terminal_count(table, 9, std::vector<bool>(9, false));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  ScopedEnv profile("QUENLOR_PROFILE_COMPOSE", "");
  std::vector<bool> mask(9, false);
  mask[3] = mask[7] = mask[6] = true;
  ::testing::internal::CaptureStderr();
  auto some = try_characterize_selected_terminals_for_terminal_count(table, 9, mask);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(some.has_value());
  const auto all = characterize_terminals_profiled(table, 9).first;
  EXPECT_EQ(*some, (CharacterizationMap{{3, all.at(3)}, {6, all.at(6)}, {7, all.at(7)}}));
  EXPECT_EQ(err.rfind("[quenlor/profile][selected_terminal_characterization] selected=3 groups=2 ", 0), 0u) << err;

  // A failing group gives its message; in parallel, the smallest terminal's.
  const GLRTable cyclic = make_table({3, 8,
                                      {{1, 7, Action::reduce(15, 1)}, {2, 7, Action::reduce(12, 1)},
                                       {1, 6, Action::reduce(12, 1)}},
                                      {{0, 12, GotoTarget{1, true}}, {0, 15, GotoTarget{2, true}}},
                                      {}});
  auto failed = try_characterize_selected_terminals_for_terminal_count(cyclic, 8, std::vector<bool>(8, true));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "terminal characterization for terminal 6 contains a reduction cycle: [12, 12]");
}

// ---- end of input ----

TEST(CompletionDomain, Cases) {
  using glr::kEndOfInput;
  // 1: Split with a shift and two reductions, no accept; 2: Accept; 3: a
  // shift (no entry); gotos from 0 lead to 4 and 5.
  const GLRTable table = make_table({6, 1,
                                     {{1, kEndOfInput,
                                       Action::split(glr::ShiftTarget{3, false}, {{0, 1}, {1, 2}}, false)},
                                      {2, kEndOfInput, Action::accept()},
                                      {3, kEndOfInput, Action::shift(2, false)},
                                      {4, kEndOfInput, Action::split(std::nullopt, {}, true)}},
                                     {{0, 0, GotoTarget{4, false}}},
                                     {}});
  auto c = characterize_completion_domain(table);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->reduces, (std::vector<InitialReduce>{{{S(1)}, 0}, {{S(1), kAnyStack}, 1}}));
  EXPECT_EQ(c->escapes, (std::vector<InitialEscape>{{{S(2)}, {2}}, {{S(4)}, {4}}}));
  EXPECT_EQ(c->nt_escapes, (std::vector<NtEscape>{{0, {S(0)}, {0, 4}}}));

  const GLRTable quiet = make_table({3, 2, {{1, 0, Action::shift(2, false)}}, {}, {}});
  EXPECT_EQ(*characterize_completion_domain(quiet), TerminalCharacterization{});

  GLRTable control = table;
  control.control_terminals.insert(0);
  EXPECT_EQ(characterize_completion_domain(control).error(),
            "standalone completion templates do not support linker-control closure");

  const GLRTable cyclic = make_table({3, 1,
                                      {{1, kEndOfInput, Action::reduce(4, 1)}, {2, kEndOfInput, Action::reduce(9, 1)}},
                                      {{0, 9, GotoTarget{1, true}}, {0, 4, GotoTarget{2, true}}},
                                      {}});
  EXPECT_EQ(characterize_completion_domain(cyclic).error(),
            "completion template requires a cyclic reduction relation: [4, 9, 4]");
}

}  // namespace
}  // namespace quenlor::parser_dwa::templates
