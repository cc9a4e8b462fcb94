// The mask plan of a finished constraint: what the mask route can decide
// once the constraint is compiled or loaded, kept with it so that a request
// decides only what depends on the state.
//
// The plan is decided from the tokenizer the dynamic walk scans (the
// vocabulary's mask tokenizer, determinized when it is, else the
// constraint's own), the vocabulary's flat rows and its trie depth: all
// fixed once the run-time vocabulary exists, and rebuilt from the same
// tables after a load. A request then takes the planned kernel road in one
// switch; per request it decides only the root count (one-root instances),
// the guards, the cache hits and the switches read at each call.
#pragma once

#include <cstdint>

namespace quenlor::lexer {
class Tokenizer;
}
namespace quenlor::runtime::artifact {
class DynamicMaskVocab;
}

namespace quenlor::runtime {

enum class MaskEngine : std::uint8_t {
  Static,   // the parser DWA over the parser stacks, behind the state's cache
  Dynamic,  // the vocabulary walk of the dynamic engine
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

struct MaskPlan {
  // False for a record no finish has planned (one assembled by hand): the
  // route then plans each request itself, with the same rules.
  bool planned = false;
  MaskEngine engine = MaskEngine::Static;
  MaskTableKind table = MaskTableKind::None;
  MaskKernelRoad road = MaskKernelRoad::ConfigTransitions;
  // What the plan was made for, by identity (shared, so copies of the
  // record keep it): the vocabulary's trie and the walked tokenizer. A
  // record whose vocabulary or tokenizer was replaced after its finish no
  // longer matches, and its requests plan afresh.
  const void* for_trie = nullptr;
  const void* for_walk = nullptr;

  // The decisions only, not what they were made for.
  bool operator==(const MaskPlan& other) const {
    return planned == other.planned && engine == other.engine && table == other.table && road == other.road;
  }
};

const char* mask_kernel_road_name(MaskKernelRoad road);

// The plan of a dynamic walk over `walk` (the tokenizer the scan cache
// steps) with `vocab`: the kernel road and the table kind.
MaskPlan plan_dynamic_masks(MaskEngine engine, const lexer::Tokenizer& walk, const artifact::DynamicMaskVocab& vocab);

}  // namespace quenlor::runtime
