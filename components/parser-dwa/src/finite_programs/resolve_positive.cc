// Positive-mode resolution of the virtual signed graph.
//
// Finality walks the effective order backwards once, so each state's
// final weight already holds what its successors accept. Pruning needs the
// finalized weights; reachability and materialization then make one pass
// each. The graph is only read; the interner grows by the finality weights.
#include "quenlor/parser_dwa/finite_programs/resolve_positive.h"

#include <charconv>
#include <chrono>
#include <cstdio>

#include "absl/strings/str_format.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/parser_dwa/finite_programs/cancellation.h"
#include "quenlor/parser_dwa/switches.h"

namespace quenlor::parser_dwa::finite_programs {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMaxContextStates = 200'000;
constexpr std::uint64_t kMaxContextWords = 8'000'000;
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Thrown inside the resolution to answer "no result".
struct Decline {};

using Overlay = EpsilonOverlay<VirtualSignedGraph>;

class Resolver {
 public:
  Resolver(const VirtualSignedGraph& g, FastBoundaryWeightInterner& in, const Overlay& overlay,
           std::vector<std::uint32_t> fin)
      : g_(g), in_(in), overlay_(overlay), fin_(std::move(fin)), n_(g.state_count()) {}

  const std::vector<std::uint32_t>& fin() const { return fin_; }

  void compute_terminal() { terminal_ = terminal_default_states(FinalizedGraph<Overlay>(overlay_, fin_), in_); }

  bool pruned(std::uint32_t u, std::int32_t label, std::uint32_t t, std::uint32_t w) const {
    return label == kAnyLabel && fin_[u] != 0 && t < n_ && terminal_[t] && in_.is_subset(w, fin_[u]);
  }

  // Visits the followed pairs of u: epsilon-like pairs with w != 0, then the
  // unpruned pairs with w != 0 of readable non-PUSH groups.
  template <typename Readable, typename F>
  void for_each_followed(std::uint32_t u, Readable&& readable, F&& f) const {
    const VirtualRow row = overlay_.row(u);
    row.for_each_epsilon([&](std::uint32_t t, std::uint32_t w) {
      if (w != 0) f(t, w, kNone);
    });
    for (std::size_t i = 0; i < row.edge_count(); ++i) {
      const std::int32_t label = row.label(i);
      if (label < 0) continue;
      const std::optional<std::uint32_t> next = readable(label);
      if (!next) continue;
      row.for_each_pair(i, [&](std::uint32_t t, std::uint32_t w) {
        if (w != 0 && !pruned(u, label, t, w)) f(t, w, *next);
      });
    }
  }

  template <typename Readable>
  FastBoundaryNwaState materialize(std::uint32_t u, const std::vector<std::uint32_t>& renumber, Readable&& readable,
                                   std::uint64_t& edges) const {
    auto renamed = [&](std::uint32_t t) {
      if (t >= n_ || renumber[t] == kNone) throw Decline{};
      return renumber[t];
    };
    FastBoundaryNwaState out;
    const VirtualRow row = overlay_.row(u);
    row.for_each_epsilon([&](std::uint32_t t, std::uint32_t w) {
      if (w != 0) out.epsilons.emplace_back(renamed(t), w);
    });
    for (std::size_t i = 0; i < row.edge_count(); ++i) {
      const std::int32_t label = row.label(i);
      if (label < 0) continue;
      const bool can_read = readable(label).has_value();
      bool touched = false;
      WeightedTargets kept;
      row.for_each_pair(i, [&](std::uint32_t t, std::uint32_t w) {
        if (pruned(u, label, t, w)) return;
        touched = true;
        if (w != 0 && can_read) kept.emplace_back(renamed(t), w);
      });
      if (!touched) continue;
      if (kept.empty()) kept.emplace_back(0, 0);
      edges += kept.size();
      out.transitions.emplace_back(label, std::move(kept));
    }
    edges += out.epsilons.size();
    out.final_weight = fin_[u];
    return out;
  }

