// ActionRow: the actions of one parser state, per terminal and for the end of
// input (key `kEndOfInput`).
//
// Three forms. Sparse (a `SparseRow` of actions) is the working form of
// construction and optimisation. Default stores the action most terminals
// share plus exceptions (an exception without action means "none"), and
// covers only terminals below its `num_terminals` (never the end of input).
// Indexed, made when a stored table is read back, maps each terminal through
// one byte to an entry. Every change first brings an indexed row (and, where
// it must, a default row) back to the sparse form; lookups never allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quenlor/glr/table/action.h"
#include "quenlor/glr/table/sparse_row.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"

namespace quenlor::glr {

class ActionRow {
 public:
  using Sparse = SparseRow<Action>;
  struct Default {
    Action default_action;
    SparseRow<std::optional<Action>> exceptions;
    std::uint32_t num_terminals = 0;
  };
  struct Indexed {
    std::vector<std::uint8_t> slots;  // terminal -> entry position, 255 = none
    std::uint8_t eof_slot = 255;
    std::vector<std::pair<std::uint32_t, Action>> entries;
  };
  enum class Form : std::uint8_t { Sparse = 0, Default = 1, Indexed = 2 };
  static constexpr std::uint8_t kNoSlot = 255;
  static constexpr std::uint32_t kMaxIndexedTerminal = 0x4000;

  // Yields (terminal, action) in the row's order: the sparse row's iteration
  // order; ascending terminals below num_terminals for Default (skipping
  // explicit no-action exceptions); stored order for Indexed.
  class Iter {
   public:
    using value_type = std::pair<std::uint32_t, const Action*>;
    Iter(const ActionRow* row, bool at_end);
    value_type operator*() const { return current_; }
    Iter& operator++();
    bool operator==(const Iter& o) const { return done_ == o.done_ && (done_ || pos_ == o.pos_); }

   private:
    void settle();
    const ActionRow* row_;
    std::optional<Sparse::const_iterator> sparse_;
    std::size_t pos_ = 0;
    bool done_ = false;
    value_type current_{0, nullptr};
  };

  ActionRow() = default;
  explicit ActionRow(Sparse sparse) : form_(std::move(sparse)) {}
  explicit ActionRow(Default row) : form_(std::move(row)) {}
  explicit ActionRow(Indexed row) : form_(std::move(row)) {}

  // A sparse row from pairs in strictly ascending terminal order.
  static ActionRow from_sorted_entries(std::vector<Sparse::Entry> entries) {
    return ActionRow(Sparse::from_sorted_entries(std::move(entries)));
  }
  // A sparse row; a repeated terminal keeps its last action.
  static ActionRow from_pairs(const std::vector<Sparse::Entry>& pairs) { return ActionRow(Sparse::from_iter(pairs)); }
  // Indexed when 9..254 entries, some non-end terminal, largest terminal
  // below 16384, no repeat and at most one end-of-input entry; otherwise
  // sparse as `from_pairs`.
  static ActionRow from_indexed_entries(std::vector<std::pair<std::uint32_t, Action>> entries);

  Form form() const { return static_cast<Form>(form_.index()); }
  const Sparse* sparse() const { return std::get_if<Sparse>(&form_); }
  const Default* default_form() const { return std::get_if<Default>(&form_); }
  const Indexed* indexed() const { return std::get_if<Indexed>(&form_); }

  const Action* get(std::uint32_t terminal) const;
  Iter begin() const { return Iter(this, false); }
  Iter end() const { return Iter(this, true); }
  // Number of pairs the iteration yields.
  std::size_t entry_count() const;

  // The action the terminal had (as `get` gave it), or none.
  std::optional<Action> insert(std::uint32_t terminal, Action action);
  std::optional<Action> remove(std::uint32_t terminal);
  // Turns a sparse (or indexed) row into the default form when that stores
  // fewer items; `n` is the table's number of terminals.
  void compress_default(std::uint32_t n);
  void expand_default_to_sparse();
  void expand_runtime_rows_to_sparse();
  // Makes the row sparse, then lets `f` change each action in place.
  template <typename F>
  void for_each_value_mut(F&& f) {
    expand_runtime_rows_to_sparse();
    std::get<Sparse>(form_).for_each_mut([&](std::uint32_t, Action& a) { f(a); });
  }

  std::string debug_string() const;

  std::size_t encoded_size() const;
  void write_record(base::RecordWriter& out) const;
  static Expected<ActionRow, std::string> read_record(base::RecordReader& in);

 private:
  std::variant<Sparse, Default, Indexed> form_;
};

void write_action_rows(base::RecordWriter& out, const std::vector<ActionRow>& rows);
Expected<std::vector<ActionRow>, std::string> read_action_rows(base::RecordReader& in);

}  // namespace quenlor::glr
