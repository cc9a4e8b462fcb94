// Translation of full product states into synthesized product states.
//
// A full product state is a tuple of component states; its image is the
// tuple of the components' primary images, with every component whose image
// is its synthesized dead state left out (a synthesized tuple never lists a
// dead component). For two DFA-backed synthesized components a dense table
// indexed by slot codes (0 for absent, state + 1 otherwise) replaces hashing
// the tuple; there, where the direct image is no synthesized state, maps
// that know alternative synthesized states are tried one component at a
// time, then in pairs. The hashed lookup tries no alternatives. Full states
// are translated in parallel with results in state order; the table, the
// maps and the dead states are only read by the tasks.
#include <algorithm>
#include <array>
#include <limits>

#include <tbb/parallel_for.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/compile/pair/structural_state_maps.h"
#include "quenlor/lexer/compile/repeat/zero_min_repeat_suffix.h"

namespace quenlor::lexer {
namespace {

constexpr std::uint32_t kAbsentComponent = 0xFFFFFFFF;

struct ComponentImages {
  std::span<const ProductComponentStateMap> maps;
  std::span<const std::optional<std::uint32_t>> dead_states;

  // The synthesized state standing for state `state` of component `c` as the
  // map gives it, before the dead state is taken out.
  std::uint32_t primary(std::uint32_t c, std::uint32_t state) const {
    QUENLOR_INVARIANT(c < maps.size() && c < dead_states.size(),
                      "index out of bounds: product component beyond the component state maps");
    const std::span<const std::uint32_t> map = maps[c].primary();
    QUENLOR_INVARIANT(state < map.size(), "index out of bounds: component state beyond its state map");
    return map[state];
  }
  bool is_dead(std::uint32_t c, std::uint32_t synthesized_state) const {
    return dead_states[c] && *dead_states[c] == synthesized_state;
  }
  // None when the image is the synthesized dead state.
  std::optional<std::uint32_t> image(std::uint32_t c, std::uint32_t state) const {
    const std::uint32_t d = primary(c, state);
    if (is_dead(c, d)) return std::nullopt;
    return d;
  }
  ProductTuple mapped_tuple(const ProductTuple& tuple) const {
    ProductTuple out;
    for (const auto& [c, state] : tuple) {
      if (const std::optional<std::uint32_t> d = image(c, state)) out.emplace_back(c, *d);
    }
    return out;
  }
};

template <typename F>
void parallel_states(std::size_t n, F&& body) {
  fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, n, 256), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
  });
}

// The state counts of the two synthesized component DFAs when the dense
// table applies.
std::optional<std::array<std::uint64_t, 2>> dense_table_counts(const ProductBuildTrace& synthesized) {
  if (synthesized.components.size() != 2) return std::nullopt;
  std::array<std::uint64_t, 2> counts{};
  for (std::size_t c = 0; c < 2; ++c) {
    const DFA* dfa = synthesized.components[c].dfa_backing();
    if (dfa == nullptr) return std::nullopt;
    counts[c] = dfa->num_states();
  }
  const std::uint64_t rows = counts[0] + 1;
  const std::uint64_t columns = counts[1] + 1;
  if (rows > std::numeric_limits<std::uint64_t>::max() / columns) return std::nullopt;
  if (rows * columns > kDenseProductTranslationMaxEntries) return std::nullopt;
  return counts;
}

// The (component 0, component 1) states of a tuple, kAbsentComponent for a
// component it does not list.
std::array<std::uint32_t, 2> binary_slots(const ProductStateTuples& tuples, std::uint32_t id) {
  if (const auto* pairs = std::get_if<ProductStateTuples::BinaryPairs>(&tuples.form())) {
    QUENLOR_INVARIANT(id < pairs->pairs.size(), "index out of bounds: product state beyond its tuples");
    return {pairs->pairs[id].first, pairs->pairs[id].second};
  }
  const auto& general = std::get<ProductStateTuples::General>(tuples.form());
  QUENLOR_INVARIANT(id < general.tuples.size(), "index out of bounds: product state beyond its tuples");
  std::array<std::uint32_t, 2> slots{kAbsentComponent, kAbsentComponent};
  for (const auto& [c, state] : general.tuples[id]) {
    QUENLOR_INVARIANT(c < 2, "index out of bounds: component of a two-component product tuple");
    slots[c] = state;
  }
  return slots;
}

