// SparseRow: the u32-keyed map every parse-table row rests on (action rows in
// sparse form, the exceptions of default-form rows, goto rows).
//
// Small contents stay in a short list of up to 8 pairs (linear scan; the
// first pair with a key wins), contents built from sorted data in a sorted
// vector (binary search), large ones in the deterministic hash table of
// `IntMap`. The only change of form an operation makes is Inline -> Large on
// the 9th distinct key; removal never changes the form. Lookups allocate
// nothing. A row owns its pairs; copying copies every value and keeps the
// form (and, for Large, the iteration order).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "quenlor/glr/table/action.h"
#include "quenlor/glr/table/int_map.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"

namespace quenlor::glr {

template <typename V>
class SparseRow {
 public:
  using Entry = std::pair<std::uint32_t, V>;
  static constexpr std::size_t kInlineCapacity = 8;
  // Pairs the Inline form keeps inside the row itself, the rest of its up
  // to 8 on the heap: a table holds one action and one goto row per state,
  // most of them with a pair or two, and eight inline actions made every
  // row 664 bytes.
  static constexpr std::size_t kInlineStored = std::max<std::size_t>(1, 64 / sizeof(Entry));
  using InlineList = absl::InlinedVector<Entry, kInlineStored>;
  using SortedList = std::vector<Entry>;
  using Large = IntMap<std::uint32_t, V>;
  enum class Form : std::uint8_t { Inline, Sorted, Large };

  class const_iterator {
   public:
    const_iterator(const Entry* p, typename Large::const_iterator it, bool large) : p_(p), it_(it), large_(large) {}
    const Entry& operator*() const { return large_ ? *it_ : *p_; }
    const Entry* operator->() const { return &**this; }
    const_iterator& operator++() {
      if (large_) {
        ++it_;
      } else {
        ++p_;
      }
      return *this;
    }
    bool operator==(const const_iterator& o) const { return large_ ? it_ == o.it_ : p_ == o.p_; }

   private:
    const Entry* p_;
    typename Large::const_iterator it_;
    bool large_;
  };

  SparseRow() = default;

  Form form() const { return static_cast<Form>(data_.index()); }
  const char* form_name() const {
    switch (form()) {
      case Form::Inline:
        return "Inline";
      case Form::Sorted:
        return "Sorted";
      default:
        return "Large";
    }
  }

  std::size_t size() const {
    return std::visit([](const auto& d) { return static_cast<std::size_t>(d.size()); }, data_);
  }
  bool empty() const { return size() == 0; }

  const V* get(std::uint32_t key) const {
    switch (form()) {
      case Form::Inline:
        for (const Entry& e : std::get<InlineList>(data_)) {
          if (e.first == key) return &e.second;
        }
        return nullptr;
      case Form::Sorted: {
        const auto& list = std::get<SortedList>(data_);
        auto it = std::lower_bound(list.begin(), list.end(), key,
                                   [](const Entry& e, std::uint32_t k) { return e.first < k; });
        return (it != list.end() && it->first == key) ? &it->second : nullptr;
      }
      default:
        return std::get<Large>(data_).find(key);
    }
  }

  V* get_mut(std::uint32_t key) { return const_cast<V*>(get(key)); }

  // Sets the value of `key`; returns the value it replaced.
  std::optional<V> insert(std::uint32_t key, V value) {
    switch (form()) {
      case Form::Inline: {
        auto& list = std::get<InlineList>(data_);
        for (Entry& e : list) {
          if (e.first == key) {
            std::optional<V> old(std::move(e.second));
            e.second = std::move(value);
            return old;
          }
        }
        if (list.size() < kInlineCapacity) {
          list.emplace_back(key, std::move(value));
          return std::nullopt;
        }
        Large large;
        large.reserve(list.size() + 1);
        for (Entry& e : list) large.insert(e.first, std::move(e.second));
        large.insert(key, std::move(value));
        data_ = std::move(large);
        return std::nullopt;
      }
      case Form::Sorted: {
        auto& list = std::get<SortedList>(data_);
        auto it = std::lower_bound(list.begin(), list.end(), key,
                                   [](const Entry& e, std::uint32_t k) { return e.first < k; });
        if (it != list.end() && it->first == key) {
          std::optional<V> old(std::move(it->second));
          it->second = std::move(value);
          return old;
        }
        list.insert(it, Entry(key, std::move(value)));
        return std::nullopt;
      }
      default:
        return std::get<Large>(data_).insert(key, std::move(value));
    }
  }

