// The byte columns of one flat transition table, classed once for the
// builds of a family: the table's 256-byte classes from its flat-transition
// cache, restricted to each build's input bytes.
//
// Two bytes share a class exactly when their columns (the targets of every
// state on that byte) are equal, so the classes of any set of bytes are the
// whole table's classes restricted to it. The cache is the compile's when
// the compile hands its cell (the eager possible matches fill it beside the
// terminal lane), else this value's own, filled by the first build that
// asks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"

namespace quenlor::terminal_dwa {

class FlatColumnClasses {
 public:
  // `flat` is `tokenizer`'s table and `compile`, when given, the compile's
  // cache cell over that very table; the tokenizer and the cell must
  // outlive this value.
  FlatColumnClasses(const lexer::Tokenizer& tokenizer, SharedFlatTable flat,
                    const FlatTransitionCacheCell* compile = nullptr);

  // Whether this value classes the columns of `flat` (the same table, not
  // merely an equal one).
  bool describes(std::span<const std::uint32_t> flat) const {
    return flat.data() == flat_->data() && flat.size() == flat_->size();
  }

  // Per byte of `bytes` (distinct), the position in `bytes` of the first
  // byte of its class. Safe to call from several threads.
  std::vector<std::uint32_t> first_of_class(std::span<const std::uint8_t> bytes) const;

 private:
  const lexer::Tokenizer& tokenizer_;
  SharedFlatTable flat_;
  const FlatTransitionCacheCell* compile_;
  FlatTransitionCacheCell own_;
};

}  // namespace quenlor::terminal_dwa
