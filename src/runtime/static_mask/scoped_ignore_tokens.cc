#include "runtime/static_mask/scoped_ignore_tokens.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <tuple>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>
#include <tbb/parallel_for.h>

#include "quenlor/lexer/compile.h"
#include "quenlor/lexer/dfa.h"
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
  });
  return index;
}

struct TerminalTokens {
  std::vector<std::uint32_t> only;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
};

// Reads every indexed byte string through the terminal's DFA, restarting at
// the start state after every match.
TerminalTokens scan_terminal(const lexer::DFA& dfa, const ByteStringIndex& index) {
  TerminalTokens out;
  if (dfa.num_states() == 0 || dfa.has_epsilon_transitions()) return out;
  const std::span<const lexer::DFAState> states = dfa.states();
  const auto accepts = [&](std::uint32_t s) { return states[s].finalizers.contains(0); };
  if (accepts(0)) return out;
  std::vector<std::tuple<std::size_t, std::uint32_t, std::uint32_t>> keyed;
  for (std::size_t k = 0; k < index.strings.size(); ++k) {
    const std::string_view bytes = index.strings[k];
    absl::InlinedVector<std::uint32_t, 8> current{0}, next;
    bool good = false;
    for (std::size_t i = 0; i < bytes.size() && !current.empty(); ++i) {
      next.clear();
      for (const std::uint32_t s : current) {
        const std::optional<std::uint32_t> t = dfa.step(s, static_cast<std::uint8_t>(bytes[i]));
        if (t && std::find(next.begin(), next.end(), *t) == next.end()) next.push_back(*t);
      }
      if (std::any_of(next.begin(), next.end(), accepts)) {
        if (i + 1 < bytes.size()) {
          if (const auto* suffixes = index.find(bytes.substr(i + 1))) {
            for (const std::uint32_t fused : index.ids[k]) {
              for (const std::uint32_t suffix : *suffixes) keyed.emplace_back(bytes.size(), fused, suffix);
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

ScopedIgnoreTokens scoped_ignore_runtime_tokens(const Constraint& constraint) {
  ScopedIgnoreTokens out;
  const std::set<std::uint32_t>& skip = constraint.parser_skip_terminals();
  if (skip.empty()) return out;
  const std::shared_ptr<const std::vector<lexer::Expr>>& exprs = constraint.retained_terminal_exprs();
  if (exprs == nullptr) return out;
  const std::vector<std::uint32_t> terminals(skip.begin(), skip.end());
  const ByteStringIndex index = byte_string_index(constraint);
  std::vector<TerminalTokens> found(terminals.size());
  tbb::parallel_for(std::size_t{0}, terminals.size(), [&](std::size_t i) {
    if (terminals[i] >= exprs->size()) return;
    found[i] = scan_terminal(lexer::compile_terminal_expr_dfa((*exprs)[terminals[i]]), index);
  });
  for (std::size_t i = 0; i < terminals.size(); ++i) {
    if (!found[i].only.empty()) out.only_tokens.emplace_back(terminals[i], std::move(found[i].only));
    if (!found[i].pairs.empty()) out.prefix_fusions.emplace_back(terminals[i], std::move(found[i].pairs));
  }
  return out;
}

void compute_scoped_ignore_runtime_tokens(Constraint& constraint) {
  ScopedIgnoreTokens tables;
  if (constraint.static_dynamic_overlay && scoped_ignore_exact_overlay_enabled()) {
    tables = scoped_ignore_runtime_tokens(constraint);
  }
  constraint.scoped_ignore_only_tokens = std::move(tables.only_tokens);
  constraint.scoped_ignore_prefix_fusions = std::move(tables.prefix_fusions);
}

}  // namespace quenlor::runtime::static_mask
