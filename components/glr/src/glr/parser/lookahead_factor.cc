// Lookahead reduction factoring (see lookahead_factor.h). Each operation
// finds the top state's one shared reduction, applies it once to the whole
// graph and compares what the stacks admit before and after; the exact ones
// through the admission simulation, the fast one through advance rows.
#include "quenlor/glr/parser/lookahead_factor.h"

#include <optional>
#include <string>
#include <utility>

#include "glr/parser/engine.h"
#include "quenlor/glr/settings.h"
#include "quenlor/glr/parser/step_support.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {
namespace {

// The graph's shared top value when it has a flat view, else none.
std::optional<std::uint32_t> flat_shared_top(const ParserGss& stacks) {
  if (!stacks.try_virtual_stack()) return std::nullopt;
  return stacks.single_exclusive_top_value();
}

base::BitSet all_candidates(const GLRTable& table) {
  return base::BitSet::all(std::uint64_t{table.num_terminals} + 1);
}

base::BitSet admissible(const GLRTable& table, const ParserGss& stacks) {
  return stack_admissible_terminals(table, stacks, all_candidates(table));
}

// The action of `state` for candidate member `member` (num_terminals: the
// end of input), as a reduction when it is one.
const action::Reduce* member_reduce(const GLRTable& table, std::uint32_t state, std::uint64_t member,
                                    const Action** cell = nullptr) {
  const std::uint32_t terminal = member == table.num_terminals ? kEndOfInput : static_cast<std::uint32_t>(member);
  const Action* action = table.action[state].get(terminal);
  if (cell != nullptr) *cell = action;
  return action == nullptr ? nullptr : action->as<action::Reduce>();
}

// Collects members that reduce by one (lhs, pop) pair; false at a second pair.
class SharedReduction {
 public:
  explicit SharedReduction(std::uint64_t len) : terms_(len) {}
  bool offer(std::uint64_t member, const action::Reduce& reduce) {
    if (!pair_) {
      pair_ = ReducePair{reduce.lhs_nt, reduce.pop_len};
    } else if (pair_->lhs_nt != reduce.lhs_nt || pair_->pop_len != reduce.pop_len) {
      return false;
    }
    terms_.set(member);
    return true;
  }
  bool found() const { return pair_.has_value(); }
  const ReducePair& pair() const { return *pair_; }
  const base::BitSet& terms() const { return terms_; }

 private:
  std::optional<ReducePair> pair_;
  base::BitSet terms_;
};

ParserGss apply_shared_reduction(const GLRTable& table, const ParserGss& stacks, const ReducePair& reduce) {
  ParserGss out;
  for (ReduceBranch& branch : reduce_branches_from_isolated(table.goto_, stacks, reduce.lhs_nt, reduce.pop_len)) {
    merge_into(out, (branch.replace ? branch.stacks.popn(1) : branch.stacks).push(branch.target));
  }
  return out;
}

std::string bracketed(const base::BitSet& set) {
  std::string out = "[";
  for (const std::uint32_t m : set.to_u32_vec()) out += (out.size() > 1 ? ", " : "") + std::to_string(m);
  return out + "]";
}

template <typename List>
std::string bracketed_list(const List& list) {
  std::string out = "[";
  for (const std::uint32_t m : list) out += (out.size() > 1 ? ", " : "") + std::to_string(m);
  return out + "]";
}

// The stacks as (values, accumulator records) pairs, or None past 64.
std::string stacks_text(const ParserGss& stacks) {
  const std::optional<std::vector<ParserGss::Stack>> all = stacks.to_stacks(64);
  if (!all) return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < all->size(); ++i) {
    const auto& [values, acc] = (*all)[i];
    out += (i ? ", (" : "(") + bracketed_list(values) + ", [";
    for (std::size_t r = 0; r < acc.records().size(); ++r) {
      out += r ? ", {" : "{";
      const auto pairs = acc.records()[r].pairs();
      for (std::size_t p = 0; p < pairs.size(); ++p) {
        out += (p ? ", (" : "(") + std::to_string(pairs[p].first) + ", " + std::to_string(pairs[p].second) + ")";
      }
      out += "}";
    }
    out += "])";
  }
  return out + "])";
}

const char* policy_name(AdmissionPolicy policy) {
  return policy == AdmissionPolicy::ExactSimulation ? "ExactSimulation" : "RowPresenceExact";
}

std::optional<LookaheadReductionFactor> exact_factor(const GLRTable& table, const ParserGss& stacks,
                                                     const LookaheadFactorSettings& settings) {
  const std::optional<std::uint32_t> top = flat_shared_top(stacks);
  if (!top) return std::nullopt;
  const base::BitSet before = admissible(table, stacks);
  if (before.is_empty() || *top >= table.action.size()) return std::nullopt;
  SharedReduction shared(before.len());
  for (const std::uint64_t member : before.iter_ones()) {
    if (const action::Reduce* reduce = member_reduce(table, *top, member)) {
      if (!shared.offer(member, *reduce)) return std::nullopt;
    }
  }
  if (!shared.found() || shared.terms() == before) return std::nullopt;
  ParserGss reduced = apply_shared_reduction(table, stacks, shared.pair());
  if (reduced.is_empty()) return std::nullopt;
  const base::BitSet after = admissible(table, reduced);
  if (!shared.terms().is_subset(after)) return std::nullopt;
  LookaheadReductionFactor out{std::move(reduced), {}};
  for (const std::uint64_t member : after.iter_ones()) {
    if (shared.terms().contains(member)) continue;
    if (member == table.num_terminals || out.blocked.size() == kLookaheadFactorMaxBlocked) return std::nullopt;
    out.blocked.push_back(static_cast<std::uint32_t>(member));
  }
  if (settings.debug) {
    diag::line("[quenlor/debug][lookahead_factor] policy=%s top=%u reduce=(%u,%u) reduce_terms=%s after=%s "
               "blocked=%s next=%s",
               policy_name(table.admission_policy), *top, shared.pair().lhs_nt, shared.pair().pop_len,
               bracketed(shared.terms()).c_str(), bracketed(after).c_str(), bracketed_list(out.blocked).c_str(),
               stacks_text(out.reduced).c_str());
  }
  return out;
}

}  // namespace

