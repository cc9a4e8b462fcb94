// The vocabulary component's environment switches; see switches.h.
#include "switches.h"

#include "quenlor/invariant/env.h"

namespace quenlor::vocab {

Settings Settings::read() {
  Settings s;
  s.profile_serialization = env::present("QUENLOR_PROFILE_SERIALIZATION");
  s.buffered_vocab_digest = env::falsy_off("QUENLOR_BUFFERED_VOCAB_DIGEST", env::kBytes, true);
  s.buffered_vocab_digest_validated = env::present("QUENLOR_VALIDATE_BUFFERED_VOCAB_DIGEST");
  return s;
}

}  // namespace quenlor::vocab
