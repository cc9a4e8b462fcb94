// Byte classes, shared bases and the analysis DFA of one tokenizer view.
//
// Byte classes are the sets of bytes with equal transition columns: columns
// are hashed (h = h * kColumnHashBase + target over the states) and only
// bytes of equal hash are compared entry by entry, nearest first. Over a
// relevant byte set the other bytes share the reserved class 0. A DFA built
// over a usable base takes the base's class-major table by reference, so
// every filter of one view shares one table.
#include "quenlor/terminal_dwa/vocab_equivalence/analysis_dfa.h"

#include <algorithm>
#include <numeric>

#include "quenlor/fork_safe/mutex.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/flat_transition_cache.h"

namespace quenlor::terminal_dwa::vocab_equiv {
namespace {

using Classes = std::array<std::uint8_t, 256>;

std::uint32_t flat_target(const std::vector<std::uint32_t>& flat, std::size_t s, std::size_t b) {
  return flat[s * 256 + b];
}

// Classes over the relevant `bytes` by column hashes, numbered from 1 (class
// 0 is reserved for the other bytes); targets are hashed plus one. The
// columns are first copied out in one pass over the rows: read in place, a
// column strides a whole row (1 KiB) per state, and the hashes and the
// comparisons read every column of a view of thousands of states.
Classes relevant_classes_by_columns(const std::vector<std::uint32_t>& flat, std::size_t n,
                                    const std::vector<std::uint8_t>& bytes) {
  constexpr std::uint64_t offset = 1;
  const std::size_t k = bytes.size();
  std::vector<std::uint32_t> columns(k * n);
  for (std::size_t s = 0; s < n; ++s) {
    for (std::size_t i = 0; i < k; ++i) columns[i * n + s] = flat_target(flat, s, bytes[i]);
  }
  std::array<std::size_t, 256> slot{};
  std::array<std::uint64_t, 256> hashes{};
  for (std::size_t i = 0; i < k; ++i) {
    slot[bytes[i]] = i;
    std::uint64_t h = 0;
    for (std::size_t s = 0; s < n; ++s) h = h * kColumnHashBase + (std::uint64_t{columns[i * n + s]} + offset);
    hashes[bytes[i]] = h;
  }
  std::vector<std::uint8_t> order = bytes;
  std::sort(order.begin(), order.end(), [&](std::uint8_t a, std::uint8_t b) {
    return hashes[a] != hashes[b] ? hashes[a] < hashes[b] : a < b;
  });
  const auto same_column = [&](std::uint8_t a, std::uint8_t b) {
    const std::uint32_t* const x = columns.data() + slot[a] * n;
    return std::equal(x, x + n, columns.data() + slot[b] * n);
  };
  return number_equal_columns(order, hashes, same_column, 1);
}

std::vector<base::U8Set> self_loops_over(const std::vector<std::uint32_t>& flat, std::size_t n,
                                          const std::vector<std::uint8_t>& bytes) {
  std::vector<base::U8Set> loops(n);
  for (std::size_t s = 0; s < n; ++s) {
    for (std::uint8_t b : bytes) {
      if (flat_target(flat, s, b) == s) loops[s].insert(b);
    }
  }
  return loops;
}

std::vector<std::uint8_t> all_bytes() {
  std::vector<std::uint8_t> bytes(256);
  std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
  return bytes;
}

std::uint64_t count_classes(const Classes& classes) {
  return std::uint64_t{*std::max_element(classes.begin(), classes.end())} + 1;
}

SharedVocabDfaBase base_from(const TokenizerView& view, const Classes& classes, std::vector<base::U8Set> loops) {
  SharedVocabDfaBase base;
  base.byte_to_class = classes;
  base.num_classes = count_classes(classes);
  base.representatives = class_representatives(classes, base.num_classes);
  base.self_loops = std::make_shared<const std::vector<base::U8Set>>(std::move(loops));
  base.flat_transitions = view.flat_trans ? view.flat_trans : std::make_shared<const std::vector<std::uint32_t>>();
  base.dead_code = signature_hash({0});
  return base;
}

Classes identity_classes(const std::vector<std::uint8_t>& relevant) {
  Classes classes{};
  for (std::size_t i = 0; i < relevant.size(); ++i) classes[relevant[i]] = static_cast<std::uint8_t>(i + 1);
  return classes;
}

GroupList filtered(const std::vector<std::size_t>& ids, const std::optional<std::vector<bool>>& filter) {
  GroupList out;
  for (std::size_t g : ids) {
    if (!filter || (g < filter->size() && (*filter)[g])) out.push_back(g);
  }
  return out;
}

bool base_usable(const SharedVocabDfaBase& base, const TokenizerView& view) {
  const std::size_t n = view.states.size();
  if (!base.self_loops || base.self_loops->size() != n) return false;
  const std::size_t length = view.flat_trans ? view.flat_trans->size() : 0;
  if (base.flat_transitions->empty()) {
    if (!base.by_state_class.is_filled()) return false;
    return base.by_state_class.get_or_init([] { return SharedU32Table(); })->size() == base.num_classes * n;
  }
  if (base.flat_transitions->size() != length) return false;
  return base.flat_transitions == view.flat_trans || *base.flat_transitions == *view.flat_trans;
}

}  // namespace

std::vector<std::uint8_t> flagged_bytes(const std::array<bool, 256>& flags) {
  std::vector<std::uint8_t> bytes;
  for (int b = 0; b < 256; ++b) {
    if (flags[b]) bytes.push_back(static_cast<std::uint8_t>(b));
  }
  return bytes;
}

std::uint64_t signature_hash(std::initializer_list<std::uint64_t> words) {
  SignatureHasher h;
  for (std::uint64_t w : words) h.write(w);
  return h.finish();
}

std::uint64_t dfa_num_groups(std::span<const FlatDfaState> states) {
  std::uint64_t n = 0;
  for (const FlatDfaState& s : states) {
    for (std::size_t g : s.finalizers) n = std::max<std::uint64_t>(n, g + 1);
    for (std::size_t g : s.possible_future_group_ids) n = std::max<std::uint64_t>(n, g + 1);
  }
  return n;
}

SharedClassRepresentatives class_representatives(const Classes& byte_to_class, std::uint64_t num_classes) {
  std::vector<std::uint8_t> reps(num_classes, 0);
  std::vector<bool> seen(num_classes, false);
  for (int b = 0; b < 256; ++b) {
    const std::uint8_t c = byte_to_class[b];
    QUENLOR_INVARIANT(c < num_classes, "byte class beyond the class count");
    if (!seen[c]) {
      seen[c] = true;
      reps[c] = static_cast<std::uint8_t>(b);
    }
  }
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(reps));
}