std::optional<LookaheadReductionFactor> lookahead_reduction_factor(const GLRTable& table, const ParserGss& stacks) {
  return exact_factor(table, stacks, LookaheadFactorSettings::read());
}

std::optional<LookaheadReductionFactor> lookahead_reduction_factor(const GLRTable& table, const ParserGss& stacks,
                                                                   const LookaheadFactorSettings& settings) {
  return exact_factor(table, stacks, settings);
}

std::optional<LookaheadReductionRowFactor> lookahead_reduction_factor_row_subset(const GLRTable& table,
                                                                                 const ParserGss& stacks) {
  return lookahead_reduction_factor_row_subset(table, stacks, LookaheadFactorSettings::read());
}

std::optional<LookaheadReductionRowFactor> lookahead_reduction_factor_row_subset(
    const GLRTable& table, const ParserGss& stacks, const LookaheadFactorSettings& settings) {
  const std::optional<std::uint32_t> top = flat_shared_top(stacks);
  if (!top || table.advance.size() != table.num_states || *top >= table.advance.size() ||
      *top >= table.action.size()) {
    return std::nullopt;
  }
  const std::uint64_t len = std::uint64_t{table.num_terminals} + 1;
  SharedReduction shared(len);
  bool all_reduce = true;
  for (const std::uint64_t member : table.advance[*top].iter_ones()) {
    if (member >= len) break;
    const Action* cell = nullptr;
    const action::Reduce* reduce = member_reduce(table, *top, member, &cell);
    if (cell == nullptr) return std::nullopt;
    if (reduce == nullptr) {
      all_reduce = false;
    } else if (!shared.offer(member, *reduce)) {
      return std::nullopt;
    }
  }
  if (!shared.found() || all_reduce) return std::nullopt;
  ParserGss reduced = apply_shared_reduction(table, stacks, shared.pair());
  if (reduced.is_empty()) return std::nullopt;
  base::BitSet next(len);
  for (const std::uint32_t s : children_keys(*reduced.top())) {
    if (s >= table.advance.size()) return std::nullopt;
    next.union_with(table.advance[s]);
  }
  next.truncate(len);
  if (settings.validate_fast) {
    if (const std::optional<LookaheadReductionFactor> exact = exact_factor(table, stacks, settings)) {
      QUENLOR_INVARIANT(exact->reduced == reduced, "fast lookahead factor changed reduction frontier");
      base::BitSet fast = next.difference(shared.terms());
      fast.truncate(table.num_terminals);
      bool covered = true;
      for (const std::uint32_t t : exact->blocked) covered &= t < fast.len() && fast.contains(t);
      if (!covered) {
        std::string exact_text = "{", fast_text = "{";
        for (const std::uint32_t t : exact->blocked) exact_text += (exact_text.size() > 1 ? ", " : "") + std::to_string(t);
        for (const std::uint32_t t : fast.to_u32_vec()) fast_text += (fast_text.size() > 1 ? ", " : "") + std::to_string(t);
        fail_internal_invariant("fast lookahead factor failed to conservatively guard exact blockers: exact=" +
                                exact_text + "} fast=" + fast_text + "}");
      }
    }
  }
  return LookaheadReductionRowFactor{std::move(reduced), shared.terms(), std::move(next)};
}

ParserGss normalize_lookahead_invariant_reductions(const GLRTable& table, const ParserGss& stacks) {
  constexpr int kMaxReductions = 64;
  ParserGss current = stacks;
  // An accepted reduction keeps the admissible set, so it is simulated once.
  std::optional<base::BitSet> before;
  for (int applied = 0; applied < kMaxReductions; ++applied) {
    const std::optional<std::uint32_t> top = flat_shared_top(current);
    if (!top) break;
    if (!before) before = admissible(table, current);
    if (before->is_empty() || *top >= table.action.size()) break;
    SharedReduction shared(before->len());
    bool every = true;
    for (const std::uint64_t member : before->iter_ones()) {
      const action::Reduce* reduce = member_reduce(table, *top, member);
      if (reduce == nullptr || !shared.offer(member, *reduce)) {
        every = false;
        break;
      }
    }
    if (!every) break;
    ParserGss reduced = apply_shared_reduction(table, current, shared.pair());
    if (reduced.is_empty() || reduced == current || !(admissible(table, reduced) == *before)) break;
    current = std::move(reduced);
  }
  return current;
}

}  // namespace quenlor::glr
