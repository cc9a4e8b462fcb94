// The cut query: see cut_query.h. Observations are interned pairs of
// terminal bit sets (matched, still possible); product states of the reset
// automata and their byte steps are interned and memoised across all tokens
// of one query, and follow rows are built per terminal on first use. Per
// token a table of (own, foreign) mask ids per position is filled first from
// the source's first-union path and then from each cut in increasing order,
// so every contribution to a cut is in place before its own walk starts.
#include "compiler/boundary/completion/cut_query.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <unordered_map>

#include "compiler/boundary/crossing/cut_common.h"
#include "compiler/boundary/crossing/token_support.h"
#include "compiler/switches.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/field_table.h"

namespace quenlor::compiler::boundary_precomputed_completion {
namespace cut_query {
namespace {

using boundary_cut_common::Observation;
using boundary_cut_common::Pair;
using boundary_cut_common::Words;
using boundary_token_support::FollowMasks;

constexpr std::uint32_t kDead = 0xFFFFFFFFu;
constexpr std::size_t kMaxParts = 64;
constexpr std::uint64_t kMaxTokenBytes = 262144;
constexpr std::size_t kMaxTokenLength = 4096;
constexpr std::uint64_t kMaxSquaredTokenLength = 1000000;
constexpr std::uint64_t kMaxProductSteps = 4000000;
constexpr std::size_t kMaxProducts = 32768;
constexpr std::size_t kMaxProductMemo = 1000000;
constexpr std::uint64_t kMaxTransferVisits = 16000000;

class Observations {
 public:
  explicit Observations(std::uint32_t terminals) : terminals_(terminals), words_((std::size_t{terminals} + 63) / 64) {
    intern(empty());
  }
  std::uint32_t intern(Observation o) {
    const auto [it, inserted] = index_.try_emplace(o, static_cast<std::uint32_t>(list_.size()));
    if (inserted) list_.push_back(std::move(o));
    return it->second;
  }
  // Adds ascending terminals shifted by `offset` to the matched or the
  // still-possible set; false when a shifted terminal falls outside the count.
  bool add(Observation& o, std::span<const std::uint32_t> terminals, std::uint32_t offset, bool matched) const {
    Words& into = matched ? o.matched : o.future;
    for (std::uint32_t t : terminals) {
      const std::uint64_t u = std::uint64_t{t} + offset;
      if (u >= terminals_) return false;
      into[u / 64] |= std::uint64_t{1} << (u % 64);
    }
    return true;
  }
  Observation empty() const { return {Words(words_, 0), Words(words_, 0)}; }
  const Observation& get(std::uint32_t id) const { return list_[id]; }
  std::size_t size() const { return list_.size(); }

 private:
  std::uint32_t terminals_;
  std::size_t words_;
  std::vector<Observation> list_;
  std::map<Observation, std::uint32_t> index_;
};

// The synchronized product of the parts' reset automata: one node per part,
// kDead for a part that can no longer read. State 0 is all dead, state 1
// every part at its reset root.
class Products {
 public:
  Products(std::span<const Part> parts, Observations& observations) : parts_(parts), observations_(observations) {}

  bool init() {
    return add(std::vector<std::uint32_t>(parts_.size(), kDead)).has_value() &&
           add(std::vector<std::uint32_t>(parts_.size(), 0)).has_value();
  }

  std::optional<std::uint32_t> step(std::uint32_t state, std::uint8_t byte) {
    const std::uint64_t key = std::uint64_t{state} << 8 | byte;
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    if (memo_.size() >= kMaxProductMemo) return std::nullopt;
    std::vector<std::uint32_t> next(parts_.size(), kDead);
    for (std::size_t c = 0; c < parts_.size(); ++c) {
      const std::uint32_t node = states_[state][c];
      if (node == kDead) continue;
      const std::map<std::uint8_t, std::uint32_t>& edges = parts_[c].reset->nodes()[node].edges;
      const auto edge = edges.find(byte);
      if (edge == edges.end()) return std::nullopt;
      next[c] = edge->second;
    }
    std::optional<std::uint32_t> id;
    if (auto it = index_.find(next); it != index_.end()) {
      id = it->second;
    } else {
      id = add(std::move(next));
      if (!id) return std::nullopt;
    }
    memo_.emplace(key, *id);
    return id;
  }

