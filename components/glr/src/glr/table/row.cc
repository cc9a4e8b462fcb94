// Action rows in their three forms and the record forms of every row kind.
//
// The default form is chosen only when it stores fewer items than the sparse
// pairs; lookups and iteration of all forms agree with the sparse row they
// stand for, so every form change is invisible to readers of the table.
#include "quenlor/glr/table/action_row.h"

#include <algorithm>

#include "absl/container/flat_hash_map.h"
#include "glr/table/record_io.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::glr {
namespace {

using record_io::RecordError;

std::size_t value_size(const Action& a) { return a.encoded_size(); }
std::size_t value_size(const std::optional<Action>& a) { return 1 + (a ? a->encoded_size() : 0); }
std::size_t value_size(const GotoTarget&) { return 5; }

void write_value(base::RecordWriter& out, const Action& a) { a.write_record(out); }
void write_value(base::RecordWriter& out, const std::optional<Action>& a) {
  out.u8(a ? 1 : 0);
  if (a) a->write_record(out);
}
void write_value(base::RecordWriter& out, const GotoTarget& g) {
  out.u32(g.target);
  out.u8(g.replace);
}

template <typename V>
V read_value(base::RecordReader& in);
template <>
Action read_value<Action>(base::RecordReader& in) {
  return record_io::read_action(in);
}
template <>
std::optional<Action> read_value<std::optional<Action>>(base::RecordReader& in) {
  if (!record_io::read_option_tag(in)) return std::nullopt;
  return record_io::read_action(in);
}
template <>
GotoTarget read_value<GotoTarget>(base::RecordReader& in) {
  const std::uint32_t target = record_io::read_u32(in);
  return GotoTarget{target, record_io::read_bool(in)};
}

constexpr const char* kDuplicateKey = "duplicate key in GLR sparse row";

template <typename V>
SparseRow<V> read_sparse_row(base::RecordReader& in) {
  const std::uint64_t count = record_io::read_u64(in);
  if (count > SparseRow<V>::kInlineCapacity) {
    typename SparseRow<V>::Large map;
    map.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, (std::size_t{1} << 20) / sizeof(std::pair<std::uint32_t, V>))));
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint32_t key = record_io::read_u32(in);
      map.insert(key, read_value<V>(in));
    }
    if (map.size() != count) throw RecordError{kDuplicateKey};
    return SparseRow<V>::from_hash_map(std::move(map));
  }
  // No writer repeats a key; a repeated one would read one way by lookup and
  // another by iteration, and could not be written back in the simple form.
  std::vector<std::pair<std::uint32_t, V>> pairs;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t key = record_io::read_u32(in);
    for (const auto& p : pairs) {
      if (p.first == key) throw RecordError{kDuplicateKey};
    }
    pairs.emplace_back(key, read_value<V>(in));
  }
  return SparseRow<V>::from_sorted_entries(std::move(pairs));
}

// A table's goto or action rows: their count, then each row's record.
template <typename Row>
void write_rows(base::RecordWriter& out, const std::vector<Row>& rows) {
  out.u64(rows.size());
  for (const Row& row : rows) row.write_record(out);
}

template <typename Row, typename ReadRow>
Expected<std::vector<Row>, std::string> read_rows(base::RecordReader& in, ReadRow read_row) {
  return record_io::catch_record_error([&]() -> std::vector<Row> { return record_io::read_counted(in, read_row); });
}

}  // namespace

template <typename V>
std::size_t SparseRow<V>::encoded_size() const {
  std::size_t n = 8;
  for (const Entry& e : *this) n += 4 + value_size(e.second);
  return n;
}

template <typename V>
void SparseRow<V>::write_record(base::RecordWriter& out) const {
  out.u64(size());
  for_each_in_record_order([&](const Entry& e) {
    out.u32(e.first);
    write_value(out, e.second);
  });
}

template <typename V>
Expected<SparseRow<V>, std::string> SparseRow<V>::read_record(base::RecordReader& in) {
  return record_io::catch_record_error([&] { return read_sparse_row<V>(in); });
}

template class SparseRow<Action>;
template class SparseRow<std::optional<Action>>;
template class SparseRow<GotoTarget>;

void write_goto_rows(base::RecordWriter& out, const std::vector<GotoRow>& rows) { write_rows(out, rows); }

Expected<std::vector<GotoRow>, std::string> read_goto_rows(base::RecordReader& in) {
  return read_rows<GotoRow>(in, read_sparse_row<GotoTarget>);
}

// ---- ActionRow ----

ActionRow::Iter::Iter(const ActionRow* row, bool at_end) : row_(row) {
  if (at_end) {
    done_ = true;
    return;
  }
  if (const Sparse* sparse = row->sparse()) sparse_ = sparse->begin();
  settle();
}

