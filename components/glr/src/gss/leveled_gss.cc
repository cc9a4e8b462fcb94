// The graph types the parser and the accumulator-free walks use, compiled
// once here; the process-wide switches of the stack operations.
#include "quenlor/glr/gss/leveled_gss.h"


#include "quenlor/glr/gss/semantic_key.h"
#include "quenlor/glr/gss/virtual_stack.h"

namespace quenlor::glr {

template class LeveledGSS<TerminalsDisallowed>;
template class LeveledGSS<DisallowAlternatives>;
template class LeveledGSS<UnitAcc>;
template class VirtualStack<DisallowAlternatives>;
template class GssSemanticKeyInterner<DisallowAlternatives>;
template class GssSemanticKeyInterner<UnitAcc>;
template class SortedChildMap<LowerPtr, 2>;
template class SortedChildMap<LowerGroup, 4>;
template class SortedChildMap<UpperPtr<DisallowAlternatives>, 2>;
template class SortedChildMap<UpperGroup<DisallowAlternatives>, 4>;
template UpperPtr<DisallowAlternatives> merge_upper(const UpperPtr<DisallowAlternatives>&,
                                                    const UpperPtr<DisallowAlternatives>&);
template UpperPtr<UnitAcc> merge_upper(const UpperPtr<UnitAcc>&, const UpperPtr<UnitAcc>&);

std::string LeveledGSSSummary::debug_string() const {
  return "LeveledGSSSummary { top_values_count: " + std::to_string(top_values_count) +
         ", upperbranch_nodes: " + std::to_string(upperbranch_nodes) +
         ", interface_nodes: " + std::to_string(interface_nodes) + ", lower_nodes: " + std::to_string(lower_nodes) +
         ", lower_general_nodes: " + std::to_string(lower_general_nodes) +
         ", lower_segment_nodes: " + std::to_string(lower_segment_nodes) +
         ", total_unique_nodes: " + std::to_string(total_unique_nodes) +
         ", total_edges: " + std::to_string(total_edges) +
         ", accumulator_instances: " + std::to_string(accumulator_instances) +
         ", max_depth: " + std::to_string(max_depth) + " }";
}

}  // namespace quenlor::glr
