#include "quenlor/terminal_dwa/global_token_position.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>

#include "quenlor/invariant/debug_quote.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/env.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/first_appearance.h"
#include "quenlor/terminal_dwa/partition_settings.h"
#include "quenlor/terminal_dwa/l2p_settings.h"

namespace quenlor::terminal_dwa {

namespace global_token_position_detail {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr std::size_t kDefaultTailStart = 3;
constexpr const char* kTailStartVariable = "QUENLOR_GLOBAL_TOKEN_POSITION_TAIL_START";

using Clock = std::chrono::steady_clock;

// At p >= 1 the state's terminal sets; at every p the destinations of the
// offset's bytes.
struct PositionObservationKey {
  std::optional<base::BitSet> matched;
  std::optional<base::BitSet> possible_future;
  std::vector<std::uint32_t> destinations;

  bool operator==(const PositionObservationKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const PositionObservationKey& key) {
    for (const std::optional<base::BitSet>* set : {&key.matched, &key.possible_future}) {
      h = H::combine(std::move(h), set->has_value());
      if (*set) h = H::combine(std::move(h), **set);
    }
    return H::combine(std::move(h), key.destinations);
  }
};

bool accepting(const lexer::Tokenizer& tokenizer, std::uint32_t s) { return !tokenizer.state_finalizers(s).is_empty(); }

std::string list_text(std::span<const std::size_t> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
  return out + "]";
}

// Shortest round-trip decimals, with ".0" after whole numbers.
std::string ms_list_text(std::span<const double> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, values[i]).ptr;
    std::string text(buffer, end);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    out += (i ? ", " : "") + text;
  }
  return out + "]";
}

// ---- Packing.

struct Group {
  std::vector<std::uint32_t> members;
  std::vector<std::uint32_t> signature;  // list form: u32::MAX undefined
  std::uint64_t packed = 0;               // packed form: 0xffff undefined
  std::uint32_t representative = 0;
};

struct PackCounters {
  std::uint64_t groups = 0;
  std::uint64_t max_groups_per_block = 0;
  std::uint64_t maximal_groups = 0;
  std::uint64_t strict_restrictions = 0;
  std::uint64_t nonmaximal_extension_scans = 0;
  double group_ms = 0, maximal_ms = 0, extension_ms = 0, assign_ms = 0;
};

constexpr std::uint64_t kField = 0xffff;

std::uint64_t field(std::uint64_t packed, std::size_t i) { return (packed >> (16 * i)) & kField; }

// Whether `wide` agrees with `narrow` on every coordinate `narrow` defines.
bool extends(const Group& wide, const Group& narrow, bool packed, std::size_t k) {
  if (packed) {
    for (std::size_t i = 0; i < 4; ++i) {
      const std::uint64_t f = field(narrow.packed, i);
      if (f != kField && field(wide.packed, i) != f) return false;
    }
    return true;
  }
  for (std::size_t i = 0; i < k; ++i) {
    if (narrow.signature[i] != kNone && wide.signature[i] != narrow.signature[i]) return false;
  }
  return true;
}

