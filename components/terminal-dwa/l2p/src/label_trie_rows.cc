// The label trie's rows; see label_trie_rows.h.
#include "label_trie_rows.h"

#include <absl/strings/string_view.h>

#include <algorithm>
#include <bit>

namespace quenlor::terminal_dwa::l2p_reference {
namespace {

constexpr std::uint32_t kUnset = 0xFFFFFFFFu;

absl::string_view key_bytes(std::span<const std::uint32_t> values) {
  return absl::string_view(reinterpret_cast<const char*>(values.data()), values.size_bytes());
}

}  // namespace

std::uint32_t TokenSetPool::intern(std::span<const std::uint32_t> tokens) {
  const absl::string_view key = key_bytes(tokens);
  if (const auto it = ids_.find(key); it != ids_.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(sets_.size());
  sets_.emplace_back(tokens.begin(), tokens.end());
  ids_.emplace(std::string(key), id);
  return id;
}

std::vector<weight::SharedTokenSet> TokenSetPool::shared() const {
  std::vector<weight::SharedTokenSet> out;
  out.reserve(sets_.size());
  for (const std::vector<std::uint32_t>& tokens : sets_) {
    out.push_back(weight::shared_rangeset(weight::TokenSet::from_values(tokens)));
  }
  return out;
}

void OwnerRows::finish(std::size_t owners) {
  offsets_.assign(owners + 1, 0);
  for (const auto& [owner, row] : added_) ++offsets_[owner + 1];
  for (std::size_t n = 0; n < owners; ++n) offsets_[n + 1] += offsets_[n];
  rows_.resize(added_.size());
  std::vector<std::size_t> at(offsets_.begin(), offsets_.end() - 1);
  for (const auto& [owner, row] : added_) rows_[at[owner]++] = row;
  added_ = {};
}

// List by list, the nodes of a list leave each class they do not fill for a
// new one; classes are numbered by first node at the end.
NodeClasses node_classes(std::size_t nodes, const FlatLists& lists) {
  std::vector<std::uint32_t> of(nodes, 0);
  std::vector<std::uint32_t> size{static_cast<std::uint32_t>(nodes)};
  std::vector<std::uint32_t> seen_in{kUnset}, hits{0}, split{0};  // per class, for the current list
  std::vector<std::uint32_t> touched;
  for (std::uint32_t l = 0; l < lists.size(); ++l) {
    for (std::uint32_t node : lists.of(l)) {
      const std::uint32_t c = of[node];
      if (seen_in[c] != l) {
        seen_in[c] = l;
        hits[c] = 0;
        touched.push_back(c);
      }
      ++hits[c];
    }
    for (std::uint32_t c : touched) {
      split[c] = c;
      if (hits[c] == size[c]) continue;
      split[c] = static_cast<std::uint32_t>(size.size());
      size.push_back(0);
      seen_in.push_back(l);
      hits.push_back(0);
      split.push_back(0);
    }
    for (std::uint32_t node : lists.of(l)) {
      const std::uint32_t c = of[node];
      if (split[c] == c) continue;
      of[node] = split[c];
      --size[c];
      ++size[split[c]];
    }
    touched.clear();
  }
  NodeClasses out;
  std::vector<std::uint32_t> number(size.size(), kUnset);
  out.of.resize(nodes);
  for (std::size_t n = 0; n < nodes; ++n) {
    std::uint32_t& id = number[of[n]];
    if (id == kUnset) id = out.count++;
    out.of[n] = id;
  }
  out.of_list = FlatLists(lists.size());
  std::vector<std::uint32_t> last_list(out.count, kUnset);
  for (std::uint32_t l = 0; l < lists.size(); ++l) {
    out.of_list.start(l);
    for (std::uint32_t node : lists.of(l)) {
      const std::uint32_t c = out.of[node];
      if (last_list[c] == l) continue;
      last_list[c] = l;
      out.of_list.add(c);
    }
  }
  return out;
}

RowSpreader::RowSpreader(std::size_t lists) : group_of_list_(lists, kUnset) {}

void RowSpreader::add_token(std::uint32_t list, std::uint32_t token) {
  std::uint32_t& g = group_of_list_[list];
  if (g == kUnset) {
    g = static_cast<std::uint32_t>(used_);
    if (used_ == groups_.size()) groups_.emplace_back();
    Group& fresh = groups_[used_++];
    fresh.list = list;
    fresh.tokens.clear();
    fresh.set = kUnset;
    fresh.ascending = true;
  }
  Group& group = groups_[g];
  if (!group.tokens.empty() && token <= group.tokens.back()) group.ascending = false;
  group.tokens.push_back(token);
  if (token / 64 >= marks_.size()) marks_.resize(std::size_t{token} / 64 + 1, 0);
}

void RowSpreader::spread(std::uint32_t tsid, const NodeClasses& classes, TokenSetPool& pool, OwnerRows& rows) {
  if (groups_at_.size() < classes.count) groups_at_.resize(classes.count);
  for (Group& group : groups()) {
    if (group.ascending) continue;
    std::sort(group.tokens.begin(), group.tokens.end());
    group.tokens.erase(std::unique(group.tokens.begin(), group.tokens.end()), group.tokens.end());
    group.ascending = true;
  }
  for (std::uint32_t g = 0; g < used_; ++g) {
    for (std::uint32_t c : classes.of_list.of(groups_[g].list)) {
      if (groups_at_[c].empty()) touched_.push_back(c);
      groups_at_[c].push_back(g);
    }
  }
  for (std::uint32_t c : touched_) {
    std::vector<std::uint32_t>& at = groups_at_[c];
    rows.add(c, {tsid, at.size() == 1 ? group_set(at[0], pool) : union_set(at, pool)});
    at.clear();
  }
  touched_.clear();
}

void RowSpreader::next_tsid() {
  for (const Group& group : groups()) group_of_list_[group.list] = kUnset;
  used_ = 0;
  unions_.clear();
}

std::uint32_t RowSpreader::group_set(std::uint32_t g, TokenSetPool& pool) {
  Group& group = groups_[g];
  if (group.set == kUnset) group.set = pool.intern(group.tokens);
  return group.set;
}

// Sorted through a bit per token when that costs less than a sort.
std::uint32_t RowSpreader::union_set(const std::vector<std::uint32_t>& groups, TokenSetPool& pool) {
  const absl::string_view key = key_bytes(groups);
  if (const auto it = unions_.find(key); it != unions_.end()) return it->second;
  merged_.clear();
  for (std::uint32_t g : groups) merged_.insert(merged_.end(), groups_[g].tokens.begin(), groups_[g].tokens.end());
  if (marks_.size() <= merged_.size()) {
    for (std::uint32_t t : merged_) marks_[t / 64] |= std::uint64_t{1} << (t % 64);
    merged_.clear();
    for (std::size_t w = 0; w < marks_.size(); ++w) {
      for (std::uint64_t bits = marks_[w]; bits != 0; bits &= bits - 1) {
        merged_.push_back(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
      }
      marks_[w] = 0;
    }
  } else {
    std::sort(merged_.begin(), merged_.end());
    merged_.erase(std::unique(merged_.begin(), merged_.end()), merged_.end());
  }
  const std::uint32_t set = pool.intern(merged_);
  unions_.emplace(std::string(key), set);
  return set;
}

}  // namespace quenlor::terminal_dwa::l2p_reference
