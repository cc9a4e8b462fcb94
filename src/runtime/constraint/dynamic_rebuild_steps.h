// Steps of the dynamic runtime-cache rebuild that live outside the
// constraint record: the vocabulary built from token bytes, and the lexer
// steps that run on the working vocabulary after its slices.
#pragma once

#include <cstdint>

#include "quenlor/vocab/vocab.h"
#include "runtime/artifact/dynamic_mask_vocab.h"

namespace quenlor::runtime {

struct Constraint;
struct DynamicRebuildSettings;

// The dynamic-mask vocabulary of `token_bytes`: tokens with equal bytes form
// one alias group (ids ascending), the groups in byte order are the
// canonical ids, and the trie's root is split by character-type class.
// `profile` prints the "[quenlor/profile][runtime_dynamic_vocab]" line.
artifact::DynamicMaskVocab build_dynamic_mask_vocab(const vocab::VocabEntries& token_bytes, bool profile);

// Eager containment quotients and prepared master provers, which need the
// safe-string slice: `slices_prepared` is false when the slice preparation
// was skipped, and then nothing may be built (the two go together).
void prepare_eager_containment_quotients(const Constraint& constraint, artifact::DynamicMaskVocab& vocab,
                                         bool slices_prepared, const DynamicRebuildSettings& settings);
// Installs the terminal observation classes of the constraint on `vocab`.
void install_terminal_observation_classes(const Constraint& constraint, artifact::DynamicMaskVocab& vocab,
                                          const DynamicRebuildSettings& settings);

}  // namespace quenlor::runtime
