// Slice preparation: one pass over the canonical tokens, then the tries and
// the admitted-word table.
#include "runtime/artifact/slices/slice_leftovers.h"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/env.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/vocab_partition.h"
#include "runtime/switches.h"

namespace quenlor::runtime {
namespace {

using lexer::VocabPartitionDfa;

constexpr std::uint32_t kMaxKeyCount = 0x7FFF;
constexpr std::uint64_t kMaxScalarCount = 0xFFFF;

std::shared_ptr<const VocabPartitionDfa> compile_slice(const char* name, const std::string& regex,
                                                       const char* failure) {
  auto dfa = VocabPartitionDfa::compile_utf8_regex(name, regex);
  if (!dfa) fail_internal_invariant(failure);
  return std::make_shared<const VocabPartitionDfa>(std::move(*dfa));
}

// The safe-string characters of `text`: 0 outside the slice.
std::uint64_t safe_radius(const VocabPartitionDfa& safe, std::string_view text) {
  if (!safe.accepts(text)) return 0;
  if (!env::is_valid_utf8(text)) fail_internal_invariant("safe-string UTF-8 regex matched invalid UTF-8");
  std::uint64_t n = 0;
  for (char c : text) n += (static_cast<std::uint8_t>(c) & 0xC0) != 0x80;
  return n;
}

// One slice's membership as it is gathered.
struct SliceAccumulator {
  std::vector<std::uint32_t> words;
  base::U8Set bytes;
  std::uint32_t longest = 0;

  explicit SliceAccumulator(std::size_t w) : words(w, 0) {}
  void add_token_bytes(std::string_view text) {
    longest = std::max(longest, static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), 0xFFFFFFFF)));
    for (char c : text) bytes.insert(static_cast<std::uint8_t>(c));
  }
};

struct Entry {
  std::uint16_t key = 0;
  std::uint32_t canonical = 0;
  std::string_view bytes;
  std::uint32_t radius = 0;  // the safe-character count a row admits it at; 0 for none
};

// The admitted-word table: row 2r holds the tokens of 1..r safe characters,
// row 2r + 1 those and every whitespace token. `fill` sets each token's bit
// in the mask of its count; the table is refused past the switch's bound
// before anything is allocated.
template <typename Fill>
std::vector<std::vector<std::uint32_t>> admitted_rows(std::uint32_t max_safe_chars, std::size_t w,
                                                      std::span<const std::uint32_t> whitespace,
                                                      const SliceLeftoverSwitches& switches, Fill fill) {
  const std::uint64_t rows = 2 * (std::uint64_t{max_safe_chars} + 1);
  if (rows * w * 4 > switches.admitted_words_max_bytes) {
    fail_compilation_resource_limit("compatibility-mode admitted-word table needs " + std::to_string(rows * w * 4) +
                                    " bytes, over QUENLOR_LLG_MASTER_ADMITTED_WORDS_MAX_BYTES=" +
                                    std::to_string(switches.admitted_words_max_bytes),
                                    {"QUENLOR_LLG_MASTER_ADMITTED_WORDS_MAX_BYTES"});
  }
  std::vector<std::vector<std::uint32_t>> by_radius(std::size_t{max_safe_chars} + 1, std::vector<std::uint32_t>(w, 0));
  fill(by_radius);
  std::vector<std::vector<std::uint32_t>> admitted;
  admitted.reserve(rows);
  std::vector<std::uint32_t> running(w, 0);
  for (std::size_t r = 0; r <= max_safe_chars; ++r) {
    for (std::size_t k = 0; k < w; ++k) running[k] |= by_radius[r][k];
    admitted.push_back(running);
    std::vector<std::uint32_t> with_whitespace = running;
    for (std::size_t k = 0; k < w && k < whitespace.size(); ++k) with_whitespace[k] |= whitespace[k];
    admitted.push_back(std::move(with_whitespace));
  }
  return admitted;
}