// Moves to the first yieldable pair at or after the current position.
void ActionRow::Iter::settle() {
  switch (row_->form()) {
    case Form::Sparse: {
      const Sparse& sparse = *row_->sparse();
      if (*sparse_ == sparse.end()) {
        done_ = true;
        return;
      }
      current_ = {(*sparse_)->first, &(*sparse_)->second};
      ++pos_;
      return;
    }
    case Form::Default: {
      const Default& d = *row_->default_form();
      while (pos_ < d.num_terminals) {
        const auto t = static_cast<std::uint32_t>(pos_);
        if (const std::optional<Action>* ex = d.exceptions.get(t)) {
          if (ex->has_value()) {
            current_ = {t, &**ex};
            return;
          }
          ++pos_;
          continue;
        }
        current_ = {t, &d.default_action};
        return;
      }
      done_ = true;
      return;
    }
    case Form::Indexed: {
      const Indexed& ix = *row_->indexed();
      if (pos_ >= ix.entries.size()) {
        done_ = true;
        return;
      }
      current_ = {ix.entries[pos_].first, &ix.entries[pos_].second};
      return;
    }
  }
}

ActionRow::Iter& ActionRow::Iter::operator++() {
  if (row_->form() == Form::Sparse) {
    ++*sparse_;
  } else {
    ++pos_;
  }
  settle();
  return *this;
}

std::size_t ActionRow::entry_count() const {
  switch (form()) {
    case Form::Sparse:
      return sparse()->size();
    case Form::Indexed:
      return indexed()->entries.size();
    case Form::Default: {
      const Default& d = *default_form();
      std::size_t n = d.num_terminals;
      for (const auto& [t, ex] : d.exceptions) {
        if (t < d.num_terminals && !ex) --n;
      }
      return n;
    }
  }
  return 0;
}

const Action* ActionRow::get(std::uint32_t terminal) const {
  switch (form()) {
    case Form::Sparse:
      return sparse()->get(terminal);
    case Form::Default: {
      const Default& d = *default_form();
      if (terminal >= d.num_terminals) return nullptr;
      if (const std::optional<Action>* ex = d.exceptions.get(terminal)) return ex->has_value() ? &**ex : nullptr;
      return &d.default_action;
    }
    case Form::Indexed: {
      const Indexed& ix = *indexed();
      std::uint8_t slot;
      if (terminal == kEndOfInput) {
        slot = ix.eof_slot;
      } else if (terminal >= ix.slots.size()) {
        return nullptr;
      } else {
        slot = ix.slots[terminal];
      }
      // A slot read from bytes may point past the entries; it reads as none.
      if (slot == kNoSlot || slot >= ix.entries.size()) return nullptr;
      return &ix.entries[slot].second;
    }
  }
  return nullptr;
}

ActionRow ActionRow::from_indexed_entries(std::vector<std::pair<std::uint32_t, Action>> entries) {
  bool ok = entries.size() >= 9 && entries.size() <= 254;
  std::uint32_t largest = 0;
  bool any_terminal = false;
  std::size_t eof_count = 0;
  if (ok) {
    for (const auto& e : entries) {
      if (e.first == kEndOfInput) {
        ++eof_count;
      } else {
        any_terminal = true;
        largest = std::max(largest, e.first);
      }
    }
    ok = any_terminal && largest < kMaxIndexedTerminal && eof_count <= 1;
  }
  if (ok) {
    Indexed ix;
    ix.slots.assign(largest + 1, kNoSlot);
    for (std::size_t i = 0; i < entries.size() && ok; ++i) {
      const std::uint32_t t = entries[i].first;
      if (t == kEndOfInput) {
        ix.eof_slot = static_cast<std::uint8_t>(i);
      } else if (ix.slots[t] != kNoSlot) {
        ok = false;
      } else {
        ix.slots[t] = static_cast<std::uint8_t>(i);
      }
    }
    if (ok) {
      ix.entries = std::move(entries);
      return ActionRow(std::move(ix));
    }
  }
  return ActionRow(Sparse::from_iter(entries.begin(), entries.end()));
}

void ActionRow::expand_default_to_sparse() {
  const Default* d = default_form();
  if (d == nullptr) return;
  Sparse sparse;
  for (std::uint32_t t = 0; t < d->num_terminals; ++t) {
    if (const std::optional<Action>* ex = d->exceptions.get(t)) {
      if (ex->has_value()) sparse.insert(t, **ex);
    } else {
      sparse.insert(t, d->default_action);
    }
  }
  form_ = std::move(sparse);
}

void ActionRow::expand_runtime_rows_to_sparse() {
  if (form() == Form::Default) {
    expand_default_to_sparse();
  } else if (const Indexed* ix = indexed()) {
    Sparse sparse;
    for (const auto& [t, a] : ix->entries) sparse.insert(t, a);
    form_ = std::move(sparse);
  }
}

