// The state of one sequence: start, clone, the stack map, the commit entry
// points and the state queries; see constraint_state.h.
#include "runtime/state/constraint_state.h"

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>

#include <absl/container/flat_hash_map.h>

#include "quenlor/glr/gss/detail/post_order.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/commit/commit.h"
#include "runtime/commit/flat_template.h"
#include "runtime/state/commit_oracles.h"
#include "runtime/constraint/direct_regular/direct_regular_runtime.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/state/commit_reuse.h"
#include "runtime/dynamic_mask/entry.h"
#include "quenlor/glr/parser/provider_traversal.h"
#include "quenlor/glr/parser/step.h"
#include "runtime/parser_backend/composition.h"
#include "runtime/state/guarded_commit.h"
#include "runtime/static_mask/indexed_dag_mask.h"
#include "runtime/switches.h"

namespace quenlor::runtime {
namespace {

constexpr std::size_t kFullReservation = 256;
constexpr std::size_t kLeanReservation = 32;
// Bound of both phases of `forced`: forced bytes, and forced tokens (a chain
// of tokens without bytes would otherwise never end).
constexpr std::size_t kForcedLimit = 10000;

// Lean commit scratch for the plain dynamic shape: one unambiguous LR table
// over an epsilon-free tokenizer. Asked once per constraint.
std::size_t flat_frontier_reservation(const Constraint& constraint) {
  if (constraint.runtime_backend != ConstraintRuntimeBackend::Dynamic || constraint.template_parser) {
    return kFullReservation;
  }
  return constraint.commit_scratch_reservation.get_or_init([&] {
    const glr::GLRTable& table = commit::lr_table(constraint);
    return table.has_ambiguity() || constraint.tokenizer->has_epsilon_transitions() ? kFullReservation
                                                                                   : kLeanReservation;
  });
}

// Whether stacks waiting at a reset state finish the input: the end test of
// `is_accepting` for a constraint outside the scoped coordinate.
class StacksFinished {
 public:
  explicit StacksFinished(const Constraint& constraint)
      : constraint_(&constraint),
        parser_(constraint.template_parser.get()),
        table_(parser_ != nullptr ? nullptr : &commit::lr_table(constraint)),
        sparse_direct_regular_(parser_ == nullptr && uses_sparse_direct_regular_runtime(constraint)) {}

  bool operator()(const ParserGss& stacks, glr::EndOfInputMemo* memo) const {
    if (stacks.is_empty()) return false;
    if (parser_ != nullptr) return parser_->finished(stacks);
    // A compact direct-regular table has no rows to simulate the end on.
    if (sparse_direct_regular_) {
      if (const std::optional<bool> complete = sparse_direct_regular_gss_is_complete(*constraint_, stacks)) {
        return *complete;
      }
    }
    return table_->control_terminals.empty() ? glr::stacks_finished(*table_, stacks, memo)
                                             : glr::stacks_finished_control_closed(*table_, stacks, memo);
  }