class DenseTranslation {
 public:
  DenseTranslation(const ProductBuildTrace& synthesized, std::array<std::uint64_t, 2> counts,
                   const ComponentImages& images)
      : counts_(counts), images_(images), cells_((counts[0] + 1) * (counts[1] + 1), kMissingProductState) {
    const std::size_t n = synthesized.tuples.size();
    for (std::size_t k = 0; k < n; ++k) {
      const std::array<std::uint32_t, 2> slots = binary_slots(synthesized.tuples, static_cast<std::uint32_t>(k));
      std::array<std::uint64_t, 2> code{};
      for (std::size_t c = 0; c < 2; ++c) {
        code[c] = slots[c] == kAbsentComponent ? 0 : std::uint64_t{slots[c]} + 1;
        QUENLOR_INVARIANT(code[c] <= counts_[c], "index out of bounds: synthesized tuple state beyond its component");
      }
      cells_[code[0] * (counts_[1] + 1) + code[1]] = static_cast<std::uint32_t>(k);
    }
  }

  std::uint32_t translate(const ProductStateTuples& full, std::uint32_t id,
                          std::vector<std::uint32_t>& scratch0, std::vector<std::uint32_t>& scratch1) const {
    const std::array<std::uint32_t, 2> slots = binary_slots(full, id);
    const std::array<bool, 2> present{slots[0] != kAbsentComponent, slots[1] != kAbsentComponent};
    std::array<std::uint64_t, 2> direct{0, 0};
    for (std::uint32_t c = 0; c < 2; ++c) {
      if (present[c]) direct[c] = code(c, images_.primary(c, slots[c]));
    }
    if (const std::uint32_t hit = probe(direct[0], direct[1]); hit != kMissingProductState) return hit;

    for (std::uint32_t c = 0; c < 2; ++c) {
      if (!present[c] || images_.maps[c].is_direct()) continue;
      scratch0.clear();
      images_.maps[c].append_alternatives(slots[c], scratch0);
      for (std::uint32_t candidate : scratch0) {
        std::array<std::uint64_t, 2> trial = direct;
        trial[c] = code(c, candidate);
        if (const std::uint32_t hit = probe(trial[0], trial[1]); hit != kMissingProductState) return hit;
      }
    }

    if (!present[0] || !present[1] || images_.maps[0].is_direct() || images_.maps[1].is_direct()) {
      return kMissingProductState;
    }
    candidates(0, slots[0], scratch0);
    candidates(1, slots[1], scratch1);
    for (std::uint32_t a : scratch0) {
      for (std::uint32_t b : scratch1) {
        if (const std::uint32_t hit = probe(code(0, a), code(1, b)); hit != kMissingProductState) return hit;
      }
    }
    return kMissingProductState;
  }

 private:
  std::uint64_t code(std::uint32_t c, std::uint32_t synthesized_state) const {
    return images_.is_dead(c, synthesized_state) ? 0 : std::uint64_t{synthesized_state} + 1;
  }
  // A code beyond its component names no synthesized state.
  std::uint32_t probe(std::uint64_t k0, std::uint64_t k1) const {
    if (k0 > counts_[0] || k1 > counts_[1]) return kMissingProductState;
    return cells_[k0 * (counts_[1] + 1) + k1];
  }
  // The direct image, then the alternatives; a vocabulary-certified map's
  // candidate list holds its direct image already.
  void candidates(std::uint32_t c, std::uint32_t state, std::vector<std::uint32_t>& out) const {
    out.clear();
    if (!std::holds_alternative<ProductComponentStateMap::VocabularyExact>(images_.maps[c].node())) {
      out.push_back(images_.primary(c, state));
    }
    images_.maps[c].append_alternatives(state, out);
  }

