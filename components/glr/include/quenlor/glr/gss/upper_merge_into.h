// Union into a graph that its holder is building: `merge_upper_into`.
//
// A run of unions into one accumulating graph (the commit's per-state
// queues) makes every union rebuild the path from the top to each node it
// changes, so a graph of k levels fed k stacks of growing depth costs k^2
// new nodes. Here a branch node that the accumulating graph alone holds
// (count one, reached through nodes that are all its own) is changed where
// it is, as `merge_upper` would have rebuilt it; everything else goes
// through `merge_upper`'s own steps, sharing one memo. Nodes are immutable
// once any second holder can see them, so no other graph sees a change.
// Stacks that the other side brings as an interface are walked through its
// lower nodes, without building an interface per level on the way down.
//
// The result has the content `merge_upper(target, other)` has, node for
// node. On an exception the target is left holding part of the union: a
// caller keeps it only as scratch.
#pragma once

#include "quenlor/glr/gss/upper.h"

namespace quenlor::glr {

// `target` becomes the union of itself and `other` (`merge_upper(target,
// other)`), changing in place the branch nodes it alone holds; with
// `across`, unions of pairs are looked up and kept there. Built for the
// graph's accumulator types (src/gss/upper_merge_into.cc).
template <typename A>
void merge_upper_into(UpperPtr<A>& target, const UpperPtr<A>& other, UpperUnionMemo<A>* across = nullptr);

}  // namespace quenlor::glr
