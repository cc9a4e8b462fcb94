#include "automata/packed/switches.h"

#include "quenlor/invariant/env.h"

namespace quenlor::weighted_automata {

bool profile_dwa_serialization() { return env::present("QUENLOR_PROFILE_DWA_SERIALIZATION"); }
bool dwa_direct_artifact_rows() { return env::present("QUENLOR_DWA_DIRECT_ARTIFACT_ROWS"); }
bool profile_dwa_runtime_build() { return env::present("QUENLOR_PROFILE_DWA_RUNTIME_BUILD"); }
bool profile_dwa_runtime() { return env::present("QUENLOR_PROFILE_DWA_RUNTIME"); }
bool profile_dwa_layout() { return env::present("QUENLOR_PROFILE_DWA_LAYOUT"); }
bool profile_dwa_fast_wire() { return env::present("QUENLOR_PROFILE_DWA_FAST_WIRE"); }

}  // namespace quenlor::weighted_automata
