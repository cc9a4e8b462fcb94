// The flattening of a right-hand side shared by rule deduplication and
// nonterminal merging: every expandable nonterminal (one fixed right side,
// never reaching itself) is replaced by its expansion, each expansion computed
// once into the caller's memo and bounded at 4096 symbols.
//
// Nested expansions are walked with an explicit stack, so a long chain of
// single productions costs heap, not call depth.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quenlor/glr/analysis/analyzed_grammar.h"

namespace quenlor::glr::detail {

// `definition(nt)` gives the right side of an expandable nonterminal, or
// nullptr when `nt` is not expanded.
template <typename Definition>
class RhsFlattener {
 public:
  RhsFlattener(Definition definition, FlattenMemo& memo) : definition_(definition), memo_(memo) {}

  // The flattening of `rhs`, or an unchanged copy once it passes the bound.
  std::vector<grammar::Symbol> flatten(std::span<const grammar::Symbol> rhs) {
    std::vector<grammar::Symbol> out;
    for (const grammar::Symbol& s : rhs) {
      flatten_symbol(s, out);
      if (out.size() > kFlattenMaxSymbols) return std::vector<grammar::Symbol>(rhs.begin(), rhs.end());
    }
    return out;
  }

 private:
  struct Frame {
    std::uint32_t nt;
    std::vector<grammar::Symbol> fresh;
    std::size_t next = 0;
  };

  // Appends what is known at once; returns true when `s` needs a fresh
  // expansion (a frame was pushed).
  bool emit(const grammar::Symbol& s, std::vector<grammar::Symbol>& dst) {
    if (s.is_terminal() || definition_(s.id) == nullptr) {
      dst.push_back(s);
      return false;
    }
    if (auto it = memo_.find(s.id); it != memo_.end()) {
      if (it->second && dst.size() + it->second->size() <= kFlattenMaxSymbols) {
        dst.insert(dst.end(), it->second->begin(), it->second->end());
      } else {
        dst.push_back(s);
      }
      return false;
    }
    stack_.push_back(Frame{s.id, {}, 0});
    return true;
  }

  void flatten_symbol(const grammar::Symbol& s, std::vector<grammar::Symbol>& out) {
    if (!emit(s, out)) return;
    while (!stack_.empty()) {
      const std::size_t top = stack_.size() - 1;
      const std::vector<grammar::Symbol>& def = *definition_(stack_[top].nt);
      const bool too_long = stack_[top].fresh.size() > kFlattenMaxSymbols;
      if (!too_long && stack_[top].next < def.size()) {
        const grammar::Symbol next = def[stack_[top].next++];
        emit(next, stack_[top].fresh);
        continue;
      }
      Frame done = std::move(stack_.back());
      stack_.pop_back();
      std::vector<grammar::Symbol>& dst = stack_.empty() ? out : stack_.back().fresh;
      if (too_long) {
        memo_[done.nt] = std::nullopt;
        dst.push_back(grammar::Symbol::nonterminal(done.nt));
      } else {
        dst.insert(dst.end(), done.fresh.begin(), done.fresh.end());
        memo_[done.nt] = std::move(done.fresh);
      }
    }
  }

  Definition definition_;
  FlattenMemo& memo_;
  std::vector<Frame> stack_;
};

}  // namespace quenlor::glr::detail
