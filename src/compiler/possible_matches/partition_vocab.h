// The runtime dynamic vocabulary of a vocabulary partition: one byte string
// per class (its representative's), classes spelling the same bytes sharing
// one rank, with the compatibility-mode tables of the full vocabulary.
#pragma once

#include <string>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/artifact/dynamic_mask_vocab.h"

namespace quenlor::compiler::possible_matches {

// Errors: class metadata of unequal lengths, or a representative the
// vocabulary lacks. `materialize_runtime_indexes` builds the run-time
// indexes now (sharing the full vocabulary's word width); otherwise the
// light transfer record. `profile` (the caller's reading of
// QUENLOR_PROFILE_COMPILE_SUMMARY for the request) prints the stage times.
Expected<runtime::artifact::DynamicMaskVocab, std::string> runtime_dynamic_vocab_for_partition(
    const vocab::Vocab& vocab, artifact::ManyToOneIdMap partition, bool materialize_runtime_indexes, bool profile);

}  // namespace quenlor::compiler::possible_matches