  std::uint32_t observation(std::uint32_t state) const { return observation_of_[state]; }
  std::size_t size() const { return states_.size(); }
  std::size_t edges() const { return memo_.size(); }

 private:
  std::optional<std::uint32_t> add(std::vector<std::uint32_t> nodes) {
    if (states_.size() >= kMaxProducts) return std::nullopt;
    Observation o = observations_.empty();
    for (std::size_t c = 0; c < parts_.size(); ++c) {
      if (nodes[c] == kDead) continue;
      const ResetNode& node = parts_[c].reset->nodes()[nodes[c]];
      if (!observations_.add(o, node.matched, parts_[c].terminal_offset, true) ||
          !observations_.add(o, node.future, parts_[c].terminal_offset, false)) {
        return std::nullopt;
      }
    }
    const auto id = static_cast<std::uint32_t>(states_.size());
    observation_of_.push_back(observations_.intern(std::move(o)));
    index_.emplace(nodes, id);
    states_.push_back(std::move(nodes));
    return id;
  }

  std::span<const Part> parts_;
  Observations& observations_;
  std::vector<std::vector<std::uint32_t>> states_;
  std::vector<std::uint32_t> observation_of_;
  std::map<std::vector<std::uint32_t>, std::uint32_t> index_;
  std::unordered_map<std::uint64_t, std::uint32_t> memo_;
};

// The follow row of each terminal, interned on first use.
class FollowRows {
 public:
  FollowRows(FollowMasks& masks, std::uint32_t terminals, const Follows& follows, Profile& profile)
      : masks_(masks),
        follows_(follows),
        transparent_(boundary_token_support::transparent_terminals(terminals, follows.ignore_terminal,
                                                                   follows.follow_transparent)),
        rows_(terminals),
        profile_(profile) {}

  std::optional<std::uint32_t> operator()(std::uint32_t u) {
    if (u >= rows_.size()) return std::nullopt;
    if (rows_[u]) return rows_[u];
    const std::optional<std::uint32_t> id = masks_.intern(boundary_token_support::follow_row_words(
        u, transparent_, masks_.words(1), follows_.disallowed, follows_.extra_adjacency));
    if (!id) return std::nullopt;
    rows_[u] = id;
    ++profile_.follow_rows;
    return id;
  }

 private:
  FollowMasks& masks_;
  const Follows& follows_;
  std::vector<bool> transparent_;
  std::vector<std::optional<std::uint32_t>> rows_;
  Profile& profile_;
};

bool part_is_consistent(const Part& part, std::uint32_t index, std::uint32_t terminals,
                        const terminal_dwa::scope::BoundaryOwnership& ownership) {
  if (part.context == nullptr || part.first_unions == nullptr || part.reset == nullptr) return false;
  const lexer::Tokenizer* tokenizer = part.context->tokenizer().get();
  if (part.first_unions->context()->tokenizer().get() != tokenizer || part.reset->tokenizer().get() != tokenizer) {
    return false;
  }
  const std::uint64_t end = std::uint64_t{part.terminal_offset} + tokenizer->num_terminals();
  if (end > terminals) return false;
  for (std::uint64_t t = part.terminal_offset; t < end; ++t) {
    if (ownership.owner(static_cast<std::uint32_t>(t)) != std::optional<std::uint32_t>(index)) return false;
  }
  return true;
}

}  // namespace

std::string Profile::debug_string() const {
  using Fields = fields::FieldList<&Profile::first_query_ms, &Profile::setup_ms, &Profile::solve_ms, &Profile::total_ms,
      &Profile::trie_nodes, &Profile::frontier_cells, &Profile::products, &Profile::product_edges,
      &Profile::observations, &Profile::transfers, &Profile::events, &Profile::cut_pairs, &Profile::follow_rows>;
  std::ostringstream out;
  Fields::write_debug(out, "Profile", *this);
  return out.str();
}

std::optional<CutTokens> query(std::span<const Part> parts, std::uint32_t terminals, const vocab::Vocab& vocab,
                               const std::vector<bool>& source_mask,
                               const terminal_dwa::scope::BoundaryOwnership& ownership, std::uint32_t source,
                               const Follows& follows) {
  const auto total_start = std::chrono::steady_clock::now();
  const std::uint64_t words = (std::uint64_t{terminals} + 63) / 64;
  if (terminals == 0 || terminals > boundary_cut_common::kMaxTerminals || parts.empty() ||
      parts.size() > kMaxParts || source >= parts.size() ||
      std::uint64_t{terminals} * words > boundary_cut_common::kMaxFollowMaskWords) {
    return std::nullopt;
  }
  for (std::uint32_t i = 0; i < parts.size(); ++i) {
    if (!part_is_consistent(parts[i], i, terminals, ownership)) return std::nullopt;
  }
  const Part& own_part = parts[source];
  if (source_mask.size() != own_part.context->universe()) return std::nullopt;

  const vocab::VocabEntries& entries = vocab.entries();
  std::vector<std::string_view> prefixes;
  std::uint64_t total_bytes = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view bytes = entries.bytes_at(i);
    total_bytes += bytes.size();
    if (total_bytes > kMaxTokenBytes) return std::nullopt;
    if (!bytes.empty()) prefixes.push_back(bytes);
  }

