// The residual kernel: the projected subset machine, its expansion and
// limits, root classes, reverse token signatures, the sparse finish and the
// one-byte shortcut (l1_residual.h has the idea).
//
// Every id here (projected states, filters, root classes, reverse sets,
// signatures, state classes) is numbered by first appearance in a fixed
// order, so hash maps only find things and never order them.
#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>
#include <absl/types/span.h>

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "quenlor/fork_safe/mutex.h"
#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"
#include "quenlor/terminal_dwa/l1_residual.h"
#include "quenlor/terminal_dwa/l1_settings.h"
#include "quenlor/terminal_dwa/schedule.h"
#include "quenlor/weight/weight.h"

namespace quenlor::terminal_dwa::l1::projected {
namespace {

using artifact::kUnmapped;
using artifact::ManyToOneIdMap;
using Clock = std::chrono::steady_clock;
using Row = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

std::size_t words_for(std::size_t n) { return (n + 63) / 64; }
bool has_bit(const std::vector<std::uint64_t>& set, std::size_t i) { return (set[i >> 6] >> (i & 63)) & 1; }
void set_bit(std::vector<std::uint64_t>& set, std::size_t i) { set[i >> 6] |= std::uint64_t{1} << (i & 63); }

std::uint64_t hash_words(std::span<const std::uint64_t> words) {
  std::uint64_t h = 0xCBF29CE484222325ull ^ words.size();
  for (std::uint64_t w : words) {
    h ^= w + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h *= 0x100000001B3ull;
  }
  return h;
}

const char* yes_no(bool b) { return b ? "true" : "false"; }

}  // namespace

// ---- Reverse subsets.

struct ReverseSubsets::Index {
  absl::flat_hash_map<std::uint64_t, std::uint32_t> first_by_hash;
  absl::flat_hash_map<std::uint64_t, std::vector<std::uint32_t>> more_by_hash;
};

ReverseSubsets::ReverseSubsets(const std::vector<std::vector<std::uint32_t>>& columns, std::size_t universe,
                               bool source_scan)
    : source_columns_(columns),
      index_(std::make_shared<Index>()),
      universe_(universe),
      words_(words_for(universe)),
      source_scan_(source_scan) {
  columns_.reserve(columns.size());
  std::vector<std::uint32_t> fill;  // write cursors, one column at a time
  for (const std::vector<std::uint32_t>& column : columns) {
    QUENLOR_INVARIANT(column.size() == universe, "reverse subset column of the wrong length");
    Column c;
    c.offsets.assign(universe + 1, 0);
    c.domain.assign(words_, 0);
    c.image.assign(words_, 0);
    for (std::size_t q = 0; q < universe; ++q) {
      const std::uint32_t u = column[q];
      if (u == kNone) continue;
      QUENLOR_INVARIANT(u < universe, "reverse subset target outside the universe");
      ++c.offsets[u + 1];
      set_bit(c.domain, q);
      set_bit(c.image, u);
    }
    for (std::uint64_t w : c.image) c.image_len += static_cast<std::size_t>(__builtin_popcountll(w));
    for (std::size_t u = 0; u < universe; ++u) c.offsets[u + 1] += c.offsets[u];
    c.sources.resize(c.offsets[universe]);
    fill.assign(c.offsets.begin(), c.offsets.end() - 1);
    for (std::size_t q = 0; q < universe; ++q) {
      if (column[q] != kNone) c.sources[fill[column[q]]++] = static_cast<std::uint32_t>(q);
    }
    columns_.push_back(std::move(c));
  }
  std::vector<std::uint64_t> full(words_, ~std::uint64_t{0});
  if (universe % 64 != 0) full.back() = (std::uint64_t{1} << (universe % 64)) - 1;
  intern(full);
}

std::uint32_t ReverseSubsets::intern(std::span<const std::uint64_t> words) {
  QUENLOR_INVARIANT(words.size() == words_, "reverse subset over another universe");
  const auto same = [&](std::uint32_t id) { return std::equal(words.begin(), words.end(), pool_.begin() + std::size_t{id} * words_); };
  const std::uint64_t h = hash_words(words);
  const auto first = index_->first_by_hash.find(h);
  if (first != index_->first_by_hash.end()) {
    if (same(first->second)) return first->second;
    if (const auto more = index_->more_by_hash.find(h); more != index_->more_by_hash.end()) {
      for (std::uint32_t id : more->second) {
        if (same(id)) return id;
      }
    }
  }
  const auto id = static_cast<std::uint32_t>(count_);
  QUENLOR_INVARIANT(id < 0xFFFFFFFEu, "reverse subset count overflows");
  if (first == index_->first_by_hash.end()) {
    index_->first_by_hash.emplace(h, id);
  } else {
    index_->more_by_hash[h].push_back(id);
  }
  pool_.insert(pool_.end(), words.begin(), words.end());
  ++count_;
  transitions_.resize(transitions_.size() + columns_.size(), kUnknownSet);
  return id;
}

std::uint32_t ReverseSubsets::compute_prepend(std::uint32_t set, std::size_t symbol) {
  QUENLOR_INVARIANT(set < count_ && symbol < columns_.size(), "reverse subset index out of range");
  const std::size_t slot = std::size_t{set} * columns_.size() + symbol;
  if (transitions_[slot] != kUnknownSet) return transitions_[slot];
  ++reverse_transitions;
  // Read before the intern below, which may grow the pool.
  const std::span<const std::uint64_t> s = this->set(set);
  const Column& col = columns_[symbol];
  std::vector<std::uint64_t>& out = scratch_;
  out.assign(words_, 0);
  if (source_scan_) {
    const std::vector<std::uint32_t>& targets = source_columns_[symbol];
    for (std::size_t w = 0; w < words_; ++w) {
      for (std::uint64_t bits = col.domain[w]; bits != 0; bits &= bits - 1) {
        const std::size_t q = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
        ++reverse_predecessor_visits;
        const std::uint32_t u = targets[q];
        if ((s[u >> 6] >> (u & 63)) & 1) set_bit(out, q);
      }
    }
  } else {
    std::size_t inside = 0;
    for (std::size_t w = 0; w < words_; ++w) inside += static_cast<std::size_t>(__builtin_popcountll(s[w] & col.image[w]));
    const bool complement = col.image_len - inside < inside;
    if (complement) std::copy(col.domain.begin(), col.domain.end(), out.begin());
    for (std::size_t w = 0; w < words_; ++w) {
      std::uint64_t bits = complement ? col.image[w] & ~s[w] : col.image[w] & s[w];
      for (; bits != 0; bits &= bits - 1) {
        const std::size_t u = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
        ++reverse_target_visits;
        for (std::uint32_t i = col.offsets[u]; i < col.offsets[u + 1]; ++i) {
          const std::uint32_t q = col.sources[i];
          ++reverse_predecessor_visits;
          if (complement) {
            out[q >> 6] &= ~(std::uint64_t{1} << (q & 63));
          } else {
            set_bit(out, q);
          }
        }
      }
    }
  }
  const std::uint32_t id = intern(out);
  transitions_[slot] = id;
  return id;
}

// The walks read the memo table through a local pointer, refreshed after
// each miss (a new set grows the table), so that the compiler need not
// reload it past every store of a result. A byte whose column is out of
// range (no columns at all) takes the checked step, which refuses it.
bool ReverseSubsets::names_columns(const std::array<std::uint8_t, 256>& column_of) const {
  return std::all_of(column_of.begin(), column_of.end(), [&](std::uint8_t c) { return c < columns_.size(); });
}

std::vector<std::uint32_t> ReverseSubsets::prepend_tree(std::span<const std::uint32_t> parent,
                                                        std::span<const std::uint8_t> edge_byte,
                                                        const std::array<std::uint8_t, 256>& column_of) {
  QUENLOR_INVARIANT(parent.size() == edge_byte.size(), "reverse tree without an edge byte per node");
  const std::size_t width = columns_.size();
  const bool covered = names_columns(column_of);
  std::vector<std::uint32_t> sets(parent.size(), 0);
  std::uint32_t* out = sets.data();
  const std::uint32_t* table = transitions_.data();
  for (std::size_t i = 1; i < parent.size(); ++i) {
    QUENLOR_INVARIANT(parent[i] < i, "reverse tree node before its parent");
    const std::uint32_t from = out[parent[i]];
    const std::size_t symbol = column_of[edge_byte[i]];
    std::uint32_t to = covered ? table[std::size_t{from} * width + symbol] : kUnknownSet;
    if (to == kUnknownSet) {
      to = prepend_symbol(from, symbol);
      table = transitions_.data();
    }
    out[i] = to;
  }
  return sets;
}

std::vector<std::uint32_t> ReverseSubsets::prepend_strings(std::span<const std::string_view> strings,
                                                           const std::array<std::uint8_t, 256>& column_of) {
  const std::size_t width = columns_.size();
  const bool covered = names_columns(column_of);
  std::vector<std::uint32_t> sets(strings.size(), 0);
  const std::uint32_t* table = transitions_.data();
  for (std::size_t j = 0; j < strings.size(); ++j) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(strings[j].data());
    std::uint32_t set = 0;
    for (std::size_t i = strings[j].size(); i-- > 0;) {
      const std::size_t symbol = column_of[bytes[i]];
      const std::uint32_t to = covered ? table[std::size_t{set} * width + symbol] : kUnknownSet;
      if (to != kUnknownSet) {
        set = to;
        continue;
      }
      set = prepend_symbol(set, symbol);
      table = transitions_.data();
    }
    sets[j] = set;
  }
  return sets;
}

// ---- Reverse vocabulary trie.

namespace {

// The same trie a level at a time. Nodes of one depth are numbered in the
// order of their suffixes read backwards, which is the order in which the
// sorted construction creates them, and that order is (parent's number,
// byte). A level's strings come grouped by ascending parent (the order their
// parents were numbered in), so only each parent's run is ordered by byte:
// a counting sort for a long run, insertion for a short one, on the byte
// each item carries. No string comparisons.
ReverseVocabTrie build_reverse_vocab_trie_by_levels(std::span<const std::string_view> strings) {
  ReverseVocabTrie trie;
  std::size_t total = 1;
  for (std::string_view s : strings) total += s.size();
  trie.parent.reserve(total);
  trie.edge_byte.reserve(total);
  trie.parent.push_back(kNone);
  trie.edge_byte.push_back(0);
  trie.string_node.assign(strings.size(), 0);
  // An item carries where its string's next byte lies, so a level reads
  // no string list, only the byte just before the last one read.
  struct Item {
    const char* at;  // its byte at this level
    std::uint32_t rest;  // its bytes before `at`
    std::uint32_t string;
    std::uint32_t up;  // its node one level up
    std::uint8_t byte;  // *at
  };
  constexpr std::size_t kInsertionRun = 32;
  std::vector<Item> level, next, scratch;
  for (std::uint32_t j = 0; j < strings.size(); ++j) {
    const std::string_view bytes = strings[j];
    if (bytes.empty()) continue;
    const char* at = bytes.data() + bytes.size() - 1;
    level.push_back({at, static_cast<std::uint32_t>(bytes.size() - 1), j, 0, static_cast<std::uint8_t>(*at)});
  }
  while (!level.empty()) {
    for (std::size_t begin = 0; begin < level.size();) {
      std::size_t end = begin + 1;
      while (end < level.size() && level[end].up == level[begin].up) ++end;
      if (end - begin <= kInsertionRun) {
        for (std::size_t i = begin + 1; i < end; ++i) {
          const Item item = level[i];
          std::size_t k = i;
          for (; k > begin && level[k - 1].byte > item.byte; --k) level[k] = level[k - 1];
          level[k] = item;
        }
      } else {
        std::array<std::uint32_t, 257> slot{};
        for (std::size_t i = begin; i < end; ++i) ++slot[std::size_t{level[i].byte} + 1];
        for (std::size_t b = 0; b < 256; ++b) slot[b + 1] += slot[b];
        scratch.resize(end - begin);
        for (std::size_t i = begin; i < end; ++i) scratch[slot[level[i].byte]++] = level[i];
        std::copy(scratch.begin(), scratch.end(), level.begin() + static_cast<std::ptrdiff_t>(begin));
      }
      begin = end;
    }
    next.clear();
    for (std::size_t i = 0; i < level.size(); ++i) {
      const Item& item = level[i];
      if (i == 0 || level[i - 1].up != item.up || level[i - 1].byte != item.byte) {
        QUENLOR_INVARIANT(trie.parent.size() < kNone, "reverse vocabulary trie node count overflows");
        trie.parent.push_back(item.up);
        trie.edge_byte.push_back(item.byte);
      }
      const auto node = static_cast<std::uint32_t>(trie.parent.size() - 1);
      trie.string_node[item.string] = node;
      if (item.rest > 0) {
        next.push_back({item.at - 1, item.rest - 1, item.string, node, static_cast<std::uint8_t>(item.at[-1])});
      }
    }
    std::swap(level, next);
  }
  return trie;
}

}  // namespace

