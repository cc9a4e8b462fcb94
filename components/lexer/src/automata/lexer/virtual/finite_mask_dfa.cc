// The finite mask DFA of a bounded-code oracle: seeds per mask count,
// class-by-class expansion over the dense layout, minimization keeping the
// seeds, and the compressed class segment.
#include "quenlor/lexer/virtual/finite_mask_dfa.h"

#include <array>
#include <chrono>
#include <deque>
#include <limits>

#include "automata/lexer/sentinels.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::lexer {
namespace {

using Env = BoundedCodeEnvelopeState;
std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}
}  // namespace

std::optional<FiniteMaskLayout> FiniteMaskLayout::create(std::uint64_t p, std::uint64_t b, std::uint64_t l1,
                                                         std::uint64_t l2, std::uint64_t m) {
  if (m == kU64Max) return std::nullopt;
  FiniteMaskLayout layout{p, b, l1, l2, m};
  const auto prefix_block = mul(p, l1);
  const auto stride = mul(p, b);
  const auto body_block = stride ? mul(*stride, m + 1) : std::nullopt;
  const auto suffix_block = l2 == 0 ? std::optional<std::uint64_t>(0) : mul(p, l2 - 1);
  if (!prefix_block || !body_block || !suffix_block) return std::nullopt;
  const auto total = add(*prefix_block, *body_block);
  const auto total2 = total ? add(*total, *suffix_block) : std::nullopt;
  const auto dense = total2 ? add(*total2, p) : std::nullopt;
  if (!dense) return std::nullopt;
  layout.prefix_block = *prefix_block;
  layout.count_stride = *stride;
  layout.body_block = *body_block;
  layout.suffix_block = *suffix_block;
  layout.dense_state_count = *dense;
  return layout;
}

std::optional<FiniteMaskLayout> FiniteMaskLayout::of_oracle(const BoundedCodeIntersectionOracle& o,
                                                            std::uint64_t mask_max) {
  return create(o.pattern->num_states(), o.body->num_states(), o.prefix->size(), o.suffix->size(), mask_max);
}

