// Hand-filled tables and a stand-in constraint for the dense walk's tests.
//
// `TestDenseTable` answers every `DenseWalkTable` question from plain
// vectors: cells per state (targets; the accepting bit is derived from the
// target's matched list), matched and future terminals per state, unions
// interned on request from `physical` upward. States at or beyond the
// domain answer neutrally, as an unresolved union would.
//
// `DenseTestConstraint` is a deterministic parser over terminal ids whose
// stacks are shared objects, so "the same object" and "equal contents" can
// be told apart; it counts its parser steps. `DenseRowTestConstraint` adds
// the per-row queries with hand-filled row sets.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quenlor/base/bitset.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "runtime/dynamic_mask/full_walk_dense/dense_rows.h"
#include "runtime/dynamic_mask/full_walk_dense/dense_types.h"

namespace quenlor::runtime::testing {

namespace fwd = dynamic_mask::full_walk_dense;

struct TestDenseTable {
  std::uint32_t physical = 0;
  std::uint32_t domain_size = 0;
  std::uint32_t terminal_count = 0;
  std::vector<std::array<std::uint32_t, 256>> targets;
  std::vector<fwd::FullWalkTerminals> matched;
  std::vector<base::BitSet> futures;
  std::vector<std::vector<std::uint32_t>> union_members;  // index = id - physical
  std::map<std::vector<std::uint32_t>, std::uint32_t> union_ids;
  lexer::Tokenizer tok;
  // Future-set questions asked so far.
  std::uint64_t future_queries = 0;

  // `states` physical states; union ids up to `domain` (default: none).
  static TestDenseTable make(std::uint32_t states, std::uint32_t terminals, std::uint32_t domain = 0) {
    TestDenseTable t;
    t.physical = states;
    t.domain_size = std::max(states, domain);
    t.terminal_count = terminals;
    std::array<std::uint32_t, 256> none;
    none.fill(fwd::kNoCell);
    t.targets.assign(t.domain_size, none);
    t.matched.assign(t.domain_size, {});
    t.futures.assign(t.domain_size, base::BitSet(terminals));
    return t;
  }
  TestDenseTable& edge(std::uint32_t from, std::uint8_t byte, std::uint32_t to) {
    targets[from][byte] = to;
    return *this;
  }
  TestDenseTable& match(std::uint32_t s, std::initializer_list<std::uint32_t> ts) {
    matched[s].assign(ts.begin(), ts.end());
    return *this;
  }
  TestDenseTable& future(std::uint32_t s, std::initializer_list<std::uint32_t> ts) {
    futures[s] = base::BitSet(terminal_count);
    for (std::uint32_t x : ts) futures[s].set(x);
    return *this;
  }

  bool in_domain(std::uint32_t s) const { return s < domain_size; }

