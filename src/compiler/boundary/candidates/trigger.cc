#include "compiler/boundary/candidates/trigger.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <numeric>
#include <utility>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "compiler/boundary/candidates/summary.h"
#include "compiler/boundary/candidates/exact_trigger.h"
#include "compiler/pool.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "runtime/save/composition_metadata.h"
#include "runtime/constraint/token_queries.h"

namespace quenlor::compiler {
namespace {

std::uint32_t terminal_count(const runtime::Constraint& constraint) {
  if (constraint.template_parser != nullptr) return constraint.template_parser->terminal_count;
  return constraint.retained_table().num_terminals;
}

void install_tokens(runtime::Constraint& constraint, std::vector<std::uint32_t> ids) {
  constraint.composition.boundary_trigger =
      runtime::BoundaryTriggerTokens{std::make_shared<const std::vector<std::uint32_t>>(std::move(ids))};
  constraint.saved.serialized_artifact_cache.reset();
}

// The states after one byte of a token, and whether that byte completed a
// trigger terminal.
struct Step {
  lexer::StateList states;
  bool crosses = false;
};

class CrossingTest {
 public:
  CrossingTest(const lexer::Tokenizer& tokenizer, const base::BitSet& triggers, std::uint32_t restart)
      : tokenizer_(tokenizer), triggers_(triggers), restart_(restart) {
    // Every token starts from all states, so the step over its first byte
    // depends on that byte alone: computed once per byte value.
    lexer::StateList all(tokenizer.num_states());
    std::iota(all.begin(), all.end(), 0u);
    for (std::size_t b = 0; b < 256; ++b) first_[b] = step(all, static_cast<std::uint8_t>(b));
  }

  // Whether some byte before the token's last completes a trigger terminal.
  bool crosses(std::string_view bytes) const {
    if (bytes.size() < 2) return false;
    const Step& first = first_[static_cast<std::uint8_t>(bytes[0])];
    if (first.crosses) return true;
    lexer::StateList states = first.states;
    for (std::size_t i = 1; i + 1 < bytes.size() && !states.empty(); ++i) {
      Step next = step(states, static_cast<std::uint8_t>(bytes[i]));
      if (next.crosses) return true;
      states = std::move(next.states);
    }
    return false;
  }

 private:
  Step step(std::span<const std::uint32_t> from, std::uint8_t byte) const {
    Step out{tokenizer_.step_all(from, byte), false};
    bool matched = false;
    for (std::uint32_t state : out.states) {
      for (std::uint32_t terminal : tokenizer_.matched_terminals_iter(state)) {
        matched = true;
        if (terminal < triggers_.len() && triggers_.contains(terminal)) {
          out.crosses = true;
          return out;
        }
      }
    }
    // After a match a new terminal may start on the next byte.
    if (matched) {
      auto at = std::lower_bound(out.states.begin(), out.states.end(), restart_);
      if (at == out.states.end() || *at != restart_) out.states.insert(at, restart_);
    }
    return out;
  }