void pack_block(std::span<const std::uint32_t> block, std::span<const PartialPositionPartition> partitions,
                std::span<const std::uint8_t> tail_active, bool packed, bool timed, PackCounters& counters,
                std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>& classes) {
  const std::size_t k = partitions.size();
  auto t = Clock::now();
  const auto lap = [&](double& into) {
    if (!timed) return;
    into += ms_since(t);
    t = Clock::now();
  };
  // a. Groups of equal signatures.
  std::vector<Group> groups;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> packed_index;
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> list_index;
  for (std::uint32_t s : block) {
    Group probe;
    if (packed) {
      std::uint64_t sig = ~std::uint64_t{0};
      for (std::size_t i = 1; i < k; ++i) {
        const std::uint32_t c = partitions[i].class_by_state[s];
        if (c == kNone) continue;
        QUENLOR_INVARIANT(c < partitions[i].class_count, "partial partition class out of range");
        sig = (sig & ~(kField << (16 * (i - 1)))) | (std::uint64_t{c & kField} << (16 * (i - 1)));
      }
      if (tail_active[s]) sig = (sig & ~(kField << (16 * (k - 1)))) | (std::uint64_t{s & kField} << (16 * (k - 1)));
      const auto [it, inserted] = packed_index.try_emplace(sig, static_cast<std::uint32_t>(groups.size()));
      if (inserted) {
        probe.packed = sig;
        probe.representative = s;
        groups.push_back(std::move(probe));
      }
      groups[it->second].members.push_back(s);
      continue;
    }
    std::vector<std::uint32_t> sig;
    sig.reserve(k);
    for (std::size_t i = 1; i < k; ++i) {
      const std::uint32_t c = partitions[i].class_by_state[s];
      QUENLOR_INVARIANT(c == kNone || c < partitions[i].class_count, "partial partition class out of range");
      sig.push_back(c);
    }
    sig.push_back(tail_active[s] ? s : kNone);
    const auto [it, inserted] = list_index.try_emplace(sig, static_cast<std::uint32_t>(groups.size()));
    if (inserted) {
      probe.signature = std::move(sig);
      probe.representative = s;
      groups.push_back(std::move(probe));
    }
    groups[it->second].members.push_back(s);
  }
  counters.groups += groups.size();
  counters.max_groups_per_block = std::max<std::uint64_t>(counters.max_groups_per_block, groups.size());
  lap(counters.group_ms);

  // b. Maximal groups: no other group extends them.
  std::vector<std::uint8_t> maximal(groups.size(), 1);
  bool pairwise = false;
  if (!packed) {
    for (const Group& g : groups) {
      const auto defined = std::count_if(g.signature.begin(), g.signature.end(), [](std::uint32_t c) { return c != kNone; });
      if (defined >= 9) pairwise = true;
    }
  }
  if (pairwise) {
    for (std::size_t g = 0; g < groups.size(); ++g) {
      for (std::size_t h = 0; h < groups.size() && maximal[g]; ++h) {
        if (h != g && extends(groups[h], groups[g], false, k)) maximal[g] = 0;
      }
    }
  } else {
    for (const Group& g : groups) {
      std::vector<std::size_t> defined;
      if (packed) {
        for (std::size_t i = 0; i < 4; ++i) {
          if (field(g.packed, i) != kField) defined.push_back(i);
        }
      } else {
        for (std::size_t i = 0; i < k; ++i) {
          if (g.signature[i] != kNone) defined.push_back(i);
        }
      }
      for (std::uint64_t m = 1; m < (std::uint64_t{1} << defined.size()); ++m) {
        ++counters.strict_restrictions;
        if (packed) {
          std::uint64_t r = g.packed;
          for (std::size_t bit = 0; bit < defined.size(); ++bit) {
            if ((m >> bit) & 1) r |= kField << (16 * defined[bit]);
          }
          if (const auto it = packed_index.find(r); it != packed_index.end()) maximal[it->second] = 0;
        } else {
          std::vector<std::uint32_t> r = g.signature;
          for (std::size_t bit = 0; bit < defined.size(); ++bit) {
            if ((m >> bit) & 1) r[defined[bit]] = kNone;
          }
          if (const auto it = list_index.find(r); it != list_index.end()) maximal[it->second] = 0;
        }
      }
    }
  }
  std::vector<std::uint32_t> maximal_order;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (maximal[g]) maximal_order.push_back(static_cast<std::uint32_t>(g));
  }
  std::sort(maximal_order.begin(), maximal_order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return groups[a].representative < groups[b].representative; });
  counters.maximal_groups += maximal_order.size();
  lap(counters.maximal_ms);

  // c. Each group's extension: the first maximal group that extends it.
  std::vector<std::uint32_t> extension(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (!pairwise && maximal[g]) {
      extension[g] = static_cast<std::uint32_t>(g);
      continue;
    }
    if (!pairwise) ++counters.nonmaximal_extension_scans;
    const auto found = std::find_if(maximal_order.begin(), maximal_order.end(),
                                    [&](std::uint32_t m) { return extends(groups[m], groups[g], packed, k); });
    QUENLOR_INVARIANT(found != maximal_order.end(), "every partial signature must have a maximal extension");
    extension[g] = *found;
  }
  lap(counters.extension_ms);

  // d. One class per maximal group, gathering the groups it extends.
  std::vector<std::size_t> class_at(groups.size());
  for (std::uint32_t m : maximal_order) {
    class_at[m] = classes.size();
    classes.emplace_back(groups[m].representative, std::vector<std::uint32_t>());
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    auto& members = classes[class_at[extension[g]]].second;
    members.insert(members.end(), groups[g].members.begin(), groups[g].members.end());
  }
  lap(counters.assign_ms);
}

