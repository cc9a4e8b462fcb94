// Token classes of the big-vocabulary builder. Each character-type
// partition's terminals are classified and its crossing side's tokens routed
// as the partition build does, but no builder runs in DWA mode: the
// single-terminal scan gives the token map of the single-terminal terminals
// (and of the routed-apart single tokens), the boundary-token analysis the
// map of the boundary tokens when the partition has at least 1,024 of them
// (QUENLOR_VOCAB_PARTITION_EXACT_L2P and its minimum decide as on the
// map-only road), one class per boundary token otherwise. The maps are
// refined into one per partition and the partitions' classes listed one
// after another; a token no partition classes is a class of its own.
//
// Every map here has its forward table; class numbers follow map order and
// ascending token ids, never hash order.
#pragma once

#include <optional>
#include <vector>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/terminal_dwa/family_driver.h"
#include "quenlor/terminal_dwa/partition_build.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa {

// Every token its own class, in ascending id order.
artifact::ManyToOneIdMap singleton_vocab_map(const vocab::Vocab& vocab);

// One class per member of `full`'s classes that `sparse` (a forward table)
// maps, then one class of the class's other members, class by class.
artifact::ManyToOneIdMap refine_full_map_with_sparse_singletons(const vocab::Vocab& vocab,
                                                                const std::vector<std::vector<std::uint32_t>>& full,
                                                                const std::vector<std::uint32_t>& sparse);

// The refinement of a partition's maps (forward tables read): two maps
// where one covers the vocabulary and the other has one member per class,
// or two maps no token shares, are joined directly unless `generic_refine`
// (the partition build's QUENLOR_VOCAB_PARTITION_GENERIC_REFINE) is on;
// otherwise tokens with
// equal classes in every map share a class, a token no map holds is alone,
// and the result's classes list ascending members, the smallest the
// representative. No maps: every token alone.
artifact::ManyToOneIdMap common_refine_partition_maps(const vocab::Vocab& vocab,
                                                      const std::vector<const artifact::ManyToOneIdMap*>& maps,
                                                      bool generic_refine);

// One partition's classes (`map_only` is not read); nothing for an empty
// partition.
std::optional<artifact::ManyToOneIdMap> build_partition_vocab_equivalence(const PartitionBuildInputs& inputs);

// The whole vocabulary's classes (`id_map_only` is not read); partitions run
// in parallel unless macro parallelism is disabled.
artifact::ManyToOneIdMap build_vocab_equivalence_partition(const FamilyBuildInputs& inputs);

}  // namespace quenlor::terminal_dwa