std::optional<Action> ActionRow::insert(std::uint32_t terminal, Action action) {
  if (form() == Form::Indexed) expand_runtime_rows_to_sparse();
  if (Default* d = std::get_if<Default>(&form_)) {
    if (terminal < d->num_terminals) {
      std::optional<Action> previous;
      if (const Action* current = get(terminal)) previous = *current;
      if (action == d->default_action) {
        d->exceptions.remove(terminal);
      } else {
        d->exceptions.insert(terminal, std::optional<Action>(std::move(action)));
      }
      return previous;
    }
    expand_default_to_sparse();
  }
  Sparse* sparse = std::get_if<Sparse>(&form_);
  QUENLOR_INVARIANT(sparse != nullptr, "internal error: entered unreachable code: indexed row should have been expanded");
  return sparse->insert(terminal, std::move(action));
}

std::optional<Action> ActionRow::remove(std::uint32_t terminal) {
  if (form() == Form::Indexed) expand_runtime_rows_to_sparse();
  if (Default* d = std::get_if<Default>(&form_)) {
    if (terminal < d->num_terminals) {
      if (std::optional<Action>* ex = d->exceptions.get_mut(terminal)) {
        if (!ex->has_value()) return std::nullopt;
        std::optional<Action> old = std::move(*ex);
        *ex = std::nullopt;
        return old;
      }
      d->exceptions.insert(terminal, std::nullopt);
      return d->default_action;
    }
    std::optional<std::optional<Action>> removed = d->exceptions.remove(terminal);
    if (removed && removed->has_value()) return std::move(**removed);
    return std::nullopt;
  }
  Sparse* sparse = std::get_if<Sparse>(&form_);
  QUENLOR_INVARIANT(sparse != nullptr, "internal error: entered unreachable code: indexed row should have been expanded");
  return sparse->remove(terminal);
}

void ActionRow::compress_default(std::uint32_t n) {
  if (form() == Form::Indexed) expand_runtime_rows_to_sparse();
  const Sparse* sparse = this->sparse();
  if (sparse == nullptr) return;
  const std::size_t e = sparse->size();
  if (n == 0 || e == 0 || e <= (static_cast<std::size_t>(n) + 1) / 2) return;
  // Count per distinct action in first-appearance order; ties for the
  // highest count go to the action met first, the same in every run.
  struct HashPtr {
    std::size_t operator()(const Action* a) const { return a->hash(); }
  };
  struct EqPtr {
    bool operator()(const Action* a, const Action* b) const { return *a == *b; }
  };
  absl::flat_hash_map<const Action*, std::size_t, HashPtr, EqPtr> index;
  std::vector<std::pair<const Action*, std::size_t>> counts;
  for (const auto& [t, a] : *sparse) {
    if (t >= n) return;
    auto [it, inserted] = index.try_emplace(&a, counts.size());
    if (inserted) counts.emplace_back(&a, 0);
    ++counts[it->second].second;
  }
  if (e > n) return;
  std::size_t best = 0;
  for (std::size_t i = 1; i < counts.size(); ++i) {
    if (counts[i].second > counts[best].second) best = i;
  }
  const std::size_t c = counts[best].second;
  if (!((n - c) + 1 < e)) return;
  Default d;
  d.default_action = *counts[best].first;
  d.num_terminals = n;
  for (std::uint32_t t = 0; t < n; ++t) {
    const Action* a = sparse->get(t);
    if (a == nullptr) {
      d.exceptions.insert(t, std::nullopt);
    } else if (!(*a == d.default_action)) {
      d.exceptions.insert(t, *a);
    }
  }
  form_ = std::move(d);
}

std::string ActionRow::debug_string() const {
  auto pairs_text = [](const auto& row, auto&& value_text) {
    std::string out = std::string(row.form_name()) + "([";
    bool first = true;
    for (const auto& [k, v] : row) {
      if (!first) out += ", ";
      first = false;
      out += "(" + std::to_string(k) + ", " + value_text(v) + ")";
    }
    return out + "])";
  };
  switch (form()) {
    case Form::Sparse:
      return "Sparse(" + pairs_text(*sparse(), [](const Action& a) { return a.debug_string(); }) + ")";
    case Form::Default: {
      const Default& d = *default_form();
      return "Default { default: " + d.default_action.debug_string() + ", exceptions: " +
             pairs_text(d.exceptions,
                        [](const std::optional<Action>& a) {
                          return a ? "Some(" + a->debug_string() + ")" : std::string("None");
                        }) +
             ", num_terminals: " + std::to_string(d.num_terminals) + " }";
    }
    case Form::Indexed: {
      const Indexed& ix = *indexed();
      std::string out = "Indexed { slots: [";
      for (std::size_t i = 0; i < ix.slots.size(); ++i) out += (i ? ", " : "") + std::to_string(ix.slots[i]);
      out += "], eof_slot: " + std::to_string(ix.eof_slot) + ", entries: [";
      for (std::size_t i = 0; i < ix.entries.size(); ++i) {
        out += (i ? ", (" : "(") + std::to_string(ix.entries[i].first) + ", " + ix.entries[i].second.debug_string() + ")";
      }
      return out + "] }";
    }
  }
  return {};
}