artifact::ManyToOneIdMap pack_partial_partitions(std::span<const PartialPositionPartition> partitions,
                                                 std::span<const std::uint8_t> tail_active, bool force_list) {
  const bool timed = profile_l2p_timing();
  const auto start = Clock::now();
  QUENLOR_INVARIANT(!partitions.empty(), "position-one partition must exist");
  const PartialPositionPartition& first = partitions[0];
  const std::size_t n = first.class_by_state.size();
  QUENLOR_INVARIANT(tail_active.size() == n, "tail-active flags must cover every raw state");
  for (std::uint32_t c : first.class_by_state) {
    QUENLOR_INVARIANT(c != kNone && c < first.class_count, "every raw state must have a first-position class");
  }
  for (const PartialPositionPartition& p : partitions) {
    QUENLOR_INVARIANT(p.class_by_state.size() == n, "partial partitions must cover every raw state");
  }
  const std::size_t k = partitions.size();
  bool packed = !force_list && k <= 4 && n <= 65534;
  for (std::size_t i = 1; i < k && packed; ++i) packed = partitions[i].class_count <= 0xfffe;

  std::vector<std::vector<std::uint32_t>> blocks(first.class_count);
  for (std::uint32_t s = 0; s < n; ++s) blocks[first.class_by_state[s]].push_back(s);
  PackCounters counters;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> classes;
  for (const std::vector<std::uint32_t>& block : blocks) {
    if (block.empty()) continue;
    if (block.size() == 1) {
      classes.emplace_back(block[0], block);
      ++counters.groups;
      ++counters.maximal_groups;
      counters.max_groups_per_block = std::max<std::uint64_t>(counters.max_groups_per_block, 1);
      continue;
    }
    pack_block(block, partitions, tail_active, packed, timed, counters, classes);
  }

  const auto finalize_start = Clock::now();
  std::sort(classes.begin(), classes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  artifact::ManyToOneIdMap map;
  map.original_to_internal.assign(n, kNone);
  for (std::size_t i = 0; i < classes.size(); ++i) {
    auto& [representative, members] = classes[i];
    std::sort(members.begin(), members.end());
    map.representative_original_ids.push_back(representative);
    for (std::uint32_t s : members) map.original_to_internal[s] = static_cast<std::uint32_t>(i);
    map.internal_to_originals.push_back(std::move(members));
  }
  if (timed) {
    std::fprintf(stderr,
                 "[quenlor/profile][global_token_position_pack] states=%zu first_classes=%zu later_coordinates=%zu "
                 "groups=%llu max_groups_per_block=%llu maximal_groups=%llu strict_restrictions=%llu "
                 "nonmaximal_extension_scans=%llu group_ms=%.3f maximal_ms=%.3f extension_ms=%.3f assign_ms=%.3f "
                 "finalize_ms=%.3f total_ms=%.3f\n",
                 n, first.class_count, k, static_cast<unsigned long long>(counters.groups),
                 static_cast<unsigned long long>(counters.max_groups_per_block),
                 static_cast<unsigned long long>(counters.maximal_groups),
                 static_cast<unsigned long long>(counters.strict_restrictions),
                 static_cast<unsigned long long>(counters.nonmaximal_extension_scans), counters.group_ms,
                 counters.maximal_ms, counters.extension_ms, counters.assign_ms, ms_since(finalize_start),
                 ms_since(start));
  }
  return map;
}

}  // namespace global_token_position_detail

std::size_t configured_tail_start_position() { return configured_tail_start_position(L2pSettings::read()); }

std::size_t configured_tail_start_position(const L2pSettings& settings) {
  namespace d = global_token_position_detail;
  const std::optional<std::string>& text = settings.global_token_position_tail_start_text;
  if (!text) return d::kDefaultTailStart;
  if (!env::is_valid_utf8(*text)) {
    fail_internal_invariant(std::string(d::kTailStartVariable) + " must be valid UTF-8");
  }
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t value = 0;
  bool parsed = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (parsed) {
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    parsed = error == std::errc() && end == digits.data() + digits.size();
  }
  if (!parsed || value < d::kDefaultTailStart) {
    fail_internal_invariant(std::string(d::kTailStartVariable) + " must be at least 3; got " + debug_quote(*text));
  }
  return static_cast<std::size_t>(value);
}

