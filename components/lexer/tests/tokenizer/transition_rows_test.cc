// The bulk transition readers and the walks built on them (the scalar
// dispatch proof, the bounded scalar component, the full transition row)
// against the byte-by-byte iterator: seeded tokenizers of plain rows, wide
// runs of one target, compressed segments with an empty class, stray epsilon
// edges and no dispatch root. The containment quotients, whose class targets
// come from these rows, are checked against the tokenizer's steps too.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "quenlor/lexer/tokenizer/compressed_segment.h"
#include "quenlor/lexer/tokenizer/projected_quotient.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/lexer/tokenizer/transition_rows.h"
#include "segment_support.h"

namespace quenlor::lexer::transition_rows_test {
namespace {

constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();

// The proof as the iterator gives it: every state reachable by bytes from
// the dispatch roots is a runtime state or has no epsilon edge.
bool reference_scalar_dispatch(const Tokenizer& t) {
  const std::optional<std::span<const std::uint32_t>> roots = t.deterministic_dispatch_roots();
  if (!roots) return false;
  const std::uint32_t n = t.num_states();
  std::vector<bool> visited(n, false);
  std::vector<std::uint32_t> stack(roots->begin(), roots->end());
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    if (s >= n) return false;
    if (visited[s]) continue;
    visited[s] = true;
    if (!t.state_is_virtual_runtime(s) && t.state_has_epsilon_transitions(s)) return false;
    TokenizerTransitionsIter it = t.transitions_from(s);
    while (std::optional<CharTransition> c = it.next()) stack.push_back(c->target);
  }
  return true;
}

std::optional<std::vector<std::uint32_t>> reference_component(const Tokenizer& t, std::uint32_t root,
                                                              std::uint64_t max_states,
                                                              std::uint64_t max_transitions) {
  if (max_states == 0) return std::nullopt;
  const std::uint32_t n = t.num_states();
  std::vector<bool> visited(n, false);
  std::vector<std::uint32_t> members;
  std::vector<std::uint32_t> stack{root};
  std::uint64_t examined = 0;
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    if (s < n && visited[s]) continue;
    if (s >= n || t.state_is_virtual_runtime(s) || t.state_has_epsilon_transitions(s)) return std::nullopt;
    if (members.size() + 1 > max_states) return std::nullopt;
    visited[s] = true;
    members.push_back(s);
    TokenizerTransitionsIter it = t.transitions_from(s);
    examined += it.remaining();
    if (examined > max_transitions) return std::nullopt;
    while (std::optional<CharTransition> c = it.next()) stack.push_back(c->target);
  }
  std::sort(members.begin(), members.end());
  return members;
}

std::array<std::uint32_t, 256> reference_row(const Tokenizer& t, std::uint32_t s) {
  std::array<std::uint32_t, 256> row;
  row.fill(0xFFFFFFFF);
  TokenizerTransitionsIter it = t.transitions_from(s);
  while (std::optional<CharTransition> c = it.next()) row[c->byte] = c->target;
  return row;
}

// `plain` DFA states, then a compressed segment of `covered` states over
// `classes` byte classes plus one class without member bytes. With `root`,
// state 0 fans out by epsilon edges to states 1..3 and reads no byte. Plain
// states read a few single bytes and a wide run of bytes to one target;
// segment states take random class rows inside the segment. `stray` adds
// epsilon edges between two further plain states. Without `enter_start` no
// transition leads back to state 0, the shape the dispatch proof's state-order
// scan answers by itself.
Tokenizer random_tokenizer(std::mt19937& rng, std::uint32_t plain, std::uint32_t covered, std::uint32_t classes,
                           bool root, bool stray, bool enter_start = true) {
  const std::uint32_t n = plain + covered;
  const std::uint32_t low = enter_start || n < 2 ? 0 : 1;
  const auto any_target = [&] { return low + static_cast<std::uint32_t>(rng() % (n - low)); };
  DFA dfa(n);
  dfa.ensure_group_capacity(2);
  dfa.set_group_u8set(0, base::U8Set::from_range('a', 'z'));
  dfa.set_group_u8set(1, base::U8Set::from_range('0', '9'));
  for (std::uint32_t s = 0; s < n; ++s) {
    base::BitSet fin(2), fut(2);
    if (rng() % 3 == 0) fin.set(rng() % 2);
    fut.set(rng() % 2);
    dfa.overwrite_state_metadata(s, std::move(fin), std::move(fut));
  }
  for (std::uint32_t s = root ? 1 : 0; s < plain; ++s) {
    std::set<std::uint8_t> used;
    if (rng() % 2 == 0) {
      const std::uint32_t first = rng() % 200;
      const std::uint32_t target = any_target();
      for (std::uint32_t b = first; b < first + 40 + rng() % 16; ++b) {
        used.insert(static_cast<std::uint8_t>(b));
        dfa.add_transition(s, static_cast<std::uint8_t>(b), target);
      }
    }
    for (int k = 0; k < static_cast<int>(rng() % 5); ++k) {
      const auto byte = static_cast<std::uint8_t>(rng() % 256);
      if (used.insert(byte).second) dfa.add_transition(s, byte, any_target());
    }
  }
  if (root) {
    for (std::uint32_t r = 1; r < 4 && r < n; ++r) dfa.add_epsilon_transition(0, r);
  }
  if (stray && plain > 5) dfa.add_epsilon_transition(4 + rng() % (plain - 4), 4 + rng() % (plain - 4));
  if (covered == 0) return Tokenizer::from_parts(std::move(dfa), 2, nullptr);

  std::vector<std::uint8_t> byte_to_class(256);
  for (int b = 0; b < 256; ++b) byte_to_class[b] = static_cast<std::uint8_t>((b * 7 + 3) % classes);
  testing::SegmentBuilder seg(plain, covered, std::move(byte_to_class), classes + 1);
  for (std::uint32_t l = 0; l < covered; ++l) {
    for (std::uint32_t c = 0; c <= classes; ++c) {
      if (rng() % 3 != 0) continue;
      seg.move(static_cast<std::uint8_t>(c), rng() % covered);
    }
    seg.end_row();
  }
  // Plain states step into the segment too.
  for (std::uint32_t s = root ? 4 : 0; s < plain; s += 3) dfa.add_transition(s, '~', plain + rng() % covered);
  return Tokenizer::from_parts_with_compressed_transitions(std::move(dfa), 2, nullptr, {std::move(seg).finish()});
}

