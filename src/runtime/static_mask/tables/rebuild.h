// The static runtime-cache rebuild: turns a compiled, loaded or mutated
// static constraint and its mask tables into a runnable pair. Every step
// reuses what is already current (a loaded artifact, a prebuild, an earlier
// rebuild of the same constraint), times itself under the compile-profile
// switches and prints its line. A stop inside leaves the pair partly
// rebuilt: the caller fails and never hands it out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "runtime/constraint/constraint.h"
#include "runtime/static_mask/tables/static_tables.h"

namespace quenlor::runtime::static_mask {

struct StaticRebuildOptions {
  // The loader installed the packed-DWA dense rows already: keep them.
  bool packed_dense_masks_loaded = false;
  // A loaded constraint's fast template forms, installed as they are.
  std::optional<std::vector<std::shared_ptr<const template_advance::FastCommitTemplateDfas>>> loaded_fast_template_dfas;
  // Commits the first tokens of a state started on the rebuilt pair once,
  // so the first real commits find the lazy caches filled (the commit sits
  // above these tables, so the caller hands the step in:
  // commit::prime_initial_commit_hot_path). Unset: no priming.
  std::function<void(const Constraint&, const StaticMaskTables&)> prime_initial_commits;
};

void rebuild_static_runtime_caches(Constraint& constraint, StaticMaskTables& tables,
                                   const StaticRebuildOptions& options = {});

// The index of runtime product states by the source-state subsets they
// stand for, from the constraint's product arrays. Arrays of the wrong
// length are dropped with the product offset; offsets out of order or past
// the source list leave no index and no offset.
void rebuild_runtime_product_index(Constraint& constraint);

// Words of the state's tokenizer fast table it covers.
std::size_t fast_tokenizer_transitions_state_count(const FastTokenizerTransitions& table);

}  // namespace quenlor::runtime::static_mask
