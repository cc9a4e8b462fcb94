// The boundary terminal-trie mask (boundary_mask.h): a token crosses the
// boundary when its text lexes as terminals the stacks can take. The walk
// advances the real stacks terminal by terminal along the trie (or its
// symbolic automaton, whose edges narrow the tokens still possible), so a
// branch dies as soon as the stacks refuse its terminal; products with one
// domain at one node share one merged graph.
#include <algorithm>
#include <utility>
#include <vector>

#include "runtime/commit/commit.h"
#include "runtime/state/boundary_mask.h"
#include "runtime/state/constraint_state.h"

namespace quenlor::runtime {
namespace boundary_mask {

bool operator==(const BoundaryTokenDomain& a, const BoundaryTokenDomain& b) {
  if (a.all() || b.all()) return a.all() && b.all();
  return a.set == b.set || *a.set == *b.set;
}

std::optional<BoundaryTokenDomain> intersect_domain(const BoundaryTokenDomain& domain, const weight::Weight& weight,
                                                    std::uint32_t tsid) {
  if (weight.is_empty()) return std::nullopt;
  if (weight.is_full()) return domain;
  const weight::SharedTokenSet* found = weight.token_set_for_tsid_ref(tsid);
  if (found == nullptr || *found == nullptr) return std::nullopt;
  const weight::SharedTokenSet& set = *found;
  if (domain.all()) return BoundaryTokenDomain{set};
  if (domain.set == set || *domain.set == *set) return domain;
  const auto a = domain.set->ranges();
  const auto b = set->ranges();
  weight::TokenSet::Ranges out;
  for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
    const std::uint32_t lo = std::max(a[i].start, b[j].start);
    const std::uint32_t hi = std::min(a[i].end, b[j].end);
    if (lo <= hi) out.push_back({lo, hi});
    if (a[i].end < b[j].end) {
      ++i;
    } else {
      ++j;
    }
  }
  if (out.empty()) return std::nullopt;
  return BoundaryTokenDomain{std::make_shared<const weight::TokenSet>(weight::TokenSet::from_canonical(std::move(out)))};
}

void push_product(TrieProducts& products, BoundaryTokenDomain domain, glr::ParserGss stacks) {
  for (TrieProduct& product : products) {
    if (!(product.domain == domain)) continue;
    if (product.stacks.is_empty()) {
      product.stacks = std::move(stacks);
    } else if (!stacks.is_empty()) {
      product.stacks = product.stacks.merge(stacks);
    }
    return;
  }
  products.push_back({std::move(domain), std::move(stacks)});
}

}  // namespace boundary_mask

namespace {

using boundary_mask::BoundaryTokenDomain;
using boundary_mask::DenseMaskAcc;
using boundary_mask::TrieProducts;

// One stack's walk of the trie at one TSID; `complete` goes false when the
// walk cannot answer exactly.
struct TrieWalk {
  const Constraint& constraint;
  const SegmentedBoundaryTerminalTrie& trie;
  std::uint32_t tsid;
  const DenseMaskAcc& seed;
  std::span<std::uint32_t> mask;
  bool complete = true;

  bool admit(std::uint32_t token) {
    return boundary_mask::admit_boundary_token(constraint, token, trie.internal_token_to_originals, seed, mask);
  }

  std::optional<glr::ParserGss> advance(const glr::ParserGss& stacks, std::uint32_t terminal) const {
    std::optional<glr::ParserGss> next = commit::advance_parser_stacks_table_exact(constraint, stacks, terminal);
    if (next && next->is_empty()) next.reset();
    return next;
  }

  void plain(const glr::ParserGss& stacks) {
    if (tsid >= trie.root_by_tsid.size() || trie.root_by_tsid[tsid] == boundary_mask::kNone) return;
    const std::size_t limit = std::max<std::size_t>(32, 2 * trie.nodes.size());
    std::vector<std::pair<std::uint32_t, glr::ParserGss>> work{{trie.root_by_tsid[tsid], stacks}};
    std::size_t steps = 0;
    while (!work.empty()) {
      auto [node, graph] = std::move(work.back());
      work.pop_back();
      if (steps >= limit || node >= trie.nodes.size()) {
        complete = false;
        return;
      }
      ++steps;
      const BoundaryTerminalTrieNode& at = trie.nodes[node];
      for (const std::uint32_t token : at.outputs) {
        if (!admit(token)) {
          complete = false;
          return;
        }
      }
      for (const auto& [terminal, child] : at.children) {
        if (std::optional<glr::ParserGss> next = advance(graph, terminal)) work.emplace_back(child, std::move(*next));
      }
    }
  }