 private:
  const Constraint* constraint_;
  const TemplateParser* parser_;
  const glr::GLRTable* table_;
  bool sparse_direct_regular_;
};

}  // namespace

// ---- Start and clone.

ConstraintState::ConstraintState(std::shared_ptr<const Constraint> constraint, ParserStateMap parser_states,
                                 CommitBuffers commit_buffers)
    : constraint_(std::move(constraint)),
      parser_states_(std::move(parser_states)),
      commit_buffers_(std::move(commit_buffers)),
      mask_cache_(std::make_unique<MaskCacheSlot>()),
      body_scratch_(std::make_unique<MaskBodyScratch>()),
      end_of_input_memos_(std::make_unique<EndOfInputMemos>()),
      queue_walk_memos_(new_queue_walk_memo_slot()),
      partition_memos_(new_partition_memo_slot(*constraint_)),
      indexed_dag_scratch_(constraint_->static_tables.static_mask_tables &&
                                   constraint_->static_tables.static_mask_tables->indexed_dag_dense
                               ? std::make_shared<static_mask::IndexedDagMaskScratch>()
                               : nullptr),
      segmented_scratch_(new_segmented_mask_scratch(*constraint_)) {}

ConstraintState::ConstraintState(ConstraintState&& other) noexcept = default;
ConstraintState& ConstraintState::operator=(ConstraintState&& other) noexcept = default;

// The state is made before its stacks so that their unions fill its own
// caches: its first commit meets them. Moving the state out while the scope
// holds them keeps them in place.
ConstraintState start_dynamic(std::shared_ptr<const Constraint> constraint) {
  QUENLOR_INVARIANT(constraint != nullptr, "a state needs a constraint");
  // The hot paths' once switches are read before the state serves anything.
  (void)StaticHotSwitches::once();
  const std::size_t reservation = flat_frontier_reservation(*constraint);
  ConstraintState state(std::move(constraint), {}, CommitBuffers::with_flat_frontier_preallocation(reservation));
  glr::LowerSetCacheScope scope(state.lower_set_caches_);
  state.parser_states_ = initial_state_map(*state.constraint_);
  state.mask_settings_ = std::make_shared<const StateMaskSettings>(StateMaskSettings::read());
  return state;
}

ConstraintState start(std::shared_ptr<const Constraint> constraint) {
  QUENLOR_INVARIANT(constraint != nullptr, "a state needs a constraint");
  if (constraint->mask_engine() == MaskEngine::Dynamic) return start_dynamic(std::move(constraint));
  (void)StaticHotSwitches::once();
  // Warm the closure table once so commits never compute closures.
  if (constraint->tokenizer->has_epsilon_transitions()) (void)constraint->tokenizer->all_singleton_epsilon_closures();
  ConstraintState state(std::move(constraint), {}, CommitBuffers::with_flat_frontier_preallocation(kFullReservation));
  glr::LowerSetCacheScope scope(state.lower_set_caches_);
  state.parser_states_ = initial_state_map(*state.constraint_);
  // The first mask request is then a cache hit.
  state.prefill_mask_cache();
  return state;
}

ConstraintState ConstraintState::clone() const {
  // The reservation depends on the constraint only; a clone takes its
  // source's instead of scanning the parse table again, and its settings.
  ConstraintState out(constraint_, parser_states_,
                      CommitBuffers::with_flat_frontier_preallocation(commit_buffers_.flat_frontier_reservation,
                                                                      commit_buffers_.settings));
  // The counted run too: handles to graphs the map shares anyway, where a
  // clone's first commit would otherwise look for the run again, a union
  // along every count.
  out.commit_buffers_.counted_run = commit_buffers_.counted_run;
  out.mask_settings_ = mask_settings_;
  out.generation_ = generation_;
  out.terminated_ = terminated_;
  return out;
}

ConstraintState ConstraintState::clone_for_caller() const {
  ConstraintState out = clone();
  if (!commit_buffers_.settings.clone_cache_copy) return out;
  // Together or not at all: the memo's grown-from-last road with cold pair
  // caches costs more than uniting from scratch.
  glr::LowerSetCaches caches = lower_set_caches_.copy_for_clone();
  const bool pairs = caches.entries() != 0;
  // The admission facts alone still spare the clone's first mask a walk
  // down every frame of a deep stack.
  out.lower_set_caches_ = std::move(caches);
  if (pairs) out.commit_buffers_.fold_memo = commit_buffers_.fold_memo.copy_for_clone();
  return out;
}

// ---- Commits.

namespace {

std::optional<Error> as_state_error(Expected<void, std::string> result) {
  if (result) return std::nullopt;
  return Error::state(std::move(result).error());
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::optional<Error> ConstraintState::commit_token(std::uint32_t token_id) { return as_state_error(commit_token_raw(token_id)); }

std::optional<Error> ConstraintState::commit_bytes(std::span<const std::uint8_t> bytes) {
  return as_state_error(commit_bytes_raw(bytes));
}

std::optional<Error> ConstraintState::commit_bytes(std::string_view bytes) { return commit_bytes(as_bytes(bytes)); }

namespace {

// Counts fewer than this are copied with the other entries.
constexpr std::size_t kSharedRunMin = 64;

}  // namespace

bool ConstraintState::Checkpoint::same_stacks(const ParserStateMap& map) const {
  if (run.size() == 0) return parser_states == map;
  if (size() != map.size()) return false;
  std::size_t i = 0;
  // Stops at the first difference.
  return for_each_entry_while([&](std::uint32_t state, const ParserGss& graph) {
    const ParserStateMap::Entry& entry = map.entries()[i++];
    return entry.first == state && entry.second == graph;
  });
}

ParserStateMap ConstraintState::Checkpoint::stacks() const {
  if (run.size() == 0) return parser_states;
  ParserStateMap map;
  map.reserve(size());
  for_each_entry([&](std::uint32_t state, const ParserGss& graph) { map.push_back_unordered(state, graph); });
  return map;
}

ConstraintState::Checkpoint ConstraintState::checkpoint() const {
  const CountedRun& run = commit_buffers_.counted_run;
  if (run.runtime != nullptr && run.graphs.size() >= kSharedRunMin) {
    // The counts the map holds where the run left them (the same graphs).
    const ParserStateMap::Entries& entries = parser_states_.entries();
    const std::size_t one = static_cast<std::size_t>(
        std::lower_bound(entries.begin(), entries.end(), run.first,
                         [](const ParserStateMap::Entry& e, std::uint32_t s) { return e.first < s; }) -
        entries.begin());
    // A map unchanged since the run was checked against it holds them all.
    std::size_t m = run.sealed_in(parser_states_) ? run.graphs.size() : 0;
    while (m < run.graphs.size()) {
      const ParserStateMap::Entry* e = run.count_entry(entries, one, m);
      if (e == nullptr || e->second.top() != run.graphs[m].top()) break;
      ++m;
    }
    if (m >= kSharedRunMin) {
      // The counts' entries start at count 1's, or at count m's counting down.
      const std::size_t at = run.downward ? one + 1 - m : one;
      Checkpoint kept{ParserStateMap(), generation_, terminated_, run.graphs.view(m), run.first, at, run.downward};
      kept.parser_states.reserve(entries.size() - m);
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i == at) i += m;
        if (i == entries.size()) break;
        kept.parser_states.push_back_unordered(entries[i].first, entries[i].second);
      }
      return kept;
    }
  }
  return {parser_states_, generation_, terminated_};
}

void ConstraintState::restore(Checkpoint checkpoint) {
  parser_states_ = checkpoint.run.size() == 0 ? std::move(checkpoint.parser_states) : checkpoint.stacks();
  generation_ = checkpoint.generation;
  terminated_ = checkpoint.terminated;
  commit_buffers_.clear_all();
}

Expected<void, std::string> ConstraintState::commit_token_raw(std::uint32_t token_id) {
  return guarded_commit(*this, [&](const Checkpoint& before) { return commit_token_raw_inner(token_id, &before); });
}

Expected<void, std::string> ConstraintState::commit_bytes_raw(std::span<const std::uint8_t> bytes) {
  return guarded_commit(
      *this, [&](const Checkpoint& before) { return commit_bytes_raw_inner(bytes, &before); }, bytes.size());
}

Expected<EndTokenOutcome, std::string> ConstraintState::commit_end_token(std::uint32_t token_id) {
  if (terminated_) return Unexpected(std::string("sequence has already terminated"));
  if (!is_end_token(*constraint_, token_id)) return EndTokenOutcome::NotEndToken;
  // Refused like a body token the mask does not hold, but the state stays
  // as it was: the text so far is still a live prefix.
  if (!is_accepting()) return Unexpected(end_token_refused(token_id));
  terminated_ = true;
  ++generation_;
  std::lock_guard lock(mask_cache_->mutex);
  mask_cache_->data.reset();
  return EndTokenOutcome::Committed;
}

bool ConstraintState::knows_token_id(std::uint32_t token_id) const {
  return commit::token_bytes_for_id(*constraint_, token_id).has_value() ||
         commit::has_usable_special_token(*constraint_, token_id);
}

const ConstraintState::Checkpoint* ConstraintState::stacks_of_current_mask(const Checkpoint* kept,
                                                                          std::optional<Checkpoint>& copy) const {
  {
    std::lock_guard lock(mask_cache_->mutex);
    if (!mask_cache_->data.has_value() || mask_cache_->data->generation != generation_) return nullptr;
  }
  // A long output's map holds thousands of entries: copying it on every
  // commit after a mask would cost as much as the commit.
  return kept != nullptr ? kept : &copy.emplace(checkpoint());
}

void ConstraintState::finish_commit_generation(const Checkpoint* snapshot, bool succeeded) {
  const std::uint64_t old_generation = generation_;
  ++generation_;
  if (!succeeded || snapshot == nullptr) return;
  // Static masks carry over identical stacks only: a commit that changed
  // them (nearly every commit) needs no switch read.
  if (constraint_->mask_engine() != MaskEngine::Dynamic && !snapshot->same_stacks(parser_states_)) return;
  const CommitReuseSwitches switches =
      mask_settings_ != nullptr ? mask_settings_->commit_reuse : CommitReuseSwitches::from_env();
  if (!dynamic_mask::commit_mask_carries_over(*this, *snapshot, switches)) return;
  std::vector<std::uint32_t> carried;
  {
    std::lock_guard lock(mask_cache_->mutex);
    if (!mask_cache_->data.has_value() || mask_cache_->data->generation != old_generation) return;
    mask_cache_->data->generation = generation_;
    if (switches.validate) carried = mask_cache_->data->mask_words;
  }
  if (switches.validate) validate_carried_mask(carried);
}

void ConstraintState::validate_carried_mask(std::span<const std::uint32_t> carried) const {
  std::vector<std::uint32_t> fresh(body_mask_len(*constraint_), 0u);
  if (constraint_->mask_engine() == MaskEngine::Dynamic) {
    // The additive form asks no cache: the mask is walked afresh.
    Expected<void, std::string> done =
        dynamic_mask::fill_mask_dynamic_impl(*constraint_, parser_states_, generation_, fresh, true, std::nullopt);
    if (!done) fail_internal_invariant("carried mask could not be recomputed: " + done.error());
  } else {
    // The uncached walks store what they compute; equal words leave the
    // cache as it was.
    fill_static_rungs(fresh, StaticMaskSettings::read(constraint_->route_plan().rungs).without_shadow(),
                      /*boundary=*/false);
    (void)update_control_special_token_mask(fresh);
  }
  if (!std::equal(fresh.begin(), fresh.end(), carried.begin(), carried.end())) {
    fail_internal_invariant("carried mask differs from the recomputed mask at generation " +
                            std::to_string(generation_) + " (" + parser_states_.debug_string() + ")");
  }
}

Expected<void, std::string> ConstraintState::commit_token_raw_inner(std::uint32_t token_id,
                                                                    const Checkpoint* before) {
  Expected<EndTokenOutcome, std::string> end = commit_end_token(token_id);
  if (!end) return Unexpected(std::move(end).error());
  if (*end == EndTokenOutcome::Committed) return {};
  if (!knows_token_id(token_id)) {
    return Unexpected("commit_token: token_id " + std::to_string(token_id) +
                      " not in vocabulary or special-token terminals");
  }
  // The oracles see the state before the commit: its mask and its stacks.
  const commit::CommitOracleWitness witness = commit::witness_before_commit(*this, token_id);
  std::optional<Checkpoint> copy;
  const Checkpoint* snapshot = stacks_of_current_mask(before, copy);
  Expected<void, std::string> result = commit::commit_token_impl(*constraint_, parser_states_, commit_buffers_, token_id);
  commit::check_commit_oracles(*this, token_id, witness, result.has_value());
  finish_commit_generation(snapshot, result.has_value());
  return result;
}

Expected<void, std::string> ConstraintState::commit_bytes_raw_inner(std::span<const std::uint8_t> bytes,
                                                                    const Checkpoint* before) {
  if (terminated_) return Unexpected(std::string("sequence has already terminated"));
  std::optional<Checkpoint> copy;
  const Checkpoint* snapshot = stacks_of_current_mask(before, copy);
  Expected<void, std::string> result = commit::commit_bytes_impl(*constraint_, parser_states_, bytes, commit_buffers_);
  if (!result) parser_states_.clear();
  finish_commit_generation(snapshot, result.has_value());
  return result;
}

// ---- Queries.

bool ConstraintState::is_accepting() const {
  if (terminated_) return true;
  glr::LowerSetCacheScope scope(lower_set_caches_);
  const glr::RequestStepScope request(gss_max_request_steps);
  // A composed constraint in the scoped coordinate accepts at the root
  // leaf's reset state only.
  if (uses_scoped_state_coordinate(*constraint_)) {
    const std::optional<std::uint32_t> reset = constraint_->recursive_tokenizer_reset_state(0);
    if (!reset) return false;
    for (const ParserGss& stacks : parser_states_.values_for_key(*reset)) {
      if (!stacks.is_empty() && constraint_->compact_segmented_parser_is_finished(stacks).value_or(false)) return true;
    }
    return false;
  }
  const StacksFinished finishes(*constraint_);
  std::unique_lock lock(end_of_input_memos_->mutex, std::try_to_lock);
  const auto finished = [&](const ParserGss& stacks, std::size_t slot) {
    return finishes(stacks, lock.owns_lock() ? &end_of_input_memos_->memos[slot] : nullptr);
  };
  const std::uint32_t initial = initial_tokenizer_state(*constraint_);
  for (const ParserGss& stacks : parser_states_.values_for_key(0)) {
    if (finished(stacks, 0)) return true;
  }
  if (initial == 0) return false;
  for (const ParserGss& stacks : parser_states_.values_for_key(initial)) {
    if (finished(stacks, 1)) return true;
  }
  return false;
}

std::vector<std::uint32_t> ConstraintState::mask_for_forced(bool dynamic_backend) const {
  // With end tokens the full mask decides: an end token is offered exactly
  // when the state accepts, even where its id is also a body token.
  if (!constraint_->end_tokens.empty() || !dynamic_backend) return mask();
  std::vector<std::uint32_t> words(body_mask_len(*constraint_), 0);
  if (!words.empty()) fill_mask_dynamic(words);
  return words;
}

namespace {

std::vector<std::uint32_t> set_bits(std::span<const std::uint32_t> mask) {
  std::vector<std::uint32_t> out;
  for (std::size_t w = 0; w < mask.size(); ++w) {
    for (std::uint32_t bits = mask[w]; bits != 0; bits &= bits - 1) {
      out.push_back(static_cast<std::uint32_t>(w * 32 + std::countr_zero(bits)));
    }
  }
  return out;
}

// The next forced byte by the mask of `state`: the first byte of every
// allowed token with bytes, when there is one and they agree.
std::optional<std::uint8_t> forced_byte_from_mask(const ConstraintState& state, bool dynamic) {
  const Constraint& constraint = state.constraint();
  std::optional<std::uint8_t> first;
  for (const std::uint32_t id : set_bits(state.mask_for_forced(dynamic))) {
    // An allowed end token or special token is another way on: nothing
    // past this point is forced.
    const std::optional<std::string_view> bytes =
        is_end_token(constraint, id) ? std::nullopt : commit::token_bytes_for_id(constraint, id);
    if (!bytes.has_value()) return std::nullopt;
    if (bytes->empty()) continue;
    const auto byte = static_cast<std::uint8_t>(bytes->front());
    if (first.has_value() && *first != byte) return std::nullopt;
    first = byte;
  }
  return first;
}

// Whether each id of an ascending walk over the token store is an end
// token, by one pass along the (ascending) end tokens.
class EndTokenCursor {
 public:
  explicit EndTokenCursor(const Constraint& constraint) : ends_(constraint.end_tokens) {}
  bool holds(std::uint32_t id) {
    while (at_ < ends_.size() && ends_[at_] < id) ++at_;
    return at_ < ends_.size() && ends_[at_] == id;
  }