std::vector<std::uint8_t> selected_bytes(const std::array<bool, 256>& flags) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t b = 0; b < 256; ++b) {
    if (flags[b]) out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

PositionByteSets position_byte_sets(const vocab::Vocab& vocab, std::size_t tail_start) {
  const std::size_t longest = vocab.max_token_byte_len();
  const std::size_t rows =
      std::min(longest == std::numeric_limits<std::size_t>::max() ? longest : longest + 1, tail_start);
  std::vector<std::array<bool, 256>> flags(rows);
  std::array<bool, 256> tail{};
  vocab.for_each([&](vocab::TokenId, std::string_view bytes) {
    for (std::size_t j = 0; j < bytes.size(); ++j) {
      const auto b = static_cast<std::uint8_t>(bytes[j]);
      if (j < tail_start) {
        flags[j][b] = true;
      } else {
        tail[b] = true;
      }
    }
  });
  PositionByteSets out;
  for (const auto& row : flags) out.positions.push_back(selected_bytes(row));
  out.tail = selected_bytes(tail);
  return out;
}

namespace global_token_position_detail {

// The partition of the active states by what `observe(s, key)` records of
// each (`key` has room for one destination per byte), classes numbered in
// order of first appearance along ascending states.
template <typename Observe>
PartialPositionPartition partition_by_observation(std::uint32_t n, std::span<const std::uint8_t> active,
                                                  std::size_t byte_count, std::size_t position, Observe&& observe) {
  PartialPositionPartition out;
  out.position = position;
  out.byte_count = byte_count;
  out.class_by_state.assign(n, kNone);
  FirstAppearance<PositionObservationKey> classes;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (!active[s]) continue;
    ++out.active_state_count;
    PositionObservationKey key;
    key.destinations.reserve(byte_count);
    observe(s, key);
    out.class_by_state[s] = classes.id_of(std::move(key));
  }
  out.class_count = classes.size();
  return out;
}

}  // namespace global_token_position_detail

PartialPositionPartition partial_position_partition(const lexer::Tokenizer& tokenizer,
                                                    std::span<const std::uint8_t> active,
                                                    std::span<const std::uint8_t> bytes, std::size_t position) {
  namespace d = global_token_position_detail;
  return d::partition_by_observation(
      tokenizer.num_states(), active, bytes.size(), position, [&](std::uint32_t s, d::PositionObservationKey& key) {
        if (position > 0) {
          key.matched = tokenizer.state_finalizers(s);
          key.possible_future = tokenizer.state_futures(s);
        }
        for (std::uint8_t b : bytes) key.destinations.push_back(tokenizer.get_transition(s, b));
      });
}

NfaTokenPositionView::NfaTokenPositionView(const lexer::Tokenizer& tokenizer) : tokenizer_(tokenizer) {
  const std::uint32_t n = tokenizer.num_states();
  singleton_config_ids_.assign(n, global_token_position_detail::kNone);
  state_config_ids_.reserve(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    state_config_ids_.push_back(intern_config(tokenizer.execute_from_state_end_only(std::string_view(), s)));
  }
}

std::uint32_t NfaTokenPositionView::intern_config(lexer::StateList config) {
  const auto next = static_cast<std::uint32_t>(configs_.size());
  if (config.size() == 1) {
    QUENLOR_INVARIANT(config[0] < singleton_config_ids_.size(), "configuration state out of range");
    std::uint32_t& id = singleton_config_ids_[config[0]];
    if (id != global_token_position_detail::kNone) return id;
    id = next;
    configs_.push_back(std::move(config));
    return next;
  }
  const auto [it, inserted] = config_ids_.try_emplace(std::vector<std::uint32_t>(config.begin(), config.end()), next);
  if (inserted) configs_.push_back(std::move(config));
  return it->second;
}

const lexer::StateList& NfaTokenPositionView::config(std::uint32_t c) const {
  QUENLOR_INVARIANT(c < configs_.size(), "configuration id out of range");
  return configs_[c];
}

