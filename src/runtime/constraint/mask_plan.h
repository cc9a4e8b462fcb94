// The mask plan of a finished constraint: the whole mask route, decided
// once when the constraint is compiled or loaded and kept with it, so that
// a request decides only what depends on the state.
//
// The route has three parts. The road (`MaskRoute`): a composition's own
// roads, else the record's engine. The static engine's rungs
// (`StaticRungs`): which of its roads the record can take at all, tried in
// the order static_road.cc lists them. The dynamic kernel road
// (`MaskKernelRoad`): decided from the tokenizer the dynamic walk scans
// (the vocabulary's mask tokenizer, determinized when it is, else the
// constraint's own), the vocabulary's flat rows and its trie depth, all
// fixed once the run-time vocabulary exists and rebuilt from the same
// tables after a load. A request takes the planned road in one switch; per
// request it decides only the state's own facts (its stacks, the root
// count, the guards, the cache hits) and reads the switches it needs once,
// as a value.
//
// Each part is kept beside what it plans (engine_records.h): the road in
// the record's core, the rungs with the static tables, the kernel road with
// the dynamic vocabulary; `Constraint::route_plan` and `mask_plan` gather
// them as a request reads them.
#pragma once

#include <cstdint>

namespace quenlor::lexer {
class Tokenizer;
}
namespace quenlor::runtime::artifact {
class DynamicMaskVocab;
}

namespace quenlor::runtime {

class Constraint;

enum class MaskEngine : std::uint8_t {
  Static,   // the parser DWA over the parser stacks, behind the state's cache
  Dynamic,  // the vocabulary walk of the dynamic engine
};

// The road a request takes before any cache or engine.
enum class MaskRoute : std::uint8_t {
  Static,   // the static engine's rungs (state/static_road.cc)
  Dynamic,  // the dynamic engine (dynamic_mask/entry.cc)
  // Compositions (state/segmented_dispatch.cc):
  ComposedDynamic,       // every shard direct, no candidate tokens: the dynamic engine, uncached
  ComposedDirectShards,  // every shard direct, some list candidate tokens: the cache, the segmented road, else the dynamic engine
  ComposedSegmented,     // authoritative components: the cache, the segmented road, else the dynamic engine
};

// The static engine's rungs the record can take; each still declines for
// reasons of the state, or by its switch, read per request. The single-path
// road and the queue walk serve every static record.
struct StaticRungs {
  bool segmented = false;         // segmented components (QUENLOR_EXPERIMENT_SEGMENTED_PARSER_MASK)
  bool lookahead_shadow = false;  // an LR-table record with an overlay (QUENLOR_EXPERIMENT_MASK_LOOKAHEAD_FACTOR)
  bool indexed_dag = false;       // QUENLOR_ENABLE_INDEXED_DAG_MASK and the rebuild made the DAG tables
  bool boundary_pass = false;     // an overlay without components: its boundary shards join the walk's mask
  bool scoped_ignore = false;     // an overlay (QUENLOR_EXPERIMENT_SCOPED_IGNORE_EXACT_OVERLAY)

  bool operator==(const StaticRungs&) const = default;
};

// The vocabulary's flat rows of the walked tokenizer.
enum class MaskTableKind : std::uint8_t { None, Flat16, Flat32 };

// The kernel that serves the constraint's dynamic masks.
enum class MaskKernelRoad : std::uint8_t {
  // The dense walk over a cached subset table or the lazy-union table of a
  // tokenizer with epsilon moves but a scalar-deterministic dispatch. It
  // declines for reasons of the state only (a root configuration the subset
  // table lacks, a lazy-union store busy or full); then, and when its switch
  // is set, the configuration kernel answers.
  ScalarDispatch,
  DenseFlat16,        // dense walk over Flat16 rows (epsilon-free, trie depth at most 254)
  DenseFlat32,        // dense walk over Flat32 rows (epsilon-free, trie depth at most 254)
  TrieFlat16,         // generic trie walk over Flat16 rows (trie depth 255 or more)
  TrieFlat32,         // generic trie walk over Flat32 rows (trie depth 255 or more)
  ConfigTransitions,  // generic trie walk over lexer configurations: every other case
};

// What a route plan was made for: a record whose engine, overlay or parser
// was replaced after its finish no longer matches, and its requests plan
// afresh by the same rules.
struct MaskRouteKey {
  std::uint8_t backend = 0;
  bool overlay = false;
  const void* parser = nullptr;

