// The accumulator of the parser's stack graphs: the alternative
// `TerminalsDisallowed` records under which one stack is alive.
//
// Two parses can reach one stack in one tokenizer state with different
// records ("this lexeme must not end as t"). The stack lives on while either
// parse's record lets it, so the records are kept side by side rather than
// united: uniting them would let the larger record kill the parse the smaller
// one keeps alive. Where one record holds another, the larger can only ever
// kill the stack earlier (every rule that carries a record over bytes acts
// on each pair alone), so only the ⊆-minimal records are kept. A stack dies
// when all its records die.
//
// Records are kept sorted by their pair lists, so equal sets have one form
// whatever their history; the common value, one record, lives inline. The
// default value is the single empty record: a stack with no guard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "quenlor/glr/gss/terminals_disallowed.h"

namespace quenlor::glr {

class DisallowAlternatives {
 public:
  // The single empty record.
  DisallowAlternatives() : records_(1) {}
  // One record: the stack lives unless that record kills it.
  DisallowAlternatives(TerminalsDisallowed record) { records_.push_back(std::move(record)); }  // NOLINT
  // The ⊆-minimal records of a non-empty list, in canonical order. Raises a
  // resource-limit error beyond QUENLOR_GLR_MAX_ACCUMULATOR_ALTERNATIVES.
  static DisallowAlternatives from_records(std::vector<TerminalsDisallowed> records);

  // Ascending by pair list; never empty; no record holds another.
  std::span<const TerminalsDisallowed> records() const { return records_; }
  std::size_t size() const { return records_.size(); }
  // Whether the only record is empty (the stack carries no guard).
  bool is_unguarded() const { return records_.size() == 1 && records_[0].kind() == TerminalsDisallowed::Kind::Empty; }

  // Each record replaced by f(record); records mapped to none die. None when
  // every record dies.
  template <typename F>
  std::optional<DisallowAlternatives> map_records(F&& f) const {
    if (records_.size() == 1) {
      std::optional<TerminalsDisallowed> only = f(records_[0]);
      if (!only) return std::nullopt;
      return DisallowAlternatives(std::move(*only));
    }
    std::vector<TerminalsDisallowed> kept;
    kept.reserve(records_.size());
    for (const TerminalsDisallowed& record : records_) {
      if (std::optional<TerminalsDisallowed> next = f(record)) kept.push_back(std::move(*next));
    }
    if (kept.empty()) return std::nullopt;
    return from_records(std::move(kept));
  }

  // The accumulator operations of the graph-structured stack: `merge` keeps
  // the minimal records of both sides; `subsumes` is true when every record
  // of other holds one of this value, so that the merge would be this value.
  DisallowAlternatives merge(const DisallowAlternatives& other) const;
  bool subsumes(const DisallowAlternatives& other) const;
  std::size_t hash() const;

  friend bool operator==(const DisallowAlternatives& a, const DisallowAlternatives& b) {
    return a.records_ == b.records_;
  }
  template <typename H>
  friend H AbslHashValue(H h, const DisallowAlternatives& value) {
    return H::combine(std::move(h), value.hash());
  }

 private:
  absl::InlinedVector<TerminalsDisallowed, 1> records_;
};

// Total order of records by their ascending pair lists (shorter first on a
// common prefix); the canonical order of alternatives.
bool record_less(const TerminalsDisallowed& a, const TerminalsDisallowed& b);

std::uint64_t max_accumulator_alternatives();

}  // namespace quenlor::glr
