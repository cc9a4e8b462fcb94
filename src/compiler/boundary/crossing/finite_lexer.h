// The finite-context lexer of the boundary analysis: a small synthesized
// tokenizer that only knows how the vocabulary's own byte strings lex.
//
// A product state pairs a frontier (the set of joined-tokenizer states the
// lexer may be in) with a context (the byte strings that may still follow,
// a hash-consed trie of the tokens: whole tokens after an initial state, any
// nonempty suffix after a reset). Every product edge follows a context
// edge, so the product is acyclic and spells substrings of tokens only.
// Rows, contexts, frontiers and terminal labels are hash-consed; the
// product is materialized as a deterministic view tokenizer on which the
// scoped build runs, and its result is mapped back to the joined states.
//
// In completion-only mode a product seeded from a component-pure initial
// state (every matched and possible terminal owned by the scope's
// component) takes as future terminals the terminals matched later along
// its contexts: the words it drops never leave the component.
//
// Every limit below abandons the path (nothing is returned) and the caller
// takes the query road. Everything here is private to one build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compiler/boundary/walk/walk.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/terminal_dwa/core.h"
#include "quenlor/vocab/vocab.h"

namespace quenlor::compiler::boundary_finite_lexer {

inline constexpr std::uint32_t kMaxSourceStates = 200000;
inline constexpr std::size_t kMaxTokens = 4096;
inline constexpr std::size_t kMaxTokenBytes = 256;
inline constexpr std::size_t kMaxTrieNodes = 100000;
inline constexpr std::uint64_t kMaxTrieByteSteps = 16000000;
inline constexpr std::size_t kMaxLabels = 100000;
inline constexpr std::uint64_t kMaxLabelTotal = 4000000;
inline constexpr std::size_t kMaxFrontiers = 100000;
inline constexpr std::uint64_t kMaxFrontierWork = 4000000;
inline constexpr std::size_t kMaxMemoEntries = 999999;
inline constexpr std::uint64_t kMaxStepWork = 16000000;
inline constexpr std::size_t kMaxRows = 100000;
inline constexpr std::uint64_t kMaxEdgeTotal = 1000000;
inline constexpr std::uint64_t kMaxPureFutureEntries = 4000000;
inline constexpr std::uint64_t kMaxRowTerminalWords = 8000000;

// (byte, child) pairs in ascending byte order.
using Edges = std::vector<std::pair<std::uint8_t, std::uint32_t>>;

struct EdgesHash {
  std::size_t operator()(const Edges& edges) const;
};
struct IdsHash {
  std::size_t operator()(const std::vector<std::uint32_t>& ids) const;
};

// Hash-consed contexts: context id = index; the empty list is the context
// in which nothing may follow.
struct Contexts {
  std::vector<Edges> list;
  std::unordered_map<Edges, std::uint32_t, EdgesHash> index;

  // The root context of the trie of `tokens` (with `suffixes`, of every
  // nonempty suffix of each token of two or more bytes); nothing past the
  // trie's node or byte-step limits. Builds over one Contexts share ids.
  std::optional<std::uint32_t> build(const std::vector<std::string_view>& tokens, bool suffixes);
};

// Hash-consed sorted terminal lists; label 0 is the empty one once a
// builder exists.
struct Labels {
  std::vector<std::vector<std::uint32_t>> list;
  std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, IdsHash> index;
  std::uint64_t total = 0;  // entries of every label added

  std::optional<std::uint32_t> intern(std::vector<std::uint32_t> terminals);
};

struct Frontier {
  std::vector<std::uint32_t> states;  // sorted, distinct
  std::uint32_t matched = 0;          // label of the terminals matched there
  std::uint32_t future = 0;           // label of their possible terminals
};

// One product state; rows are hash-consed, row 0 is the dead row.
struct Row {
  Edges edges;
  std::uint32_t end = 0;
  std::uint32_t future = 0;
  bool operator==(const Row&) const = default;
};

struct RowHash {
  std::size_t operator()(const Row& row) const;
};

struct Profile {
  std::uint64_t source_states = 0;
  std::uint64_t source_seeds = 0;
  std::uint64_t states = 0;
  std::uint64_t edges = 0;
  std::uint64_t contexts = 0;
  std::uint64_t frontiers = 0;
  std::uint64_t products = 0;
  std::uint64_t raw_work = 0;
  std::uint64_t pure_seeds = 0;
  double build_ms = 0;
  double materialize_ms = 0;

  // "Profile { source_states: …, …, materialize_ms: … }".
  std::string debug_string() const;
};

// The product of frontiers and contexts over one tokenizer (borrowed; it
// must outlive the builder).
class Builder {
 public:
  // Nothing only when the empty label cannot be interned.
  static std::optional<Builder> create(const lexer::Tokenizer& tokenizer, Contexts contexts);

  // The frontier of `states` (sorted and deduplicated here); nothing past a
  // limit or for a state outside the tokenizer.
  std::optional<std::uint32_t> frontier(std::vector<std::uint32_t> states);
  // The row of frontier `f` under context `c`; with `pure`, the future
  // label is what later bytes of the context match. Nothing past a limit.
  std::optional<std::uint32_t> product(std::uint32_t f, std::uint32_t c, bool pure);

  Contexts& contexts() { return contexts_; }
  Labels& labels() { return labels_; }
  const std::vector<Frontier>& frontiers() const { return frontiers_; }
  const std::vector<Row>& rows() const { return rows_; }
  std::size_t products() const { return product_memo_.size(); }
  std::uint64_t step_work() const { return step_work_; }

 private:
  explicit Builder(const lexer::Tokenizer& tokenizer, Contexts contexts)
      : tokenizer_(&tokenizer), contexts_(std::move(contexts)) {}

  const lexer::Tokenizer* tokenizer_;
  Contexts contexts_;
  Labels labels_;
  std::vector<Frontier> frontiers_;
  std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, IdsHash> frontier_index_;
  std::vector<Row> rows_;
  std::unordered_map<Row, std::uint32_t, RowHash> row_index_;
  std::unordered_map<std::uint64_t, std::uint32_t> step_memo_;     // f * 256 + byte
  std::unordered_map<std::uint64_t, std::uint32_t> product_memo_;  // (f, c, pure)
  std::uint64_t step_work_ = 0;
  std::uint64_t frontier_work_ = 0;
  std::uint64_t edge_total_ = 0;
};

// The materialized view of one scope: view state of every seed (u32::MAX
// for the joined tokenizer's other states) and the view's initial mask.
struct Synthesized {
  lexer::Tokenizer view;
  std::vector<std::uint32_t> row_to_view;
  std::vector<std::uint32_t> seed_map;
  std::vector<bool> initial_mask;
  Profile profile;
};

// The finite-context view of the scope's initial states over the
// vocabulary; nothing past a limit (a token of 0 or more than 256 bytes,
// more than 4,096 tokens, residual runtimes, ...).
std::optional<Synthesized> prepare(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                   const terminal_dwa::scope::BoundaryAnalysisScope& scope, bool completion_only);

// The boundary terminal DWA of a crossing-only input, through the view,
// mapped back to the joined tokenizer with every other state in one proven
// dead class; nothing whenever the view or a proof fails.
std::optional<boundary_walk::BoundaryWalkOutput> build(const boundary_walk::BoundaryTerminalDwaInput& input,
                                                       bool completion_only);

}  // namespace quenlor::compiler::boundary_finite_lexer