 private:
  const Table<std::uint32_t>& ends_;
  std::size_t at_ = 0;
};

// The byte probes of `forced` (probe_forced_byte): witnesses kept per first
// byte, and witness commits tried per forced byte before the mask answers.
constexpr std::size_t kWitnessesPerByte = 4;
constexpr std::size_t kWitnessCommitsPerByte = 16;

// Commit acceptance stands for a mask bit only where the mask is the
// commits' answer and nothing else. Declined: special-token terminals (a
// token with bytes may be allowed through its special road alone, and
// placeholders leave the mask whatever a commit says) and composition
// overlays (a boundary that cannot answer leaves no mask, and the composed
// roads have masks of their own).
bool byte_probes_apply(const Constraint& constraint) {
  return constraint.special_token_terminals.empty() && !constraint.composition.static_dynamic_overlay.has_value() &&
         !uses_scoped_state_coordinate(constraint);
}

}  // namespace

// Per first byte, its shortest tokens (the lower id first among equals),
// end tokens and empty tokens left out: the commits that can show a token
// with that first byte in the mask. Where they are all the byte's tokens
// (`complete`), their refused commits show that no allowed token starts
// with it. Each is kept with its spelling as the mask reads it (of a
// duplicate id, its own bytes), which depends on the token store alone:
// the tokens whose spelling no longer starts with the byte are left out.
struct ForcedByteWitnesses {
  using Spelt = absl::InlinedVector<std::pair<std::uint32_t, std::string_view>, kWitnessesPerByte>;
  std::bitset<256> first_bytes;
  std::array<Spelt, 256> spelt;           // views into `store`
  std::bitset<256> one_byte;              // a witness of the byte is the byte alone
  std::bitset<256> complete;
  // The store indices of its tokens with bytes, end tokens left out,
  // grouped by first byte and within it by second (slot 0 the one-byte
  // token, slot 1 + c those going on with c), in store order within a
  // slot: slot k of byte b is `slot_at[b * 257 + k]` to the next offset. A
  // cover of a text reads the slots of its bytes' pairs alone, each token by
  // its index (no id lookup). Four bytes a token and 257 KiB of offsets,
  // kept with the witnesses. Where the store repeats an id
  // (`repeated_ids`), the cover reads every slot of a byte and each id's
  // bytes as the mask does instead.
  static constexpr std::size_t kSlots = 257;
  std::vector<std::uint32_t> by_first;
  std::vector<std::uint32_t> slot_at;
  std::bitset<256> longer;  // some token of the byte has more bytes
  bool repeated_ids = false;

  // What they were read from, held so that its address names it while the
  // witnesses live (a freed store's address could be another's).
  std::shared_ptr<const void> store;
  std::vector<std::uint32_t> end_tokens;

  bool read_from(const Constraint& constraint) const {
    return store == token_store(constraint) &&
           std::equal(end_tokens.begin(), end_tokens.end(), constraint.end_tokens.begin(), constraint.end_tokens.end());
  }
  static std::shared_ptr<const void> token_store(const Constraint& constraint) {
    if (constraint.packed_token_bytes != nullptr) return constraint.packed_token_bytes;
    return constraint.token_bytes;
  }

  explicit ForcedByteWitnesses(const Constraint& constraint)
      : store(token_store(constraint)), end_tokens(constraint.end_tokens.begin(), constraint.end_tokens.end()) {
    std::array<std::size_t, 256> tokens{};
    std::vector<std::uint32_t> slot_of;  // of each index of `by_first`, before grouping
    std::array<absl::InlinedVector<std::pair<std::size_t, std::uint32_t>, kWitnessesPerByte>, 256> shortest;
    EndTokenCursor ends(constraint);
    std::uint32_t index = 0;
    std::optional<std::uint32_t> last_id;
    for_each_token_bytes(constraint, [&](std::uint32_t id, std::string_view bytes) {
      const std::uint32_t stored_at = index++;
      repeated_ids = repeated_ids || (last_id.has_value() && *last_id >= id);
      last_id = id;
      if (bytes.empty() || ends.holds(id)) return;
      ++tokens[static_cast<std::uint8_t>(bytes.front())];
      by_first.push_back(stored_at);
      const auto first = static_cast<std::uint8_t>(bytes.front());
      slot_of.push_back(first * kSlots + (bytes.size() > 1 ? 1 + static_cast<std::uint8_t>(bytes[1]) : 0));
      if (bytes.size() > 1) longer.set(first);
      auto& kept = shortest[static_cast<std::uint8_t>(bytes.front())];
      const std::pair<std::size_t, std::uint32_t> entry{bytes.size(), id};
      const auto at = std::upper_bound(kept.begin(), kept.end(), entry);
      if (kept.size() == kWitnessesPerByte) {
        if (at == kept.end()) return;
        kept.pop_back();
      }
      kept.insert(at, entry);
    });
    slot_at.assign(256 * kSlots + 1, 0);
    for (const std::uint32_t slot : slot_of) ++slot_at[slot + 1];
    for (std::size_t k = 1; k < slot_at.size(); ++k) slot_at[k] += slot_at[k - 1];
    {
      std::vector<std::uint32_t> grouped(by_first.size());
      std::vector<std::uint32_t> next(slot_at.begin(), slot_at.end() - 1);
      for (std::size_t i = 0; i < by_first.size(); ++i) grouped[next[slot_of[i]]++] = by_first[i];
      by_first = std::move(grouped);
    }
    for (std::size_t b = 0; b < shortest.size(); ++b) {
      first_bytes[b] = !shortest[b].empty();
      complete[b] = tokens[b] <= kWitnessesPerByte;
      for (const auto& [length, id] : shortest[b]) {
        const std::optional<std::string_view> bytes = commit::token_bytes_for_id(constraint, id);
        if (!bytes.has_value() || bytes->empty() || static_cast<std::uint8_t>(bytes->front()) != b) continue;
        if (bytes->size() == 1) one_byte.set(b);
        spelt[b].emplace_back(id, *bytes);
      }
    }
  }
};

namespace {

// The constraint's witnesses, read once; afresh where the constraint's
// tokens or end tokens are no longer those they were read from.
std::shared_ptr<const ForcedByteWitnesses> forced_byte_witnesses(const Constraint& constraint) {
  const std::shared_ptr<const ForcedByteWitnesses>& kept = constraint.forced_byte_witnesses.get_or_init(
      [&] { return std::make_shared<const ForcedByteWitnesses>(constraint); });
  if (kept->read_from(constraint)) return kept;
  return std::make_shared<const ForcedByteWitnesses>(constraint);
}

// The bytes some tokenizer state in play can read, a superset of those a
// one-byte commit takes: a byte is read from a state the stacks wait in or,
// after a lexeme that ends before it, from the reset state. Each state's
// bytes are found once per `forced` (the memo goes with it). None where map
// keys are not plain tokenizer states (direct-regular and runtime-product
// constraints).
class ReadableBytes {
 public:
  static std::optional<ReadableBytes> of(const Constraint& constraint) {
    if (constraint.direct_regular_automaton.has_value() || constraint.static_tables.runtime_source_state_offset.has_value()) {
      return std::nullopt;
    }
    return ReadableBytes(constraint);
  }

