// The compatibility-mode vocabulary slices of a dynamic-mask vocabulary.
//
// Every canonical token is matched once against the fixed slices (safe
// string characters, whitespace, and optionally short space-prefixed words);
// the result is one word mask, byte set and longest length per slice, the
// master trie keyed by safe-character count (bit 15: whitespace), the
// leftover trie of the tokens outside the word slice, and the admitted-word
// table (row 2r: safe tokens of 1..r characters; row 2r+1: those plus every
// whitespace token).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlor/vocab/vocab.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/switches.h"

namespace quenlor::runtime {

// The preparation's switches: SliceLeftoverSwitches (runtime/switches.h).

// The word length N of the optional-space slice: min(default_max, longest
// token) when the value is absent or 0, else the smaller of the value and
// the longest token; 0 means no word slice.
std::uint64_t word_slice_length(std::optional<std::uint64_t> value, std::uint64_t longest_token,
                                std::uint64_t default_max = std::numeric_limits<std::uint64_t>::max());

// Installs the slices, the admitted words and the safe-character bound on
// `vocab`; nothing happens when it already carries slices. Token bytes come
// from `token_bytes` by model id; a canonical token whose representative is
// missing there is in no slice and no trie. A token of more than 65,535
// safe characters is kept out of every slice and walked as a leftover; one
// of 32,768 or more is keyed 0x7FFF in the master trie and admitted by no
// row, the bound being at most 0x7FFF.
void prepare_llg_slice_leftovers(const vocab::VocabEntries& token_bytes, artifact::DynamicMaskVocab& vocab,
                                 const SliceLeftoverSwitches& switches);

// The same over a vocabulary whose canonical tokens are ranks of
// `rank_bytes` (an ordered vocabulary's runtime form).
void prepare_llg_slice_leftovers_for_ranks(std::span<const std::string> rank_bytes,
                                           artifact::DynamicMaskVocab& vocab, const SliceLeftoverSwitches& switches);

// What the preparation installs, built apart from a vocabulary record.
struct LlgSlices {
  std::uint16_t max_safe_chars = 0;
  std::vector<std::vector<std::uint32_t>> admitted;
  std::vector<artifact::DynamicMaskSliceInput> inputs;
};

// The slices `prepare_llg_slice_leftovers_for_ranks` installs on the mask
// vocabulary of an ordered vocabulary (rank bytes and each rank's model
// ids), read from the ordered vocabulary alone so that they can be built
// beside that vocabulary's trie.
LlgSlices llg_slices_for_ordered_ranks(std::span<const std::string> rank_bytes, const artifact::AliasLists& groups,
                                       const SliceLeftoverSwitches& switches);

// Installs `slices` on `vocab`; nothing happens when it already carries
// slices.
void install_llg_slices(artifact::DynamicMaskVocab& vocab, LlgSlices slices);

// The safe-character bound and the admitted-word table of the master slice,
// from every token (bytes, model id) of a vocabulary, the whitespace slice's
// word mask and `words` words a row: the tables the preparation builds from
// the canonical tokens (tokens of equal bytes share their count), without
// its tries. Refused past QUENLOR_LLG_MASTER_ADMITTED_WORDS_MAX_BYTES as the
// preparation is.
struct LlgMasterAdmittedWords {
  std::uint16_t max_safe_chars = 0;
  std::vector<std::vector<std::uint32_t>> rows;
};
LlgMasterAdmittedWords llg_master_admitted_words_of_tokens(
    std::span<const std::pair<std::string_view, std::uint32_t>> tokens, std::span<const std::uint32_t> whitespace,
    std::size_t words, const SliceLeftoverSwitches& switches);

// The bytes of the safe-string slice's tokens, and the largest safe
// character count the tables key (tokens past 65,535 characters are in no
// slice; the count is at most 0x7FFF), both as the preparation above finds
// them.
base::U8Set llg_safe_slice_token_bytes(std::span<const std::string> tokens);

// The safe-string slice ("llg-safe+") and the whitespace slice
// ("llg-whitespace"), compiled afresh.
std::shared_ptr<const lexer::VocabPartitionDfa> compile_safe_slice();
std::shared_ptr<const lexer::VocabPartitionDfa> compile_whitespace_slice();
std::uint16_t llg_master_max_safe_chars(std::span<const std::string> tokens);

}  // namespace quenlor::runtime
