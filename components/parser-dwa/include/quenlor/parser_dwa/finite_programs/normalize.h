// The normalization of a finite template program with POP classes into a
// `FiniteBoundaryDwa`: the virtual signed graph, its positive resolution,
// the read-support restriction or the read context, a trim, the budget
// check, the optional weight support and requotient, the small-boundary
// determinization and the re-expansion of a requotient, all on one interner
// carrying the run's budget.
//
// Declining is the protocol: a failed stage, a spent budget, an index out of
// range or a switch that rules the road out answers nothing, prints nothing,
// and the caller takes another road.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/types/span.h"
#include "quenlor/parser_dwa/finite_programs/model.h"
#include "quenlor/parser_dwa/finite_programs/read_support.h"

namespace quenlor::parser_dwa {
class PopLabelClasses;
}

namespace quenlor::parser_dwa::finite_programs {

// Stage figures of one normalization (milliseconds on the steady clock).
struct FiniteTemplateProgramProfile {
  std::uint64_t input_states = 0;
  std::uint64_t input_edges = 0;
  std::uint64_t positive_states = 0;
  std::uint64_t positive_edges = 0;
  double assembly_ms = 0;
  double early_top_ms = 0;
  double early_trim_ms = 0;
  double resolve_ms = 0;
  double support_ms = 0;
  double trim_ms = 0;
  double weight_support_ms = 0;
  double requotient_ms = 0;
  double reexpand_ms = 0;
  double normalize_ms = 0;
  std::string debug_text() const;
};

using NormalizedFiniteProgram = std::pair<FiniteBoundaryDwa, FiniteTemplateProgramProfile>;

// `atom_words`: 64-bit words of an atom set (1 to 64); `enabled` false
// declines at once. The read support must cover the classes' alphabet.
// Reads the normalization switches (quenlor/parser_dwa/switches.h) per call.
std::optional<NormalizedFiniteProgram> normalize_finite_template_program_with_pop_classes(
    const FiniteTemplateProgram& program, const PopLabelClasses& pop_classes, std::uint64_t atom_words,
    const FiniteParserReadSupport* read_support, bool enabled);

// The reachable part (edges of weight 0 are not followed), renumbered in
// increasing old index. Kept states lose their weight-0 epsilons and
// transition entries; a transition left without entries keeps one (0, 0) so
// its label stays. Nothing on an index out of range.
std::optional<std::pair<std::vector<FastBoundaryNwaState>, std::vector<std::uint32_t>>> trim(
    std::vector<FastBoundaryNwaState> states, absl::Span<const std::uint32_t> starts);

}  // namespace quenlor::parser_dwa::finite_programs
