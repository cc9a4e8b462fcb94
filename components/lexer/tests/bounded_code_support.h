// Test helpers for bounded-code terminals.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "automata_support.h"
#include "quenlor/lexer/virtual/bounded_code_oracle.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/virtual/residual_runtime.h"

namespace quenlor::lexer::testing {

using Env = BoundedCodeEnvelopeState;

// "a" (x|yx){min,max} "z" intersected with `pattern`.
inline Expr xy_code(std::uint64_t min, std::uint64_t max, Expr pattern) {
  return Expr::intersect(Expr::seq({lit("a"), Expr::repeat(Expr::choice({lit("x"), lit("yx")}), min, max), lit("z")}),
                         std::move(pattern));
}
// Words over "axyz" of even length.
inline Expr parity() { return star(Expr::seq({cls("axyz"), cls("axyz")})); }

// A runtime of its own (root 0, terminal 0) keeping oracle coordinates, or
// in direct-coordinate mode.
inline std::shared_ptr<const VirtualResidualRuntime> standalone_residual_runtime(const Expr& expr,
                                                                                bool direct = false) {
  const std::uint32_t root = 0;
  auto owners = VirtualRuntimeStateOwners::create(1, std::span<const std::uint32_t>(&root, 1));
  ResidualRuntimeOptions options;
  options.allow_direct_coordinates = direct;
  options.preserve_oracle_coordinate = !direct;
  return VirtualResidualRuntime::create(expr, 0, 0, 1, 1, root, std::make_shared<VirtualStateAllocator>(1, 1'000'000),
                                        owners, std::move(options));
}

// A token from a runtime state: 0 dies, 1 accepts, 2 keeps a future without accepting.
inline int runtime_outcome(const VirtualResidualRuntime& rt, std::uint32_t s, std::string_view token) {
  for (char c : token) {
    std::optional<std::uint32_t> next = rt.step(s, static_cast<std::uint8_t>(c));
    if (!next) return 0;
    s = *next;
  }
  if (rt.accepting_now(s) == 1) return 1;
  return rt.exact_has_future(s).value() == 1 ? 2 : 0;
}

}  // namespace quenlor::lexer::testing