// for_each_remaining gives next()'s transitions in next()'s order, from a
// fresh iterator and from one already one step in, and leaves none.
void expect_remaining_visits_as_next(const Tokenizer& t, std::uint32_t s) {
  std::vector<std::pair<std::uint8_t, std::uint32_t>> expected;
  for (TokenizerTransitionsIter it = t.transitions_from(s); std::optional<CharTransition> c = it.next();) {
    expected.emplace_back(c->byte, c->target);
  }
  for (std::size_t skip : {0, 1}) {
    TokenizerTransitionsIter it = t.transitions_from(s);
    std::vector<std::pair<std::uint8_t, std::uint32_t>> got;
    for (std::size_t k = 0; k < skip; ++k) {
      if (std::optional<CharTransition> c = it.next()) got.emplace_back(c->byte, c->target);
    }
    it.for_each_remaining([&](std::uint8_t byte, std::uint32_t target) { got.emplace_back(byte, target); });
    EXPECT_EQ(got, expected) << "state " << s << " skip " << skip;
    EXPECT_EQ(it.remaining(), 0u) << "state " << s;
    EXPECT_FALSE(it.next().has_value()) << "state " << s;
  }
}

TEST(TransitionRows, WalksAndRowsAnswerAsTheIterator) {
  std::mt19937 rng(20261231);
  int proven = 0, refused = 0, components = 0, quotients = 0;
  // (plain states, segment states, classes, epsilon root, stray epsilon
  // edge, transitions may enter the start)
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, bool, bool, bool>> shapes = {
      {12, 0, 0, true, false, true}, {30, 0, 0, true, true, true},   {20, 25, 4, true, false, true},
      {8, 60, 9, true, false, true}, {20, 25, 4, true, true, true},  {10, 30, 5, false, false, true},
      {30, 0, 0, true, false, false}, {30, 0, 0, true, true, false}, {20, 25, 4, true, false, false},
      {20, 25, 4, true, true, false},
  };
  for (const auto& [plain, covered, classes, root, stray, enter_start] : shapes) {
    for (int round = 0; round < 12; ++round) {
      const Tokenizer t = random_tokenizer(rng, plain, covered, classes, root, stray, enter_start);
      const std::string where = "plain " + std::to_string(plain) + " covered " + std::to_string(covered) +
                                " round " + std::to_string(round);
      const bool expected = reference_scalar_dispatch(t);
      EXPECT_EQ(t.has_scalar_deterministic_dispatch(), expected) << where;
      (expected ? proven : refused) += 1;
      const bool direct = direct_rows_apply(t);
      for (std::uint32_t s = 0; s < t.num_states(); ++s) {
        const std::array<std::uint32_t, 256> row = reference_row(t, s);
        EXPECT_EQ(t.transition_row(s), row) << where << " state " << s;
        std::array<std::uint32_t, 256> visited;
        visited.fill(0xFFFFFFFF);
        visit_byte_transitions(t, direct, s, [&](std::uint8_t byte, std::uint32_t x) { visited[byte] = x; });
        EXPECT_EQ(visited, row) << where << " state " << s;
        std::set<std::uint32_t> seen, expected_targets;
        const std::uint64_t count = visit_transition_targets(t, direct, s, [&](std::uint32_t x) { seen.insert(x); });
        TokenizerTransitionsIter it = t.transitions_from(s);
        EXPECT_EQ(count, it.remaining()) << where << " state " << s;
        while (std::optional<CharTransition> c = it.next()) expected_targets.insert(c->target);
        EXPECT_EQ(seen, expected_targets) << where << " state " << s;
        expect_remaining_visits_as_next(t, s);
        const std::uint64_t size = reference_component(t, s, kAll, kAll).value_or(std::vector<std::uint32_t>{}).size();
        for (const auto& [most_states, most_transitions] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                 {kAll, kAll}, {0, kAll}, {size, kAll}, {size > 0 ? size - 1 : 0, kAll}, {kAll, 0}, {kAll, 60}}) {
          const auto got = t.scalar_physical_component_states_bounded(s, most_states, most_transitions);
          EXPECT_EQ(got, reference_component(t, s, most_states, most_transitions))
              << where << " root " << s << " bounds " << most_states << "/" << most_transitions;
          if (got) ++components;
        }
      }
      const std::uint32_t both[] = {0, 1};
      for (const auto& [terminal, q] : build_containment_candidates_with_limits(t, both, std::nullopt)) {
        const auto exact = q.validate_exact_projection(t, terminal);
        EXPECT_TRUE(exact.has_value()) << where << " terminal " << terminal << ": " << exact.error();
        ++quotients;
      }
    }
  }
  // The seeds reach both answers of the proof and many components.
  EXPECT_GT(quotients, 20);
  EXPECT_GT(proven, 5);
  EXPECT_GT(refused, 5);
  EXPECT_GT(components, 100);
}

}  // namespace
}  // namespace quenlor::lexer::transition_rows_test
