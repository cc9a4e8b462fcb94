// The common body of the front-end targets: a parsed grammar is lowered to
// the flat grammar as every compile does, so that terminal patterns and rule
// shapes the parser accepts reach the lowering too.
#pragma once

#include <string_view>

#include "fuzz_support.h"
#include "quenlor/grammar/lower.h"
#include "quenlor/grammar/named_grammar.h"
#include "quenlor/invariant/env.h"

namespace quenlor::fuzz {

inline void lower_parsed(const Expected<grammar::NamedGrammar, grammar::Error>& parsed) {
  if (!parsed) return;
  (void)grammar::lower(*parsed);
}

// Front ends take text from Python strings, which are always valid UTF-8.
inline bool front_end_text(const std::uint8_t* data, std::size_t size, std::string_view& text) {
  text = std::string_view(reinterpret_cast<const char*>(data), size);
  return env::is_valid_utf8(text);
}

}  // namespace quenlor::fuzz
