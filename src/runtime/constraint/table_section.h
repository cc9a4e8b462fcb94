// The `table` section of a template-backed constraint: the parser and its
// per-terminal programs written as the wire's body, and read back into a
// loaded constraint. The save and load of the constraint artifact call
// these two; the core record then carries an empty program list
// (`core_programs::ExternalScope` around its writer).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/vocab/content_digest.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::runtime::parser_backend::wire {

// The "TPR7" body of the constraint's template parser (a broken invariant
// without one), inside the "TPX1" envelope when `external_vocab_digest` is
// given: the digest of the vocabulary the artifact is saved without. Errors
// (Serialization): those of `encode`.
Result<std::vector<std::uint8_t>> encode_parser_section(const Constraint& constraint,
                                                        const std::optional<vocab::VocabDigest>& external_vocab_digest);

// Decodes the section (an envelope checked against `supplied_vocab` when the
// loader was given the vocabulary the artifact was saved without, else a
// bare body) and installs the seed on `constraint`, which holds its core
// record and no parser. Errors are the decoder's and the install's plain
// texts; on failure the constraint must be dropped.
Expected<void, std::string> install_parser_section(std::span<const std::uint8_t> section,
                                                   const vocab::Vocab* supplied_vocab, Constraint& constraint);

}  // namespace quenlor::runtime::parser_backend::wire
