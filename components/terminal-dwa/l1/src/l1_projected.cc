// The projected front: its inputs (byte classes, distinct strings) and the
// choice between the finite and the residual kernel.
#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <string>

#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/flat_column_classes.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"
#include "quenlor/terminal_dwa/l1_residual.h"
#include "quenlor/terminal_dwa/l1_settings.h"

namespace quenlor::terminal_dwa::l1::projected {
namespace {

bool listed(const std::optional<std::string>& list, std::string_view label) {
  return list && in_partition_list(*list, label);
}

// Byte classes: bytes share a class when every state steps them to one
// target. Classes are named by their first byte in `bytes` order
// (`representatives` in that order), so the result is a function of the
// partition alone, which both roads below find.
//
// The transitions read as columns: from the flat table when the context
// has one, else from the tokenizer.
struct Columns {
  const BuildContext& context;
  const std::uint32_t states;
  const bool flat;
  explicit Columns(const BuildContext& c)
      : context(c), states(c.tokenizer->num_states()), flat(c.flat.size() == std::size_t{states} * 256) {}
  std::uint32_t target(std::uint32_t s, std::uint8_t b) const {
    return flat ? context.flat[std::size_t{s} * 256 + b] : context.tokenizer->get_transition(s, b);
  }
};

ByteClasses name_byte_classes(std::span<const std::uint8_t> bytes, std::span<const std::uint32_t> cls) {
  ByteClasses out;
  std::vector<std::uint8_t> representative(bytes.size(), 0);
  std::vector<bool> named(bytes.size(), false);
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    if (!named[cls[k]]) {
      named[cls[k]] = true;
      representative[cls[k]] = bytes[k];
      out.representatives.push_back(bytes[k]);
    }
    out.rep_of[bytes[k]] = representative[cls[k]];
  }
  return out;
}

// The partition refined state by state over each row (a column per byte
// would read the table across its rows and hash a vector of every state per
// byte: seconds and hundreds of megabytes on a tokenizer of 474k states).
ByteClasses refine(const Columns& table, std::span<const std::uint8_t> bytes) {
  const std::size_t m = bytes.size();
  std::vector<std::uint32_t> cls(m, 0);
  std::uint32_t count = 1;
  // Per class, the (target, class) pairs of the state being read; `seen`
  // says which classes the state has reached so far.
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> split(m);
  std::vector<std::uint32_t> seen(m, kNone);
  std::vector<std::uint32_t> row(m);
  for (std::uint32_t s = 0; s < table.states && count < m; ++s) {
    for (std::size_t k = 0; k < m; ++k) row[k] = table.target(s, bytes[k]);
    for (std::size_t k = 0; k < m; ++k) {
      const std::uint32_t c = cls[k];
      std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs = split[c];
      if (seen[c] != s) {
        seen[c] = s;
        pairs.assign(1, {row[k], c});
        continue;
      }
      const auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == row[k]; });
      if (it != pairs.end()) {
        cls[k] = it->second;
      } else {
        pairs.emplace_back(row[k], count);
        cls[k] = count++;
      }
    }
  }
  return name_byte_classes(bytes, cls);
}

}  // namespace

ByteClasses refine_input_bytes(const BuildContext& context, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  return refine(Columns(context), bytes);
}

// Each byte's column is hashed over the rows in one pass (h = h * base +
// target), bytes of equal hash are compared column by column, and a hash
// shared by different columns sends the bytes to the refinement above.
ByteClasses quotient_input_bytes(const BuildContext& context, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  const Columns table(context);
  // The compile's classes, when they speak of this very table.
  if (table.flat && context.column_classes != nullptr && context.column_classes->describes(context.flat)) {
    return name_byte_classes(bytes, context.column_classes->first_of_class(bytes));
  }
  std::vector<std::uint64_t> hash(bytes.size(), 0);
  for (std::uint32_t s = 0; s < table.states; ++s) {
    for (std::size_t k = 0; k < bytes.size(); ++k) hash[k] = hash[k] * kColumnHashBase + table.target(s, bytes[k]);
  }
  std::vector<std::uint32_t> cls(bytes.size(), 0);
  absl::flat_hash_map<std::uint64_t, std::uint32_t> first_with_hash;  // hash -> position
  std::uint32_t count = 0;
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    const auto [it, inserted] = first_with_hash.try_emplace(hash[k], static_cast<std::uint32_t>(k));
    if (inserted) {
      cls[k] = count++;
      continue;
    }
    const std::uint8_t a = bytes[it->second], b = bytes[k];
    for (std::uint32_t s = 0; s < table.states; ++s) {
      if (table.target(s, a) != table.target(s, b)) return refine(table, bytes);
    }
    cls[k] = cls[it->second];
  }
  return name_byte_classes(bytes, cls);
}

