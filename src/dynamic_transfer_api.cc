#include "quenlor/dynamic_transfer.h"

#include "compiler/boundary/candidates/composition.h"
#include "quenlor/allocator.h"
#include "runtime/dynamic_transfer/transfer_artifact.h"

namespace quenlor {

Result<std::vector<std::uint8_t>> save_dynamic_constraint(const runtime::DynamicConstraint& constraint) {
  // As a constraint's save does: a composed alternative's boundary summary
  // is computed first, so that every save writes the same bytes.
  for (std::size_t i = 0; i < constraint.size(); ++i) {
    compiler::boundary_candidates::materialize_deferred_composition_boundary_summary(constraint.constraint(i));
  }
  return catch_internal_invariant([&] { return runtime::dynamic_transfer::save_without_vocab(constraint); });
}

Result<std::shared_ptr<const runtime::DynamicConstraint>> load_dynamic_constraint(std::span<const std::uint8_t> bytes,
                                                                                 const Vocab& vocab) {
  allocator::ResidentGrowthScope resident;
  return catch_internal_invariant([&]() -> Result<std::shared_ptr<const runtime::DynamicConstraint>> {
    Result<runtime::DynamicConstraint> loaded = runtime::dynamic_transfer::load_with_vocab(bytes, vocab);
    if (!loaded) return Unexpected(std::move(loaded.error()));
    auto owned = std::make_unique<const runtime::DynamicConstraint>(std::move(*loaded));
    return allocator::share_releasing(std::move(owned), resident.close());
  });
}

}  // namespace quenlor
