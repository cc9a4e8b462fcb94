// Environment switches of the vocabulary component: its stored forms and its
// content digest.
//
// Each field names its variable, its value rule (quenlor/invariant/env.h)
// and its default. Settings::read() fills them where a save, a load or a
// digest starts, so that a test or a caller may change them between two of
// them.
#pragma once

namespace quenlor::vocab {

// The vocabulary component's switches.
struct Settings {
  // QUENLOR_PROFILE_SERIALIZATION, presence; off. The packed token-byte and
  // original-token map codecs print their profile lines.
  bool profile_serialization = false;
  // QUENLOR_BUFFERED_VOCAB_DIGEST, falsy-off (any bytes, ASCII-trimmed, any
  // case); on when unset. The content digest feeds its transcript through a
  // buffer rather than token by token.
  bool buffered_vocab_digest = true;
  // QUENLOR_VALIDATE_BUFFERED_VOCAB_DIGEST, presence; off. A buffered digest
  // is recomputed unbuffered and must be equal.
  bool buffered_vocab_digest_validated = false;

  // The only place the component reads the environment.
  static Settings read();
};

}  // namespace quenlor::vocab
