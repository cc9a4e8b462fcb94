// The intersection of a virtual bounded repeat with a finite language.
//
// The finite side dies after a bounded number of bytes, so only the repeat
// positions it can still be alive with are ever paired with it; the repeat is
// never unrolled, whatever its maximum. States are keyed by (copy, body
// state, finite state) and numbered breadth-first in class order, so the
// result depends on the operands alone.
#include <chrono>
#include <string>

#include <absl/container/flat_hash_map.h>

#include "automata/lexer/switches.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/memory_reserve.h"
#include "quenlor/lexer/product.h"
#include "quenlor/lexer/product_component.h"

namespace quenlor::lexer {
namespace {

bool group0_final(const DFAState& state) { return state.finalizers.len() > 0 && state.finalizers.contains(0); }

struct Key {
  std::uint32_t copy;
  std::uint32_t body;
  std::uint32_t finite;
  bool operator==(const Key&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const Key& k) {
    return H::combine(std::move(h), k.copy, k.body, k.finite);
  }
};

}  // namespace

std::optional<DFA> try_build_sparse_virtual_repeat_finite_intersection_product(
    std::span<const ProductComponent> components, const ProductByteClasses& classes,
    std::span<const ProductComponentClassTransitions> class_transitions) {
  return try_build_sparse_virtual_repeat_finite_intersection_product(components, classes, class_transitions,
                                                                     Settings::read());
}

std::optional<DFA> try_build_sparse_virtual_repeat_finite_intersection_product(
    std::span<const ProductComponent> components, const ProductByteClasses& classes,
    std::span<const ProductComponentClassTransitions> class_transitions, const Settings& settings) {
  if (components.size() != 2 || class_transitions.size() != 2) return std::nullopt;
  const bool left_repeat = std::holds_alternative<ProductComponent::VirtualRepeat>(components[0].node());
  const bool right_repeat = std::holds_alternative<ProductComponent::VirtualRepeat>(components[1].node());
  if (left_repeat == right_repeat) return std::nullopt;
  const std::uint32_t r = left_repeat ? 0 : 1;
  const ProductComponent& finite = components[1 - r];
  if (!product_component_has_finite_language(finite)) return std::nullopt;

  const bool profile =
      settings.profile_tokenizer_trace || settings.profile_tokenizer_detail || settings.profile_tokenizer_timing;
  const auto start = std::chrono::steady_clock::now();
  const auto* repeat = std::get_if<ProductComponent::VirtualRepeat>(&components[r].node());
  QUENLOR_INVARIANT(repeat, "identified virtual repeat component must expose repeat acceptance");
  const auto* repeat_rows = std::get_if<ProductComponentClassTransitions::VirtualRepeat>(&class_transitions[r].rows);
  QUENLOR_INVARIANT(repeat_rows, "identified virtual repeat component must expose an exact class row");
  const auto& finite_kind = class_transitions[1 - r].rows;
  QUENLOR_INVARIANT(!std::holds_alternative<ProductComponentClassTransitions::VirtualRepeat>(finite_kind),
                    "finite intersection component must expose an exact class row");
  const std::vector<ClassRow>& finite_rows = class_transitions[1 - r].any_rows();

  const DFA& body = *repeat->body;
  const std::optional<std::uint32_t> body_dead = explicit_dead_sink_state(body);
  const std::uint64_t max_states = settings.product_max_states;

  std::vector<Key> keys;
  std::vector<bool> accepting;
  std::vector<ClassRow> rows;
  absl::flat_hash_map<Key, std::uint32_t> ids;
  auto intern = [&](const Key& key, bool accept) {
    auto [it, inserted] = ids.try_emplace(key, static_cast<std::uint32_t>(keys.size()));
    if (inserted) {
      memory::throw_if_memory_exhausted();
      if (keys.size() >= max_states) {
        fail_compilation_resource_limit("lexer product construction exceeded " + std::to_string(max_states) +
                                        " DFA states (raise " + kLexerProductMaxStatesVariable + ")",
                                        {kLexerProductMaxStatesVariable});
      }
      QUENLOR_INVARIANT(keys.size() < UINT32_MAX, "sparse exact product exceeded the DFA u32 state-id domain");
      keys.push_back(key);
      accepting.push_back(accept);
      rows.emplace_back();
    }
    return it->second;
  };
  intern({0, 0, 0}, repeat->min == 0 && product_component_state_flags(finite, 0).first);

  struct RepeatStep {
    std::uint8_t cls;
    std::uint32_t copy;
    std::uint32_t body;
  };
  std::vector<RepeatStep> repeat_row;
  for (std::uint32_t id = 0; id < keys.size(); ++id) {
    const Key key = keys[id];
    repeat_row.clear();
    if (key.copy < repeat->max && !group0_final(body.states()[key.body])) {
      QUENLOR_INVARIANT(key.body < repeat_rows->rows.size(),
                        "identified virtual repeat component must expose an exact class row");
      for (const ClassEntry& e : repeat_rows->rows[key.body]) {
        if (body_dead && e.target == *body_dead) continue;
        if (group0_final(body.states()[e.target])) {
          repeat_row.push_back({e.cls, key.copy + 1, 0});
        } else {
          repeat_row.push_back({e.cls, key.copy, e.target});
        }
      }
    }
    QUENLOR_INVARIANT(key.finite < finite_rows.size(), "finite intersection component must expose an exact class row");
    const ClassRow& finite_row = finite_rows[key.finite];
    ClassRow row;
    for (std::size_t i = 0, j = 0; i < repeat_row.size() && j < finite_row.size();) {
      if (repeat_row[i].cls < finite_row[j].cls) {
        ++i;
      } else if (finite_row[j].cls < repeat_row[i].cls) {
        ++j;
      } else {
        const auto [finite_accepts, finite_future] = product_component_state_flags(finite, finite_row[j].target);
        if (finite_accepts || finite_future) {
          const Key next{repeat_row[i].copy, repeat_row[i].body, finite_row[j].target};
          const bool accept = next.body == 0 && next.copy >= repeat->min && finite_accepts;
          row.push_back({repeat_row[i].cls, intern(next, accept)});
        }
        ++i;
        ++j;
      }
    }
    rows[id] = std::move(row);
  }

  DFA dfa(1);
  dfa.ensure_group_capacity(1);
  while (dfa.num_states() < keys.size()) dfa.add_state();
  for (std::uint32_t s = 0; s < keys.size(); ++s) {
    base::BitSet finalizers(1);
    if (accepting[s]) finalizers.set(0);
    dfa.overwrite_state_metadata(s, std::move(finalizers), base::BitSet(1));
  }
  set_single_group_futures_from_class_graph(dfa, rows);
  std::vector<DFAState>& states = dfa.states_mut();
  for (std::uint32_t s = 0; s < keys.size(); ++s) {
    states[s].transitions = CharTransitions(expand_class_row(rows[s], classes.class_bytes));
  }
  if (profile) {
    diag::line("[quenlor/profile][tokenizer] sparse_virtual_repeat_finite_intersection repeat_component=%u states=%zu "
               "classes=%zu total_ms=%.3f",
               r, keys.size(), classes.class_bytes.size(),
               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return dfa;
}

}  // namespace quenlor::lexer
