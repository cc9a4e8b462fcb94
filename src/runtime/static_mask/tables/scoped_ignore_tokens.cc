#include "runtime/static_mask/tables/scoped_ignore_tokens.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <set>
#include <string_view>
#include <tuple>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <tbb/parallel_for.h>

#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/lexer/compile/plan/compile.h"
#include "quenlor/lexer/dfa.h"
#include "quenlor/invariant/invariant.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/switches.h"

namespace quenlor::runtime::static_mask {
namespace {

// The distinct byte strings of the non-special tokens with bytes, in the
// order of their smallest id, each with its ids ascending.
struct ByteStringIndex {
  std::vector<std::string_view> strings;
  std::vector<absl::InlinedVector<std::uint32_t, 2>> ids;
  absl::flat_hash_map<std::string_view, std::size_t> position;
  std::size_t longest = 0;  // bytes of the longest string

  const absl::InlinedVector<std::uint32_t, 2>* find(std::string_view bytes) const {
    const auto it = position.find(bytes);
    return it == position.end() ? nullptr : &ids[it->second];
  }
};

ByteStringIndex byte_string_index(const Constraint& constraint) {
  std::set<std::uint32_t> special;
  for (const SpecialTokenTerminal& pair : constraint.special_token_terminals) special.insert(pair.token_id);
  ByteStringIndex index;
  for_each_token_bytes(constraint, [&](std::uint32_t id, std::string_view bytes) {
    if (bytes.empty() || special.contains(id)) return;
    const auto [it, fresh] = index.position.try_emplace(bytes, index.strings.size());
    if (fresh) {
      index.strings.push_back(bytes);
      index.ids.emplace_back();
    }
    index.ids[it->second].push_back(id);
    index.longest = std::max(index.longest, bytes.size());
  });
  return index;
}

// The indexed strings that are proper suffixes of a token, found by one walk
// over the token's bytes from its end through the strings sorted by their
// reversed bytes: the candidates narrow by one byte per step, so a token
// costs about its length times log(strings), however many match boundaries
// it has. The scan takes it for tokens whose boundaries would hash more
// than a few times their length.
class SuffixFinder {
 public:
  explicit SuffixFinder(const ByteStringIndex& index) : strings_(index.strings) {}

  // (start, string index) of every indexed string equal to bytes[start..]
  // with 0 < start, starts ascending. The order is sorted on first use
  // (most vocabularies never need it), once for all workers.
  void proper_suffixes(std::string_view bytes, std::vector<std::pair<std::size_t, std::uint32_t>>& out) const {
    std::call_once(sorted_, [this] { sort(); });
    walk(bytes, out);
  }

 private:
  void sort() const {
    by_reverse_.resize(strings_.size());
    for (std::uint32_t k = 0; k < by_reverse_.size(); ++k) by_reverse_[k] = k;
    std::sort(by_reverse_.begin(), by_reverse_.end(), [&](std::uint32_t a, std::uint32_t b) {
      const std::string_view x = strings_[a], y = strings_[b];
      return std::lexicographical_compare(x.rbegin(), x.rend(), y.rbegin(), y.rend(), [](char l, char r) {
        return static_cast<std::uint8_t>(l) < static_cast<std::uint8_t>(r);
      });
    });
  }

  void walk(std::string_view bytes, std::vector<std::pair<std::size_t, std::uint32_t>>& out) const {
    out.clear();
    const std::size_t length = bytes.size();
    auto lo = by_reverse_.begin(), hi = by_reverse_.end();
    for (std::size_t depth = 0; depth + 1 < length && lo != hi; ++depth) {
      // The range agrees on `depth` reversed bytes; the one string that has
      // no more (strings are distinct) sorts first.
      if (strings_[*lo].size() == depth) ++lo;
      const auto byte_at = [&](std::uint32_t k) {
        return static_cast<std::uint8_t>(strings_[k][strings_[k].size() - 1 - depth]);
      };
      const std::uint8_t c = static_cast<std::uint8_t>(bytes[length - 1 - depth]);
      lo = std::partition_point(lo, hi, [&](std::uint32_t k) { return byte_at(k) < c; });
      hi = std::partition_point(lo, hi, [&](std::uint32_t k) { return byte_at(k) == c; });
      if (lo != hi && strings_[*lo].size() == depth + 1) out.emplace_back(length - depth - 1, *lo);
    }
    std::reverse(out.begin(), out.end());
  }