std::shared_ptr<const artifact::DynamicMaskTrie> trie_of(const std::vector<Entry>& entries) {
  std::vector<artifact::DynamicMaskTrie::PartitionedTokenRef> refs;
  refs.reserve(entries.size());
  for (const Entry& e : entries) refs.push_back({e.key, e.canonical, e.bytes});
  return std::make_shared<const artifact::DynamicMaskTrie>(artifact::DynamicMaskTrie::from_partitioned_token_refs(refs));
}

// The master list in key order: the empty string (which has no class)
// first, then by key, bytes and canonical id. A list in byte order needs
// only a stable sort by its key, which for 16-bit keys is one counting pass.
std::vector<Entry> in_key_order(std::vector<Entry> master, bool byte_ordered) {
  if (!byte_ordered) {
    std::sort(master.begin(), master.end(), [](const Entry& a, const Entry& b) {
      return std::make_tuple(!a.bytes.empty(), a.key, a.bytes, a.canonical) <
             std::make_tuple(!b.bytes.empty(), b.key, b.bytes, b.canonical);
    });
    return master;
  }
  const auto bucket = [](const Entry& e) { return e.bytes.empty() ? std::size_t{0} : std::size_t{e.key} + 1; };
  std::vector<std::uint32_t> next(std::size_t{1} << 16 | 2, 0);
  for (const Entry& e : master) ++next[bucket(e) + 1];
  for (std::size_t k = 1; k < next.size(); ++k) next[k] += next[k - 1];
  std::vector<Entry> by_key(master.size());
  for (const Entry& e : master) by_key[next[bucket(e)]++] = e;
  return by_key;
}

// Entries whose bytes are a copy of their own.
struct HeldEntries {
  std::string bytes;
  std::vector<Entry> entries;

  explicit HeldEntries(std::vector<Entry> from) : entries(std::move(from)) {
    std::size_t total = 0;
    for (const Entry& e : entries) total += e.bytes.size();
    bytes.reserve(total);
    for (const Entry& e : entries) bytes.append(e.bytes);
    std::size_t at = 0;
    for (Entry& e : entries) {
      e.bytes = std::string_view(bytes).substr(at, e.bytes.size());
      at += e.bytes.size();
    }
  }
  HeldEntries(const HeldEntries&) = delete;
  HeldEntries& operator=(const HeldEntries&) = delete;
};

}  // namespace

std::shared_ptr<const VocabPartitionDfa> compile_safe_slice() {
  return compile_slice("llg-safe+", R"([^"\\\x00-\x1F\x7F]+)", "safe-string slice regex must compile");
}

std::shared_ptr<const VocabPartitionDfa> compile_whitespace_slice() {
  return compile_slice("llg-whitespace", R"([\x20\x0A\x0D\x09]+)", "whitespace slice regex must compile");
}


std::uint64_t word_slice_length(std::optional<std::uint64_t> value, std::uint64_t longest_token,
                                std::uint64_t default_max) {
  if (!value || *value == 0) return std::min(default_max, longest_token);
  return std::min(*value, longest_token);
}

namespace {

// The representative bytes of canonical token `c` (first model id `first`),
// or nothing when it has none.
using CanonicalBytes = std::function<std::optional<std::string_view>(std::size_t c, std::uint32_t first)>;

// The canonical tokens' model ids, either flattened or as one list per
// canonical token.
class CanonicalIds {
 public:
  CanonicalIds(std::span<const std::uint32_t> offsets, std::span<const std::uint32_t> originals)
      : offsets_(offsets), originals_(originals) {}
  explicit CanonicalIds(const artifact::AliasLists& lists) : CanonicalIds(lists.offsets().span(), lists.ids().span()) {}

  std::size_t count() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
  std::span<const std::uint32_t> of(std::size_t c) const {
    return originals_.subspan(offsets_[c], offsets_[c + 1] - offsets_[c]);
  }

