// The parser side of the vocabulary walk: walk roots, the constraint
// interface the walk reads, and the configuration walk's parser cache.
//
// The cache is the shared node store of walk_parser_nodes.h (node ids,
// admitted terminals, children per terminal) with what the configuration
// walk keeps per node beside it: the token-boundary memo per lexer state
// (byte rows, a map, or slots for the table's hot ids), the node's restart
// lexer state, the budget of its one-by-one boundary tests, and a root's
// shared admission memo. Nodes are never deduplicated, which keeps ids
// reproducible.
//
// `FullWalkConstraint` is the read-only surface of one sequence's state the
// walk needs (parser steps and admission, ignore terminal, special tokens,
// the empty-token rule); the walk is instantiated per implementation. A
// cache lives for one walk on the caller's thread.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "quenlor/invariant/invariant.h"
#include "quenlor/base/bitset.h"
#include "runtime/dynamic_mask/walk_parser_nodes.h"
#include "runtime/switches.h"

namespace quenlor::runtime::dynamic_mask {

template <typename C>
concept FullWalkConstraint = requires(const C& c, const typename C::Stack& stack, std::uint32_t terminal,
                                      const base::BitSet& terminals) {
  typename C::Stack;
  // The terminal the parser skips without advancing.
  { c.ignore_terminal() } -> std::same_as<std::optional<std::uint32_t>>;
  // The stacks after taking `terminal`; none when no stack can take it.
  { c.parser_child(stack, terminal) } -> std::same_as<std::optional<typename C::Stack>>;
  // The terminals some stack can take next.
  { c.parser_admission(stack) } -> std::same_as<base::BitSet>;
  // Whether some stack can take a member of `terminals` (lexer terminals).
  { c.parser_admits_any(stack, terminals) } -> std::same_as<bool>;
  // Whether two roots hold the same shared stack graph.
  { c.same_stack(stack, stack) } -> std::same_as<bool>;
  { c.generation() } -> std::convertible_to<std::uint64_t>;
};

// Pending guards a root inherits from the committed text: ascending, unique
// (walk-table raw state, committed state, terminal) triples.
struct InitialPruneGuard {
  struct Triple {
    std::uint32_t raw_state = 0;
    std::uint32_t committed_state = 0;
    std::uint32_t terminal = 0;
    auto operator<=>(const Triple&) const = default;
  };
  std::shared_ptr<const std::vector<Triple>> triples;

  // The guard of a committed disallow record: one triple per (state,
  // terminal) the record names, its raw state `raw_of(state)`; none when
  // the record disallows nothing.
  template <typename Record, typename RawOf>
  static std::optional<InitialPruneGuard> of_record(const Record& record, RawOf&& raw_of) {
    auto out = std::make_shared<std::vector<Triple>>();
    record.for_each_group([&](std::uint32_t state, const auto& terminals) {
      const std::uint32_t raw = raw_of(state);
      for (std::size_t i = 0; i < terminals.size(); ++i) out->push_back({raw, state, terminals[i]});
    });
    if (out->empty()) return std::nullopt;
    std::sort(out->begin(), out->end());
    out->erase(std::unique(out->begin(), out->end()), out->end());
    return InitialPruneGuard{std::move(out)};
  }
};

// The admitted terminals of one root stack graph, shared by every root of
// that graph so that they are computed once, whichever asks first. It
// answers only for its own constraint and graph.
template <typename Stack>
struct RootAdmissionMemo {
  Stack stacks;
  const void* owner = nullptr;  // the walk constraint's identity
  std::once_flag once;
  base::BitSet admitted;
  // QUENLOR_ASSERT_ROOT_ADMISSION_MEMO, from the request that made the memo:
  // every memo answer is checked against a fresh one.
  bool asserted = false;
};

// One walk root; the walk never modifies it.
template <typename Stack>
struct DynamicBranch {
  // The committed raw tokenizer state, when the root has one.
  std::optional<std::uint32_t> raw_state;
  Stack stacks;
  // Absent: an unguarded root.
  std::optional<InitialPruneGuard> initial_guards;
  // Instead of a guard: the tokens that every one of the root's alternative
  // guards blocks, settled before the walk. The root is walked without
  // guards and loses these tokens; no kernel sees such a root.
  std::shared_ptr<const std::vector<std::uint32_t>> cleared;
  // A state of the walk's table.
  std::uint32_t lexer_state = 0;
  bool parser_projected = false;
  // Every terminal the root lexer state can still produce is admitted.
  bool futures_admitted = false;
  std::shared_ptr<RootAdmissionMemo<Stack>> admission_memo;