 private:
  const VirtualSignedGraph& g_;
  FastBoundaryWeightInterner& in_;
  const Overlay& overlay_;
  std::vector<std::uint32_t> fin_;
  std::vector<bool> terminal_;
  const std::size_t n_;
};

// Dense numbers for the kept states (ascending), the starts and the order.
struct Renumbered {
  std::vector<std::uint32_t> renumber;
  std::vector<std::uint32_t> kept;
  std::vector<std::uint32_t> starts;
  std::vector<std::uint32_t> order;
};

Renumbered renumber(const std::vector<bool>& keep, absl::Span<const std::uint32_t> starts,
                    absl::Span<const std::uint32_t> order) {
  Renumbered r;
  r.renumber.assign(keep.size(), kNone);
  for (std::uint32_t s = 0; s < keep.size(); ++s) {
    if (!keep[s]) continue;
    r.renumber[s] = static_cast<std::uint32_t>(r.kept.size());
    r.kept.push_back(s);
  }
  for (std::uint32_t s : starts) r.starts.push_back(r.renumber[s]);
  for (std::uint32_t s : order) {
    if (keep[s]) r.order.push_back(r.renumber[s]);
  }
  return r;
}

}  // namespace

std::string debug_float(double value) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string out(buf, end);
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

std::string VirtualResolveProfile::debug_text() const {
  return absl::StrFormat(
      "VirtualResolveProfile { cancellation_ms: %s, finality_ms: %s, materialize_ms: %s, prune_ms: %s, "
      "reachability_ms: %s, read_context_ms: %s, context_input_states: %d, context_allocated_states: %d, "
      "materialized_states: %d, materialized_edges: %d }",
      debug_float(cancellation_ms), debug_float(finality_ms), debug_float(materialize_ms), debug_float(prune_ms),
      debug_float(reachability_ms), debug_float(read_context_ms), context_input_states, context_allocated_states,
      materialized_states, materialized_edges);
}