std::shared_ptr<const ReverseVocabTrie> SecondRequestReverseTrie::get(std::span<const std::string_view> strings,
                                                                      const L1Settings& settings) const {
  if (requests_.fetch_add(1, std::memory_order_acq_rel) == 0) return nullptr;
  return trie_.get_or_init([&] { return std::make_shared<const ReverseVocabTrie>(build_reverse_vocab_trie(strings, settings)); });
}

ReverseVocabTrie build_reverse_vocab_trie(std::span<const std::string_view> strings, const L1Settings& settings) {
  if (!settings.levelwise_reverse_trie_disabled) return build_reverse_vocab_trie_by_levels(strings);
  std::vector<std::uint32_t> order(strings.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::lexicographical_compare(strings[a].rbegin(), strings[a].rend(), strings[b].rbegin(),
                                        strings[b].rend(), [](char x, char y) {
                                          return static_cast<std::uint8_t>(x) < static_cast<std::uint8_t>(y);
                                        });
  });
  std::size_t total = 1;
  for (std::string_view s : strings) total += s.size();
  std::vector<std::uint32_t> parent{kNone};
  std::vector<std::uint8_t> edge_byte{0};
  parent.reserve(total);
  edge_byte.reserve(total);
  std::vector<std::uint32_t> string_node(strings.size(), 0);
  std::vector<std::uint32_t> path{0};
  std::string_view previous;
  for (std::size_t o = 0; o < order.size(); ++o) {
    const std::string_view s = strings[order[o]];
    std::size_t k = 0;
    if (o > 0) {
      while (k < s.size() && k < previous.size() && s[s.size() - 1 - k] == previous[previous.size() - 1 - k]) ++k;
    }
    QUENLOR_INVARIANT(k + 1 <= path.size(), "reverse vocabulary trie has root");
    path.resize(k + 1);
    for (std::size_t i = s.size() - k; i-- > 0;) {
      parent.push_back(path.back());
      edge_byte.push_back(static_cast<std::uint8_t>(s[i]));
      path.push_back(static_cast<std::uint32_t>(parent.size() - 1));
    }
    string_node[order[o]] = path.back();
    previous = s;
  }
  // Renumber by depth, creation order within a depth.
  const std::size_t nodes = parent.size();
  std::vector<std::uint32_t> depth(nodes, 0);
  std::uint32_t max_depth = 0;
  for (std::size_t i = 1; i < nodes; ++i) max_depth = std::max(max_depth, depth[i] = depth[parent[i]] + 1);
  std::vector<std::uint32_t> next(std::size_t{max_depth} + 2, 0);
  for (std::size_t i = 0; i < nodes; ++i) ++next[depth[i] + 1];
  for (std::size_t d = 0; d + 1 < next.size(); ++d) next[d + 1] += next[d];
  std::vector<std::uint32_t> renumber(nodes);
  for (std::size_t i = 0; i < nodes; ++i) renumber[i] = next[depth[i]]++;
  ReverseVocabTrie trie;
  trie.parent.assign(nodes, kNone);
  trie.edge_byte.assign(nodes, 0);
  for (std::size_t i = 0; i < nodes; ++i) {
    trie.parent[renumber[i]] = parent[i] == kNone ? kNone : renumber[parent[i]];
    trie.edge_byte[renumber[i]] = edge_byte[i];
  }
  trie.string_node.resize(strings.size());
  for (std::size_t j = 0; j < strings.size(); ++j) trie.string_node[j] = renumber[string_node[j]];
  return trie;
}

// ---- Edge rows.

EdgeRows::EdgeRows(const EdgeLists& lists) {
  reserve_rows(lists.size());
  for (const std::vector<Edge>& list : lists) add_row(list);
}

void EdgeRows::end_row() {
  const auto length = static_cast<std::size_t>(fill_ - open_);
  row_.push_back(length == 0 ? nullptr : open_);
  length_.push_back(static_cast<std::uint16_t>(length));
  edge_count_ += length;
  open_ = fill_;
}

void EdgeBlocks::FreeBlock::operator()(Edge* block) const {
  if (mapped) {
    munmap(block, edges * sizeof(Edge));
  } else {
    std::allocator<Edge>().deallocate(block, edges);
  }
}

void EdgeBlocks::next_block() {
  // Room first, so that a block once taken is always held.
  if (blocks_.size() == blocks_.capacity()) blocks_.reserve(2 * blocks_.size() + 1);
  std::size_t edges = kHeapBlockEdges;
  void* mapped = MAP_FAILED;
  if (blocks_.size() >= kHeapBlocks) {
    edges = kMappedBlockBytes / sizeof(Edge);
    // Twice the block, so that an aligned block lies inside; the rest goes
    // back at once.
    void* raw = mmap(nullptr, 2 * kMappedBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw != MAP_FAILED) {
      const auto from = reinterpret_cast<std::uintptr_t>(raw);
      const std::uintptr_t at = (from + kMappedBlockBytes - 1) & ~(kMappedBlockBytes - 1);
      const std::uintptr_t to = from + 2 * kMappedBlockBytes;
      if (at > from) munmap(raw, at - from);
      const std::uintptr_t end = at + kMappedBlockBytes;
      if (end < to) munmap(reinterpret_cast<void*>(end), to - end);
      mapped = reinterpret_cast<void*>(at);
      madvise(mapped, kMappedBlockBytes, MADV_HUGEPAGE);
    }
  }
  if (mapped == MAP_FAILED) {
    blocks_.emplace_back(std::allocator<Edge>().allocate(edges), FreeBlock{edges, false});
  } else {
    blocks_.emplace_back(static_cast<Edge*>(mapped), FreeBlock{edges, true});
  }
  fill_ = blocks_.back().get();
  end_ = fill_ + edges;
}

std::span<Edge> EdgeBlocks::take(std::size_t need, std::size_t want) {
  if (static_cast<std::size_t>(end_ - fill_) < need) next_block();
  const std::size_t size = std::min(want, static_cast<std::size_t>(end_ - fill_));
  Edge* chunk = fill_;
  fill_ += size;
  return {chunk, size};
}

void EdgeRows::next_chunk() {
  const auto open = static_cast<std::size_t>(fill_ - open_);
  chunk_edges_ = chunk_edges_ == 0 ? kFirstChunkEdges : std::min(kChunkEdges, 2 * chunk_edges_);
  Edge* chunk = nullptr;
  std::size_t size = chunk_edges_;
  if (blocks_) {
    // A shorter rest of a block still holds as much as a first chunk.
    const std::span<Edge> cut = blocks_->take(kFirstChunkEdges, size);
    chunk = cut.data();
    size = cut.size();
  }
  QUENLOR_INVARIANT(open < size, "edge row longer than a chunk");
  if (!blocks_) {
    chunks_.emplace_back(std::allocator<Edge>().allocate(size), FreeChunk{size});
    chunk = chunks_.back().get();
  }
  std::uninitialized_copy(open_, fill_, chunk);
  open_ = chunk;
  fill_ = chunk + open;
  chunk_end_ = chunk + size;
}

// ---- Projected subset machine.

struct Projected::Maps {
  absl::flat_hash_map<std::uint64_t, std::uint32_t> singleton_ids;
  absl::flat_hash_map<MemberList, std::uint32_t, absl::Hash<MemberList>, std::equal_to<MemberList>,
                      base::heap::Allocator<std::pair<const MemberList, std::uint32_t>>>
      set_ids;  // key: filter, then members
};

Projected::Projected(const BuildContext& context, bool dense_rows,
                     std::vector<std::vector<std::uint32_t>> signatures, std::span<const std::uint32_t> first)
    : context_(context),
      signatures_(std::move(signatures)),
      first_(first),
      closures_(context.tokenizer->all_singleton_epsilon_closures()),
      maps_(std::make_shared<Maps>()) {
  const lexer::Tokenizer& tokenizer = *context.tokenizer;
  const std::uint32_t n = tokenizer.num_states();
  QUENLOR_INVARIANT(context.flat.size() == std::size_t{n} * 256, "projected machine without a flat transition table");
  flat_steps_ = !tokenizer.has_epsilon_transitions() && !tokenizer.has_virtual_runtime();
  closure_steps_ = !flat_steps_ && !tokenizer.has_virtual_runtime();
  if (signatures_.empty()) signatures_ = collect_active_terminal_signatures(tokenizer, context.active);
  QUENLOR_INVARIANT(signatures_.size() == n, "projected machine without every state's signature");
  QUENLOR_INVARIANT(first_.empty() || first_.size() == n, "projected machine's landing states are not per raw state");
  std::vector<std::uint32_t> position(context.active.size(), kNone);
  for (std::uint32_t t = 0; t < context.active.size(); ++t) {
    if (context.active[t] == 1) {
      position[t] = static_cast<std::uint32_t>(active_terminals_.size());
      active_terminals_.push_back(t);
    }
  }
  std::vector<std::vector<std::uint64_t>> bits(active_terminals_.size(), std::vector<std::uint64_t>(words_for(n), 0));
  for (std::uint32_t s = 0; s < n; ++s) {
    for (std::uint32_t t : signatures_[s]) {
      QUENLOR_INVARIANT(t < position.size() && position[t] != kNone, "projected signature terminal is not active");
      set_bit(bits[position[t]], s);
    }
  }
  filter_of_terminal_.assign(context.active.size(), kNone);
  absl::flat_hash_map<std::vector<std::uint64_t>, std::uint32_t> filter_ids;
  for (std::size_t i = 0; i < active_terminals_.size(); ++i) {
    auto [it, inserted] = filter_ids.try_emplace(bits[i], static_cast<std::uint32_t>(filters_.size()));
    if (inserted) filters_.push_back(std::move(bits[i]));
    filter_of_active_.push_back(it->second);
    filter_of_terminal_[active_terminals_[i]] = it->second;
  }
  // Raw states and filters are fixed from here on, so the tables' size
  // bound is decided once: the singleton table and, at most, a row of cells
  // per raw state of a wider closure.
  std::size_t wide = 0;
  for (std::uint32_t s = 0; s < n; ++s) {
    const std::span<const std::uint32_t> closure = closures_->index(s);
    wide += closure.size() != 1 || closure[0] != s;
  }
  dense_rows_on_ = dense_rows && (std::size_t{n} + wide) * filters_.size() <= kDenseRowsMaxCells;
}

// The tables are filled on the first singleton or row read: the filter
// lanes take most machines this large without either, and filling tens of
// MiB they never read cost a large partition's build more than its roots.
void Projected::ensure_dense_tables() {
  if (!dense_row_at_.empty()) return;
  const std::size_t n = context_.tokenizer->num_states();
  dense_row_at_.assign(n, kNone);
  singleton_dense_.assign(n * filters_.size(), kNone);
}

std::size_t Projected::member_count(std::uint32_t state) const {
  return single_[state] != kNone ? 1 : members_[state]->size();
}

std::uint32_t Projected::intern_singleton(std::uint32_t filter, std::uint32_t state) {
  QUENLOR_INVARIANT(filter < filters_.size() && in_filter(filter, state), "projected state outside its filter");
  const std::size_t width = filters_.size();
  std::uint32_t* slot = nullptr;
  if (dense_rows_on_) {
    ensure_dense_tables();
    // Raw-state-major like the root rows: a raw state's filters sit together.
    slot = &singleton_dense_[std::size_t{state} * width + filter];
    if (*slot != kNone) return *slot;
  } else {
    const std::uint64_t key = (std::uint64_t{filter} << 32) | state;
    auto [it, inserted] = maps_->singleton_ids.try_emplace(key, static_cast<std::uint32_t>(filter_.size()));
    if (!inserted) return it->second;
  }
  QUENLOR_INVARIANT(filter_.size() < kNone, "projected state count overflows");
  const auto id = static_cast<std::uint32_t>(filter_.size());
  if (slot != nullptr) *slot = id;
  filter_.push_back(filter);
  single_.push_back(state);
  members_.push_back(nullptr);
  return id;
}