  bool guarded() const noexcept { return cleared != nullptr || guard_triples() != nullptr; }
  // The pending guard's facts; null for none.
  const std::vector<InitialPruneGuard::Triple>* guard_triples() const noexcept {
    if (!initial_guards.has_value() || initial_guards->triples == nullptr || initial_guards->triples->empty()) {
      return nullptr;
    }
    return initial_guards->triples.get();
  }
};

// The admitted terminals of `stacks`: the memo's set when the memo is this
// constraint's and holds this graph, else computed afresh. A memo made
// `asserted` has each answer checked against a fresh one.
template <FullWalkConstraint C>
base::BitSet parser_admission_with_root_memo(const C& constraint, const typename C::Stack& stacks,
                                              RootAdmissionMemo<typename C::Stack>* memo) {
  if (memo == nullptr || memo->owner != &constraint || !constraint.same_stack(memo->stacks, stacks)) {
    return constraint.parser_admission(stacks);
  }
  std::call_once(memo->once, [&] { memo->admitted = constraint.parser_admission(stacks); });
  if (memo->asserted) {
    QUENLOR_INVARIANT(constraint.parser_admission(stacks) == memo->admitted,
                      "root admission memo differs from the exact admission");
  }
  return memo->admitted;
}

// What the configuration walk keeps per parser node.
template <typename Stack>
struct ConfigParserNodeMemo {
  // A root node's shared admission memo.
  RootAdmissionMemo<Stack>* admission_memo = nullptr;
  // Token-boundary memo per lexer state: 0 unknown, 1 refused, 2 allowed.
  std::vector<std::uint8_t> boundary_row;
  absl::flat_hash_map<std::uint32_t, std::uint8_t> boundary_map;
  // The same memo for the table's hot ids, indexed by hot id.
  std::unique_ptr<std::array<std::uint8_t, 253>> hot_boundary;
  std::optional<std::uint32_t> initial_lexer;
  // Terminals the boundary tests have asked about one by one, plus a
  // fixed charge per test (see `token_boundary_allowed_hot`).
  std::uint64_t narrow_work = 0;
};

template <FullWalkConstraint C>
class FullWalkParserCache {
 public:
  using Stack = typename C::Stack;
  using Nodes = WalkParserNodes<C, ConfigParserNodeMemo<Stack>>;
  using Node = typename Nodes::Node;

  // One node per distinct root stack graph, root nodes in root order. With
  // `boundary_rows`, each node memoises boundaries in a row of `state_count`
  // bytes; otherwise in a map.
  static FullWalkParserCache from_roots(const C& constraint, std::span<const DynamicBranch<Stack>> roots,
                                        bool boundary_rows, std::uint32_t state_count) {
    FullWalkParserCache cache;
    cache.boundary_rows_ = boundary_rows;
    cache.state_count_ = state_count;
    cache.nodes_.join_roots(constraint, roots, [&](const DynamicBranch<Stack>& root) {
      const std::uint32_t id = cache.push_stacks(root.stacks);
      cache.nodes_[id].extra.admission_memo = root.admission_memo.get();
      return id;
    });
    return cache;
  }