namespace {

// The order finality and context walk in: recomputed over the overlay, or
// the given one when it certifies every derived edge.
std::optional<std::vector<std::uint32_t>> effective_order(const Overlay& overlay,
                                                          const std::vector<std::vector<WeightedPair>>& derived,
                                                          absl::Span<const std::uint32_t> order, bool reuse_topology,
                                                          std::size_t n) {
  if (!reuse_topology) return topological_order(overlay);
  std::optional<CheckedNativeTopology> topology =
      CheckedNativeTopology::from_order(std::vector<std::uint32_t>(order.begin(), order.end()));
  if (!topology || topology->order.size() != n) return std::nullopt;
  for (std::uint32_t u = 0; u < n; ++u) {
    for (const auto& [t, w] : derived[u]) {
      if (t >= n || !topology->certifies(u, t)) return std::nullopt;
    }
  }
  return std::move(topology->order);
}

// Each state's final weight with what its epsilons and non-reading labels
// reach, folded in reverse order.
std::vector<std::uint32_t> folded_finality(const VirtualSignedGraph& graph, FastBoundaryWeightInterner& interner,
                                           const Overlay& overlay, const std::vector<std::uint32_t>& effective) {
  const std::size_t n = graph.state_count();
  std::vector<std::uint32_t> fin(n, 0);
  for (std::uint32_t u = 0; u < n; ++u) fin[u] = graph.final_weight(u);
  for (std::size_t k = effective.size(); k-- > 0;) {
    const std::uint32_t u = effective[k];
    std::uint32_t f = fin[u];
    auto fold = [&](std::uint32_t t, std::uint32_t w) {
      QUENLOR_INVARIANT(t < n, "finality target out of range");
      f = interner.union_of(f, interner.intersection(w, fin[t]));
    };
    const VirtualRow row = overlay.row(u);
    row.for_each_epsilon(fold);
    for (std::size_t i = 0; i < row.edge_count(); ++i) {
      const std::int32_t label = row.label(i);
      if (label < 0 || label == kAnyLabel) row.for_each_pair(i, fold);
    }
    fin[u] = f;
  }
  return fin;
}

// Without read support: every state reachable from the starts, with every
// label readable. Throws Decline on a target out of range.
Renumbered materialize_reachable(Resolver& resolver, std::size_t n, absl::Span<const std::uint32_t> starts,
                                 const std::vector<std::uint32_t>& effective, ResolvedPositiveProgram& out) {
  VirtualResolveProfile& profile = out.profile;
  auto every = [](std::int32_t) -> std::optional<std::uint32_t> { return 0; };
  const auto t3 = Clock::now();
  std::vector<bool> marked(n, false);
  std::vector<std::uint32_t> stack(starts.begin(), starts.end());
  while (!stack.empty()) {
    const std::uint32_t u = stack.back();
    stack.pop_back();
    if (marked[u]) continue;
    marked[u] = true;
    resolver.for_each_followed(u, every, [&](std::uint32_t t, std::uint32_t, std::uint32_t) {
      if (t >= n) throw Decline{};
      if (!marked[t]) stack.push_back(t);
    });
  }
  Renumbered kept = renumber(marked, starts, effective);
  profile.reachability_ms = ms_since(t3);
  const auto t4 = Clock::now();
  for (std::uint32_t u : kept.kept) {
    out.states.push_back(resolver.materialize(u, kept.renumber, every, profile.materialized_edges));
  }
  profile.materialize_ms = ms_since(t4);
  return kept;
}

// With read support: each state's set of read contexts, walked in order,
// decides which labels it reads; states without a context are dropped.
// Throws Decline past the context bounds.
Renumbered materialize_in_read_contexts(Resolver& resolver, const FiniteParserReadSupport& s, std::size_t n,
                                        absl::Span<const std::uint32_t> starts,
                                        const std::vector<std::uint32_t>& effective, ResolvedPositiveProgram& out) {
  VirtualResolveProfile& profile = out.profile;
  if (n < 1 || n > kMaxContextStates) throw Decline{};
  const std::uint64_t words = s.words;
  const auto t3 = Clock::now();
  std::vector<std::uint32_t> context_of(n, kNone);
  std::vector<std::uint64_t> rows;
  auto allocate = [&](std::uint32_t t) {
    if (context_of[t] != kNone) return;
    if (rows.size() + words > kMaxContextWords) throw Decline{};
    context_of[t] = static_cast<std::uint32_t>(rows.size() / words);
    rows.resize(rows.size() + words, 0);
  };
  auto set_of = [&](std::uint32_t t) { return absl::MakeSpan(rows).subspan(context_of[t] * words, words); };
  auto holds_root = [&](absl::Span<const std::uint64_t> c) { return (c[s.root / 64] >> (s.root % 64)) & 1; };
  auto make_root = [&](absl::Span<std::uint64_t> c) {
    std::fill(c.begin(), c.end(), 0);
    c[s.root / 64] |= std::uint64_t{1} << (s.root % 64);
  };
  for (std::uint32_t st : starts) {
    allocate(st);
    if (!holds_root(set_of(st))) make_root(set_of(st));
  }
  std::vector<std::uint64_t> scratch(words);
  auto readable_in = [&](absl::Span<const std::uint64_t> c) {
    return [&s, c](std::int32_t label) -> std::optional<std::uint32_t> {
      if (label == kAnyLabel) return static_cast<std::uint32_t>(s.root);
      if (static_cast<std::uint64_t>(label) >= s.symbol_count()) throw Decline{};
      if (!s.readable(c, static_cast<std::uint32_t>(label))) return std::nullopt;
      return s.successors[label];
    };
  };
  for (std::uint32_t u : effective) {
    if (context_of[u] == kNone) continue;
    std::copy(set_of(u).begin(), set_of(u).end(), scratch.begin());
    const absl::Span<const std::uint64_t> c(scratch);
    const bool c_root = holds_root(c);
    resolver.for_each_followed(u, readable_in(c), [&](std::uint32_t t, std::uint32_t, std::uint32_t next) {
      if (t >= n) throw Decline{};
      allocate(t);
      absl::Span<std::uint64_t> target = set_of(t);
      if (next == kNone) {  // an epsilon-like pair
        if (holds_root(target)) return;
        if (c_root) {
          make_root(target);
        } else {
          for (std::size_t i = 0; i < words; ++i) target[i] |= c[i];
        }
        return;
      }
      if (next >= s.domain_states) throw Decline{};
      if (holds_root(target)) return;
      if (next == s.root) std::fill(target.begin(), target.end(), 0);
      target[next / 64] |= std::uint64_t{1} << (next % 64);
    });
  }
  profile.read_context_ms = ms_since(t3);
  profile.context_input_states = n;
  profile.context_allocated_states = rows.size() / std::max<std::uint64_t>(words, 1);
  const auto t4 = Clock::now();
  std::vector<bool> has_context(n);
  for (std::uint32_t u = 0; u < n; ++u) has_context[u] = context_of[u] != kNone;
  Renumbered kept = renumber(has_context, starts, effective);
  profile.reachability_ms = ms_since(t4);
  const auto t5 = Clock::now();
  for (std::uint32_t u : kept.kept) {
    const absl::Span<const std::uint64_t> c = set_of(u);
    out.states.push_back(resolver.materialize(u, kept.renumber, readable_in(c), profile.materialized_edges));
  }
  profile.materialize_ms = ms_since(t5);
  return kept;
}

}  // namespace

