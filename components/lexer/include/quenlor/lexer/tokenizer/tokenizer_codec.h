// The form a tokenizer takes as a field of a larger stored record, chosen by
// two switches held per thread (so concurrent encoders may differ):
//
// - external on: one placeholder byte 0x00; the tokenizer travels in a wire
//   section of its own and the loader puts it in place of the placeholder;
// - compact on (external off): the packed record form;
// - both off: the plain form (DFA record, terminal count, segment records).
//
// The bytes carry no mark of their form: writer and reader must run with the
// same switches. Switches are set through the guards below, which restore
// the previous values on every exit. Nothing may wait on pool work while a
// guard is held, except under tbb::this_task_arena::isolate, so that a task
// stolen onto this thread never sees another job's modes.
#pragma once

#include <string>

#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::lexer {

// Setters return the previous value of this thread's switch.
bool set_compact_artifact_serde(bool on);
bool set_external_artifact_serde(bool on);
bool compact_artifact_serde_enabled();
bool external_artifact_serde_enabled();

// Holds one switch at a value for a scope, then restores the previous value.
template <bool (*Set)(bool)>
class ArtifactSerdeGuard {
 public:
  explicit ArtifactSerdeGuard(bool on) : previous_(Set(on)) {}
  ~ArtifactSerdeGuard() { Set(previous_); }
  ArtifactSerdeGuard(const ArtifactSerdeGuard&) = delete;
  ArtifactSerdeGuard& operator=(const ArtifactSerdeGuard&) = delete;

 private:
  bool previous_;
};
using CompactArtifactSerdeGuard = ArtifactSerdeGuard<set_compact_artifact_serde>;
using ExternalArtifactSerdeGuard = ArtifactSerdeGuard<set_external_artifact_serde>;

// Appends the field form chosen by this thread's switches.
Expected<bool, std::string> serialize_tokenizer_field(const Tokenizer& tokenizer, std::vector<std::uint8_t>& out);
// Reads the field form chosen by this thread's switches. The external
// placeholder reads as a one-state tokenizer without terminals.
Expected<Tokenizer, std::string> deserialize_tokenizer_field(base::RecordReader& in);

}  // namespace quenlor::lexer