std::uint32_t NfaTokenPositionView::step_without_cache_lookup(std::uint32_t c, std::uint8_t b) {
  lexer::StateList reached = tokenizer_.step_all(config(c), b);
  if (reached.empty()) return global_token_position_detail::kNone;
  const std::uint32_t id = intern_config(std::move(reached));
  step_cache_[(std::uint64_t{c} << 8) | b] = id;
  return id;
}

std::uint32_t NfaTokenPositionView::step(std::uint32_t c, std::uint8_t b) {
  if (const auto it = step_cache_.find((std::uint64_t{c} << 8) | b); it != step_cache_.end()) return it->second;
  return step_without_cache_lookup(c, b);
}

std::pair<base::BitSet, base::BitSet> NfaTokenPositionView::output_pair(std::uint32_t c) const {
  const std::uint64_t capacity = tokenizer_.num_states() > 0 ? tokenizer_.state_finalizers(0).len() : 0;
  std::pair<base::BitSet, base::BitSet> out{base::BitSet(capacity), base::BitSet(capacity)};
  for (std::uint32_t s : config(c)) {
    out.first.union_with(tokenizer_.matched_terminal_bitset(s));
    out.second.union_with(tokenizer_.possible_future_terminals(s));
  }
  return out;
}

bool NfaTokenPositionView::accepting(std::uint32_t c) const {
  const lexer::StateList& states = config(c);
  return std::any_of(states.begin(), states.end(),
                     [&](std::uint32_t s) { return global_token_position_detail::accepting(tokenizer_, s); });
}

PartialPositionPartition nfa_partial_position_partition(NfaTokenPositionView& view,
                                                        const lexer::Tokenizer& tokenizer,
                                                        std::span<const std::uint8_t> active,
                                                        std::span<const std::uint8_t> bytes, std::size_t position,
                                                        std::vector<std::uint8_t>& next_active) {
  namespace d = global_token_position_detail;
  const std::uint32_t n = tokenizer.num_states();
  next_active.assign(n, 0);
  bool reached_accepting = false;
  PartialPositionPartition out = d::partition_by_observation(
      n, active, bytes.size(), position, [&](std::uint32_t s, d::PositionObservationKey& key) {
        const std::uint32_t c = view.state_config(s);
        if (position > 0) {
          auto [matched, future] = view.output_pair(c);
          key.matched = std::move(matched);
          key.possible_future = std::move(future);
        }
        for (std::uint8_t b : bytes) {
          // The cached step: the same result as the plain one, computed once.
          const std::uint32_t t = view.step(c, b);
          key.destinations.push_back(t);
          if (t == d::kNone) continue;
          for (std::uint32_t m : view.config(t)) next_active[m] = 1;
          reached_accepting = reached_accepting || view.accepting(t);
        }
      });
  if (reached_accepting) {
    for (std::uint32_t r : tokenizer.deterministic_reset_states()) {
      for (std::uint32_t m : view.config(view.state_config(r))) next_active[m] = 1;
    }
  }
  return out;
}

namespace global_token_position_detail {

// The seeds closed under `expand(s, add)`, which hands every state s leads
// to (by a tail byte, or to the resets after accepting) to `add`. The set
// reached does not depend on the work order.
template <typename Expand>
std::vector<std::uint8_t> tail_closure(std::uint32_t n, std::span<const std::uint8_t> seeds, Expand&& expand) {
  QUENLOR_INVARIANT(seeds.size() == n, "tail seeds must cover every raw state");
  std::vector<std::uint8_t> result(seeds.begin(), seeds.end());
  std::vector<std::uint32_t> work;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (seeds[s]) work.push_back(s);
  }
  const auto add = [&](std::uint32_t t) {
    if (t == kNone || result[t]) return;
    result[t] = 1;
    work.push_back(t);
  };
  while (!work.empty()) {
    const std::uint32_t s = work.back();
    work.pop_back();
    expand(s, add);
  }
  return result;
}

}  // namespace global_token_position_detail

