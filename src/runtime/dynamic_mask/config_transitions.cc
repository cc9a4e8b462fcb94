// The configuration transition table: cells, unions and queries over scan
// cache ids (see the header for the id space and the error rule).
#include "runtime/dynamic_mask/config_transitions.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::runtime::dynamic_mask {

namespace {

using Clock = std::chrono::steady_clock;

double ms(std::uint64_t ns) { return static_cast<double>(ns) / 1e6; }

std::uint64_t since(std::uint64_t now, std::uint64_t baseline) { return now > baseline ? now - baseline : 0; }

}  // namespace

FullWalkConfigTransitions::FullWalkConfigTransitions(DynamicNfaScanCache& scan, bool hot, bool profile_hot,
                                                     std::optional<std::uint64_t> keep_generation,
                                                     bool bounded_high_raw)
    : scan_(&scan),
      hot_enabled_(hot && !scan.epsilon_free()),
      profile_hot_(profile_hot),
      bounded_high_raw_(bounded_high_raw),
      profile_(scan.profile()),
      lines_(diag::Sink::when(profile_hot || scan.profile())),
      scan_baseline_(scan.work()) {
  if (!hot_enabled_ || !keep_generation.has_value()) return;
  keep_generation_ = keep_generation;
  if (std::optional<FullWalkHotScalarCache> kept =
          take_persisted_hot_cache(scan.tokenizer().identity(), *keep_generation)) {
    hot_ = std::move(*kept);
    // The counters describe this walk.
    hot_.misses = 0;
    hot_.slow = 0;
    hot_rows_ = hot_.rows();
  }
}

void FullWalkConfigTransitions::keep_hot_cache() {
  if (!keep_generation_.has_value()) return;
  persist_hot_cache(scan_->tokenizer().identity(), *keep_generation_, std::move(hot_));
  keep_generation_.reset();
  hot_ = FullWalkHotScalarCache();
  hot_rows_ = nullptr;
}

Expected<std::uint32_t, std::string> FullWalkConfigTransitions::root_state(std::uint32_t raw) {
  Expected<std::uint32_t, std::string> id = scan_->config_for_raw_start(raw);
  if (!id) return id;
  if (hot_enabled_ && is_raw_config(*id)) {
    if (const std::optional<std::uint8_t> h = hot_.find(*id & ~kRawConfigTag)) return kHotConfigBase + *h;
  }
  pin(*id);
  return id;
}

std::uint32_t FullWalkConfigTransitions::scan_id(std::uint32_t id) const {
  if (!is_hot(id)) return id;
  const std::uint32_t raw = hot_.state(static_cast<std::uint8_t>(id));
  QUENLOR_INVARIANT(raw <= kMaxRawConfigState, "dynamic lexer state exceeds representable raw-config coordinate");
  return raw | kRawConfigTag;
}

bool FullWalkConfigTransitions::plain_state(std::uint32_t state) const {
  const lexer::Tokenizer& tok = scan_->tokenizer();
  return !tok.state_has_epsilon_transitions(state) && !tok.state_is_virtual_runtime(state) &&
         tok.state_finalizers(state).is_empty();
}

std::uint32_t FullWalkConfigTransitions::promote(std::uint32_t target) {
  if (!hot_enabled_ || !is_raw_config(target)) return target;
  const std::uint32_t raw = target & ~kRawConfigTag;
  // Once decided, a state's answer never changes: a hot id stays, and a
  // state left tagged (pinned, not plain, or met with the cache full) stays
  // tagged.
  if (raw < promoted_.size() && promoted_[raw] != 0) return promoted_[raw];
  std::uint32_t answer = target;
  if ((pinned_.empty() || !pinned_.contains(raw)) && plain_state(raw)) {
    if (const std::optional<std::uint8_t> h = hot_.intern(raw)) {
      hot_rows_ = hot_.rows();
      answer = kHotConfigBase + *h;
    }
  }
  if (raw < kPromotedMemoStates) {
    if (raw >= promoted_.size()) promoted_.resize(std::size_t{raw} + 1, 0);
    promoted_[raw] = answer;
  }
  return answer;
}

