// Token classes of a vocabulary for one grammar without terminal DWAs: each
// character-type partition is built with the map-only flag, the token maps
// of its parts (single-terminal, multi-terminal, split single-terminal) are
// refined into one, and the id-map-only road of the family build collects
// the partitions' classes into one list over the whole vocabulary.
//
// Two tokens share a class only when every part that holds one of them
// holds both in one class, so a class's members give the same terminal
// observations from every tokenizer state. Class numbers follow ascending
// token ids within a partition and partition order across them, never hash
// order.
#pragma once

#include <optional>
#include <vector>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/terminal_dwa/family_driver.h"
#include "quenlor/terminal_dwa/partition_build.h"
#include "quenlor/terminal_dwa/partition_results.h"
#include "quenlor/terminal_dwa/sub_vocabs.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa {

// The map-only refinement of a partition's part maps: a token's signature
// is its class in each map, in map order (unmapped where a map lacks it);
// equal signatures share a class, numbered by first token in ascending id
// order, the first token its representative. Tokens no map holds share one
// class. The forward table is left empty: the classes say everything.
artifact::ManyToOneIdMap refine_partition_maps_map_only(const vocab::Vocab& vocab,
                                                        const std::vector<const artifact::ManyToOneIdMap*>& maps);

// The token map of a partition's parts, present ones in the order
// single-terminal, multi-terminal, split single-terminal: one part's map as
// it is, several refined; nothing without a part.
std::optional<artifact::ManyToOneIdMap> partition_parts_vocab_map(const vocab::Vocab& vocab,
                                                                  PartitionTerminalDwas parts);

// One partition built with the map-only flag (whatever `inputs` say) and
// its parts' token map; nothing for an empty partition or one whose build
// gives no part.
std::optional<artifact::ManyToOneIdMap> build_partition_vocab_map_only(PartitionBuildInputs inputs);

// The family build's id-map-only road, after the single-terminal test has
// declined and the driver has cut the vocabulary (`split`) and set up the
// shared caches: every partition's map (in parallel unless macro
// parallelism is disabled), its non-empty classes in partition order, one
// class of all tokens of a partition without a map, and one last class of
// the tokens the cut leaves out (their bytes touch no terminal). The `l1`
// family holds these classes (forward table empty) with a one-state DWA and
// a copy of the global max-length map as its state map; its profile is
// `profile` as the driver kept it; `settings` is the driver's room value.
TerminalDwaFamilies build_static_id_map_families(const FamilyBuildInputs& inputs,
                                                 std::shared_ptr<const DisallowedFollows> transparent,
                                                 const VocabSplit& split, const SharedClassifyCell& classify,
                                                 const terminal_interchange::SharedTiTokenizerOutputCache& ti_outputs,
                                                 const TerminalDwaPhaseProfile& profile,
                                                 const PartitionSettings& settings);

}  // namespace quenlor::terminal_dwa