std::optional<std::uint32_t> FiniteMaskLayout::coordinate_local_state(const BoundedCodeOracleCoordinate& c) const {
  const std::uint64_t p = c.pattern_state;
  if (p >= pattern_states) return std::nullopt;
  std::uint64_t index = 0;
  if (const auto* pre = std::get_if<Env::Prefix>(&c.envelope.v)) {
    if (pre->next >= prefix_len) return std::nullopt;
    index = pre->next * pattern_states + p;
  } else if (const auto* body = std::get_if<Env::Body>(&c.envelope.v)) {
    if (body->completed > mask_max || body->body_state >= body_states) return std::nullopt;
    index = prefix_block + body->completed * count_stride + std::uint64_t{body->body_state} * pattern_states + p;
  } else if (const auto* suf = std::get_if<Env::Suffix>(&c.envelope.v)) {
    if (suf->next == 0 || suf->next >= suffix_len) return std::nullopt;
    index = prefix_block + body_block + (suf->next - 1) * pattern_states + p;
  } else {
    index = prefix_block + body_block + suffix_block + p;
  }
  if (index > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(index);
}

std::optional<BoundedCodeOracleCoordinate> FiniteMaskLayout::coordinate_at(std::uint64_t local) const {
  if (pattern_states == 0 || local >= dense_state_count) return std::nullopt;
  const auto p = static_cast<std::uint32_t>(local % pattern_states);
  if (local < prefix_block) return BoundedCodeOracleCoordinate{p, Env{Env::Prefix{local / pattern_states}}};
  local -= prefix_block;
  if (local < body_block) {
    const std::uint64_t completed = local / count_stride;
    const auto body_state = static_cast<std::uint32_t>(local % count_stride / pattern_states);
    return BoundedCodeOracleCoordinate{p, Env{Env::Body{completed, body_state}}};
  }
  local -= body_block;
  if (local < suffix_block) return BoundedCodeOracleCoordinate{p, Env{Env::Suffix{local / pattern_states + 1}}};
  return BoundedCodeOracleCoordinate{p, Env{Env::Done{}}};
}

std::optional<std::uint64_t> finite_mask_dense_state_count(const BoundedCodeIntersectionOracle& oracle,
                                                           std::uint64_t mask_max) {
  if (mask_max < oracle.min || mask_max > oracle.max) return std::nullopt;
  std::optional<FiniteMaskLayout> layout = FiniteMaskLayout::of_oracle(oracle, mask_max);
  if (!layout) return std::nullopt;
  return layout->dense_state_count;
}

std::vector<FiniteMaskBodyTransition> finite_mask_body_row(const BoundedCodeIntersectionOracle& o, std::uint32_t p,
                                                           std::uint32_t b,
                                                           const std::vector<std::vector<std::uint8_t>>& classes,
                                                           const FiniteMaskClassTransitions& tables) {
  std::vector<FiniteMaskBodyTransition> row;
  for (std::size_t c = 0; c < classes.size(); ++c) {
    const std::uint8_t r = classes[c].front();
    const std::size_t index = std::size_t{p} * tables.class_count + c;
    QUENLOR_INVARIANT(index < tables.pattern.size(), "pattern class transition must be inside its table");
    const std::uint32_t p2 = tables.pattern[index];
    if (p2 == kNone) continue;
    QUENLOR_INVARIANT(b != 0 || !o.suffix->empty(), "bounded-code suffix must not be empty at a word boundary");
    const bool enters_suffix = b == 0 && r == (*o.suffix)[0];
    const std::optional<std::uint32_t> target = tables.body_step(*o.body, b, r, c);
    const auto cls = static_cast<std::uint8_t>(c);
    if (target && !o.body->states()[*target].finalizers.is_empty()) {
      row.push_back({p2, 0, cls, true, enters_suffix});
    } else if (target && o.body_productive[*target]) {
      row.push_back({p2, *target, cls, false, enters_suffix});
    } else if (enters_suffix) {
      row.push_back({p2, kNone, cls, false, true});
    }
  }
  return row;
}

namespace {

// The classes, their transition tables and the cached body rows of one
// oracle at one mask maximum: the seeds and the successors of a layout
// coordinate, as the build numbers them and the check of a stored
// projection takes them again.
class FiniteMaskExpansion {
 public:
  // None as finite_mask_dfa declines: mask_max outside min..max, a layout
  // past the bound, more than 256 classes or an unreadable prefix.
  static std::optional<FiniteMaskExpansion> create(const BoundedCodeIntersectionOracle& o, std::uint64_t m) {
    if (m < o.min || m > o.max) return std::nullopt;
    std::optional<FiniteMaskLayout> layout = FiniteMaskLayout::of_oracle(o, m);
    if (!layout || layout->dense_state_count < 1 || layout->dense_state_count > kFiniteMaskMaxDenseStates) {
      return std::nullopt;
    }
    std::vector<std::vector<std::uint8_t>> classes =
        bounded_code_byte_classes(*o.pattern, *o.body, *o.prefix, *o.suffix);
    if (classes.size() > 256) return std::nullopt;
    std::uint32_t s0 = 0;
    for (std::uint8_t byte : *o.prefix) {
      std::optional<std::uint32_t> next = o.pattern->step(s0, byte);
      if (!next) return std::nullopt;
      s0 = *next;
    }
    std::optional<FiniteMaskClassTransitions> tables = FiniteMaskClassTransitions::create(*o.pattern, *o.body, classes);
    if (!tables) return std::nullopt;
    return FiniteMaskExpansion(o, m, *layout, std::move(classes), std::move(*tables), s0);
  }

  const FiniteMaskLayout& layout() const { return layout_; }
  const std::vector<std::vector<std::uint8_t>>& classes() const { return classes_; }
  std::uint64_t cached_rows() const { return cached_rows_; }

  // (mask count, pattern states at a word boundary); none when a count
  // does not fit the window.
  std::optional<std::vector<std::pair<std::uint64_t, base::BitSet>>> seeds() const {
    const base::BitSet start_set = base::BitSet::from_sparse_u32(o_.pattern->num_states(), std::vector<std::uint32_t>{s0_});
    const auto exact = [&](std::uint64_t k) { return o_.apply_exact_count(o_.exact_powers, start_set, k); };
    std::vector<std::pair<std::uint64_t, base::BitSet>> seeds;
    const std::uint64_t span = m_ - o_.min;
    const std::uint64_t span1 = span > 0 ? span - 1 : 0;
    for (std::uint64_t k = 0; k < o_.min; ++k) {
      base::BitSet e = exact(k);
      if (!e.is_empty()) seeds.emplace_back(k, std::move(e));
    }
    if (o_.max > span1 && o_.max - span1 - 1 >= o_.min) {
      base::BitSet e = exact(o_.min);
      if (!e.is_empty()) seeds.emplace_back(o_.min, o_.apply_up_to(e, o_.max - span1 - 1 - o_.min));
    }
    for (std::uint64_t i = std::max(o_.min, o_.max - span1);; ++i) {
      if (m_ < o_.max - i) return std::nullopt;
      base::BitSet e = exact(i);
      if (!e.is_empty()) seeds.emplace_back(m_ - (o_.max - i), std::move(e));
      if (i == o_.max) break;
    }
    return seeds;
  }

  // Calls f(class, target) in class order for each class step of `c` that
  // stays inside the layout; false as soon as f is.
  template <typename F>
  bool successors(const BoundedCodeOracleCoordinate& c, F&& f) {
    const auto in_layout = [&](const std::optional<BoundedCodeOracleCoordinate>& target) {
      return target && layout_.coordinate_local_state(*target);
    };
    if (const auto* body = std::get_if<Env::Body>(&c.envelope.v)) {
      auto& row = rows_[std::size_t{body->body_state} * o_.pattern->num_states() + c.pattern_state];
      if (!row) {
        row = finite_mask_body_row(o_, c.pattern_state, body->body_state, classes_, tables_);
        ++cached_rows_;
      }
      for (const FiniteMaskBodyTransition& t : *row) {
        std::optional<BoundedCodeOracleCoordinate> target;
        if (body->completed >= o_.min && t.enters_suffix) {
          target = BoundedCodeOracleCoordinate{
              t.pattern_target, o_.suffix->size() == 1 ? Env{Env::Done{}} : Env{Env::Suffix{1}}};
        } else if (body->completed < m_ && t.body_target != kNone) {
          target = BoundedCodeOracleCoordinate{
              t.pattern_target, Env{Env::Body{body->completed + (t.completes_word ? 1 : 0), t.body_target}}};
        }
        if (in_layout(target) && !f(t.class_index, *target)) return false;
      }
      return true;
    }
    for (std::size_t cls = 0; cls < classes_.size(); ++cls) {
      std::optional<BoundedCodeOracleCoordinate> target =
          o_.step_coordinate_class(c, classes_[cls].front(), cls, m_, tables_);
      if (in_layout(target) && !f(cls, *target)) return false;
    }
    return true;
  }

 private:
  FiniteMaskExpansion(const BoundedCodeIntersectionOracle& o, std::uint64_t m, FiniteMaskLayout layout,
                      std::vector<std::vector<std::uint8_t>> classes, FiniteMaskClassTransitions tables,
                      std::uint32_t s0)
      : o_(o),
        m_(m),
        layout_(layout),
        classes_(std::move(classes)),
        tables_(std::move(tables)),
        rows_(o.body->num_states() * o.pattern->num_states()),
        s0_(s0) {}

  const BoundedCodeIntersectionOracle& o_;
  std::uint64_t m_;
  FiniteMaskLayout layout_;
  std::vector<std::vector<std::uint8_t>> classes_;
  FiniteMaskClassTransitions tables_;
  std::vector<std::optional<std::vector<FiniteMaskBodyTransition>>> rows_;
  std::uint32_t s0_;
  std::uint64_t cached_rows_ = 0;
};

}  // namespace

std::optional<FiniteMaskDfa> finite_mask_dfa(const BoundedCodeIntersectionOracle& o, std::uint64_t m) {
  const ResidualSettings settings = ResidualSettings::read();
  const AutomatonSettings automata = AutomatonSettings::read();
  const auto started = std::chrono::steady_clock::now();
  std::optional<FiniteMaskExpansion> expansion = FiniteMaskExpansion::create(o, m);
  if (!expansion) return std::nullopt;
  const FiniteMaskLayout& layout = expansion->layout();
  const std::vector<std::vector<std::uint8_t>>& classes = expansion->classes();
  const auto seeds_started = std::chrono::steady_clock::now();
  std::optional<std::vector<std::pair<std::uint64_t, base::BitSet>>> seeds = expansion->seeds();
  if (!seeds) return std::nullopt;

  // Enumeration over the dense layout, in discovery order.
  std::vector<std::uint32_t> dense(layout.dense_state_count, kNone);
  std::vector<BoundedCodeOracleCoordinate> queue;
  std::uint64_t seed_count = 0;
  const auto enqueue = [&](const BoundedCodeOracleCoordinate& c, bool seed) -> std::optional<std::uint32_t> {
    std::optional<std::uint32_t> local = layout.coordinate_local_state(c);
    if (!local) return std::nullopt;
    if (dense[*local] != kNone) return dense[*local];
    if (queue.size() >= std::uint64_t{1} << 32) return std::nullopt;
    dense[*local] = static_cast<std::uint32_t>(queue.size());
    queue.push_back(c);
    if (seed) ++seed_count;
    return dense[*local];
  };
  if (!enqueue(BoundedCodeOracleCoordinate{}, false)) return std::nullopt;
  for (const auto& [k, set] : *seeds) {
    for (std::uint64_t p : set.iter_ones()) {
      if (!enqueue({static_cast<std::uint32_t>(p), Env{Env::Body{k, 0}}}, true)) return std::nullopt;
    }
  }
  const double seeds_ms = ms_since(seeds_started);

  const auto expand_started = std::chrono::steady_clock::now();
  DFA dfa(0);
  dfa.ensure_group_capacity(1);
  dfa.set_group_u8set(0, base::U8Set::all());
  base::BitSet accept(1);
  accept.set(0);
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const BoundedCodeOracleCoordinate c = queue[i];
    const std::uint32_t state = dfa.add_state();
    const bool accepting = o.coordinate_accepting(c.envelope, c.pattern_state);
    dfa.overwrite_state_metadata(state, accepting ? accept : base::BitSet(1), base::BitSet(1));
    std::vector<CharTransition> out;
    const bool expanded = expansion->successors(c, [&](std::size_t cls, const BoundedCodeOracleCoordinate& target) {
      std::optional<std::uint32_t> id = enqueue(target, false);
      if (!id) return false;
      out.push_back({static_cast<std::uint8_t>(cls), *id});
      return true;
    });
    if (!expanded) return std::nullopt;
    dfa.set_transitions_from_sorted_entries(state, std::move(out));
  }
  const double expand_ms = ms_since(expand_started);
  const std::uint64_t cached_rows = expansion->cached_rows();

  const auto minimize_started = std::chrono::steady_clock::now();
  const std::uint32_t start_number = dense[*layout.coordinate_local_state(BoundedCodeOracleCoordinate{})];
  auto [minimal, map] = std::move(dfa).minimize_with_state_mapping_preserve_unreachable(automata);
  if (start_number >= map.size() || map[start_number] == kNone) return std::nullopt;
  const double minimize_ms = ms_since(minimize_started);

  FiniteMaskDfa result;
  result.root = map[start_number];
  result.seed_count = seed_count;
  std::vector<std::uint8_t> byte_to_class(256, 0);
  for (std::size_t i = 0; i < classes.size(); ++i) {
    for (std::uint8_t b : classes[i]) byte_to_class[b] = static_cast<std::uint8_t>(i);
  }
  std::vector<std::uint8_t> labels;
  std::vector<std::uint32_t> targets;
  std::vector<std::uint32_t> offsets{0};
  std::uint64_t expanded = 0;
  if (minimal.num_states() >= std::uint64_t{1} << 32) return std::nullopt;
  for (std::uint32_t s = 0; s < minimal.num_states(); ++s) {
    for (const CharTransition& t : minimal.transitions(s)) {
      if (t.byte >= classes.size()) return std::nullopt;
      labels.push_back(t.byte);
      targets.push_back(t.target);
      std::optional<std::uint64_t> sum = add(expanded, classes[t.byte].size());
      if (!sum) return std::nullopt;
      expanded = *sum;
    }
    if (labels.size() >= std::uint64_t{1} << 32) return std::nullopt;
    offsets.push_back(static_cast<std::uint32_t>(labels.size()));
  }
  for (DFAState& state : minimal.states_mut()) state.transitions = CharTransitions();
  result.segment.state_offset = 0;
  result.segment.state_count = static_cast<std::uint32_t>(minimal.num_states());
  result.segment.byte_to_class = SharedTable<std::uint8_t>(std::move(byte_to_class));
  result.segment.class_members = std::make_shared<const std::vector<std::vector<std::uint8_t>>>(classes);
  result.segment.row_offsets = SharedTable<std::uint32_t>(std::move(offsets));
  result.segment.entries = CompressedTransitionEntries::from_parts(std::move(labels), std::move(targets));
  result.segment.expanded_transition_count = expanded;
  result.dfa = std::move(minimal);

  const auto remap_started = std::chrono::steady_clock::now();
  result.local_to_mask = std::move(dense);
  for (std::uint32_t& entry : result.local_to_mask) {
    if (entry != kNone) entry = map[entry];
  }
  const double remap_ms = ms_since(remap_started);
  if (settings.profile_tokenizer_timing) {
    diag::line(
        "[quenlor/profile][residual_mask_symbolic_sources] dense_states=%llu seeds=%llu sparse_states=%zu "
        "minimized_states=%zu byte_classes=%zu full_max=%llu mask_max=%llu cached_body_pairs=%llu seeds_ms=%.3f "
        "expand_ms=%.3f minimize_ms=%.3f remap_ms=%.3f total_ms=%.3f",
        static_cast<unsigned long long>(layout.dense_state_count), static_cast<unsigned long long>(seed_count),
        queue.size(), result.dfa.num_states(), classes.size(), static_cast<unsigned long long>(o.max),
        static_cast<unsigned long long>(m), static_cast<unsigned long long>(cached_rows), seeds_ms, expand_ms,
        minimize_ms, remap_ms, ms_since(started));
  }
  return result;
}