  std::array<std::uint64_t, 2> counts_;
  const ComponentImages& images_;
  std::vector<std::uint32_t> cells_;
};

void append_layered_alternatives(const DirectBoundedSuffixStateMap& m, std::uint32_t state,
                                 std::vector<std::uint32_t>& out) {
  // Full layers q = (state - start) / period of the block; a full state with
  // at least `horizon` copies left may stand for any synthesized layer from
  // the first one up to the one with `horizon` copies left.
  const std::uint64_t start = m.prefix_states;
  const std::uint64_t end = m.full_suffix_start;
  const std::uint64_t period = m.full_base_states;
  if (period == 0 || state < start || state >= end) return;
  const std::uint64_t layer = (state - start) / period;
  const std::uint64_t offset = (state - start) % period;
  const std::uint64_t layers = m.full_max == std::numeric_limits<std::uint64_t>::max() ? m.full_max : m.full_max + 1;
  const std::uint64_t limit =
      m.synthesized_max == std::numeric_limits<std::uint64_t>::max() ? m.synthesized_max : m.synthesized_max + 1;
  const std::uint64_t first = m.min;
  const std::uint64_t margin = m.horizon;
  if (layer < first || layer >= layers || margin >= layers - layer || margin >= limit) return;
  QUENLOR_INVARIANT(offset < m.base_state_map.size(), "index out of bounds: layered offset beyond the base table");
  QUENLOR_INVARIANT(state < m.state_map.size(), "index out of bounds: component state beyond its state map");
  const std::uint32_t direct = m.state_map[state];
  const std::uint64_t base = std::uint64_t{m.base_state_map[offset]} + start;
  for (std::uint64_t i = first; i < limit - margin; ++i) {
    const std::uint64_t stride = m.synthesized_base_states;
    if (stride != 0 && i > (std::numeric_limits<std::uint32_t>::max() - base) / stride) break;
    const std::uint64_t candidate = base + stride * i;
    if (candidate > std::numeric_limits<std::uint32_t>::max()) break;
    if (candidate != direct) out.push_back(static_cast<std::uint32_t>(candidate));
  }
}

void append_zero_min_alternatives(const ZeroMinRepeatSuffixStateMap& m, std::uint32_t state,
                                  std::vector<std::uint32_t>& out) {
  if (!m.full_trace || !m.synthesized_trace || !m.body_map || !m.suffix_map) return;
  const ZeroMinRepeatSuffixComponentTrace& full = *m.full_trace;
  const ZeroMinRepeatSuffixComponentTrace& synthesized = *m.synthesized_trace;
  if (state < full.prefix_len || state - full.prefix_len >= full.states.size()) return;
  const ZeroMinRepeatSuffixState& composite = full.states[state - full.prefix_len];
  std::optional<std::uint32_t> least, most;
  for (std::uint32_t count : composite.counts) {
    if (count == kAbsentRepeatCount) continue;
    least = least ? std::min(*least, count) : count;
    most = most ? std::max(*most, count) : count;
  }
  if (!least) return;
  const std::uint64_t spread = std::max<std::uint64_t>(1, *most - *least);
  const std::uint64_t margin = m.crossed_boundaries;
  const std::uint32_t limit = m.full_max;
  const std::uint64_t bound = m.synthesized_max;
  // Only a state far from the full bound (the one the far minimum serves)
  // may read like a synthesized state at another base count.
  if (*least > limit || margin >= limit - *least) return;
  QUENLOR_INVARIANT(state < m.state_map.size(), "index out of bounds: component state beyond its state map");
  QUENLOR_INVARIANT(full.dfa && synthesized.dfa && state < full.dfa->num_states(),
                    "index out of bounds: composite state beyond its traced DFA");
  const std::uint32_t direct = m.state_map[state];
  const DFAState& own = full.dfa->states()[state];
  const std::size_t first = out.size();
  for (std::uint64_t i = 0; i + spread + margin <= bound; ++i) {
    if (i == m.far_minimum) continue;
    const std::optional<std::uint32_t> candidate =
        zero_min_repeat_suffix_candidate(composite, RepeatCountShift{*least, static_cast<std::uint32_t>(i)},
                                         *m.body_map, *m.suffix_map, synthesized, m.synthesized_max);
    if (!candidate || *candidate == direct || *candidate >= synthesized.dfa->num_states()) continue;
    const DFAState& image = synthesized.dfa->states()[*candidate];
    if (!(image.finalizers == own.finalizers) || !(image.possible_future_group_ids == own.possible_future_group_ids)) {
      continue;
    }
    if (std::find(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(), *candidate) != out.end()) continue;
    out.push_back(*candidate);
  }
}

}  // namespace

