// The environment switches of the packed DWA forms: the profile lines of
// their writers and readers, and the row layout of written artifacts. Each
// is a presence switch, off by default, read at each write or read, so that
// a test or a caller may turn it on between two calls.
#pragma once

namespace quenlor::weighted_automata {

// QUENLOR_PROFILE_DWA_SERIALIZATION: the packed DWA writer's, readers' and
// record forms' profile lines.
bool profile_dwa_serialization();
// QUENLOR_DWA_DIRECT_ARTIFACT_ROWS: written artifacts keep one row body per
// row instead of pooled row sequences.
bool dwa_direct_artifact_rows();
// QUENLOR_PROFILE_DWA_RUNTIME_BUILD: the runtime DWA builders' profile line.
bool profile_dwa_runtime_build();
// QUENLOR_PROFILE_DWA_RUNTIME: the runtime DWA readers' profile lines.
bool profile_dwa_runtime();
// QUENLOR_PROFILE_DWA_LAYOUT: the fast wire writers' layout lines.
bool profile_dwa_layout();
// QUENLOR_PROFILE_DWA_FAST_WIRE: the fast wire appender's emit line.
bool profile_dwa_fast_wire();

}  // namespace quenlor::weighted_automata