  bool admit_domain(const BoundaryTokenDomain& domain) {
    const auto count = static_cast<std::uint32_t>(trie.internal_token_to_originals.size());
    if (domain.all()) {
      for (std::uint32_t t = 0; t < count; ++t) {
        if (!admit(t)) return false;
      }
      return true;
    }
    for (const weight::U32Range& range : domain.set->ranges()) {
      // A token past the table fails, so a range never runs past it.
      for (std::uint64_t t = range.start; t <= range.end; ++t) {
        if (!admit(static_cast<std::uint32_t>(t))) return false;
      }
    }
    return true;
  }

  void symbolic(const BoundaryTerminalNwa& nwa, const glr::ParserGss& stacks) {
    const std::size_t k = nwa.nodes.size();
    absl::InlinedVector<TrieProducts, 16> lists(k);
    for (const std::uint32_t q : nwa.start_states) {
      if (q >= k) {
        complete = false;
        return;
      }
      boundary_mask::push_product(lists[q], BoundaryTokenDomain{}, stacks);
    }
    std::size_t total = 0;
    for (const std::uint32_t h : nwa.topological_order) {
      if (h >= k) {
        complete = false;
        return;
      }
      TrieProducts products = std::move(lists[h]);
      lists[h].clear();
      if (products.empty()) continue;
      total += products.size();
      if (total > boundary_mask::kMaxTrieProducts) {
        complete = false;
        return;
      }
      const BoundaryTerminalNwaNode& node = nwa.nodes[h];
      for (const boundary_mask::TrieProduct& product : products) {
        if (node.final_weight) {
          const auto x = boundary_mask::intersect_domain(product.domain, *node.final_weight, tsid);
          if (x && !admit_domain(*x)) {
            complete = false;
            return;
          }
        }
        for (const auto& [target, w] : node.epsilons) {
          auto x = boundary_mask::intersect_domain(product.domain, w, tsid);
          if (!x) continue;
          if (target >= k) {
            complete = false;
            return;
          }
          boundary_mask::push_product(lists[target], std::move(*x), product.stacks);
        }
        for (const BoundaryTerminalNwaTransition& t : node.transitions) {
          auto x = boundary_mask::intersect_domain(product.domain, t.weight, tsid);
          if (!x) continue;
          std::optional<glr::ParserGss> next = advance(product.stacks, t.terminal);
          if (!next) continue;
          if (t.target >= k) {
            complete = false;
            return;
          }
          boundary_mask::push_product(lists[t.target], std::move(*x), std::move(*next));
        }
      }
    }
  }
};

}  // namespace

bool ConstraintState::or_segmented_boundary_terminal_trie_mask(const SegmentedBoundaryTerminalTrie& trie,
                                                               const base::BitSet* start_parser_states,
                                                               bool accepts_empty_stack,
                                                               std::span<std::uint32_t> mask) const {
  const boundary_mask::BoundaryFilter filter{constraint_.get(), false, std::nullopt, start_parser_states,
                                             accepts_empty_stack};
  for (const auto& [tokenizer_state, graph] : parser_states_) {
    if (tokenizer_state >= trie.tokenizer_state_to_tsid.size()) continue;
    const std::uint32_t tsid = trie.tokenizer_state_to_tsid[tokenizer_state];
    if (tsid == boundary_mask::kNone) continue;
    bool complete = true;
    const bool single = graph.path_count_at_most(2) < 2;
    const bool bounded = graph.for_each_stack_top_first_bounded(
        boundary_mask::kMaxStacksPerEntry,
        [&](std::span<const std::uint32_t> stack, const glr::DisallowAlternatives& acc) {
          if (!complete || !filter.passes(stack)) return;
          const std::optional<DenseMaskAcc> seed = static_seed(acc, tokenizer_state);
          if (!seed) {
            complete = false;
            return;
          }
          const glr::ParserGss stacks =
              single ? graph
                     : glr::ParserGss::from_single_stack(std::vector<std::uint32_t>(stack.rbegin(), stack.rend()), acc);
          TrieWalk walk{*constraint_, trie, tsid, *seed, mask};
          if (trie.symbolic_nwa) {
            walk.symbolic(*trie.symbolic_nwa, stacks);
          } else {
            walk.plain(stacks);
          }
          complete = walk.complete;
        });
    if (!bounded || !complete) return false;
  }
  return true;
}

}  // namespace quenlor::runtime
