// BitSet: construction edges, word-level combination with unequal word
// counts, iteration order, value semantics and both stored forms, checked
// against a std::set reference where one is cheap.
#include "quenlor/base/bitset.h"

#include <gtest/gtest.h>

#include <absl/hash/hash.h>

#include <random>
#include <set>

#include "quenlor/invariant/invariant.h"

namespace quenlor::base {
namespace {

std::vector<std::uint64_t> ones_of(const BitSet& set) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t id : set.iter_ones()) out.push_back(id);
  return out;
}

BitSet of(std::uint64_t len, std::vector<std::uint32_t> members) { return BitSet::from_sparse_u32(len, members); }

TEST(BitSet, ConstructionEdges) {
  for (BitSet empty : {BitSet(0), BitSet::all(0)}) {
    EXPECT_TRUE(empty.words().empty());
    EXPECT_TRUE(empty.is_empty());
    EXPECT_TRUE(ones_of(empty).empty());
    EXPECT_TRUE(empty.complement().words().empty());
  }
  struct Case {
    std::uint64_t len;
    std::vector<std::uint64_t> words;
  };
  for (const Case& c : std::vector<Case>{{64, {~0ULL}}, {65, {~0ULL, 1}}, {130, {~0ULL, ~0ULL, 3}}}) {
    BitSet all = BitSet::all(c.len);
    EXPECT_EQ(all.words(), c.words) << c.len;
    EXPECT_EQ(all.count_ones(), c.len);
  }

  BitSet set(10);
  set.set(10);
  set.clear(10);
  EXPECT_EQ(set, BitSet(10));
  EXPECT_FALSE(BitSet::all(10).contains(10));

  EXPECT_EQ(ones_of(of(10, {3, 3, 12})), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(ones_of(of(100, {99, 0})), (std::vector<std::uint64_t>{0, 99}));
}

// Over a wide domain (the pair form), ids in any order, repeated or past the
// domain, give the set of the ids inside it: ascending lists are read as
// they are, others sorted first.
TEST(BitSet, FromSparseOverWideDomains) {
  const std::uint64_t len = 131072 + 5;
  struct Case {
    const char* name;
    std::vector<std::uint32_t> ids;
    std::vector<std::uint64_t> ones;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"ascending with repeats", {0, 0, 63, 64, 64, 131076, 131077}, {0, 63, 64, 131076}},
      {"ascending into ids past the domain", {5, 70, 131077, 131077, 4000000}, {5, 70}},
      {"only ids past the domain", {131077, 200000}, {}},
      {"descending", {131076, 64, 63, 0}, {0, 63, 64, 131076}},
      {"unordered, past the domain in the middle", {900, 4000000, 3, 900, 131077, 64}, {3, 64, 900}},
  };
  for (const Case& c : cases) {
    const BitSet set = BitSet::from_sparse_u32(len, c.ids);
    BitSet one_at_a_time(len);
    for (std::uint32_t id : c.ids) one_at_a_time.set(id);
    EXPECT_EQ(ones_of(set), c.ones) << c.name;
    EXPECT_EQ(set, one_at_a_time) << c.name;
    EXPECT_EQ(set.count_ones(), c.ones.size()) << c.name;
  }
}

TEST(BitSet, FromDenseWordsChecksCapacity) {
  const std::uint64_t w = 0xDEADBEEF;
  EXPECT_TRUE(BitSet::from_dense_words(65, std::vector<std::uint64_t>{w, 1}));
  EXPECT_FALSE(BitSet::from_dense_words(65, std::vector<std::uint64_t>{w, 2}));
  EXPECT_FALSE(BitSet::from_dense_words(65, std::vector<std::uint64_t>{w}));
  EXPECT_TRUE(BitSet::from_dense_words(0, std::vector<std::uint64_t>{}));
  EXPECT_FALSE(BitSet::from_dense_words(0, std::vector<std::uint64_t>{0}));
}

TEST(BitSet, Truncate) {
  BitSet set = BitSet::all(200);
  BitSet same = set;
  same.truncate(200);
  EXPECT_EQ(same, set);

  set.truncate(70);
  ASSERT_EQ(set.words().size(), 2u);
  EXPECT_EQ(set.words()[1], 0x3Fu);
  EXPECT_EQ(set.len(), 70u);
  set.truncate(0);
  EXPECT_TRUE(set.words().empty());

  BitSet small(10);
  try {
    small.truncate(20);
    FAIL() << "truncate grew the domain";
  } catch (const InternalInvariantViolation& e) {
    EXPECT_EQ(e.message(), "BitSet::truncate cannot grow the domain");
  }
}

