// Switches and diagnostic output of the mask roads.
//
// Mask roads run once per generated token, so their switches are read once
// per process into lazily filled cells; `initialize_hot_path_config` fills
// them all when a state starts, which keeps environment lookups (a
// process-wide lock) out of mask computations. A cell never changes after
// its first read.
#pragma once

#include <string_view>

namespace quenlor::runtime::mask {

// True when the variable is set, valid UTF-8, and trimmed and ASCII-lowered
// equals "1", "on", "yes" or "true".
bool bool_env(const char* name);

bool mask_queue_debug_enabled();                       // QUENLOR_DEBUG_MASK_QUEUE
bool mask_inner_profile_enabled();                     // QUENLOR_PROFILE_MASK_INNER
bool mask_delta_profile_enabled();                     // QUENLOR_PROFILE_MASK_DELTA
bool mask_queue_merge_profile_enabled();               // QUENLOR_PROFILE_MASK_QUEUE_MERGE
bool mask_fast_conversion_profile_enabled();           // QUENLOR_PROFILE_MASK_FAST_CONVERSION
bool mask_single_path_to_stacks_fallback_disabled();  // QUENLOR_DISABLE_MASK_SINGLE_PATH_TO_STACKS_FALLBACK
bool indexed_dag_mask_enabled();                       // QUENLOR_ENABLE_INDEXED_DAG_MASK
bool dynamic_mask_equivalence_assert_enabled();        // QUENLOR_ASSERT_DYNAMIC_MASK_EQUIVALENCE

// Fills the six profile cells.
void initialize_runtime_config();

// Writes `line` and a newline to standard output, then appends them to the
// file the variable `file_variable` names (when set to valid UTF-8),
// creating it. File failures are ignored.
void emit_line_with_optional_file(std::string_view line, const char* file_variable);
// Appends `line` and a newline to the file QUENLOR_PROFILE_MASK_FAST_CONVERSION_FILE
// names; nothing otherwise.
void emit_mask_fast_conversion_profile_line(std::string_view line);

}  // namespace quenlor::runtime::mask

namespace quenlor::runtime {

// Fills every mask switch cell; called before a state starts.
void initialize_hot_path_config();

}  // namespace quenlor::runtime