std::uint32_t Projected::intern_filtered(std::uint32_t filter, MemberList members) {
  if (members.empty()) return kNone;
  if (members.size() == 1) return intern_singleton(filter, members[0]);
  MemberList key;
  key.reserve(members.size() + 1);
  key.push_back(filter);
  key.insert(key.end(), members.begin(), members.end());
  auto [it, inserted] = maps_->set_ids.try_emplace(std::move(key), static_cast<std::uint32_t>(filter_.size()));
  if (inserted) {
    QUENLOR_INVARIANT(filter_.size() < kNone, "projected state count overflows");
    filter_.push_back(filter);
    single_.push_back(kNone);
    members_.push_back(std::allocate_shared<const MemberList>(base::heap::Allocator<MemberList>(), std::move(members)));
  }
  return it->second;
}

std::uint32_t Projected::intern(std::uint32_t filter, MemberList members) {
  QUENLOR_INVARIANT(filter < filters_.size(), "projected filter out of range");
  members.erase(std::remove_if(members.begin(), members.end(), [&](std::uint32_t s) { return !in_filter(filter, s); }),
                members.end());
  return intern_filtered(filter, std::move(members));
}

base::heap::Vector<MemberList> Projected::members_by_filter(std::span<const std::uint32_t> closure,
                                                            RootCounts& counts) const {
  base::heap::Vector<MemberList> buckets(filters_.size());
  for (std::uint32_t x : closure) {
    for (std::uint32_t u : signatures_[x]) {
      MemberList& bucket = buckets[filter_of_terminal_[u]];
      if (!bucket.empty() && bucket.back() == x) continue;
      bucket.push_back(x);
      ++counts.memberships;
    }
  }
  for (MemberList& members : buckets) {
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
  }
  return buckets;
}

Row Projected::root_sparse_row(std::uint32_t raw) {
  const std::span<const std::uint32_t> closure = closures_->index(raw);
  root_counts.closure_states += closure.size();
  Row row;
  if (closure.size() == 1) {
    const std::uint32_t x = closure[0];
    row.reserve(signatures_[x].size());
    for (std::uint32_t u : signatures_[x]) row.emplace_back(filter_of_terminal_[u], intern_singleton(filter_of_terminal_[u], x));
    std::sort(row.begin(), row.end());
    row.erase(std::unique(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
              row.end());
    root_counts.memberships += row.size();
    return row;
  }
  base::heap::Vector<MemberList> buckets = members_by_filter(closure, root_counts);
  row.reserve(static_cast<std::size_t>(
      std::count_if(buckets.begin(), buckets.end(), [](const auto& members) { return !members.empty(); })));
  for (std::uint32_t f = 0; f < buckets.size(); ++f) {
    if (buckets[f].empty()) continue;
    const std::uint32_t id = intern_filtered(f, std::move(buckets[f]));
    if (id != kNone) row.emplace_back(f, id);
  }
  return row;
}

std::uint32_t Projected::step_general(std::uint32_t state, std::uint8_t byte, const SparseRoots& roots) {
  QUENLOR_INVARIANT(state < filter_.size(), "projected state out of range");
  const std::uint32_t f = filter_[state];
  if (single_[state] == kNone) {
    MemberList kept;
    if (flat_steps_) {
      // The targets, ascending and distinct, as step_all gives them.
      for (std::uint32_t s : *members_[state]) {
        const std::uint32_t t = landing(context_.flat[std::size_t{s} * 256 + byte]);
        if (t != lexer::NO_TRANSITION && in_filter(f, t)) kept.push_back(t);
      }
      std::sort(kept.begin(), kept.end());
      kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    } else if (closure_steps_) {
      // step_all's set, filtered: the closure of the members, one byte, the
      // closure of the targets; a closure of a set is the union of its
      // states' closures.
      for (std::uint32_t s : *members_[state]) {
        for (std::uint32_t x : closures_->index(s)) {
          const std::uint32_t t = landing(context_.flat[std::size_t{x} * 256 + byte]);
          if (t == lexer::NO_TRANSITION) continue;
          for (std::uint32_t u : closures_->index(t)) {
            if (in_filter(f, u)) kept.push_back(u);
          }
        }
      }
      std::sort(kept.begin(), kept.end());
      kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    } else {
      const lexer::StateList next = context_.tokenizer->step_all(*members_[state], byte);
      for (std::uint32_t s : next) {
        if (in_filter(f, s)) kept.push_back(s);
      }
    }
    return intern_filtered(f, std::move(kept));
  }
  const std::uint32_t t = landing(context_.flat[std::size_t{single_[state]} * 256 + byte]);
  if (t == lexer::NO_TRANSITION) return kNone;
  return row_target(t, f, roots);
}

std::span<const std::pair<std::uint32_t, std::uint32_t>> Projected::row_of(std::uint32_t raw,
                                                                           const SparseRoots& roots) {
  if (raw < own_row_.size() && own_row_[raw] != 0) return roots.row(raw);
  // The roots table gives this state its class representative's row: step
  // by the state's own row, worked out once.
  if (raw >= own_rows_.size()) own_rows_.resize(signatures_.size());
  if (!own_rows_[raw]) own_rows_[raw] = std::make_shared<const Row>(root_sparse_row(raw));
  return *own_rows_[raw];
}

// The state of `filter` in raw state `raw`'s row (one entry per filter,
// ascending), or kNone.
std::uint32_t Projected::row_target(std::uint32_t raw, std::uint32_t filter, const SparseRoots& roots) {
  if (dense_rows_on_) {
    ensure_dense_tables();
    std::uint32_t at = dense_row_at_[raw];
    if (at == kNone) at = lay_dense_row(raw, roots);
    if (at != kSingletonRow) return dense_cells_[std::size_t{at} + filter];
    return singleton_dense_[std::size_t{raw} * filters_.size() + filter];
  }
  const std::span<const std::pair<std::uint32_t, std::uint32_t>> row = row_of(raw, roots);
  auto it = std::upper_bound(row.begin(), row.end(), filter,
                             [](std::uint32_t v, const auto& e) { return v < e.first; });
  if (it == row.begin()) return kNone;
  --it;
  return it->first == filter ? it->second : kNone;
}

// Reads `raw`'s row once. With a closure of itself the row holds, per
// filter it lies in, the singleton of (filter, raw), and nothing else:
// laying it interned every one of them, so the singleton table's row is
// this row. A wider closure's row is spread into cells of its own.
std::uint32_t Projected::lay_dense_row(std::uint32_t raw, const SparseRoots& roots) {
  const std::size_t width = filters_.size();
  const std::span<const std::pair<std::uint32_t, std::uint32_t>> row = row_of(raw, roots);
  std::uint32_t at = kSingletonRow;
  const std::span<const std::uint32_t> closure = closures_->index(raw);
  if (closure.size() == 1 && closure[0] == raw) {
    for (const auto& [f, id] : row) {
      QUENLOR_INVARIANT(f < width && singleton_dense_[std::size_t{raw} * width + f] == id,
                        "projected root row differs from its singletons");
    }
  } else {
    QUENLOR_INVARIANT(dense_cells_.size() + width < kSingletonRow, "projected dense row cells overflow");
    at = static_cast<std::uint32_t>(dense_cells_.size());
    dense_cells_.resize(dense_cells_.size() + width, kNone);
    for (const auto& [f, id] : row) {
      QUENLOR_INVARIANT(f < width, "projected root row filter out of range");
      dense_cells_[std::size_t{at} + f] = id;
    }
  }
  dense_row_at_[raw] = at;
  return at;
}

SparseRoots SparseRoots::from_rows(std::vector<Row> rows, std::span<const std::uint32_t> same_as) {
  SparseRoots out;
  // Row r, or the row of the earlier state it stands for.
  const auto row_of = [&](std::size_t r) -> const Row& {
    return r < same_as.size() && same_as[r] != kNone ? rows[same_as[r]] : rows[r];
  };
  std::size_t total = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) total += row_of(r).size();
  out.entries.reserve(total);
  out.offsets.reserve(rows.size() + 1);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Row& row = row_of(r);
    out.entries.insert(out.entries.end(), row.begin(), row.end());
    out.offsets.push_back(static_cast<std::uint32_t>(out.entries.size()));
  }
  return out;
}

// ---- Direct terminal residuals.

DirectLocalResidual build_direct_local_residual(const lexer::DFA& dfa, std::uint32_t terminal,
                                                std::span<const std::uint8_t> input_bytes,
                                                const std::array<std::uint8_t, 256>& byte_to_column,
                                                const L1Settings& settings) {
  const Clock::time_point start = Clock::now();
  DirectLocalResidual out;
  const std::size_t n = dfa.num_states();
  out.state_map.assign(n, kNone);
  std::uint32_t locals = 0;
  for (std::uint32_t s = 0; s < n; ++s) {
    const lexer::DFAState& state = dfa.states()[s];
    if (state.finalizers.contains(terminal) || state.possible_future_group_ids.contains(terminal)) {
      out.state_map[s] = locals++;
    }
  }
  EdgeLists local(locals);
  const std::size_t transitions = dfa.transition_count();
  if (transitions >= 500000 && n > 0) {
    const std::size_t per_state = (transitions + n - 1) / n;
    const std::size_t product = per_state * input_bytes.size();
    const std::size_t slots = product <= 256 ? 1 : (product + 255) / 256;
    for (auto& list : local) list.reserve(slots);
  }
  std::size_t total = 0;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (out.state_map[s] == kNone) continue;
    for (const lexer::CharTransition& t : dfa.transitions(s)) {
      QUENLOR_INVARIANT(t.target < n, "direct residual transition outside the DFA");
      const std::uint8_t column = byte_to_column[t.byte];
      if (column == 255 || out.state_map[t.target] == kNone) continue;
      local[out.state_map[s]].emplace_back(column, out.state_map[t.target]);
      ++total;
    }
  }
  for (auto& list : local) std::sort(list.begin(), list.end());
  if (total >= 5000) {
    out.transitions = std::move(local);
  } else {
    const Minimized m = minimize_seeded(local, input_bytes, nullptr, settings);
    for (std::uint32_t& s : out.state_map) {
      if (s != kNone) s = m.class_of[s];
    }
    out.transitions.resize(m.class_count);
    for (std::size_t c = 0; c < m.class_count; ++c) {
      for (std::size_t a = 0; a < m.columns.size(); ++a) {
        if (m.columns[a][c] != kNone) out.transitions[c].emplace_back(static_cast<std::uint8_t>(a), m.columns[a][c]);
      }
    }
  }
  out.elapsed_ms = ms_since(start);
  return out;
}

