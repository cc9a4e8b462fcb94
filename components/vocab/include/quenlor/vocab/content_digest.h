// The vocabulary content digest: the identity of a vocabulary by content.
//
// BLAKE3 (unkeyed, 32 bytes) over the transcript: "quenlor-vocab-content-v1"
// with its NUL, the entry count (u64), then per entry in ascending id its id
// (u32), byte length (u64) and bytes; little-endian throughout. Saved
// artifacts carry it to bind themselves to the vocabulary they need.
#pragma once

#include <array>
#include <cstdint>

#include "quenlor/vocab/vocab.h"

namespace quenlor::vocab {

using VocabDigest = std::array<std::uint8_t, 32>;

// The digest over an entry table, fed in one of two ways that give equal
// digests: buffered stages the many small pieces in 4096-byte updates,
// unbuffered feeds every piece as its own update. No cache.
VocabDigest compute_vocab_content_digest(const VocabEntries& entries, bool buffered);
inline VocabDigest compute_vocab_content_digest(const Vocab& vocab, bool buffered) {
  return compute_vocab_content_digest(vocab.entries(), buffered);
}

// The digest of the vocabulary, computed once per vocabulary and kept in its
// derived-data cache. QUENLOR_BUFFERED_VOCAB_DIGEST (read at each miss,
// falsy-off, default on) picks the feeding; with
// QUENLOR_VALIDATE_BUFFERED_VOCAB_DIGEST set at all, a buffered digest is
// checked against the unbuffered one (a difference is a broken invariant) and
// one validation line goes to stderr.
VocabDigest vocab_content_digest(const Vocab& vocab);

}  // namespace quenlor::vocab