FullWalkCell FullWalkConfigTransitions::hot_cell_slow(std::uint8_t h, std::uint8_t byte) {
  if (h >= hot_.size()) {
    error_ = "invalid full-walk hot scalar state";
    return {};
  }
  std::uint8_t& entry = hot_.row(h)[byte];
  const std::uint32_t t = scan_->tokenizer().get_transition(hot_.state(h), byte);
  if (t == lexer::NO_TRANSITION) {
    entry = FullWalkHotScalarCache::kNoTransition;
    return {};
  }
  if (plain_state(t) && (pinned_.empty() || !pinned_.contains(t))) {
    if (const std::optional<std::uint8_t> n = hot_.intern(t)) {
      hot_rows_ = hot_.rows();
      // Interning may move the rows: the entry is looked up afresh.
      hot_.row(h)[byte] = *n;
      return {kHotConfigBase + *n, false};
    }
  }
  hot_.row(h)[byte] = FullWalkHotScalarCache::kNotHot;
  ++hot_.slow;
  Expected<std::uint32_t, std::string> start = scan_->config_for_raw_start(t);
  if (!start) {
    error_ = std::move(start).error();
    return {};
  }
  return {*start, scan_->config_has_finalizer(*start)};
}

std::optional<std::string> FullWalkConfigTransitions::finish() {
  if (hot_enabled_ && profile_hot_) {
    lines_.line("[quenlor/profile][hot_scalar_cache] states=%u bytes=%u misses=%llu slow=%llu", hot_.size(),
                256 * hot_.size(), static_cast<unsigned long long>(hot_.misses),
                static_cast<unsigned long long>(hot_.slow));
  }
  if (profile_) print_work();
  return error_;
}

void FullWalkConfigTransitions::print_work() const {
  using ull = unsigned long long;
  const ScanCacheWork& now = scan_->work();
  const ScanCacheWork& base = scan_baseline_;
  lines_.line("[quenlor/profile][config_transition_work] cell_calls=%llu raw_cell_hits=%llu raw_cell_misses=%llu "
              "config_cell_calls=%llu step_calls=%llu step_cache_hits=%llu step_cache_misses=%llu "
              "physical_states_scanned=%llu intern_calls=%llu intern_hits=%llu intern_new=%llu configs_total=%zu",
              static_cast<ull>(work_.cell_calls), static_cast<ull>(work_.raw_cell_hits),
              static_cast<ull>(work_.raw_cell_misses), static_cast<ull>(work_.config_cell_calls),
              static_cast<ull>(since(now.step_calls, base.step_calls)),
              static_cast<ull>(since(now.step_cache_hits, base.step_cache_hits)),
              static_cast<ull>(since(now.step_cache_misses, base.step_cache_misses)),
              static_cast<ull>(since(now.physical_states_scanned, base.physical_states_scanned)),
              static_cast<ull>(since(now.intern_calls, base.intern_calls)),
              static_cast<ull>(since(now.intern_hits, base.intern_hits)),
              static_cast<ull>(since(now.intern_new, base.intern_new)), scan_->config_count());
  std::size_t materialized = 0;
  for (const auto& row : raw_rows_) materialized += row != nullptr ? 1 : 0;
  lines_.line("[quenlor/profile][config_raw_work] physical_raw_misses=%llu virtual_raw_misses=%llu "
              "physical_transition_ms=%.3f virtual_transition_ms=%.3f config_for_start_ms=%.3f has_finalizer_ms=%.3f "
              "max_raw_state=%u raw_rows_len=%zu raw_rows_materialized=%zu",
              static_cast<ull>(work_.physical_raw_misses), static_cast<ull>(work_.virtual_raw_misses),
              ms(work_.physical_transition_ns), ms(work_.virtual_transition_ns), ms(work_.config_for_start_ns),
              ms(work_.has_finalizer_ns), work_.max_raw_state, raw_rows_.size(), materialized);
  lines_.line("[quenlor/profile][config_member_transition_work] physical_calls=%llu physical_ms=%.3f "
              "virtual_residual_calls=%llu virtual_residual_ms=%.3f",
              static_cast<ull>(now.physical_calls), ms(now.physical_ns), static_cast<ull>(now.virtual_residual_calls),
              ms(now.virtual_residual_ns));
  lines_.line("[quenlor/profile][config_query_work] future_contains_calls=%llu future_contains_ms=%.3f "
              "future_intersects_calls=%llu future_intersects_ms=%.3f single_finalizer_continues_calls=%llu "
              "single_finalizer_continues_ms=%.3f",
              static_cast<ull>(work_.future_contains_calls), ms(work_.future_contains_ns),
              static_cast<ull>(work_.future_intersects_calls), ms(work_.future_intersects_ns),
              static_cast<ull>(work_.single_finalizer_continues_calls), ms(work_.single_finalizer_continues_ns));
  if (!future_by_terminal_.empty()) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> rows(future_by_terminal_.begin(), future_by_terminal_.end());
    std::sort(rows.begin(), rows.end());
    std::string list;
    for (const auto& [t, n] : rows) {
      list += (list.empty() ? "(" : ", (") + std::to_string(t) + ", " + std::to_string(n) + ")";
    }
    lines_.line("[quenlor/profile][future_contains_by_terminal] [%s]", list.c_str());
  }
  if (!future_by_state_.empty()) {
    std::vector<std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>> top;
    for (const auto& [key, n] : future_by_state_) top.emplace_back(n, key.first, key.second);
    std::sort(top.begin(), top.end(), std::greater<>());
    if (top.size() > 12) top.resize(12);
    std::string list;
    for (const auto& [n, id, t] : top) {
      list += (list.empty() ? "(" : ", (") + std::to_string(n) + ", " + std::to_string(id) + ", " +
              std::to_string(t) + ")";
    }
    lines_.line("[quenlor/profile][future_contains_states] distinct=%zu top=[%s]", future_by_state_.size(),
                list.c_str());
  }
  // Dense keys belong to virtual residual coordinates, which this
  // tokenizer never has.
  lines_.line("[quenlor/profile][config_virtual_projection_work] exact_sources=%zu dense_sources=0 exact_pairs=%zu "
              "dense_pairs=0",
              virtual_sources_.size(), virtual_pairs_.size());
}

