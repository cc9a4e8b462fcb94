// Candidate vocabularies of a composed constraint's boundary shards.
//
// A boundary shard knows the few model tokens that can cross it. To OR the
// ones the parser admits into a mask, the shard walks a restricted
// vocabulary instead of the whole trie: a `DynamicMaskVocab` view whose trie
// holds only candidates. `PreparedMaskVocabulary` keeps the candidate set
// (validated once, also as mask words), the view over the whole set (built
// at once, or on first need) and a small cache of views over candidate
// subsets (cleared whole when full).
//
// `or_mask` filters out candidates the mask has already, walks the view
// through the recursive fills into a scratch mask, and ORs only candidate
// bits back. Under the dead-head policy no view is built while no walk root
// can take any candidate's first bytes (prepared_vocab_fill.h).
//
// One object serves every state of its constraint, on any thread: the whole
// view is a once-cell, the subset views sit behind one mutex held only for
// lookup and insertion.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include "quenlor/fork_safe/mutex.h"
#include "quenlor/fork_safe/once_value.h"
#include "quenlor/invariant/expected.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/artifact/dynamic_mask_vocab.h"
#include "runtime/switches.h"

namespace quenlor::runtime {
struct Constraint;
class ConstraintState;
struct SegmentedBoundaryShard;
}  // namespace quenlor::runtime

namespace quenlor::runtime::dynamic_mask {

enum class PreparedVocabularyPolicy : std::uint8_t { kEager = 0, kLazyOnly = 1, kDeadHeadPreflight = 2 };

// The policy of the switches (QUENLOR_PREPARED_VOCAB_DEAD_HEAD_PREFLIGHT,
// QUENLOR_PREPARED_VOCAB_DEFER_ONLY).
PreparedVocabularyPolicy prepared_vocabulary_policy(const PreparedVocabSettings& settings);

using PreparedVocabView = std::shared_ptr<const artifact::DynamicMaskVocab>;

// The byte shape of a candidate list: first bytes, one-byte candidates,
// and (when two prefix bytes are examined) the second bytes per first
// byte.
struct PureMaskByteDomain {
  artifact::DynamicMaskByteSet first_bytes;
  artifact::DynamicMaskByteSet single_byte_tokens;
  std::optional<std::vector<artifact::DynamicMaskByteSet>> second_bytes;
  std::size_t max_byte_len = 0;

  // None when a candidate is a special token, has no bytes, or has empty
  // bytes: the list is then no pure byte domain. The second bytes are kept
  // when the settings examine two prefix bytes.
  static std::optional<PureMaskByteDomain> for_ids(const Constraint& constraint, std::span<const std::uint32_t> ids,
                                                   const PreparedVocabSettings& settings);
};

class PreparedMaskVocabulary {
 public:
  struct DomainWord {
    std::size_t word = 0;
    std::uint32_t bits = 0;
    bool operator==(const DomainWord&) const = default;
  };

  // Validates the candidates (sorted, deduplicated): each must lie inside
  // the caller's mask ("candidate token {} exceeds the model vocabulary")
  // and, unless eager, have bytes or special-token semantics ("candidate
  // token {} has no byte or special-token semantics"); eager builds the
  // whole view at once. The switches are read here, once, and kept with
  // the vocabulary.
  static Expected<std::shared_ptr<const PreparedMaskVocabulary>, std::string> create(
      const Constraint& constraint, std::span<const std::uint32_t> ids);
  // The same with the policy and the settings given (tests).
  static Expected<std::shared_ptr<const PreparedMaskVocabulary>, std::string> create(
      const Constraint& constraint, std::span<const std::uint32_t> ids, PreparedVocabularyPolicy policy,
      const PreparedVocabSettings& settings = {});

  // A view over exactly `ids`, in the form the settings choose.
  static Expected<PreparedVocabView, std::string> make_vocab(const Constraint& constraint,
                                                             std::span<const std::uint32_t> ids,
                                                             const PreparedVocabSettings& settings);

  // A cached view of `ids` (a sub-list of `original_ids`, the whole set when
  // as long), or none; never builds.
  Expected<std::optional<PreparedVocabView>, std::string> cached_vocab(std::span<const std::uint32_t> ids) const;
  // A cached or newly built view of `ids`; the walks' factory.
  Expected<PreparedVocabView, std::string> resolve_vocab(const Constraint& constraint,
                                                         std::span<const std::uint32_t> ids) const;