  CutTokens out;
  Profile& profile = out.profile;
  const auto first_start = std::chrono::steady_clock::now();
  Expected<PrefixUnionViews, CompletionError> views = own_part.first_unions->query_borrowed(source_mask, prefixes);
  profile.first_query_ms = ms_since(first_start);
  if (!views) return std::nullopt;

  const auto setup_start = std::chrono::steady_clock::now();
  Observations observations(terminals);
  std::vector<std::uint32_t> observation_at(views->unions.size(), 0);
  for (std::size_t y = 0; y < views->unions.size(); ++y) {
    if (views->unions[y].empty()) continue;
    Observation o = observations.empty();
    if (!observations.add(o, views->unions[y], own_part.terminal_offset, true)) return std::nullopt;
    observation_at[y] = observations.intern(std::move(o));
    ++profile.trie_nodes;
  }
  std::vector<bool> foreign(terminals);
  Words foreign_words(words, 0);
  for (std::uint32_t t = 0; t < terminals; ++t) {
    foreign[t] = ownership.owner(t) != std::optional<std::uint32_t>(source);
    if (foreign[t]) foreign_words[t / 64] |= std::uint64_t{1} << (t % 64);
  }
  FollowMasks masks(terminals, boundary_cut_common::kMaxFollowMaskWords);
  Products products(parts, observations);
  if (!products.init()) return std::nullopt;
  FollowRows rows(masks, terminals, follows, profile);
  // Keyed by observation: what an observation's matched terminals hand on.
  boundary_cut_common::Transfers<FollowRows&> transfers(masks, foreign, rows, kMaxTransferVisits, profile.events,
                                                        profile.transfers);
  profile.setup_ms = ms_since(setup_start);