std::size_t ActionRow::encoded_size() const {
  switch (form()) {
    case Form::Sparse:
      return 4 + sparse()->encoded_size();
    case Form::Default: {
      const Default& d = *default_form();
      return 4 + d.default_action.encoded_size() + d.exceptions.encoded_size() + 4;
    }
    case Form::Indexed: {
      const Indexed& ix = *indexed();
      std::size_t n = 4 + 8 + ix.slots.size() + 1 + 8;
      for (const auto& e : ix.entries) n += 4 + e.second.encoded_size();
      return n;
    }
  }
  return 0;
}

void ActionRow::write_record(base::RecordWriter& out) const {
  out.u32(static_cast<std::uint32_t>(form_.index()));
  switch (form()) {
    case Form::Sparse:
      sparse()->write_record(out);
      return;
    case Form::Default: {
      const Default& d = *default_form();
      d.default_action.write_record(out);
      d.exceptions.write_record(out);
      out.u32(d.num_terminals);
      return;
    }
    case Form::Indexed: {
      const Indexed& ix = *indexed();
      out.u64(ix.slots.size());
      for (std::uint8_t s : ix.slots) out.u8(s);
      out.u8(ix.eof_slot);
      out.u64(ix.entries.size());
      for (const auto& [t, a] : ix.entries) {
        out.u32(t);
        a.write_record(out);
      }
      return;
    }
  }
}

namespace {

// Lookups go by slot and iteration by entry, so each entry's terminal must
// slot to it and no slot may name another entry: then both read the same
// pairs and the row writes back in any form.
void check_indexed_slots(const ActionRow::Indexed& ix) {
  const auto slot_of = [&](std::uint32_t t) {
    if (t == kEndOfInput) return ix.eof_slot;
    return t < ix.slots.size() ? ix.slots[t] : ActionRow::kNoSlot;
  };
  // Past 254 entries an entry's index could equal the no-slot byte.
  if (ix.entries.size() >= ActionRow::kNoSlot) throw RecordError{"inconsistent slots in indexed GLR action row"};
  std::size_t slotted = ix.eof_slot == ActionRow::kNoSlot ? 0 : 1;
  for (std::uint8_t s : ix.slots) slotted += s == ActionRow::kNoSlot ? 0 : 1;
  if (slotted != ix.entries.size()) throw RecordError{"inconsistent slots in indexed GLR action row"};
  for (std::size_t i = 0; i < ix.entries.size(); ++i) {
    if (slot_of(ix.entries[i].first) != i) throw RecordError{"inconsistent slots in indexed GLR action row"};
  }
}

ActionRow read_action_row(base::RecordReader& in) {
  switch (record_io::read_variant(in, 3)) {
    case 0:
      return ActionRow(read_sparse_row<Action>(in));
    case 1: {
      ActionRow::Default d;
      d.default_action = record_io::read_action(in);
      d.exceptions = read_sparse_row<std::optional<Action>>(in);
      d.num_terminals = record_io::read_u32(in);
      return ActionRow(std::move(d));
    }
    default: {
      ActionRow::Indexed ix;
      const std::uint64_t slots = record_io::read_u64(in);
      if (slots > in.remaining()) throw RecordError{base::RecordReader::UNEXPECTED_END};
      ix.slots.reserve(static_cast<std::size_t>(slots));
      for (std::uint64_t i = 0; i < slots; ++i) ix.slots.push_back(record_io::read_u8(in));
      ix.eof_slot = record_io::read_u8(in);
      const std::uint64_t count = record_io::read_u64(in);
      record_io::reserve_bounded(ix.entries, count);
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint32_t t = record_io::read_u32(in);
        ix.entries.emplace_back(t, record_io::read_action(in));
      }
      check_indexed_slots(ix);
      return ActionRow(std::move(ix));
    }
  }
}

}  // namespace

Expected<ActionRow, std::string> ActionRow::read_record(base::RecordReader& in) {
  return record_io::catch_record_error([&] { return read_action_row(in); });
}

void write_action_rows(base::RecordWriter& out, const std::vector<ActionRow>& rows) { write_rows(out, rows); }

Expected<std::vector<ActionRow>, std::string> read_action_rows(base::RecordReader& in) {
  return read_rows<ActionRow>(in, read_action_row);
}

}  // namespace quenlor::glr
