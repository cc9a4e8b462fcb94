#include "runtime/load/vocab_index.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/table_growth.h"
#include "runtime/artifact/slices/slice_leftovers.h"
#include "runtime/constraint/token_queries.h"

namespace quenlor::runtime::load {

namespace {

// Plain classes: group g of equal bytes is class g, its ids ascending; the
// bytes of each class, or none when the classes do not describe the tokens.
std::optional<std::vector<std::string_view>> plain_class_bytes(const artifact::CanonicalOriginalTokens& classes,
                                                               std::size_t class_count,
                                                               std::vector<std::pair<std::string_view, std::uint32_t>> entries) {
  std::sort(entries.begin(), entries.end());
  std::vector<std::string_view> class_bytes;
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t end = i + 1;
    while (end < entries.size() && entries[end].first == entries[i].first) ++end;
    const std::size_t g = class_bytes.size();
    if (g >= class_count) return std::nullopt;
    const std::uint32_t lo = classes.offsets[g];
    const std::uint32_t hi = classes.offsets[g + 1];
    if (hi < lo || hi - lo != end - i) return std::nullopt;
    for (std::size_t k = i; k < end; ++k) {
      if (classes.originals[lo + (k - i)] != entries[k].second) return std::nullopt;
    }
    class_bytes.push_back(entries[i].first);
    i = end;
  }
  if (class_bytes.size() != class_count) return std::nullopt;
  return class_bytes;
}

// Grammar-quotiented classes group tokens the grammar cannot tell apart, of
// any bytes: every token in exactly one nonempty class. The bytes of each
// class's members, class by class.
std::optional<std::vector<std::vector<std::string_view>>> quotient_member_bytes(
    const artifact::CanonicalOriginalTokens& classes, std::size_t class_count,
    const std::vector<std::pair<std::string_view, std::uint32_t>>& entries) {
  absl::flat_hash_map<std::uint32_t, std::string_view> bytes_of;
  memory::make_room(bytes_of, entries.size());
  for (const auto& [bytes, id] : entries) bytes_of.emplace(id, bytes);
  absl::flat_hash_set<std::uint32_t> seen;
  memory::make_room(seen, classes.originals.size());
  for (const std::uint32_t id : classes.originals) {
    if (!bytes_of.contains(id) || !seen.insert(id).second) return std::nullopt;
  }
  std::vector<std::vector<std::string_view>> members(class_count);
  for (std::size_t c = 0; c < class_count; ++c) {
    const std::uint32_t lo = classes.offsets[c];
    const std::uint32_t hi = classes.offsets[c + 1];
    if (hi <= lo) return std::nullopt;
    for (std::uint32_t k = lo; k < hi; ++k) members[c].push_back(bytes_of.at(classes.originals[k]));
  }
  return members;
}

// Depth-first over a trie with an explicit stack, calling `token(c, path)`
// at every node that carries token c, path being the bytes from the root.
// False unless the nodes form one tree numbered in preorder (first child
// first), as the run-time summaries require; false too when a label is
// empty (the root's own edges may be when `empty_root_labels`: a
// partitioned trie's groups) or `token` refuses. A child's path is its
// parent's plus the edge label; everything popped between pushing a node's
// children and popping one of them lies below that node, so the parent's
// path is still the prefix of `path` then.
template <typename OnToken>
bool for_each_token_path(const artifact::DynamicMaskTrie& trie, bool empty_root_labels, OnToken token) {
  const std::size_t node_count = trie.nodes.size();
  if (node_count == 0) return false;
  std::size_t next = 0;  // the node the preorder reaches next
  std::string path;
  struct Frame {
    std::uint32_t node;
    std::size_t parent_depth;
    std::uint32_t label_start;
    std::uint32_t label_len;
  };
  std::vector<Frame> stack{{0, 0, 0, 0}};
  while (!stack.empty()) {
    const Frame frame = stack.back();
    stack.pop_back();
    if (frame.node != next) return false;
    ++next;
    path.resize(frame.parent_depth);
    const auto label = trie.edge_bytes.span().subspan(frame.label_start, frame.label_len);
    path.append(reinterpret_cast<const char*>(label.data()), label.size());
    const artifact::DynamicMaskTrieNode& node = trie.nodes[frame.node];
    if (node.token_id && !token(*node.token_id, std::string_view(path))) return false;
    // Pushed last child first, so the first child is reached next.
    for (std::uint32_t e = node.child_len; e-- > 0;) {
      const artifact::DynamicMaskTrieEdge& edge = trie.edges[node.first_child + e];
      if (edge.byte_len == 0 && !(empty_root_labels && frame.node == 0)) return false;
      stack.push_back({edge.child, path.size(), edge.byte_start, edge.byte_len});
    }
  }
  return next == node_count;
}

// The full vocabulary's classes over the body's tokens, as its compile
// ranked them: equal bytes grouped, numbered in byte order, ids ascending.
struct FullClasses {
  std::vector<std::pair<std::string_view, std::uint32_t>> tokens;  // sorted
  std::vector<std::string_view> bytes;                              // per class
  artifact::CanonicalOriginalTokens canonical;
};

FullClasses full_classes(const Constraint& constraint) {
  FullClasses out;
  for_each_token_bytes(constraint, [&](std::uint32_t id, std::string_view bytes) { out.tokens.emplace_back(bytes, id); });
  std::sort(out.tokens.begin(), out.tokens.end());
  std::vector<std::uint32_t> offsets{0};
  std::vector<std::uint32_t> originals;
  originals.reserve(out.tokens.size());
  for (std::size_t i = 0; i < out.tokens.size(); ++i) {
    if (i > 0 && out.tokens[i].first != out.tokens[i - 1].first) {
      offsets.push_back(static_cast<std::uint32_t>(originals.size()));
    }
    if (i == 0 || out.tokens[i].first != out.tokens[i - 1].first) out.bytes.push_back(out.tokens[i].first);
    originals.push_back(out.tokens[i].second);
  }
  if (!originals.empty()) offsets.push_back(static_cast<std::uint32_t>(originals.size()));
  out.canonical = {Table<std::uint32_t>(std::move(offsets)), Table<std::uint32_t>(std::move(originals))};
  return out;
}

// A grammar-quotiented record's slice tables from its stored slices, as its
// compile shared them from the full vocabulary (its master slice left
// out): every slice trie spells the full classes of the body's tokens, its
// walk tables, markers and subtree lists derived again; the admitted words
// from the token bytes.
std::optional<std::string> install_stored_slices(artifact::DynamicMaskVocab& out, std::vector<StoredSlice> slices,
                                                 const Constraint& constraint) {
  const std::string mismatch = "dynamic-mask vocabulary artifact has a slice that does not match serialized token bytes";
  const FullClasses full = full_classes(constraint);
  const std::size_t words = out.all_original_token_words().size();
  const std::size_t class_count = full.bytes.size();
  std::vector<artifact::DynamicMaskSliceInput> inputs;
  inputs.reserve(slices.size());
  for (StoredSlice& slice : slices) {
    if (!slice.words.empty() && slice.words.size() != words) return mismatch;
    auto trie = std::make_shared<artifact::DynamicMaskTrie>(std::move(slice.trie));
    if (trie->nodes.empty()) {
      // Saved slices hold at least a root; the record's other tables went
      // unchecked without nodes, so the slice gets the bare root again.
      *trie = artifact::DynamicMaskTrie{};
    } else {
      std::vector<std::uint8_t> seen(class_count, 0);
      const bool spelled = for_each_token_path(*trie, true, [&](std::uint32_t c, std::string_view path) {
        if (c >= class_count || seen[c] || full.bytes[c] != path) return false;
        seen[c] = 1;
        return true;
      });
      if (!spelled) return mismatch;
      trie->finalize_subtree_metadata();
    }
    inputs.push_back({slice.cache_id, std::make_shared<const lexer::VocabPartitionDfa>(std::move(slice.dfa)),
                      std::move(trie), Table<std::uint32_t>(std::move(slice.words)), slice.bytes, slice.max_len});
  }
  std::span<const std::uint32_t> whitespace;
  for (const artifact::DynamicMaskSliceInput& input : inputs) {
    if (input.cache_id == kWhitespaceSliceCacheId) {
      whitespace = input.slice_original_token_words.span();
      break;
    }
  }
  LlgMasterAdmittedWords admitted =
      llg_master_admitted_words_of_tokens(full.tokens, whitespace, words, SliceLeftoverSwitches::for_vocabulary_from_env());
  // The slices' markers and subtree lists are built against the full
  // classes, as the full vocabulary built them: on a record over those
  // classes (its own trie only a root), from which `out` takes them as the
  // compile took them from the full vocabulary.
  artifact::DynamicMaskTrie root;
  root.nodes = Table<artifact::DynamicMaskTrieNode>(std::vector<artifact::DynamicMaskTrieNode>(1));
  root.finalize_subtree_metadata();
  artifact::DynamicMaskVocab carrier = artifact::DynamicMaskVocab::from_materialized_flat_ordered(
      std::make_shared<const artifact::DynamicMaskTrie>(std::move(root)), full.canonical.offsets,
      full.canonical.originals);
  carrier.set_llg_slice_leftovers(std::move(inputs));
  carrier.set_llg_master_admitted_words(admitted.max_safe_chars, std::move(admitted.rows));
  out.inherit_llg_vocab_acceleration_without_master_from(carrier);
  return std::nullopt;
}

}  // namespace