  // ORs into `mask` the candidates admitted from `state`. False when this
  // object cannot serve the state's constraint (the caller takes its general
  // road); an error text from a walk.
  Expected<bool, std::string> or_mask(const ConstraintState& state, std::span<std::uint32_t> mask,
                                      const SegmentedMaskSwitches& switches) const;

  std::span<const std::uint32_t> original_ids() const { return original_ids_; }
  std::size_t max_original_byte_len() const { return max_original_byte_len_; }
  std::span<const DomainWord> domain_words() const { return domain_words_; }
  PreparedVocabularyPolicy policy() const { return policy_; }
  std::size_t cached_view_count() const;

 private:
  PreparedMaskVocabulary(PreparedVocabularyPolicy policy, const PreparedVocabSettings& settings)
      : policy_(policy), settings_(settings) {}

  Expected<bool, std::string> or_mask_with_pre_admission(const ConstraintState& state, std::span<std::uint32_t> mask,
                                                         std::span<std::uint32_t> scratch,
                                                         std::span<const std::uint32_t> filtered) const;
  Expected<bool, std::string> or_mask_filtered(const ConstraintState& state, std::span<std::uint32_t> scratch,
                                               std::span<const std::uint32_t> filtered,
                                               std::size_t& nodes) const;
  Expected<PreparedVocabView, std::string> whole_vocab(const Constraint& constraint) const;

  struct IdsHash {
    std::size_t operator()(const std::vector<std::uint32_t>& ids) const;
  };

  const PreparedVocabularyPolicy policy_;
  const PreparedVocabSettings settings_;
  std::vector<std::uint32_t> original_ids_;
  std::size_t max_original_byte_len_ = 0;
  std::vector<DomainWord> domain_words_;
  // The whole set's view: built once (a failure is kept and returned).
  fork_safe::OnceValue<Expected<PreparedVocabView, std::string>> vocab_;
  mutable fork_safe::Mutex views_mutex_;
  mutable absl::flat_hash_map<std::vector<std::uint32_t>, PreparedVocabView, IdsHash> views_;
};

// ORs into `mask` the candidates of a direct boundary shard that `state`
// admits, through the shard's prepared vocabulary (built on first use).
// False when the shard cannot be served this way (no candidate list,
// QUENLOR_DISABLE_BOUNDARY_VOCAB set, a failed preparation, or a constraint
// the object does not serve): the caller takes its dynamic fallback. A walk
// error stops with "exact vocabulary mask failed". `switches` are the shard
// pass's.
bool or_boundary_shard_candidates(const ConstraintState& state, const SegmentedBoundaryShard& shard,
                                  std::span<std::uint32_t> mask, const SegmentedMaskSwitches& switches);

// Fills, once, the start mask of a composition whose road is its direct
// shards' candidates, so that the prepared vocabularies its first request
// would build lazily are built with the constraint; nothing else. Part of
// `prime_dynamic_start_mask`: its switch and its dropped failures.
void prime_candidate_road_start_mask(const Constraint& constraint);

// The fills of `or_mask` that take, instead of a view, the candidates' byte
// shape and a factory producing the view. When no root can start any
// candidate (or there is no root), `scratch` (the body's words) is zeroed
// and the answer is true without calling the factory; otherwise the view is
// resolved (deeper than the domain promised: "lazy vocabulary exceeds its
// certified byte horizon") and walked as the vocabulary-given recursive
// fills do. The first is cached under the recursive key and reports the
// view's trie node count; the second is additive over `baseline` and never
// touches the cache.
Expected<bool, std::string> fill_pure_byte_mask_with_factory(
    const ConstraintState& state, std::span<std::uint32_t> scratch, const PureMaskByteDomain& domain,
    absl::FunctionRef<Expected<PreparedVocabView, std::string>()> factory, std::size_t& nodes);
Expected<bool, std::string> fill_recursive_mask_additive_factory(
    const ConstraintState& state, std::span<std::uint32_t> scratch, const PureMaskByteDomain& domain,
    absl::FunctionRef<Expected<PreparedVocabView, std::string>()> factory, std::span<const std::uint32_t> baseline);

}  // namespace quenlor::runtime::dynamic_mask