FullWalkCell FullWalkConfigTransitions::cold_cell(std::uint32_t id, std::uint8_t byte) {
  if (profile_) ++work_.cell_calls;
  if (scan_->epsilon_free() || !is_raw_config(id)) {
    if (profile_) ++work_.config_cell_calls;
    if (error_.has_value()) return {};
    Expected<std::optional<std::uint32_t>, std::string> next = scan_->step_config(id, byte);
    if (!next) {
      error_ = std::move(next).error();
      return {};
    }
    if (!next->has_value()) return {};
    if (scan_->config_has_finalizer(**next)) return {**next, true};
    return {promote(**next), false};
  }
  const auto unpack = [](std::uint64_t v) {
    const auto next = static_cast<std::uint32_t>(v);
    return next == kDeadLexerState ? FullWalkCell{} : FullWalkCell{next, ((v >> 32) & 1) != 0};
  };
  const std::uint32_t raw = id & ~kRawConfigTag;
  if (profile_) work_.max_raw_state = std::max(work_.max_raw_state, raw);
  const bool high = bounded_high_raw_ && raw >= raw_high_memo::kFirstHighRawState;
  const std::uint64_t high_key = (std::uint64_t{raw} << 8) | byte;
  if (high) {
    if (const std::optional<std::uint64_t> v = high_raw_cells_.find(high_key)) {
      if (profile_) ++work_.raw_cell_hits;
      return unpack(*v);
    }
  }
  if (raw < raw_rows_.size() && raw_rows_[raw] != nullptr && (*raw_rows_[raw])[byte] != kUnknownCell) {
    if (profile_) ++work_.raw_cell_hits;
    return unpack((*raw_rows_[raw])[byte]);
  }
  const bool physical = raw < scan_->tokenizer().num_states();
  if (profile_) {
    ++work_.raw_cell_misses;
    if (physical) {
      ++work_.physical_raw_misses;
    } else {
      ++work_.virtual_raw_misses;
      virtual_sources_.insert(raw);
      virtual_pairs_.insert({raw, byte});
    }
  }
  if (error_.has_value()) return {};
  std::uint64_t value = pack(kDeadLexerState, false);
  const Clock::time_point start = profile_ ? Clock::now() : Clock::time_point{};
  const std::uint32_t t = scan_->tokenizer().get_transition(raw, byte);
  if (profile_) add_elapsed_ns(physical ? work_.physical_transition_ns : work_.virtual_transition_ns, start);
  if (t != lexer::NO_TRANSITION) {
    const std::optional<std::uint64_t> started = raw_start_value(t);
    if (!started) return {};
    value = *started;
  }
  if (((value >> 32) & 1) == 0 && static_cast<std::uint32_t>(value) != kDeadLexerState) {
    value = pack(promote(static_cast<std::uint32_t>(value)), false);
  }
  if (high) {
    high_raw_cells_.insert(high_key, value);
  } else {
    if (raw >= raw_rows_.size()) raw_rows_.resize(std::size_t{raw} + 1);
    if (raw_rows_[raw] == nullptr) {
      raw_rows_[raw] = std::make_unique<std::array<std::uint64_t, 256>>();
      raw_rows_[raw]->fill(kUnknownCell);
    }
    (*raw_rows_[raw])[byte] = value;
  }
  return unpack(value);
}