  // Counts the boundary memo's lookups and the admitted sets built
  // (QUENLOR_PROFILE_DYNAMIC_CONFIG_TRANSITIONS when the walk was set up).
  struct Work {
    std::uint64_t boundary_calls = 0;
    std::uint64_t boundary_hits = 0;
    std::uint64_t boundary_misses = 0;
    std::uint64_t admitted_builds = 0;
  };
  void set_profile(bool on) noexcept { profile_ = on; }
  const Work& work() const noexcept { return work_; }

  // Appends a node for `stacks`; no deduplication.
  std::uint32_t push_stacks(Stack stacks) {
    const std::uint32_t id = nodes_.push(std::move(stacks));
    if (boundary_rows_) nodes_[id].extra.boundary_row.assign(state_count_, 0);
    return id;
  }

  std::uint32_t root_node(std::size_t root) const { return nodes_.root_node(root); }
  std::size_t node_count() const noexcept { return nodes_.size(); }
  Node& node(std::uint32_t id) { return nodes_.node(id); }

  // The terminals the node's stacks admit, computed on first use.
  const base::BitSet& admitted(const C& constraint, std::uint32_t id) {
    return nodes_.admitted(id, [&](Node& n) {
      if (profile_) ++work_.admitted_builds;
      return parser_admission_with_root_memo(constraint, n.stacks, n.extra.admission_memo);
    });
  }

  // The node reached by `terminal`, or none when no stack takes it. The
  // ignore terminal leaves the node unchanged and is not recorded.
  std::optional<std::uint32_t> advance(const C& constraint, std::uint32_t id, std::uint32_t terminal) {
    if (constraint.ignore_terminal() == terminal) {
      node(id);  // an unknown node is refused like any other lookup
      return id;
    }
    const std::uint32_t child = nodes_.child(
        constraint, id, terminal,
        [&](const Node& n) {
          // A single top state whose row lacks the terminal needs no child graph.
          if constexpr (requires { constraint.row_blocks(n.stacks, terminal); }) {
            return constraint.row_blocks(n.stacks, terminal);
          } else {
            return false;
          }
        },
        [&](std::optional<Stack> next) { return next.has_value() ? push_stacks(std::move(*next)) : kNoParserNode; });
    return child == kNoParserNode ? std::nullopt : std::optional<std::uint32_t>(child);
  }

  // The lexer state a fresh terminal starts from once the parser reached
  // `id`: the reset state, unless the table narrows restarts to what the node
  // admits (computed once per node).
  template <typename Table>
  std::uint32_t initial_lexer(const C& constraint, Table& table, std::uint32_t reset_state, std::uint32_t id) {
    if (!table.parser_lexer_projection()) return reset_state;
    if (std::optional<std::uint32_t> known = node(id).extra.initial_lexer) return *known;
    base::BitSet wanted = admitted(constraint, id);
    if (std::optional<std::uint32_t> ignore = constraint.ignore_terminal(); ignore && *ignore < wanted.len()) {
      wanted.set(*ignore);
    }
    const std::uint32_t start = wanted.count_ones() <= 16 ? table.parser_initial_state(reset_state, wanted) : reset_state;
    node(id).extra.initial_lexer = start;
    return start;
  }

  // The full token-boundary test: a token may end in `lexer` for node `id`
  // when the state can still produce the ignore terminal or a terminal the
  // node admits.
  //
  // The node's admitted set costs a pass over every terminal its rows name,
  // which on a grammar of many terminals (a long literal alternation) is far
  // more than the few terminals a lexer state deep in a literal can still
  // produce. Until the node's set exists, each future set is therefore asked
  // directly whether the parser takes one of its members, which stops at the
  // first; once those questions have cost a fraction of the terminal count,
  // the set is built and used from then on. Both give the same answer.
  template <typename Table>
  bool token_boundary_allowed_hot(const C& constraint, Table& table, std::uint32_t id, std::uint32_t lexer) {
    if (std::optional<std::uint32_t> ignore = constraint.ignore_terminal()) {
      if (table.future_contains(lexer, *ignore)) return true;
    }
    if (node(id).admitted.has_value()) return table.future_intersects(lexer, *node(id).admitted);
    // A state standing alone is asked about the same set twice.
    const base::BitSet* last = nullptr;
    bool last_answer = false;
    return table.future_meets(lexer, [&](const base::BitSet& future) {
      if (&future == last) return last_answer;
      Node& n = node(id);
      const std::uint64_t cost = future.count_ones() + kNarrowTestCharge;
      if (!n.admitted.has_value() && n.extra.narrow_work + cost <= future.len() / kNarrowShare) {
        n.extra.narrow_work += cost;
        last_answer = constraint.parser_admits_any(n.stacks, future);
      } else {
        last_answer = !future.is_disjoint(admitted(constraint, id));
      }
      last = &future;
      return last_answer;
    });
  }