std::optional<ResolvedPositiveProgram> resolve_positive_mode(const VirtualSignedGraph& graph,
                                                             FastBoundaryWeightInterner& interner,
                                                             const ResolveRequest& request, const Settings& settings) {
  const std::size_t n = graph.state_count();
  ResolvedPositiveProgram out;
  VirtualResolveProfile& profile = out.profile;
  const auto t0 = Clock::now();
  std::optional<CancellationResult> cancelled =
      compute_on_graph(graph, interner, request.order, request.read_filter, settings);
  if (!cancelled) return std::nullopt;
  profile.cancellation_ms = ms_since(t0);
  if (settings.compile_profile_enabled) {
    std::fprintf(stderr, "[quenlor/profile][virtual_cancellation_summary] %s\n",
                 cancelled->stats.debug_text().c_str());
  }
  const auto t1 = Clock::now();
  const std::vector<std::vector<WeightedPair>> derived = row_entry_lists(std::move(cancelled->rows));
  const Overlay overlay(graph, derived);
  std::optional<std::vector<std::uint32_t>> effective =
      effective_order(overlay, derived, request.order, request.reuse_topology, n);
  if (!effective) return std::nullopt;
  std::vector<std::uint32_t> fin = folded_finality(graph, interner, overlay, *effective);
  if (!interner.check_budget(n, 0)) return std::nullopt;
  profile.finality_ms = ms_since(t1);

  Resolver resolver(graph, interner, overlay, std::move(fin));
  try {
    for (std::uint32_t s : request.starts) {
      if (s >= n) return std::nullopt;
    }
    const auto t2 = Clock::now();
    resolver.compute_terminal();
    profile.prune_ms = ms_since(t2);
    Renumbered kept =
        request.read_support == nullptr
            ? materialize_reachable(resolver, n, request.starts, *effective, out)
            : materialize_in_read_contexts(resolver, *request.read_support, n, request.starts, *effective, out);
    out.starts = std::move(kept.starts);
    out.order = std::move(kept.order);
  } catch (const Decline&) {
    return std::nullopt;
  }
  profile.materialized_states = out.states.size();
  if (!interner.check_budget(n, profile.materialized_edges)) return std::nullopt;
  return out;
}

}  // namespace quenlor::parser_dwa::finite_programs