  std::bitset<256> at(const ParserStateMap& map) {
    std::bitset<256> out = from(0) | from(initial_tokenizer_state(*constraint_));
    for (const auto& [state, stacks] : map) out |= from(state);
    return out;
  }

  // Whether the stacks refuse every commit that starts with `byte`, by what
  // the parser admits next rather than by a trial commit: each way the byte
  // can be read leads the lexer where no terminal it can still complete is
  // one the stacks waiting there admit. A lexeme that ends at a state the
  // stacks wait in is shifted first (by the parser table alone) and the
  // byte read from the reset states. True only where every way is shown
  // dead; false proves nothing.
  bool refutes(const ParserStateMap& map, std::uint8_t byte) { return refutes_in(map, byte); }

  // The forced bytes from `map` onwards, at most `limit`, for one commit to
  // take; empty where the first position does not qualify. Each position's
  // ways come from the last one's without a commit: the lexer's steps over
  // the same stacks and, where a lexeme may end, the reset states' steps
  // over the stacks that shift its terminal (by the parser table alone, as
  // `refutes` does). They are a superset of what the commits keep, so what
  // they refuse the commits refuse, and where no reset way's stacks finish
  // the state does not accept. A position's byte is forced where it is the
  // only first byte of a token the ways can read, or every other one is
  // refuted; it starts an allowed token where a witness of it lies within
  // the run, which the run's commit then proves taken. The run ends before
  // the first position that fails either, that may accept where
  // `accepting_stops` (end tokens are offered there), whose ways reach a
  // state the lexer leaves to the commit (virtual or reset), or whose ways
  // grow past kRunWays. Lexemes end inside a run over one-path stacks of a
  // plain table or a template parser only (followed as flat arrays, whose
  // queries mostly need the top's row alone).
  std::string forced_run(const ParserStateMap& map, const ForcedByteWitnesses& witnesses, std::size_t limit,
                         bool accepting_stops, bool test_every_byte);

 private:
  // The test of `refutes` over any (tokenizer state, stacks or a pointer to
  // them) pairs.
  template <typename Ways>
  bool refutes_in(const Ways& ways, std::uint8_t byte) {
    if (!refutable_) return false;
    const lexer::Tokenizer& tokenizer = *constraint_->tokenizer;
    for (const auto& way : ways) {
      const std::uint32_t state = way.first;
      const ParserGss& stacks = stacks_of(way.second);
      if (stacks.is_empty()) continue;
      if (!tokenizer.contains_runtime_state(state) || !dead_from(step(state, byte), stacks)) return false;
      const base::BitSet& ends = step(state, kEnds).terminals.front();
      if (ends.is_empty()) continue;
      const LexerStep& from_reset = step(kResets, byte);
      if (!from_reset.unknown && from_reset.terminals.empty()) continue;
      for (const std::uint64_t terminal : ends.iter_ones()) {
        const auto t = static_cast<std::uint32_t>(terminal);
        if (constraint_->ignore_terminal == t) {
          if (!dead_from(from_reset, stacks)) return false;
          continue;
        }
        const std::optional<ParserGss> shifted = commit::advance_parser_stacks_table_exact(*constraint_, stacks, t);
        if (shifted.has_value() && !shifted->is_empty() && !dead_from(from_reset, *shifted)) return false;
      }
    }
    return true;
  }

  struct LexerStep;
  // A state the byte leads to is alive while a terminal it can still
  // complete, or the one it completes there, is one the stacks take.
  bool dead_from(const LexerStep& step, const ParserGss& stacks) const;

  static const ParserGss& stacks_of(const ParserGss& stacks) { return stacks; }
  static const ParserGss& stacks_of(const ParserGss* stacks) { return *stacks; }

 public:
  // Whether a scan can read all of `bytes` from the stacks' states, the
  // reset state joining wherever a lexeme can end; false proves a commit
  // of them refused, before its parser work. A scan from a set reads what
  // its states' scans read, so each state's answer is kept for the call:
  // the states of a long run mostly carry over from one byte to the next.
  // `bytes` must outlive this object (it names the answer).
  bool may_read(const ParserStateMap& map, std::string_view bytes) {
    if (reads_from(0, bytes) || reads_from(initial_tokenizer_state(*constraint_), bytes)) return true;
    for (const auto& [state, stacks] : map) {
      if (reads_from(state, bytes)) return true;
    }
    return false;
  }

 private:
  bool reads_from(std::uint32_t state, std::string_view bytes) {
    const auto [at, fresh] = reads_.try_emplace(std::tuple(state, bytes.data(), bytes.size()), true);
    if (!fresh) return at->second;
    const lexer::Tokenizer& tokenizer = *constraint_->tokenizer;
    const std::uint32_t reset = initial_tokenizer_state(*constraint_);
    lexer::StateList& from = scan_from_;
    from.assign({state});
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      std::sort(from.begin(), from.end());
      from.erase(std::unique(from.begin(), from.end()), from.end());
      lexer::StateList next = tokenizer.step_all(from, static_cast<std::uint8_t>(bytes[i]));
      if (next.empty()) return at->second = false;
      bool ends = false;
      for (const std::uint32_t s : next) {
        if (!tokenizer.contains_runtime_state(s)) return true;
        ends = ends || !tokenizer.state_finalizers(s).is_empty();
      }
      if (ends) next.insert(next.end(), {0, reset});
      from = std::move(next);
    }
    return true;
  }

  // The admission test asks the parser what the commits' own end-state
  // test asks, over a lexer without virtual states.
  explicit ReadableBytes(const Constraint& constraint)
      : constraint_(&constraint), refutable_(!constraint.tokenizer->has_virtual_runtime()) {}

  // Where one byte leads the lexer from a state's epsilon closure (or from
  // both reset states', kResets), per state reached: the terminals it can
  // still complete or completes there; `unknown` where a state reached is
  // virtual, reset or ignorable, which the admission test leaves alone.
  // Asked with kEnds for a byte, the terminals a lexeme ends with in the
  // state's closure, as the one set.
  struct LexerStep {
    bool unknown = false;
    std::vector<base::BitSet> terminals;
    lexer::StateList states;  // every state reached
    // `terminals` as a template parser's candidates, made on first use.
    mutable std::vector<base::BitSet> candidates;
  };
  static constexpr std::uint32_t kResets = 0xffffffffu;
  static constexpr std::uint16_t kEnds = 256;
  // The ways a run follows at most at one position.
  static constexpr std::size_t kRunWays = 16;
  // The actions apply_terminal_to_flat_stacks takes at most.
  static constexpr std::size_t kFlatShiftActions = 256;
  class Run;

  // A run asks the same few steps at every byte: the last ones are kept by
  // address before the table, whose addresses hold until it next grows.
  const LexerStep& step(std::uint32_t state, std::uint16_t byte) {
    const std::uint64_t key = (std::uint64_t{state} << 9) | byte;
    RecentStep& recent = recent_steps_[(key * 0x9E3779B97F4A7C15ull) >> (64 - kRecentStepBits)];
    if (recent.step != nullptr && recent.key == key) return *recent.step;
    const auto [at, fresh] = steps_.try_emplace(key);
    if (fresh) {
      recent_steps_.fill({});
      fill_step(at->second, state, byte);
    }
    recent = {key, &at->second};
    return at->second;
  }

  void fill_step(LexerStep& out, std::uint32_t state, std::uint16_t byte) {
    const lexer::Tokenizer& tokenizer = *constraint_->tokenizer;
    const std::uint32_t reset = initial_tokenizer_state(*constraint_);
    const std::array<std::uint32_t, 2> resets{0, reset};
    const lexer::StateList from = tokenizer.epsilon_closure_states(
        state == kResets ? std::span<const std::uint32_t>(resets) : std::span<const std::uint32_t>(&state, 1));
    if (byte == kEnds) {
      base::BitSet& ends = out.terminals.emplace_back(tokenizer.state_finalizers(state));
      for (const std::uint32_t s : from) ends.union_with(tokenizer.state_finalizers(s));
      return;
    }
    out.states = tokenizer.step_all(from, static_cast<std::uint8_t>(byte));
    for (const std::uint32_t next : out.states) {
      if (!tokenizer.contains_runtime_state(next) || next == reset) {
        out.unknown = true;
        return;
      }
      base::BitSet terminals = tokenizer.possible_future_terminals(next);
      terminals.union_with(tokenizer.state_finalizers(next));
      if (commit::runtime_future_contains_ignore(*constraint_, terminals)) {
        out.unknown = true;
        return;
      }
      out.terminals.push_back(std::move(terminals));
    }
  }

