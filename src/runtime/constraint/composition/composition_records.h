// Records a compiled constraint carries for composition with other
// constraints: the grammar summary composition reads, the boundary trigger,
// the slot of the native template-program parser, the overlay a composed
// constraint keeps of its components (boundary_records.h has the automata
// of its boundaries).
//
// Records with a stored form have `write_record` and `read_record` in the
// fixed-width little-endian record encoding (composition_records.cc). A read
// never trusts a count: input that ends early fails with the encoding's
// end-of-input error, a malformed value with its own message, and nothing is
// reserved beyond what the input could hold.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "quenlor/glr/parser/provider.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/base/bitset.h"
#include "quenlor/base/record.h"
#include "quenlor/vocab/original_token_set.h"
#include "runtime/constraint/composition/recursive_virtual_tokenizer_states.h"
#include "runtime/once_cell.h"
#include "runtime/parser_backend/template_parser.h"

namespace quenlor::weighted_automata {
class DWA;
}  // namespace quenlor::weighted_automata

namespace quenlor::runtime::static_observation {
struct RecursiveStaticObservation;
}  // namespace quenlor::runtime::static_observation

namespace quenlor::runtime {

// What composition needs to know of a grammar: per terminal the terminals
// allowed right after it, the terminals that can start and end the root, and
// whether the root derives the empty text.
struct CompositionGrammarSummary {
  std::vector<base::BitSet> allowed_follows;
  base::BitSet root_first;
  base::BitSet root_last;
  bool root_nullable = false;
  bool operator==(const CompositionGrammarSummary&) const = default;
  // Every field, in order; the sets as BitSet records.
  void write_record(base::RecordWriter& out) const;
  static Expected<CompositionGrammarSummary, std::string> read_record(base::RecordReader& in);
};

// The tokens inside which control can pass to another component while more
// bytes of the same token follow.
struct BoundaryTriggerNone {};
// Model token ids, ascending, no duplicates.
struct BoundaryTriggerTokens {
  std::shared_ptr<const std::vector<std::uint32_t>> ids;
};
struct BoundaryTriggerExact {
  std::shared_ptr<const weighted_automata::DWA> dwa;
};
using BoundaryTrigger = std::variant<BoundaryTriggerNone, BoundaryTriggerTokens, BoundaryTriggerExact>;

// The native template-program parser.
using parser_backend::TemplateParser;

// Why a constraint has no boundary candidate summary.
enum class SummaryUnavailable : std::uint8_t {
  Disabled = 0,
  Deferred = 1,
  LegacyArtifact = 2,
  MissingGrammarMetadata = 3,
  UnsupportedFiniteLexer = 4,
  InvalidatedBinding = 5,
  FingerprintMismatch = 6,
  MalformedMetadata = 7,
};

// Every precision is an upper bound; `BudgetWidenedUpperBound` says a work
// budget cut the analysis short.
enum class SummaryPrecision : std::uint8_t {
  RegularUpperBound = 0,
  ContextRefinedUpperBound = 1,
  BudgetWidenedUpperBound = 2,
};

using BoundaryDigest = std::array<std::uint8_t, 32>;

// What a summary was computed for: the grammar's semantics, its public
// interface and the vocabulary's content (compiler/boundary/candidates/candidates.h).
struct BoundaryCandidateFingerprint {
  // Fingerprints made by this build; any other version never matches.
  static constexpr std::uint16_t kAlgorithmVersion = 5;
  std::uint16_t algorithm_version = kAlgorithmVersion;
  BoundaryDigest component_semantics{};
  BoundaryDigest public_interface{};
  BoundaryDigest vocabulary{};
  bool operator==(const BoundaryCandidateFingerprint&) const = default;
};

// A sound upper bound of the model tokens whose bytes can begin inside the
// constraint and go on past one of its boundaries, or why there is none.
struct BoundaryCandidateSummary {
  struct Unknown {
    SummaryUnavailable reason;  // no initializer: the variant default-constructs this alternative
  };
  struct Known {
    BoundaryCandidateFingerprint fingerprint;
    vocab::OriginalTokenSet tokens;
    SummaryPrecision precision = SummaryPrecision::RegularUpperBound;
  };
  std::variant<Unknown, Known> value;
};

struct Constraint;
struct SegmentedBoundaryParser;
namespace dynamic_mask {
class PreparedMaskVocabulary;
}
struct SegmentedBoundaryTerminalTrie;

// How a boundary shard's crossing masks are computed: directly, through the
// composition provider (what linking gives every shard); by the shard's
// boundary parser; or by walking its boundary terminal trie.
struct BoundaryBackendDynamicDirect {};
struct BoundaryBackendStaticParser {
  std::shared_ptr<const SegmentedBoundaryParser> parser;
};
struct BoundaryBackendDynamicTerminalTrie {
  std::shared_ptr<const SegmentedBoundaryTerminalTrie> trie;
};
using SegmentedBoundaryBackend =
    std::variant<BoundaryBackendDynamicDirect, BoundaryBackendStaticParser, BoundaryBackendDynamicTerminalTrie>;

// Where a component's boundary starts: the component, the parser states it
// starts from (none recorded: every state), whether it accepts with an
// empty stack (only the root component does), and the model tokens that can
// cross out of it (ascending; absent: any token may). Copies share the
// token list and the backend's automata.
struct SegmentedBoundaryShard {
  SegmentedBoundaryBackend backend;
  std::uint32_t start_component = 0;
  base::BitSet start_parser_states;
  bool accepts_empty_stack = false;
  std::shared_ptr<const std::vector<std::uint32_t>> candidate_tokens;
  // A direct shard's candidates prepared for restricted walks
  // (dynamic_mask/prepared_vocab.h), on the first mask request that needs
  // them; null when the preparation failed.
  CopyableOnceCell<std::shared_ptr<const dynamic_mask::PreparedMaskVocabulary>> mask_vocabulary;
};

// One component of a composed parser. Its terminal t is terminal
// `terminal_offset` + t of the composition, its tokenizer state q state
// `tokenizer_state_offset` + q; `global_terminal_aliases` lists further
// (composition terminal, component terminal) pairs that stand for each
// other.
struct SegmentedParserComponent {
  std::shared_ptr<const Constraint> constraint;
  std::optional<SegmentedBoundaryShard> boundary;
  std::uint32_t tokenizer_state_offset = 0;
  std::uint32_t terminal_offset = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> global_terminal_aliases;
  // Outside the recursive layout (a composition without links): the
  // component's parser state per global one (0xFFFFFFFF: none), and the
  // local terminal it must not accept at its very start.
  std::vector<std::uint32_t> global_to_local_parser_state;
  std::optional<std::uint32_t> root_disallowed_terminal;
};

// One leaf of a composition tree: its global parser states [state_offset,
// + state_count), the root component above it, and the component indices
// from the root down to it.
struct RecursiveParserLeafLayout {
  std::uint32_t state_offset = 0;
  std::uint32_t state_count = 0;
  std::uint32_t top_component = 0;
  std::vector<std::uint32_t> component_path;
  bool operator==(const RecursiveParserLeafLayout&) const = default;
};

// A composition tree expanded depth-first into its leaves (components that
// are not compositions themselves), in one coordinate of parser states,
// tokenizer states and terminals; links and root terminals in leaf terms.
struct RecursiveParserLayout {
  std::vector<std::uint32_t> component_offsets;  // per root component
  std::vector<RecursiveParserLeafLayout> leaves;
  bool has_virtual_residuals = false;
  std::vector<std::uint32_t> leaf_state_offsets;
  std::vector<std::uint32_t> leaf_tokenizer_state_offsets;
  std::uint32_t total_tokenizer_states = 0;
  std::vector<std::uint32_t> leaf_terminal_offsets;
  std::uint32_t total_leaf_terminals = 0;
  std::uint32_t outer_terminal_count = 0;
  // Per physical scoped tokenizer state, its future terminals as scoped
  // terminals, filled on first need.
  std::vector<CopyableOnceCell<base::BitSet>> tokenizer_future_scoped;
  // parent_component and child_component name leaves, slot_terminal is
  // local to its leaf; a node's links follow its descendants'.
  std::vector<glr::ScopedSubgrammarLink> links;
  // Per root terminal, the distinct (leaf, leaf terminal) pairs it stands for.
  std::vector<absl::InlinedVector<std::pair<std::uint32_t, std::uint32_t>, 4>> terminal_targets;
  std::uint32_t total_states = 0;
};

// What a composed constraint keeps of its parts: per component (parent
// first) its terminal and tokenizer-state offsets, the components, the
// links entering children at slots, and their boundary shards. The layout
// cell is filled once, on first need; a copy of the overlay gets its own
// cell, filled when the source's was.
struct StaticDynamicOverlayMetadata {
  // Copies, moves and the destructor are defined once, in composition_records.cc: defined
  // implicitly, every unit using the record compiled its own copy of them.
  StaticDynamicOverlayMetadata() = default;
  StaticDynamicOverlayMetadata(const StaticDynamicOverlayMetadata&);
  StaticDynamicOverlayMetadata(StaticDynamicOverlayMetadata&&) noexcept;
  StaticDynamicOverlayMetadata& operator=(const StaticDynamicOverlayMetadata&);
  StaticDynamicOverlayMetadata& operator=(StaticDynamicOverlayMetadata&&) noexcept;
  ~StaticDynamicOverlayMetadata();