std::optional<std::uint64_t> FullWalkConfigTransitions::raw_start_value(std::uint32_t t) {
  const bool high = bounded_high_raw_ && t >= raw_high_memo::kFirstHighRawState;
  if (high) {
    if (const std::optional<std::uint64_t> v = high_raw_starts_.find(t)) return v;
  } else if (t < raw_starts_.size() && raw_starts_[t] != kUnknownCell) {
    return raw_starts_[t];
  }
  Clock::time_point start = profile_ ? Clock::now() : Clock::time_point{};
  Expected<std::uint32_t, std::string> id = scan_->config_for_raw_start(t);
  if (profile_) add_elapsed_ns(work_.config_for_start_ns, start);
  if (!id) {
    error_ = std::move(id).error();
    return std::nullopt;
  }
  if (profile_) start = Clock::now();
  const bool flag = scan_->config_has_finalizer(*id);
  if (profile_) add_elapsed_ns(work_.has_finalizer_ns, start);
  // The start memo keeps the scan id; the cell gets the hot one.
  const std::uint64_t value = pack(*id, flag);
  if (high) {
    high_raw_starts_.insert(t, value);
  } else {
    if (t >= raw_starts_.size()) raw_starts_.resize(std::size_t{t} + 1, kUnknownCell);
    raw_starts_[t] = value;
  }
  return value;
}

std::optional<std::uint32_t> FullWalkConfigTransitions::merge_states(std::span<const std::uint32_t> given) {
  if (given.empty()) return std::nullopt;
  if (std::all_of(given.begin(), given.end(), [&](std::uint32_t id) { return id == given[0]; })) return given[0];
  if (scan_->epsilon_free()) return std::nullopt;
  absl::InlinedVector<std::uint32_t, 8> mapped;
  for (const std::uint32_t id : given) mapped.push_back(scan_id(id));
  const std::span<const std::uint32_t> ids(mapped.data(), mapped.size());
  // A configuration narrowed to an admitted set merges only with others
  // narrowed to the same set, and the union stays narrowed.
  const std::optional<std::uint32_t> admission = scan_->config_admission(ids[0]);
  for (const std::uint32_t id : ids) {
    if (scan_->config_admission(id) != admission) return std::nullopt;
  }
  std::vector<std::uint32_t> members;
  for (const std::uint32_t id : ids) {
    if (!is_raw_config(id) && id >= scan_->config_count()) {
      record("dynamic NFA config union referenced an unknown config");
      return std::nullopt;
    }
    for (const std::uint32_t m : scan_->physical_states_for_config(id)) members.push_back(m);
  }
  if (members.empty()) return std::nullopt;
  Expected<std::uint32_t, std::string> merged = admission.has_value()
                                                    ? scan_->intern_admitted_config(std::move(members), *admission)
                                                    : scan_->intern_config(std::move(members));
  if (!merged) {
    record(std::move(merged).error());
    return std::nullopt;
  }
  if (*merged == kDeadConfig) return std::nullopt;
  // A union of one plain state takes that state's hot id, as a step would.
  return promote(*merged);
}

std::uint32_t FullWalkConfigTransitions::parser_initial_state(std::uint32_t fallback, const base::BitSet& admitted) {
  if (error_.has_value()) return fallback;
  Expected<std::optional<std::uint32_t>, std::string> narrowed = scan_->config_for_parser_admitted(0, admitted);
  if (!narrowed) {
    record(std::move(narrowed).error());
    return fallback;
  }
  if (!narrowed->has_value()) return fallback;
  // A restart state already hot is only ever reached as its hot id; one not
  // hot yet never becomes hot.
  const std::uint32_t id = **narrowed;
  if (hot_enabled_ && is_raw_config(id)) {
    if (const std::optional<std::uint8_t> h = hot_.find(id & ~kRawConfigTag)) return kHotConfigBase + *h;
    pin(id);
  }
  return id;
}

std::optional<absl::InlinedVector<std::uint32_t, 16>> FullWalkConfigTransitions::small_future_terminals(
    std::uint32_t coordinate) const {
  if (!scan_->projects()) return std::nullopt;
  const base::BitSet& future = scan_->config_future(scan_id(coordinate));
  if (future.count_ones() > 16) return std::nullopt;
  absl::InlinedVector<std::uint32_t, 16> out;
  for (const std::uint32_t t : future.to_u32_vec()) out.push_back(t);
  return out;
}

std::uint32_t FullWalkConfigTransitions::finalizer_code(std::uint32_t id) const {
  if (is_hot(id)) return kNoFinalizerCode;
  const std::span<const std::uint32_t> matched = scan_->config_matched_terminals(id);
  if (matched.empty()) return kNoFinalizerCode;
  if (matched.size() == 1 && matched[0] != kManyFinalizerCode) return matched[0];
  return kManyFinalizerCode;
}

