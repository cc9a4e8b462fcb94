// The completion index of a component tokenizer: for every tokenizer state
// y (an origin) and every state Y of a prefix observer (prefix_observer.h),
// the set of terminals matched in the states reached from y along Y's path.
// Equal rows of that table are stored once and equal terminal sets are
// interned. A stored index is a certificate: `CompletionContext::load`
// parses it with every count bounded against the bytes left, certifies the
// observer against the live tokenizer, derives the whole table again and
// accepts the stored bytes only when the derived table is identical. The
// queries then answer, for masked states and covered token texts, which
// states behave alike (`query`), which can complete a terminal inside a
// token (`prefix_support`), and which terminals complete at each prefix
// (`FirstUnionIndex`). Contexts and first-union indexes are immutable and
// shared; queries allocate their own working memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/prepared_completion/prefix_observer.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"

namespace quenlor::compiler::boundary_precomputed_completion {

enum class CompletionError : std::uint8_t { ResourceLimit, Malformed, CertificateMismatch, QueryOutsideCoverage };

// The variant's name: "ResourceLimit", "Malformed", ...
std::string_view completion_error_name(CompletionError error);

inline constexpr std::size_t kCompletionIndexMaxBytes = 134217728;
inline constexpr std::uint64_t kCompletionMaxCells = 16000000;
inline constexpr std::uint32_t kCompletionMaxObservations = 500000;
inline constexpr std::uint64_t kCompletionMaxObservationTerminals = 8000000;
inline constexpr std::size_t kCompletionMaxQueryPrefixes = 131072;
inline constexpr std::uint64_t kCompletionMaxQueryBytes = 262144;

// The table, as read or as derived. Entry (r, Y) of `cells` (row-major, W
// per row) is the id of the terminal set completed from any state of row r
// at observer state Y; observation 0 is the empty set.
struct CompletionData {
  std::vector<std::uint32_t> row_of_state;
  std::vector<std::uint32_t> cells;
  std::vector<std::vector<std::uint32_t>> observations;
  std::uint32_t width = 0;

  std::size_t row_count() const { return width == 0 ? 0 : cells.size() / width; }
  std::uint32_t cell(std::size_t row, std::uint32_t column) const { return cells[row * width + column]; }
  // The first broken rule, if any.
  std::optional<CompletionError> validate() const;
  // The table of a certified observer.
  static Expected<CompletionData, CompletionError> derive(const CertifiedPrefixObserver& certified);
  bool operator==(const CompletionData&) const = default;
};

struct UntrustedCompletionIndex {
  PrefixObserver observer;
  CompletionData data;
  // "GCCI0001" bytes, parsed and validated, not certified.
  static Expected<UntrustedCompletionIndex, CompletionError> from_bytes(std::span<const std::uint8_t> bytes);
};

struct CompletionClass {
  std::uint32_t representative = 0;  // the smallest member
  std::vector<std::uint32_t> members;  // ascending
  bool operator==(const CompletionClass&) const = default;
};

class CompletionContext {
 public:
  // A certified context over `tokenizer`, which the context keeps.
  static Expected<CompletionContext, CompletionError> load(std::shared_ptr<const lexer::Tokenizer> tokenizer,
                                                           std::span<const std::uint8_t> bytes);

  // Masked states (G flags) grouped by the terminal sets they complete at
  // every observer state the prefixes reach (the root included).
  Expected<std::vector<CompletionClass>, CompletionError> query(const std::vector<bool>& mask,
                                                                std::span<const std::string_view> prefixes) const;
  // Per state: masked, and some non-empty prefix of a query string read from
  // it completes a terminal.
  Expected<std::vector<bool>, CompletionError> prefix_support(const std::vector<bool>& mask,
                                                              std::span<const std::string_view> prefixes) const;

  std::uint32_t universe() const { return static_cast<std::uint32_t>(data_.row_of_state.size()); }
  const CompletionData& data() const { return data_; }
  const std::vector<std::string>& strings() const { return strings_; }
  const std::vector<std::vector<std::pair<std::uint8_t, std::uint32_t>>>& transitions() const {
    return transitions_;
  }
  const std::vector<std::vector<std::uint32_t>>& row_members() const { return row_members_; }
  const std::shared_ptr<const lexer::Tokenizer>& tokenizer() const { return tokenizer_; }

  // The index of a covered string, if it is one.
  std::optional<std::size_t> find_string(std::string_view text) const;
  // The observer state one byte on, if there is an edge.
  std::optional<std::uint32_t> next(std::uint32_t state, std::uint8_t byte) const;

 private:
  // Observer states the prefixes reach, ascending; the root when `with_root`.
  Expected<std::vector<std::uint32_t>, CompletionError> reached(const std::vector<bool>& mask,
                                                                std::span<const std::string_view> prefixes,
                                                                bool with_root) const;

  std::vector<std::vector<std::pair<std::uint8_t, std::uint32_t>>> transitions_;
  std::vector<std::string> strings_;
  CompletionData data_;
  std::vector<std::vector<std::uint32_t>> row_members_;
  std::shared_ptr<const lexer::Tokenizer> tokenizer_;
};

struct PrefixUnionViews {
  // Per observer state, the terminals completed there by some masked state
  // (ascending; empty where no prefix reaches).
  std::vector<std::vector<std::uint32_t>> unions;
  // Per queried prefix, its observer path (root first), borrowed from the index.
  std::vector<std::span<const std::uint32_t>> paths;
};

class FirstUnionIndex {
 public:
  struct Entry {
    std::uint32_t observation = 0;
    std::vector<std::uint64_t> rows;  // bit set over the context's rows
  };

  static Expected<FirstUnionIndex, CompletionError> prepare(std::shared_ptr<const CompletionContext> context);
  Expected<PrefixUnionViews, CompletionError> query_borrowed(const std::vector<bool>& mask,
                                                             std::span<const std::string_view> prefixes) const;

  const std::shared_ptr<const CompletionContext>& context() const { return context_; }
  std::uint64_t entry_count() const { return entry_count_; }
  std::uint64_t word_count() const { return word_count_; }

 private:
  std::vector<std::vector<Entry>> entries_;  // per observer state
  std::vector<std::uint32_t> path_states_;    // every string's path, back to back
  std::vector<std::size_t> path_offsets_;     // strings + 1
  std::shared_ptr<const CompletionContext> context_;
  std::uint64_t entry_count_ = 0;
  std::uint64_t word_count_ = 0;
};

}  // namespace quenlor::compiler::boundary_precomputed_completion
