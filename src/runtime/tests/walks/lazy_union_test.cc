// The lazy-union table: interning (order, repeats and nesting never change
// an id), the store's bounds and clearing rules, Sparse rows turning Dense,
// identity classes, root mapping, the try-lock, neutral answers on bad ids,
// clearing on unwind, and union steps against stepping every member of a
// real epsilon-root tokenizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/dynamic_mask/full_walk_dense/lazy_union.h"
#include "runtime/fast_transitions.h"
#include "runtime/tests/tokenizer_flat_view.h"
#include "runtime/tests/walks/walk_fixture.h"

namespace quenlor::runtime {
namespace {

using testing::ClassItem;
using testing::StandInParser;
using testing::TerminalSpec;
using testing::WalkGrammar;
using Members = std::vector<std::uint32_t>;

// Terminals with plain self-loops (inside the quoted forms), flagged ones
// (identifier, number, spaces, "x" form) and a keyword sharing a prefix.
WalkGrammar grammar() {
  return WalkGrammar::make({TerminalSpec{{{"abcdefghijklmnopqrstuvwxyz", true}}},
                            TerminalSpec{{{"i"}, {"f"}}},
                            TerminalSpec{{{"0123456789", true}}},
                            TerminalSpec{{{" ", true}}},
                            TerminalSpec{{{"\""}, {"abc", true}, {"\""}}},
                            TerminalSpec{{{"'"}, {"abc", true}, {"'"}}},
                            TerminalSpec{{{"x"}, {"abc0123456789", true}}}},
                           StandInParser{});
}

// The tokenizer most tests walk: state 0 is the epsilon root, the
// terminals' own states follow.
struct Fixture {
  Fixture() : Fixture(grammar().epsilon_root_tokenizer()) {}
  explicit Fixture(lexer::Tokenizer t) : tokenizer(std::move(t)) {}

  lexer::Tokenizer tokenizer;
  FastTokenizerTransitions flat = *flat16_for(testing::TokenizerFlatView{&tokenizer});
  dynamic_mask::full_walk_dense::SharedLazyUnionCache store;
  bool invalid = false;

