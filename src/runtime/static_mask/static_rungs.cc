// The static engine's rungs for a record, decided once when the record is
// finished: which of its roads the record can take at all. They depend on
// the composition (an overlay, its components, an LR-table parser) and on
// what the static tables hold, which only this layer sees: the indexed-DAG
// rung needs the DAG tables the rebuild made under its switch. A request then
// decides only the state's own facts, and reads each rung's switch once.
#include "runtime/constraint/constraint.h"
#include "runtime/constraint/mask_plan.h"
#include "runtime/static_mask/indexed_dag_mask.h"
#include "runtime/static_mask/tables/static_tables.h"

namespace quenlor::runtime {

StaticRungsPlan plan_static_rungs(const Constraint& constraint) {
  StaticRungsPlan plan;
  plan.planned = true;
  plan.for_route = mask_route_key(constraint);
  const static_mask::StaticMaskTables* tables = constraint.static_tables.static_mask_tables.get();
  plan.for_tables = tables;
  const std::optional<StaticDynamicOverlayMetadata>& overlay = constraint.composition.static_dynamic_overlay;
  StaticRungs& rungs = plan.rungs;
  rungs.segmented = overlay && !overlay->segmented_parser_components.empty();
  rungs.lookahead_shadow = overlay && !constraint.template_parser;
  rungs.indexed_dag = tables != nullptr && static_mask::indexed_dag_tables_built(*tables);
  rungs.boundary_pass = overlay && overlay->segmented_parser_components.empty();
  rungs.scoped_ignore = overlay.has_value();
  return plan;
}

}  // namespace quenlor::runtime