TEST(BitSet, UnionVariantsReportChanges) {
  BitSet a = of(10, {1, 5});
  const BitSet b = of(10, {5, 7});
  EXPECT_EQ(a.union_with_delta(b), of(10, {7}));
  EXPECT_EQ(a, of(10, {1, 5, 7}));
  EXPECT_EQ(a.union_with_delta(b), BitSet(10));

  a = of(10, {1, 5});
  EXPECT_TRUE(a.union_with_changed(b));
  EXPECT_FALSE(a.union_with_changed(b));

  BitSet self = of(10, {5});
  EXPECT_TRUE(self.union_intersection_with(of(10, {1, 5}), b));  // shared member already held
  EXPECT_EQ(self, of(10, {5}));
  EXPECT_FALSE(self.union_intersection_with(of(10, {1}), b));
  EXPECT_EQ(self, of(10, {5}));
}

TEST(BitSet, UnequalWordCountsUseCommonWordsOnly) {
  const BitSet big = of(192, {0, 70, 130});  // three words
  const BitSet small = of(64, {0});          // one word

  EXPECT_EQ(big.intersection(small), big);     // words 1 and 2 stay
  EXPECT_TRUE(big.is_subset(small));           // words beyond the other's are ignored
  EXPECT_FALSE(big.is_disjoint(small));
  EXPECT_TRUE(of(192, {70}).is_disjoint(small));
  BitSet u = big.union_(small);
  EXPECT_EQ(u.len(), 192u);
  EXPECT_EQ(u.words().size(), 3u);

  BitSet one = of(64, {1});
  one.union_with(big);  // only big's word 0 contributes
  EXPECT_EQ(one, of(64, {0, 1}));
}

TEST(BitSet, MatchesSetReference) {
  std::mt19937_64 rng(7);
  for (std::uint64_t len : {1u, 63u, 64u, 65u, 200u}) {
    for (int round = 0; round < 20; ++round) {
      std::set<std::uint64_t> ra, rb;
      BitSet a(len), b(len);
      for (std::uint64_t i = 0; i < len; ++i) {
        if (rng() % 3 == 0) ra.insert(i), a.set(i);
        if (rng() % 3 == 0) rb.insert(i), b.set(i);
      }
      std::set<std::uint64_t> u = ra, in, diff, comp;
      u.insert(rb.begin(), rb.end());
      for (std::uint64_t i = 0; i < len; ++i) {
        if (ra.count(i) && rb.count(i)) in.insert(i);
        if (ra.count(i) && !rb.count(i)) diff.insert(i);
        if (!ra.count(i)) comp.insert(i);
      }
      auto as_vec = [](const std::set<std::uint64_t>& s) { return std::vector<std::uint64_t>(s.begin(), s.end()); };
      EXPECT_EQ(ones_of(a.union_(b)), as_vec(u));
      EXPECT_EQ(ones_of(a.intersection(b)), as_vec(in));
      EXPECT_EQ(ones_of(a.difference(b)), as_vec(diff));
      EXPECT_EQ(ones_of(a.complement()), as_vec(comp));
      EXPECT_EQ(a.count_ones(), ra.size());
      EXPECT_EQ(a.is_disjoint(b), in.empty());
      EXPECT_EQ(a.is_subset(b), diff.empty());
    }
  }
}

