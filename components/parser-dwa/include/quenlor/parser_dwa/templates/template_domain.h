// Admission domains of commit programs: a program validated against the
// phase order, and compiled into a small automaton over stack symbols, read
// from the top down, that says whether the program can apply to a stack:
// admitted whatever lies deeper, rejected, or undecided until more symbols
// are read.
//
// Validators return plain texts; callers wrap them. A domain is immutable
// once built and may be shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/types/span.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/parser_dwa/pop_classes.h"
#include "quenlor/parser_dwa/templates/commit_template.h"
#include "quenlor/weighted_automata/nwa.h"

namespace quenlor::parser_dwa::templates {

enum class TemplatePhase { kPop, kRead, kPush };

struct PhaseOrder {
  std::vector<StateId> order;       // topological, unreachable states included
  std::optional<std::uint32_t> max_symbol;  // largest named symbol, the POP default excluded
};
// Errors: "empty {phase} DFA has nonzero start {}", "{phase} start {} outside
// {} states", "{phase} state count exceeds the template domain coordinate",
// "{phase} state {} contains wrong-phase label {}", "{phase} state {} targets
// missing state {}", "{phase} template is cyclic"; the phase as Pop, Read, Push.
Expected<PhaseOrder, std::string> phase_topological_order(const DFA& automaton, TemplatePhase phase);

class ValidatedTemplate {
 public:
  // The three phases in order, then the links ("{pair} has {} links for {}
  // source states", "{pair} at state {} targets missing state {}").
  static Expected<ValidatedTemplate, std::string> create(const CommitTemplateDfas& program);
  // "template stack symbol {} outside alphabet {}".
  Expected<void, std::string> validate_alphabet(std::uint32_t alphabet) const;

  const CommitTemplateDfas& program() const { return *program_; }
  const std::vector<StateId>& pop_order() const { return pop_order_; }
  const std::vector<StateId>& read_order() const { return read_order_; }
  const std::vector<StateId>& push_order() const { return push_order_; }
  std::optional<std::uint32_t> max_symbol() const { return max_symbol_; }

 private:
  const CommitTemplateDfas* program_ = nullptr;
  std::vector<StateId> pop_order_, read_order_, push_order_;
  std::optional<std::uint32_t> max_symbol_;
};

enum class TopClass : std::uint8_t { kRejected = 0, kAdmitted = 1, kDeeper = 2 };

struct ProbeOutcome {
  enum Kind : std::uint8_t { kAdmitted, kRejected, kPending };
  Kind kind = kRejected;
  std::uint32_t state = 0;  // for kPending, the domain state reached
  friend bool operator==(const ProbeOutcome&, const ProbeOutcome&) = default;
};

struct TopAdmissionPartition {
  TopClass default_class = TopClass::kRejected;
  std::vector<std::pair<std::uint32_t, TopClass>> exceptions;  // the start's explicit edges
  friend bool operator==(const TopAdmissionPartition&, const TopAdmissionPartition&) = default;
};

class TemplateDomain {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  struct State {
    bool accepts_prefix = false;
    std::uint32_t default_target = kNone;
    std::uint32_t first_edge = 0;
    std::uint32_t edge_count = 0;
    friend bool operator==(const State&, const State&) = default;
  };

  // "template domain too large".
  static Expected<TemplateDomain, std::string> from_validated(const ValidatedTemplate& program);
  // Validation, then the domain; no alphabet check.
  static Expected<TemplateDomain, std::string> compile(const CommitTemplateDfas& program);

  TopClass classify_top(std::uint32_t symbol) const;
  // Symbols from the top of the stack down.
  ProbeOutcome probe_top_first(absl::Span<const std::uint32_t> symbols) const;
  // One step from a valid `state` on the next symbol down.
  ProbeOutcome probe_from(std::uint32_t state, std::uint32_t symbol) const;
  // The same over a stack held bottom first.
  ProbeOutcome probe_stack(absl::Span<const std::uint32_t> bottom_first) const;
  TopAdmissionPartition top_admission_partition() const;
  // The admitted stack prefixes as an NWA over POP labels, symbols shifted
  // into [base, base + size); defaults become POP classes of that range
  // minus the explicit symbols. With `needs_symbol`, an accept-all start
  // first reads one symbol of the range.
  Expected<weighted_automata::NWA, std::string> scoped_prefix_program(std::uint32_t base, std::uint32_t size,
                                                                      bool needs_symbol,
                                                                      PopLabelClasses& classes) const;

  const std::vector<State>& states() const { return states_; }
  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges() const { return edges_; }
  std::uint32_t start() const { return start_; }

 private:
  std::uint32_t step(std::uint32_t state, std::uint32_t symbol) const;
  bool valid(std::uint32_t state) const { return state < states_.size(); }
  TopClass class_of(std::uint32_t state) const;

  std::vector<State> states_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges_;
  std::uint32_t start_ = kNone;
};

}  // namespace quenlor::parser_dwa::templates
