// The NFA scan cache: a deterministic view of a tokenizer with epsilon
// transitions, for the dynamic engine's vocabulary walk and the blocked-token
// scan both engines ask.
//
// A lexer configuration is an epsilon-closed set of physical tokenizer
// states. The cache interns configurations under u32 ids in creation order
// (0, 1, ...), steps them by one byte (each (configuration, byte) pair is
// computed once, in a per-configuration row), and answers which terminals a
// configuration has matched or can still match. A single state without
// epsilon moves is never interned: it is addressed as a raw id, the state
// tagged with 0x80000000, so the common case needs no hashing. When the
// tokenizer has no epsilon transitions at all, ids are plain state numbers.
// Interned ids stay below 0x7FFFFF00, where the walk's hot ids begin.
//
// A configuration may also be restricted to a parser-admitted terminal set
// (`config_for_parser_admitted`): only members that can still produce an
// admitted terminal are kept, its matched and future sets are cut to the
// set, and its steps stay restricted to the same set. Restricted
// configurations are interned apart from ordinary ones, per set.
//
// One cache serves one mask computation on the caller's thread; it borrows
// the tokenizer read-only. Errors are returned as plain texts, except the
// configuration limit (QUENLOR_DYNAMIC_MASK_MAX_CONFIGS): each configuration
// may carry a 1 KiB step row, so interning past it raises a resource limit,
// which fails the whole request.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "quenlor/invariant/expected.h"
#include "quenlor/base/bitset.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "runtime/artifact/dynamic_mask_trie.h"
#include "runtime/switches.h"

namespace quenlor::runtime {

inline constexpr std::uint32_t kRawConfigTag = 0x80000000;
inline constexpr std::uint32_t kMaxRawConfigState = 0x7FFFFFFB;
inline constexpr std::uint32_t kDeadConfig = 0xFFFFFFFE;
// First id of the walk's hot range; interned ids stay below it.
inline constexpr std::uint32_t kHotConfigBase = 0x7FFFFF00;

inline bool is_raw_config(std::uint32_t id) noexcept { return id >= kRawConfigTag && id <= 0xFFFFFFFD; }

// Adds the nanoseconds since `start` to `sum`, saturating.
inline void add_elapsed_ns(std::uint64_t& sum, std::chrono::steady_clock::time_point start) {
  const auto ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  sum = sum > ~ns ? ~std::uint64_t{0} : sum + ns;
}

// Work of one scan cache, counted while profiling
// (QUENLOR_PROFILE_DYNAMIC_CONFIG_TRANSITIONS, read at construction).
struct ScanCacheWork {
  std::uint64_t step_calls = 0;
  std::uint64_t step_cache_hits = 0;
  std::uint64_t step_cache_misses = 0;
  std::uint64_t physical_states_scanned = 0;  // members stepped on misses
  std::uint64_t intern_calls = 0;
  std::uint64_t intern_hits = 0;
  std::uint64_t intern_new = 0;
  // Member transitions on step misses, split by physical and virtual
  // runtime states (at or above the tokenizer's state count).
  std::uint64_t physical_calls = 0;
  std::uint64_t physical_ns = 0;
  std::uint64_t virtual_residual_calls = 0;
  std::uint64_t virtual_residual_ns = 0;
};

class DynamicNfaScanCache {
 public:
  // `projection`: restarts and roots may be narrowed to parser-admitted
  // terminals (off under QUENLOR_DISABLE_PARSER_LEXER_PROJECTION);
  // `own_tokenizer`: the tokenizer is the constraint's own.
  // `settings`: the interned configurations allowed and the work lines; a
  // request passes its own, read where it started.
  explicit DynamicNfaScanCache(const lexer::Tokenizer& tokenizer, bool projection = true, bool own_tokenizer = true,
                               const ScanCacheSettings& settings = ScanCacheSettings::read());

  const lexer::Tokenizer& tokenizer() const noexcept { return *tokenizer_; }
  bool epsilon_free() const noexcept { return epsilon_free_; }
  // Root seeding split one lexer configuration of several physical states
  // into one root per state; the Flat16 front door may walk them as one.
  bool subset_union_mode() const noexcept { return subset_union_mode_; }
  void set_subset_union_mode(bool on) noexcept { subset_union_mode_ = on; }
  std::size_t config_count() const noexcept { return configs_.size(); }
  bool profile() const noexcept { return profile_; }
  const ScanCacheWork& work() const noexcept { return work_; }
  bool parser_lexer_projection() const noexcept { return projection_; }
  bool own_tokenizer() const noexcept { return own_tokenizer_; }
  // Narrowing applies: projection on, own tokenizer, epsilon moves present.
  bool projects() const noexcept { return projection_ && own_tokenizer_ && !epsilon_free_; }

