// A constraint's run-time cache rebuild (`Constraint::rebuild_runtime_caches_impl`):
// the static tables are rebuilt on a working copy, and the first mask is
// taken from a throw-away state over them to prime the first commits, so
// this sits above the state and the commit.
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quenlor/glr/gss/lower_set_caches.h"

#include "runtime/commit/initial_commit_priming.h"
#include "runtime/constraint/constraint.h"
#include "runtime/state/constraint_state.h"
#include "runtime/static_mask/tables/rebuild.h"
#include "runtime/static_mask/tables/scoped_seed_tables.h"
#include "runtime/static_mask/tables/static_tables.h"

namespace quenlor::runtime::static_mask {

namespace {

// A working copy of installed tables: the rows and sets stay shared, the
// fallback cache is the copy's own (its entries carried over), so nothing
// the rebuild clears or adds reaches states of the installed tables.
StaticMaskTables working_copy(const StaticMaskTables& installed) {
  StaticMaskTables out = installed;
  auto cache = std::make_shared<SeedTerminalFallbackCache>();
  {
    std::lock_guard lock(installed.seed_terminal_dense_fallback->mutex);
    cache->entries = installed.seed_terminal_dense_fallback->entries;
  }
  out.seed_terminal_dense_fallback = std::move(cache);
  return out;
}

}  // namespace

}  // namespace quenlor::runtime::static_mask

namespace quenlor::runtime {

void Constraint::rebuild_runtime_caches_impl(
    bool packed_dense_masks_loaded,
    std::optional<std::vector<std::shared_ptr<const template_advance::FastCommitTemplateDfas>>>
        loaded_fast_template_dfas) {
  if (plan_mask_engine(*this) == MaskEngine::Dynamic) {
    rebuild_dynamic_runtime_caches();
    // A scoped composition's shards seed from its own tables; its dynamic
    // caches serve the fallback.
    if (uses_scoped_state_coordinate(*this)) static_mask::rebuild_scoped_static_tables(*this);
    return;
  }
  // The static roads leave the dynamic vocabulary as it is; its plan serves
  // the masks the static engine asks of the dynamic one, the priming mask's
  // among them. The rungs are planned again over each table set installed
  // below.
  finish_mask_plan();
  using static_mask::StaticMaskTables;
  const std::shared_ptr<const StaticMaskTables> installed = static_tables.static_mask_tables;
  auto working = std::make_shared<StaticMaskTables>(installed ? static_mask::working_copy(*installed)
                                                              : StaticMaskTables{});
  static_mask::StaticRebuildOptions options;
  options.packed_dense_masks_loaded = packed_dense_masks_loaded;
  options.loaded_fast_template_dfas = std::move(loaded_fast_template_dfas);
  // The first mask and the priming commits read the rebuilt tables, so they
  // are installed from here on; the record is not shared yet, so a
  // non-owning handle serves the throw-away state. A start that leaves no
  // cached mask primes nothing.
  options.prime_initial_commits = [this, &working](const Constraint& primed, const StaticMaskTables&) {
    // The priming's unions go with this call, not with the compiling thread.
    glr::LowerSetCaches caches;
    glr::LowerSetCacheScope scope(caches);
    install_static_tables(working);
    std::vector<std::uint32_t> first_mask;
    {
      const ConstraintState state = start(std::shared_ptr<const Constraint>(std::shared_ptr<const Constraint>(), this));
      std::lock_guard lock(state.mask_cache_mutex());
      const std::optional<MaskCacheData>& cached = state.mask_cache_locked();
      if (!cached) return;
      first_mask = cached->mask_words;
    }
    (void)commit::prime_initial_commit_hot_path(primed, first_mask);
  };
  try {
    static_mask::rebuild_static_runtime_caches(*this, *working, options);
  } catch (...) {
    install_static_tables(installed);
    throw;
  }
  install_static_tables(std::move(working));
}

}  // namespace quenlor::runtime
