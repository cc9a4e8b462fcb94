// The intersection of a virtual bounded repeat with a finite language.
//
// The finite side dies after a bounded number of bytes, so only the repeat
// positions it can still be alive with are ever paired with it; the repeat is
// never unrolled, whatever its maximum. States are keyed by (copy, body
// state, finite state) and numbered breadth-first in class order, so the
// result depends on the operands alone.
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "quenlor/fork_safe/mutex.h"
#include "quenlor/lexer/settings.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/invariant/memory_reserve.h"
#include "quenlor/lexer/compile/product/product.h"
#include "quenlor/lexer/compile/product/product_component.h"

namespace quenlor::lexer {
namespace {

bool group0_final(const DFAState& state) { return state.finalizers.len() > 0 && state.finalizers.contains(0); }

struct Key {
  std::uint32_t copy;
  std::uint32_t body;
  std::uint32_t finite;
};

// The structural pair and the ordinary tokenizer of one compile may walk the
// same operands, and a walk refused at the state bound costs seconds. The
// walk reads nothing but what its signature holds, so a remembered refusal is
// the one the walk would raise again. At most kRememberedRefusals signatures
// of at most kMaxSignatureWords words each (16 MiB) outlive a compile.
constexpr std::size_t kRememberedRefusals = 2;
constexpr std::size_t kMaxSignatureWords = std::size_t{4} << 20;

struct RefusalMemo {
  fork_safe::Mutex mutex;
  std::deque<std::vector<std::uint32_t>> signatures;
};

RefusalMemo& refusal_memo() {
  static RefusalMemo* const memo = new RefusalMemo;  // never destroyed: read by pool threads up to exit
  return *memo;
}

bool any_refusal_remembered() {
  RefusalMemo& memo = refusal_memo();
  const std::lock_guard<fork_safe::Mutex> lock(memo.mutex);
  return !memo.signatures.empty();
}

bool remembered_refusal(const std::vector<std::uint32_t>& signature) {
  if (signature.empty()) return false;
  RefusalMemo& memo = refusal_memo();
  const std::lock_guard<fork_safe::Mutex> lock(memo.mutex);
  for (const std::vector<std::uint32_t>& known : memo.signatures) {
    if (known == signature) return true;
  }
  return false;
}

void remember_refusal(const std::vector<std::uint32_t>& signature) {
  if (signature.empty()) return;
  RefusalMemo& memo = refusal_memo();
  const std::lock_guard<fork_safe::Mutex> lock(memo.mutex);
  for (const std::vector<std::uint32_t>& known : memo.signatures) {
    if (known == signature) return;
  }
  if (memo.signatures.size() == kRememberedRefusals) memo.signatures.pop_front();
  memo.signatures.push_back(signature);
}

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
  const std::uint32_t body_states = body.num_states();
  const std::size_t finite_states = finite_rows.size();

  // The walk runs to millions of states before a refusal, so everything a
  // state reads per step is laid out flat once: the repeat's steps per body
  // state, the finite side's (accepts, future) per state, the rows as one
  // sparse table.
  struct RepeatStep {
    std::uint8_t cls;
    bool next_copy;
    std::uint32_t body;
  };
  std::vector<std::uint32_t> step_begin(body_states + 1, 0);
  std::vector<RepeatStep> steps;
  for (std::uint32_t b = 0; b < body_states; ++b) {
    step_begin[b] = static_cast<std::uint32_t>(steps.size());
    if (group0_final(body.states()[b])) continue;
    QUENLOR_INVARIANT(b < repeat_rows->rows.size(),
                      "identified virtual repeat component must expose an exact class row");
    for (const ClassEntry& e : repeat_rows->rows[b]) {
      if (body_dead && e.target == *body_dead) continue;
      if (group0_final(body.states()[e.target])) {
        steps.push_back({e.cls, true, 0});
      } else {
        steps.push_back({e.cls, false, e.target});
      }
    }
  }
  step_begin[body_states] = static_cast<std::uint32_t>(steps.size());
  // Bit 0 accepts, bit 1 has a future.
  std::vector<std::uint8_t> finite_flags(finite_states);
  for (std::size_t f = 0; f < finite_states; ++f) {
    const auto [a, fut] = product_component_state_flags(finite, static_cast<std::uint32_t>(f));
    finite_flags[f] = static_cast<std::uint8_t>((a ? 1 : 0) | (fut ? 2 : 0));
  }
  const bool start_accepts = repeat->min == 0 && product_component_state_flags(finite, 0).first;