  const FastTokenizerTransitions::Flat16& flat16() const { return std::get<FastTokenizerTransitions::Flat16>(flat.form); }
  dynamic_mask::full_walk_dense::LazyUnionFlatCells cells(bool with_flat) const {
    return with_flat ? dynamic_mask::full_walk_dense::LazyUnionFlatCells{flat16().transitions.span(), {}} : dynamic_mask::full_walk_dense::LazyUnionFlatCells{};
  }
  std::uint32_t start(std::uint32_t terminal) const { return tokenizer.singleton_epsilon_closure(0)[terminal + 1]; }
  std::uint32_t after(std::uint32_t terminal, const std::string& text) const {
    std::uint32_t s = start(terminal);
    for (char c : text) s = tokenizer.get_transition(s, static_cast<std::uint8_t>(c));
    return s;
  }
  dynamic_mask::full_walk_dense::FullWalkLazyUnion table(Members initial, bool with_flat = false, bool pair_switch = false,
                                                          const dynamic_mask::LazyUnionSwitches& switches = {}) {
    std::optional<dynamic_mask::full_walk_dense::FullWalkLazyUnion> made =
        dynamic_mask::full_walk_dense::FullWalkLazyUnion::create(tokenizer, cells(with_flat), store.lock(), initial,
                                                                 invalid, pair_switch, switches);
    if (!made) throw std::runtime_error("no table");
    if (with_flat) made->set_physical_finalizers(flat16().finalizer_code.span(), flat16().single_finalizer_continues.span());
    return std::move(*made);
  }
};

Members members_of(const dynamic_mask::full_walk_dense::DynamicLazyUnionCache& cache, std::uint32_t state) {
  using namespace dynamic_mask::full_walk_dense;
  const LazyUnionMembers& m = cache.subsets.at(state - cache.base_state_count);
  return Members(m.begin(), m.end());
}

// Interns unions over states 1..16 other than `avoid` until `count` exist.
void fill(dynamic_mask::full_walk_dense::FullWalkLazyUnion& table, std::size_t count, const std::set<std::uint32_t>& avoid = {}) {
  for (std::uint32_t mask = 0; table.cache().union_count() < count; ++mask) {
    Members set;
    for (std::uint32_t s = 1; s <= 16; ++s) {
      if ((mask >> (s - 1)) & 1) set.push_back(s);
    }
    if (set.size() < 2 || std::any_of(set.begin(), set.end(), [&](std::uint32_t s) { return avoid.count(s) != 0; })) {
      continue;
    }
    ASSERT_TRUE(table.intern_states(set).has_value());
  }
}

TEST(LazyUnionTable, IdsIgnoreOrderRepeatsAndNesting) {
  using namespace dynamic_mask::full_walk_dense;
  for (bool pair_switch : {false, true}) {
    Fixture f;
    ASSERT_GT(f.tokenizer.num_states(), 16u);
    const std::uint32_t b = f.tokenizer.num_states();
    FullWalkLazyUnion t = f.table({3, 7}, false, pair_switch);
    EXPECT_EQ(t.root_state(), b);
    struct Case {
      Members ids;
      std::uint32_t expected;
    };
    const std::vector<Case> cases{
        {{7, 3}, b},         {{3, b}, b},        {{b, 3}, b},         {{7, 3, 7, 3}, b}, {{3}, 3},
        {{5, 5}, 5},         {{3, 5}, b + 1},    {{5, 3, 5}, b + 1},  {{b, b + 1}, b + 2}, {{5, 7, 3}, b + 2},
        {{b + 1, 7}, b + 2}, {{b + 2, b}, b + 2},
    };
    for (const Case& c : cases) EXPECT_EQ(t.intern_states(c.ids), c.expected) << "pair switch " << pair_switch;
    EXPECT_EQ(members_of(t.cache(), b + 2), (Members{3, 5, 7}));
    EXPECT_EQ(t.cache().union_count(), 3u);
    // The requested pair was recorded and answers without expanding.
    ASSERT_NE(t.cache().state_by_union_pair, nullptr);
    EXPECT_EQ(t.cache().state_by_union_pair->at((std::uint64_t{3} << 32) | b), b);
    EXPECT_EQ(t.cache().state_by_pair != nullptr, pair_switch);
    EXPECT_FALSE(f.invalid);
  }
}

TEST(LazyUnionTable, PairMemoStopsGrowingButInterningGoesOn) {
  using namespace dynamic_mask::full_walk_dense;
  Fixture f;
  FullWalkLazyUnion t = f.table({1, 2});
  fill(t, 200);
  const std::uint32_t base = t.base_state_count();
  for (std::uint32_t u = base; u < base + 200; ++u) {
    for (std::uint32_t p = 1; p < base; ++p) {
      const std::optional<std::uint32_t> id = t.intern_states(Members{u, p});
      ASSERT_TRUE(id.has_value());
      Members expected = members_of(t.cache(), u);
      expected.push_back(p);
      std::sort(expected.begin(), expected.end());
      expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
      EXPECT_EQ(members_of(t.cache(), *id), expected);
      EXPECT_EQ(t.intern_states(Members{p, u}), id);
    }
  }
  EXPECT_EQ(t.cache().state_by_union_pair->size(), kLazyUnionPairMemoLimit);
  EXPECT_FALSE(f.invalid);
}

TEST(LazyUnionTable, FullStoreRaisesTheFlagAndAddsNothing) {
  using namespace dynamic_mask::full_walk_dense;
  Fixture f;
  FullWalkLazyUnion t = f.table({f.start(0), f.start(1)});
  // On 'i' the two starts reach two states no filler union uses.
  const std::uint32_t root = t.root_state();
  const std::set<std::uint32_t> avoid{f.after(0, "i"), f.after(1, "i")};
  fill(t, kLazyUnionCapacity, avoid);
  DynamicLazyUnionCache& c = t.cache();
  EXPECT_FALSE(f.invalid);
  EXPECT_EQ(t.lazy_union_cell(root, 'i'), kLazyUnionNoEntry);
  EXPECT_TRUE(f.invalid);
  EXPECT_EQ(c.subsets.size(), kLazyUnionCapacity);
  EXPECT_EQ(c.rows.size(), kLazyUnionCapacity);
  EXPECT_EQ(c.metadata.size(), kLazyUnionCapacity);
  EXPECT_EQ(c.state_by_subset.size(), kLazyUnionCapacity);
  EXPECT_TRUE(std::get<DynamicLazyUnionRow::Sparse>(c.rows[0].cells).empty()) << "the failed cell was stored";
  f.invalid = false;
  EXPECT_EQ(t.intern_states(std::vector<std::uint32_t>(avoid.begin(), avoid.end())), std::nullopt);
  EXPECT_TRUE(f.invalid);
  EXPECT_EQ(c.union_count(), kLazyUnionCapacity);
}

TEST(LazyUnionTable, NewTableKeepsOrEmptiesTheStore) {
  using namespace dynamic_mask::full_walk_dense;
  const lexer::Tokenizer other =
      WalkGrammar::make({TerminalSpec{{{"ab", true}}}, TerminalSpec{{{"c"}}}}, StandInParser{}).epsilon_root_tokenizer();
  struct Case {
    std::size_t unions;
    bool other_tokenizer;
    std::size_t kept;
  };
  for (const Case& c : std::vector<Case>{{4095, false, 4095}, {4096, false, 0}, {8192, false, 0}, {5, true, 0}}) {
    Fixture f;
    {
      FullWalkLazyUnion t = f.table({1, 2});
      fill(t, c.unions);
    }
    const Members initial{1, 2};
    std::optional<FullWalkLazyUnion> t = FullWalkLazyUnion::create(
        c.other_tokenizer ? other : f.tokenizer, {}, f.store.lock(), initial, f.invalid, false);
    ASSERT_TRUE(t.has_value());
    // Union {1, 2} came first, so a kept store answers it with its old id.
    const std::uint32_t base = t->base_state_count();
    EXPECT_EQ(t->cache().union_count(), c.kept == 0 ? 1 : c.kept) << c.unions;
    EXPECT_EQ(t->root_state(), base);
    EXPECT_EQ(t->cache().base_rows.size(), base);
  }
}

TEST(LazyUnionTable, NoTableBelowTwoInitialStates) {
  using namespace dynamic_mask::full_walk_dense;
  Fixture f;
  const Members one{3};
  EXPECT_FALSE(FullWalkLazyUnion::create(f.tokenizer, {}, f.store.lock(), one, f.invalid, false).has_value());
  // The lock was released with the refusal.
  EXPECT_TRUE(f.store.try_lock().has_value());
}

TEST(LazyUnionTable, SparseRowTurnsDenseOnTheNinthByte) {
  using namespace dynamic_mask::full_walk_dense;
  for (bool with_flat : {false, true}) {
    Fixture f;
    FullWalkLazyUnion t = f.table({f.start(0), f.start(2)}, with_flat);
    const std::uint32_t u = t.root_state() - t.base_state_count();
    const std::string bytes = "abc0123!9";  // '!' is dead for both
    for (std::size_t k = 0; k < bytes.size(); ++k) {
      const std::uint32_t cell = t.lazy_union_cell(t.root_state(), static_cast<std::uint8_t>(bytes[k]));
      EXPECT_EQ(cell == kLazyUnionNoEntry, bytes[k] == '!');
      const auto& row = t.cache().rows[u].cells;
      if (k < 8) {
        ASSERT_EQ(std::get<DynamicLazyUnionRow::Sparse>(row).size(), k + 1);
      } else {
        const LazyUnionCells& dense = *std::get<DynamicLazyUnionRow::Dense>(row);
        for (char earlier : bytes) EXPECT_NE(dense[static_cast<std::uint8_t>(earlier)], kLazyUnionUncomputed);
        EXPECT_EQ(dense['z' + 1], kLazyUnionUncomputed);
        EXPECT_EQ(dense['!'], kLazyUnionNoEntry) << "a dead cell is stored too";
      }
    }
    EXPECT_FALSE(f.invalid);
  }
}

// A ring of 80 states: every state loops on 'a' and, with `two_edges`,
// moves on to the next on 'b'; state 5 matches terminal 0.
lexer::Tokenizer ring(bool two_edges) {
  lexer::DFA dfa;
  dfa.ensure_group_capacity(1);
  for (int s = 0; s < 80; ++s) dfa.add_state();
  for (std::uint32_t s = 0; s < 80; ++s) {
    dfa.add_transition(s, 'a', s);
    if (two_edges) dfa.add_transition(s, 'b', (s + 1) % 80);
    base::BitSet fin(1), fut(1);
    if (s == 5) fin.set(0);
    dfa.overwrite_state_metadata(s, fin, fut);
  }
  return lexer::Tokenizer::from_parts(std::move(dfa), 1, nullptr);
}

TEST(LazyUnionTable, WideSparseRowIsMaterializedInOnePass) {
  using namespace dynamic_mask::full_walk_dense;
  for (bool two_edges : {false, true}) {
    Fixture f(ring(two_edges));
    Members wide;
    for (std::uint32_t s = 0; s < 64; ++s) wide.push_back(s);
    FullWalkLazyUnion t = f.table(wide);
    // Eight dead bytes fill the Sparse row.
    for (std::uint8_t b = '0'; b < '8'; ++b) ASSERT_EQ(t.lazy_union_cell(t.root_state(), b), kLazyUnionNoEntry);
    EXPECT_EQ(t.lazy_union_cell(t.root_state(), 'a'), t.root_state() | kLazyUnionAcceptingBit);
    const LazyUnionCells& row = *std::get<DynamicLazyUnionRow::Dense>(t.cache().rows[0].cells);
    // 64 members with 64 transitions fall short of 1.5 per member; 128 do not.
    EXPECT_EQ(row['z'], two_edges ? kLazyUnionNoEntry : kLazyUnionUncomputed);
    if (two_edges) {
      EXPECT_EQ(members_of(t.cache(), row['b'] & ~kLazyUnionAcceptingBit).size(), 64u);
      EXPECT_EQ(members_of(t.cache(), row['b'] & ~kLazyUnionAcceptingBit)[0], 1u);
    }
    EXPECT_FALSE(f.invalid);
  }
}

TEST(LazyUnionTable, PhysicalFinalizersPreferTheArrays) {
  using namespace dynamic_mask::full_walk_dense;
  Fixture f;
  FullWalkLazyUnion t = f.table({1, 2});
  const std::uint32_t id = f.after(0, "a"), done = f.after(1, "if"), quote = f.after(4, "\"a");
  // Tokenizer road: the identifier ends and goes on; inside a quote nothing
  // ends; the keyword's end state beside an identifier state ends two.
  EXPECT_EQ(t.finalizer_code(id), 0u);
  EXPECT_TRUE(t.single_finalizer_continues(id));
  EXPECT_EQ(t.finalizer_code(quote), 0xFFFFFFFFu);
  EXPECT_FALSE(t.single_finalizer_continues(quote));
  EXPECT_EQ(t.sole_live_terminal(quote), 4u);
  EXPECT_EQ(t.finalizer_code(t.intern_states(Members{done, id}).value()), 0xFFFFFFFEu);
  EXPECT_EQ(t.finalizer_code(done), 1u);
  EXPECT_FALSE(t.single_finalizer_continues(done)) << "nothing grows \"if\"";
  // Arrays, when handed over, win even against the tokenizer.
  std::vector<std::int32_t> codes(t.base_state_count(), 6);
  std::vector<std::uint8_t> continues(t.base_state_count(), 0);
  t.set_physical_finalizers(codes, continues);
  EXPECT_EQ(t.finalizer_code(id), 6u);
  EXPECT_FALSE(t.single_finalizer_continues(id));
  // Union answers come from the members, never from the arrays.
  EXPECT_EQ(t.finalizer_code(t.intern_states(Members{id, quote}).value()), 0u);
}

TEST(LazyUnionTable, IdentityClassesOfUnions) {
  using namespace dynamic_mask::full_walk_dense;
  Fixture f;
  FullWalkLazyUnion t = f.table({1, 2});
  const std::uint32_t dq = f.after(4, "\"a"), sq = f.after(5, "'a"), x = f.after(6, "xa"), id = f.after(0, "a");
  const base::U8Set abc = base::U8Set::from_bytes(std::string_view("abc"));
  const base::U8Set az = base::U8Set::from_range('a', 'z');
  const base::U8Set none;
  struct Case {
    const char* name;
    Members members;
    std::optional<FullWalkIdentityByteClasses> expected;
  };
  const std::vector<Case> cases{
      {"plain loops of every member stay plain", {dq, sq}, FullWalkIdentityByteClasses{abc, none}},
      {"one flagged loop makes the byte flagged", {dq, x}, FullWalkIdentityByteClasses{none, abc}},
      {"all flagged", {x, id}, FullWalkIdentityByteClasses{none, abc}},
      {"a member leaving on a byte drops it", {id, f.after(2, "1")}, FullWalkIdentityByteClasses{none, none}},
      {"eight members get classes", {1, 2, 3, 4, 5, 6, 7, 8}, FullWalkIdentityByteClasses{none, none}},
      {"nine members get none", {1, 2, 3, 4, 5, 6, 7, 8, 9}, std::nullopt},
  };
  EXPECT_EQ(t.proven_identity_byte_classes(id), (FullWalkIdentityByteClasses{none, az}));
  for (const Case& c : cases) {
    const std::optional<std::uint32_t> u = t.intern_states(c.members);
    ASSERT_TRUE(u.has_value()) << c.name;
    EXPECT_EQ(t.proven_identity_byte_classes(*u), c.expected) << c.name;
    const std::optional<LazyUnionMembers> witness = t.continuation_witness_components(*u);
    EXPECT_EQ(witness.has_value(), c.members.size() <= 8) << c.name;
  }
  EXPECT_FALSE(f.invalid);
}

TEST(LazyUnionTable, RootConfigurationsMapToTableStates) {
  using namespace dynamic_mask::full_walk_dense;
  Fixture f;
  FullWalkLazyUnion t = f.table({1, 2});
  ASSERT_TRUE(f.tokenizer.state_has_epsilon_transitions(0));
  using Roots = std::vector<LazyUnionMembers>;
  const auto map = [&](const Roots& roots) { return t.root_states(roots); };
  const auto same = map({{5, 3, 5}, {3, 5}});
  ASSERT_TRUE(same.has_value());
  ASSERT_EQ(same->size(), 2u);
  EXPECT_EQ((*same)[0].second, (*same)[1].second);
  EXPECT_GE((*same)[0].second, t.base_state_count());
  // The epsilon root is dropped: alone it drops its configuration.
  using Pairs = std::vector<std::pair<std::size_t, std::uint32_t>>;
  EXPECT_EQ(map({{0}, {0, 4}, {4, 4}}), (Pairs{{1, 4}, {2, 4}}));
  EXPECT_EQ(map({{0}, {0}}), std::nullopt);
  EXPECT_EQ(map({}), std::nullopt);
}

TEST(LazyUnionTable, BusyStoreDeclinesAtOnce) {
  using namespace dynamic_mask::full_walk_dense;
  artifact::DynamicMaskVocab vocab;
  const artifact::DynamicMaskVocab copy = vocab.clone();
  const artifact::DynamicMaskVocab fresh = vocab.fresh_runtime_instance();
  const auto try_elsewhere = [](const artifact::DynamicMaskVocab& v) {
    return std::async(std::launch::async, [&] { return v.try_lock_lazy_union_cache().has_value(); }).get();
  };
  {
    std::optional<LazyUnionCacheGuard> held = vocab.try_lock_lazy_union_cache();
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(try_elsewhere(vocab));
    EXPECT_FALSE(try_elsewhere(copy)) << "copies share the store";
    EXPECT_TRUE(try_elsewhere(fresh)) << "a run-time instance has its own";
  }
  EXPECT_TRUE(try_elsewhere(vocab));
}

TEST(LazyUnionTable, InvalidUnionIdsAnswerNeutrally) {
  using namespace dynamic_mask::full_walk_dense;
  Fixture f;
  for (bool profile : {false, true}) {
    dynamic_mask::LazyUnionSwitches switches;
    switches.invalid_state_profile = profile;
    FullWalkLazyUnion t = f.table({f.start(0), f.start(2)}, false, false, switches);
    const std::uint32_t bad = t.base_state_count() + 100;
    ::testing::internal::CaptureStderr();
    f.invalid = false;
    EXPECT_EQ(t.intern_states(Members{bad, 3}), std::nullopt);
    EXPECT_FALSE(f.invalid) << "interning a bad id raises nothing";
    EXPECT_EQ(t.lazy_union_cell(bad, 'a'), kLazyUnionNoEntry);
    EXPECT_TRUE(f.invalid);
    EXPECT_EQ(t.finalizer_code(bad), 0xFFFFFFFFu);
    EXPECT_FALSE(t.single_finalizer_continues(bad));
    EXPECT_TRUE(t.matched_terminals(bad).empty());
    EXPECT_FALSE(t.future_contains(bad, 0));
    EXPECT_FALSE(t.future_intersects(bad, base::BitSet::all(7)));
    EXPECT_EQ(t.sole_live_terminal(bad), std::nullopt);
    EXPECT_EQ(t.proven_identity_byte_classes(bad), std::nullopt);
    EXPECT_EQ(t.continuation_witness_components(bad), std::nullopt);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string line = "[quenlor/profile][invalid_lazy_union_state] state=" + std::to_string(bad) +
                             " base=" + std::to_string(t.base_state_count()) + " index=100 subsets=1 rows=1 " +
                             "metadata=1 reserved=8192\n";
    std::size_t lines = 0;
    for (std::size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++lines;
    EXPECT_EQ(lines, profile ? 9u : 0u) << err;
  }
}

// Forwards to a real tokenizer and throws once its transition budget is
// spent, as a failed assertion in a walk would.
struct ThrowingTokenizer {
  const lexer::Tokenizer* inner;
  mutable int budget;
  std::uint32_t num_states() const { return inner->num_states(); }
  std::uint32_t num_terminals() const { return inner->num_terminals(); }
  std::uint32_t get_transition(std::uint32_t s, std::uint8_t b) const {
    if (budget-- == 0) throw std::runtime_error("transition query failed");
    return inner->get_transition(s, b);
  }
  lexer::TokenizerTransitionsIter transitions_from(std::uint32_t s) const { return inner->transitions_from(s); }
  std::optional<std::uint64_t> dynamic_direct_transition_count(std::uint32_t s) const {
    return inner->dynamic_direct_transition_count(s);
  }
  const base::BitSet& state_finalizers(std::uint32_t s) const { return inner->state_finalizers(s); }
  const base::BitSet& state_futures(std::uint32_t s) const { return inner->state_futures(s); }
  std::span<const std::uint32_t> matched_terminals_slice(std::uint32_t s) const {
    return inner->matched_terminals_slice(s);
  }
  bool state_has_epsilon_transitions(std::uint32_t s) const { return inner->state_has_epsilon_transitions(s); }
};

TEST(LazyUnionTable, UnwindingWalkClearsTheStoreBeforeUnlocking) {
  using namespace dynamic_mask::full_walk_dense;
  // Steps the starts of three terminals by "if"; each step interns a union.
  const auto walk = [](Fixture& f, int budget) {
    const ThrowingTokenizer tok{&f.tokenizer, budget};
    const Members initial{f.start(0), f.start(1), f.start(2)};
    std::optional<FullWalkLazyUnionOver<ThrowingTokenizer>> t =
        FullWalkLazyUnionOver<ThrowingTokenizer>::create(tok, {}, f.store.lock(), initial, f.invalid, false);
    ASSERT_TRUE(t.has_value());
    const std::uint32_t after_i = t->lazy_union_cell(t->root_state(), 'i') & ~kLazyUnionAcceptingBit;
    t->lazy_union_cell(after_i, 'f');
  };
  Fixture finished;
  walk(finished, 100);
  EXPECT_EQ(finished.store.lock().cache().union_count(), 3u) << "a finished walk keeps its unions";
  Fixture failed;
  // Three queries for 'i' intern a union; the second for 'f' throws.
  EXPECT_THROW(walk(failed, 4), std::runtime_error);
  std::optional<LazyUnionCacheGuard> after = failed.store.try_lock();
  ASSERT_TRUE(after.has_value()) << "the lock was released";
  EXPECT_EQ(after->cache().union_count(), 0u);
  EXPECT_TRUE(after->cache().base_rows.empty());
  EXPECT_TRUE(after->cache().state_by_subset.empty());
}

// Steps random unions along random texts and compares every cell and
// every per-state answer with the set of member states stepped one by one,
// over the epsilon-root tokenizer and the subset DFA of the same terminals
// (whose members' targets come out of order).
TEST(LazyUnionTable, UnionStepsMatchSteppingEveryMember) {
  using namespace dynamic_mask::full_walk_dense;
  std::mt19937 rng(2609);
  const std::string alphabet = "abcfix019 \"'!";
  for (int mode = 0; mode < 8; ++mode) {
    const bool with_flat = (mode & 1) != 0;
    const bool pair_switch = (mode & 2) != 0;
    Fixture f((mode & 4) != 0 ? grammar().flat_tokenizer() : grammar().epsilon_root_tokenizer());
    const std::uint32_t n = f.tokenizer.num_states();
    FullWalkLazyUnion t = f.table({1, 2}, with_flat, pair_switch);
    const auto state_of = [&](const std::set<std::uint32_t>& set) {
      return *t.intern_states(Members(set.begin(), set.end()));
    };
    for (int round = 0; round < 200; ++round) {
      std::set<std::uint32_t> set;
      const int size = 1 + static_cast<int>(rng() % 6);
      while (static_cast<int>(set.size()) < size) set.insert(1 + rng() % (n - 1));  // 0 may be the epsilon root
      std::uint32_t state = state_of(set);
      for (int step = 0; step < 6 && !set.empty(); ++step) {
        // The per-state answers from the member sets.
        base::BitSet matched(f.tokenizer.num_terminals()), futures(f.tokenizer.num_terminals());
        for (std::uint32_t m : set) {
          matched.union_with(f.tokenizer.state_finalizers(m));
          futures.union_with(f.tokenizer.state_futures(m));
        }
        LazyUnionTerminals expected_matched;
        for (std::uint64_t x : matched.iter_ones()) expected_matched.push_back(static_cast<std::uint32_t>(x));
        const std::uint32_t code = expected_matched.empty()       ? 0xFFFFFFFF
                                   : expected_matched.size() == 1 ? expected_matched[0]
                                                                  : 0xFFFFFFFE;
        EXPECT_EQ(t.finalizer_code(state), code);
        if (set.size() > 1) {
          EXPECT_EQ(t.matched_terminals(state), expected_matched);
          EXPECT_EQ(t.single_finalizer_continues(state), code < 0xFFFFFFFE && futures.contains(code));
          EXPECT_EQ(t.sole_live_terminal(state), bitset_sole_live_terminal(matched, futures));
          EXPECT_EQ(t.continuation_witness_components(state).has_value(), set.size() <= 8);
        }
        for (std::uint32_t x = 0; x < f.tokenizer.num_terminals(); ++x) {
          EXPECT_EQ(t.future_contains(state, x), futures.contains(x));
        }
        const auto byte = static_cast<std::uint8_t>(alphabet[rng() % alphabet.size()]);
        std::set<std::uint32_t> next;
        bool accepting = false;
        for (std::uint32_t m : set) {
          const std::uint32_t to = f.tokenizer.get_transition(m, byte);
          if (to == lexer::NO_TRANSITION) continue;
          next.insert(to);
          accepting |= !f.tokenizer.state_finalizers(to).is_empty();
        }
        const std::uint32_t cell = t.lazy_union_cell(state, byte);
        EXPECT_EQ(t.lazy_union_cell(state, byte), cell) << "a stored cell reads the same";
        if (next.empty()) {
          EXPECT_EQ(cell, kLazyUnionNoEntry);
          break;
        }
        ASSERT_NE(cell, kLazyUnionNoEntry);
        EXPECT_EQ((cell & kLazyUnionAcceptingBit) != 0, accepting);
        const std::uint32_t target = cell & ~kLazyUnionAcceptingBit;
        if (next.size() == 1) {
          EXPECT_EQ(target, *next.begin());
        } else {
          ASSERT_GE(target, n);
          EXPECT_EQ(members_of(t.cache(), target), Members(next.begin(), next.end()));
        }
        set = next;
        state = target;
      }
    }
    EXPECT_FALSE(f.invalid);
  }
}

}  // namespace
}  // namespace quenlor::runtime