 private:
  std::span<const std::uint32_t> offsets_, originals_;
};

// The slices of the canonical tokens; `w` is the vocabulary's word count
// (32 model ids a word), `longest_token` its longest token's byte length.
LlgSlices build_slices(const CanonicalBytes& bytes_of, const CanonicalIds& ids_of, std::size_t w,
                       std::uint64_t longest_token, const SliceLeftoverSwitches& switches) {
  const auto safe = compile_safe_slice();
  const auto whitespace = compile_whitespace_slice();
  std::shared_ptr<const VocabPartitionDfa> word;
  if (switches.word_slice && longest_token > 0 && switches.word_default_max_bytes > 0) {
    const std::uint64_t n =
        word_slice_length(switches.word_max_bytes, longest_token, switches.word_default_max_bytes);
    word = compile_slice("dynamic-optional-space-nonspace-safe",
                         R"( ?[^\s"\\\x00-\x1F\x7F]{1,)" + std::to_string(n) + "}",
                         "bounded optional-space nonspace-safe slice regex must compile");
  }

  SliceAccumulator safe_slice(w), whitespace_slice(w), word_slice(w);
  std::vector<Entry> master;
  std::vector<Entry> leftover;
  std::uint32_t max_safe_chars = 0;
  const std::size_t canonical_count = ids_of.count();
  const auto set_bits = [&](std::vector<std::uint32_t>& words, std::size_t c) {
    for (const std::uint32_t id : ids_of.of(c)) {
      if (id / 32 < words.size()) words[id / 32] |= std::uint32_t{1} << (id % 32);
    }
  };
  for (std::size_t c = 0; c < canonical_count; ++c) {
    const std::span<const std::uint32_t> ids = ids_of.of(c);
    if (ids.empty()) continue;
    const std::optional<std::string_view> found = bytes_of(c, ids.front());
    if (!found) continue;
    const std::string_view text = *found;
    const auto canonical = static_cast<std::uint32_t>(c);
    const std::uint64_t radius = safe_radius(*safe, text);
    if (radius > kMaxScalarCount) {
      // Too long for the slices' counts: walked one token at a time.
      master.push_back({0, canonical, text});
      leftover.push_back({0, canonical, text});
      continue;
    }
    const bool is_whitespace = whitespace->accepts(text);
    const bool is_word = word && word->accepts(text);
    max_safe_chars = std::max(max_safe_chars, static_cast<std::uint32_t>(radius));
    const auto count = static_cast<std::uint16_t>(std::min<std::uint64_t>(radius, kMaxKeyCount));
    master.push_back({static_cast<std::uint16_t>(count | (is_whitespace ? 0x8000 : 0)), canonical, text,
                      static_cast<std::uint32_t>(radius)});
    if (radius > 0) safe_slice.add_token_bytes(text);
    if (is_whitespace) whitespace_slice.add_token_bytes(text);
    if (is_word) word_slice.add_token_bytes(text);
    if (!is_word) leftover.push_back({0, canonical, text});
    if (radius > 0) set_bits(safe_slice.words, c);
    if (is_whitespace) set_bits(whitespace_slice.words, c);
    if (is_word) set_bits(word_slice.words, c);
  }
  // A row per count up to the bound: a count past the key range could not
  // be told apart from the whitespace bit, so such tokens join no row.
  max_safe_chars = std::min(max_safe_chars, kMaxKeyCount);
  // Radius masks and the cumulative admitted rows, before the master list is
  // reordered.
  std::vector<std::vector<std::uint32_t>> admitted =
      admitted_rows(max_safe_chars, w, whitespace_slice.words, switches, [&](auto& by_radius) {
        for (const Entry& e : master) {
          if (e.radius > 0 && e.radius <= max_safe_chars) set_bits(by_radius[e.radius], e.canonical);
        }
      });

  const auto by_bytes = [](const Entry& a, const Entry& b) {
    return std::tie(a.bytes, a.canonical) < std::tie(b.bytes, b.canonical);
  };
  // Canonical ids in byte order (ranks are) leave both lists in byte order
  // already (the leftovers are a subsequence of the master list).
  const bool byte_ordered = std::is_sorted(master.begin(), master.end(), by_bytes);
  if (!byte_ordered) std::sort(leftover.begin(), leftover.end(), by_bytes);
  const auto empty_trie = std::make_shared<const artifact::DynamicMaskTrie>();
  std::shared_ptr<const artifact::DynamicMaskTrie> master_trie, leftover_trie;
  std::function<std::shared_ptr<const artifact::DynamicMaskTrie>()> deferred_master;
  if (switches.deferred_master_trie) {
    // Most compiles never read the master slice: its trie is built on the
    // first read, from a copy of the bytes that outlives the caller's.
    deferred_master = [held = std::make_shared<const HeldEntries>(std::move(master)), byte_ordered] {
      return trie_of(in_key_order(held->entries, byte_ordered));
    };
    // Uncancelled: a trie's own parallel build cut short would be kept.
    if (word) fork_safe::uncancelled([&] { leftover_trie = trie_of(leftover); });
  } else {
    master = in_key_order(std::move(master), byte_ordered);
    // Uncancelled: a trie's own parallel build cut short would be kept.
    fork_safe::uncancelled([&] {
      fork_safe::parallel_invoke([&] { master_trie = trie_of(master); },
                                 [&] { if (word) leftover_trie = trie_of(leftover); });
    });
  }

  std::vector<artifact::DynamicMaskSliceInput> inputs;
  inputs.push_back({kSafeSliceCacheId, safe, empty_trie, Table<std::uint32_t>(std::move(safe_slice.words)),
                    safe_slice.bytes, safe_slice.longest});
  inputs.push_back({kWhitespaceSliceCacheId, whitespace, empty_trie,
                    Table<std::uint32_t>(std::move(whitespace_slice.words)), whitespace_slice.bytes,
                    whitespace_slice.longest});
  inputs.push_back({kMasterSliceCacheId, safe, std::move(master_trie), Table<std::uint32_t>(), base::U8Set(), 0,
                    std::move(deferred_master)});
  if (word) {
    inputs.push_back({kWordSliceCacheId, word, std::move(leftover_trie), Table<std::uint32_t>(std::move(word_slice.words)),
                      word_slice.bytes, word_slice.longest});
  }
  LlgSlices out;
  out.max_safe_chars = static_cast<std::uint16_t>(max_safe_chars);
  out.admitted = std::move(admitted);
  out.inputs = std::move(inputs);
  return out;
}

