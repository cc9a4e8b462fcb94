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
#include <utility>
#include <vector>

#include "quenlor/glr/analysis/analyzed_grammar.h"

namespace quenlor::glr::detail {

// What a memo knows of one nonterminal's expansion: nothing yet, that it is
// too long, or its symbols (valid until the memo next remembers one).
struct Remembered {
  bool known = false;
  bool too_long = false;
  std::span<const grammar::Symbol> symbols;
};

// The caller's FlattenMemo seen through the memo interface.
class MapMemo {
 public:
  explicit MapMemo(FlattenMemo& memo) : memo_(memo) {}
  Remembered find(std::uint32_t nt) const {
    const auto it = memo_.find(nt);
    if (it == memo_.end()) return {};
    if (!it->second) return {true, true, {}};
    return {true, false, *it->second};
  }
  void remember(std::uint32_t nt, std::vector<grammar::Symbol> symbols) { memo_[nt] = std::move(symbols); }
  void remember_too_long(std::uint32_t nt) { memo_[nt] = std::nullopt; }

 private:
  FlattenMemo& memo_;
};

// A memo by nonterminal id below `ids`, every expansion in one arena: for
// a caller that flattens hundreds of thousands of nonterminals, one map
// entry and one vector each cost more than the flattening.
class DenseMemo {
 public:
  explicit DenseMemo(std::size_t ids) : first_(ids, kUnknown), length_(ids, 0) {}
  Remembered find(std::uint32_t nt) const {
    if (nt >= first_.size() || first_[nt] == kUnknown) return {};
    if (first_[nt] == kTooLong) return {true, true, {}};
    return {true, false, std::span<const grammar::Symbol>(arena_.data() + first_[nt], length_[nt])};
  }
  void remember(std::uint32_t nt, const std::vector<grammar::Symbol>& symbols) {
    first_[nt] = arena_.size();
    length_[nt] = static_cast<std::uint32_t>(symbols.size());
    arena_.insert(arena_.end(), symbols.begin(), symbols.end());
  }
  void remember_too_long(std::uint32_t nt) { first_[nt] = kTooLong; }
  std::size_t held_symbols() const { return arena_.size(); }

 private:
  static constexpr std::size_t kUnknown = ~std::size_t{0};
  static constexpr std::size_t kTooLong = kUnknown - 1;
  std::vector<grammar::Symbol> arena_;
  std::vector<std::size_t> first_;
  std::vector<std::uint32_t> length_;
};

// `definition(nt)` gives the right side of an expandable nonterminal, or
// nullptr when `nt` is not expanded. Every nonterminal `definition` expands
// must lie below a DenseMemo's `ids`.
template <typename Definition, typename Memo = MapMemo>
class RhsFlattener {
 public:
  RhsFlattener(Definition definition, Memo memo) : definition_(definition), memo_(std::move(memo)) {}

  const Memo& memo() const { return memo_; }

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
    if (const Remembered known = memo_.find(s.id); known.known) {
      if (!known.too_long && dst.size() + known.symbols.size() <= kFlattenMaxSymbols) {
        dst.insert(dst.end(), known.symbols.begin(), known.symbols.end());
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
        memo_.remember_too_long(done.nt);
        dst.push_back(grammar::Symbol::nonterminal(done.nt));
      } else {
        dst.insert(dst.end(), done.fresh.begin(), done.fresh.end());
        memo_.remember(done.nt, std::move(done.fresh));
      }
    }
  }

  Definition definition_;
  Memo memo_;
  std::vector<Frame> stack_;
};

}  // namespace quenlor::glr::detail
