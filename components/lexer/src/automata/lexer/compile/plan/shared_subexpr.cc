// Large sub-expressions repeated across a grammar's terminals, compiled once
// to a DFA each and put back as shared DFA leaves before the partitioned
// compile.
//
// One pre-order scan gives every node its hash and subtree size in a flat
// table and counts the large ones by structural equality. A second walk in
// the same pre-order keeps a cursor into that table, so it tests a node for
// candidacy by its table hash before any full hash or comparison, and skips
// a selected node's subtree whole: only outermost repeated sub-expressions
// are compiled. The replacement walks the same way. Hashes only bucket
// nodes; every decision is by structural equality, and DFA leaves hash by
// content, so no address reaches a result. The selection keeps its
// first-seen order. The walks follow the expressions' nesting, which their
// producers bound.
#include <tbb/parallel_for.h>

#include <bit>
#include <chrono>
#include <cstring>

#include "automata/lexer/expr_children.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/lexer/settings.h"
#include "automata/lexer/compile/dfa_helpers.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/expr/expr_queries.h"
#include "quenlor/lexer/compile/plan/nested_group_ops.h"
#include "quenlor/lexer/compile/expr/single_expr.h"
#include "quenlor/lexer/compile/expr/virtual_descriptors.h"

namespace quenlor::lexer {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t combine(std::uint64_t h, std::uint64_t word) {
  return (std::rotl(h, 5) ^ word) * 0x517cc1b727220a95ULL;
}

template <typename W>
std::uint64_t load(const std::uint8_t* p) {
  W w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

std::uint64_t hash_bytes(std::uint64_t h, const std::vector<std::uint8_t>& bytes) {
  static_assert(std::endian::native == std::endian::little, "byte words are read little-endian");
  h = combine(h, bytes.size());
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  for (; left >= 8; p += 8, left -= 8) h = combine(h, load<std::uint64_t>(p));
  if (left >= 4) {
    h = combine(h, load<std::uint32_t>(p));
    p += 4;
    left -= 4;
  }
  if (left >= 2) {
    h = combine(h, load<std::uint16_t>(p));
    p += 2;
    left -= 2;
  }
  if (left >= 1) h = combine(h, *p);
  return h;
}

// Pre-order position -> (hash, subtree size); a subtree occupies `size`
// consecutive positions.
struct NodeEntry {
  std::uint64_t hash = 0;
  std::uint64_t size = 0;
};
using NodeTable = std::vector<NodeEntry>;

struct SubexpressionCount {
  const Expr* expr;
  std::uint64_t count;
  std::uint64_t size;
};
using OccurrenceMap = absl::flat_hash_map<std::uint64_t, std::vector<SubexpressionCount>>;

NodeEntry scan_all_subexpressions(const Expr& expr, NodeTable& table, OccurrenceMap& occurrences,
                                  std::uint64_t min_size) {
  const std::size_t position = table.size();
  table.emplace_back();
  std::uint64_t h = combine(0, expr.index());
  std::uint64_t size = 1;
  // The node's own fields first, then its children in order.
  if (const auto* seq = expr.as<Expr::U8Seq>()) {
    h = hash_bytes(h, seq->bytes);
  } else if (const auto* cls = expr.as<Expr::U8Class>()) {
    for (int k = 0; k < 4; ++k) h = combine(h, cls->set.word(k));
  } else if (const auto* dfa = expr.as<Expr::Dfa>()) {
    h = combine(h, dfa->dfa->structural_hash());
  } else if (const auto* seq = expr.as<Expr::Seq>()) {
    h = combine(h, seq->items.size());
  } else if (const auto* choice = expr.as<Expr::Choice>()) {
    h = combine(h, choice->items.size());
  } else if (const auto* repeat = expr.as<Expr::Repeat>()) {
    h = combine(h, repeat->min);
    h = repeat->max ? combine(combine(h, 1), *repeat->max) : combine(h, 0);
  }
  for_each_expr_child(expr, SharedChildren::Visit, [&](const Expr& c) {
    const NodeEntry sub = scan_all_subexpressions(c, table, occurrences, min_size);
    h = combine(h, sub.hash);
    size = saturating_add(size, sub.size);
  });
  table[position] = {h, size};
  if (size >= min_size) {
    std::vector<SubexpressionCount>& same_hash = occurrences[h];
    auto it = std::find_if(same_hash.begin(), same_hash.end(),
                           [&](const SubexpressionCount& entry) { return *entry.expr == expr; });
    if (it != same_hash.end()) {
      ++it->count;
    } else {
      same_hash.push_back({&expr, 1, size});
    }
  }
  return {h, size};
}

// Reads the table entry of `expr` at the cursor and moves the cursor on by
// one.
NodeEntry take_entry(const NodeTable& table, std::size_t& cursor) {
  QUENLOR_INVARIANT(cursor < table.size(), "index out of bounds: sub-expression walk beyond its scan");
  return table[cursor++];
}

struct Selection {
  absl::flat_hash_set<std::uint64_t> candidate_hashes;
  absl::flat_hash_map<Expr, std::uint64_t> candidates;  // -> occurrences
  std::uint64_t min_size = 0;
  std::vector<Expr> selected;  // first-seen order
  absl::flat_hash_set<Expr> selected_set;
};

void collect_maximal_repeated_subexpressions_fast(const Expr& expr, const NodeTable& table, std::size_t& cursor,
                                                  Selection& sel) {
  const std::size_t position = cursor;
  const NodeEntry entry = take_entry(table, cursor);
  // Every candidate is at least min_size large, so neither is anything
  // inside a smaller subtree.
  if (entry.size < sel.min_size) {
    cursor = position + entry.size;
    return;
  }
  if (sel.candidate_hashes.contains(entry.hash) && sel.candidates.contains(expr)) {
    if (sel.selected_set.insert(expr).second) sel.selected.push_back(expr);
    cursor = position + entry.size;
    return;
  }
  for_each_expr_child(expr, SharedChildren::Visit,
                      [&](const Expr& c) { collect_maximal_repeated_subexpressions_fast(c, table, cursor, sel); });
}

using ReplacementMap = absl::flat_hash_map<Expr, std::shared_ptr<const DFA>>;

struct Replacement {
  const NodeTable& table;
  absl::flat_hash_set<std::uint64_t> hashes;  // covers the table hashes of the map's keys
  const ReplacementMap& map;
  std::uint64_t min_size;
};

// None when nothing inside `expr` is replaced. A replaced node becomes a DFA
// leaf, never structurally equal to what it replaced, so "unchanged" is the
// structural comparison a `Shared` node needs to stay itself.
std::optional<Expr> replace_compiled_subexpressions(const Expr& expr, std::size_t& cursor, const Replacement& r) {
  const std::size_t position = cursor;
  const NodeEntry entry = take_entry(r.table, cursor);
  if (entry.size < r.min_size) {
    cursor = position + entry.size;
    return std::nullopt;
  }
  if (r.hashes.contains(entry.hash)) {
    if (auto it = r.map.find(expr); it != r.map.end()) {
      cursor = position + entry.size;
      return Expr::dfa(it->second);
    }
  }
  auto rebuilt = [&](const Expr& c) { return replace_compiled_subexpressions(c, cursor, r); };
  auto rebuild_items = [&](const std::vector<Expr>& items) -> std::optional<std::vector<Expr>> {
    std::vector<std::optional<Expr>> parts;
    parts.reserve(items.size());
    bool changed = false;
    for (const Expr& item : items) {
      parts.push_back(rebuilt(item));
      changed |= parts.back().has_value();
    }
    if (!changed) return std::nullopt;
    std::vector<Expr> out;
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) out.push_back(parts[i] ? std::move(*parts[i]) : items[i]);
    return out;
  };
  if (const auto* inter = expr.as<Expr::Intersect>()) {
    std::optional<Expr> left = rebuilt(*inter->expr);
    std::optional<Expr> right = rebuilt(*inter->intersect);
    if (!left && !right) return std::nullopt;
    return Expr::intersect(left ? std::move(*left) : *inter->expr, right ? std::move(*right) : *inter->intersect);
  }
  if (const auto* excl = expr.as<Expr::Exclude>()) {
    std::optional<Expr> left = rebuilt(*excl->expr);
    std::optional<Expr> right = rebuilt(*excl->exclude);
    if (!left && !right) return std::nullopt;
    return Expr::exclude(left ? std::move(*left) : *excl->expr, right ? std::move(*right) : *excl->exclude);
  }
  if (const auto* seq = expr.as<Expr::Seq>()) {
    std::optional<std::vector<Expr>> items = rebuild_items(seq->items);
    if (!items) return std::nullopt;
    return Expr::seq(std::move(*items));
  }
  if (const auto* choice = expr.as<Expr::Choice>()) {
    std::optional<std::vector<Expr>> items = rebuild_items(choice->items);
    if (!items) return std::nullopt;
    return Expr::choice(std::move(*items));
  }
  if (const auto* repeat = expr.as<Expr::Repeat>()) {
    std::optional<Expr> body = rebuilt(*repeat->expr);
    if (!body) return std::nullopt;
    return Expr::repeat(std::move(*body), repeat->min, repeat->max);
  }
  if (const auto* shared = expr.as<Expr::Shared>()) return rebuilt(*shared->expr);
  return std::nullopt;
}

struct CompiledEntry {
  std::shared_ptr<const DFA> dfa;
  double compile_ms = 0;
};

}  // namespace