  const lexer::Tokenizer& tokenizer_;
  const base::BitSet& triggers_;
  std::uint32_t restart_;
  std::array<Step, 256> first_;
};

}  // namespace

std::optional<std::string> materialize_composition_link_metadata_for_compilation(runtime::Constraint& constraint) {
  Expected<void, std::string> done = runtime::save::materialize_composition_link_metadata_for_compilation(constraint);
  if (!done) return std::move(done.error());
  return std::nullopt;
}

base::BitSet boundary_trigger_terminals(const runtime::Constraint& constraint) {
  const std::uint32_t count = terminal_count(constraint);
  if (!constraint.composition.composition_grammar_summary.has_value()) return base::BitSet::all(count);
  base::BitSet triggers(count);
  const runtime::CompositionGrammarSummary& summary = *constraint.composition.composition_grammar_summary;
  for (std::uint64_t t : summary.root_last.iter_ones()) {
    if (t < count) triggers.set(t);
  }
  // Terminals a sub-grammar slot may follow end the component too.
  const std::size_t rows = std::min<std::size_t>(count, summary.allowed_follows.size());
  for (const runtime::LateGrammarSlot& slot : constraint.composition.late_grammar_slots) {
    for (std::size_t t = 0; t < rows; ++t) {
      const base::BitSet& follows = summary.allowed_follows[t];
      if (slot.terminal_id < follows.len() && follows.contains(slot.terminal_id)) triggers.set(t);
    }
  }
  if (constraint.ignore_terminal.has_value() && *constraint.ignore_terminal < count) {
    triggers.set(*constraint.ignore_terminal);
  }
  return triggers;
}

std::uint32_t boundary_restart_state(const runtime::Constraint& constraint) {
  if (!constraint.static_tables.runtime_source_state_offset.has_value() || constraint.static_tables.runtime_product_exact_source_states.empty()) {
    return 0;
  }
  const std::uint32_t first = constraint.static_tables.runtime_product_exact_source_states.front();
  if (first == std::numeric_limits<std::uint32_t>::max()) return 0;
  return first + *constraint.static_tables.runtime_source_state_offset;  // u32 wrap-around
}

std::optional<std::string> build_boundary_token_trigger(runtime::Constraint& constraint) {
  if (std::optional<std::string> failure = materialize_composition_link_metadata_for_compilation(constraint)) {
    return failure;
  }
  const base::BitSet triggers = boundary_trigger_terminals(constraint);
  if (triggers.is_empty()) {
    install_tokens(constraint, {});
    return std::nullopt;
  }
  const CrossingTest test(*constraint.tokenizer, triggers, boundary_restart_state(constraint));
  const vocab::VocabEntries& entries = *constraint.token_bytes;
  // One flag per stored token: the kept ids come out in store order whatever
  // the scheduling.
  std::vector<std::uint8_t> kept(entries.size(), 0);
  run_with_compile_thread_pool([&] {
    fork_safe::parallel_for(tbb::blocked_range<std::size_t>(0, entries.size()),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t i = range.begin(); i < range.end(); ++i) {
                          kept[i] = test.crosses(entries.bytes_at(i)) ? 1 : 0;
                        }
                      });
  });
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (kept[i] != 0) ids.push_back(entries.id_at(i));
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  install_tokens(constraint, std::move(ids));
  return std::nullopt;
}

std::optional<std::string> build_exact_boundary_trigger(runtime::Constraint& constraint) {
  if (std::holds_alternative<runtime::BoundaryTriggerExact>(constraint.composition.boundary_trigger)) return std::nullopt;
  if (std::optional<std::string> failure = build_boundary_token_trigger(constraint)) return failure;
  std::vector<std::uint32_t> candidates;
  if (constraint.composition.static_dynamic_overlay && constraint.uses_compact_segmented_parser_runtime()) {
    const vocab::Vocab* vocab = constraint.composition.late_bind_vocab.get();
    if (vocab == nullptr) return std::string("exact recursive trigger requires its vocabulary");
    if (std::optional<std::vector<std::uint32_t>> persisted = boundary_candidates::persisted_boundary_candidate_ids(constraint, *vocab)) {
      candidates = std::move(*persisted);
    } else {
      runtime::for_each_token_bytes(constraint, [&](std::uint32_t id, std::string_view bytes) {
        if (bytes.size() >= 2) candidates.push_back(id);
      });
    }
  } else if (const auto* tokens = std::get_if<runtime::BoundaryTriggerTokens>(&constraint.composition.boundary_trigger)) {
    candidates = *tokens->ids;
  }
  Expected<std::optional<weighted_automata::DWA>, Error> built =
      constraint_compose::build_exact_component_boundary_trigger(constraint, candidates);
  if (!built) return built.error().message();
  if (!*built) return std::string("exact boundary trigger construction could not characterize the component parser");
  constraint.composition.boundary_trigger =
      runtime::BoundaryTriggerExact{std::make_shared<const weighted_automata::DWA>(std::move(**built))};
  constraint.saved.serialized_artifact_cache.reset();
  return std::nullopt;
}

std::optional<std::string> build_boundary_trigger(runtime::Constraint& constraint, std::uint8_t kind) {
  if (kind == 0) return std::nullopt;
  if (kind == 1) return build_boundary_token_trigger(constraint);
  return build_exact_boundary_trigger(constraint);
}

}  // namespace quenlor::compiler