  const std::bitset<256>& from(std::uint32_t state) {
    const auto [at, fresh] = memo_.try_emplace(state);
    if (!fresh) return at->second;
    const lexer::Tokenizer& tokenizer = *constraint_->tokenizer;
    if (!tokenizer.has_virtual_runtime()) {
      // The rows of the state's closure list every byte a step takes (and
      // maybe more: a superset is all the callers need).
      for (const std::uint32_t s : tokenizer.has_epsilon_transitions()
                                       ? tokenizer.epsilon_closure_states(std::span(&state, 1))
                                       : lexer::StateList{state}) {
        lexer::TokenizerTransitionsIter row = tokenizer.transitions_from(s);
        while (const std::optional<lexer::CharTransition> t = row.next()) at->second.set(t->byte);
      }
      return at->second;
    }
    for (std::size_t byte = 0; byte < 256; ++byte) {
      if (!tokenizer.step_all(std::span(&state, 1), static_cast<std::uint8_t>(byte)).empty()) at->second.set(byte);
    }
    return at->second;
  }

  const Constraint* constraint_;
  bool refutable_;
  absl::flat_hash_map<std::uint32_t, std::bitset<256>> memo_;
  absl::flat_hash_map<std::uint64_t, LexerStep> steps_;
  struct RecentStep {
    std::uint64_t key = 0;
    const LexerStep* step = nullptr;
  };
  static constexpr unsigned kRecentStepBits = 5;
  std::array<RecentStep, std::size_t{1} << kRecentStepBits> recent_steps_{};
  absl::flat_hash_map<std::tuple<std::uint32_t, const char*, std::size_t>, bool> reads_;
  lexer::StateList scan_from_;
  // A run's lexeme ends over template parser stacks repeat the same few
  // applications (their walks read a few values at the top).
  flat_template::ApplyMemo applied_;
};

bool ReadableBytes::dead_from(const LexerStep& step, const ParserGss& stacks) const {
  if (step.unknown) return false;
  for (const base::BitSet& terminals : step.terminals) {
    if (commit::parser_may_advance_on_any(*constraint_, stacks, terminals)) return false;
  }
  return true;
}

// One run: its ways, the road its lexeme ends take and the queries it asks
// of them. A way is a lexer state (kResets reads from both reset states)
// and the stacks waiting there: a graph of the start's map, or one path
// (`flat`), made a graph of one segment when a query needs it. Lexemes end
// inside a run only over one-path stacks of a plain table or of a template
// parser that is not composed, followed as flat arrays (their disallow
// records left out, which only admits more). Elsewhere the run ends where a
// lexeme may end.
class ReadableBytes::Run {
 public:
  Run(ReadableBytes& bytes, bool accepting_stops);

  // The ways of `map`'s stacks; false where the run ends before its first
  // byte.
  bool start(const ParserStateMap& map);
  // The ways the next byte is read from: each way's own and, over the
  // stacks that shift a lexeme it may end, the reset states'. False where
  // they do not fit the run.
  bool spread();
  // The byte forced at the spread ways: the only first byte of a token they
  // can read once the others are refuted. None where the position may
  // accept (and accepting stops the run) or no byte or several remain.
  std::optional<std::uint8_t> forced_byte(const ForcedByteWitnesses& witnesses, bool test_every_byte,
                                          std::optional<std::uint8_t> last);
  // The ways after `byte`; false where the run ends with it.
  bool step(std::uint8_t byte);

 private:
  struct Way {
    // Made member by member: an aggregate's braces would clear the whole
    // path's inline storage first, once a lexeme end.
    Way(std::uint32_t at, const ParserGss* graph_stacks, FlatStack&& path, bool flat_path)
        : state(at), stacks(graph_stacks), flat(std::move(path)), is_flat(flat_path) {}

    std::uint32_t state;
    const ParserGss* stacks;  // while not flat
    FlatStack flat;
    bool is_flat;
    std::optional<ParserGss> graph = std::nullopt;
    bool operator==(const Way& other) const {
      return state == other.state && is_flat == other.is_flat &&
             (is_flat ? flat == other.flat : stacks->top() == other.stacks->top());
    }
    const ParserGss& stacks_graph() {
      if (!is_flat) return *stacks;
      if (!graph.has_value()) {
        graph = ParserGss::from_single_stack(std::vector<std::uint32_t>(flat.begin(), flat.end()), {});
      }
      return *graph;
    }
  };

  // A way moves (its path copied whole, inline): taken by reference.
  static bool keep(std::vector<Way>& into, Way&& way);
  // A reset way over `path`, made in place: each move of a way copies its
  // path's whole inline storage.
  static bool keep_reset(std::vector<Way>& into, FlatStack&& path);
  // A graph becomes a flat path where a lexeme first ends over it.
  bool flatten(Way& way) const;
  // The way and, over the stacks that shift each lexeme it may end, a reset
  // way into `reading_`.
  bool spread_way(Way& way);
  FlatOutcome shift_in_place(FlatStack& stack, std::uint32_t terminal) const;
  bool acts_on(const Way& way, const base::BitSet& terminals) const;
  bool advances(Way& way, const base::BitSet& terminals) const;
  const std::vector<base::BitSet>& template_candidates(const LexerStep& step) const;
  bool dead(Way& way, std::uint16_t byte);
  bool refuted(std::size_t byte, bool by_rows);
  bool may_finish(Way& way) const;

