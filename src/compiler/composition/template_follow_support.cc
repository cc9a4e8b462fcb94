// Disallowed follows of scoped template programs: the tops each program can
// leave, by a depth-first search over its support graph (POP, READ and PUSH
// layers with their links), then per ordinary program the programs none of
// whose admitted tops it can leave, after closing its tops over the control
// programs.
#include "compiler/composition/template_follow_support.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "quenlor/invariant/invariant.h"

namespace quenlor::compiler::template_follow_support {

namespace {

using parser_dwa::templates::CommitTemplateDfas;
using parser_dwa::templates::DFA;
using parser_dwa::templates::TopClass;
using runtime::parser_backend::ScopedProgram;

// The symbols a program can leave on top, in the composed coordinate;
// nothing when any symbol may be there.
using Tops = std::optional<std::set<std::uint64_t>>;

enum Kind : std::uint8_t { kPop = 0, kRead = 1, kPush = 2, kPushed = 3 };

const DFA kNoLayer{{}, 0};

std::optional<std::uint32_t> link_at(const std::vector<std::optional<std::uint32_t>>& links, std::uint32_t node) {
  return node < links.size() ? links[node] : std::nullopt;
}

class TopSearch {
 public:
  explicit TopSearch(std::uint64_t& budget) : budget_(budget) {}

  Expected<Tops, std::string> tops(const ScopedProgram& program) {
    auto searched = search(program.source.get());
    if (!searched) return searched;
    if (program.append_push) return Tops{std::set<std::uint64_t>{*program.append_push}};
    if (!*searched) return searched;
    std::set<std::uint64_t> moved;
    for (const std::uint64_t s : **searched) moved.insert(s + program.offset);
    return Tops{std::move(moved)};
  }

 private:
  Expected<Tops, std::string> search(const CommitTemplateDfas* source) {
    const DFA& pop = source ? source->pop : kNoLayer;
    const DFA& read = source ? source->read : kNoLayer;
    const DFA& push = source ? source->push : kNoLayer;
    auto layer = [&](Kind kind) -> const DFA& { return kind == kPop ? pop : kind == kRead ? read : push; };
    std::vector<bool> seen[4] = {std::vector<bool>(pop.states.size()), std::vector<bool>(read.states.size()),
                                 std::vector<bool>(push.states.size()), std::vector<bool>(push.states.size())};
    std::set<std::uint64_t> symbols;
    std::vector<std::pair<Kind, std::uint32_t>> stack{{kPop, pop.start_state}};
    while (!stack.empty()) {
      if (budget_ == 0) return Tops{};
      const auto [kind, node] = stack.back();
      stack.pop_back();
      --budget_;
      const DFA& dfa = layer(kind);
      if (node >= dfa.states.size()) return Unexpected(std::string("template support state leaves its graph"));
      if (seen[kind][node]) continue;
      seen[kind][node] = true;
      const auto& state = dfa.states[node];
      if (kind != kPushed && state.is_accepting) return Tops{};
      const std::uint64_t edges = state.transitions.size();
      if (budget_ < edges) {
        budget_ = 0;
        return Tops{};
      }
      budget_ -= edges;
      switch (kind) {
        case kPop:
          if (const auto r = link_at(source->pop_to_read, node)) stack.emplace_back(kRead, *r);
          if (const auto p = link_at(source->pop_to_push, node)) stack.emplace_back(kPush, *p);
          for (const auto& [label, target] : state.transitions) stack.emplace_back(kPop, target);
          break;
        case kRead:
          if (const auto p = link_at(source->read_to_push, node)) stack.emplace_back(kPush, *p);
          for (const auto& [label, target] : state.transitions) stack.emplace_back(kRead, target);
          break;
        case kPush:
        case kPushed:
          for (const auto& [label, target] : state.transitions) {
            if (label >= 0) return Unexpected(std::string("PUSH support has a non-PUSH label"));
            if (target >= push.states.size()) return Unexpected(std::string("PUSH support edge leaves its graph"));
            if (push.states[target].is_accepting) symbols.insert(static_cast<std::uint32_t>(label) & 0x7FFFFFFFu);
            stack.emplace_back(kPushed, target);
          }
          break;
      }
    }
    return Tops{std::move(symbols)};
  }

  std::uint64_t& budget_;
};

// Whether some symbol of `tops` lies in the program's range with a top
// class other than rejected.
bool admits(const ScopedProgram& program, const std::set<std::uint64_t>& tops) {
  QUENLOR_INVARIANT(program.domain != nullptr, "scoped program without admission domain");
  const std::uint64_t end = std::uint64_t{program.offset} + program.symbols;
  for (auto it = tops.lower_bound(program.offset); it != tops.end() && *it < end; ++it) {
    if (program.domain->classify_top(static_cast<std::uint32_t>(*it - program.offset)) != TopClass::kRejected) {
      return true;
    }
  }
  return false;
}

}  // namespace

Expected<DisallowedRows, std::string> disallowed_scoped(std::span<const ScopedProgram> programs, std::size_t ordinary,
                                                        std::uint64_t budget) {
  if (programs.size() < ordinary) return Unexpected(std::string("invalid ordinary/control split"));
  std::vector<Tops> tops;
  tops.reserve(programs.size());
  TopSearch search(budget);
  for (const ScopedProgram& program : programs) {
    auto found = search.tops(program);
    if (!found) return Unexpected(std::move(found).error());
    tops.push_back(std::move(*found));
  }

  DisallowedRows rows(ordinary);
  // Charges |S| + 1 for one admission test; false when the budget cannot.
  auto charge = [&](std::size_t size) {
    if (budget < size + 1) return false;
    budget -= size + 1;
    return true;
  };
  for (std::size_t m = 0; m < ordinary; ++m) {
    if (!tops[m]) continue;
    std::set<std::uint64_t> reach = *tops[m];
    bool closed = true;
    for (std::size_t before = reach.size() + 1; closed && before != reach.size() && programs.size() > ordinary;) {
      before = reach.size();
      for (std::size_t i = ordinary; i < programs.size(); ++i) {
        if (!charge(reach.size())) {
          budget = 0;
          closed = false;
          break;
        }
        if (!admits(programs[i], reach)) continue;
        if (!tops[i]) {
          closed = false;
          break;
        }
        reach.insert(tops[i]->begin(), tops[i]->end());
      }
    }
    if (!closed) continue;
    for (std::size_t j = 0; j < ordinary; ++j) {
      if (!charge(reach.size())) return rows;
      if (!admits(programs[j], reach)) rows[m].push_back(static_cast<std::uint32_t>(j));
    }
  }
  return rows;
}

std::map<std::uint32_t, base::BitSet> rows_as_disallowed_follows(const DisallowedRows& rows, std::uint32_t terminals) {
  std::map<std::uint32_t, base::BitSet> out;
  for (std::size_t i = 0; i < rows.size() && i < terminals; ++i) {
    base::BitSet row = base::BitSet::from_sparse_u32(terminals, rows[i]);
    if (!row.is_empty()) out.emplace(static_cast<std::uint32_t>(i), std::move(row));
  }
  return out;
}

}  // namespace quenlor::compiler::template_follow_support