std::optional<DirectMachine> build_direct_terminal_residual_machine(const BuildContext& context,
                                                                    std::span<const std::uint8_t> representatives,
                                                                    const L1Settings& settings) {
  const lexer::Tokenizer& tokenizer = *context.tokenizer;
  const std::uint32_t n = tokenizer.num_states();
  // The tokenizer's own DFA serves every terminal: only a plain DFA without
  // epsilon moves covering every raw state is read this way.
  if (tokenizer.has_virtual_runtime() || tokenizer.has_epsilon_transitions() || tokenizer.dfa().num_states() != n) {
    return std::nullopt;
  }
  for (std::uint32_t s = 0; s < n; ++s) {
    // Packed or compressed rows: the DFA does not hold every transition.
    const std::span<const lexer::CharTransition> row = tokenizer.dfa().transitions(s);
    std::size_t live = 0;
    for (std::size_t b = 0; b < 256; ++b) live += context.flat[std::size_t{s} * 256 + b] != lexer::NO_TRANSITION;
    if (live != row.size()) return std::nullopt;
    for (const lexer::CharTransition& t : row) {
      if (context.flat[std::size_t{s} * 256 + t.byte] != t.target) return std::nullopt;
    }
  }
  const Clock::time_point start = Clock::now();
  const bool profile = settings.implementations_profile;
  DirectMachine out;
  // Terminals whose states coincide share one filter and one residual.
  std::vector<std::vector<std::uint64_t>> bits;
  absl::flat_hash_map<std::vector<std::uint64_t>, std::uint32_t> filter_ids;
  std::vector<std::uint32_t> filter_terminal;
  for (std::uint32_t t = 0; t < context.active.size(); ++t) {
    if (context.active[t] != 1) continue;
    std::vector<std::uint64_t> set(words_for(n), 0);
    for (std::uint32_t s = 0; s < n; ++s) {
      const lexer::DFAState& state = tokenizer.dfa().states()[s];
      if (state.finalizers.contains(t) || state.possible_future_group_ids.contains(t)) set_bit(set, s);
    }
    auto [it, inserted] = filter_ids.try_emplace(std::move(set), static_cast<std::uint32_t>(filter_terminal.size()));
    if (inserted) filter_terminal.push_back(t);
    out.active_terminals.push_back(t);
    out.filter_of_active.push_back(it->second);
  }
  out.num_filters = filter_terminal.size();
  std::array<std::uint8_t, 256> byte_to_column;
  byte_to_column.fill(255);
  for (std::size_t i = 0; i < representatives.size(); ++i) byte_to_column[representatives[i]] = static_cast<std::uint8_t>(i);
  auto build_one = [&](std::size_t f) {
    return build_direct_local_residual(tokenizer.dfa(), filter_terminal[f], representatives, byte_to_column,
                                       settings);
  };
  std::vector<DirectLocalResidual> locals;
  if (filter_terminal.size() >= 5 || tokenizer.dfa().transition_count() * filter_terminal.size() >= 4097) {
    terminal_dwa::detail::ItemSlots<DirectLocalResidual> slots(filter_terminal.size());
    terminal_dwa::detail::parallel_items(slots, 0, filter_terminal.size(), build_one);
    locals = slots.take();
  } else {
    for (std::size_t f = 0; f < filter_terminal.size(); ++f) locals.push_back(build_one(f));
  }
  std::vector<std::uint32_t> offset(locals.size() + 1, 0);
  double max_ms = 0;
  for (std::size_t f = 0; f < locals.size(); ++f) {
    offset[f + 1] = offset[f] + static_cast<std::uint32_t>(locals[f].transitions.size());
    for (auto& list : locals[f].transitions) {
      for (Edge& e : list) e.second += offset[f];
      out.edges.add_row(list);
      out.filter_of.push_back(static_cast<std::uint32_t>(f));
    }
    max_ms = std::max(max_ms, locals[f].elapsed_ms);
    if (profile) {
      std::fprintf(stderr, "[quenlor/profile][l1_direct_local] partition=%s terminal=%u states=%u elapsed_ms=%.3f\n",
                   context.label.c_str(), filter_terminal[f], offset[f + 1] - offset[f], locals[f].elapsed_ms);
    }
  }
  std::vector<Row> rows(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    for (std::uint32_t f = 0; f < locals.size(); ++f) {
      const std::uint32_t local = locals[f].state_map[s];
      if (local != kNone) rows[s].emplace_back(f, offset[f] + local);
    }
  }
  out.roots = SparseRoots::from_rows(std::move(rows));
  if (profile) {
    std::fprintf(stderr, "[quenlor/profile][l1_direct_local_max] partition=%s residuals=%zu max_ms=%.3f\n",
                 context.label.c_str(), locals.size(), max_ms);
    std::fprintf(stderr, "[quenlor/profile][l1_direct_construct] partition=%s states=%zu filters=%zu total_ms=%.3f\n",
                 context.label.c_str(), out.edges.size(), out.num_filters, ms_since(start));
  }
  return out;
}

// ---- Switches of the residual kernel.

std::optional<std::uint64_t> residual_finite_switch_states(const BuildContext& context, const L1Settings& settings) {
  if (context.parent_order || context.label == "single_terminal_global") return std::nullopt;
  const std::size_t tokens = context.vocab->size();
  if (context.label == "p1") return settings.p1_residual_finite_switch_states;
  if (context.label == "p5" && tokens > 3999) {
    return settings.p5_residual_finite_switch_states;
  }
  if (tokens <= 49999) return std::nullopt;
  return settings.residual_finite_switch_states;
}

std::pair<std::uint64_t, bool> projected_root_membership_precheck(const BuildContext& context, std::uint64_t limit) {
  const lexer::Tokenizer& tokenizer = *context.tokenizer;
  std::uint64_t sum = 0;
  std::vector<std::uint32_t> signature;
  const auto add = [&](std::uint32_t s) {
    collect_active_terminal_signature_into(tokenizer, s, context.active, signature);
    sum += signature.size();
    return sum > limit;
  };
  if (context.exact_domain != nullptr) {
    for (std::uint32_t s : context.exact_domain->representative_original_ids) {
      if (s != kUnmapped && add(s)) return {sum, true};
    }
  } else {
    for (std::uint32_t s = 0; s < tokenizer.num_states(); ++s) {
      if (add(s)) return {sum, true};
    }
  }
  return {sum, false};
}

bool small_prepared_vocab_enabled(const lexer::Tokenizer& tokenizer, const L1IdentityVocabOrder* prepared,
                                  const L1Settings& settings) {
  return prepared == nullptr && tokenizer.num_states() <= settings.small_prepared_vocab_max_tokenizer_states;
}

bool preordered_vocab_map_enabled(const lexer::Tokenizer& tokenizer, const L1IdentityVocabOrder* prepared,
                                  const L1Settings& settings) {
  if (const std::optional<bool> set = settings.preordered_vocab_map) return *set;
  return small_prepared_vocab_enabled(tokenizer, prepared, settings);
}

// ---- One-byte builder.

std::optional<LocalIdMapTerminalDwa> build_one_byte(const BuildContext& context, const common::TokenGroups& groups,
                                                    std::span<const std::string_view> strings,
                                                    Clock::time_point start, const L1Settings& settings) {
  const Clock::time_point scan_start = Clock::now();
  const std::uint32_t n = context.tokenizer->num_states();
  Scanner scanner(context);
  std::vector<std::uint32_t> start_of(n);
  for (std::uint32_t s = 0; s < n; ++s) start_of[s] = scanner.start(s);
  std::vector<std::vector<std::uint32_t>> start_group(scanner.num_states());
  for (std::uint32_t s = 0; s < n; ++s) start_group[start_of[s]].push_back(s);
  std::vector<std::uint8_t> bytes;
  for (std::string_view w : strings) {
    QUENLOR_INVARIANT(w.size() == 1, "one-byte L1 build over a longer string");
    bytes.push_back(static_cast<std::uint8_t>(w[0]));
  }
  std::vector<std::uint8_t> sorted = bytes;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  const ByteClasses classes = quotient_input_bytes(context, sorted);
  std::array<std::uint32_t, 256> class_of_rep;
  class_of_rep.fill(kNone);
  for (std::uint32_t i = 0; i < classes.representatives.size(); ++i) class_of_rep[classes.representatives[i]] = i;
  std::vector<std::uint32_t> state_map(n, kUnmapped);
  std::vector<std::vector<std::uint32_t>> rows;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> row_ids;
  std::vector<std::uint32_t> class_row(classes.representatives.size());
  std::vector<std::uint32_t> token_row(strings.size());
  const std::size_t starts = start_group.size();
  for (std::uint32_t c = 0; c < starts; ++c) {
    if (start_group[c].empty()) continue;
    for (std::size_t i = 0; i < classes.representatives.size(); ++i) {
      const std::uint8_t u = classes.representatives[i];
      std::uint32_t d;
      const std::vector<std::uint32_t>& members = scanner.members(c);
      QUENLOR_INVARIANT(!members.empty(), "one-byte L1 scanner state without members");
      if (members.size() == 1) {
        const std::uint32_t t = context.flat[std::size_t{members[0]} * 256 + u];
        d = t == lexer::NO_TRANSITION ? Scanner::kDead : scanner.start(t);
      } else {
        d = scanner.step(c, u);
      }
      class_row[i] = d == Scanner::kDead ? 0 : scanner.signature(d);
    }
    for (std::size_t k = 0; k < strings.size(); ++k) {
      const std::uint32_t cls = class_of_rep[classes.rep_of[bytes[k]]];
      QUENLOR_INVARIANT(cls != kNone, "one-byte L1 byte outside the byte classes");
      token_row[k] = class_row[cls];
    }
    auto [it, inserted] = row_ids.try_emplace(token_row, static_cast<std::uint32_t>(rows.size()));
    if (inserted) rows.push_back(token_row);
    for (std::uint32_t s : start_group[c]) state_map[s] = it->second;
  }
  const double scan_ms = ms_since(scan_start);
  std::vector<std::vector<std::uint32_t>> cells(scanner.num_signatures());
  for (std::uint32_t sig = 0; sig < cells.size(); ++sig) cells[sig] = scanner.terminals(sig);
  std::optional<common::Finished> finished =
      common::finish(context, groups, cells, std::move(state_map), std::move(rows), start, scan_ms, settings);
  if (!finished) return std::nullopt;
  if (settings.implementations_profile) {
    std::fprintf(stderr,
                 "[quenlor/profile][l1_single_one_byte] partition=%s raw_states=%u tokens=%zu byte_classes=%zu "
                 "configs=%zu signatures=%zu state_classes=%u token_classes=%u scan_ms=%.3f compact_ms=%.3f "
                 "build_ms=%.3f total_ms=%.3f\n",
                 context.label.c_str(), n, strings.size(), classes.representatives.size(), scanner.num_states(),
                 scanner.num_signatures(), finished->state_classes, finished->token_classes, scan_ms,
                 finished->compact_ms, finished->build_ms, ms_since(start));
  }
  return std::move(finished->result);
}

// ---- The residual builder.

namespace {

// The large-expansion slot: a compile's peak is where several partitions'
// large machines are alive at once (their states' member sets and maps, then
// their rows until they are minimised), so an expansion over a tokenizer of
// more than kLargeExpansionStates states, or that grows past as many, waits
// for the one process-wide slot and holds it until its rows go, while
// smaller builds on other threads keep running. A holder never waits on
// other work while it holds (the rest of its expansion and its minimisation
// are serial; the direct road, whose minimiser runs on the pool, never takes
// it), so waiters get the slot in turn; a thread that holds it lets
// its further expansions join. Only when a build runs moves, never what it
// builds.
constexpr std::size_t kLargeExpansionStates = 16384;

class LargeExpansionSlot {
 public:
  // Released on the thread that took it.
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : taken_(std::exchange(other.taken_, Taken::None)) {}
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        release();
        taken_ = std::exchange(other.taken_, Taken::None);
      }
      return *this;
    }
    ~Hold() { release(); }
    void take() {
      if (taken_ != Taken::None) return;
      if (depth_ > 0) {
        taken_ = Taken::Joined;
      } else {
        slot().enter();
        taken_ = Taken::Slot;
      }
      ++depth_;
    }
    void release() {
      if (taken_ == Taken::None) return;
      --depth_;
      if (taken_ == Taken::Slot) slot().leave();
      taken_ = Taken::None;
    }

   private:
    enum class Taken : std::uint8_t { None, Joined, Slot };
    static thread_local std::size_t depth_;  // holds alive on this thread
    Taken taken_ = Taken::None;
  };

 private:
  // Never destroyed: a machine may still go during the process's exit.
  static LargeExpansionSlot& slot() {
    static LargeExpansionSlot* const one = new LargeExpansionSlot();
    return *one;
  }
  void enter() { taken_.lock(); }
  void leave() { taken_.unlock(); }

  // Fork-safe: a fork waits for the holder, so a child's compile finds the
  // slot free.
  fork_safe::Mutex taken_;
  static LargeExpansionSlot* const made_;
};
thread_local std::size_t LargeExpansionSlot::Hold::depth_ = 0;
// Made as the library loads: a fork while a thread made it on its first
// large expansion would leave the child waiting on the static's guard.
LargeExpansionSlot* const LargeExpansionSlot::made_ = &LargeExpansionSlot::slot();

struct Expanded {
  // Where steps land, when the raw states were merged; kept while the
  // machine lives.
  std::shared_ptr<const std::vector<std::uint32_t>> quotient_first;
  std::size_t quotient_classes = 0;
  // The rows in state order, or with `by_filter` filter by filter in
  // `grouped` (the grouped minimiser's form).
  EdgeRows edges;
  GroupedRows grouped;
  bool by_filter = false;
  std::vector<std::uint32_t> filter_of;
  SparseRoots roots;
  std::vector<std::uint32_t> active_terminals;
  std::vector<std::uint32_t> filter_of_active;
  std::size_t num_filters = 0;
  bool direct = false;
  std::size_t expanded = 0;
  ConfigSizes configs;
  RootCounts root_counts;
  double total_project_ms = 0;
  // The machine minimised lane by lane as it was laid, with its edges'
  // count and longest row.
  std::optional<std::pair<Minimized, GroupedStats>> minimized;
  std::size_t laid_edges = 0, laid_max_row = 0;
  // The machine with its roots only, for the forward road.
  std::unique_ptr<Projected> walk;
  // Taken by a large expansion; released once the rows go.
  LargeExpansionSlot::Hold slot;

  // The machine's terminals and their filters, which every road hands on.
  void take_filters(const Projected& machine) {
    active_terminals = machine.active_terminals();
    filter_of_active = machine.filter_of_active();
    num_filters = machine.num_filters();
  }
};

