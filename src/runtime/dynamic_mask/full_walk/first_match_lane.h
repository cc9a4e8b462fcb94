// The first-match direct lane of the full walk: while a single root sits
// inside exactly one terminal that has not matched yet, the walk follows
// that terminal alone by a residual coordinate of the tokenizer instead of
// stepping the whole tokenizer, and decides token ends by whether the
// coordinate can still complete the terminal.
//
// A coordinate is either a bounded-code coordinate inside a virtual residual
// runtime (the virtual entry), or a position in the terminal's own automaton
// (the physical entry, an experiment). The virtual step reads the runtime's
// class tables and the oracle's immutable automata directly, so no runtime
// lock is taken per byte and no tokenizer state is interned; only liveness
// goes to the runtime, memoised per coordinate for one walk. The lane ends at
// the first match (full_walk_steps.h turns it into branches) or when the
// coordinate dies. Everything here is per walk and dropped with it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include <absl/container/flat_hash_map.h>

#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/virtual/bounded_code_oracle.h"
#include "quenlor/lexer/virtual/residual_direct_coordinates.h"
#include "quenlor/lexer/virtual/residual_runtime.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "runtime/dynamic_mask/full_walk/walk_branches.h"

namespace quenlor::runtime::dynamic_mask {

// The lane's coordinate: virtual (index 0) or terminal (index 1).
using FirstMatchCoordinate = std::variant<VirtualResidualDirectCoordinate, TerminalResidualCoordinate>;

struct FirstMatchCoordinateHash {
  std::size_t operator()(const FirstMatchCoordinate& c) const {
    if (const auto* v = std::get_if<VirtualResidualDirectCoordinate>(&c)) {
      return absl::HashOf(std::size_t{0}, v->coordinate, v->runtime_index);
    }
    const TerminalResidualCoordinate& t = std::get<TerminalResidualCoordinate>(c);
    return absl::HashOf(std::size_t{1}, t.state, t.terminal, t.dfa_state);
  }
};

// How the lane was entered; fixed for one kernel call.
enum class FirstMatchEntry : std::uint8_t { kNone, kVirtual, kPhysical };

// One byte of the lane.
struct FirstMatchStep {
  enum Kind : std::uint8_t { kDead, kContinue, kFirstMatch };
  Kind kind = kDead;
  FirstMatchCoordinate next;
};

// The stepping tables of one direct-coordinate runtime, taken once per walk.
// The oracle's automata, literals and bounds never change after the
// runtime's construction and its stepper is const, so reading them without
// the store lock races with nothing the lock guards.
struct VirtualLaneStepper {
  const lexer::VirtualResidualRuntime* runtime = nullptr;
  const lexer::BoundedCodeIntersectionOracle* oracle = nullptr;
  const lexer::DirectCoordinateStepper* tables = nullptr;

  // None when the index names no runtime, the runtime answers for another
  // index, or it has no stepper or oracle: every step is then dead.
  static VirtualLaneStepper of(const lexer::Tokenizer& tokenizer, std::uint32_t runtime_index) {
    VirtualLaneStepper s;
    const auto& runtimes = tokenizer.virtual_residuals();
    if (runtime_index >= runtimes.size() || runtimes[runtime_index] == nullptr) return s;
    const lexer::VirtualResidualRuntime& r = *runtimes[runtime_index];
    if (r.runtime_index() != runtime_index || !r.direct_coordinate_stepper().has_value()) return s;
    s.runtime = &r;
    s.tables = &*r.direct_coordinate_stepper();
    s.oracle = r.with_oracle_locked([](const lexer::BoundedCodeIntersectionOracle* o) { return o; });
    return s;
  }
  bool usable() const noexcept { return oracle != nullptr; }