  std::uint32_t cell(std::uint32_t s, std::uint8_t b) {
    if (!in_domain(s) || targets[s][b] == fwd::kNoCell) return fwd::kNoCell;
    const std::uint32_t to = targets[s][b];
    return to | (in_domain(to) && !matched[to].empty() ? fwd::kAcceptingBit : 0);
  }
  std::uint32_t finalizer_code(std::uint32_t s) {
    if (!in_domain(s) || matched[s].empty()) return fwd::kNoFinalizer;
    return matched[s].size() == 1 ? matched[s][0] : fwd::kManyFinalizers;
  }
  bool single_finalizer_continues(std::uint32_t s) {
    return in_domain(s) && matched[s].size() == 1 && futures[s].contains(matched[s][0]);
  }
  fwd::FullWalkTerminals matched_terminals(std::uint32_t s) { return in_domain(s) ? matched[s] : fwd::FullWalkTerminals{}; }
  bool future_contains(std::uint32_t s, std::uint32_t t) {
    ++future_queries;
    return in_domain(s) && futures[s].contains(t);
  }
  bool future_intersects(std::uint32_t s, const base::BitSet& set) {
    ++future_queries;
    return in_domain(s) && !futures[s].is_disjoint(set);
  }
  std::optional<std::uint32_t> sole_live_terminal(std::uint32_t s) {
    if (!in_domain(s)) return std::nullopt;
    base::BitSet all = futures[s];
    for (std::uint32_t t : matched[s]) all.set(t);
    if (all.count_ones() != 1) return std::nullopt;
    return static_cast<std::uint32_t>(*all.iter_ones().begin());
  }
  // Self-loops read off the cells: plain on a non-matching state, flagged
  // on a matching one.
  std::optional<fwd::FullWalkIdentityByteClasses> proven_identity_byte_classes(std::uint32_t s) {
    if (!in_domain(s)) return std::nullopt;
    fwd::FullWalkIdentityByteClasses classes;
    for (int b = 0; b < 256; ++b) {
      if (targets[s][b] != s) continue;
      (matched[s].empty() ? classes.plain : classes.flagged).insert(static_cast<std::uint8_t>(b));
    }
    return classes;
  }
  std::optional<fwd::FullWalkWitnessComponents> continuation_witness_components(std::uint32_t s) {
    if (s < physical) return fwd::FullWalkWitnessComponents{s};
    if (!in_domain(s) || s - physical >= union_members.size() || union_members[s - physical].size() > 8) {
      return std::nullopt;
    }
    const std::vector<std::uint32_t>& m = union_members[s - physical];
    return fwd::FullWalkWitnessComponents(m.begin(), m.end());
  }
  // Unions flatten their members; the state's rows and sets stay as filled.
  std::optional<std::uint32_t> intern_states(std::span<const std::uint32_t> ids) {
    std::vector<std::uint32_t> members;
    for (std::uint32_t id : ids) {
      if (id < physical) {
        members.push_back(id);
      } else if (id - physical < union_members.size()) {
        members.insert(members.end(), union_members[id - physical].begin(), union_members[id - physical].end());
      } else {
        return std::nullopt;
      }
    }
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
    if (members.empty()) return std::nullopt;
    if (members.size() == 1) return members[0];
    if (auto it = union_ids.find(members); it != union_ids.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(physical + union_members.size());
    if (id >= domain_size) return std::nullopt;
    union_members.push_back(members);
    union_ids.emplace(members, id);
    return id;
  }
  std::uint32_t domain() const { return domain_size; }
  std::uint32_t physical_state_count() const { return physical; }
  const lexer::Tokenizer& tokenizer() const { return tok; }
};

static_assert(fwd::DenseWalkTable<TestDenseTable>);

struct DenseTestConstraint {
  using Stack = std::shared_ptr<const std::uint32_t>;
  // next[parser state] = (terminal -> parser state)
  std::vector<std::map<std::uint32_t, std::uint32_t>> next;
  std::uint32_t terminal_count = 0;
  std::optional<std::uint32_t> ignore;
  mutable std::uint64_t child_calls = 0;

  static Stack stack(std::uint32_t state) { return std::make_shared<const std::uint32_t>(state); }

  std::optional<std::uint32_t> ignore_terminal() const { return ignore; }
  std::optional<Stack> parser_child(const Stack& s, std::uint32_t t) const {
    ++child_calls;
    if (ignore == t) return s;
    auto it = next[*s].find(t);
    if (it == next[*s].end()) return std::nullopt;
    return stack(it->second);
  }
  base::BitSet parser_admission(const Stack& s) const {
    base::BitSet set(terminal_count);
    for (const auto& [t, to] : next[*s]) set.set(t);
    return set;
  }
  bool parser_admits_any(const Stack& s, const base::BitSet& terminals) const {
    return !terminals.is_disjoint(parser_admission(s));
  }
  bool same_stack(const Stack& a, const Stack& b) const { return a == b; }
  std::uint64_t generation() const { return 0; }
};

// The stack's state is its row; `possible[r]` and `unconditional[r]` are
// filled by hand (rows beyond them give no answer).
struct DenseRowTestConstraint : DenseTestConstraint {
  std::vector<base::BitSet> possible;
  std::vector<base::BitSet> unconditional;
  bool eligible = true;

  bool row_tests_eligible() const { return eligible; }
  std::optional<std::uint32_t> single_top_row(const Stack& s) const { return *s; }
  std::optional<fwd::DenseRowSets> row_sets(std::uint32_t r) const {
    if (r >= possible.size() || r >= unconditional.size()) return std::nullopt;
    return fwd::DenseRowSets{&possible[r], &unconditional[r]};
  }
  bool row_rejects(std::uint32_t t, std::uint32_t r) const { return r < possible.size() && !possible[r].contains(t); }
};

static_assert(fwd::DenseWalkConstraint<DenseTestConstraint>);
static_assert(fwd::DenseRowConstraint<DenseRowTestConstraint>);
static_assert(!fwd::DenseRowConstraint<DenseTestConstraint>);

}  // namespace quenlor::runtime::testing