  // The narrow token-boundary test, for a lexer state with at most 16
  // possible future terminals: allowed when one of them can still complete
  // and is the ignore terminal or one the node can take next. None when the
  // table lists no small future set (the wide test decides).
  template <typename Table>
  std::optional<bool> narrow_boundary_allowed(const C& constraint, Table& table, std::uint32_t id,
                                              std::uint32_t lexer) {
    if constexpr (requires { table.small_future_terminals(lexer); }) {
      const auto terminals = table.small_future_terminals(lexer);
      if (!terminals.has_value()) return std::nullopt;
      for (const std::uint32_t t : *terminals) {
        if (!table.future_contains(lexer, t)) continue;
        if (constraint.ignore_terminal() == t) return true;
        if (advance(constraint, id, t).has_value()) return true;
      }
      return false;
    } else {
      return std::nullopt;
    }
  }

  // The memoised token-boundary answer of (node, lexer state).
  template <typename Table>
  bool boundary_allowed(const C& constraint, Table& table, std::uint32_t id, std::uint32_t lexer) {
    ConfigParserNodeMemo<Stack>& n = node(id).extra;
    // The node's own restart state ends a token like the reset state does.
    if (n.initial_lexer == lexer) return true;
    if (profile_) ++work_.boundary_calls;
    bool hot = false;
    if constexpr (requires { table.is_hot(lexer); }) hot = table.is_hot(lexer);
    std::uint8_t* slot = nullptr;
    if (hot) {
      if (n.hot_boundary == nullptr) n.hot_boundary = std::make_unique<std::array<std::uint8_t, 253>>();
      slot = &(*n.hot_boundary)[lexer & 0xFF];
    } else if (boundary_rows_ && lexer < n.boundary_row.size()) {
      slot = &n.boundary_row[lexer];
    } else {
      slot = &n.boundary_map[lexer];
    }
    if (profile_) ++(*slot != 0 ? work_.boundary_hits : work_.boundary_misses);
    if (*slot != 0) return *slot == 2;
    const std::optional<bool> narrow = narrow_boundary_allowed(constraint, table, id, lexer);
    const bool allowed = narrow.has_value() ? *narrow : token_boundary_allowed_hot(constraint, table, id, lexer);
    // The test may have added nodes; the slot is looked up again.
    ConfigParserNodeMemo<Stack>& m = node(id).extra;
    if (hot) {
      (*m.hot_boundary)[lexer & 0xFF] = allowed ? 2 : 1;
    } else if (boundary_rows_ && lexer < m.boundary_row.size()) {
      m.boundary_row[lexer] = allowed ? 2 : 1;
    } else {
      m.boundary_map[lexer] = allowed ? 2 : 1;
    }
    return allowed;
  }

 private:
  // A direct boundary test counts as this many terminals (the parser walk it
  // starts), and the direct tests of one node stop at this share of the
  // terminal count: grammars of a few hundred terminals always build the set.
  static constexpr std::uint64_t kNarrowTestCharge = 64;
  static constexpr std::uint64_t kNarrowShare = 8;

  Nodes nodes_;
  bool boundary_rows_ = false;
  std::uint32_t state_count_ = 0;
  bool profile_ = false;
  Work work_;
};

}  // namespace quenlor::runtime::dynamic_mask