  FirstMatchStep step(const VirtualResidualDirectCoordinate& c, std::uint8_t byte) const {
    if (!usable() || c.runtime_index != runtime->runtime_index()) return {};
    const std::size_t cls = tables->byte_to_class[byte];
    std::optional<lexer::BoundedCodeOracleCoordinate> next =
        oracle->step_coordinate_class(c.coordinate, byte, cls, oracle->max, tables->class_transitions);
    if (!next.has_value()) return {};
    const bool first = std::holds_alternative<lexer::BoundedCodeEnvelopeState::Done>(next->envelope.v) &&
                       oracle->coordinate_accepting(next->envelope, next->pattern_state);
    return {first ? FirstMatchStep::kFirstMatch : FirstMatchStep::kContinue,
            VirtualResidualDirectCoordinate{std::move(*next), c.runtime_index}};
  }
};

// The lane's byte step through the tokenizer (terminal coordinates) or the
// stepper (virtual ones).
inline FirstMatchStep first_match_lane_step(const lexer::Tokenizer& tokenizer, const VirtualLaneStepper& stepper,
                                            const FirstMatchCoordinate& c, std::uint8_t byte) {
  if (const auto* v = std::get_if<VirtualResidualDirectCoordinate>(&c)) return stepper.step(*v, byte);
  std::optional<TerminalResidualCoordinate> next =
      lexer::terminal_residual_direct_coordinate_step(tokenizer, std::get<TerminalResidualCoordinate>(c), byte);
  if (!next.has_value()) return {};
  const bool first = lexer::terminal_residual_direct_coordinate_accepting(tokenizer, *next) == 1;
  return {first ? FirstMatchStep::kFirstMatch : FirstMatchStep::kContinue, *next};
}

// 0 no, 1 yes, 2 undecided: whether the coordinate can still complete its
// terminal.
inline std::uint8_t first_match_has_future(const lexer::Tokenizer& tokenizer, const FirstMatchCoordinate& c) {
  if (const auto* v = std::get_if<VirtualResidualDirectCoordinate>(&c)) {
    return lexer::virtual_residual_direct_coordinate_has_future(tokenizer, *v);
  }
  return lexer::terminal_residual_direct_coordinate_has_future(tokenizer, std::get<TerminalResidualCoordinate>(c));
}

// Liveness per coordinate for one walk; an undecided answer is kept as not
// live.
class FirstMatchLivenessMemo {
 public:
  bool live(const lexer::Tokenizer& tokenizer, const FirstMatchCoordinate& c) {
    auto [it, fresh] = memo_.try_emplace(c, false);
    if (fresh) it->second = first_match_has_future(tokenizer, c) == 1;
    return it->second;
  }

 private:
  absl::flat_hash_map<FirstMatchCoordinate, bool, FirstMatchCoordinateHash> memo_;
};

// A residual guard's shadow stepped by one byte (the guard rule of the
// multi-branch step): fired when the terminal matches again, the guard kept
// while the terminal can still complete, else resolved.
enum class ResidualGuardStep : std::uint8_t { kFired, kKept, kResolved };
inline ResidualGuardStep step_virtual_residual_guard(const lexer::Tokenizer& tokenizer,
                                                     VirtualResidualDirectCoordinate& c, std::uint8_t byte) {
  const FirstMatchStep s = VirtualLaneStepper::of(tokenizer, c.runtime_index).step(c, byte);
  if (s.kind == FirstMatchStep::kDead) return ResidualGuardStep::kResolved;
  if (s.kind == FirstMatchStep::kFirstMatch) return ResidualGuardStep::kFired;
  c = std::get<VirtualResidualDirectCoordinate>(s.next);
  return lexer::virtual_residual_direct_coordinate_has_future(tokenizer, c) == 1 ? ResidualGuardStep::kKept
                                                                                : ResidualGuardStep::kResolved;
}
inline ResidualGuardStep step_terminal_residual_guard(const lexer::Tokenizer& tokenizer, TerminalResidualCoordinate& c,
                                                      std::uint8_t byte) {
  std::optional<TerminalResidualCoordinate> next = lexer::terminal_residual_direct_coordinate_step(tokenizer, c, byte);
  if (!next.has_value()) return ResidualGuardStep::kResolved;
  if (lexer::terminal_residual_direct_coordinate_accepting(tokenizer, *next) == 1) return ResidualGuardStep::kFired;
  c = *next;
  return lexer::terminal_residual_direct_coordinate_has_future(tokenizer, c) == 1 ? ResidualGuardStep::kKept
                                                                                 : ResidualGuardStep::kResolved;
}

}  // namespace quenlor::runtime::dynamic_mask
