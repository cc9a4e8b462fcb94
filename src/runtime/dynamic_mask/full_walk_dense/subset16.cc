// Building dense subset tables and the vocabulary's cache of them; see
// subset16.h.
#include "runtime/dynamic_mask/full_walk_dense/subset16.h"

#include <algorithm>
#include <memory>

#include "quenlor/fork_safe/mutex.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/switches.h"
#include "runtime/walk_horizon.h"

namespace quenlor::runtime::dynamic_mask::full_walk_dense {

std::size_t DynamicDenseSubset16::byte_size() const noexcept {
  std::size_t bytes = sizeof(*this) + rows.size() * (sizeof(DenseSubsetRow) + sizeof(void*));
  bytes += finalizer_code.size() * 4 + single_finalizer_continues.size() + root_subsets.size() / 8;
  for (const base::BitSet& s : matched) bytes += sizeof(s) + s.len() / 8;
  for (const base::BitSet& s : futures) bytes += sizeof(s) + s.len() / 8;
  for (const DenseSubsetMembers& m : subsets) bytes += sizeof(m) + (m.size() > 8 ? m.size() * 4 : 0);
  return bytes;
}

namespace {

class Subset16Builder {
 public:
  Subset16Builder(const lexer::Tokenizer& tokenizer, std::span<const std::uint16_t> cells)
      : tokenizer_(tokenizer), cells_(cells) {
    table_.base_state_count = tokenizer.num_states();
  }

  // The id of `set` first reached after `depth` bytes: a lone state is
  // itself, a known set keeps its id, a new one becomes the next subset.
  std::optional<std::uint32_t> intern(DenseSubsetMembers set, std::uint32_t depth) {
    std::sort(set.begin(), set.end());
    set.erase(std::unique(set.begin(), set.end()), set.end());
    if (set.empty()) return std::nullopt;
    if (set.size() == 1) {
      if (set[0] >= table_.base_state_count) return std::nullopt;
      return set[0];
    }
    if (auto it = ids_.find(set); it != ids_.end()) return it->second;
    if (table_.subsets.size() >= kDenseSubset16MaxStates) return std::nullopt;
    if (set.back() >= table_.base_state_count) return std::nullopt;
    const std::uint32_t terminals = tokenizer_.num_terminals();
    base::BitSet matched(terminals);
    base::BitSet futures(terminals);
    for (std::uint32_t m : set) {
      matched.union_with(tokenizer_.state_finalizers(m));
      futures.union_with(tokenizer_.state_futures(m));
    }
    std::uint32_t code = kNoFinalizer;
    std::uint32_t count = 0;
    for (std::uint64_t t : matched.iter_ones()) {
      code = ++count == 1 ? static_cast<std::uint32_t>(t) : kManyFinalizers;
      if (count > 1) break;
    }
    const bool continues = count == 1 && code < futures.len() && futures.contains(code);
    const auto id = static_cast<std::uint32_t>(table_.base_state_count + table_.subsets.size());
    ids_.emplace(set, id);
    auto row = std::make_unique<DenseSubsetRow>();
    row->fill(kNoCell);
    table_.rows.push_back(std::move(row));
    table_.finalizer_code.push_back(code);
    table_.single_finalizer_continues.push_back(continues ? 1 : 0);
    table_.matched.push_back(std::move(matched));
    table_.futures.push_back(std::move(futures));
    table_.subsets.push_back(std::move(set));
    depths_.push_back(depth);
    return id;
  }

  bool matches_terminal(std::uint32_t id) const {
    const std::uint32_t base = table_.base_state_count;
    if (id < base) return !tokenizer_.state_finalizers(id).is_empty();
    return !table_.matched[id - base].is_empty();
  }

  // Rows of every subset first reached before `bound`, in creation order.
  bool expand(std::uint32_t bound) {
    for (std::size_t i = 0; i < table_.subsets.size(); ++i) {
      if (depths_[i] >= bound) continue;
      const std::uint32_t depth = depths_[i] + 1;
      DenseSubsetRow row;
      row.fill(kNoCell);
      for (int b = 0; b < 256; ++b) {
        DenseSubsetMembers targets;
        for (std::uint32_t m : table_.subsets[i]) {
          const std::uint16_t c = cells_[(std::size_t{m} << 8) | static_cast<std::size_t>(b)];
          if (c != 0xFFFF) targets.push_back(c & 0x7FFFu);
        }
        if (targets.empty()) continue;
        const std::optional<std::uint32_t> t = intern(std::move(targets), depth);
        if (!t) return false;
        row[b] = *t | (matches_terminal(*t) ? kAcceptingBit : 0u);
      }
      *table_.rows[i] = row;
    }
    return true;
  }

  // Flags the subsets a later walk may start from (see walk_horizon.h): a
  // subset first reached at the bound is cut when a member still reads a
  // byte. Physical targets are never cut and lead to no subset.
  void flag_roots(std::uint32_t bound) {
    const std::uint32_t base = table_.base_state_count;
    const auto is_cut = [&](std::uint32_t i) {
      if (depths_[i] < bound) return false;
      for (std::uint32_t m : table_.subsets[i]) {
        const std::size_t row = std::size_t{m} << 8;
        for (std::size_t b = 0; b < 256; ++b) {
          if (cells_[row | b] != 0xFFFF) return true;
        }
      }
      return false;
    };
    const auto for_each_target = [&](std::uint32_t i, const auto& f) {
      for (const std::uint32_t cell : *table_.rows[i]) {
        if (cell == kNoCell) continue;
        const std::uint32_t target = cell & kCellTargetBits;
        if (target >= base) f(target - base);
      }
    };
    table_.root_subsets =
        horizon_root_states(static_cast<std::uint32_t>(table_.subsets.size()), bound, is_cut, for_each_target);
  }