std::pair<Classes, std::vector<base::U8Set>> compute_byte_classes_and_self_loops(const TokenizerView& view) {
  const std::size_t n = view.states.size();
  static const std::vector<std::uint32_t> kEmpty;
  const std::vector<std::uint32_t>& flat = view.flat_trans ? *view.flat_trans : kEmpty;
  return {compute_byte_classes(view), self_loops_over(flat, n, all_bytes())};
}

SharedVocabDfaBase SharedVocabDfaBase::build_from_dfa(const TokenizerView& view) {
  auto [classes, loops] = compute_byte_classes_and_self_loops(view);
  return base_from(view, classes, std::move(loops));
}

SharedVocabDfaBase SharedVocabDfaBase::build_from_dfa_relevant(const TokenizerView& view,
                                                               const std::array<bool, 256>& relevant) {
  const std::vector<std::uint8_t> bytes = flagged_bytes(relevant);
  if (bytes.size() == 256) return build_from_dfa(view);
  const std::size_t n = view.states.size();
  static const std::vector<std::uint32_t> kEmpty;
  const std::vector<std::uint32_t>& flat = view.flat_trans ? *view.flat_trans : kEmpty;
  return base_from(view, relevant_classes_by_columns(flat, n, bytes), self_loops_over(flat, n, bytes));
}

