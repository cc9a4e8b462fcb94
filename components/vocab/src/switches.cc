// The vocabulary component's environment switches; see switches.h.
#include "switches.h"

#include "quenlor/invariant/env.h"

namespace quenlor::vocab {

bool profile_serialization() { return env::present("QUENLOR_PROFILE_SERIALIZATION"); }

bool buffered_vocab_digest() { return env::falsy_off("QUENLOR_BUFFERED_VOCAB_DIGEST", env::kBytes, true); }

bool buffered_vocab_digest_validated() { return env::present("QUENLOR_VALIDATE_BUFFERED_VOCAB_DIGEST"); }

}  // namespace quenlor::vocab
