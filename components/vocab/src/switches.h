// Environment switches of the vocabulary component: its stored forms and its
// content digest.
//
// Each entry names its variable, its value rule (quenlor/invariant/env.h)
// and its default. All are read at each call, so that a test or a caller
// may change them between two saves, loads or digests.
#pragma once

namespace quenlor::vocab {

// QUENLOR_PROFILE_SERIALIZATION, presence; off. The packed token-byte and
// original-token map codecs print their profile lines.
bool profile_serialization();
// QUENLOR_BUFFERED_VOCAB_DIGEST, falsy-off (any bytes, ASCII-trimmed, any
// case); on when unset. The content digest feeds its transcript through a
// buffer rather than token by token.
bool buffered_vocab_digest();
// QUENLOR_VALIDATE_BUFFERED_VOCAB_DIGEST, presence; off. A buffered digest is
// recomputed unbuffered and must be equal.
bool buffered_vocab_digest_validated();

}  // namespace quenlor::vocab