  const auto solve_start = std::chrono::steady_clock::now();
  std::vector<Pair> cuts;
  std::size_t prefix_index = 0;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const std::string_view bytes = entries.bytes_at(index);
    const std::size_t len = bytes.size();
    if (len == 0) {
      out.tokens.push_back(entries.id_at(index));
      continue;
    }
    if (len > kMaxTokenLength || std::uint64_t{len} * len > kMaxSquaredTokenLength) return std::nullopt;
    const std::span<const std::uint32_t> path = views->paths[prefix_index++];
    if (path.size() != len + 1) return std::nullopt;
    profile.frontier_cells += path.size();
    cuts.assign(len + 1, Pair{});
    for (std::size_t x = 1; x < len; ++x) {
      const std::uint32_t o = observation_at[path[x]];
      const std::optional<Pair> transfer = transfers.get(o, observations.get(o).matched, 1);
      if (!transfer || !boundary_cut_common::propagate(masks, *transfer, false, cuts[x])) return std::nullopt;
    }
    bool hit = false;
    for (std::size_t p = 1; p < len && !hit; ++p) {
      const Pair at = cuts[p];
      if (at.own == 0 && at.foreign == 0) continue;
      std::uint32_t state = 1;
      for (std::size_t q = p + 1; q <= len; ++q) {
        if (++profile.cut_pairs > kMaxProductSteps) return std::nullopt;
        const std::optional<std::uint32_t> next = products.step(state, static_cast<std::uint8_t>(bytes[q - 1]));
        if (!next) return std::nullopt;
        state = *next;
        if (state == 0) break;
        const std::uint32_t o = products.observation(state);
        const Observation& seen = observations.get(o);
        if (q == len) {
          hit = boundary_cut_common::endpoint(seen, masks.words(at.own), foreign_words, false) ||
                boundary_cut_common::endpoint(seen, masks.words(at.foreign), foreign_words, true);
        } else {
          const std::optional<Pair> own = transfers.get(o, seen.matched, at.own);
          if (!own || !boundary_cut_common::propagate(masks, *own, false, cuts[q])) return std::nullopt;
          const std::optional<Pair> theirs = transfers.get(o, seen.matched, at.foreign);
          if (!theirs || !boundary_cut_common::propagate(masks, *theirs, true, cuts[q])) return std::nullopt;
        }
      }
    }
    if (hit) out.tokens.push_back(entries.id_at(index));
  }
  std::sort(out.tokens.begin(), out.tokens.end());
  profile.solve_ms = ms_since(solve_start);
  profile.products = products.size();
  profile.product_edges = products.edges();
  profile.observations = observations.size();
  profile.total_ms = ms_since(total_start);
  return out;
}

}  // namespace cut_query

std::optional<cut_query::CutTokens> cut_support(std::span<const std::optional<PreparedSourceSpan>> spans,
                                                const lexer::Tokenizer& composed, const vocab::Vocab& vocab,
                                                const std::vector<bool>& mask,
                                                const terminal_dwa::scope::BoundaryOwnership& ownership,
                                                std::uint32_t source, const cut_query::Follows& follows,
                                                bool profile) {
  if (mask.size() != composed.num_states() || !composed.virtual_residuals().empty()) return std::nullopt;
  std::uint64_t next_state = 1;
  std::uint64_t next_terminal = 0;
  for (const std::optional<PreparedSourceSpan>& span : spans) {
    if (!span || span->prepared == nullptr || span->state_offset != next_state ||
        span->terminal_offset != next_terminal) {
      return std::nullopt;
    }
    next_state += span->state_count();
    next_terminal += span->terminal_count();
    if (next_state > 0xFFFFFFFFull || next_terminal > 0xFFFFFFFFull) return std::nullopt;
  }
  if (next_state != composed.num_states() || next_terminal != composed.num_terminals() || source >= spans.size()) {
    return std::nullopt;
  }
  const PreparedSourceSpan& own = *spans[source];
  std::vector<bool> own_mask(own.state_count(), false);
  for (std::uint32_t s = 0; s < mask.size(); ++s) {
    if (!mask[s]) continue;
    if (s < own.state_offset || s - own.state_offset >= own.state_count()) return std::nullopt;
    own_mask[s - own.state_offset] = true;
  }
  std::vector<cut_query::Part> parts;
  parts.reserve(spans.size());
  for (const std::optional<PreparedSourceSpan>& span : spans) {
    const std::optional<PreparedCut>& cut = span->prepared->cut();
    if (!cut) return std::nullopt;
    parts.push_back({span->prepared->context().get(), &cut->first_unions, &cut->reset, span->terminal_offset});
  }
  std::optional<cut_query::CutTokens> out =
      cut_query::query(parts, composed.num_terminals(), vocab, own_mask, ownership, source, follows);
  if (out && profile) {
    std::fprintf(stderr, "[quenlor/profile][boundary_prepared_cut] component=%u tokens=%zu profile=%s\n", source,
                 out->tokens.size(), out->profile.debug_string().c_str());
  }
  return out;
}

}  // namespace quenlor::compiler::boundary_precomputed_completion