bool direct_decision(const BuildContext& context, const L1Settings& settings) {
  if (const std::optional<bool> set = settings.direct_terminal_residuals) {
    if (*set) return true;
  } else {
    std::uint64_t terminals = 0;
    for (std::uint8_t flag : context.active) terminals += flag;
    if (context.vocab_only && context.label.size() == 2 &&
        (context.label == "p1" || (context.label == "p2" && terminals > 63))) {
      return true;
    }
  }
  const std::optional<std::string>& list = settings.direct_terminal_residuals_partitions;
  return list && in_partition_list(*list, context.label);
}

// Whether the strings are read forward from the `roots` root states (at
// most that many distinct ones) instead. The expansion steps every state
// over every byte class, a walk step costs a fraction of such a step, and
// the walk steps each root over the strings' bytes: on the corpus the walk
// won while those bytes stayed within about eight per byte class. It makes
// at most its budget of new states, so it stays within the state limit.
// Where the full expansion would pass that limit, the general road hands
// the partition to the finite kernel, which gives the same maps or stops
// at its own limit; the walk builds it instead.
bool forward_walk_fits(std::uint64_t roots, std::optional<std::uint64_t> threshold,
                       std::span<const std::string_view> strings, std::size_t byte_classes,
                       const L1Settings& settings) {
  const std::uint64_t budget = settings.residual_forward_walk_max_steps;
  if (budget == 0 || threshold || roots == 0 || roots > settings.single_max_states ||
      budget > settings.single_max_states - roots) {
    return false;
  }
  const std::uint64_t per_class = settings.residual_forward_walk_steps_per_byte_class;
  const std::uint64_t cap = std::min(budget / roots, per_class > budget ? budget : per_class * byte_classes);
  return forward_walk_steps(strings, cap) <= cap;
}

// One expansion: the working state of its steps and one short function per
// step, called in order by expand() below.
struct Expansion {
  const BuildContext& context;
  const ByteClasses& classes;
  const std::optional<std::uint64_t> threshold;
  const std::span<const std::string_view> strings;
  const Handover handover;
  const Clock::time_point project_start;
  const L1Settings& settings;
  const bool profile = settings.implementations_profile;
  const std::uint32_t n = context.tokenizer->num_states();
  Expanded out;
  std::optional<DirectMachine> direct;
  std::optional<RawQuotient> quotient;
  std::optional<Projected> machine;
  double new_ms = 0, roots_ms = 0;

  Expansion(const BuildContext& c, const ByteClasses& b, std::optional<std::uint64_t> t,
            std::span<const std::string_view> s, Handover h, Clock::time_point start, const L1Settings& set)
      : context(c), classes(b), threshold(t), strings(s), handover(h), project_start(start), settings(set) {}

  // The direct machine, or the projected one over the raw states (merged
  // first where the raw quotient runs).
  void new_machine() {
    const bool direct_on = direct_decision(context, settings);
    const Clock::time_point new_start = Clock::now();
    if (direct_on) direct = build_direct_terminal_residual_machine(context, classes.representatives, settings);
    // Past a finite switch the expansion's own count decides the handover:
    // it keeps every raw state there.
    // The signatures serve both the merge and the machine.
    std::vector<std::vector<std::uint32_t>> signatures;
    if (!direct && !threshold && settings.residual_raw_quotient.value_or(true)) {
      signatures = collect_active_terminal_signatures(*context.tokenizer, context.active);
      quotient = raw_state_quotient(context, classes.representatives, signatures, settings);
    }
    if (quotient) {
      out.quotient_first = quotient->first;
      out.quotient_classes = quotient->classes;
      machine.emplace(context, !settings.dense_root_rows_disabled, std::move(signatures), *quotient->first);
    } else if (!direct) {
      machine.emplace(context, !settings.dense_root_rows_disabled, std::move(signatures));
    }
    new_ms = ms_since(new_start);
    // Roots are laid for every raw state: a large tokenizer's roots alone are
    // a large machine.
    if (machine && n > kLargeExpansionStates) out.slot.take();
  }

  // The lanes pay where raw states lie in many filters: the expansion's
  // table of raw states times filters is then large and its steps miss it.
  bool lanes_pay() const {
    if (!machine || quotient || context.tokenizer->has_virtual_runtime() ||
        !settings.residual_filter_lanes.value_or(true) || !settings.projected_grouped_minimize ||
        settings.projected_grouped_seeded.value_or(false)) {
      return false;
    }
    if (settings.residual_filter_lanes) return true;
    std::uint64_t terminals = 0;
    for (std::uint32_t s = 0; s < n; ++s) terminals += machine->signature(s).size();
    return terminals >= settings.residual_filter_lanes_min_terminals * n;
  }

  // Lanes laid from the flat table, minimised as they are laid. Past the
  // state limit or a finite switch, or where the roots alone would be read
  // forward, this declines and the machine is laid by the steps below,
  // which stop, hand over or walk as they always did.
  bool laid_by_filter_lanes() {
    if (!lanes_pay()) return false;
    const Clock::time_point lanes_start = Clock::now();
    FilterLanes lanes(context, *machine, classes.representatives);
    const double lanes_roots_ms = ms_since(lanes_start);
    const std::uint64_t limit = threshold ? std::min<std::uint64_t>(*threshold, settings.single_max_states)
                                          : settings.single_max_states;
    if (lanes.root_states > limit ||
        forward_walk_fits(lanes.root_states, threshold, strings, classes.representatives.size(), settings)) {
      return false;
    }
    // One lane's rows live at a time: no large-expansion slot.
    if (!lanes.lay(limit, settings)) return false;
    out.minimized = std::move(lanes.minimized);
    out.laid_edges = lanes.edges;
    out.laid_max_row = lanes.max_row;
    out.filter_of = std::move(lanes.filter_of);
    out.roots = std::move(lanes.roots);
    out.expanded = lanes.states;
    out.configs = lanes.configs;
    out.take_filters(*machine);
    out.root_counts = lanes.root_counts;
    out.total_project_ms = ms_since(project_start);
    if (profile) {
      std::fprintf(stderr,
                   "[quenlor/profile][l1_projected_residual_breakdown] partition=%s direct_terminal_residuals=false "
                   "new_ms=%.3f roots_ms=%.3f filter_lanes_ms=%.3f lanes_local_ms=%.3f lanes_global_ms=%.3f "
                   "total_project_ms=%.3f filter_lanes=true\n",
                   context.label.c_str(), new_ms, lanes_roots_ms, ms_since(lanes_start),
                   out.minimized->second.local_ms, out.minimized->second.global_ms, out.total_project_ms);
    }
    return true;
  }

  // Past the finite switch the roots are not read: stop laying them as soon
  // as the count passes it (a 474k-state tokenizer's rows took seconds).
  bool past_switch() const { return threshold && machine->num_states() > *threshold; }

  // Each raw state carries its class's first state's row (through its
  // domain class's representative, as below); steps land on first states
  // only.
  // A state whose quotient class was laid before reads that state's row
  // through `same_as` instead of a copy.
  void quotient_root_rows(std::vector<Row>& rows, std::vector<std::uint8_t>& own, std::vector<std::uint32_t>& same_as) {
    const ManyToOneIdMap* domain = context.exact_domain;
    std::vector<std::uint32_t> laid(n, kNone);
    for (std::uint32_t s = 0; s < n; ++s) {
      std::uint32_t x = s;
      if (domain != nullptr) {
        const std::uint32_t c = s < domain->original_to_internal.size() ? domain->original_to_internal[s] : kUnmapped;
        if (c == kUnmapped) {
          if (context.exact_domain_binding && !context.vocab_only) {
            own[s] = 0;
            continue;
          }
        } else {
          QUENLOR_INVARIANT(c < domain->representative_original_ids.size(), "L1 state quotient class out of range");
          x = domain->representative_original_ids[c];
          if (x == kUnmapped) fail_internal_invariant("L1 state quotient has an unmapped representative");
          QUENLOR_INVARIANT(x < n, "L1 state quotient representative out of range");
        }
      }
      const std::uint32_t q = (*quotient->first)[x];
      if (laid[q] == kNone) {
        laid[q] = s;
        rows[s] = machine->root_sparse_row(q);
      } else {
        same_as[s] = laid[q];
      }
      own[s] = q == s;
    }
  }

  // Each raw state shares its domain class representative's row; a state
  // outside the domain lays its own unless the domain binds.
  void domain_root_rows(const ManyToOneIdMap& domain, std::vector<Row>& rows, std::vector<std::uint8_t>& own) {
    std::vector<Row> class_rows;
    class_rows.reserve(domain.representative_original_ids.size());
    for (std::uint32_t rep : domain.representative_original_ids) {
      if (rep == kUnmapped) fail_internal_invariant("L1 state quotient has an unmapped representative");
      QUENLOR_INVARIANT(rep < n, "L1 state quotient representative out of range");
      class_rows.push_back(machine->root_sparse_row(rep));
      if (past_switch()) break;
    }
    for (std::uint32_t s = 0; s < n && !past_switch(); ++s) {
      const std::uint32_t c = s < domain.original_to_internal.size() ? domain.original_to_internal[s] : kUnmapped;
      if (c == kUnmapped) {
        if (context.exact_domain_binding && !context.vocab_only) {
          own[s] = 0;
        } else {
          rows[s] = machine->root_sparse_row(s);
        }
        continue;
      }
      QUENLOR_INVARIANT(c < class_rows.size(), "L1 state quotient class out of range");
      rows[s] = class_rows[c];
      own[s] = domain.representative_original_ids[c] == s;
    }
  }

  // Every raw state's root row.
  void lay_roots() {
    const Clock::time_point roots_start = Clock::now();
    if (direct) {
      out.roots = std::move(direct->roots);
    } else {
      std::vector<Row> rows(n);
      std::vector<std::uint8_t> own(n, 1);
      std::vector<std::uint32_t> same_as;
      if (quotient) {
        same_as.assign(n, kNone);
        quotient_root_rows(rows, own, same_as);
      } else if (const ManyToOneIdMap* domain = context.exact_domain) {
        domain_root_rows(*domain, rows, own);
      } else {
        for (std::uint32_t s = 0; s < n && !past_switch(); ++s) rows[s] = machine->root_sparse_row(s);
      }
      machine->set_own_rows(std::move(own));
      out.roots = SparseRoots::from_rows(std::move(rows), same_as);
    }
    roots_ms = ms_since(roots_start);
  }

  void finite_switch_line(std::size_t states, const char* phase) const {
    if (!profile) return;
    std::fprintf(stderr,
                 "[quenlor/profile][l1_residual_finite_switch] partition=%s projected_states=%zu threshold=%llu "
                 "%saction=finite\n",
                 context.label.c_str(), states, static_cast<unsigned long long>(*threshold), phase);
  }

  void abort_line(std::size_t states) const {
    if (!profile) return;
    std::fprintf(stderr,
                 "[quenlor/profile][l1_single_projected_abort] partition=%s projected_states=%zu limit=%llu "
                 "action=reject\n",
                 context.label.c_str(), states, static_cast<unsigned long long>(settings.single_max_states));
  }

  std::optional<LocalIdMapTerminalDwa> hand_to_finite(bool past_limit) {
    // The finite kernel reads neither the machine nor its rows: they go (the
    // large-expansion slot with them) before it runs its parallel work.
    out.edges = EdgeRows();
    out.grouped = GroupedRows();
    machine.reset();
    out.slot.release();
    if (past_limit && handover == Handover::FromFinite) return build_finite_projected_impl(context, true, settings);
    return build_finite_projected_impl(context, false, settings, past_limit);
  }

  // The direct machine comes expanded.
  void take_direct() {
    out.edges = std::move(direct->edges);
    out.filter_of = std::move(direct->filter_of);
    out.active_terminals = std::move(direct->active_terminals);
    out.filter_of_active = std::move(direct->filter_of_active);
    out.num_filters = direct->num_filters;
    out.direct = true;
    out.expanded = out.edges.size();
    out.configs = {out.edges.size(), out.edges.size(), out.edges.empty() ? 0u : 1u};
  }

  void check_root_limit() const {
    const std::size_t states = machine->num_states();
    const std::uint64_t limit = settings.single_max_states;
    if (states <= limit) return;
    abort_line(states);
    fail_compilation_resource_limit("projected L1 partition " + debug_quote(context.label) + " has " +
                                    std::to_string(states) + " states, exceeding QUENLOR_L1_SINGLE_MAX_STATES=" +
                                    std::to_string(limit), {"QUENLOR_L1_SINGLE_MAX_STATES"});
  }