std::vector<std::uint8_t> tail_active_states_with_flat_trans(const lexer::Tokenizer& tokenizer,
                                                             std::optional<std::span<const std::uint32_t>> flat,
                                                             std::span<const std::uint8_t> seeds,
                                                             std::span<const std::uint8_t> tail_bytes) {
  namespace d = global_token_position_detail;
  const lexer::StateList resets = tokenizer.deterministic_reset_states();
  return d::tail_closure(tokenizer.num_states(), seeds, [&](std::uint32_t s, const auto& add) {
    if (d::accepting(tokenizer, s)) {
      for (std::uint32_t r : resets) add(r);
    }
    for (std::uint8_t b : tail_bytes) add(flat ? (*flat)[std::size_t{s} * 256 + b] : tokenizer.get_transition(s, b));
  });
}

std::vector<std::uint8_t> nfa_tail_active_states(NfaTokenPositionView& view, const lexer::Tokenizer& tokenizer,
                                                 std::span<const std::uint8_t> seeds,
                                                 std::span<const std::uint8_t> tail_bytes) {
  namespace d = global_token_position_detail;
  const lexer::StateList resets = tokenizer.deterministic_reset_states();
  return d::tail_closure(tokenizer.num_states(), seeds, [&](std::uint32_t h, const auto& add) {
    const auto add_config = [&](std::uint32_t c) {
      for (std::uint32_t m : view.config(c)) add(m);
    };
    const std::uint32_t c = view.state_config(h);
    if (view.accepting(c)) {
      for (std::uint32_t r : resets) add_config(view.state_config(r));
    }
    for (std::uint8_t b : tail_bytes) {
      const std::uint32_t t = view.step(c, b);
      if (t != d::kNone) add_config(t);
    }
  });
}

artifact::ManyToOneIdMap pack_partial_partitions_impl(std::span<const PartialPositionPartition> partitions,
                                                      std::span<const std::uint8_t> tail_active) {
  return global_token_position_detail::pack_partial_partitions(partitions, tail_active, false);
}

std::optional<GlobalTokenPositionEquivalence> compute_global_token_position_map_with_tail_start_and_flat_trans(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, std::size_t tail_start,
    std::optional<std::span<const std::uint32_t>> flat) {
  namespace d = global_token_position_detail;
  const auto start = d::Clock::now();
  bool empty_token = false;
  vocab.for_each([&](vocab::TokenId, std::string_view bytes) { empty_token = empty_token || bytes.empty(); });
  if (empty_token) return std::nullopt;
  const PositionByteSets bytes = position_byte_sets(vocab, tail_start);
  if (bytes.positions.empty() || bytes.positions[0].empty()) return std::nullopt;
  const std::uint32_t n = tokenizer.num_states();
  const bool epsilon = tokenizer.has_epsilon_transitions();
  if (flat && (epsilon || flat->size() != std::size_t{n} * 256)) flat.reset();
  std::vector<std::uint8_t> active(n, 1);
  const bool timed = profile_l2p_timing();
  std::optional<NfaTokenPositionView> view;
  double view_ms = 0;
  if (epsilon) {
    const auto view_start = d::Clock::now();
    view.emplace(tokenizer);
    if (timed) view_ms = ms_since(view_start);
  }
  const lexer::StateList resets = tokenizer.deterministic_reset_states();
  std::vector<PartialPositionPartition> partitions;
  std::vector<double> partition_ms, advance_ms;
  for (std::size_t p = 0; p < bytes.positions.size(); ++p) {
    const std::vector<std::uint8_t>& row = bytes.positions[p];
    QUENLOR_INVARIANT(active.size() == n, "token-position active set must cover every raw state");
    auto t = d::Clock::now();
    if (view) {
      std::vector<std::uint8_t> next;
      partitions.push_back(nfa_partial_position_partition(*view, tokenizer, active, row, p, next));
      partition_ms.push_back(ms_since(t));
      advance_ms.push_back(0.0);
      active = std::move(next);
      continue;
    }
    partitions.push_back(partial_position_partition(tokenizer, active, row, p));
    partition_ms.push_back(ms_since(t));
    t = d::Clock::now();
    std::vector<std::uint8_t> next(n, 0);
    bool reached_accepting = false;
    for (std::uint32_t s = 0; s < n; ++s) {
      if (!active[s]) continue;
      for (std::uint8_t b : row) {
        const std::uint32_t target = flat ? (*flat)[std::size_t{s} * 256 + b] : tokenizer.get_transition(s, b);
        if (target == d::kNone) continue;
        next[target] = 1;
        reached_accepting = reached_accepting || d::accepting(tokenizer, target);
      }
    }
    if (reached_accepting) {
      for (std::uint32_t r : resets) next[r] = 1;
    }
    active = std::move(next);
    advance_ms.push_back(ms_since(t));
  }
  const auto tail_start_time = d::Clock::now();
  const std::vector<std::uint8_t> tail =
      view ? nfa_tail_active_states(*view, tokenizer, active, bytes.tail)
           : tail_active_states_with_flat_trans(tokenizer, flat, active, bytes.tail);
  const double tail_ms = ms_since(tail_start_time);
  const auto pack_start = d::Clock::now();
  GlobalTokenPositionEquivalence out;
  out.state_map = pack_partial_partitions_impl(partitions, tail);
  const double pack_ms = ms_since(pack_start);
  GlobalTokenPositionEquivalenceProfile& profile = out.profile;
  for (const PartialPositionPartition& p : partitions) {
    profile.position_bytes.push_back(p.byte_count);
    profile.position_active_states.push_back(p.active_state_count);
    profile.position_classes.push_back(p.class_count);
  }
  profile.tail_start = tail_start;
  profile.tail_bytes = bytes.tail.size();
  profile.tail_active_states = static_cast<std::size_t>(std::count(tail.begin(), tail.end(), 1));
  profile.classes = out.state_map.num_classes();
  profile.build_ms = ms_since(start);
  profile.total_ms = profile.build_ms;
  if (timed) {
    std::fprintf(stderr,
                 "[quenlor/profile][global_token_position_phases] position_bytes=%s position_active_states=%s "
                 "position_classes=%s nfa_view_init_ms=%.3f position_partition_ms=%s position_advance_ms=%s "
                 "tail_ms=%.3f pack_ms=%.3f\n",
                 d::list_text(profile.position_bytes).c_str(), d::list_text(profile.position_active_states).c_str(),
                 d::list_text(profile.position_classes).c_str(), view_ms, d::ms_list_text(partition_ms).c_str(),
                 d::ms_list_text(advance_ms).c_str(), tail_ms, pack_ms);
  }
  return out;
}

