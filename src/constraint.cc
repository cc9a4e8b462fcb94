// The public queries of compiled constraints and the set-up of the compile
// pools: each calls the runtime or the compiler directly.
#include "quenlor/constraint.h"

#include <string>
#include <utility>
#include <vector>

#include "compiler/boundary/candidates/composition.h"
#include "compiler/pool.h"
#include "quenlor/allocator.h"
#include "runtime/constraint/dynamic_constraint.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/load/constraint_load.h"
#include "runtime/save/constraint_save.h"
#include "runtime/state/constraint_state.h"

namespace quenlor {

std::size_t mask_len(const runtime::Constraint& constraint) { return runtime::mask_len(constraint); }

std::optional<std::uint32_t> max_original_token_id(const runtime::Constraint& constraint) {
  return runtime::max_original_token_id(constraint);
}

const Vocab& constraint_vocab(const runtime::Constraint& constraint) {
  return constraint.composition.late_bind_vocab.get_or_init([&] {
    std::vector<std::pair<TokenId, std::string>> pairs;
    runtime::for_each_token_bytes(constraint, [&](std::uint32_t id, std::string_view bytes) {
      pairs.emplace_back(id, std::string(bytes));
    });
    return Vocab::create(std::move(pairs));
  });
}

Result<std::vector<std::uint8_t>> save_constraint(const runtime::Constraint& constraint, bool external_vocab) {
  // A composition's boundary summary is computed on first need; a save
  // asks for it first, so that every save of the constraint writes the same.
  compiler::boundary_candidates::materialize_deferred_composition_boundary_summary(constraint);
  try {
    if (external_vocab) return runtime::save::save_without_vocab(constraint);
    return runtime::save::save(constraint);
  } catch (runtime::save::SaveRefused& refused) {
    return Unexpected(std::move(refused.error));
  }
}

Result<std::shared_ptr<const runtime::Constraint>> load_constraint(std::vector<std::uint8_t> bytes, const Vocab* vocab) {
  allocator::ResidentGrowthScope resident;
  Result<runtime::Constraint> loaded = vocab != nullptr ? runtime::load::load_with_vocab(std::move(bytes), *vocab)
                                                        : runtime::load::load_with_vocab_policy(std::move(bytes), nullptr);
  if (!loaded) return Unexpected(std::move(loaded.error()));
  auto owned = std::make_unique<const runtime::Constraint>(std::move(*loaded));
  return allocator::share_releasing(std::move(owned), resident.close());
}

std::size_t mask_len(const runtime::DynamicConstraint& constraint) { return constraint.mask_len(); }

std::optional<std::uint32_t> max_original_token_id(const runtime::DynamicConstraint& constraint) {
  return constraint.max_original_token_id();
}

void fit_threads_to_capacity() { compiler::fit_threads_to_capacity(); }

void warm_ti_pool() { compiler::warm_ti_pool(); }


}  // namespace quenlor