std::optional<SharedVocabDfaBase> SharedVocabDfaBase::build_from_dfa_for_relevant_bytes(
    const TokenizerView& view, const std::array<bool, 256>& relevant) {
  const std::vector<std::uint8_t> bytes = flagged_bytes(relevant);
  if (bytes.size() >= 255) return std::nullopt;
  static const std::vector<std::uint32_t> kEmpty;
  const std::vector<std::uint32_t>& flat = view.flat_trans ? *view.flat_trans : kEmpty;
  SharedVocabDfaBase base = base_from(view, identity_classes(bytes), self_loops_over(flat, view.states.size(), bytes));
  base.num_classes = bytes.size() + 1;
  base.representatives = class_representatives(base.byte_to_class, base.num_classes);
  return base;
}

std::optional<SharedVocabDfaBase> SharedVocabDfaBase::build_from_raw_quotient_for_relevant_bytes(
    const SharedU32Table& raw_transitions, const RawStateQuotient& quotient, const std::array<bool, 256>& relevant,
    const std::vector<bool>* removed) {
  const std::vector<std::uint8_t> bytes = flagged_bytes(relevant);
  if (bytes.size() > 254 || !raw_transitions) return std::nullopt;
  const std::vector<std::uint32_t>& raw = *raw_transitions;
  if (raw.size() != quotient.raw_state_count * 256) return std::nullopt;
  const std::uint64_t q_count = quotient.quotient_state_count;
  if (removed != nullptr && removed->size() != q_count) return std::nullopt;
  if (quotient.representatives.size() < q_count) return std::nullopt;
  SharedVocabDfaBase base;
  base.byte_to_class = identity_classes(bytes);
  base.num_classes = bytes.size() + 1;
  base.representatives = class_representatives(base.byte_to_class, base.num_classes);
  const std::uint64_t k = base.num_classes;
  const auto is_removed = [&](std::uint64_t q) { return removed != nullptr && (*removed)[q]; };
  const auto quotient_of = [&](std::uint32_t raw_state) -> std::uint32_t {
    return raw_state < quotient.raw_to_quotient.size() ? quotient.raw_to_quotient[raw_state] : kNoTarget;
  };
  std::vector<std::uint32_t> by_state(q_count * k, kNoTarget);
  std::vector<base::U8Set> loops(q_count);
  for (std::uint64_t q = 0; q < q_count; ++q) {
    const std::uint32_t r = quotient.representatives[q];
    if (r >= quotient.raw_state_count) return std::nullopt;
    if (is_removed(q)) continue;
    for (std::uint64_t c = 0; c < k; ++c) {
      const std::uint32_t t = raw[std::size_t{r} * 256 + (*base.representatives)[c]];
      if (t == kNoTarget) continue;
      const std::uint32_t tq = quotient_of(t);
      if (tq == kNoTarget || tq >= q_count || is_removed(tq)) continue;
      by_state[q * k + c] = tq;
    }
    for (std::uint8_t b : bytes) {
      const std::uint32_t t = raw[std::size_t{r} * 256 + b];
      if (t != kNoTarget && quotient_of(t) == q) loops[q].insert(b);
    }
  }
  std::vector<std::uint32_t> by_class(q_count * k, kNoTarget);
  for (std::uint64_t q = 0; q < q_count; ++q) {
    for (std::uint64_t c = 0; c < k; ++c) by_class[c * q_count + q] = by_state[q * k + c];
  }
  auto state_major = std::make_shared<const std::vector<std::uint32_t>>(std::move(by_state));
  auto class_major = std::make_shared<const std::vector<std::uint32_t>>(std::move(by_class));
  base.by_state_class.get_or_init([&] { return SharedU32Table(state_major); });
  base.by_class.get_or_init([&] { return SharedU32Table(class_major); });
  base.self_loops = std::make_shared<const std::vector<base::U8Set>>(std::move(loops));
  base.flat_transitions = std::make_shared<const std::vector<std::uint32_t>>();
  base.dead_code = signature_hash({0});
  return base;
}