// Wide domains keep only their nonzero words while few are set. Every
// operation must answer as plain word arrays do (the reference below, which
// combines common words only), whatever layout each operand holds, including
// operands of unequal domains and sets that fill up or empty out in place.
TEST(BitSet, WideDomainsMatchWordArrays) {
  struct Ref {
    std::vector<std::uint64_t> w;
    std::uint64_t len;
  };
  std::mt19937_64 rng(11);
  auto random_pair = [&](std::uint64_t len, int density) {
    Ref r{std::vector<std::uint64_t>(len / 64 + (len % 64 != 0), 0), len};
    std::vector<std::uint32_t> members;
    const std::uint64_t count = density == 0 ? rng() % 4 : density == 1 ? len / 200 : len / 2 + rng() % (len / 2);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint32_t id = static_cast<std::uint32_t>(rng() % len);
      members.push_back(id);
      r.w[id / 64] |= std::uint64_t{1} << (id % 64);
    }
    // Three ways in: one bit at a time, from ids, from dense words.
    const int way = static_cast<int>(rng() % 3);
    BitSet set(len);
    if (way == 0) {
      for (std::uint32_t id : members) set.set(id);
    } else if (way == 1) {
      set = BitSet::from_sparse_u32(len, members);
    } else {
      set = *BitSet::from_dense_words(len, r.w);
    }
    return std::pair{set, r};
  };
  auto same = [](const BitSet& set, const Ref& r) {
    EXPECT_EQ(set.len(), r.len);
    EXPECT_EQ(set.words(), r.w);
    std::vector<std::uint64_t> expected;
    for (std::size_t k = 0; k < r.w.size(); ++k) {
      for (int b = 0; b < 64; ++b) {
        if ((r.w[k] >> b) & 1) expected.push_back(k * 64 + b);
      }
    }
    EXPECT_EQ(ones_of(set), expected);
    EXPECT_EQ(set.count_ones(), expected.size());
    EXPECT_EQ(set.is_empty(), expected.empty());
    // Unions over unequal domains may leave bits past len, as word arrays do;
    // the dense constructor refuses those.
    if (const auto dense = BitSet::from_dense_words(r.len, r.w)) {
      EXPECT_EQ(set, *dense);
      EXPECT_EQ(absl::Hash<BitSet>{}(set), absl::Hash<BitSet>{}(*dense));
    }
  };
  for (int round = 0; round < 300; ++round) {
    const std::uint64_t la = 1000 + rng() % 9000, lb = rng() % 2 ? la : 500 + rng() % 12000;
    auto [a, ra] = random_pair(la, static_cast<int>(rng() % 3));
    auto [b, rb] = random_pair(lb, static_cast<int>(rng() % 3));
    same(a, ra);
    const std::size_t n = std::min(ra.w.size(), rb.w.size());
    bool disjoint = true, subset = true;
    Ref u = ra, in = ra, diff = ra;
    for (std::size_t k = 0; k < n; ++k) {
      disjoint &= (ra.w[k] & rb.w[k]) == 0;
      subset &= (ra.w[k] & ~rb.w[k]) == 0;
      u.w[k] |= rb.w[k];
      in.w[k] &= rb.w[k];
      diff.w[k] &= ~rb.w[k];
    }
    EXPECT_EQ(a.is_disjoint(b), disjoint);
    EXPECT_EQ(a.is_subset(b), subset);
    same(a.union_(b), u);
    same(a.intersection(b), in);
    same(a.difference(b), diff);
    Ref comp = ra;
    for (std::uint64_t& w : comp.w) w = ~w;
    if (la % 64) comp.w.back() &= (std::uint64_t{1} << (la % 64)) - 1;
    same(a.complement(), comp);

    BitSet grown = a;
    const BitSet delta = grown.union_with_delta(b);
    same(grown, u);
    Ref rd{std::vector<std::uint64_t>(ra.w.size(), 0), la};
    for (std::size_t k = 0; k < n; ++k) rd.w[k] = rb.w[k] & ~ra.w[k];
    same(delta, rd);
    BitSet again = a;
    EXPECT_EQ(again.union_with_changed(b), !delta.is_empty());
    EXPECT_FALSE(again.union_with_changed(b));
    BitSet shrunk = a;
    shrunk.intersect_with(b);
    same(shrunk, in);

    auto [c, rc] = random_pair(la, static_cast<int>(rng() % 3));
    BitSet acc = c;
    Ref racc = rc;
    bool shared = false;
    const std::size_t m = std::min({rc.w.size(), ra.w.size(), rb.w.size()});
    for (std::size_t k = 0; k < m; ++k) {
      shared |= (ra.w[k] & rb.w[k]) != 0;
      racc.w[k] |= ra.w[k] & rb.w[k];
    }
    EXPECT_EQ(acc.union_intersection_with(a, b), shared);
    same(acc, racc);

    // Emptying bit by bit, then cutting the domain.
    BitSet emptied = a;
    for (std::uint64_t id : ones_of(a)) emptied.clear(id);
    same(emptied, Ref{std::vector<std::uint64_t>(ra.w.size(), 0), la});
    BitSet cut = a;
    const std::uint64_t to = rng() % (la + 1);
    cut.truncate(to);
    Ref rcut{std::vector<std::uint64_t>(ra.w.begin(), ra.w.begin() + static_cast<std::ptrdiff_t>(to / 64 + (to % 64 != 0))), to};
    if (to % 64) rcut.w.back() &= (std::uint64_t{1} << (to % 64)) - 1;
    same(cut, rcut);

    // The stored form is the word array's, whatever the layout.
    std::vector<std::uint8_t> stored, dense_stored;
    RecordWriter wa(stored), wd(dense_stored);
    a.write_record(wa);
    BitSet::from_dense_words(la, ra.w)->write_record(wd);
    EXPECT_EQ(stored, dense_stored);
    if (HasFailure()) return;
  }
}