UniqueVocab unique_vocab(const vocab::Vocab& vocab, const L1Settings& settings, const L1IdentityVocabOrder* prepared,
                         bool pairs) {
  UniqueVocab out;
  out.order = prepared != nullptr ? L1IdentityVocabOrder::derive(*prepared, vocab, settings)
                                  : l1_identity_vocab_order(vocab, settings);
  const std::span<const std::string_view> bytes = out.order->bytes();
  const std::span<const std::uint32_t> lcps = out.order->lcps();
  const std::vector<std::uint32_t>& ids = out.order->order();
  QUENLOR_INVARIANT(lcps.size() == bytes.size(), "identity order without a common prefix per entry");
  std::vector<std::uint32_t> string_at;  // per order position
  if (pairs) string_at.resize(bytes.size());
  out.strings.reserve(bytes.size());
  out.token_groups.reserve(bytes.size(), bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Sorted neighbours are equal when their common prefix is both of them.
    if (i > 0 && lcps[i] == bytes[i].size() && bytes[i - 1].size() == bytes[i].size()) {
      out.token_groups.add_to_last(ids[i]);
    } else {
      out.strings.push_back(bytes[i]);
      out.token_groups.add_group(ids[i]);
    }
    if (pairs) string_at[i] = static_cast<std::uint32_t>(out.strings.size() - 1);
  }
  if (pairs) {
    // The vocabulary lists its ids ascending, so no sort is needed.
    const std::span<const std::uint32_t> entry_position = out.order->entry_position();
    const std::span<const vocab::TokenId> entry_ids = vocab.entries().ids();
    QUENLOR_INVARIANT(entry_position.size() == entry_ids.size(), "vocabulary token missing from its identity order");
    out.token_to_string.reserve(bytes.size());
    for (std::size_t k = 0; k < entry_ids.size(); ++k) {
      const vocab::TokenId id = entry_ids[k];
      QUENLOR_INVARIANT(entry_position[k] < string_at.size() && ids[entry_position[k]] == id,
                        "vocabulary token missing from its identity order");
      QUENLOR_INVARIANT(out.token_to_string.empty() || out.token_to_string.back().first < id,
                        "vocabulary ids are not ascending");
      out.token_to_string.emplace_back(id, string_at[entry_position[k]]);
    }
  }
  return out;
}

namespace {

// The cached strings, the form they were computed in and their reverse
// trie.
struct CachedUniqueVocab {
  bool pairs = false;
  std::shared_ptr<const UniqueVocab> value;
  SecondRequestReverseTrie trie;
};

}  // namespace

std::shared_ptr<const UniqueVocab> shared_unique_vocab(const vocab::Vocab& vocab, const L1Settings& settings,
                                                       const L1IdentityVocabOrder* prepared, bool pairs) {
  if (prepared != nullptr) return std::make_shared<const UniqueVocab>(unique_vocab(vocab, settings, prepared, pairs));
  if (const auto cached = vocab.vocab_derived_cache_get_internal<CachedUniqueVocab>()) {
    if (cached->pairs == pairs) return cached->value;
    return std::make_shared<const UniqueVocab>(unique_vocab(vocab, settings, nullptr, pairs));
  }
  auto entry = std::make_shared<CachedUniqueVocab>();
  entry->pairs = pairs;
  entry->value = std::make_shared<const UniqueVocab>(unique_vocab(vocab, settings, nullptr, pairs));
  vocab.vocab_derived_cache_set_internal<CachedUniqueVocab>(entry);
  // The first stored entry wins; every caller reads that one.
  if (const auto stored = vocab.vocab_derived_cache_get_internal<CachedUniqueVocab>();
      stored && stored->pairs == pairs) {
    return stored->value;
  }
  return entry->value;
}

std::shared_ptr<const ReverseVocabTrie> cached_unique_reverse_trie(const vocab::Vocab& vocab,
                                                                   const L1Settings& settings) {
  const auto cached = vocab.vocab_derived_cache_get_internal<CachedUniqueVocab>();
  if (!cached) return nullptr;
  return cached->trie.get(cached->value->strings, settings);
}

std::string_view projected_kernel_name(ProjectedKernel kernel) {
  return kernel == ProjectedKernel::Finite ? "Finite" : "Residual";
}

ProjectedKernel projected_kernel_auto(const BuildContext& context) {
  std::uint64_t terminals = 0;
  for (std::uint8_t flag : context.active) terminals += flag;
  const std::uint64_t tokens = context.vocab->size();
  if (context.label == "p1") return ProjectedKernel::Residual;
  if (context.label == "p9" && terminals <= 96) return ProjectedKernel::Residual;
  if (terminals <= 64 || tokens < 33 || tokens > 18000) return ProjectedKernel::Residual;
  const std::size_t relevant = context.vocab->relevant_bytes()->size();
  if (terminals >= 120 && tokens > 3000 && relevant > 128) return ProjectedKernel::Residual;
  return ProjectedKernel::Finite;
}

ProjectedKernel projected_kernel(const BuildContext& context, const L1Settings& settings) {
  if (listed(settings.projected_residual_partitions, context.label)) return ProjectedKernel::Residual;
  if (listed(settings.projected_finite_partitions, context.label)) return ProjectedKernel::Finite;
  if (context.label == "p2" && context.tokenizer->num_states() <= settings.p2_finite_max_tokenizer_states &&
      settings.p2_finite_projected) {
    return ProjectedKernel::Finite;
  }
  const std::optional<std::string>& kernel = settings.projected_kernel;
  if (!kernel || *kernel == "" || *kernel == "auto") return projected_kernel_auto(context);
  if (*kernel == "finite" || *kernel == "trie" || *kernel == "vocab") return ProjectedKernel::Finite;
  if (*kernel == "residual" || *kernel == "dfa") return ProjectedKernel::Residual;
  fail_internal_invariant("unknown QUENLOR_L1_PROJECTED_KERNEL=" + debug_quote(*kernel) +
                          "; expected auto, finite, or residual");
}

std::optional<LocalIdMapTerminalDwa> build(const BuildContext& context, ProjectedKernel kernel,
                                           const L1Settings& settings) {
  if (kernel == ProjectedKernel::Finite) return build_finite_projected_impl(context, false, settings);
  return build_binary_impl(context, true, settings);
}

std::optional<LocalIdMapTerminalDwa> build(const BuildContext& context, const L1Settings& settings) {
  return build(context, projected_kernel(context, settings), settings);
}

}  // namespace quenlor::terminal_dwa::l1::projected