  // Everything the walk reads, for the refusal memo; empty when too large.
  // Built only when a refusal is remembered or about to be, so a product
  // that compiles never pays for it.
  auto make_signature = [&] {
    std::vector<std::uint32_t> signature;
    std::size_t words = 10 + step_begin.size() + 3 * steps.size() + finite_flags.size() + finite_rows.size();
    for (const ClassRow& row : finite_rows) words += 2 * row.size();
    if (words > kMaxSignatureWords) return signature;
    signature.reserve(words);
    signature.insert(signature.end(), {static_cast<std::uint32_t>(max_states), static_cast<std::uint32_t>(max_states >> 32),
                                       repeat->min, repeat->max, body_states, start_accepts ? 1u : 0u,
                                       static_cast<std::uint32_t>(steps.size()),
                                       static_cast<std::uint32_t>(finite_states), 0, 0});
    signature.insert(signature.end(), step_begin.begin(), step_begin.end());
    for (const RepeatStep& step : steps) signature.insert(signature.end(), {step.cls, step.next_copy ? 1u : 0u, step.body});
    signature.insert(signature.end(), finite_flags.begin(), finite_flags.end());
    for (const ClassRow& row : finite_rows) {
      signature.push_back(static_cast<std::uint32_t>(row.size()));
      for (const ClassEntry& e : row) signature.insert(signature.end(), {e.cls, e.target});
    }
    return signature;
  };
  if (any_refusal_remembered() && remembered_refusal(make_signature())) fail_lexer_product_states(max_states);

  // States are found per finite state, keyed by the repeat position: the
  // states one queue stretch creates share few finite states, so their
  // lookups stay in a few small tables instead of one large one.
  std::vector<Key> keys;
  std::vector<std::uint8_t> accepting;
  std::vector<std::uint32_t> row_offsets{0};
  std::vector<ClassEntry> entries;
  std::vector<absl::flat_hash_map<std::uint64_t, std::uint32_t>> ids(finite_states);
  auto intern = [&](const Key& key, bool accept) {
    QUENLOR_INVARIANT(key.finite < finite_states, "finite intersection component must expose an exact class row");
    const std::uint64_t position = std::uint64_t{key.copy} * body_states + key.body;
    auto [it, inserted] = ids[key.finite].try_emplace(position, static_cast<std::uint32_t>(keys.size()));
    if (inserted) {
      memory::throw_if_memory_exhausted();
      if (keys.size() >= max_states) {
        remember_refusal(make_signature());
        fail_lexer_product_states(max_states);
      }
      QUENLOR_INVARIANT(keys.size() < UINT32_MAX, "sparse exact product exceeded the DFA u32 state-id domain");
      keys.push_back(key);
      accepting.push_back(accept ? 1 : 0);
    }
    return it->second;
  };
  intern({0, 0, 0}, start_accepts);

  for (std::uint32_t id = 0; id < keys.size(); ++id) {
    const Key key = keys[id];
    std::uint32_t i = 0;
    std::uint32_t i_end = 0;
    if (key.copy < repeat->max) {
      QUENLOR_INVARIANT(key.body < body_states, "identified virtual repeat component must expose an exact class row");
      i = step_begin[key.body];
      i_end = step_begin[key.body + 1];
    }
    QUENLOR_INVARIANT(key.finite < finite_rows.size(), "finite intersection component must expose an exact class row");
    const ClassRow& finite_row = finite_rows[key.finite];
    for (std::size_t j = 0; i < i_end && j < finite_row.size();) {
      const RepeatStep& step = steps[i];
      if (step.cls < finite_row[j].cls) {
        ++i;
      } else if (finite_row[j].cls < step.cls) {
        ++j;
      } else {
        const std::uint32_t f = finite_row[j].target;
        QUENLOR_INVARIANT(f < finite_states, "finite intersection component must expose an exact class row");
        const std::uint8_t flags = finite_flags[f];
        if (flags != 0) {
          const Key next{step.next_copy ? key.copy + 1 : key.copy, step.body, finite_row[j].target};
          const bool accept = next.body == 0 && next.copy >= repeat->min && (flags & 1) != 0;
          const std::uint32_t target = intern(next, accept);
          entries.push_back({step.cls, target});
        }
        ++i;
        ++j;
      }
    }
    QUENLOR_INVARIANT(entries.size() < UINT32_MAX, "sparse exact product exceeded the u32 transition domain");
    row_offsets.push_back(static_cast<std::uint32_t>(entries.size()));
  }
  ids = {};
  std::vector<ClassRow> rows(keys.size());
  for (std::uint32_t s = 0; s < keys.size(); ++s) {
    rows[s].assign(entries.begin() + row_offsets[s], entries.begin() + row_offsets[s + 1]);
  }
  entries = {};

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