SharedU32Table SharedVocabDfaBase::build_layout(bool class_major) const {
  const std::vector<std::uint32_t>& flat = *flat_transitions;
  const std::size_t n = flat.size() / 256;
  std::vector<std::uint32_t> table(n * num_classes, kNoTarget);
  for (std::size_t s = 0; s < n; ++s) {
    for (std::uint64_t c = 0; c < num_classes; ++c) {
      const std::uint32_t t = flat[s * 256 + (*representatives)[c]];
      table[class_major ? c * n + s : s * num_classes + c] = t;
    }
  }
  return std::make_shared<const std::vector<std::uint32_t>>(std::move(table));
}

SharedU32Table SharedVocabDfaBase::transitions_by_class_arc() const {
  return by_class.get_or_init([&] { return build_layout(true); });
}

SharedU32Table SharedVocabDfaBase::transitions_by_state_class() const {
  return by_state_class.get_or_init([&] { return build_layout(false); });
}

std::uint64_t Dfa::num_classes() const {
  return std::uint64_t{*std::max_element(byte_to_class.begin(), byte_to_class.end())} + 1;
}

std::uint64_t Dfa::completion_with_disallowed(std::uint64_t state, const base::BitSet* disallowed) const {
  if (state >= num_states) return dead_code;
  if (disallowed == nullptr || disallowed->is_empty()) return state_codes[state];
  SignatureHasher inner;
  inner.write(1);
  std::uint64_t kept = 0;
  for (std::uint64_t g : future_groups[state]) kept += disallowed->contains(g) ? 0 : 1;
  inner.write(kept);
  for (std::uint64_t g : future_groups[state]) {
    if (!disallowed->contains(g)) inner.write(g);
  }
  return signature_hash({2, inner.finish()});
}

Dfa build_dfa_with_group_filter(const TokenizerView& view, const DisallowedFollows& disallowed,
                                const std::optional<Classes>& class_hint,
                                const std::optional<std::vector<bool>>& group_filter,
                                const SharedVocabDfaBaseCell* shared_base) {
  const std::size_t n = view.states.size();
  if (n >= (std::uint64_t{1} << 32)) fail_internal_invariant("DFA too large");
  const SharedVocabDfaBase* base = nullptr;
  if (shared_base != nullptr) {
    base = shared_base->get_or_init([&] { return std::make_shared<SharedVocabDfaBase>(
                                              SharedVocabDfaBase::build_from_dfa(view)); }).get();
  }
  Dfa dfa;
  dfa.num_groups = dfa_num_groups(view.states);
  dfa.groups.reserve(n);
  dfa.future_groups.reserve(n);
  for (const FlatDfaState& s : view.states) {
    dfa.groups.push_back(filtered(s.finalizers, group_filter));
    dfa.matches.push_back(dfa.groups.back().empty() ? 0 : 1);
    GroupList future = filtered(s.possible_future_group_ids, group_filter);
    dfa.no_future.push_back(future.empty() ? 1 : 0);
    SignatureHasher h;
    h.write(1);
    h.write(future.size());
    for (std::uint64_t g : future) h.write(g);
    dfa.state_codes.push_back(h.finish());
    dfa.future_groups.push_back(std::move(future));
  }
  if (base != nullptr && base_usable(*base, view)) {
    dfa.byte_to_class = class_hint ? *class_hint : base->byte_to_class;
    dfa.transitions_by_class = base->transitions_by_class_arc();
    dfa.self_loops = base->self_loops;
    dfa.dead_code = base->dead_code;
  } else {
    static const std::vector<std::uint32_t> kEmpty;
    const std::vector<std::uint32_t>& flat = view.flat_trans ? *view.flat_trans : kEmpty;
    if (class_hint) {
      dfa.byte_to_class = *class_hint;
    } else {
      dfa.byte_to_class = compute_byte_classes(view);
    }
    const std::uint64_t k = count_classes(dfa.byte_to_class);
    const SharedClassRepresentatives reps = class_representatives(dfa.byte_to_class, k);
    std::vector<std::uint32_t> table(k * n, kNoTarget);
    for (std::uint64_t c = 0; c < k; ++c) {
      for (std::size_t s = 0; s < n && (s + 1) * 256 <= flat.size(); ++s) table[c * n + s] = flat[s * 256 + (*reps)[c]];
    }
    dfa.transitions_by_class = std::make_shared<const std::vector<std::uint32_t>>(std::move(table));
    dfa.self_loops = std::make_shared<const std::vector<base::U8Set>>(self_loops_over(flat, flat.size() / 256, all_bytes()));
    dfa.dead_code = signature_hash({0});
  }
  dfa.disallowed_follows = normalize_disallowed_follows(dfa.num_groups, disallowed);
  dfa.start_state = view.start_state;
  dfa.num_states = n;
  return dfa;
}

