// Unstable entry points for tooling and benchmarks, outside the public API:
// parser introspection of constraints and states, self-timing fills and
// commits, weight-cache maintenance and statistics, vocabulary preparation,
// compiles straight to artifact bytes, flat-grammar compiles, and the JSON
// Schema shape counts and grammar dump. No compatibility promise.
#pragma once

#include <array>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/glr/gss/leveled_gss.h"
#include "quenlor/glr/parser/profile.h"
#include "quenlor/grammar.h"
#include "quenlor/vocabulary.h"

namespace quenlor {

namespace runtime {
class Constraint;
class ConstraintState;
class DynamicConstraintState;
}  // namespace runtime

namespace tooling {

// ---- Constraints.

// The parser a compiled constraint runs on: every constraint of this build
// keeps its LR table, so `LrTable`.
ParserBackend parser_backend(const runtime::Constraint& constraint);
// States of the native template parser when the constraint has one, else
// of its retained LR table; a constraint with neither is an invariant
// failure.
std::uint32_t num_parser_states(const runtime::Constraint& constraint);
// One display name per terminal id.
const std::vector<std::string>& terminal_display_names(const runtime::Constraint& constraint);

// ---- States.

std::size_t parser_path_count(const runtime::ConstraintState& state, std::size_t limit);
std::size_t parser_root_count(const runtime::ConstraintState& state);
// The branch nodes above the accumulators, summed over the stack graphs.
std::size_t parser_upper_node_count(const runtime::ConstraintState& state);

// Per tokenizer state (ascending): stacks as parser states top first, each
// with one disallow record as (state, terminals) groups.
using DisallowGroups = std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>;
using ListedStack = std::pair<std::vector<std::uint32_t>, DisallowGroups>;
using StackListing = std::vector<std::pair<std::uint32_t, std::vector<ListedStack>>>;
StackListing debug_parser_stacks(const runtime::ConstraintState& state);

// Field names and values of a profiled mask fill, "total_ns" first.
std::span<const char* const> mask_fill_profile_names();
using MaskFillProfile = std::array<std::uint64_t, 76>;

// The ordinary fill and commit, timed; errors are the plain texts ("mask
// buffer is smaller than constraint mask", a commit's own text). A parser
// resource limit in a fill is raised as in `fill_mask`; in a commit it is
// the text "parser resource limit: {}" with the state restored.
Expected<MaskFillProfile, std::string> fill_mask_profiled(const runtime::ConstraintState& state,
                                                          std::span<std::uint32_t> mask);
Expected<std::uint64_t, std::string> fill_mask_timed_ns(const runtime::ConstraintState& state,
                                                        std::span<std::uint32_t> mask);
Expected<std::uint64_t, std::string> commit_token_timed_ns(runtime::ConstraintState& state, std::uint32_t token_id);

// The profiled commit: the ordinary token commit (same stacks, same texts,
// a parser resource limit as "parser resource limit: {}" with the state
// restored) on the general scan, with its record. The array follows
// `commit_profile_names()`.
inline constexpr std::size_t kCommitProfileFields = 69;
using CommitProfile = std::array<std::uint64_t, kCommitProfileFields>;
std::span<const char* const> commit_profile_names();
Expected<CommitProfile, std::string> commit_token_profiled(runtime::ConstraintState& state, std::uint32_t token_id);
// The same on the one live alternative of a dynamic state: any other count
// is the error "profiled dynamic commit requires exactly one alternative
// (have {})" with nothing run. A failed commit keeps the alternative live
// (its stacks then empty), unlike `commit_token`, which drops it: this is a
// diagnostic of that alternative's commit, not a step of the union.
Expected<CommitProfile, std::string> commit_token_profiled(runtime::DynamicConstraintState& state,
                                                           std::uint32_t token_id);

// One parser advance of a per-advance commit: the terminal and where its
// bytes lay in the token (0 for a special-token advance), the stacks
// before and after (top first), graph statistics and the step's record.
struct PerAdvanceEntry {
  std::uint32_t terminal_id = 0;
  std::uint32_t tokenizer_state = 0;
  std::vector<std::vector<std::uint32_t>> gss_stacks_before;
  glr::LeveledGSSSummary gss_before;
  glr::LeveledGSSSummary gss;
  std::vector<std::vector<std::uint32_t>> gss_stacks_after;
  std::uint64_t match_start = 0;
  std::uint64_t match_end = 0;
  std::uint64_t token_bound = 0;  // the token's length
  std::string match_bytes;
  glr::AdvanceProfile advance;
  std::uint64_t summary_ns = 0;   // building this entry
};
// Per tokenizer state ascending, its stacks top first, sorted, once each.
using FinalStacks = std::vector<std::pair<std::uint32_t, std::vector<std::vector<std::uint32_t>>>>;
struct PerAdvanceCommit {
  std::vector<PerAdvanceEntry> advances;
  FinalStacks final_stacks;
  CommitProfile profile{};
};
// The profiled commit recording every parser advance. More than 4,096
// stacks in one graph before or after an advance, or at the end, stops it
// with the invariant failure "stack enumeration exceeded explicit limit",
// the state restored.
Expected<PerAdvanceCommit, std::string> commit_token_per_advance(runtime::ConstraintState& state,
                                                                 std::uint32_t token_id);

// ---- Weight caches.

// Drops dead interner entries.
void clear_stale_weights();
// Every thread empties its weight-operation and weight-hash memos at its
// next use.
void clear_weight_op_caches();

// The weight-cache counters and the vocabulary's derived-data entries (0
// without a vocabulary), as (name, value) in field order.
std::vector<std::pair<const char*, std::uint64_t>> compiler_cache_stats(const Vocab* vocab);

// ---- Vocabularies.

// Build now what compiles derive from the vocabulary alone (static,
// respectively dynamic compiles), kept in its derived-data cache for every
// later compile with it. Never fail; a second call finds everything built.
void prepare_for_compile(const Vocab& vocab);
void prepare_for_dynamic_compile(const Vocab& vocab);

// ---- Compiles to bytes.

// A dynamic compile saved at once as its transfer artifact, with the compile
// and serialize times in nanoseconds (saturating).
struct SerializedCompile {
  std::vector<std::uint8_t> bytes;
  std::uint64_t compile_ns = 0;
  std::uint64_t serialize_ns = 0;
};
Result<std::vector<std::uint8_t>> compile_ebnf_serialized_with_end_tokens(std::string_view source, const Vocab& vocab,
                                                                          std::span<const std::uint32_t> end_tokens);
Result<std::vector<std::uint8_t>> compile_qlor_serialized_with_end_tokens(std::string_view source, const Vocab& vocab,
                                                                          std::span<const std::uint32_t> end_tokens);
Result<std::vector<std::uint8_t>> compile_lark_serialized_with_end_tokens(std::string_view source, const Vocab& vocab,
                                                                          std::span<const std::uint32_t> end_tokens);
Result<std::vector<std::uint8_t>> compile_json_schema_serialized_with_end_tokens(
    std::string_view schema, const Vocab& vocab, std::span<const std::uint32_t> end_tokens);
Result<SerializedCompile> compile_ebnf_serialized_profiled_with_end_tokens(std::string_view source,
                                                                           const Vocab& vocab,
                                                                           std::span<const std::uint32_t> end_tokens,
                                                                           bool vocab_partition);
Result<SerializedCompile> compile_qlor_serialized_profiled_with_end_tokens(std::string_view source,
                                                                           const Vocab& vocab,
                                                                           std::span<const std::uint32_t> end_tokens,
                                                                           bool vocab_partition);
Result<SerializedCompile> compile_lark_serialized_profiled_with_end_tokens(std::string_view source,
                                                                           const Vocab& vocab,
                                                                           std::span<const std::uint32_t> end_tokens,
                                                                           bool vocab_partition);
Result<SerializedCompile> compile_json_schema_serialized_profiled_with_end_tokens(
    std::string_view schema, const Vocab& vocab, std::span<const std::uint32_t> end_tokens, bool vocab_partition);

// A flat grammar definition in its JSON form compiled statically (merged-core
// tables; no end tokens, trigger or composition); unreadable text is the
// GrammarParse error "invalid GrammarDef JSON: {reader's message}". With
// QUENLOR_TI_PARALLEL_WHOLE_COMPILE on and a certification pool present the
// compile runs as one job of that pool.
Result<std::shared_ptr<const runtime::Constraint>> compile_grammar_def_json(std::string_view json,
                                                                           const Vocab& vocab);

// A copy of `parent` with each compiled child (name, constraint; the names
// distinct, in ascending order) joined at the parent terminal of the same
// display name. The failure text is the raw message of the exact vocabulary
// check ("constraint was not compiled for the supplied vocabulary"), else an
// error's display text. Parent and children stay unchanged.
Expected<std::shared_ptr<const runtime::Constraint>, std::string> compose_compiled_subgrammars(
    const runtime::Constraint& parent,
    const std::vector<std::pair<std::string, std::shared_ptr<const runtime::Constraint>>>& children,
    const Vocab& vocab);

// ---- JSON Schema.

// The QLOR source of the grammar the static road lowers a schema to
// (factored, with its final lexer partitions). Every failure is a
// GrammarParse error; text that is not JSON gives "invalid JSON: {}".
Result<std::string> dump_json_schema_grammar_qlor(std::string_view schema_json);

// The eleven source-shape counts of a JSON Schema document; the JSON
// reader's message for malformed text.
Expected<std::array<std::uint64_t, 11>, std::string> auto_json_schema_shape_counts(std::string_view text);

}  // namespace tooling
}  // namespace quenlor