bool index_matches_token_bytes(const artifact::DynamicMaskTrie& trie,
                               const artifact::CanonicalOriginalTokens& classes, const Constraint& constraint,
                               bool grammar_quotiented) {
  std::vector<std::pair<std::string_view, std::uint32_t>> entries;
  for_each_token_bytes(constraint, [&](std::uint32_t id, std::string_view bytes) { entries.emplace_back(bytes, id); });
  const std::size_t class_count = classes.offsets.empty() ? 0 : classes.offsets.size() - 1;
  if (classes.originals.size() != entries.size()) return false;
  if (class_count > 0 && (classes.offsets[0] != 0 || classes.offsets[class_count] != classes.originals.size())) {
    return false;
  }
  for (std::size_t c = 0; c < class_count; ++c) {
    if (classes.offsets[c + 1] < classes.offsets[c]) return false;
  }
  // The trie spells each class by its bytes; a quotient class, whose
  // members differ, by the bytes of one of them (its representative).
  std::vector<std::string_view> class_bytes;
  std::vector<std::vector<std::string_view>> member_bytes;
  if (grammar_quotiented) {
    auto members = quotient_member_bytes(classes, class_count, entries);
    if (!members) return false;
    member_bytes = std::move(*members);
  } else {
    auto named = plain_class_bytes(classes, class_count, std::move(entries));
    if (!named) return false;
    class_bytes = std::move(*named);
  }
  const auto spells = [&](std::uint32_t c, std::string_view path) {
    if (!grammar_quotiented) return class_bytes[c] == path;
    return std::find(member_bytes[c].begin(), member_bytes[c].end(), path) != member_bytes[c].end();
  };

  std::vector<std::uint8_t> seen_class(class_count, 0);
  std::size_t classes_seen = 0;
  const bool tree = for_each_token_path(trie, false, [&](std::uint32_t c, std::string_view path) {
    if (c >= class_count || seen_class[c] || !spells(c, path)) return false;
    seen_class[c] = 1;
    ++classes_seen;
    return true;
  });
  return tree && classes_seen == class_count;
}

