// Read supports: building and checking them from a stack-domain
// certificate, extending them with POP classes, and narrowing a positive
// automaton by the contexts that can reach each of its states.
#include "quenlor/parser_dwa/finite_programs/read_support.h"

#include <algorithm>
#include <limits>

#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/pop_classes.h"

namespace quenlor::parser_dwa::finite_programs {

namespace {

constexpr std::uint64_t kMaxLabels = 50'000;
constexpr std::uint64_t kMaxDomainStates = 4'096;
constexpr std::uint64_t kMaxWords = 8'000'000;
constexpr std::uint64_t kMaxStates = 200'000;
constexpr std::uint64_t kMaxLiveEdges = 4'000'000;

bool has_bit(absl::Span<const std::uint64_t> set, std::uint64_t bit) { return (set[bit / 64] >> (bit % 64)) & 1; }

void set_bit(absl::Span<std::uint64_t> set, std::uint64_t bit) { set[bit / 64] |= std::uint64_t{1} << (bit % 64); }

}  // namespace

bool FiniteParserReadSupport::readable(absl::Span<const std::uint64_t> context, std::uint32_t label) const {
  const absl::Span<const std::uint64_t> row = readers_of(label);
  for (std::size_t i = 0; i < words; ++i) {
    if ((context[i] & row[i]) != 0) return true;
  }
  return false;
}

std::optional<FiniteParserReadSupport> FiniteParserReadSupport::new_checked(
    std::uint64_t symbols, std::uint64_t root,
    const std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>>& transitions,
    absl::Span<const std::uint8_t> coaccessible, bool root_flag) {
  const std::uint64_t domain = transitions.size();
  if (!root_flag || coaccessible.size() != domain || symbols < 1 || symbols > kMaxLabels || domain < 1 ||
      domain > kMaxDomainStates || root >= domain || coaccessible[root] != 1) {
    return std::nullopt;
  }
  FiniteParserReadSupport s;
  s.domain_states = domain;
  s.root = root;
  s.words = (domain + 63) / 64;
  s.successors.assign(symbols, 0xFFFFFFFFu);
  s.readers.assign(symbols * s.words, 0);
  for (std::uint64_t n = 0; n < domain; ++n) {
    std::optional<std::uint32_t> previous;
    for (const auto& [sym, next] : transitions[n]) {
      if (sym >= symbols || next >= domain || (previous && sym <= *previous)) return std::nullopt;
      previous = sym;
      if (s.successors[sym] != 0xFFFFFFFFu && s.successors[sym] != next) return std::nullopt;
      s.successors[sym] = next;
      if (coaccessible[next] == 1) set_bit(absl::MakeSpan(s.readers).subspan(sym * s.words, s.words), n);
    }
  }
  for (std::uint64_t sym = 0; sym < symbols; ++sym) {
    const std::uint32_t next = s.successors[sym];
    if (next != 0xFFFFFFFFu && coaccessible[next] == 1 && !has_bit(s.readers_of(static_cast<std::uint32_t>(sym)), root)) {
      return std::nullopt;
    }
  }
  return s;
}

std::optional<FiniteParserReadSupport> FiniteParserReadSupport::with_pop_classes(const PopLabelClasses& classes) const {
  const std::uint64_t symbols = symbol_count();
  const std::uint64_t total = symbols + classes.class_count();
  std::uint64_t cells = 0;
  if (symbols != classes.alphabet() || total > kMaxLabels || __builtin_mul_overflow(total, words, &cells) ||
      cells > kMaxWords) {
    return std::nullopt;
  }
  FiniteParserReadSupport out = *this;
  for (std::size_t c = 0; c < classes.class_count(); ++c) {
    const auto [lo, hi] = classes.scope(c);
    const std::vector<std::uint32_t>& excluded = classes.excluded(c);
    std::vector<std::uint64_t> row(words, 0);
    for (std::uint64_t l = lo; l < hi; ++l) {
      if (std::binary_search(excluded.begin(), excluded.end(), static_cast<std::uint32_t>(l))) continue;
      QUENLOR_INVARIANT(l < symbols, "known POP class");
      const auto member = readers_of(static_cast<std::uint32_t>(l));
      for (std::size_t i = 0; i < words; ++i) row[i] |= member[i];
    }
    out.readers.insert(out.readers.end(), row.begin(), row.end());
    out.successors.push_back(static_cast<std::uint32_t>(root));
  }
  return out;
}

bool restrict_with_topology(std::vector<FastBoundaryNwaState>& states, absl::Span<const std::uint32_t> starts,
                            const FiniteParserReadSupport& support, const CheckedNativeTopology* topology) {
  const std::uint64_t n = states.size();
  const std::uint64_t words = support.words;
  std::uint64_t cells = 0;
  if (n < 1 || n > kMaxStates || __builtin_mul_overflow(n, words, &cells) || cells > kMaxWords) return false;
  for (std::uint32_t s : starts) {
    if (s >= n) return false;
  }
  if (topology && topology->order.size() != n) return false;
  std::vector<std::uint64_t> indegree(topology ? 0 : n, 0);
  std::uint64_t live = 0;
  for (std::uint32_t s = 0; s < n; ++s) {
    auto edge = [&](std::uint32_t t, std::uint32_t w) {
      if (t >= n) return false;
      if (w == 0) return true;
      ++live;
      if (topology) return topology->certifies(s, t);
      ++indegree[t];
      return true;
    };
    for (const auto& [t, w] : states[s].epsilons) {
      if (!edge(t, w)) return false;
    }
    for (const auto& [label, entries] : states[s].transitions) {
      if (label != kAnyLabel && (label < 0 || static_cast<std::uint64_t>(label) >= support.symbol_count())) return false;
      for (const auto& [t, w] : entries) {
        if (!edge(t, w)) return false;
      }
    }
  }
  if (live > kMaxLiveEdges) return false;
  std::vector<std::uint32_t> order;
  if (topology) {
    order = topology->order;
  } else {
    std::vector<std::uint32_t> queue;
    for (std::uint32_t s = 0; s < n; ++s) {
      if (indegree[s] == 0) queue.push_back(s);
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const FastBoundaryNwaState& st = states[queue[head]];
      auto drop = [&](std::uint32_t t, std::uint32_t w) {
        if (w != 0 && --indegree[t] == 0) queue.push_back(t);
      };
      for (const auto& [t, w] : st.epsilons) drop(t, w);
      for (const auto& [label, entries] : st.transitions) {
        for (const auto& [t, w] : entries) drop(t, w);
      }
    }
    if (queue.size() != n) return false;
    order = std::move(queue);
  }
  std::vector<std::uint64_t> contexts(n * words, 0);
  auto context = [&](std::uint32_t s) { return absl::MakeSpan(contexts).subspan(s * words, words); };
  auto make_root = [&](absl::Span<std::uint64_t> set) {
    std::fill(set.begin(), set.end(), 0);
    set_bit(set, support.root);
  };
  for (std::uint32_t s : starts) {
    if (!has_bit(context(s), support.root)) make_root(context(s));
  }
  std::vector<std::uint64_t> c(words);
  for (std::uint32_t s : order) {
    std::copy(context(s).begin(), context(s).end(), c.begin());
    FastBoundaryNwaState& st = states[s];
    if (std::all_of(c.begin(), c.end(), [](std::uint64_t x) { return x == 0; })) {
      st.final_weight = 0;
      for (auto& e : st.epsilons) e.second = 0;
      for (auto& [label, entries] : st.transitions) {
        for (auto& e : entries) e.second = 0;
      }
      continue;
    }
    const bool c_root = has_bit(c, support.root);
    for (const auto& [t, w] : st.epsilons) {
      if (w == 0) continue;
      absl::Span<std::uint64_t> target = context(t);
      if (has_bit(target, support.root)) continue;
      if (c_root) {
        make_root(target);
      } else {
        for (std::size_t i = 0; i < words; ++i) target[i] |= c[i];
      }
    }
    for (auto& [label, entries] : st.transitions) {
      std::uint64_t next = support.root;
      if (label != kAnyLabel) {
        if (!support.readable(c, static_cast<std::uint32_t>(label))) {
          for (auto& e : entries) e.second = 0;
          continue;
        }
        next = support.successors[label];
        QUENLOR_INVARIANT(next < support.domain_states, "read support successor out of range");
      }
      for (const auto& [t, w] : entries) {
        if (w == 0) continue;
        absl::Span<std::uint64_t> target = context(t);
        if (has_bit(target, support.root)) continue;
        if (next == support.root) std::fill(target.begin(), target.end(), 0);
        set_bit(target, next);
      }
    }
  }
  return true;
}

}  // namespace quenlor::parser_dwa::finite_programs