std::span<const std::uint32_t> ProductComponentStateMap::primary() const {
  return std::visit(
      [](const auto& node) -> std::span<const std::uint32_t> {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, Direct>) {
          return node.state_map;
        } else if constexpr (std::is_same_v<T, VocabularyExact>) {
          return node.candidates.preferred;
        } else {
          return node.map.state_map;
        }
      },
      node_);
}

void ProductComponentStateMap::append_alternatives(std::uint32_t state, std::vector<std::uint32_t>& out) const {
  if (const auto* layered = std::get_if<LayeredBoundedSuffix>(&node_)) {
    append_layered_alternatives(layered->map, state, out);
  } else if (const auto* dominance = std::get_if<ZeroMinRepeatSuffix>(&node_)) {
    append_zero_min_alternatives(dominance->map, state, out);
  } else if (const auto* certified = std::get_if<VocabularyExact>(&node_)) {
    QUENLOR_INVARIANT(state < certified->candidates.candidates.size(),
                      "index out of bounds: component state beyond its certified candidates");
    if (const auto& list = certified->candidates.candidates[state]) out.insert(out.end(), list->begin(), list->end());
  }
}

std::vector<std::uint32_t> translate_full_product_states(const ProductBuildTrace& full,
                                                         const ProductBuildTrace& synthesized,
                                                         std::span<const ProductComponentStateMap> maps,
                                                         std::span<const std::optional<std::uint32_t>> dead_states) {
  const ComponentImages images{maps, dead_states};
  const std::size_t n = full.tuples.size();
  std::vector<std::uint32_t> out(n, kMissingProductState);
  if (const auto counts = dense_table_counts(synthesized)) {
    QUENLOR_INVARIANT(maps.size() >= 2 && dead_states.size() >= 2,
                      "index out of bounds: product component beyond the component state maps");
    const DenseTranslation table(synthesized, *counts, images);
    fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, n, 256), [&](const tbb::blocked_range<std::size_t>& range) {
      std::vector<std::uint32_t> scratch0, scratch1;
      scratch0.reserve(8);
      scratch1.reserve(8);
      for (std::size_t i = range.begin(); i != range.end(); ++i) {
        out[i] = table.translate(full.tuples, static_cast<std::uint32_t>(i), scratch0, scratch1);
      }
    });
    return out;
  }
  parallel_states(n, [&](std::size_t i) {
    const ProductTuple mapped = images.mapped_tuple(full.tuples.tuple(static_cast<std::uint32_t>(i)));
    out[i] = synthesized.lookup.get(mapped).value_or(kMissingProductState);
  });
  return out;
}

std::vector<ProductTuple> product_translation_seed_tuples(const ProductStateTuples& full,
                                                          std::span<const ProductComponentStateMap> maps,
                                                          std::span<const std::optional<std::uint32_t>> dead_states,
                                                          std::span<const std::uint64_t> full_states) {
  const ComponentImages images{maps, dead_states};
  std::vector<ProductTuple> seeds(full_states.size());
  parallel_states(full_states.size(), [&](std::size_t k) {
    QUENLOR_INVARIANT(full_states[k] < full.size(), "index out of bounds: product state beyond its tuples");
    seeds[k] = images.mapped_tuple(full.tuple(static_cast<std::uint32_t>(full_states[k])));
  });
  return seeds;
}

}  // namespace quenlor::lexer
