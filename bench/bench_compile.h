// The dynamic-engine compile every real-vocabulary bench starts from: a Lark
// bench grammar under FAST_BUILD with end token 2, the failure printed.
#pragma once

#include <cstdio>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "quenlor/grammar.h"
#include "runtime/constraint/constraint.h"

namespace quenlor::bench {

inline constexpr std::uint32_t kBenchEndToken = 2;

// Nothing (after a "{label}: compile failed: ..." line) when the compile fails.
inline std::optional<runtime::Constraint> compile_fast_build(const std::string& source, const vocab::Vocab& vocab,
                                                            const char* label) {
  BuildOptions options;
  options.end_tokens = {kBenchEndToken};
  options.optimization = Optimization::FastBuild;
  Result<runtime::Constraint> compiled = Grammar(GrammarSourceKind::Lark, source).compile_with(vocab, options);
  if (!compiled) {
    std::printf("%s: compile failed: %s\n", label, compiled.error().display().c_str());
    return std::nullopt;
  }
  return std::move(*compiled);
}

}  // namespace quenlor::bench
