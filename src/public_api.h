// The library's front door: build options and the types every compile and
// link call takes besides the grammar and the vocabulary.
#pragma once

#include <cstdint>
#include <vector>

#include "error.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor {

using vocab::ExactToken;
using vocab::ExactTokens;
using vocab::TokenId;
using vocab::Vocab;

enum class ParserBackend : std::uint8_t {
  LrTable = 0,      // a retained LR parse table
  TemplateDfa = 1,  // the native template-program parser
};

enum class Optimization : std::uint8_t {
  Auto = 0,
  FastBuild = 1,
  Balanced = 2,
  FastRuntime = 3,
};

enum class BoundaryTriggerDetail : std::uint8_t {
  None = 0,
  Tokens = 1,
  Exact = 2,
};

// Byte value of `BuildOptions::boundary_trigger` when no trigger was asked for.
inline constexpr std::uint8_t kBoundaryTriggerNotGiven = 255;

struct BuildOptions {
  // End-of-generation ids in the order given; allowed only where the grammar
  // accepts, and applied to the finished root only.
  std::vector<TokenId> end_tokens;
  ParserBackend parser_backend = ParserBackend::TemplateDfa;
  Optimization optimization = Optimization::Auto;
  std::uint8_t boundary_trigger = kBoundaryTriggerNotGiven;

  // Returns the options with the backend set. Only the template backend can
  // be requested; an LR request throws UsageError, so it never reaches a
  // compile.
  static BuildOptions with_parser_backend(BuildOptions options, ParserBackend backend);

  bool operator==(const BuildOptions&) const = default;
};

}  // namespace quenlor