std::optional<std::string> check_finite_mask_projection_map(const BoundedCodeIntersectionOracle& o, std::uint64_t m,
                                                            std::span<const std::uint32_t> local_to_mask,
                                                            const FiniteMaskComponentView& component,
                                                            std::uint32_t& root) {
  std::optional<FiniteMaskExpansion> expansion = FiniteMaskExpansion::create(o, m);
  if (!expansion) return std::string("finite mask projection has no layout");
  const FiniteMaskLayout& layout = expansion->layout();
  if (local_to_mask.size() != layout.dense_state_count) return std::string("finite mask projection map length mismatch");
  const auto mapped = [&](const BoundedCodeOracleCoordinate& c) -> std::optional<std::uint32_t> {
    const std::optional<std::uint32_t> local = layout.coordinate_local_state(c);
    if (!local || local_to_mask[*local] == kNone) return std::nullopt;
    return local_to_mask[*local];
  };
  const std::optional<std::uint32_t> start = mapped(BoundedCodeOracleCoordinate{});
  if (!start) return std::string("finite mask projection does not map its start");
  const std::optional<std::vector<std::pair<std::uint64_t, base::BitSet>>> seeds = expansion->seeds();
  if (!seeds) return std::string("finite mask projection has no seeds");
  for (const auto& [k, set] : *seeds) {
    for (std::uint64_t p : set.iter_ones()) {
      if (!mapped({static_cast<std::uint32_t>(p), Env{Env::Body{k, 0}}})) {
        return std::string("finite mask projection does not map a word-boundary seed");
      }
    }
  }
  std::array<std::uint8_t, 256> byte_to_class{};
  for (std::size_t c = 0; c < expansion->classes().size(); ++c) {
    for (const std::uint8_t b : expansion->classes()[c]) byte_to_class[b] = static_cast<std::uint8_t>(c);
  }
  std::vector<std::optional<std::uint32_t>> targets(expansion->classes().size());
  for (std::uint64_t local = 0; local < local_to_mask.size(); ++local) {
    const std::uint32_t state = local_to_mask[local];
    if (state == kNone) continue;
    const std::optional<BoundedCodeOracleCoordinate> c = layout.coordinate_at(local);
    if (!c || layout.coordinate_local_state(*c) != local) {
      return std::string("finite mask projection maps a position outside its layout");
    }
    if (component.accepting(state) != o.coordinate_accepting(c->envelope, c->pattern_state)) {
      return "finite mask projection disagrees with the acceptance of mask state " + std::to_string(state);
    }
    std::fill(targets.begin(), targets.end(), std::nullopt);
    const bool all_mapped = expansion->successors(*c, [&](std::size_t cls, const BoundedCodeOracleCoordinate& target) {
      targets[cls] = mapped(target);
      return targets[cls].has_value();
    });
    if (!all_mapped) return std::string("finite mask projection leaves a successor position unmapped");
    for (int b = 0; b < 256; ++b) {
      const auto byte = static_cast<std::uint8_t>(b);
      if (component.step(state, byte) != targets[byte_to_class[byte]]) {
        return "finite mask projection disagrees with mask state " + std::to_string(state) + " on byte " +
               std::to_string(b);
      }
    }
  }
  root = *start;
  return std::nullopt;
}