  ReadableBytes& bytes_;
  const Constraint& constraint_;
  const lexer::Tokenizer& tokenizer_;
  const std::uint32_t reset_;
  const TemplateParser* templates_;
  const glr::GLRTable* table_;
  bool flat_road_;
  std::optional<StacksFinished> finishes_;
  // The end of input as a row bit.
  base::BitSet end_of_input_;
  std::bitset<256> from_resets_;
  FlatActionScratch scratch_;
  std::vector<Way> ways_;
  std::vector<Way> reading_;
};

ReadableBytes::Run::Run(ReadableBytes& bytes, bool accepting_stops)
    : bytes_(bytes),
      constraint_(*bytes.constraint_),
      tokenizer_(*constraint_.tokenizer),
      reset_(initial_tokenizer_state(constraint_)),
      templates_(constraint_.template_parser.get()) {
  if (templates_ != nullptr && (templates_->composition || !templates_->skip_terminals.empty())) {
    templates_ = nullptr;
  }
  table_ = constraint_.template_parser || uses_sparse_direct_regular_runtime(constraint_)
               ? nullptr
               : &commit::lr_table(constraint_);
  if (table_ != nullptr && !table_->control_terminals.empty()) table_ = nullptr;
  flat_road_ = table_ != nullptr || templates_ != nullptr;
  if (accepting_stops) finishes_.emplace(constraint_);
  if (table_ != nullptr) {
    end_of_input_ = base::BitSet(table_->num_terminals + 1);
    end_of_input_.set(table_->num_terminals);
  }
}

bool ReadableBytes::Run::keep(std::vector<Way>& into, Way&& way) {
  if (std::find(into.begin(), into.end(), way) != into.end()) return true;
  if (into.size() == kRunWays) return false;
  into.push_back(std::move(way));
  return true;
}

bool ReadableBytes::Run::keep_reset(std::vector<Way>& into, FlatStack&& path) {
  const auto same = [&](const Way& way) { return way.state == kResets && way.is_flat && way.flat == path; };
  if (std::any_of(into.begin(), into.end(), same)) return true;
  if (into.size() == kRunWays) return false;
  into.emplace_back(kResets, nullptr, std::move(path), true);
  return true;
}

bool ReadableBytes::Run::start(const ParserStateMap& map) {
  for (const auto& [state, stacks] : map) {
    if (stacks.is_empty()) continue;
    Way way{state == 0 || state == reset_ ? kResets : state, &stacks, {}, false};
    // Stacks at a reset state have just shifted a lexeme: without flat
    // paths the next one's end stops the run at once.
    if (!flat_road_ && way.state == kResets) return false;
    if (!keep(ways_, std::move(way))) return false;
  }
  from_resets_ = bytes_.from(0) | bytes_.from(reset_);
  return !ways_.empty();
}

bool ReadableBytes::Run::flatten(Way& way) const {
  if (way.is_flat) return true;
  if (!flat_road_) return false;
  const auto paths = way.stacks->to_stacks(1);
  if (!paths.has_value() || paths->size() != 1 || paths->front().first.empty() ||
      paths->front().first.size() > kFlatStackStates) {
    return false;
  }
  way.flat.assign(paths->front().first.begin(), paths->front().first.end());
  way.is_flat = true;
  return true;
}

// A lexeme's terminal shifted on a path whose actions on it are each one
// shift or reduction, as apply_terminal_to_flat_stacks would, without its
// lists; Unknown leaves the path to it.
FlatOutcome ReadableBytes::Run::shift_in_place(FlatStack& stack, std::uint32_t terminal) const {
  for (std::size_t actions = 0; actions < kFlatShiftActions; ++actions) {
    if (stack.empty() || stack.back() >= table_->action.size()) return FlatOutcome::Unknown;
    const glr::Action* action = table_->action[stack.back()].get(terminal);
    if (action == nullptr) return FlatOutcome::Unknown;
    if (const auto* shift = action->as<glr::action::Shift>()) {
      return commit::apply_flat_shift(stack, shift->target, shift->replace);
    }
    const auto* reduce = action->as<glr::action::Reduce>();
    if (reduce == nullptr) return FlatOutcome::Unknown;
    if (const FlatOutcome reduced = commit::apply_flat_reduce(constraint_, stack, reduce->lhs_nt, reduce->pop_len);
        reduced != FlatOutcome::Yes) {
      return reduced;
    }
  }
  return FlatOutcome::Unknown;
}

bool ReadableBytes::Run::spread() {
  reading_.clear();
  for (Way& way : ways_) {
    if (!spread_way(way)) return false;
  }
  return true;
}

bool ReadableBytes::Run::spread_way(Way& way) {
  if (way.state == kResets) return keep(reading_, std::move(way));
  if (!tokenizer_.contains_runtime_state(way.state)) return false;
  const base::BitSet& ends = tokenizer_.state_has_epsilon_transitions(way.state)
                                 ? bytes_.step(way.state, kEnds).terminals.front()
                                 : tokenizer_.state_finalizers(way.state);
  if (!ends.is_empty() && !flatten(way)) return false;
  for (const std::uint64_t terminal : ends.iter_ones()) {
    const auto t = static_cast<std::uint32_t>(terminal);
    if (constraint_.ignore_terminal == t) {
      if (!keep_reset(reading_, FlatStack(way.flat))) return false;
      continue;
    }
    FlatOutcome shifted = FlatOutcome::Unknown;
    if (templates_ != nullptr) {
      const auto& programs = constraint_.fast_template_dfas_by_terminal;
      if (t < programs.size() && programs[t] != nullptr) {
        shifted = bytes_.applied_.apply(*programs[t], way.flat, scratch_);
      }
    } else {
      FlatStack one = way.flat;
      if (const FlatOutcome deterministic = shift_in_place(one, t); deterministic != FlatOutcome::Unknown) {
        if (deterministic == FlatOutcome::Yes && !keep_reset(reading_, std::move(one))) {
          return false;
        }
        continue;
      }
      shifted = commit::apply_terminal_to_flat_stacks(constraint_, t, way.flat, scratch_);
    }
    if (shifted == FlatOutcome::Unknown) return false;
    if (shifted != FlatOutcome::Yes) continue;
    for (FlatStack& stack : scratch_.complete_stacks) {
      if (stack.empty() || !keep_reset(reading_, std::move(stack))) return false;
    }
  }
  return keep(reading_, std::move(way));
}

// A path whose top has no action on a set does not advance on it: the
// graph is made only where the top's row meets the set (a template
// parser's own flat query reads its rows).
bool ReadableBytes::Run::acts_on(const Way& way, const base::BitSet& terminals) const {
  return !way.is_flat || table_ == nullptr || table_->advance_row_intersects(way.flat.back(), terminals);
}

// A path is asked as flat values, a graph only where they cannot tell.
bool ReadableBytes::Run::advances(Way& way, const base::BitSet& terminals) const {
  if (!acts_on(way, terminals)) return false;
  if (way.is_flat && table_ != nullptr) {
    if (const std::optional<bool> answer = glr::flat_stack_admits_any(*table_, way.flat, terminals)) return *answer;
  }
  return commit::parser_may_advance_on_any(constraint_, way.stacks_graph(), terminals);
}

const std::vector<base::BitSet>& ReadableBytes::Run::template_candidates(const LexerStep& step) const {
  if (step.candidates.size() == step.terminals.size()) return step.candidates;
  step.candidates.clear();
  for (const base::BitSet& terminals : step.terminals) {
    base::BitSet& candidates = step.candidates.emplace_back(std::uint64_t{templates_->terminal_count} + 1);
    for (const std::uint64_t t : terminals.iter_ones()) {
      if (t <= templates_->terminal_count) candidates.set(t);
    }
  }
  return step.candidates;
}

bool ReadableBytes::Run::dead(Way& way, std::uint16_t byte) {
  const LexerStep& stepped = bytes_.step(way.state, byte);
  if (stepped.unknown) return false;
  if (way.is_flat && templates_ != nullptr) {
    // The template parser's own flat query, on its candidates.
    const std::vector<base::BitSet>& candidates = template_candidates(stepped);
    return std::none_of(candidates.begin(), candidates.end(),
                        [&](const base::BitSet& terminals) { return templates_->admits_flat_any(way.flat, terminals); });
  }
  return std::none_of(stepped.terminals.begin(), stepped.terminals.end(),
                      [&](const base::BitSet& terminals) { return advances(way, terminals); });
}

// Whether every way refutes `byte`: by the parser's admission, or by the
// tops' rows alone where `by_rows`.
bool ReadableBytes::Run::refuted(std::size_t byte, bool by_rows) {
  return std::all_of(reading_.begin(), reading_.end(), [&](Way& way) {
    if (!by_rows) return dead(way, byte);
    const LexerStep& stepped = bytes_.step(way.state, byte);
    return !stepped.unknown && std::none_of(stepped.terminals.begin(), stepped.terminals.end(),
                                            [&](const base::BitSet& terminals) { return acts_on(way, terminals); });
  });
}

// Whether a reset way's stacks may finish. A one-state path may be the
// start's, which a nullable start finishes without an action.
bool ReadableBytes::Run::may_finish(Way& way) const {
  if (way.is_flat && templates_ != nullptr) {
    // The template parser's completion test on the top's rows, its graph
    // query where they do not decide.
    const std::uint32_t top = way.flat.back();
    const std::uint32_t end = templates_->terminal_count;
    const auto holds = [&](const std::vector<base::BitSet>& rows) {
      return top < rows.size() && end < rows[top].len() && rows[top].contains(end);
    };
    if (holds(templates_->unconditional)) return true;
    if (top < templates_->possible.size() && end < templates_->possible[top].len() && !holds(templates_->possible)) {
      return false;
    }
  } else if (way.is_flat) {
    if (way.flat.size() > 1 && !acts_on(way, end_of_input_)) return false;
    if (const std::optional<bool> finished = glr::flat_stack_finished(*table_, way.flat)) return *finished;
  }
  return (*finishes_)(way.stacks_graph(), nullptr);
}

// Whether more than one bit is set, without a population count (the build
// targets no instruction for it).
bool several(const std::bitset<256>& bits) {
  const std::size_t first = bits._Find_first();
  return first < bits.size() && bits._Find_next(first) < bits.size();
}

std::optional<std::uint8_t> ReadableBytes::Run::forced_byte(const ForcedByteWitnesses& witnesses,
                                                            bool test_every_byte, std::optional<std::uint8_t> last) {
  std::bitset<256> read;
  for (Way& way : reading_) {
    if (way.state == kResets) {
      if (finishes_.has_value() && may_finish(way)) return std::nullopt;
      read |= from_resets_;
    } else if (tokenizer_.state_has_epsilon_transitions(way.state)) {
      read |= bytes_.from(way.state);
    } else {
      // A long literal's states are each met once: read the row itself.
      lexer::TokenizerTransitionsIter row = tokenizer_.transitions_from(way.state);
      while (const std::optional<lexer::CharTransition> t = row.next()) read.set(t->byte);
    }
  }
  read &= witnesses.first_bytes;
  // Every byte but one must be refuted. Unless `test_every_byte`, the last
  // position's byte, asked last, is tested by its rows alone once the
  // others are refuted: were the parser to refute it too, the run's commit
  // would fail, and the caller asks again testing every byte.
  if (several(read)) {
    for (std::size_t b = read._Find_first(); b < read.size(); b = read._Find_next(b)) {
      if ((test_every_byte || b != last) && refuted(b, false)) read.reset(b);
    }
    if (!test_every_byte && last.has_value() && read.test(*last) && refuted(*last, !several(read))) {
      read.reset(*last);
    }
  }
  if (read.none() || several(read)) return std::nullopt;
  return static_cast<std::uint8_t>(read._Find_first());
}

bool ReadableBytes::Run::step(std::uint8_t byte) {
  ways_.clear();
  for (Way& way : reading_) {
    lexer::StateList plain;
    const lexer::StateList& stepped = way.state == kResets || tokenizer_.state_has_epsilon_transitions(way.state)
                                          ? bytes_.step(way.state, byte).states
                                          : (plain = tokenizer_.step_all(std::span(&way.state, 1), byte));
    // The way itself goes on to the last state it reaches.
    for (std::size_t i = 0; i < stepped.size(); ++i) {
      const std::uint32_t to = stepped[i];
      if (to == 0 || to == reset_ || !tokenizer_.contains_runtime_state(to)) return false;
      if (i + 1 == stepped.size()) {
        way.state = to;
        if (!keep(ways_, std::move(way))) return false;
        continue;
      }
      Way next = way;
      next.state = to;
      if (!keep(ways_, std::move(next))) return false;
    }
  }
  return !ways_.empty();
}

// Each position needs a witness that ends within the run: the run keeps the
// longest prefix in which every position's shortest fitting witness ends.
void keep_witnessed(std::string& run, const ForcedByteWitnesses& witnesses) {
  std::vector<std::size_t> ends(run.size(), std::string_view::npos);
  for (std::size_t m = 0; m < run.size(); ++m) {
    const auto byte = static_cast<std::uint8_t>(run[m]);
    if (witnesses.one_byte.test(byte)) {
      ends[m] = m + 1;
      continue;
    }
    for (const auto& [id, spelling] : witnesses.spelt[byte]) {
      if (std::string_view(run).substr(m).starts_with(spelling)) ends[m] = std::min(ends[m], m + spelling.size());
    }
  }
  std::size_t kept = 0;
  std::size_t reach = 0;  // the farthest witness end up to here
  for (std::size_t m = 0; m < run.size(); ++m) {
    reach = std::max(reach, ends[m]);
    if (reach <= m + 1) kept = m + 1;
  }
  run.resize(kept);
}

std::string ReadableBytes::forced_run(const ParserStateMap& map, const ForcedByteWitnesses& witnesses,
                                      std::size_t limit, bool accepting_stops, bool test_every_byte) {
  std::string run;
  if (!refutable_) return run;
  const lexer::Tokenizer& tokenizer = *constraint_->tokenizer;
  // A lexeme that ends at a reset state would shift from there: left to
  // the commits.
  const std::array<std::uint32_t, 2> resets{0, initial_tokenizer_state(*constraint_)};
  for (const std::uint32_t s : tokenizer.epsilon_closure_states(resets)) {
    if (!tokenizer.state_finalizers(s).is_empty()) return run;
  }
  Run follow(*this, accepting_stops);
  if (!follow.start(map)) return run;
  std::optional<std::uint8_t> last;
  while (run.size() < limit && follow.spread()) {
    last = follow.forced_byte(witnesses, test_every_byte, last);
    if (!last.has_value()) break;
    run.push_back(static_cast<char>(*last));
    if (!follow.step(*last)) break;
  }
  keep_witnessed(run, witnesses);
  return run;
}

struct ProbedByte {
  enum Kind : std::uint8_t { Stop, Byte, Unknown } kind;
  std::uint8_t byte = 0;
};

// What the mask of `probe` would say of the next forced byte, from commits
// on `trial` where they prove it; Unknown leaves it to the mask. Every
// allowed token's first byte commits, so a byte that no one-byte commit
// takes starts no allowed token; a token commit succeeds exactly when the
// mask holds the token, so a committed witness is an allowed token. One
// byte with a witness is the forced byte, two witnessed bytes disagree, no
// byte with a witness allows no token with bytes, and a byte whose every
// token refuses starts no allowed token. A witness of one byte is that
// byte's own commit. A byte whose tokens are all witnesses, none of one
// byte, goes straight to them: its one-byte commit costs a full commit,
// while a refused token commit mostly stops in the scan; the caller then
// commits the forced byte once. Each trial starts at a generation of its
// own, so nothing cached for one trial's stacks is read for another's.
ProbedByte probe_forced_byte(const ConstraintState& probe, ConstraintState& trial, std::uint64_t& trial_generation,
                             const ForcedByteWitnesses& witnesses, std::optional<ReadableBytes>& readable,
                             std::optional<ParserStateMap>& witnessed_states) {
  const Constraint& constraint = probe.constraint();
  // An accepting state offers its end tokens, and an end token is another
  // way on.
  if (!constraint.end_tokens.empty() && probe.is_accepting()) return {ProbedByte::Stop};
  enum class Trial : std::uint8_t { Taken, Refused, Unknown };
  // A commit that reaches a limit or fails inside proves nothing: the mask
  // answers (the general road never makes most of these commits).
  const auto attempt = [&](auto&& commit) {
    trial_generation += 2;
    trial.restore({probe.parser_states(), trial_generation, false});
    try {
      const Expected<void, std::string> done = commit();
      if (done) return trial.is_rejected() ? Trial::Refused : Trial::Taken;
      return done.error().starts_with(kParserResourceLimit) ? Trial::Unknown : Trial::Refused;
    } catch (const std::exception&) {
      return Trial::Unknown;
    }
  };
  // The first bytes of tokens that some state in play can read, ascending.
  std::bitset<256> read =
      witnesses.first_bytes & (readable.has_value() ? readable->at(probe.parser_states()) : std::bitset<256>().set());
  // The bytes the parser refuses leave the run first. Of those left, the
  // only one whose witness is its own one-byte commit (`own`) waits: when
  // no other byte starts an allowed token, it is the answer, and the
  // caller's commit of it on the probe itself, whose commit caches stay
  // warm, is its witness (a refusal there leaves no allowed token with
  // bytes, as the mask would say). Only another witnessed byte makes its
  // trial needed.
  std::optional<std::uint8_t> own;
  if (readable.has_value()) {
    for (std::size_t b = read._Find_first(); b < read.size(); b = read._Find_next(b)) {
      if (readable->refutes(probe.parser_states(), static_cast<std::uint8_t>(b))) read.reset(b);
    }
    if (read.none()) return {ProbedByte::Stop};
    if (const std::bitset<256> alone = read & witnesses.one_byte; alone.count() == 1) {
      own = static_cast<std::uint8_t>(alone._Find_first());
      read.reset(*own);
    }
  }
  std::optional<std::uint8_t> witnessed;
  witnessed_states.reset();  // the witness's one-byte commit, when made
  bool unproven = false;
  bool all_refused_alone = !own.has_value();  // every byte read so far refused by its one-byte commit
  std::size_t commits = 0;
  for (std::size_t b = read._Find_first(); b < read.size(); b = read._Find_next(b)) {
    const auto byte = static_cast<std::uint8_t>(b);
    const ForcedByteWitnesses::Spelt& tokens = witnesses.spelt[byte];
    std::optional<ParserStateMap> states;
    if (witnesses.one_byte.test(byte) || !witnesses.complete.test(byte)) {
      const Trial taken = attempt([&] { return trial.commit_bytes_raw(std::span(&byte, 1)); });
      if (taken == Trial::Unknown) return {ProbedByte::Unknown};
      if (taken == Trial::Refused) continue;
      states = trial.parser_states();
    }
    all_refused_alone = false;
    bool found = false;
    for (const auto& [id, spelling] : tokens) {
      if (spelling.size() == 1) {
        found = true;
        break;
      }
      if (readable.has_value() && !readable->may_read(probe.parser_states(), spelling)) continue;
      if (commits++ == kWitnessCommitsPerByte) return {ProbedByte::Unknown};
      const Trial taken = attempt([&] { return trial.commit_token_raw(id); });
      if (taken == Trial::Unknown) return {ProbedByte::Unknown};
      if (taken == Trial::Taken) {
        found = true;
        break;
      }
    }
    if (!found) {
      // Every token with this first byte refused: the byte starts none
      // the mask allows.
      unproven = unproven || !witnesses.complete.test(byte);
    } else if (witnessed.has_value()) {
      return {ProbedByte::Stop};
    } else {
      witnessed = byte;
      witnessed_states = std::move(states);
    }
  }
  if (all_refused_alone) return {ProbedByte::Stop};  // no allowed token has bytes
  if (unproven) return {ProbedByte::Unknown};
  if (own.has_value()) {
    if (!witnessed.has_value()) return {ProbedByte::Byte, *own};
    const std::uint8_t byte = *own;
    const Trial taken = attempt([&] { return trial.commit_bytes_raw(std::span(&byte, 1)); });
    if (taken == Trial::Unknown) return {ProbedByte::Unknown};
    if (taken == Trial::Taken) return {ProbedByte::Stop};
  }
  if (!witnessed.has_value()) return {ProbedByte::Unknown};
  return {ProbedByte::Byte, *witnessed};
}

// The id and bytes of the store's token at `index`.
std::pair<std::uint32_t, std::string_view> token_at_index(const Constraint& constraint, std::uint32_t index) {
  if (const vocab::PackedTokenBytes* packed = constraint.packed_token_bytes.get()) {
    return {*packed->token_id_at(index), *packed->bytes_at_index(index)};
  }
  return {constraint.token_bytes->id_at(index), constraint.token_bytes->bytes_at(index)};
}

// The tokens a cover may use, by their bytes: the longest one that begins
// a text is one walk down, a child lookup per byte.
class SpeltTrie {
 public:
  // The first id inserted with the bytes stays theirs.
  void insert(std::string_view bytes, std::uint32_t id) {
    std::uint32_t node = 0;
    for (const char c : bytes) {
      const auto [at, fresh] =
          children_.try_emplace((std::uint64_t{node} << 8) | static_cast<std::uint8_t>(c), ids_.size());
      if (fresh) ids_.push_back(kNone);
      node = at->second;
    }
    if (ids_[node] == kNone) ids_[node] = id;
  }
  // The length and id of the longest inserted bytes that begin `text`;
  // length 0 where none does.
  std::pair<std::size_t, std::uint32_t> longest_prefix(std::string_view text) const {
    std::pair<std::size_t, std::uint32_t> best{0, kNone};
    std::uint32_t node = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto at = children_.find((std::uint64_t{node} << 8) | static_cast<std::uint8_t>(text[i]));
      if (at == children_.end()) break;
      node = at->second;
      if (ids_[node] != kNone) best = {i + 1, ids_[node]};
    }
    return best;
  }

