#include "switches.h"

#include "quenlor/invariant/env.h"

namespace quenlor::weight {

bool profile_serialization() { return env::present("QUENLOR_PROFILE_SERIALIZATION"); }

}  // namespace quenlor::weight
