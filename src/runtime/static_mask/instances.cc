// The queue graph's templates that several of the runtime's units use,
// compiled once here (mask_queue.h declares them extern).
#include "quenlor/glr/gss/leveled_gss.h"
#include "runtime/static_mask/dense_mask_acc.h"
#include "runtime/static_mask/mask_queue.h"

namespace quenlor::glr {

template class SortedChildMap<UpperPtr<runtime::static_mask::DenseMaskAcc>, 2>;
template class SortedChildMap<UpperGroup<runtime::static_mask::DenseMaskAcc>, 4>;
template UpperPtr<runtime::static_mask::DenseMaskAcc> merge_upper(const UpperPtr<runtime::static_mask::DenseMaskAcc>&,
                                                                  const UpperPtr<runtime::static_mask::DenseMaskAcc>&);

}  // namespace quenlor::glr