  bool operator==(const MaskRouteKey&) const = default;
};

// The road and the engine (`plan_mask_route`), kept in the record's core.
// False `route_planned` for a record no finish has planned (one assembled
// by hand): its requests then plan afresh, with the same rules.
struct MaskRoutePlan {
  bool route_planned = false;
  MaskRouteKey route_for;
  // The record's engine: the dynamic one for a dynamic backend and for a
  // composition on the compact segmented runtime, the static one otherwise.
  MaskEngine engine = MaskEngine::Static;
  MaskRoute route = MaskRoute::Static;
  // The road when QUENLOR_DISABLE_BOUNDARY_VOCAB keeps the candidate
  // tokens of direct shards out; `route` otherwise.
  MaskRoute route_without_candidates = MaskRoute::Static;
};

// The static rungs (`plan_static_rungs`), kept beside the static tables
// they were planned over: a record whose tables, overlay or parser were
// replaced after its finish no longer matches, and plans afresh.
struct StaticRungsPlan {
  bool planned = false;
  MaskRouteKey for_route;
  const void* for_tables = nullptr;
  StaticRungs rungs;
};

// The dynamic kernel road (`plan_mask_kernel`), kept beside the vocabulary
// it was planned over. False `planned` for a record no finish has planned.
struct MaskKernelPlan {
  bool planned = false;
  MaskTableKind table = MaskTableKind::None;
  MaskKernelRoad road = MaskKernelRoad::ConfigTransitions;
  // What the plan was made for, by identity (shared, so copies of the
  // record keep it): the vocabulary's trie and the walked tokenizer. A
  // record whose vocabulary or tokenizer was replaced after its finish no
  // longer matches, and its requests plan afresh.
  const void* for_trie = nullptr;
  const void* for_walk = nullptr;
};

// The whole route as a request reads it, gathered from the three records.
struct MaskPlan : MaskRoutePlan, MaskKernelPlan {
  StaticRungs rungs;

  // The kernel decisions only, not what they were made for.
  bool operator==(const MaskPlan& other) const {
    return planned == other.planned && engine == other.engine && table == other.table && road == other.road;
  }
};

const char* mask_kernel_road_name(MaskKernelRoad road);
const char* mask_route_name(MaskRoute route);

// The engine of `constraint`, from its record fields.
MaskEngine plan_mask_engine(const Constraint& constraint);
// What `plan_mask_route` and `plan_static_rungs` read of `constraint`.
MaskRouteKey mask_route_key(const Constraint& constraint);
// The road and the engine of `constraint`.
MaskRoutePlan plan_mask_route(const Constraint& constraint);
// The static rungs of `constraint` over its static tables; the static
// engine decides them (static_mask/static_rungs.cc), since only it sees
// whether its tables hold what a rung needs.
StaticRungsPlan plan_static_rungs(const Constraint& constraint);

// The kernel road of a dynamic walk over `walk` (the tokenizer the scan
// cache steps) with `vocab`, and the table kind.
MaskKernelPlan plan_mask_kernel(const lexer::Tokenizer& walk, const artifact::DynamicMaskVocab& vocab);
// The same as a whole plan with `engine`, for a walk run on its own.
MaskPlan plan_dynamic_masks(MaskEngine engine, const lexer::Tokenizer& walk, const artifact::DynamicMaskVocab& vocab);

}  // namespace quenlor::runtime