  // The machine with its roots only, when the strings are read forward.
  bool handed_to_forward_walk() {
    if (!forward_walk_fits(machine->num_states(), threshold, strings, classes.representatives.size(), settings)) {
      return false;
    }
    out.take_filters(*machine);
    out.root_counts = machine->root_counts;
    out.walk = std::make_unique<Projected>(std::move(*machine));
    out.total_project_ms = ms_since(project_start);
    // The walk grows no rows, and its later stages may wait on parallel
    // work: the slot goes now.
    out.slot.release();
    return true;
  }

  enum class Stop : std::uint8_t { None, FiniteSwitch, PastLimit };

  // New states are numbered in creation order, so expanding in id order is
  // the breadth-first queue, and each state's row is the next one (of its
  // filter's lane when the rows go by filter; their targets stay states
  // until the expansion ends and are then ranked). Stops where a new state
  // passes the finite switch or the state limit.
  Stop expand_rows() {
    out.by_filter = settings.projected_grouped_minimize && !settings.projected_grouped_seeded.value_or(false);
    GroupedRows& grouped = out.grouped;
    if (out.by_filter) grouped = GroupedRows(machine->num_filters());
    EdgeRows& rows = out.edges;
    if (!out.by_filter) rows.reserve_rows(machine->num_states());
    if (machine->num_states() > kLargeExpansionStates) out.slot.take();
    for (std::uint32_t p = 0; p < machine->num_states(); ++p) {
      EdgeRows& row = out.by_filter ? grouped.lanes[machine->filter_of_state(p)] : rows;
      const Projected::RowStep at = machine->row_step(p);
      for (std::size_t i = 0; i < classes.representatives.size(); ++i) {
        const std::size_t before = machine->num_states();
        const std::uint32_t q = machine->step(at, p, classes.representatives[i], out.roots);
        if (q != kNone) row.push({static_cast<std::uint8_t>(i), q});
        const std::size_t count = machine->num_states();
        if (count == before) continue;
        if (count > kLargeExpansionStates) out.slot.take();
        if (threshold && count > *threshold) {
          finite_switch_line(count, "");
          return Stop::FiniteSwitch;
        }
        if (count > settings.single_max_states) {
          abort_line(count);
          return Stop::PastLimit;
        }
      }
      row.end_row();
      ++out.expanded;
    }
    return Stop::None;
  }

  // Each state's filter (the grouped rows' targets ranked by it) and the
  // sizes of the configurations behind the states.
  void finish_rows() {
    out.filter_of.resize(machine->num_states());
    for (std::uint32_t p = 0; p < machine->num_states(); ++p) out.filter_of[p] = machine->filter_of_state(p);
    if (out.by_filter) rank_targets(out.grouped, out.filter_of);
    for (std::uint32_t p = 0; p < machine->num_states(); ++p) out.configs.add(machine->member_count(p));
    out.take_filters(*machine);
    out.root_counts = machine->root_counts;
  }

  void breakdown_line(double expand_ms) const {
    if (!profile) return;
    std::fprintf(stderr,
                 "[quenlor/profile][l1_projected_residual_breakdown] partition=%s direct_terminal_residuals=%s "
                 "new_ms=%.3f roots_ms=%.3f expand_ms=%.3f total_project_ms=%.3f raw_quotient_classes=%zu\n",
                 context.label.c_str(), yes_no(out.direct), new_ms, roots_ms, expand_ms, out.total_project_ms,
                 out.quotient_classes);
  }
};

// The machine with every state expanded, or the finite kernel's result when
// a threshold hands the partition over; with only its roots when the
// strings are read forward instead.
std::variant<Expanded, std::optional<LocalIdMapTerminalDwa>> expand(const BuildContext& context,
                                                                    const ByteClasses& classes,
                                                                    std::optional<std::uint64_t> threshold,
                                                                    std::span<const std::string_view> strings,
                                                                    Handover handover, Clock::time_point project_start,
                                                                    const L1Settings& settings) {
  Expansion e(context, classes, threshold, strings, handover, project_start, settings);
  e.new_machine();
  if (e.laid_by_filter_lanes()) return std::move(e.out);
  e.lay_roots();
  if (!e.direct && e.past_switch()) {
    e.finite_switch_line(e.machine->num_states(), "phase=roots ");
    return e.hand_to_finite(false);
  }
  const Clock::time_point expand_start = Clock::now();
  if (e.direct) {
    e.take_direct();
  } else {
    e.check_root_limit();
    if (e.handed_to_forward_walk()) return std::move(e.out);
    if (const Expansion::Stop stop = e.expand_rows(); stop != Expansion::Stop::None) {
      return e.hand_to_finite(stop == Expansion::Stop::PastLimit);
    }
    e.finish_rows();
  }
  const double expand_ms = ms_since(expand_start);
  e.out.total_project_ms = ms_since(project_start);
  e.breakdown_line(expand_ms);
  return std::move(e.out);
}

bool source_scan_enabled(const BuildContext& context, const L1Settings& settings) {
  const std::optional<std::string>& value = settings.residual_reverse_source_scan;
  if (!value) return false;
  if (*value == "" || *value == "1") return true;
  return in_partition_list(*value, context.label);
}

// One residual build: the working state of its stages and one short function
// per stage, called in order by build_binary_impl below.
struct ResidualBuild {
  BuildContext context;
  const L1Settings& settings;
  const vocab::Vocab& vocab;
  const Clock::time_point start = Clock::now();
  const bool profile = settings.implementations_profile;
  const lexer::Tokenizer& tokenizer;
  const std::uint32_t n;
  SharedFlatTable own_flat;
  std::optional<std::uint64_t> threshold;
  Clock::time_point setup_start = Clock::now();
  // Distinct strings and their bytes.
  const L1IdentityVocabOrder* prepared = nullptr;
  std::shared_ptr<const FiniteVocabProjection> projection;
  double vocab_projection_ms = 0;
  bool ordered_pairs = false;
  std::shared_ptr<const UniqueVocab> unique;
  const common::TokenGroups* groups = nullptr;
  std::span<const std::string_view> strings;
  std::vector<std::uint8_t> bytes;
  ByteClasses classes;
  double byte_setup_ms = 0, setup_ms = 0;
  // The expanded machine, its minimisation and root classes.
  Expanded machine;
  std::size_t live_edges = 0, max_live_edges = 0;
  Minimized minimized;
  GroupedStats grouped;
  double minimize_ms = 0;
  Clock::time_point traverse_start;
  std::vector<std::uint32_t> root_class;
  std::vector<std::uint32_t> root_class_rep;
  std::vector<std::uint32_t> root_states;
  std::vector<std::uint32_t> root_position;
  double root_vectors_ms = 0;
  // Reverse token signatures (the subsets read `minimized.columns`).
  std::optional<ReverseSubsets> reverse;
  std::uint64_t token_bytes = 0;
  std::vector<std::uint32_t> token_signature;
  std::vector<std::vector<std::uint32_t>> signature_roots;
  double reverse_complete_ms = 0, reverse_classify_ms = 0, reverse_ms = 0;
  // The forward road's new machine steps.
  std::uint64_t forward_steps = 0;
  // The raw-state road's classes and cells, when it ran.
  std::optional<RawWalk> raw;
  // State classes and sparse rows.
  std::vector<std::vector<std::uint32_t>> incidence;
  double incidence_ms = 0;
  std::vector<std::uint32_t> class_rep_root;
  std::vector<std::vector<std::uint32_t>> rows;
  std::uint64_t sparse_pairs = 0;
  std::vector<std::uint32_t> state_map;
  double signature_ms = 0, traverse_ms = 0, scan_ms = 0;
  // The finish.
  std::uint32_t num_rows = 0, token_classes = 0;
  double build_ms = 0, finish_ms = 0;

  ResidualBuild(BuildContext c, const L1Settings& s)
      : context(std::move(c)),
        settings(s),
        vocab(*context.vocab),
        tokenizer(*context.tokenizer),
        n(tokenizer.num_states()) {}

  // Callers without a flat table get one for this build.
  void ensure_flat() {
    QUENLOR_INVARIANT(n > 0, "residual L1 build over a tokenizer without states");
    if (context.flat.size() != std::size_t{n} * 256) {
      own_flat = build_flat_transition_table(tokenizer);
      context.flat = *own_flat;
    }
  }

  // The finite switch's threshold and precheck. True: the finite kernel takes
  // the partition (`unbounded` says how).
  bool precheck_selects_finite(bool allow_switch, bool& unbounded) {
    setup_start = Clock::now();
    if (!allow_switch) return false;
    threshold = residual_finite_switch_states(context, settings);
    setup_start = Clock::now();
    if (!settings.residual_finite_precheck || !threshold) return false;
    const std::uint32_t max_states = settings.p2_residual_finite_unbounded_max_tokenizer_states;
    if (context.label == "p2" && !context.parent_order && n > max_states) {
      if (profile) {
        std::fprintf(stderr,
                     "[quenlor/profile][l1_residual_finite_precheck] partition=p2 tokenizer_states=%u "
                     "max_unbounded_tokenizer_states=%u selected=false reason=large_tokenizer_residual\n",
                     n, max_states);
      }
      return false;
    }
    const bool p2 = context.label == "p2";
    const std::uint64_t unbounded_memberships = p2 ? settings.p2_residual_finite_unbounded_memberships : 0;
    const std::uint64_t probe = p2 ? std::max(unbounded_memberships, *threshold) : *threshold;
    const Clock::time_point precheck_start = Clock::now();
    const auto [memberships, exceeded] = projected_root_membership_precheck(context, probe);
    const double precheck_ms = ms_since(precheck_start);
    const bool selected = memberships > *threshold || exceeded;
    unbounded = p2 && (exceeded || memberships > unbounded_memberships);
    if (profile) {
      std::fprintf(stderr,
                   "[quenlor/profile][l1_residual_finite_precheck] partition=%s memberships=%llu threshold=%llu "
                   "probe_threshold=%llu selected=%s unbounded=%s precheck_ms=%.3f\n",
                   context.label.c_str(), static_cast<unsigned long long>(memberships),
                   static_cast<unsigned long long>(*threshold), static_cast<unsigned long long>(probe),
                   yes_no(selected), yes_no(unbounded), precheck_ms);
    }
    return selected;
  }

  // Distinct strings: the per-vocabulary projection when it pays. A
  // sub-vocabulary with a prepared order is new on every compile, so a
  // cached projection would be built for one use: its order is filtered
  // from the parent's instead.
  void distinct_strings() {
    const Clock::time_point vocab_start = Clock::now();
    prepared = context.parent_order.get();
    const std::uint64_t min_tokens = settings.residual_prepared_vocab_min_tokens.value_or(
        small_prepared_vocab_enabled(tokenizer, prepared, settings) ? 10000 : 50000);
    if (prepared == nullptr && settings.residual_reuse_prepared_vocab && vocab.size() >= min_tokens) {
      projection = finite_vocab_projection(vocab, settings);
    }
    vocab_projection_ms = ms_since(vocab_start);
    // The token map's member lists come out ascending when filled in token-id
    // order, so the pairs save sorting them.
    ordered_pairs = !settings.ordered_token_pairs_disabled;
    if (!projection) unique = shared_unique_vocab(vocab, settings, prepared, ordered_pairs);
    groups = projection ? &projection->token_groups : &unique->token_groups;
    strings = projection ? std::span<const std::string_view>(projection->strings)
                         : std::span<const std::string_view>(unique->strings);
  }

  bool one_byte_strings() const {
    return std::all_of(strings.begin(), strings.end(), [](std::string_view w) { return w.size() == 1; });
  }

  void input_byte_classes() {
    const Clock::time_point byte_start = Clock::now();
    // The distinct strings spell the vocabulary's tokens, so their bytes are
    // its relevant bytes (ascending), which the vocabulary keeps.
    bytes = projection ? projection->relevant_bytes : *vocab.relevant_bytes();
    std::sort(bytes.begin(), bytes.end());
    classes = quotient_input_bytes(context, bytes);
    byte_setup_ms = ms_since(byte_start);
    setup_ms = ms_since(setup_start);
  }