void prepare_slices(const CanonicalBytes& bytes_of, artifact::DynamicMaskVocab& vocab,
                    const SliceLeftoverSwitches& switches) {
  if (vocab.has_llg_slices()) return;
  const std::uint64_t longest_token = vocab.trie()->nodes.empty() ? 0 : vocab.trie()->nodes[0].subtree_max_byte_len;
  const Table<std::uint32_t>& offsets = vocab.canonical_original_token_offsets();
  const Table<std::uint32_t>& originals = vocab.canonical_original_tokens();
  install_llg_slices(vocab, build_slices(bytes_of, CanonicalIds(offsets.span(), originals.span()),
                                         vocab.all_original_token_words().size(), longest_token, switches));
}

}  // namespace

void install_llg_slices(artifact::DynamicMaskVocab& vocab, LlgSlices slices) {
  if (vocab.has_llg_slices()) return;
  vocab.set_llg_master_admitted_words(slices.max_safe_chars, std::move(slices.admitted));
  vocab.set_llg_slice_leftovers(std::move(slices.inputs));
}

LlgSlices llg_slices_for_ordered_ranks(std::span<const std::string> rank_bytes, const artifact::AliasLists& groups,
                                       const SliceLeftoverSwitches& switches) {
  // The tables the mask vocabulary of these ranks would give: its word
  // count spans the largest model id, and its trie's deepest path is the
  // longest token.
  std::uint32_t most = 0;
  bool any = false;
  for (const std::uint32_t id : groups.ids()) {
    most = std::max(most, id);
    any = true;
  }
  std::uint64_t longest_token = 0;
  for (const std::string& bytes : rank_bytes) longest_token = std::max<std::uint64_t>(longest_token, bytes.size());
  return build_slices(
      [&](std::size_t c, std::uint32_t) -> std::optional<std::string_view> {
        if (c >= rank_bytes.size()) return std::nullopt;
        return std::string_view(rank_bytes[c]);
      },
      CanonicalIds(groups), any ? std::size_t{most} / 32 + 1 : 0, longest_token, switches);
}