Expected<artifact::DynamicMaskVocab, std::string> mask_vocab_from_index(StoredVocabIndex index,
                                                                       const Constraint& constraint,
                                                                       const artifact::DynamicMaskVocab* full) {
  artifact::CanonicalOriginalTokens classes = artifact::flatten_canonical_original_tokens(index.aliases);
  if (!index_matches_token_bytes(index.trie, classes, constraint, index.grammar_quotiented)) {
    return Unexpected(std::string("dynamic artifact vocabulary index does not match serialized token bytes"));
  }
  if (index.mask_tokenizer) {
    const std::uint32_t states = index.mask_tokenizer->num_states();
    for (const std::uint32_t s : index.full_to_mask_state) {
      if (s >= states) return Unexpected(std::string("dynamic-mask vocabulary artifact has an invalid mask-tokenizer quotient"));
    }
  }
  QUENLOR_INVARIANT(!index.grammar_quotiented || full != nullptr || !index.slices.empty(),
                    "a grammar-quotiented vocabulary index loads beside its full vocabulary or its slices");
  index.trie.finalize_subtree_metadata();
  auto trie = std::make_shared<const artifact::DynamicMaskTrie>(std::move(index.trie));
  artifact::DynamicMaskVocab out = artifact::DynamicMaskVocab::from_ordered_alias_parts(
      std::move(trie), std::move(index.aliases), std::move(classes.offsets), std::move(classes.originals),
      std::nullopt);
  if (index.grammar_quotiented) {
    out.set_grammar_quotiented(true);
    if (full != nullptr) {
      out.inherit_llg_vocab_acceleration_without_master_from(*full);
    } else if (std::optional<std::string> message = install_stored_slices(out, std::move(index.slices), constraint)) {
      return Unexpected(std::move(*message));
    }
  }
  out.set_source_vocab_digest(index.source_vocab_digest);
  if (index.mask_tokenizer) {
    out.set_mask_tokenizer_quotient(std::move(*index.mask_tokenizer),
                                    Table<std::uint32_t>(std::move(index.full_to_mask_state)));
  }
  return out;
}

}  // namespace quenlor::runtime::load
