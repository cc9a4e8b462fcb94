// Environment switches and limits of tokenizer-state and vocabulary-token
// equivalence.
//
// Each entry names its variable, its value rule (quenlor/invariant/env.h)
// and its default. "Once" entries are read at first use and kept for the
// process; the others are read at each call, which a compile makes once per
// compile or once per partition. The rules the rooms share, and the
// entries several rooms read, are in quenlor/terminal_dwa/settings.h.
#pragma once

#include "quenlor/terminal_dwa/settings.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenlor::terminal_dwa {

// ---- Vocabulary partition.

// The state-equivalence pass lists of the L2P and the global builds:
// QUENLOR_L2P_STATE_EQUIV_PASSES or QUENLOR_GLOBAL_STATE_EQUIV_PASSES when
// set, else QUENLOR_STATE_EQUIV_PASSES, as set (valid UTF-8, Unicode white
// space trimmed, case kept), split at every comma (empty items kept), each
// item trimmed of Unicode white space; no item for an empty text; none when
// neither is set. Read at each resolution (state_equivalence/pipeline.h),
// which judges the items' spellings.
std::optional<std::vector<std::string>> l2p_state_equivalence_pass_list();
std::optional<std::vector<std::string>> global_state_equivalence_pass_list();

// ---- Tokenizer-state equivalence. Also here: refine_mode()
// (QUENLOR_MAX_LENGTH_REFINE_MODE, trimmed, any case: "sorted", "interned",
// else automatic; once) and max_length_singleton_pruning()
// (QUENLOR_MAX_LENGTH_SINGLETON_PRUNING, Unicode-trimmed, any case: off only
// for "0" or "false"; at each call) and incremental_kbounded_refine_disabled()
// (QUENLOR_DISABLE_INCREMENTAL_KBOUNDED_REFINE, presence; at each call),
// declared in state_equivalence/kbounded.h.

// QUENLOR_PROFILE_L2P_DETAIL, presence; off. The raw restricted-observation
// labels line.
bool profile_l2p_detail();

// QUENLOR_RAW_RESTRICTED_SIGNATURE_REFINE, presence; off. The raw
// restricted-observation pass refines by signature rounds, not Hopcroft.
bool raw_restricted_signature_refine();

// QUENLOR_RESTRICTED_OBSERVATION_SIGNATURE_ROUNDS, presence, each call: the
// view variant refines by signature rounds (the reference) instead of
// Hopcroft; both give one partition, numbered alike.
bool restricted_observation_signature_rounds();

// QUENLOR_NFA_STATE_MAP_MAX_CONFIGURATIONS, number; 4,194,304. Read at each
// call: configurations the NFA state map may intern before it keeps the
// map it was given.
std::uint64_t nfa_state_map_max_configurations();

// ---- Vocabulary-token equivalence: VocabEquivalenceSettings in
// quenlor/terminal_dwa/vocab_equivalence/switches.h.

// ---- Token-based state equivalence (equivalence_analysis/), each call.

// STATE_EQUIV_DISCOVERY_SAMPLE_SIZE (trimmed number): nothing when unset or
// not valid Unicode, 0 when unparsable.
std::optional<std::uint64_t> state_equiv_discovery_sample_size_setting();

// STATE_EQUIV_EARLY_STOP: on for exactly "1" or "true" (any ASCII case).
bool state_equiv_early_stop();

// QUENLOR_SYNTH_VOCAB_CERT_BATCH_SIZE (trimmed number); 1,000 when unset,
// unparsable or 0.
std::uint64_t synth_vocab_cert_batch_size();

// QUENLOR_PROFILE_TOKENIZER_TIMING, presence, each call: the vocabulary
// certification's accepted and rejected lines.
bool vocab_certification_profile_enabled();

// QUENLOR_STATE_EQUIV_MAX_SUFFIX_HASH_BYTES, number; 4 GiB. The suffix node
// hashes one call keeps (reset states x follow contexts x token bytes x 16).
std::uint64_t state_equiv_max_suffix_hash_bytes();

}  // namespace quenlor::terminal_dwa