std::vector<std::uint64_t> states_by_transition_diversity(const Dfa& dfa, std::span<const std::uint64_t> states) {
  const std::uint64_t k = dfa.num_classes();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> keyed;  // (diversity, state)
  keyed.reserve(states.size());
  std::vector<std::uint32_t> targets;
  for (std::uint64_t s : states) {
    targets.clear();
    for (std::uint64_t c = 0; c < k; ++c) targets.push_back((*dfa.transitions_by_class)[c * dfa.num_states + s]);
    std::sort(targets.begin(), targets.end());
    const auto distinct = static_cast<std::uint64_t>(std::unique(targets.begin(), targets.end()) - targets.begin());
    keyed.emplace_back(distinct, s);
  }
  return states_by_diversity_key(std::move(keyed));
}

std::vector<std::uint64_t> states_by_diversity_key(std::vector<std::pair<std::uint64_t, std::uint64_t>> keyed) {
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<std::uint64_t> out;
  out.reserve(keyed.size());
  for (const auto& [d, s] : keyed) out.push_back(s);
  return out;
}

AnalysisDfaCacheKey AnalysisDfaCacheKey::for_analysis_view(const TokenizerView& view,
                                                           const std::optional<std::vector<bool>>& group_filter,
                                                           const DisallowedFollows& disallowed) {
  AnalysisDfaCacheKey key;
  key.group_count = dfa_num_groups(view.states);
  key.filter_length = group_filter ? group_filter->size() : key.group_count;
  key.analysed_group_bits.assign((key.filter_length + 63) / 64, 0);
  for (std::uint64_t g = 0; g < key.filter_length; ++g) {
    if (!group_filter || (*group_filter)[g]) key.analysed_group_bits[g / 64] |= std::uint64_t{1} << (g % 64);
  }
  key.normalized_disallowed = normalize_disallowed_follows(key.group_count, disallowed);
  return key;
}

bool AnalysisDfaCacheKey::operator<(const AnalysisDfaCacheKey& other) const {
  if (group_count != other.group_count) return group_count < other.group_count;
  if (filter_length != other.filter_length) return filter_length < other.filter_length;
  if (analysed_group_bits != other.analysed_group_bits) return analysed_group_bits < other.analysed_group_bits;
  const auto words = [](const std::vector<base::BitSet>& sets) {
    std::vector<std::vector<std::uint64_t>> out;
    for (const base::BitSet& s : sets) out.push_back(s.words());
    return out;
  };
  return words(normalized_disallowed) < words(other.normalized_disallowed);
}

std::shared_ptr<fork_safe::OnceValue<SharedDfa>> SharedVocabAnalysisDfaCache::slot(const AnalysisDfaCacheKey& key) {
  std::lock_guard<fork_safe::Mutex> lock(mutex_);
  auto& cell = slots_[key];
  if (!cell) cell = std::make_shared<fork_safe::OnceValue<SharedDfa>>();
  return cell;
}

std::size_t SharedVocabAnalysisDfaCache::size() const {
  std::lock_guard<fork_safe::Mutex> lock(mutex_);
  return slots_.size();
}

}  // namespace quenlor::terminal_dwa::vocab_equiv