bool FullWalkConfigTransitions::scan_future_meets(std::uint32_t scan,
                                                  absl::FunctionRef<bool(const base::BitSet&)> meets) {
  if (!meets(scan_->config_future(scan))) return false;
  std::uint32_t one = 0;
  for (const std::uint32_t state : scan_->physical_states_view(scan, one)) {
    if (!meets(scan_->tokenizer().state_futures(state))) continue;
    Expected<bool, std::string> live = scan_->tokenizer().exact_dynamic_state_has_future(state);
    if (!live) {
      record(std::move(live).error());
      return false;
    }
    if (*live) return true;
  }
  return false;
}

bool FullWalkConfigTransitions::future_contains_exact(std::uint32_t scan, std::uint32_t terminal) {
  return scan_future_meets(
      scan, [terminal](const base::BitSet& future) { return terminal < future.len() && future.contains(terminal); });
}

bool FullWalkConfigTransitions::future_contains(std::uint32_t coordinate, std::uint32_t terminal) {
  const std::uint32_t id = scan_id(coordinate);
  const std::pair<std::uint32_t, std::uint32_t> key{id, terminal};
  if (auto it = future_memo_.find(key); it != future_memo_.end()) return it->second;
  const Clock::time_point start = profile_ ? Clock::now() : Clock::time_point{};
  const bool answer = future_contains_exact(id, terminal);
  if (profile_) {
    ++work_.future_contains_calls;
    add_elapsed_ns(work_.future_contains_ns, start);
    ++future_by_terminal_[terminal];
    ++future_by_state_[key];
  }
  future_memo_.emplace(key, answer);
  return answer;
}

bool FullWalkConfigTransitions::future_intersects(std::uint32_t id, const base::BitSet& terminals) {
  const Clock::time_point start = profile_ ? Clock::now() : Clock::time_point{};
  const bool answer = future_meets(id, [&](const base::BitSet& future) { return !future.is_disjoint(terminals); });
  if (profile_) {
    ++work_.future_intersects_calls;
    add_elapsed_ns(work_.future_intersects_ns, start);
  }
  return answer;
}

bool FullWalkConfigTransitions::future_meets(std::uint32_t coordinate,
                                             absl::FunctionRef<bool(const base::BitSet&)> meets) {
  return scan_future_meets(scan_id(coordinate), meets);
}

bool FullWalkConfigTransitions::single_finalizer_continues(std::uint32_t id) {
  const Clock::time_point start = profile_ ? Clock::now() : Clock::time_point{};
  const std::uint32_t code = finalizer_code(id);
  const bool answer =
      code != kNoFinalizerCode && code != kManyFinalizerCode && future_contains_exact(scan_id(id), code);
  if (profile_) {
    ++work_.single_finalizer_continues_calls;
    add_elapsed_ns(work_.single_finalizer_continues_ns, start);
  }
  return answer;
}

std::optional<FullWalkDirectCoordinates> FullWalkConfigTransitions::direct_prune_coordinates(std::uint32_t coordinate,
                                                                                           std::uint32_t terminal) {
  const std::uint32_t id = scan_id(coordinate);
  std::uint32_t one = 0;
  for (const std::uint32_t state : scan_->physical_states_view(id, one)) {
    const base::BitSet& futures = scan_->tokenizer().state_futures(state);
    if (terminal < futures.len() && futures.contains(terminal)) return std::nullopt;
  }
  return FullWalkDirectCoordinates();
}

std::optional<std::uint32_t> FullWalkConfigTransitions::exact_raw_state(std::uint32_t id) const {
  if (is_hot(id)) return hot_.state(static_cast<std::uint8_t>(id));
  if (scan_->epsilon_free()) return id;
  if (is_raw_config(id)) return id & ~kRawConfigTag;
  return std::nullopt;
}

std::optional<artifact::DynamicMaskByteSet> FullWalkConfigTransitions::root_next_bytes(std::uint32_t raw,
                                                                                     std::uint32_t id,
                                                                                     bool filtered) const {
  if (filtered) return scan_->config_next_bytes(scan_id(id));
  const std::optional<std::uint32_t> exact = exact_raw_state(id);
  if (!exact.has_value() || *exact != raw || raw >= scan_->tokenizer().num_states()) return std::nullopt;
  return scan_->config_next_bytes(scan_id(id));
}

}  // namespace quenlor::runtime::dynamic_mask