std::optional<std::uint64_t> compact_finite_mask_future_repeat_headroom(BoundedCodeIntersectionOracle& o) {
  if (o.compact_finite_mask_future_headroom) return o.compact_finite_mask_future_headroom;
  const std::size_t p = o.pattern_state_count();
  if (p == 0) return std::nullopt;
  if (p == 1) return o.compact_finite_mask_future_headroom = 2;
  const BoolRelation back = o.completion_relation().transpose();
  if (!back.valid_for(p)) return std::nullopt;
  std::vector<std::uint64_t> distance(p, kU64Max);
  std::deque<std::uint32_t> queue;
  for (std::uint64_t q : o.suffix_accepting.iter_ones()) {
    distance[q] = 0;
    queue.push_back(static_cast<std::uint32_t>(q));
  }
  std::uint64_t deepest = 0;
  while (!queue.empty()) {
    const std::uint32_t q = queue.front();
    queue.pop_front();
    deepest = std::max(deepest, distance[q]);
    const base::BitSet row = *back.row_bitset(q);
    for (std::uint64_t r : row.iter_ones()) {
      if (distance[r] == kU64Max) {
        distance[r] = distance[q] + 1;
        queue.push_back(static_cast<std::uint32_t>(r));
      }
    }
  }
  return o.compact_finite_mask_future_headroom = std::min<std::uint64_t>(p + 1, deepest + 2);
}

}  // namespace quenlor::lexer