TEST(BitSet, IterationOrderAndResume) {
  const BitSet set = of(200, {128, 0, 127, 64, 63});
  EXPECT_EQ(ones_of(set), (std::vector<std::uint64_t>{0, 63, 64, 127, 128}));
  auto it = set.iter_ones().begin();
  ++it;
  ++it;
  EXPECT_EQ(*it, 64u);

  BitIter word(0b1010, 64);
  EXPECT_EQ(word.next(), 65u);
  EXPECT_EQ(word.next(), 67u);
  EXPECT_EQ(word.next(), std::nullopt);
}

TEST(BitSet, ValueSemantics) {
  EXPECT_NE(of(10, {1}), of(11, {1}));
  EXPECT_EQ(absl::Hash<BitSet>{}(of(100, {3, 99})), absl::Hash<BitSet>{}(of(100, {99, 3})));
  EXPECT_EQ(of(3, {0, 2}).debug_string(), "BitSet { words: [5], len: 3 }");
}

TEST(BitSet, RecordRoundTripAndRefusals) {
  const BitSet set = of(130, {0, 64, 129});
  std::vector<std::uint8_t> bytes;
  RecordWriter writer(bytes);
  set.write_record(writer);
  EXPECT_EQ(bytes.size(), 8u + 3 * 8 + 8);
  RecordReader reader(bytes);
  auto back = BitSet::read_record(reader);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, set);

  auto read = [](std::vector<std::uint64_t> words_then_len) {
    std::vector<std::uint8_t> raw;
    RecordWriter w(raw);
    for (std::uint64_t v : words_then_len) w.u64(v);
    RecordReader r(raw);
    return BitSet::read_record(r);
  };
  struct Case {
    std::vector<std::uint64_t> record;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{2, 1}, "unexpected end of input"},
           {{~0ULL, 0}, "unexpected end of input"},  // forged count: nothing reserved
           {{1, 1, 200}, "BitSet has 1 words but its domain length 200 needs 4"},
           {{1, 8, 3}, "BitSet has members at or above its domain length 3"},
       }) {
    auto result = read(c.record);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(BitSet, JsonForms) {
  struct Case {
    std::string json;
    std::string error;  // empty: reads as {0, 2} over 3
  };
  for (const Case& c : std::vector<Case>{
           {R"({"words": [5], "len": 3})", ""},
           {R"({"other": {"x": [1]}, "len": 3, "words": [5]})", ""},
           {R"([[5], 3])", ""},
           {R"({"words": [5]})", "missing field `len`"},
           {R"({"words": [5], "words": [5], "len": 3})", "duplicate field `words`"},
           {R"([[5], 3, 1])", "invalid length 3, expected struct BitSet with 2 elements"},
           {R"("x")", "invalid type: string \"x\", expected struct BitSet"},
           {R"({"words": [-1], "len": 3})", "number out of range"},
           {R"({"words": [18446744073709551616], "len": 3})", "number out of range"},
           {R"({"words": [5, 0], "len": 3})", "BitSet has 2 words but its domain length 3 needs 1"},
       }) {
    auto result = BitSet::from_json(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.json << ": " << result.error();
      EXPECT_EQ(*result, of(3, {0, 2}));
    } else {
      ASSERT_FALSE(result) << c.json;
      EXPECT_EQ(result.error(), c.error) << c.json;
    }
  }
  std::string deep(10000, '[');
  EXPECT_FALSE(BitSet::from_json(deep + std::string(10000, ']')));
}

}  // namespace
}  // namespace quenlor::base