  // The raw-state road, when it pays: its classes stand in for the
  // expansion's, its cells for the incidence lists. Not past a finite
  // switch (which could hand the partition over) nor on the direct road.
  bool raw_walked() {
    if (threshold || direct_decision(context, settings)) return false;
    const Clock::time_point walk_start = Clock::now();
    raw = raw_walk(context, strings, classes.representatives, settings);
    if (!raw) return false;
    token_signature = std::move(raw->token_signature);
    state_map = std::move(raw->state_map);
    rows.resize(raw->class_walked.size());
    for (std::uint32_t c = 0; c < rows.size(); ++c) rows[c].assign(1, c);
    reverse_ms = ms_since(walk_start);
    traverse_ms = reverse_ms;
    scan_ms = reverse_ms;
    return true;
  }

  // Minimisation and root classes.
  void minimize_and_root_classes() {
    if (machine.minimized) {
      live_edges = machine.laid_edges;
      max_live_edges = machine.laid_max_row;
    } else if (machine.by_filter) {
      live_edges = machine.grouped.edge_count();
      max_live_edges = machine.grouped.max_row();
    } else {
      live_edges = machine.edges.edge_count();
      max_live_edges = machine.edges.max_row();
    }
    const Clock::time_point minimize_start = Clock::now();
    if (machine.minimized) {
      std::tie(minimized, grouped) = std::move(*machine.minimized);
    } else if (machine.direct) {
      minimized = minimize_direct_residual_union(machine.edges, classes.representatives);
    } else if (machine.by_filter) {
      std::tie(minimized, grouped) = minimize_grouped(machine.grouped, classes.representatives, settings);
    } else if (settings.projected_grouped_minimize) {
      std::tie(minimized, grouped) =
          minimize_grouped(machine.edges, machine.filter_of, classes.representatives, settings);
    } else {
      minimized = minimize_seeded(machine.edges, classes.representatives, nullptr, settings);
    }
    for (std::uint8_t b : bytes) minimized.byte_to_column[b] = minimized.byte_to_column[classes.rep_of[b]];
    minimize_ms = ms_since(minimize_start);
    // Nothing reads the rows after this: their memory goes back before the
    // reverse signatures take theirs.
    machine.edges = EdgeRows();
    machine.grouped = GroupedRows();
    machine.slot.release();
    for (auto& [filter, state] : machine.roots.entries) state = minimized.class_of[state];
    traverse_start = Clock::now();
    root_classes(minimized.class_count);
    root_vectors_ms = ms_since(traverse_start);
  }

  // Raw states with equal root rows share a root class; the distinct root
  // states (below `universe`) ascending, and their positions.
  void root_classes(std::size_t universe) {
    root_class.assign(n, 0);
    {
      // Keyed by a state whose row stands for its class, hashed and compared
      // in place: no row is copied to be looked up.
      using Span = absl::Span<const std::pair<std::uint32_t, std::uint32_t>>;
      const SparseRoots& roots = machine.roots;
      const auto span_of = [&roots](std::uint32_t r) {
        const auto row = roots.row(r);
        return Span(row.data(), row.size());
      };
      const auto hash = [&span_of](std::uint32_t r) { return absl::Hash<Span>{}(span_of(r)); };
      const auto same = [&span_of](std::uint32_t a, std::uint32_t b) { return span_of(a) == span_of(b); };
      absl::flat_hash_map<std::uint32_t, std::uint32_t, decltype(hash), decltype(same)> ids(0, hash, same);
      for (std::uint32_t r = 0; r < n; ++r) {
        auto [it, inserted] = ids.try_emplace(r, static_cast<std::uint32_t>(root_class_rep.size()));
        if (inserted) root_class_rep.push_back(r);
        root_class[r] = it->second;
      }
    }
    for (const auto& entry : machine.roots.entries) root_states.push_back(entry.second);
    std::sort(root_states.begin(), root_states.end());
    root_states.erase(std::unique(root_states.begin(), root_states.end()), root_states.end());
    root_position.assign(universe, kNone);
    for (std::uint32_t i = 0; i < root_states.size(); ++i) root_position[root_states[i]] = i;
  }

  // The forward road's root classes and token signatures, over the
  // projected root states themselves.
  void forward_signatures() {
    traverse_start = Clock::now();
    root_classes(machine.walk->num_states());
    root_vectors_ms = ms_since(traverse_start);
    const Clock::time_point walk_start = Clock::now();
    ForwardSignatures walked =
        forward_walk_signatures(*machine.walk, machine.roots, classes, bytes, root_states, strings);
    token_signature = std::move(walked.token_signature);
    signature_roots = std::move(walked.signature_roots);
    forward_steps = walked.steps;
    reverse_ms = ms_since(walk_start);
  }

  // The strings' reverse sets: per trie node when the strings come with a
  // reverse trie (projected or cached), string j's set at its node; else
  // string by string, string j's at j.
  struct StringReverseSets {
    std::vector<std::uint32_t> sets;
    std::shared_ptr<const ReverseVocabTrie> trie;  // null: indexed by string
    std::uint32_t of(std::size_t j) const { return trie ? sets[trie->string_node[j]] : sets[j]; }
  };
  StringReverseSets string_reverse_sets() {
    StringReverseSets out;
    if (settings.residual_reverse_trie) {
      if (projection) {
        out.trie = projection->reverse_trie(settings);
      } else if (prepared == nullptr) {
        out.trie = cached_unique_reverse_trie(vocab, settings);
      }
    }
    if (out.trie == nullptr) {
      out.sets = reverse->prepend_strings(strings, minimized.byte_to_column);
      return out;
    }
    QUENLOR_INVARIANT(out.trie->string_node.size() == strings.size(), "reverse vocabulary trie lists other strings");
    out.sets = reverse->prepend_tree(out.trie->parent, out.trie->edge_byte, minimized.byte_to_column);
    return out;
  }

  // Reverse token signatures.
  void reverse_signatures() {
    const Clock::time_point reverse_start = Clock::now();
    reverse.emplace(minimized.columns, minimized.class_count, source_scan_enabled(context, settings));
    if (profile) {
      for (std::string_view w : strings) token_bytes += w.size();
    }
    const std::optional<bool> dense_set = settings.residual_dense_reverse;
    const bool dense_on = dense_set ? *dense_set : context.label == "p2" && !context.parent_order;
    const std::uint64_t dense_max = settings.residual_dense_reverse_max_states;
    const Clock::time_point complete_start = Clock::now();
    if (dense_on && reverse->num_sets() <= dense_max) {
      bool gave_up = false;
      for (std::uint32_t s = 0; s < reverse->num_sets() && !gave_up; ++s) {
        for (std::size_t a = 0; a < reverse->symbol_count() && !gave_up; ++a) {
          reverse->prepend_symbol(s, a);
          gave_up = reverse->num_sets() > dense_max;
        }
      }
    }
    reverse_complete_ms = ms_since(complete_start);
    const Clock::time_point classify_start = Clock::now();
    const StringReverseSets string_set = string_reverse_sets();
    // A string's class is the set of roots it survives from: reverse sets that
    // differ only outside the roots read alike from every raw state.
    token_signature.assign(strings.size(), 0);
    {
      std::vector<std::uint32_t> set_signature(reverse->num_sets(), kNone);
      absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> ids;
      std::vector<std::uint32_t> positions;
      // A set's roots are its bits among the roots': read word by word, in
      // ascending order as the positions are (a set per root was most of
      // the classification where thousands of sets met thousands of roots).
      std::vector<std::uint64_t> root_words(words_for(minimized.class_count), 0);
      for (std::uint32_t state : root_states) set_bit(root_words, state);
      for (std::size_t j = 0; j < strings.size(); ++j) {
        const std::uint32_t set = string_set.of(j);
        if (set >= set_signature.size()) set_signature.resize(reverse->num_sets(), kNone);
        if (set_signature[set] == kNone) {
          positions.clear();
          const std::span<const std::uint64_t> words = reverse->set(set);
          QUENLOR_INVARIANT(words.size() == root_words.size(), "reverse set over another universe");
          for (std::size_t w = 0; w < words.size(); ++w) {
            for (std::uint64_t bits = words[w] & root_words[w]; bits != 0; bits &= bits - 1) {
              positions.push_back(root_position[w * 64 + static_cast<std::size_t>(std::countr_zero(bits))]);
            }
          }
          auto [it, inserted] = ids.try_emplace(positions, static_cast<std::uint32_t>(signature_roots.size()));
          if (inserted) signature_roots.push_back(positions);
          set_signature[set] = it->second;
        }
        token_signature[j] = set_signature[set];
      }
    }
    reverse_classify_ms = ms_since(classify_start);
    reverse_ms = ms_since(reverse_start);
  }

  // State classes from the signatures' incidence on the roots, the sparse
  // rows of each class and the raw states' map onto them.
  void state_classes_and_rows() {
    const Clock::time_point incidence_start = Clock::now();
    incidence.assign(root_states.size(), {});
    for (std::uint32_t sigma = 0; sigma < signature_roots.size(); ++sigma) {
      for (std::uint32_t i : signature_roots[sigma]) incidence[i].push_back(sigma);
    }
    incidence_ms = ms_since(incidence_start);

    const Clock::time_point signature_start = Clock::now();
    std::vector<std::uint32_t> column_signature(root_states.size(), 0);
    {
      absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> ids;
      for (std::uint32_t i = 0; i < root_states.size(); ++i) {
        if (incidence[i].empty()) continue;
        column_signature[i] = ids.try_emplace(incidence[i], static_cast<std::uint32_t>(ids.size() + 1)).first->second;
      }
    }
    std::vector<std::uint32_t> state_class_of_root(root_class_rep.size());
    {
      absl::flat_hash_map<std::vector<std::pair<std::uint32_t, std::uint32_t>>, std::uint32_t> ids;
      Row vector;
      for (std::uint32_t rc = 0; rc < root_class_rep.size(); ++rc) {
        vector.clear();
        for (const auto& [filter, state] : machine.roots.row(root_class_rep[rc])) {
          const std::uint32_t c = column_signature[root_position[state]];
          if (c != 0) vector.emplace_back(filter, c);
        }
        auto [it, inserted] = ids.try_emplace(vector, static_cast<std::uint32_t>(class_rep_root.size()));
        if (inserted) class_rep_root.push_back(rc);
        state_class_of_root[rc] = it->second;
      }
    }
    sparse_rows();
    state_map.assign(n, 0);
    for (std::uint32_t s = 0; s < n; ++s) state_map[s] = state_class_of_root[root_class[s]];
    signature_ms = ms_since(signature_start);
    traverse_ms = ms_since(traverse_start);
    scan_ms = machine.total_project_ms + minimize_ms + traverse_ms;
  }

  // Each active terminal's signatures in state class c's sparse row, in
  // terminal order: the incidence list of the terminal's root (non-empty
  // ones only). `root_of_filter` is kNone throughout and left so.
  template <typename Each>
  void class_pairs(std::uint32_t c, std::vector<std::uint32_t>& root_of_filter, Each&& each) const {
    const auto row = machine.roots.row(root_class_rep[class_rep_root[c]]);
    for (const auto& [filter, state] : row) {
      QUENLOR_INVARIANT(filter < root_of_filter.size(), "projected filter out of range");
      root_of_filter[filter] = state;
    }
    for (std::size_t j = 0; j < machine.active_terminals.size(); ++j) {
      const std::uint32_t q = root_of_filter[machine.filter_of_active[j]];
      if (q == kNone) continue;
      const std::vector<std::uint32_t>& list = incidence[root_position[q]];
      if (!list.empty()) each(machine.active_terminals[j], std::span<const std::uint32_t>(list));
    }
    for (const auto& [filter, state] : row) root_of_filter[filter] = kNone;
  }

  // Sparse rows: a row names its state class, whose (terminal, signature)
  // pairs are read from the incidence lists when the DWA is built (a row
  // can hold millions of pairs, and the rows are renumbered and copied on
  // the way). Only the profile line counts the pairs here.
  void sparse_rows() {
    rows.assign(class_rep_root.size(), {});
    for (std::uint32_t c = 0; c < rows.size(); ++c) rows[c].assign(1, c);
    if (!profile) return;
    std::vector<std::uint32_t> root_of_filter(machine.num_filters, kNone);
    for (std::uint32_t c = 0; c < rows.size(); ++c) {
      class_pairs(c, root_of_filter, [&](std::uint32_t, std::span<const std::uint32_t> list) {
        sparse_pairs += list.size();
      });
    }
  }