  DynamicDenseSubset16 take(std::uint32_t root) {
    table_.root_state = root;
    return std::move(table_);
  }

 private:
  const lexer::Tokenizer& tokenizer_;
  std::span<const std::uint16_t> cells_;
  DynamicDenseSubset16 table_;
  absl::flat_hash_map<DenseSubsetMembers, std::uint32_t> ids_;
  std::vector<std::uint32_t> depths_;
};

}  // namespace

std::optional<DynamicDenseSubset16> build_dense_subset16(const lexer::Tokenizer& tokenizer,
                                                         std::span<const std::uint16_t> cells,
                                                         std::span<const std::uint32_t> key,
                                                         std::uint32_t depth_bound) {
  // Cells are read by state * 256 + byte without further tests.
  if (cells.size() / 256 < tokenizer.num_states()) return std::nullopt;
  Subset16Builder builder(tokenizer, cells);
  const std::optional<std::uint32_t> root = builder.intern(DenseSubsetMembers(key.begin(), key.end()), 0);
  if (!root) return std::nullopt;
  if (*root >= tokenizer.num_states() && !builder.expand(depth_bound)) return std::nullopt;
  builder.flag_roots(depth_bound);
  return builder.take(*root);
}

SharedDenseSubset16Cache::Table SharedDenseSubset16Cache::store(std::vector<std::uint32_t> key,
                                                                DynamicDenseSubset16 table, std::uint64_t max_bytes) {
  const std::size_t size = table.byte_size();
  const std::uint64_t budget = max_bytes;
  std::lock_guard<fork_safe::Mutex> lock(mutex_);
  if (auto it = by_key_.find(key); it != by_key_.end()) return entries_[it->second].table;
  if (entries_.size() >= kDenseSubset16CacheMaxTables || (!entries_.empty() && bytes_ + size > budget)) {
    entries_.clear();
    by_key_.clear();
    bytes_ = 0;
  }
  Table shared = std::make_shared<const DynamicDenseSubset16>(std::move(table));
  by_key_.emplace(key, entries_.size());
  entries_.push_back(Entry{std::move(key), shared});
  bytes_ += size;
  return shared;
}

SharedDenseSubset16Cache::Table SharedDenseSubset16Cache::find(std::span<const std::uint32_t> key) const {
  std::lock_guard<fork_safe::Mutex> lock(mutex_);
  const auto it = by_key_.find(std::vector<std::uint32_t>(key.begin(), key.end()));
  return it == by_key_.end() ? nullptr : entries_[it->second].table;
}

std::optional<std::pair<SharedDenseSubset16Cache::Table, std::uint32_t>>
SharedDenseSubset16Cache::find_state_for_subset(std::span<const std::uint32_t> subset) const {
  std::lock_guard<fork_safe::Mutex> lock(mutex_);
  for (const Entry& e : entries_) {
    const std::vector<DenseSubsetMembers>& subsets = e.table->subsets;
    for (std::size_t i = 0; i < subsets.size(); ++i) {
      if (i < e.table->root_subsets.size() && e.table->root_subsets[i] && std::ranges::equal(subsets[i], subset)) {
        return std::pair(e.table, static_cast<std::uint32_t>(e.table->base_state_count + i));
      }
    }
  }
  return std::nullopt;
}

std::size_t SharedDenseSubset16Cache::size() const {
  std::lock_guard<fork_safe::Mutex> lock(mutex_);
  return entries_.size();
}

std::size_t SharedDenseSubset16Cache::bytes() const {
  std::lock_guard<fork_safe::Mutex> lock(mutex_);
  return bytes_;
}

// The vocabulary's own cache of this kind (artifact/dynamic_mask_vocab.h
// holds it by handle; its members that reach it live here, with the type).
std::shared_ptr<SharedDenseSubset16Cache> new_shared_dense_subset16_cache() {
  return std::make_shared<SharedDenseSubset16Cache>();
}

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense

namespace quenlor::runtime::artifact {

std::shared_ptr<const dynamic_mask::full_walk_dense::DynamicDenseSubset16> DynamicMaskVocab::cache_dense_subset16(
    std::vector<std::uint32_t> key, dynamic_mask::full_walk_dense::DynamicDenseSubset16 table,
    std::uint64_t max_bytes) const {
  return dense_subset16_cache_->store(std::move(key), std::move(table), max_bytes);
}

std::shared_ptr<const dynamic_mask::full_walk_dense::DynamicDenseSubset16> DynamicMaskVocab::cached_dense_subset16(
    std::span<const std::uint32_t> key) const {
  return dense_subset16_cache_->find(key);
}

std::optional<std::pair<std::shared_ptr<const dynamic_mask::full_walk_dense::DynamicDenseSubset16>, std::uint32_t>>
DynamicMaskVocab::cached_dense_subset16_state_for_subset(std::span<const std::uint32_t> subset) const {
  return dense_subset16_cache_->find_state_for_subset(subset);
}

}  // namespace quenlor::runtime::artifact