  const std::vector<std::string_view>& strings_;
  mutable std::once_flag sorted_;
  mutable std::vector<std::uint32_t> by_reverse_;
};

struct TerminalTokens {
  std::vector<std::uint32_t> only;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  bool over_limit = false;  // stopped once its pairs passed the limit
};

// Reads every indexed byte string through the terminal's DFA, restarting at
// the start state after every match. Stops (marked) once it has more than
// `max_pairs` pairs.
TerminalTokens scan_terminal(const lexer::DFA& dfa, const ByteStringIndex& index, const SuffixFinder& finder,
                             std::uint64_t max_pairs) {
  TerminalTokens out;
  if (dfa.num_states() == 0 || dfa.has_epsilon_transitions()) return out;
  const std::span<const lexer::DFAState> states = dfa.states();
  const auto accepts = [&](std::uint32_t s) { return states[s].finalizers.contains(0); };
  if (accepts(0)) return out;
  std::vector<std::tuple<std::size_t, std::uint32_t, std::uint32_t>> keyed;
  std::vector<std::pair<std::size_t, std::uint32_t>> suffixes;
  for (std::size_t k = 0; k < index.strings.size(); ++k) {
    const std::string_view bytes = index.strings[k];
    absl::InlinedVector<std::uint32_t, 8> current{0}, next;
    bool good = false;
    std::size_t hashed = 0;  // bytes hashed by this token's lookups
    bool walked = false;     // `suffixes` holds this token's
    std::size_t next_suffix = 0;
    for (std::size_t i = 0; i < bytes.size() && !current.empty(); ++i) {
      next.clear();
      for (const std::uint32_t s : current) {
        const std::optional<std::uint32_t> t = dfa.step(s, static_cast<std::uint8_t>(bytes[i]));
        if (t && std::find(next.begin(), next.end(), *t) == next.end()) next.push_back(*t);
      }
      if (std::any_of(next.begin(), next.end(), accepts)) {
        if (i + 1 < bytes.size()) {
          // Most tokens have a boundary or two: a hash lookup of the rest
          // each. Past twice the token's length in hashed bytes, one
          // reversed walk answers every later boundary.
          const std::size_t rest = bytes.size() - i - 1;
          if (!walked && hashed + rest > 2 * bytes.size() + 64) {
            finder.proper_suffixes(bytes, suffixes);
            walked = true;
          }
          const absl::InlinedVector<std::uint32_t, 2>* suffix_ids = nullptr;
          if (walked) {
            while (next_suffix < suffixes.size() && suffixes[next_suffix].first <= i) ++next_suffix;
            if (next_suffix < suffixes.size() && suffixes[next_suffix].first == i + 1) {
              suffix_ids = &index.ids[suffixes[next_suffix].second];
            }
          } else if (rest <= index.longest) {
            hashed += rest;
            suffix_ids = index.find(bytes.substr(i + 1));
          }
          if (suffix_ids != nullptr) {
            for (const std::uint32_t fused : index.ids[k]) {
              for (const std::uint32_t suffix : *suffix_ids) keyed.emplace_back(bytes.size(), fused, suffix);
            }
            if (keyed.size() > max_pairs) {
              out.over_limit = true;
              return out;
            }
          }
        }
        if (std::find(next.begin(), next.end(), 0u) == next.end()) next.push_back(0);
        good = true;
      } else {
        good = std::any_of(next.begin(), next.end(),
                           [&](std::uint32_t s) { return states[s].possible_future_group_ids.contains(0); });
      }
      current.swap(next);
    }
    if (good && !current.empty()) out.only.insert(out.only.end(), index.ids[k].begin(), index.ids[k].end());
  }
  std::sort(out.only.begin(), out.only.end());
  out.only.erase(std::unique(out.only.begin(), out.only.end()), out.only.end());
  std::sort(keyed.begin(), keyed.end());
  keyed.erase(std::unique(keyed.begin(), keyed.end()), keyed.end());
  out.pairs.reserve(keyed.size());
  for (const auto& [length, fused, suffix] : keyed) out.pairs.emplace_back(fused, suffix);
  return out;
}

}  // namespace

ScopedIgnoreTokens scoped_ignore_runtime_tokens(const Constraint& constraint, std::uint64_t max_pairs) {
  ScopedIgnoreTokens out;
  const std::set<std::uint32_t>& skip = constraint.parser_skip_terminals();
  if (skip.empty()) return out;
  const std::shared_ptr<const std::vector<lexer::Expr>>& exprs = constraint.retained_terminal_exprs();
  if (exprs == nullptr) return out;
  const std::vector<std::uint32_t> terminals(skip.begin(), skip.end());
  const ByteStringIndex index = byte_string_index(constraint);
  const SuffixFinder finder(index);
  std::vector<TerminalTokens> found(terminals.size());
  fork_safe::parallel_for(std::size_t{0}, terminals.size(), [&](std::size_t i) {
    if (terminals[i] >= exprs->size()) return;
    // A terminal whose automaton passes its lexer limits just has no entry.
    auto dfa = catch_compilation_resource_limit([&] { return lexer::compile_terminal_expr_dfa((*exprs)[terminals[i]]); });
    if (dfa) found[i] = scan_terminal(*dfa, index, finder, max_pairs);
  });
  // Decided after the parallel scan, from per-terminal counts: the same
  // inputs fail the same way on any pool.
  std::uint64_t pairs = 0;
  for (const TerminalTokens& tokens : found) {
    pairs += tokens.pairs.size();
    if (tokens.over_limit || pairs > max_pairs) {
      fail_compilation_resource_limit(
          "scoped-ignore fusion pairs exceed QUENLOR_SCOPED_IGNORE_MAX_FUSION_PAIRS=" +
          std::to_string(max_pairs), {"QUENLOR_SCOPED_IGNORE_MAX_FUSION_PAIRS"});
    }
  }
  for (std::size_t i = 0; i < terminals.size(); ++i) {
    if (!found[i].only.empty()) out.only_tokens.emplace_back(terminals[i], std::move(found[i].only));
    if (!found[i].pairs.empty()) out.prefix_fusions.emplace_back(terminals[i], std::move(found[i].pairs));
  }
  return out;
}

void compute_scoped_ignore_runtime_tokens(Constraint& constraint, const StaticRebuildSettings& settings) {
  ScopedIgnoreTokens tables;
  if (constraint.composition.static_dynamic_overlay && settings.scoped_ignore_exact_overlay) {
    tables = scoped_ignore_runtime_tokens(constraint, settings.scoped_ignore_max_fusion_pairs);
  }
  constraint.static_tables.scoped_ignore_only_tokens = std::move(tables.only_tokens);
  constraint.static_tables.scoped_ignore_prefix_fusions = std::move(tables.prefix_fusions);
}

}  // namespace quenlor::runtime::static_mask