  // The terminal DWA of the sparse rows: one transition per terminal into
  // the final state, weighted by its rows' signature sets.
  weighted_automata::DWA sparse_terminal_dwa() const {
    if (raw) {
      std::vector<std::uint32_t> row_class(num_rows);
      for (std::uint32_t r = 0; r < num_rows; ++r) row_class[r] = rows[r][0];
      common::PerTerminalRows per_terminal = raw_walk_rows(*raw, row_class, context.num_terminals);
      return common::one_step_terminal_dwa(per_terminal);
    }
    common::PerTerminalSpans per_terminal(context.num_terminals);
    std::vector<std::uint32_t> root_of_filter(machine.num_filters, kNone);
    for (std::uint32_t r = 0; r < num_rows; ++r) {
      class_pairs(rows[r][0], root_of_filter, [&](std::uint32_t t, std::span<const std::uint32_t> list) {
        QUENLOR_INVARIANT(t < context.num_terminals, "L1 sparse row terminal beyond the terminal count");
        per_terminal[t].emplace_back(r, list);
      });
    }
    return common::one_step_terminal_dwa(per_terminal);
  }

  // Sparse finish: the id maps and, unless only the vocabulary is wanted,
  // the terminal DWA. Nothing when no row or no transition is left.
  std::optional<LocalIdMapTerminalDwa> finish() {
    const Clock::time_point finish_start = Clock::now();
    const common::TokenGroupPairs* pairs =
        projection ? (preordered_vocab_map_enabled(tokenizer, prepared, settings) ? &projection->token_to_string
                                                                                   : nullptr)
                   : (ordered_pairs ? &unique->token_to_string : nullptr);
    const Clock::time_point state_map_start = Clock::now();
    common::restrict_state_domain(context.exact_domain, context.exact_domain_binding, state_map, rows);
    std::optional<LocalIdMapTerminalDwa> result;
    double state_map_ms = 0, vocab_map_ms = 0;
    if (!rows.empty()) {
      if (state_map[0] != kUnmapped && std::count(state_map.begin(), state_map.end(), state_map[0]) > 1) {
        rows.push_back(rows[state_map[0]]);
        state_map[0] = static_cast<std::uint32_t>(rows.size() - 1);
      }
      num_rows = static_cast<std::uint32_t>(rows.size());
      std::vector<std::uint32_t> representatives(num_rows, kUnmapped);
      for (std::uint32_t s = n; s-- > 0;) {
        if (state_map[s] != kUnmapped) representatives[state_map[s]] = s;
      }
      LocalIdMapTerminalDwa out;
      out.id_map.tokenizer_states = ManyToOneIdMap::from_original_to_internal_with_representatives(
          std::move(state_map), num_rows, std::move(representatives));
      state_map_ms = ms_since(state_map_start);
      const Clock::time_point vocab_map_start = Clock::now();
      const bool count_by_groups = !settings.group_counted_vocab_map_disabled;
      // Signatures are numbered by first appearance over the strings, so
      // every one up to the last is some string's.
      token_classes = raw ? raw->token_classes : static_cast<std::uint32_t>(signature_roots.size());
      if (context.lists_only_vocab_map && !context.vocab_only) {
        out.id_map.vocab_tokens = common::grouped_vocab_id_map(*groups, token_signature, token_classes, pairs,
                                                               count_by_groups);
      } else if (common::direct_vocab_map_enabled(context, pairs != nullptr, settings)) {
        out.id_map.vocab_tokens = common::direct_vocab_id_map(vocab.max_token_id(), *groups, token_signature,
                                                              token_classes, pairs, count_by_groups);
      } else {
        std::vector<std::uint32_t> forward(std::size_t{vocab.max_token_id()} + 1, kUnmapped);
        for (std::size_t g = 0; g < groups->size(); ++g) {
          for (std::uint32_t token : (*groups)[g]) forward[token] = token_signature[g];
        }
        out.id_map.vocab_tokens =
            ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(forward), token_classes);
      }
      vocab_map_ms = ms_since(vocab_map_start);
      if (context.vocab_only) {
        out.profile.id_map_ms = scan_ms + state_map_ms + vocab_map_ms;
        result = std::move(out);
      } else {
        const Clock::time_point build_start = Clock::now();
        weighted_automata::DWA dwa = sparse_terminal_dwa();
        if (dwa.num_transitions() != 0) {
          build_ms = ms_since(build_start);
          if (profile) {
            std::fprintf(stderr,
                         "[quenlor/profile][l1_sparse_finish] partition=%s state_map_ms=%.3f vocab_map_ms=%.3f "
                         "build_ms=%.3f\n",
                         context.label.c_str(), state_map_ms, vocab_map_ms, build_ms);
          }
          out.dwa = std::move(dwa);
          out.profile.id_map_ms = scan_ms;
          out.profile.terminal_dwa_ms = build_ms;
          out.profile.partition_ms = ms_since(start);
          result = std::move(out);
        }
      }
    }
    finish_ms = ms_since(finish_start);
    return result;
  }

  void print_single() const {
    std::fprintf(
        stderr,
        "[quenlor/profile][l1_single] partition=%s raw_states=%u terminals=%zu terminal_groups=%zu vocab_bytes=%zu "
        "input_byte_classes=%zu minimized_bytes=%zu minimize_rounds=%zu grouped_local_states=%zu "
        "grouped_local_rounds=%zu grouped_local_ms=%.3f grouped_local_max_group_ms=%.3f grouped_global_ms=%.3f "
        "dag_groups=%zu dag_states=%zu hopcroft_groups=%zu hopcroft_states=%zu projected_states=%zu live_edges=%zu "
        "max_live_edges=%zu singleton_configs=%zu total_config_states=%llu max_config_states=%zu expanded=%zu minimized_states=%zu root_closure_states=%llu "
        "root_memberships=%llu root_classes=%zu root_vectors=%zu residual_token_classes=%zu sparse_rows=%zu "
        "sparse_pairs=%llu signature_updates=0 reverse_states=%zu reverse_transitions=%llu "
        "reverse_target_visits=%llu reverse_predecessor_visits=%llu token_bytes=%llu signatures=0 "
        "state_classes=%u token_classes=%u vocab_projection_ms=%.3f byte_setup_ms=%.3f setup_ms=%.3f "
        "project_ms=%.3f minimize_ms=%.3f root_vectors_ms=%.3f reverse_ms=%.3f reverse_complete_ms=%.3f "
        "reverse_classify_ms=%.3f incidence_ms=%.3f signature_ms=%.3f traverse_ms=%.3f finish_ms=%.3f "
        "compact_ms=0.000 build_ms=%.3f total_ms=%.3f forward_walk=%s forward_steps=%llu raw_walk=%s "
        "raw_walk_steps=%llu raw_walk_states=%zu\n",
        context.label.c_str(), n, machine.active_terminals.size(), machine.num_filters, bytes.size(),
        classes.representatives.size(), minimized.columns.size(), minimized.rounds, grouped.local_states,
        grouped.local_rounds, grouped.local_ms, grouped.local_max_group_ms, grouped.global_ms, grouped.dag_groups,
        grouped.dag_states, grouped.hopcroft_groups, grouped.hopcroft_states,
        machine.walk ? machine.walk->num_states() : machine.filter_of.size(), live_edges,
        max_live_edges, machine.configs.singletons, static_cast<unsigned long long>(machine.configs.total_states),
        machine.configs.max_states, machine.expanded, minimized.class_count,
        static_cast<unsigned long long>(machine.root_counts.closure_states),
        static_cast<unsigned long long>(machine.root_counts.memberships), root_states.size(), root_class_rep.size(),
        signature_roots.size(), class_rep_root.size(), static_cast<unsigned long long>(sparse_pairs),
        reverse ? reverse->num_sets() : 0, static_cast<unsigned long long>(reverse ? reverse->reverse_transitions : 0),
        static_cast<unsigned long long>(reverse ? reverse->reverse_target_visits : 0),
        static_cast<unsigned long long>(reverse ? reverse->reverse_predecessor_visits : 0),
        static_cast<unsigned long long>(token_bytes), num_rows, token_classes, vocab_projection_ms, byte_setup_ms,
        setup_ms, machine.total_project_ms, minimize_ms, root_vectors_ms, reverse_ms, reverse_complete_ms,
        reverse_classify_ms, incidence_ms, signature_ms, traverse_ms, finish_ms, build_ms, ms_since(start),
        yes_no(machine.walk != nullptr), static_cast<unsigned long long>(forward_steps), yes_no(raw.has_value()),
        static_cast<unsigned long long>(raw ? raw->steps : 0), raw ? raw->walked : 0);
  }
};

// Whether every raw state lies in the exact domain (or there is none): the
// bounded finite attempt is skipped only there.
bool every_state_in_domain(const BuildContext& context) {
  const ManyToOneIdMap* domain = context.exact_domain;
  if (domain == nullptr) return true;
  const std::uint32_t n = context.tokenizer->num_states();
  if (domain->original_to_internal.size() < n) return false;
  return std::none_of(domain->original_to_internal.begin(), domain->original_to_internal.begin() + n,
                      [](std::uint32_t c) { return c == kUnmapped; });
}

}  // namespace

std::optional<LocalIdMapTerminalDwa> build_binary_impl(BuildContext context, bool allow_switch,
                                                       const L1Settings& settings, Handover handover) {
  QUENLOR_INVARIANT(context.tokenizer != nullptr && context.vocab != nullptr, "L1 build context without inputs");
  if (context.vocab->size() == 0) return std::nullopt;
  ResidualBuild b(std::move(context), settings);
  b.ensure_flat();
  if (bool unbounded = false; b.precheck_selects_finite(allow_switch, unbounded)) {
    if (b.context.label == "p2" && !unbounded && !settings.p2_bounded_finite && every_state_in_domain(b.context)) {
      // The bounded finite kernel's handover, without its attempt.
      if (b.profile) std::fprintf(stderr, "[quenlor/profile][l1_finite_bounded_skip] partition=p2 action=residual\n");
      BuildContext handed = b.context;
      handed.vocab_only = false;
      return build_binary_impl(std::move(handed), false, settings, Handover::FromFinite);
    }
    return build_finite_projected_impl(b.context, unbounded, settings);
  }
  b.distinct_strings();
  if (b.one_byte_strings()) return build_one_byte(b.context, *b.groups, b.strings, b.start, settings);
  b.input_byte_classes();
  if (b.raw_walked()) {
    std::optional<LocalIdMapTerminalDwa> result = b.finish();
    if (result && b.profile) b.print_single();
    return result;
  }
  auto expansion = expand(b.context, b.classes, b.threshold, b.strings, handover, Clock::now(), settings);
  if (auto* handed = std::get_if<std::optional<LocalIdMapTerminalDwa>>(&expansion)) return std::move(*handed);
  b.machine = std::move(std::get<Expanded>(expansion));
  if (b.machine.walk) {
    b.forward_signatures();
  } else {
    b.minimize_and_root_classes();
    b.reverse_signatures();
  }
  b.state_classes_and_rows();
  std::optional<LocalIdMapTerminalDwa> result = b.finish();
  if (result && b.profile) b.print_single();
  return result;
}

// ---- The vocabulary-only road.

std::optional<ProjectedVocabEquivalence> build_projected_vocab_equivalence(const BuildContext& context) {
  return build_projected_vocab_equivalence(context, L1Settings::read());
}

std::optional<ProjectedVocabEquivalence> build_projected_vocab_equivalence(const BuildContext& context,
                                                                          const L1Settings& settings) {
  const Clock::time_point start = Clock::now();
  BuildContext only = context;
  only.vocab_only = true;
  ProjectedVocabEquivalence out;
  // One choice names the kernel and runs it, so the two cannot disagree.
  const ProjectedKernel kernel = projected_kernel(only, settings);
  out.kernel = projected_kernel_name(kernel);
  std::optional<LocalIdMapTerminalDwa> built = build(only, kernel, settings);
  if (!built) return std::nullopt;
  built->id_map.materialize_deferred_vocab_singletons();
  // Kernels number token classes their own way; the map alone is numbered
  // by first token id.
  ManyToOneIdMap& map = built->id_map.vocab_tokens;
  std::vector<std::uint32_t> renumbered(map.num_classes(), kUnmapped);
  std::uint32_t next = 0;
  for (std::uint32_t& c : map.original_to_internal) {
    if (c == kUnmapped || c >= renumbered.size()) continue;
    if (renumbered[c] == kUnmapped) renumbered[c] = next++;
    c = renumbered[c];
  }
  out.map = ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(map.original_to_internal), next);
  out.scan_ms = built->profile.id_map_ms;
  out.compact_ms = built->profile.compact_ms;
  out.total_ms = ms_since(start);
  out.prep_ms = std::max(0.0, out.total_ms - out.scan_ms - out.compact_ms);
  return out;
}

}  // namespace quenlor::terminal_dwa::l1::projected