std::optional<GlobalTokenPositionStateViews> compute_global_token_position_state_views(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, std::optional<std::span<const std::uint32_t>> flat) {
  return compute_global_token_position_state_views(tokenizer, vocab, flat, L2pSettings::read());
}

std::optional<GlobalTokenPositionStateViews> compute_global_token_position_state_views(
    const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab, std::optional<std::span<const std::uint32_t>> flat,
    const L2pSettings& settings) {
  namespace d = global_token_position_detail;
  const auto start = d::Clock::now();
  const std::uint32_t n = tokenizer.num_states();
  const std::size_t tail_start = configured_tail_start_position(settings);
  std::optional<GlobalTokenPositionEquivalence> computed =
      compute_global_token_position_map_with_tail_start_and_flat_trans(tokenizer, vocab, tail_start, flat);
  if (!computed) return std::nullopt;
  artifact::ManyToOneIdMap copy = computed->state_map;
  GlobalTokenPositionStateViews views{
      artifact::GlobalScannerStateQuotient::from_total_raw_state_map(std::move(computed->state_map), n),
      std::move(copy), std::move(computed->profile)};
  views.profile.total_ms = ms_since(start);
  if (profile_l2p_timing()) {
    const GlobalTokenPositionEquivalenceProfile& p = views.profile;
    std::fprintf(stderr,
                 "[quenlor/profile][global_token_position_quotient] raw_states=%u tail_start=%zu position_bytes=%s "
                 "position_active_states=%s position_classes=%s tail_bytes=%zu tail_active_states=%zu classes=%zu "
                 "build_ms=%.3f total_ms=%.3f\n",
                 n, p.tail_start, d::list_text(p.position_bytes).c_str(), d::list_text(p.position_active_states).c_str(),
                 d::list_text(p.position_classes).c_str(), p.tail_bytes, p.tail_active_states, p.classes, p.build_ms,
                 p.total_ms);
  }
  return views;
}

}  // namespace quenlor::terminal_dwa