 private:
  static constexpr std::uint32_t kNone = 0xffffffffu;
  std::vector<std::uint32_t> ids_{kNone};  // by node; node 0 is the root
  absl::flat_hash_map<std::uint64_t, std::uint32_t> children_;
};

// Covers `text` with the longest tokens, the lowest id among equal bytes;
// stops where the next token is ambiguous: the rest is a proper prefix of a
// token, which then may run past the text. End tokens are no body tokens,
// whatever bytes their ids have: the mask holds them only where the state
// accepts, which the text never passes. One pass over the tokens that
// start with a byte of the text finds those spelt with its bytes alone (the
// only ones a piece of it can be) and which suffixes of it begin a longer
// token.
std::vector<std::uint32_t> cover_forced_bytes(const Constraint& constraint, const ForcedByteWitnesses& witnesses,
                                              std::string_view text) {
  if (text.empty()) return {};
  std::bitset<256> in_text;
  for (const char c : text) in_text.set(static_cast<std::uint8_t>(c));
  SpeltTrie spelt;
  std::vector<bool> begins_longer;  // by suffix length
  const auto read = [&](std::size_t slot_from, std::size_t slot_to) {
    for (std::uint32_t i = witnesses.slot_at[slot_from]; i < witnesses.slot_at[slot_to]; ++i) {
      const auto [id, stored] = token_at_index(constraint, witnesses.by_first[i]);
      const std::string_view bytes =
          witnesses.repeated_ids ? lookup_token_bytes(constraint, id).value_or(std::string_view()) : stored;
      std::size_t length = 0;  // of the prefix spelt with the text's bytes
      while (length < bytes.size() && in_text.test(static_cast<std::uint8_t>(bytes[length]))) {
        ++length;
        if (length < bytes.size() && length <= text.size() && bytes[length - 1] == text.back() &&
            text.ends_with(bytes.substr(0, length))) {
          if (begins_longer.size() <= length) begins_longer.resize(length + 1);
          begins_longer[length] = true;
        }
      }
      if (length == bytes.size()) spelt.insert(bytes, id);
    }
  };
  // A token whose first byte is not in the text neither covers a piece of
  // it nor begins where a suffix of it begins; one whose second byte is not
  // either covers none, and begins where a suffix begins only as its last
  // byte, which `longer` tells.
  constexpr std::size_t kSlots = ForcedByteWitnesses::kSlots;
  for (std::size_t b = in_text._Find_first(); b < in_text.size(); b = in_text._Find_next(b)) {
    if (witnesses.repeated_ids) {
      read(b * kSlots, (b + 1) * kSlots);
      continue;
    }
    read(b * kSlots, b * kSlots + 1);
    for (std::size_t c = in_text._Find_first(); c < in_text.size(); c = in_text._Find_next(c)) {
      read(b * kSlots + 1 + c, b * kSlots + 2 + c);
    }
  }
  if (!witnesses.repeated_ids && witnesses.longer.test(static_cast<std::uint8_t>(text.back()))) {
    if (begins_longer.size() < 2) begins_longer.resize(2);
    begins_longer[1] = true;
  }
  std::vector<std::uint32_t> result;
  std::size_t p = 0;
  while (p < text.size()) {
    const std::string_view rest = text.substr(p);
    if (rest.size() < begins_longer.size() && begins_longer[rest.size()]) break;
    const auto [length, id] = spelt.longest_prefix(rest);
    if (length == 0) break;
    result.push_back(id);
    p += length;
  }
  return result;
}

}  // namespace

