// Report-only analyses of a partition's terminal definitions: literal
// skeletons and the definition quotient. They measure how compactly the
// tokenizer's states could be described by the structure of the terminal
// definitions; nothing of the build reads them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/artifact/equiv_types.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/lexer/expr.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/base/u8set.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::terminal_dwa {

struct PartitionSettings;

// ---- Text rendering shared by the reports.

// True when `expr` denotes exactly one byte string, appended to `out`; on
// false `out` holds a partial string the caller discards.
bool fixed_literal_bytes(const lexer::Expr& expr, std::vector<std::uint8_t>& out);
// ASCII default escape: \t \r \n, backslash and quotes escaped, other
// printable ASCII as is, every other byte as \xNN.
std::string escaped_bytes(std::span<const std::uint8_t> bytes);
// The expression variant's name ("u8_seq", "u8_class", "dfa", ...).
const char* expr_kind_name(const lexer::Expr& expr);

// One dense class per value: the value's rank among the distinct values.
template <typename T>
std::vector<std::uint32_t> canonical_class_ids(std::span<const T> values) {
  std::vector<T> distinct(values.begin(), values.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<std::uint32_t> out;
  out.reserve(values.size());
  for (const T& v : values) {
    out.push_back(static_cast<std::uint32_t>(std::lower_bound(distinct.begin(), distinct.end(), v) - distinct.begin()));
  }
  return out;
}

// ---- Definition quotient.

// The single-terminal DFA of a terminal expression, compiled once per
// process for equal expressions. The cache holds at most
// kSingletonDfaCacheMaxEntries expressions; past that a new expression is
// compiled for its caller and not kept. The flag says whether this call
// compiled.
inline constexpr std::size_t kSingletonDfaCacheMaxEntries = 4096;
std::pair<std::shared_ptr<const lexer::DFA>, bool> cached_singleton_dfa(const lexer::Expr& expr);

struct GenericMember {
  std::string example;
  std::vector<std::uint32_t> quotient_states;  // sorted, distinct
  std::uint32_t root_class = 0;
  std::vector<std::uint32_t> state_classes;  // per machine state
  std::uint32_t terminal = 0;
  std::uint64_t machine_states = 0;
};

// (accepting, live) of a definition state.
using DefinitionObservation = std::pair<bool, bool>;

struct GenericBuildCounters {
  std::uint64_t singleton_compiles = 0;
  std::uint64_t singleton_cache_reuses = 0;
  std::uint64_t global_states = 0;
  std::uint64_t relevant_edges = 0;
  std::uint64_t refinement_memory_bytes_estimate = 0;
  double singleton_machine_ms = 0;
  double quotient_ms = 0;
  double certification_ms = 0;
};

// The definition machines of a scope's active terminals, refined together
// into one partition of definition states; every table is indexed by
// terminal id, the class tables by quotient class.
struct GenericPartitionAnalysis {
  std::vector<std::optional<GenericMember>> members;
  std::vector<std::shared_ptr<const lexer::DFA>> machines;
  // The tokenizer state of each machine state, for a machine cut out of the
  // tokenizer; none for a compiled one.
  std::vector<std::optional<std::vector<std::uint32_t>>> source_states;
  std::vector<DefinitionObservation> class_observations;
  std::vector<std::vector<std::pair<std::uint8_t, std::uint32_t>>> class_transitions;
  std::vector<std::optional<std::string>> failure_reasons;

  static GenericPartitionAnalysis build(const lexer::Tokenizer& tokenizer, const base::U8Set& alphabet,
                                        std::span<const std::uint8_t> active, GenericBuildCounters* counters);
};

// The scope line and the largest topology classes' lines.
void report_generic_scope(const std::string& label, const std::string& scope, std::uint64_t source_states,
                          std::span<const std::uint8_t> active, const GenericPartitionAnalysis& analysis);

// ---- Physical definition coordinates.

// With QUENLOR_DEFINITION_PHYSICAL_REPORT on and the scope passing its
// filter: how the tokenizer's (source) states merge when described by their
// (terminal, definition class) coordinates, and the virtual scanner whose
// states are coordinate sets, each checked against the tokenizer. Each is
// selected when the tokenizer it describes can be materialised (the
// quotient tokenizer; the scanner, after its state-by-state certificate, as
// a deterministic view); both are dropped at once.
void report_physical_definition_coordinate(const std::string& label, const std::string& scope,
                                           const lexer::Tokenizer& tokenizer, const base::U8Set& alphabet,
                                           std::span<const std::uint8_t> active,
                                           const artifact::ManyToOneIdMap* state_map,
                                           const GenericPartitionAnalysis& analysis,
                                           const PartitionSettings& settings);

// ---- Literal skeletons.

struct SkeletonAtom {
  enum class Kind : std::uint8_t { Byte = 0, Other = 1 };
  Kind kind = Kind::Byte;
  std::uint8_t byte = 0;  // Byte only
  auto operator<=>(const SkeletonAtom&) const = default;
};

struct LiteralSkeleton {
  std::vector<SkeletonAtom> atoms;
  std::vector<std::uint64_t> state_of_position;  // literal length + 1 entries
};

struct LiteralMember {
  std::vector<std::uint8_t> bytes;
  LiteralSkeleton skeleton;
  std::uint32_t terminal = 0;
};

struct PartitionAnalysis {
  base::U8Set alphabet;
  std::vector<std::optional<LiteralMember>> members;
  std::vector<std::string> shapes;
  double construction_ms = 0;
  double certification_ms = 0;
  std::uint64_t certification_failures = 0;
};

// The skeleton of a literal over `alphabet`: runs of bytes outside it
// collapse into one Other atom.
LiteralSkeleton literal_skeleton(std::span<const std::uint8_t> literal, const base::U8Set& alphabet);
// Whether `skeleton` moves exactly as `literal` on every alphabet byte.
bool certify_literal_skeleton(std::span<const std::uint8_t> literal, const LiteralSkeleton& skeleton,
                              const base::U8Set& alphabet);
// Byte atoms as two hex digits, Other as "O", joined by "-".
std::string signature_text(std::span<const SkeletonAtom> atoms);

void report_scope(const std::string& label, const std::string& scope, std::uint64_t source_states,
                  std::span<const std::uint8_t> active, const PartitionAnalysis& analysis);

// The entry the partition build calls once per partition, after its masks:
// with QUENLOR_DEFINITION_SKELETON_REPORT on (and the partition passing its
// filter) it prints the skeleton and quotient reports of the partition's
// terminals on stderr. It has no other effect than the singleton-DFA cache.
void report_partition(const std::string& label, const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                      const artifact::ManyToOneIdMap* state_map, std::span<const std::uint8_t> l1_active,
                      std::span<const std::uint8_t> l2p_active, const PartitionSettings& settings);

}  // namespace quenlor::terminal_dwa
