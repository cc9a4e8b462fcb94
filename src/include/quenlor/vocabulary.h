// The model vocabulary as the public API names it: the byte strings of the
// model's tokens (`Vocab`) and exact tokens resolved against one vocabulary.
// The types live in components/vocab; a `Vocab` is a shared handle, so
// copying one never copies its tokens.
#pragma once

#include "quenlor/vocab/vocab.h"

namespace quenlor {

using vocab::ExactToken;
using vocab::ExactTokens;
using vocab::TokenId;
using vocab::Vocab;

}  // namespace quenlor
