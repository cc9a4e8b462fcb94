// Binding a loaded constraint to the vocabulary a caller runs with, and the
// content-digest check of external-vocabulary artifacts. Small on purpose:
// every loader that takes a caller's vocabulary uses these two.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "quenlor/vocab/vocab.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::runtime::load {

// Whether the 32 bytes stored in an artifact are the content digest of
// `vocab`.
bool vocab_digest_matches(std::span<const std::uint8_t> stored, const vocab::Vocab& vocab);

// Binds `constraint` to `vocab` after checking it was compiled for it; the
// error text otherwise, leaving the constraint as it was. The bound
// vocabulary is set once: a second bind of the same vocabulary keeps the
// first copy.
std::optional<std::string> bind_vocab_exact(Constraint& constraint, const vocab::Vocab& vocab);

}  // namespace quenlor::runtime::load
