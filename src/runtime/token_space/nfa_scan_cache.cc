// The NFA scan cache: interning and stepping of lexer configurations (see
// the header for the id space).
#include "runtime/token_space/nfa_scan_cache.h"

#include <algorithm>
#include <string>
#include <utility>

#include "quenlor/invariant/invariant.h"

namespace quenlor::runtime {

namespace {

std::uint32_t tag_raw(std::uint32_t state) {
  if (state > kMaxRawConfigState) fail_internal_invariant("dynamic lexer state exceeds representable raw-config coordinate");
  return kRawConfigTag | state;
}

// What a configuration's members match and can still reach.
struct MemberTerminals {
  base::BitSet matched;
  base::BitSet future;
};

MemberTerminals member_terminals(const lexer::Tokenizer& tokenizer, const std::vector<std::uint32_t>& members) {
  MemberTerminals out{base::BitSet(tokenizer.num_terminals()), base::BitSet(tokenizer.num_terminals())};
  for (const std::uint32_t m : members) {
    out.matched.union_with(tokenizer.state_finalizers(m));
    out.future.union_with(tokenizer.state_futures(m));
  }
  return out;
}

}  // namespace

DynamicNfaScanCache::DynamicNfaScanCache(const lexer::Tokenizer& tokenizer, bool projection, bool own_tokenizer,
                                         const ScanCacheSettings& settings)
    : tokenizer_(&tokenizer),
      epsilon_free_(!tokenizer.has_epsilon_transitions()),
      projection_(projection),
      own_tokenizer_(own_tokenizer),
      max_configs_(settings.max_configs),
      profile_(settings.profile) {}

std::uint32_t DynamicNfaScanCache::member_transition(std::uint32_t state, std::uint8_t byte) {
  if (!profile_) return raw_transition(state, byte);
  const auto start = std::chrono::steady_clock::now();
  const std::uint32_t t = raw_transition(state, byte);
  const bool physical = state < tokenizer_->num_states();
  ++(physical ? work_.physical_calls : work_.virtual_residual_calls);
  add_elapsed_ns(physical ? work_.physical_ns : work_.virtual_residual_ns, start);
  return t;
}

const std::vector<std::uint32_t>& DynamicNfaScanCache::members(std::uint32_t id) const {
  QUENLOR_INVARIANT(id < configs_.size(), "dynamic lexer config index out of range");
  return configs_[id];
}

Expected<std::uint32_t, std::string> DynamicNfaScanCache::config_for_raw_start(std::uint32_t state) {
  if (epsilon_free_) return state;
  if (!tokenizer_->state_has_epsilon_transitions(state)) return tag_raw(state);
  if (auto it = raw_start_configs_.find(state); it != raw_start_configs_.end()) return it->second;
  Expected<std::uint32_t, std::string> id = intern_config(tokenizer_->singleton_epsilon_closure(state));
  if (id) raw_start_configs_.emplace(state, *id);
  return id;
}

Expected<std::uint32_t, std::string> DynamicNfaScanCache::intern_config(std::vector<std::uint32_t> list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  if (list.size() == 1 && !tokenizer_->state_has_epsilon_transitions(list[0])) return tag_raw(list[0]);
  if (profile_) ++work_.intern_calls;
  if (auto it = config_ids_.find(list); it != config_ids_.end()) {
    if (profile_) ++work_.intern_hits;
    return it->second;
  }
  if (configs_.size() >= kHotConfigBase) {
    return Unexpected(std::string("dynamic lexer configuration-id namespace exhausted below raw-state tag"));
  }
  MemberTerminals terminals = member_terminals(*tokenizer_, list);
  const std::uint32_t id = push_config(list, std::move(terminals.matched), std::move(terminals.future), -1);
  config_ids_.emplace(std::move(list), id);
  return id;
}

std::uint32_t DynamicNfaScanCache::push_config(std::vector<std::uint32_t> list, base::BitSet matched,
                                               base::BitSet future, std::int64_t admitted) {
  if (configs_.size() >= max_configs_) {
    fail_compilation_resource_limit("dynamic mask lexer configuration count " + std::to_string(configs_.size() + 1) +
                                    " exceeded QUENLOR_DYNAMIC_MASK_MAX_CONFIGS=" + std::to_string(max_configs_),
                                    {"QUENLOR_DYNAMIC_MASK_MAX_CONFIGS"});
  }
  if (profile_) ++work_.intern_new;
  const auto id = static_cast<std::uint32_t>(configs_.size());
  configs_.push_back(std::move(list));
  config_matched_lists_.push_back(matched.to_u32_vec());
  config_matched_.push_back(std::move(matched));
  config_future_.push_back(std::move(future));
  config_admitted_.push_back(admitted);
  config_fresh_reset_.push_back(0);
  step_rows_.emplace_back();
  return id;
}

std::uint32_t DynamicNfaScanCache::register_admitted_set(const base::BitSet& admitted) {
  std::vector<std::uint64_t> words = admitted.words();
  if (auto it = admitted_set_ids_.find(words); it != admitted_set_ids_.end()) return it->second;
  const auto index = static_cast<std::uint32_t>(admitted_sets_.size());
  admitted_sets_.push_back(admitted);
  admitted_set_ids_.emplace(std::move(words), index);
  return index;
}

Expected<std::uint32_t, std::string> DynamicNfaScanCache::intern_admitted_config(std::vector<std::uint32_t> list,
                                                                                std::uint32_t set) {
  QUENLOR_INVARIANT(set < admitted_sets_.size(), "dynamic lexer admitted set index out of range");
  const base::BitSet& admitted = admitted_sets_[set];
  // A member stays when it can still give an admitted terminal; a pure
  // epsilon junction is dropped, its successors are members already.
  std::vector<std::uint32_t> kept;
  for (const std::uint32_t m : list) {
    if (!tokenizer_->state_finalizers(m).is_disjoint(admitted)) {
      kept.push_back(m);
    } else if (!tokenizer_->state_futures(m).is_disjoint(admitted) &&
               (!tokenizer_->state_has_epsilon_transitions(m) || tokenizer_->transitions_from(m).next().has_value())) {
      kept.push_back(m);
    }
  }
  if (kept.empty()) return kDeadConfig;
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  std::pair<std::uint32_t, std::vector<std::uint32_t>> key{set, kept};
  if (profile_) ++work_.intern_calls;
  if (auto it = admitted_config_ids_.find(key); it != admitted_config_ids_.end()) {
    if (profile_) ++work_.intern_hits;
    return it->second;
  }
  auto [matched, future] = member_terminals(*tokenizer_, kept);
  std::uint32_t id = 0;
  if (matched.is_subset(admitted) && future.is_subset(admitted)) {
    // The restriction removes nothing: the ordinary configuration serves.
    Expected<std::uint32_t, std::string> plain = intern_config(std::move(kept));
    if (!plain) return plain;
    id = *plain;
  } else {
    if (configs_.size() >= kHotConfigBase) {
      return Unexpected(std::string("dynamic lexer projected configuration-id namespace exhausted"));
    }
    matched.intersect_with(admitted);
    future.intersect_with(admitted);
    id = push_config(std::move(kept), std::move(matched), std::move(future), set);
  }
  admitted_config_ids_.emplace(std::move(key), id);
  return id;
}

Expected<std::optional<std::uint32_t>, std::string> DynamicNfaScanCache::config_for_parser_admitted(
    std::uint32_t state, const base::BitSet& wanted) {
  using Result = std::optional<std::uint32_t>;
  if (epsilon_free_ || !tokenizer_->state_has_epsilon_transitions(state)) return Result();
  // Sized to the tokenizer's terminals, so equal sets share one entry.
  base::BitSet admitted(tokenizer_->num_terminals());
  for (const std::uint32_t t : wanted.to_u32_vec()) {
    if (t < admitted.len()) admitted.set(t);
  }
  if (!projection_) {
    std::vector<std::uint32_t> kept;
    for (const std::uint32_t m : tokenizer_->singleton_epsilon_closure(state)) {
      if (!tokenizer_->state_finalizers(m).is_disjoint(admitted) ||
          (!tokenizer_->state_futures(m).is_disjoint(admitted) && tokenizer_->transitions_from(m).next().has_value())) {
        kept.push_back(m);
      }
    }
    if (kept.empty()) return Result();
    Expected<std::uint32_t, std::string> id = intern_config(std::move(kept));
    if (!id) return Unexpected(std::move(id).error());
    return Result(*id);
  }
  const std::uint32_t set = register_admitted_set(admitted);
  Expected<std::uint32_t, std::string> id = intern_admitted_config(tokenizer_->singleton_epsilon_closure(state), set);
  if (!id) return Unexpected(std::move(id).error());
  return *id == kDeadConfig ? Result() : Result(*id);
}

Expected<std::uint32_t, std::string> DynamicNfaScanCache::fresh_reset_config(std::uint32_t id) {
  QUENLOR_INVARIANT(!epsilon_free_, "fresh reset configurations need epsilon transitions");
  if (auto it = reset_configs_.find(id); it != reset_configs_.end()) return it->second;
  if (configs_.size() >= kHotConfigBase) {
    return Unexpected(std::string("dynamic lexer reset configuration-id namespace exhausted"));
  }
  std::vector<std::uint32_t> list;
  base::BitSet matched;
  base::BitSet future;
  std::int64_t admitted = -1;
  if (is_raw_config(id)) {
    const std::uint32_t state = id & ~kRawConfigTag;
    list.push_back(state);
    matched = tokenizer_->state_finalizers(state);
    future = tokenizer_->state_futures(state);
  } else {
    QUENLOR_INVARIANT(id < configs_.size(), "dynamic lexer config index out of range");
    list = configs_[id];
    matched = config_matched_[id];
    future = config_future_[id];
    admitted = config_admitted_[id];
  }
  const std::uint32_t copy = push_config(std::move(list), std::move(matched), std::move(future), admitted);
  config_fresh_reset_[copy] = 1;
  reset_configs_.emplace(id, copy);
  return copy;
}

Expected<std::uint32_t, std::string> DynamicNfaScanCache::fresh_empty_reset_config() {
  if (epsilon_free_) return Unexpected(std::string("empty fresh reset is only valid in the NFA-config coordinate"));
  Expected<std::uint32_t, std::string> empty = intern_config({});
  if (!empty) return empty;
  return fresh_reset_config(*empty);
}

Expected<std::optional<std::uint32_t>, std::string> DynamicNfaScanCache::step_config(std::uint32_t id,
                                                                                     std::uint8_t byte) {
  using Result = std::optional<std::uint32_t>;
  if (profile_) ++work_.step_calls;
  if (epsilon_free_) {
    const std::uint32_t t = raw_transition(id, byte);
    return t == lexer::NO_TRANSITION ? Result() : Result(t);
  }
  if (is_raw_config(id)) {
    const std::uint32_t t = raw_transition(id & ~kRawConfigTag, byte);
    if (t == lexer::NO_TRANSITION) return Result();
    Expected<std::uint32_t, std::string> start = config_for_raw_start(t);
    if (!start) return Unexpected(std::move(start).error());
    return Result(*start);
  }
  QUENLOR_INVARIANT(id < configs_.size(), "dynamic lexer config index out of range");
  if (step_rows_[id] != nullptr && (*step_rows_[id])[byte] != -1) {
    const std::int32_t known = (*step_rows_[id])[byte];
    if (profile_) ++work_.step_cache_hits;
    return known == -2 ? Result() : Result(static_cast<std::uint32_t>(known));
  }
  // Raw starts may intern closures and move `configs_`: iterate a copy.
  const std::vector<std::uint32_t> sources = configs_[id];
  const std::int64_t admitted = config_admitted_[id];
  if (profile_) {
    ++work_.step_cache_misses;
    work_.physical_states_scanned += sources.size();
  }
  std::vector<std::uint32_t> next;
  for (const std::uint32_t m : sources) {
    const std::uint32_t t = member_transition(m, byte);
    if (t == lexer::NO_TRANSITION) continue;
    if (admitted >= 0) {
      const std::vector<std::uint32_t> closure = tokenizer_->singleton_epsilon_closure(t);
      next.insert(next.end(), closure.begin(), closure.end());
      continue;
    }
    Expected<std::uint32_t, std::string> start = config_for_raw_start(t);
    if (!start) return Unexpected(std::move(start).error());
    if (is_raw_config(*start)) {
      next.push_back(*start & ~kRawConfigTag);
    } else {
      const std::vector<std::uint32_t>& closure = configs_[*start];
      next.insert(next.end(), closure.begin(), closure.end());
    }
  }
  std::int32_t stored = -2;
  if (!next.empty()) {
    Expected<std::uint32_t, std::string> interned =
        admitted >= 0 ? intern_admitted_config(std::move(next), static_cast<std::uint32_t>(admitted))
                      : intern_config(std::move(next));
    if (!interned) return Unexpected(std::move(interned).error());
    if (*interned != kDeadConfig) stored = static_cast<std::int32_t>(*interned);
  }
  if (step_rows_[id] == nullptr) {
    step_rows_[id] = std::make_unique<std::array<std::int32_t, 256>>();
    step_rows_[id]->fill(-1);
  }
  (*step_rows_[id])[byte] = stored;
  return stored == -2 ? Result() : Result(static_cast<std::uint32_t>(stored));
}

bool DynamicNfaScanCache::config_has_finalizer(std::uint32_t id) const {
  if (epsilon_free_) return !tokenizer_->state_finalizers(id).is_empty();
  if (is_raw_config(id)) return !tokenizer_->state_finalizers(id & ~kRawConfigTag).is_empty();
  QUENLOR_INVARIANT(id < configs_.size(), "dynamic lexer config index out of range");
  return !config_matched_[id].is_empty();
}

std::span<const std::uint32_t> DynamicNfaScanCache::config_matched_terminals(std::uint32_t id) const {
  if (epsilon_free_ || is_raw_config(id)) {
    return tokenizer_->matched_terminals_slice(epsilon_free_ ? id : id & ~kRawConfigTag);
  }
  QUENLOR_INVARIANT(id < configs_.size(), "dynamic lexer config index out of range");
  return config_matched_lists_[id];
}

const base::BitSet& DynamicNfaScanCache::config_future(std::uint32_t id) const {
  if (epsilon_free_) return tokenizer_->state_futures(id);
  if (is_raw_config(id)) return tokenizer_->state_futures(id & ~kRawConfigTag);
  QUENLOR_INVARIANT(id < configs_.size(), "dynamic lexer config index out of range");
  return config_future_[id];
}

artifact::DynamicMaskByteSet DynamicNfaScanCache::config_next_bytes(std::uint32_t id) const {
  artifact::DynamicMaskByteSet bytes;
  for (const std::uint32_t state : physical_states_for_config(id)) {
    lexer::TokenizerTransitionsIter it = tokenizer_->transitions_from(state);
    while (std::optional<lexer::CharTransition> t = it.next()) bytes.insert(t->byte);
  }
  return bytes;
}

std::span<const std::uint32_t> DynamicNfaScanCache::physical_states_view(std::uint32_t id, std::uint32_t& one) const {
  if (epsilon_free_ || is_raw_config(id)) {
    one = epsilon_free_ ? id : id & ~kRawConfigTag;
    return std::span<const std::uint32_t>(&one, 1);
  }
  return members(id);
}

absl::InlinedVector<std::uint32_t, 8> DynamicNfaScanCache::physical_states_for_config(std::uint32_t id) const {
  absl::InlinedVector<std::uint32_t, 8> out;
  if (epsilon_free_) {
    out.push_back(id);
  } else if (is_raw_config(id)) {
    out.push_back(id & ~kRawConfigTag);
  } else {
    const std::vector<std::uint32_t>& list = members(id);
    out.assign(list.begin(), list.end());
  }
  return out;
}

}  // namespace quenlor::runtime