  // The configuration a scan starting in tokenizer state `state` is in.
  Expected<std::uint32_t, std::string> config_for_raw_start(std::uint32_t state);
  // The configuration after `byte`; none when no member has a transition.
  Expected<std::optional<std::uint32_t>, std::string> step_config(std::uint32_t id, std::uint8_t byte);
  // The id of a member list (sorted and deduplicated here).
  Expected<std::uint32_t, std::string> intern_config(std::vector<std::uint32_t> members);
  // The id of a member list restricted to admitted set `set`; kDeadConfig
  // when no member can produce an admitted terminal.
  Expected<std::uint32_t, std::string> intern_admitted_config(std::vector<std::uint32_t> members, std::uint32_t set);
  // The start configuration of `state` narrowed to `admitted`; none when
  // nothing is narrowed (the caller keeps the plain start).
  Expected<std::optional<std::uint32_t>, std::string> config_for_parser_admitted(std::uint32_t state,
                                                                                const base::BitSet& admitted);
  // A copy of a configuration that starts a token: it steps like its source
  // but has its own id, which never merges with the source, so a walk can
  // tell a fresh token start from the configuration it copies. One copy per
  // source. Not for epsilon-free caches.
  Expected<std::uint32_t, std::string> fresh_reset_config(std::uint32_t id);
  // The fresh reset of the empty configuration: a start that lexes nothing.
  Expected<std::uint32_t, std::string> fresh_empty_reset_config();
  bool config_fresh_reset(std::uint32_t id) const {
    return !epsilon_free_ && !is_raw_config(id) && id < config_fresh_reset_.size() && config_fresh_reset_[id] != 0;
  }
  // The admitted set an interned configuration is restricted to, if any.
  std::optional<std::uint32_t> config_admission(std::uint32_t id) const {
    if (epsilon_free_ || is_raw_config(id) || id >= config_admitted_.size() || config_admitted_[id] < 0) return {};
    return static_cast<std::uint32_t>(config_admitted_[id]);
  }

  bool config_has_finalizer(std::uint32_t id) const;
  // Increasing; borrowed from the tokenizer or from this cache, valid until
  // the next interning.
  std::span<const std::uint32_t> config_matched_terminals(std::uint32_t id) const;
  const base::BitSet& config_future(std::uint32_t id) const;
  artifact::DynamicMaskByteSet config_next_bytes(std::uint32_t id) const;
  // The member states of a configuration (a raw id: its one state).
  absl::InlinedVector<std::uint32_t, 8> physical_states_for_config(std::uint32_t id) const;
  // The same members without a copy: a raw id's state is written to `one`,
  // which the span then names. Valid until the next interning.
  std::span<const std::uint32_t> physical_states_view(std::uint32_t id, std::uint32_t& one) const;

 private:
  std::uint32_t raw_transition(std::uint32_t state, std::uint8_t byte) const {
    return tokenizer_->get_transition(state, byte);
  }
  // A member's transition on a step miss, timed while profiling.
  std::uint32_t member_transition(std::uint32_t state, std::uint8_t byte);
  const std::vector<std::uint32_t>& members(std::uint32_t id) const;

  // Adds a configuration with its sets; `admitted` is -1 for an ordinary one.
  std::uint32_t push_config(std::vector<std::uint32_t> list, base::BitSet matched, base::BitSet future,
                            std::int64_t admitted);
  std::uint32_t register_admitted_set(const base::BitSet& admitted);

  const lexer::Tokenizer* tokenizer_;
  bool epsilon_free_;
  bool projection_;
  bool own_tokenizer_;
  bool subset_union_mode_ = false;
  std::uint64_t max_configs_;
  bool profile_;
  ScanCacheWork work_;
  std::vector<std::vector<std::uint32_t>> configs_;
  std::vector<base::BitSet> config_matched_;
  // `config_matched_` as lists, so the walk's per-byte finalizer queries
  // allocate nothing.
  std::vector<std::vector<std::uint32_t>> config_matched_lists_;
  std::vector<base::BitSet> config_future_;
  std::vector<std::unique_ptr<std::array<std::int32_t, 256>>> step_rows_;
  std::vector<std::int64_t> config_admitted_;
  std::vector<std::uint8_t> config_fresh_reset_;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> reset_configs_;
  std::vector<base::BitSet> admitted_sets_;
  absl::flat_hash_map<std::vector<std::uint64_t>, std::uint32_t> admitted_set_ids_;
  absl::flat_hash_map<std::pair<std::uint32_t, std::vector<std::uint32_t>>, std::uint32_t> admitted_config_ids_;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> config_ids_;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> raw_start_configs_;
};

}  // namespace quenlor::runtime
