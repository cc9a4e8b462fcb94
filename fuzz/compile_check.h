// Compile-then-mask checks shared by the vocabulary and compile targets: a
// compiled constraint's masks must equal the trial-commit reference (a body
// token is allowed exactly when committing it leaves a live state; end
// tokens exactly where the state accepts), and a commit must agree with the
// mask it follows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "runtime/constraint/constraint.h"
#include "runtime/constraint/dynamic_constraint.h"
#include "runtime/state/dynamic_constraint_state.h"
#include "runtime/state/constraint_state.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::fuzz {

using Words = std::vector<std::uint32_t>;

inline bool has_bit(const Words& mask, std::uint32_t id) {
  return id / 32 < mask.size() && ((mask[id / 32] >> (id % 32)) & 1u);
}

// Empty-byte tokens are never offered by a mask but commit as no-ops, so the
// reference leaves them out.
inline void clear_empty_tokens(const vocab::Vocab& vocab, Words& mask) {
  vocab.for_each([&](std::uint32_t id, std::string_view bytes) {
    if (bytes.empty() && id / 32 < mask.size()) mask[id / 32] &= ~(1u << (id % 32));
  });
}

inline void add_reference(const runtime::ConstraintState& state, Words& want) {
  if (state.terminated() || state.is_rejected()) return;
  runtime::reference_fill_mask(state, want);
  if (!state.is_accepting()) return;
  for (std::size_t i = 0; i < state.constraint().end_tokens.size(); ++i) {
    const std::uint32_t id = state.constraint().end_tokens[i];
    if (id / 32 < want.size()) want[id / 32] |= 1u << (id % 32);
  }
}

inline std::string mask_text(const Words& mask) {
  std::string out;
  for (std::size_t id = 0; id < mask.size() * 32; ++id) {
    if (has_bit(mask, static_cast<std::uint32_t>(id))) out += std::to_string(id) + " ";
  }
  return out;
}

inline void compare_masks(const vocab::Vocab& vocab, Words got, Words want, std::string_view what) {
  clear_empty_tokens(vocab, got);
  clear_empty_tokens(vocab, want);
  if (got != want) finding(what, "mask {" + mask_text(got) + "} reference {" + mask_text(want) + "}");
}

// Ids a commit sequence picks from: every vocabulary id and the end tokens.
inline std::vector<std::uint32_t> candidate_ids(const vocab::Vocab& vocab, std::span<const std::uint32_t> ends) {
  std::vector<std::uint32_t> ids;
  vocab.for_each([&](std::uint32_t id, std::string_view) { ids.push_back(id); });
  ids.insert(ids.end(), ends.begin(), ends.end());
  return ids;
}

// Picks the next token from one choice byte: mostly an allowed token (so
// that sequences go deep), sometimes any candidate.
inline std::uint32_t pick_token(const Words& mask, const std::vector<std::uint32_t>& ids, std::uint8_t choice) {
  std::vector<std::uint32_t> allowed;
  for (std::uint32_t id : ids) {
    if (has_bit(mask, id)) allowed.push_back(id);
  }
  if ((choice & 0x80) == 0 && !allowed.empty()) return allowed[choice % allowed.size()];
  return ids[choice % ids.size()];
}

struct Step {
  std::uint8_t choice;
  bool bytes;              // commit `data` instead of a token
  std::string data;
};

// Checks the start mask against the reference, then per step commits and
// checks again. `reference` adds the reference mask of a state; a commit of
// a token the mask allowed must leave the state live (or finished, for an
// end token). Without special tokens a second state takes each committed
// token as its bytes: it must keep the same mask and the same verdicts.
template <typename State, typename Reference>
void walk(const vocab::Vocab& vocab, State state, std::optional<State> shadow, std::size_t len,
                const std::vector<std::uint32_t>& ids, const std::vector<Step>& steps, Reference&& reference) {
  const auto fill = [&](const State& one) {
    Words got(len, 0xFFFFFFFFu);
    if (std::optional<Error> failure = one.fill_mask(got)) {
      check_error(*failure);
      finding("fill_mask failed", failure->message());
    }
    return got;
  };
  for (std::size_t i = 0;; ++i) {
    const Words got = fill(state);
    Words want(len, 0);
    reference(state, want);
    compare_masks(vocab, got, want, "mask differs from the reference");
    const bool accepting = state.is_accepting();
    bool finished = false;
    if constexpr (requires { state.terminated(); }) finished = state.terminated();
    if (shadow && !finished) {
      if (shadow->is_rejected() != state.is_rejected() || shadow->is_accepting() != accepting) {
        finding("token and byte commits disagree", "at step " + std::to_string(i));
      }
      compare_masks(vocab, fill(*shadow), got, "mask after the same bytes differs");
    }
    if (i == steps.size() || state.is_rejected() || finished || ids.empty()) return;
    const Step& step = steps[i];
    if (step.bytes) {
      if (std::optional<Error> failure = state.commit_bytes(step.data)) check_error(*failure);
      if (shadow) {
        if (std::optional<Error> failure = shadow->commit_bytes(step.data)) check_error(*failure);
      }
      continue;
    }
    const std::uint32_t id = pick_token(got, ids, step.choice);
    std::optional<Error> failure = state.commit_token(id);
    if (failure) check_error(*failure);
    const std::optional<std::string_view> bytes = vocab.get(id);
    if (shadow && bytes && !bytes->empty()) {
      if (std::optional<Error> shadow_failure = shadow->commit_bytes(*bytes)) check_error(*shadow_failure);
    } else {
      shadow.reset();  // an end or empty token: no bytes stand for it
    }
    if constexpr (requires { state.terminated(); }) finished = state.terminated();
    if (has_bit(got, id) && !bytes.value_or("x").empty() && !finished && (failure || state.is_rejected())) {
      finding("an allowed token was refused",
              "token " + std::to_string(id) + ": " + (failure ? failure->message() : std::string("rejected")));
    }
  }
}

// One state of a single compiled constraint.
inline void walk_constraint(const vocab::Vocab& vocab, std::shared_ptr<const runtime::Constraint> constraint,
                            const std::vector<Step>& steps) {
  const auto start = [&] {
    return constraint->runtime_backend == runtime::ConstraintRuntimeBackend::Dynamic
               ? runtime::start_dynamic(constraint)
               : runtime::start(constraint);
  };
  std::optional<runtime::ConstraintState> shadow;
  if (constraint->special_token_terminals.empty()) shadow.emplace(start());
  const std::vector<std::uint32_t> ends(constraint->end_tokens.begin(), constraint->end_tokens.end());
  walk(vocab, start(), std::move(shadow), runtime::mask_len(*constraint), candidate_ids(vocab, ends), steps,
       add_reference);
}

// The union of a dynamic constraint's alternatives: its mask is the union of
// the alternatives' references.
inline void walk_dynamic(const vocab::Vocab& vocab, const runtime::DynamicConstraint& constraint,
                         const std::vector<Step>& steps) {
  bool special = false;
  for (std::size_t i = 0; i < constraint.size(); ++i) special |= !constraint.constraint(i).special_token_terminals.empty();
  std::optional<runtime::DynamicConstraintState> shadow;
  if (!special) shadow.emplace(constraint.start());
  walk(vocab, constraint.start(), std::move(shadow), constraint.mask_len(), candidate_ids(vocab, {}), steps,
       [](const runtime::DynamicConstraintState& union_state, Words& want) {
         for (const runtime::ConstraintState& alternative : union_state.states()) add_reference(alternative, want);
       });
}

}  // namespace quenlor::fuzz
