// Compiling a positive classed DWA: checked against the table's labels and
// the coordinate budget, then published by the fallback determinization.
#include <chrono>
#include <cstdio>

#include "quenlor/parser_dwa/parser_dwa.h"
#include "quenlor/parser_dwa/pop_classes.h"
#include "quenlor/parser_dwa/switches.h"

namespace quenlor::parser_dwa {

using weighted_automata::DWA;

Expected<DWA, std::string> PopLabelClasses::compile_positive_dwa(DWA dwa, std::uint64_t max_transitions) const {
  const Settings settings = Settings::read();
  const auto started = std::chrono::steady_clock::now();
  const std::size_t n = dwa.states.size();
  const std::size_t input_edges = n == 0 ? 0 : dwa.num_transitions();
  if (n == 0 || n > 1'000'000 || dwa.start_state >= n || input_edges > max_transitions) {
    return Unexpected(std::string("positive class DWA exceeds its coordinate or representation budget"));
  }
  for (const auto& state : dwa.states) {
    auto entries = state.transitions.entries();
    while (auto e = entries.next()) {
      const bool known = e->label >= 0 && (static_cast<std::uint32_t>(e->label) < alphabet_ ||
                                           class_of_label(e->label).has_value());
      if (!known || e->target >= n) {
        return Unexpected(std::string("positive class DWA contains an invalid consuming transition"));
      }
    }
  }
  auto out = determinize_parser_dwa_with_fallbacks_and_classes_publication(dwa, {}, alphabet_, true, this,
                                                                           max_transitions, settings);
  if (!out) return out;
  if (settings.compile_summary_profile_enabled) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr,
                 "[quenlor/profile][pop_class_direct_publication] input_states=%zu input_edges=%zu result_states=%zu "
                 "result_edges=%zu classes=%zu elapsed_ms=%.3f\n",
                 n, input_edges, out->states.size(), out->num_transitions(), class_count(), ms);
  }
  return out;
}

}  // namespace quenlor::parser_dwa