std::optional<std::vector<Expr>> materialize_repeated_subexpression_dfas(std::span<const Expr> exprs) {
  return materialize_repeated_subexpression_dfas(exprs, Settings::read());
}

std::optional<std::vector<Expr>> materialize_repeated_subexpression_dfas(std::span<const Expr> exprs,
                                                                         const Settings& settings) {
  const SharedSubexprSwitches switches = settings.shared_subexpr;
  if (switches.disable) return std::nullopt;
  std::uint64_t total = 0;
  for (const Expr& expr : exprs) total = saturating_add(total, expr_structural_size(expr));
  if (!switches.force && total < switches.min_total_size) return std::nullopt;
  const bool profile = settings.profile_tokenizer_timing;
  if (profile) {
    diag::line("[quenlor/profile][tokenizer] shared_subexpr_scan forced=%s total_size=%llu min_total_size=%llu "
               "min_size=%llu min_occurrences=%llu",
               switches.force ? "true" : "false", static_cast<unsigned long long>(total),
               static_cast<unsigned long long>(switches.min_total_size),
               static_cast<unsigned long long>(switches.min_size),
               static_cast<unsigned long long>(switches.min_occurrences));
  }

  const Clock::time_point start = Clock::now();
  NodeTable table;
  OccurrenceMap occurrences;
  for (const Expr& expr : exprs) scan_all_subexpressions(expr, table, occurrences, switches.min_size);

  Selection sel;
  sel.min_size = switches.min_size;
  for (const auto& [hash, same_hash] : occurrences) {
    for (const SubexpressionCount& entry : same_hash) {
      if (entry.count < switches.min_occurrences || entry.size < switches.min_size) continue;
      if (entry.expr->as<Expr::Dfa>() || expr_contains_group_op(*entry.expr) ||
          expression_contains_large_bounded_repeat(*entry.expr)) {
        continue;
      }
      sel.candidate_hashes.insert(hash);
      sel.candidates.emplace(*entry.expr, entry.count);
    }
  }
  std::size_t cursor = 0;
  for (const Expr& expr : exprs) collect_maximal_repeated_subexpressions_fast(expr, table, cursor, sel);
  if (sel.selected.empty()) return std::nullopt;

  const Clock::time_point compile_start = Clock::now();
  std::vector<CompiledEntry> compiled(sel.selected.size());
  fork_safe::parallel_for(std::size_t{0}, sel.selected.size(), [&](std::size_t i) {
    const Clock::time_point one = Clock::now();
    compiled[i].dfa = std::make_shared<const DFA>(compile_expr_to_dfa(sel.selected[i], settings.automata));
    compiled[i].compile_ms = ms_since(one);
  });
  const double compile_ms = ms_since(compile_start);

  ReplacementMap map;
  for (std::size_t i = 0; i < sel.selected.size(); ++i) {
    const Expr& expr = sel.selected[i];
    const DFA& dfa = *compiled[i].dfa;
    if (settings.profile_tokenizer_timing) {
      auto it = sel.candidates.find(expr);
      diag::line("[quenlor/profile][tokenizer] shared_subexpr_dfa_entry size=%llu occurrences=%llu states=%zu "
                 "transitions=%zu compile_ms=%.3f",
                 static_cast<unsigned long long>(expr_structural_size(expr)),
                 static_cast<unsigned long long>(it == sel.candidates.end() ? 0 : it->second), dfa.num_states(),
                 dfa.transition_count(), compiled[i].compile_ms);
    }
    map.emplace(expr, compiled[i].dfa);
  }
  // Equal expressions hash alike, so the candidates' table hashes cover
  // every node the map holds.
  const Replacement replacement{table, std::move(sel.candidate_hashes), map, switches.min_size};
  std::vector<Expr> out;
  out.reserve(exprs.size());
  cursor = 0;
  for (const Expr& expr : exprs) {
    std::optional<Expr> replaced = replace_compiled_subexpressions(expr, cursor, replacement);
    out.push_back(replaced ? std::move(*replaced) : expr);
  }
  if (profile) {
    diag::line("[quenlor/profile][tokenizer] shared_subexpr_dfas entries=%zu compile_ms=%.3f total_ms=%.3f",
               map.size(), compile_ms, ms_since(start));
  }
  return out;
}

}  // namespace quenlor::lexer