  std::vector<std::uint32_t> terminal_offsets;
  std::vector<std::uint32_t> tokenizer_state_offsets;
  // Per terminal, whether it is a repair terminal, and per parser state the
  // non-parent-only mark; stored with the offsets. Composition in this build
  // marks none, so both stay empty unless a stored overlay carried them.
  std::vector<bool> repair_terminals;
  std::vector<bool> non_parent_only_parser_states;
  std::vector<SegmentedParserComponent> segmented_parser_components;
  std::vector<glr::ScopedSubgrammarLink> segmented_parser_links;
  CopyableOnceCell<std::shared_ptr<const RecursiveParserLayout>> recursive_parser_layout;
  // The components' own masks are the composition's (no separate boundary
  // road overrides them).
  bool segmented_mask_authoritative = false;
  std::vector<SegmentedBoundaryShard> segmented_boundary_shards;
  // The boundary automata of an overlay whose components carry no shard.
  std::shared_ptr<const SegmentedBoundaryParser> segmented_boundary_parser;
  std::shared_ptr<const SegmentedBoundaryTerminalTrie> segmented_boundary_terminal_trie;
  // Per composed tokenizer state (the union's start state left out), its
  // TSIDs in the installed boundary shards' coordinate; filled once by the
  // template-boundary installation.
  CopyableOnceCell<std::shared_ptr<const std::vector<std::vector<std::uint32_t>>>> recursive_tokenizer_internal_tsids;
  // Scoped ids of the leaves' virtual tokenizer states; every copy of the
  // overlay shares (and grows) the one table.
  std::shared_ptr<RecursiveVirtualTokenizerStates> recursive_virtual_tokenizer_states =
      std::make_shared<RecursiveVirtualTokenizerStates>();
  // The finite observation of the leaves' lexers
  // (static_observation/static_observation.h); set with the boundary
  // install, null before.
  std::shared_ptr<const static_observation::RecursiveStaticObservation> recursive_static_observation;

  // The stored form holds the four per-part vectors only; a read gives the
  // default to every other field.
  void write_record(base::RecordWriter& out) const;
  static Expected<StaticDynamicOverlayMetadata, std::string> read_record(base::RecordReader& in);
};

}  // namespace quenlor::runtime