  std::optional<V> remove(std::uint32_t key) {
    switch (form()) {
      case Form::Inline: {
        auto& list = std::get<InlineList>(data_);
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (list[i].first != key) continue;
          std::optional<V> old(std::move(list[i].second));
          if (i + 1 != list.size()) list[i] = std::move(list.back());
          list.pop_back();
          return old;
        }
        return std::nullopt;
      }
      case Form::Sorted: {
        auto& list = std::get<SortedList>(data_);
        auto it = std::lower_bound(list.begin(), list.end(), key,
                                   [](const Entry& e, std::uint32_t k) { return e.first < k; });
        if (it == list.end() || it->first != key) return std::nullopt;
        std::optional<V> old(std::move(it->second));
        list.erase(it);
        return old;
      }
      default:
        return std::get<Large>(data_).remove(key);
    }
  }

  const_iterator begin() const {
    switch (form()) {
      case Form::Inline:
        return const_iterator(std::get<InlineList>(data_).data(), kNoLarge().begin(), false);
      case Form::Sorted:
        return const_iterator(std::get<SortedList>(data_).data(), kNoLarge().begin(), false);
      default:
        return const_iterator(nullptr, std::get<Large>(data_).begin(), true);
    }
  }
  const_iterator end() const {
    switch (form()) {
      case Form::Inline: {
        const auto& l = std::get<InlineList>(data_);
        return const_iterator(l.data() + l.size(), kNoLarge().begin(), false);
      }
      case Form::Sorted: {
        const auto& l = std::get<SortedList>(data_);
        return const_iterator(l.data() + l.size(), kNoLarge().begin(), false);
      }
      default:
        return const_iterator(nullptr, std::get<Large>(data_).end(), true);
    }
  }

  // Visits every pair in iteration order with a mutable value.
  template <typename F>
  void for_each_mut(F&& f) {
    switch (form()) {
      case Form::Inline:
        for (Entry& e : std::get<InlineList>(data_)) f(e.first, e.second);
        return;
      case Form::Sorted:
        for (Entry& e : std::get<SortedList>(data_)) f(e.first, e.second);
        return;
      default:
        std::get<Large>(data_).for_each_mut(f);
    }
  }

  // An empty Inline row, then `insert` of each pair: a repeated key keeps
  // its last value; more than 8 distinct keys make the row Large.
  template <typename It>
  static SparseRow from_iter(It first, It last) {
    SparseRow row;
    for (; first != last; ++first) row.insert(first->first, first->second);
    return row;
  }
  static SparseRow from_iter(const std::vector<Entry>& pairs) { return from_iter(pairs.begin(), pairs.end()); }

  // Up to 8 pairs: Inline in the map's iteration order; more: Large, holding
  // the map itself.
  static SparseRow from_hash_map(Large map) {
    SparseRow row;
    if (map.size() <= kInlineCapacity) {
      auto& list = std::get<InlineList>(row.data_);
      list.reserve(map.size());
      for (const Entry& e : map) list.push_back(e);
    } else {
      row.data_ = std::move(map);
    }
    return row;
  }

  // Pairs in strictly ascending key order: Sorted above 8 pairs (the vector
  // is taken over), Inline otherwise.
  static SparseRow from_sorted_entries(std::vector<Entry> entries) {
    SparseRow row;
    if (entries.size() > kInlineCapacity) {
      row.data_ = std::move(entries);
    } else {
      auto& list = std::get<InlineList>(row.data_);
      list.reserve(entries.size());
      for (Entry& e : entries) list.push_back(std::move(e));
    }
    return row;
  }

  // Content equality whatever the forms.
  friend bool operator==(const SparseRow& a, const SparseRow& b) {
    if (a.size() != b.size()) return false;
    for (const Entry& e : a) {
      const V* other = b.get(e.first);
      if (other == nullptr || !(*other == e.second)) return false;
    }
    return true;
  }

  // Visits the pairs in record order: iteration order, except that a Large
  // row goes by ascending key. A Large row's bucket order follows its
  // insertion history, which a row read back does not share; by key, a
  // loaded table writes the bytes it was read from.
  template <typename F>
  void for_each_in_record_order(F&& f) const {
    if (form() != Form::Large) {
      for (const Entry& e : *this) f(e);
      return;
    }
    std::vector<const Entry*> entries;
    entries.reserve(size());
    for (const Entry& e : *this) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) { return a->first < b->first; });
    for (const Entry* e : entries) f(*e);
  }

  // Record form: u64 pair count, then (u32 key, value) in record order.
  std::size_t encoded_size() const;
  void write_record(base::RecordWriter& out) const;
  // More than 8 pairs read as Large (a repeated key keeps the last value),
  // otherwise Inline in input order without a repeat test.
  static Expected<SparseRow, std::string> read_record(base::RecordReader& in);

 private:
  static const Large& kNoLarge() {
    static const Large empty;
    return empty;
  }

  std::variant<InlineList, SortedList, Large> data_;
};

using GotoRow = SparseRow<GotoTarget>;

// Record forms of a sequence of rows: u64 row count, then each row.
void write_goto_rows(base::RecordWriter& out, const std::vector<GotoRow>& rows);
Expected<std::vector<GotoRow>, std::string> read_goto_rows(base::RecordReader& in);

}  // namespace quenlor::glr
