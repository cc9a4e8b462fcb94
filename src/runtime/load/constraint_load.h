// Loading a saved constraint: the root wrapper, then the body's header,
// sections decoded in parallel, the decoded pieces installed and checked
// against each other, and the run-time caches rebuilt.
//
// The body bytes become the artifact backing: the tokenizer tables, the
// token bytes and the parse table's rules stay windows into them, and the
// same bytes are kept as the constraint's saved body, so a save of the same
// version returns exactly what was loaded.
#pragma once

#include <cstdint>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/vocab/vocab.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::runtime::load {

// Root wrapper or bare body; `vocab` is the vocabulary the caller runs with
// (required by external-vocabulary bodies), or null.
Result<Constraint> load_with_vocab_policy(std::vector<std::uint8_t> bytes, const vocab::Vocab* vocab);
// As above, then the constraint bound to exactly `vocab`.
Result<Constraint> load_with_vocab(std::vector<std::uint8_t> bytes, const vocab::Vocab& vocab);
// One body container, without a root wrapper.
Result<Constraint> load_body_with_vocab_policy(std::vector<std::uint8_t> body, const vocab::Vocab* vocab);

}  // namespace quenlor::runtime::load