std::vector<std::uint32_t> ConstraintState::forced() const {
  // The probes below are clones: their calls fill this state's caches.
  glr::LowerSetCacheScope scope(lower_set_caches_);
  const glr::RequestStepScope request(gss_max_request_steps);
  if (is_accepting()) return {};
  const bool dynamic = constraint_->mask_engine() == MaskEngine::Dynamic;
  const Constraint& constraint = *constraint_;

  // Byte phase: extend F while every allowed token starts with one byte.
  // The witnesses, once read, also serve the cover after it.
  std::string forced_bytes;
  std::shared_ptr<const ForcedByteWitnesses> witnesses;
  {
    ConstraintState probe = clone();
    // Once a run has begun, commits answer where they prove the mask's
    // answer; QUENLOR_DISABLE_FORCED_BYTE_PROBES leaves every byte to the
    // mask.
    const bool probing = ForcedSettings::read().byte_probes && byte_probes_apply(constraint);
    std::optional<ConstraintState> trial;
    std::optional<ReadableBytes> readable;
    std::uint64_t trial_generation = 0;
    std::optional<ParserStateMap> committed;  // the probed byte's one-byte commit, when a trial made it
    std::size_t run_refused_until = 0;
    std::size_t run_backoff = 0;
    while (forced_bytes.size() < kForcedLimit) {
      ProbedByte next{ProbedByte::Unknown};
      if (probing && !forced_bytes.empty()) {
        if (!trial.has_value()) {
          witnesses = forced_byte_witnesses(constraint);
          trial.emplace(probe.clone());
          readable = ReadableBytes::of(constraint);
        }
        // A run goes in one commit; a refused one is left to the byte road
        // up to its end, and so are the next bytes after a run that does
        // not start (twice as many each time in a row).
        if (readable.has_value() && forced_bytes.size() >= run_refused_until) {
          bool taken = false;
          std::size_t refused = 0;
          for (const bool test_every_byte : {false, true}) {
            const std::string run =
                readable->forced_run(probe.parser_states(), *witnesses, kForcedLimit - forced_bytes.size(),
                                     !constraint.end_tokens.empty(), test_every_byte);
            if (run.empty()) break;
            ParserStateMap before = probe.parser_states();
            try {
              taken = probe.commit_bytes_raw(as_bytes(run)).has_value() && !probe.is_rejected();
            } catch (const CompilationResourceLimit&) {
            }
            if (taken) {
              forced_bytes += run;
              break;
            }
            probe.restore({std::move(before), probe.generation() + 1, false});
            refused = run.size();
          }
          if (taken) {
            run_backoff = 0;
            continue;
          }
          run_backoff = refused > 0 ? 0 : std::max<std::size_t>(1, run_backoff * 2);
          run_refused_until = forced_bytes.size() + std::max(refused, run_backoff);
        }
        next = probe_forced_byte(probe, *trial, trial_generation, *witnesses, readable, committed);
      }
      if (next.kind == ProbedByte::Unknown) {
        committed.reset();
        const std::optional<std::uint8_t> byte = forced_byte_from_mask(probe, dynamic);
        next = byte.has_value() ? ProbedByte{ProbedByte::Byte, *byte} : ProbedByte{ProbedByte::Stop};
      }
      if (next.kind == ProbedByte::Stop) break;
      const std::uint8_t byte = next.byte;
      forced_bytes.push_back(static_cast<char>(byte));
      if (committed.has_value()) {
        probe.restore({std::move(*committed), probe.generation() + 1, false});
        committed.reset();
        continue;
      }
      // A commit that reached a parser limit left the probe where it was:
      // going on from there would read this byte again as the next one.
      if (!probe.commit_bytes_raw(std::span(&byte, 1)) || probe.is_rejected()) {
        forced_bytes.pop_back();
        break;
      }
    }
  }

  std::vector<std::uint32_t> result;
  if (!forced_bytes.empty()) {
    if (!witnesses) witnesses = forced_byte_witnesses(constraint);
    result = cover_forced_bytes(constraint, *witnesses, forced_bytes);
    if (!result.empty()) return result;
  }

  // Token phase: follow the single allowed token.
  ConstraintState probe = clone();
  for (std::size_t step = 0; step < kForcedLimit; ++step) {
    const std::vector<std::uint32_t> allowed = set_bits(probe.mask_for_forced(dynamic));
    if (allowed.size() != 1) break;
    const std::uint32_t token = allowed.front();
    Expected<void, std::string> committed;
    try {
      committed = dynamic ? probe.commit_token_raw_inner(token) : probe.commit_token_raw(token);
    } catch (const CompilationResourceLimit&) {
      break;  // the tokens found so far stand
    }
    if (!committed) {
      if (committed.error().starts_with(kParserResourceLimit)) break;
      fail_internal_invariant("forced token should be in vocabulary");
    }
    result.push_back(token);
    if (probe.is_rejected() || probe.is_accepting()) break;
  }
  return result;
}

}  // namespace quenlor::runtime