void prepare_llg_slice_leftovers(const vocab::VocabEntries& token_bytes, artifact::DynamicMaskVocab& vocab,
                                 const SliceLeftoverSwitches& switches) {
  prepare_slices(
      [&](std::size_t, std::uint32_t first) -> std::optional<std::string_view> {
        const std::optional<std::size_t> at = token_bytes.find(first);
        if (!at) return std::nullopt;
        return token_bytes.bytes_at(*at);
      },
      vocab, switches);
}

void prepare_llg_slice_leftovers_for_ranks(std::span<const std::string> rank_bytes,
                                           artifact::DynamicMaskVocab& vocab, const SliceLeftoverSwitches& switches) {
  prepare_slices(
      [&](std::size_t c, std::uint32_t) -> std::optional<std::string_view> {
        if (c >= rank_bytes.size()) return std::nullopt;
        return std::string_view(rank_bytes[c]);
      },
      vocab, switches);
}

LlgMasterAdmittedWords llg_master_admitted_words_of_tokens(
    std::span<const std::pair<std::string_view, std::uint32_t>> tokens, std::span<const std::uint32_t> whitespace,
    std::size_t words, const SliceLeftoverSwitches& switches) {
  const auto safe = compile_safe_slice();
  std::vector<std::uint32_t> radius(tokens.size(), 0);
  std::uint32_t max_safe_chars = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::uint64_t r = safe_radius(*safe, tokens[i].first);
    if (r > kMaxScalarCount) continue;  // in no slice
    radius[i] = static_cast<std::uint32_t>(r);
    max_safe_chars = std::max(max_safe_chars, radius[i]);
  }
  max_safe_chars = std::min(max_safe_chars, kMaxKeyCount);
  LlgMasterAdmittedWords out;
  out.max_safe_chars = static_cast<std::uint16_t>(max_safe_chars);
  out.rows = admitted_rows(max_safe_chars, words, whitespace, switches, [&](auto& by_radius) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const std::uint32_t id = tokens[i].second;
      if (radius[i] > 0 && radius[i] <= max_safe_chars && id / 32 < words) {
        by_radius[radius[i]][id / 32] |= std::uint32_t{1} << (id % 32);
      }
    }
  });
  return out;
}

base::U8Set llg_safe_slice_token_bytes(std::span<const std::string> tokens) {
  const auto safe = compile_safe_slice();
  base::U8Set bytes;
  for (const std::string& text : tokens) {
    const std::uint64_t radius = safe_radius(*safe, text);
    if (radius == 0 || radius > kMaxScalarCount) continue;
    for (char c : text) bytes.insert(static_cast<std::uint8_t>(c));
  }
  return bytes;
}

std::uint16_t llg_master_max_safe_chars(std::span<const std::string> tokens) {
  const auto safe = compile_safe_slice();
  std::uint64_t most = 0;
  for (const std::string& text : tokens) {
    const std::uint64_t radius = safe_radius(*safe, text);
    if (radius <= kMaxScalarCount) most = std::max(most, radius);
  }
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(most, kMaxKeyCount));
}

}  // namespace quenlor::runtime
