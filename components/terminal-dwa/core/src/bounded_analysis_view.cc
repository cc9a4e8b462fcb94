#include "quenlor/terminal_dwa/bounded_analysis_view.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/terminal_dwa/settings.h"

namespace quenlor::terminal_dwa {

namespace bounded_view_detail {

constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

using Clock = std::chrono::steady_clock;
double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Generation-stamped marks: clearing costs nothing until the counter wraps.
class Marks {
 public:
  void next(std::size_t size) {
    if (stamps_.size() < size) stamps_.resize(size, 0);
    if (++generation_ == 0) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      generation_ = 1;
    }
  }
  // True the first time `i` is seen in this generation.
  bool take(std::size_t i) {
    if (i >= stamps_.size()) stamps_.resize(i + 1, 0);
    if (stamps_[i] == generation_) return false;
    stamps_[i] = generation_;
    return true;
  }

 private:
  std::vector<std::uint32_t> stamps_;
  std::uint32_t generation_ = 0;
};

struct Stop {
  TokenBoundedAnalysisWork work;
};

class TopologyBuilder {
 public:
  TopologyBuilder(const lexer::Tokenizer& tokenizer, std::optional<std::span<const std::uint32_t>> flat,
                  std::optional<TerminalMask> active_terminals)
      : tokenizer_(tokenizer),
        flat_(flat),
        n_(tokenizer.num_states()),
        closures_(tokenizer.all_singleton_epsilon_closures()) {
    if (active_terminals) active_ = active_raw_states(tokenizer, *active_terminals);
    raw_to_config_.assign(n_, kNone);
  }

  const std::vector<std::uint8_t>* active() const { return active_ ? &*active_ : nullptr; }
  std::size_t configs() const { return interner_.configurations.size(); }
  const Configuration& config(std::uint32_t c) const { return interner_.configurations[c]; }
  std::vector<std::uint32_t>& raw_to_config() { return raw_to_config_; }

  Configuration projected_closure(std::uint32_t s) const {
    const std::span<const std::uint32_t> closure = closures_->index(s);
    return project_raw_config(Configuration(closure.begin(), closure.end()), active());
  }

  std::uint32_t intern(Configuration config) {
    const std::uint32_t id = intern_config(std::move(config), interner_);
    table_.resize(configs() * 256, kNone);
    computed_.resize(configs() * 256, 0);
    return id;
  }

  std::uint32_t raw_step(std::uint32_t s, std::uint8_t b) const {
    if (flat_) {
      const std::size_t at = std::size_t{s} * 256 + b;
      QUENLOR_INVARIANT(at < flat_->size(), "raw state outside the flat transition table");
      return (*flat_)[at];
    }
    return tokenizer_.get_transition(s, b);
  }

  // The configuration reached from `c` on `b`, computed once per (c, b).
  // With `shortcut`, a one-state configuration whose raw target is a start
  // state reuses the start's configuration.
  std::uint32_t ensure(std::uint32_t c, std::uint8_t b, bool shortcut) {
    const std::size_t at = std::size_t{c} * 256 + b;
    if (computed_[at]) return table_[at];
    computed_[at] = 1;
    const Configuration& members = interner_.configurations[c];
    if (shortcut && members.size() == 1) {
      const std::uint32_t t = raw_step(members[0], b);
      if (t == kNone) return kNone;
      QUENLOR_INVARIANT(t < n_, "raw transition target beyond the tokenizer's states");
      if (raw_to_config_[t] != kNone) return table_[at] = raw_to_config_[t];
    }
    collected_.clear();
    marks_.next(n_);
    for (std::uint32_t s : members) {
      const std::uint32_t t = raw_step(s, b);
      if (t == kNone) continue;
      const std::optional<std::span<const std::uint32_t>> closure = closures_->get(t);
      QUENLOR_INVARIANT(closure.has_value(), "singleton epsilon closure state out of range");
      for (std::uint32_t m : *closure) {
        if (active_ && !(*active_)[m]) continue;
        if (marks_.take(m)) collected_.push_back(m);
      }
    }
    if (collected_.empty()) return kNone;
    std::sort(collected_.begin(), collected_.end());
    const std::uint32_t id = intern(collected_);
    table_[at] = id;
    return id;
  }

  // Frontier expansion: each trie node once, with the deduplicated
  // configurations reaching it. Returns the visits.
  std::size_t expand_trie_frontiers(const std::vector<ByteTrieNode>& trie, const std::vector<std::uint32_t>& starts,
                                    std::size_t base, const TokenBoundedAnalysisBudget& budget, bool first_walk,
                                    bool shortcut) {
    if (starts.empty() || trie.empty()) return 0;
    std::vector<std::uint32_t> pool(starts);
    std::vector<std::size_t> begin(trie.size(), 0), length(trie.size(), 0);
    length[0] = starts.size();
    std::size_t visits = 0;
    Marks seen;
    for (std::size_t v = 0; v < trie.size(); ++v) {
      const std::size_t f = length[v];
      if (f == 0) continue;
      if (base + visits + f > budget.max_trie_visits) {
        const std::size_t over = budget.max_trie_visits == kUnlimited ? kUnlimited : budget.max_trie_visits + 1;
        throw Stop{{configs(), over}};
      }
      if (configs() > budget.max_configurations) throw Stop{{configs(), base + visits}};
      visits += f;
      const auto& edges = trie[v].edges;
      if (v == 0 && first_walk && shortcut && edges.size() >= 2) {
        expand_root(trie, pool, begin, length, f);
        continue;
      }
      for (const auto& [byte, child] : edges) {
        QUENLOR_INVARIANT(child > v && child < trie.size(), "trie child index out of range");
        seen.next(configs());
        begin[child] = pool.size();
        for (std::size_t i = 0; i < f; ++i) {
          const std::uint32_t t = ensure(pool[begin[v] + i], byte, shortcut);
          if (t != kNone && seen.take(t)) pool.push_back(t);
        }
        length[child] = pool.size() - begin[child];
      }
    }
    if (configs() > budget.max_configurations) throw Stop{{configs(), base + visits}};
    return visits;
  }

  // Depth-first walks of (configuration, node) pairs from each start, one
  // visited set for the whole walk. Returns the visits.
  std::size_t expand_trie_per_config(const std::vector<ByteTrieNode>& trie, const std::vector<std::uint32_t>& starts,
                                     std::size_t base, const TokenBoundedAnalysisBudget& budget, bool shortcut) {
    if (trie.empty()) return 0;
    absl::flat_hash_set<std::uint64_t> visited;
    const std::size_t limit =
        budget.max_trie_visits == kUnlimited ? kUnlimited : budget.max_trie_visits + 1;
    std::vector<std::pair<std::uint32_t, std::size_t>> stack;
    for (std::uint32_t start : starts) {
      stack.assign(1, {start, 0});
      while (!stack.empty()) {
        const auto [c, node] = stack.back();
        stack.pop_back();
        if (!visited.insert((std::uint64_t{c} << 32) | node).second) continue;
        const std::size_t visits = base + visited.size();
        if (visits == limit) throw Stop{{configs(), visits}};
        if (visits % 4096 == 0 && configs() > budget.max_configurations) throw Stop{{configs(), visits}};
        for (const auto& [byte, child] : trie[node].edges) {
          const std::uint32_t t = ensure(c, byte, shortcut);
          if (t != kNone) stack.emplace_back(t, child);
        }
      }
      if (configs() > budget.max_configurations) throw Stop{{configs(), base + visited.size()}};
    }
    return visited.size();
  }

  TokenBoundedAnalysisTopology finish(std::size_t visits) {
    TokenBoundedAnalysisTopology out;
    out.work = {configs(), visits};
    out.configurations = std::make_shared<const std::vector<Configuration>>(std::move(interner_.configurations));
    out.transitions = std::make_shared<const std::vector<std::uint32_t>>(std::move(table_));
    out.raw_to_config = std::make_shared<const std::vector<std::uint32_t>>(std::move(raw_to_config_));
    out.root = 0;
    return out;
  }

  std::uint32_t num_raw_states() const { return n_; }

 private:
  void expand_root(const std::vector<ByteTrieNode>& trie, std::vector<std::uint32_t>& pool,
                   std::vector<std::size_t>& begin, std::vector<std::size_t>& length, std::size_t f) {
    const auto& edges = trie[0].edges;
    std::array<std::uint32_t, 256> edge_of;
    edge_of.fill(kNone);
    for (std::size_t e = 0; e < edges.size(); ++e) edge_of[edges[e].first] = static_cast<std::uint32_t>(e);
    std::vector<std::vector<std::uint32_t>> reached(edges.size());
    for (std::size_t i = 0; i < f; ++i) {
      const std::uint32_t c = pool[begin[0] + i];
      if (interner_.configurations[c].size() == 1) {
        lexer::TokenizerTransitionsIter it = tokenizer_.transitions_from(interner_.configurations[c][0]);
        while (std::optional<lexer::CharTransition> tr = it.next()) {
          const std::uint32_t e = edge_of[tr->byte];
          if (e == kNone) continue;
          const std::uint32_t t = ensure(c, tr->byte, false);
          if (t != kNone) reached[e].push_back(t);
        }
      } else {
        for (std::size_t e = 0; e < edges.size(); ++e) {
          const std::uint32_t t = ensure(c, edges[e].first, false);
          if (t != kNone) reached[e].push_back(t);
        }
      }
    }
    for (std::size_t e = 0; e < edges.size(); ++e) {
      std::vector<std::uint32_t>& list = reached[e];
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
      const std::size_t child = edges[e].second;
      QUENLOR_INVARIANT(child > 0 && child < trie.size(), "trie child index out of range");
      begin[child] = pool.size();
      pool.insert(pool.end(), list.begin(), list.end());
      length[child] = list.size();
    }
  }

  const lexer::Tokenizer& tokenizer_;
  std::optional<std::span<const std::uint32_t>> flat_;
  std::uint32_t n_;
  std::shared_ptr<const lexer::SingletonEpsilonClosures> closures_;
  std::optional<std::vector<std::uint8_t>> active_;
  ConfigInterner interner_;
  std::vector<std::uint32_t> table_;
  std::vector<std::uint8_t> computed_;
  std::vector<std::uint32_t> raw_to_config_;
  std::vector<std::uint32_t> collected_;
  Marks marks_;
};

std::vector<std::string_view> all_suffixes(std::span<const std::string_view> tokens) {
  std::vector<std::string_view> out;
  for (std::string_view token : tokens) {
    for (std::size_t i = 0; i < token.size(); ++i) out.push_back(token.substr(i));
  }
  return out;
}

void sort_unique(std::vector<std::uint32_t>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

std::variant<TokenBoundedAnalysisTopology, TokenBoundedAnalysisWork> build_topology(
    const CoreSettings& settings, const lexer::Tokenizer& tokenizer, std::optional<std::span<const std::uint32_t>> flat,
    std::span<const std::size_t> starts, std::span<const std::string_view> tokens, TopologyFlags flags,
    std::optional<TerminalMask> active_terminals, std::optional<TokenBoundedAnalysisBudget> budget,
    const TokenBoundedAnalysisTrie* trie);

TokenBoundedAnalysisBudget effective_budget(const CoreSettings& settings,
                                            std::optional<TokenBoundedAnalysisBudget> budget) {
  const std::uint64_t cap = settings.analysis_view_max_states;
  const std::size_t max_states = cap > kUnlimited ? kUnlimited : static_cast<std::size_t>(cap);
  if (!budget) return {max_states, kUnlimited};
  return {std::min(budget->max_configurations, max_states), budget->max_trie_visits};
}

BoundedAnalysisViewBuild build_view(const lexer::Tokenizer& tokenizer,
                                    std::optional<std::span<const std::uint32_t>> flat,
                                    std::span<const std::size_t> starts, std::span<const std::string_view> tokens,
                                    TopologyFlags flags, std::optional<TerminalMask> build_mask,
                                    std::optional<TerminalMask> view_mask, bool projected,
                                    std::optional<TokenBoundedAnalysisBudget> budget,
                                    const TokenBoundedAnalysisTrie* trie) {
  const CoreSettings settings = CoreSettings::read();
  auto built = build_topology(settings, tokenizer, flat, starts, tokens, flags, build_mask,
                              effective_budget(settings, budget), trie);
  if (auto* work = std::get_if<TokenBoundedAnalysisWork>(&built)) return {std::nullopt, *work};
  const auto& topology = std::get<TokenBoundedAnalysisTopology>(built);
  BoundedAnalysisViewBuild out;
  out.work = topology.work;
  out.view = projected ? materialize_already_projected(topology, tokenizer, view_mask)
                       : materialize(topology, tokenizer, view_mask);
  return out;
}

}  // namespace bounded_view_detail

std::uint32_t intern_config(Configuration config, ConfigInterner& interner) {
  if (const auto it = interner.ids.find(config); it != interner.ids.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(interner.configurations.size());
  config.shrink_to_fit();
  interner.ids.emplace(config, id);
  interner.configurations.push_back(std::move(config));
  return id;
}

std::vector<std::uint8_t> active_raw_states(const lexer::Tokenizer& tokenizer, TerminalMask mask) {
  const std::uint32_t n = tokenizer.num_states();
  std::vector<std::uint8_t> active(n, 0);
  const auto passes = [&](const base::BitSet& set) {
    for (std::uint64_t t : set.iter_ones()) {
      if (terminal_passes(mask, t)) return true;
    }
    return false;
  };
  for (std::uint32_t s = 0; s < n; ++s) {
    active[s] = passes(tokenizer.state_finalizers(s)) || passes(tokenizer.state_futures(s));
  }
  return active;
}

Configuration project_raw_config(Configuration config, const std::vector<std::uint8_t>* active) {
  if (active) {
    std::erase_if(config, [&](std::uint32_t s) {
      QUENLOR_INVARIANT(s < active->size(), "configuration member beyond the active raw states");
      return !(*active)[s];
    });
  }
  std::sort(config.begin(), config.end());
  config.erase(std::unique(config.begin(), config.end()), config.end());
  return config;
}

std::vector<std::size_t> filtered_config_groups(const lexer::Tokenizer& tokenizer,
                                                std::span<const std::uint32_t> states,
                                                std::optional<TerminalMask> mask, bool matched) {
  std::vector<std::size_t> out;
  for (std::uint32_t s : states) {
    QUENLOR_INVARIANT(s < tokenizer.num_states(), "configuration member beyond the tokenizer's states");
    const auto add = [&](std::uint32_t t) {
      if (!mask || terminal_passes(*mask, t)) out.push_back(t);
    };
    if (matched) {
      for (std::uint32_t t : tokenizer.matched_terminals_iter(s)) add(t);
    } else {
      for (std::uint32_t t : tokenizer.possible_future_terminals_iter(s)) add(t);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string TokenBoundedAnalysisWork::debug_string() const {
  return "TokenBoundedAnalysisWork { configurations: " + std::to_string(configurations) +
         ", trie_visits: " + std::to_string(trie_visits) + " }";
}

std::variant<TokenBoundedAnalysisTopology, TokenBoundedAnalysisWork> build_bounded_analysis_topology_impl(
    const lexer::Tokenizer& tokenizer, std::optional<std::span<const std::uint32_t>> flat,
    std::span<const std::size_t> starts, std::span<const std::string_view> tokens, TopologyFlags flags,
    std::optional<TerminalMask> active_terminals, std::optional<TokenBoundedAnalysisBudget> budget,
    const TokenBoundedAnalysisTrie* trie) {
  return bounded_view_detail::build_topology(CoreSettings::read(), tokenizer, flat, starts, tokens, flags,
                                             active_terminals, budget, trie);
}

std::variant<TokenBoundedAnalysisTopology, TokenBoundedAnalysisWork> bounded_view_detail::build_topology(
    const CoreSettings& settings, const lexer::Tokenizer& tokenizer, std::optional<std::span<const std::uint32_t>> flat,
    std::span<const std::size_t> starts, std::span<const std::string_view> tokens, TopologyFlags flags,
    std::optional<TerminalMask> active_terminals, std::optional<TokenBoundedAnalysisBudget> budget,
    const TokenBoundedAnalysisTrie* trie) {
  namespace d = bounded_view_detail;
  const bool per_config = settings.trie_frontier_expansion_disabled;
  const bool profile = settings.profile_compile;
  const auto t0 = d::Clock::now();
  const TokenBoundedAnalysisBudget limits = budget.value_or(TokenBoundedAnalysisBudget{d::kUnlimited, d::kUnlimited});

  d::TopologyBuilder b(tokenizer, flat, active_terminals);
  QUENLOR_INVARIANT(b.num_raw_states() > 0, "a tokenizer without raw states cannot be analysed");
  b.intern(b.projected_closure(0));
  if (flags.combine_starts) {
    Configuration united;
    for (std::size_t s : starts) {
      QUENLOR_INVARIANT(s < b.num_raw_states(), "invalid raw NFA analysis seed");
      const Configuration closure = b.projected_closure(static_cast<std::uint32_t>(s));
      united.insert(united.end(), closure.begin(), closure.end());
    }
    if (!starts.empty()) {
      const std::uint32_t id = b.intern(project_raw_config(std::move(united), nullptr));
      for (std::size_t s : starts) b.raw_to_config()[s] = id;
    }
  } else {
    for (std::size_t s : starts) {
      QUENLOR_INVARIANT(s < b.num_raw_states(), "invalid raw NFA analysis seed");
      b.raw_to_config()[s] = b.intern(b.projected_closure(static_cast<std::uint32_t>(s)));
    }
  }
  if (b.configs() > limits.max_configurations) return TokenBoundedAnalysisWork{b.configs(), 0};
  const auto t_setup = d::Clock::now();

  const bool common_first =
      !tokens.empty() && !tokens[0].empty() && std::all_of(tokens.begin(), tokens.end(), [&](std::string_view t) {
        return t.size() >= 2 && t[0] == tokens[0][0];
      });
  const auto build_trie = [&](std::span<const std::string_view> strings) {
    return flags.sorted_tokens ? build_byte_trie_sorted(strings) : build_byte_trie(strings);
  };
  std::shared_ptr<const std::vector<ByteTrieNode>> prefix_trie;
  if (common_first) {
    std::vector<std::string_view> rest;
    rest.reserve(tokens.size());
    for (std::string_view t : tokens) rest.push_back(t.substr(1));
    prefix_trie = std::make_shared<const std::vector<ByteTrieNode>>(build_trie(rest));
  } else if (trie && trie->nodes) {
    prefix_trie = trie->nodes;
  } else {
    prefix_trie = std::make_shared<const std::vector<ByteTrieNode>>(build_trie(tokens));
  }
  std::optional<std::vector<ByteTrieNode>> suffix_trie;
  if (flags.suffix_walk) suffix_trie = build_byte_trie(d::all_suffixes(tokens));
  const auto t_trie = d::Clock::now();

  const bool shortcut = !flags.combine_starts;
  std::size_t visits = 0;
  try {
    std::vector<std::uint32_t> start_list;
    for (std::size_t s : starts) start_list.push_back(b.raw_to_config()[s]);
    d::sort_unique(start_list);
    if (common_first) {
      const auto first = static_cast<std::uint8_t>(tokens[0][0]);
      std::vector<std::uint32_t> moved;
      for (std::uint32_t c : start_list) {
        const std::uint32_t t = b.ensure(c, first, shortcut);
        if (t != d::kNone) moved.push_back(t);
      }
      d::sort_unique(moved);
      start_list = std::move(moved);
      if (b.configs() > limits.max_configurations) return TokenBoundedAnalysisWork{b.configs(), 0};
    }
    const auto walk = [&](const std::vector<ByteTrieNode>& t, const std::vector<std::uint32_t>& from, bool first,
                          bool with_shortcut) {
      return per_config ? b.expand_trie_per_config(t, from, visits, limits, with_shortcut)
                        : b.expand_trie_frontiers(t, from, visits, limits, first, with_shortcut);
    };
    visits += walk(*prefix_trie, start_list, true, shortcut);
    if (suffix_trie) visits += walk(*suffix_trie, {0}, false, false);
  } catch (const d::Stop& stop) {
    return stop.work;
  }
  const auto t_end = d::Clock::now();
  const std::size_t configs = b.configs();
  TokenBoundedAnalysisTopology topology = b.finish(visits);
  if (profile) {
    diag::line(
        "[quenlor/profile][token_bounded_topology] raw_states=%u tokens=%zu active_projection=%s combine_starts=%s "
        "common_first=%s trie_nodes=%zu configs=%zu trie_visits=%zu setup_ms=%.3f trie_ms=%.3f expansion_ms=%.3f "
        "total_ms=%.3f",
        tokenizer.num_states(), tokens.size(), active_terminals ? "true" : "false",
        flags.combine_starts ? "true" : "false", common_first ? "true" : "false", prefix_trie->size(), configs,
        visits, d::ms_between(t0, t_setup), d::ms_between(t_setup, t_trie), d::ms_between(t_trie, t_end),
        d::ms_between(t0, t_end));
  }
  return topology;
}

BoundedAnalysisView materialize_bounded_analysis_view(const lexer::Tokenizer& tokenizer,
                                                      std::optional<TerminalMask> mask,
                                                      std::span<const Configuration> configurations,
                                                      std::size_t root, SharedU32s transitions,
                                                      std::vector<std::uint32_t> raw_to_config) {
  const std::uint32_t n = tokenizer.num_states();
  std::vector<FlatDfaState> raw(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    const std::uint32_t one[] = {s};
    raw[s] = {filtered_config_groups(tokenizer, one, mask, true), filtered_config_groups(tokenizer, one, mask, false)};
  }
  BoundedAnalysisView view;
  view.states.reserve(configurations.size());
  for (const Configuration& config : configurations) {
    for (std::uint32_t s : config) QUENLOR_INVARIANT(s < n, "configuration member beyond the tokenizer's states");
    view.states.push_back(union_of_states(config, raw));
  }
  view.transitions = std::move(transitions);
  view.root = root;
  view.raw_to_config = std::move(raw_to_config);
  return view;
}

BoundedAnalysisView materialize(const TokenBoundedAnalysisTopology& topology, const lexer::Tokenizer& tokenizer,
                                std::optional<TerminalMask> mask) {
  using bounded_view_detail::kNone;
  if (!mask) return materialize_already_projected(topology, tokenizer, std::nullopt);
  const std::vector<std::uint8_t> active = active_raw_states(tokenizer, *mask);
  const std::vector<Configuration>& configs = *topology.configurations;
  ConfigInterner projected;
  std::vector<std::uint32_t> projected_of(configs.size());
  for (std::size_t i = 0; i < configs.size(); ++i) {
    projected_of[i] = intern_config(project_raw_config(configs[i], &active), projected);
  }
  const std::vector<std::uint32_t>& old_table = *topology.transitions;
  auto table = std::make_shared<std::vector<std::uint32_t>>(projected.configurations.size() * 256, kNone);
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const std::uint32_t m = projected_of[i];
    if (projected.configurations[m].empty()) continue;
    for (std::size_t b = 0; b < 256; ++b) {
      const std::uint32_t t = old_table[i * 256 + b];
      if (t == kNone || projected.configurations[projected_of[t]].empty()) continue;
      (*table)[std::size_t{m} * 256 + b] = projected_of[t];
    }
  }
  std::vector<std::uint32_t> raw_to_config = *topology.raw_to_config;
  for (std::uint32_t& c : raw_to_config) {
    if (c != kNone) c = projected_of[c];
  }
  return materialize_bounded_analysis_view(tokenizer, mask, projected.configurations, projected_of[topology.root],
                                           std::move(table), std::move(raw_to_config));
}

BoundedAnalysisView materialize_already_projected(const TokenBoundedAnalysisTopology& topology,
                                                  const lexer::Tokenizer& tokenizer,
                                                  std::optional<TerminalMask> mask) {
  return materialize_bounded_analysis_view(tokenizer, mask, *topology.configurations, topology.root,
                                           topology.transitions, *topology.raw_to_config);
}

BoundedAnalysisViewBuild build_bounded_analysis_view_with_trie(const lexer::Tokenizer& tokenizer,
                                                               std::span<const std::size_t> starts,
                                                               std::span<const std::string_view> tokens,
                                                               std::optional<TerminalMask> mask,
                                                               const TokenBoundedAnalysisTrie* trie) {
  return bounded_view_detail::build_view(tokenizer, std::nullopt, starts, tokens, {false, true, false}, std::nullopt,
                                         mask, false, std::nullopt, trie);
}

BoundedAnalysisViewBuild build_token_bounded_analysis_view_from_combined_starts(
    const lexer::Tokenizer& tokenizer, std::span<const std::size_t> starts, std::span<const std::string_view> tokens,
    std::optional<TerminalMask> mask) {
  return bounded_view_detail::build_view(tokenizer, std::nullopt, starts, tokens, {true, false, false}, std::nullopt,
                                         mask, false, std::nullopt, nullptr);
}

BoundedAnalysisViewBuild build_bounded_analysis_view_from_combined_starts_prefix_only_with_trie(
    const lexer::Tokenizer& tokenizer, std::span<const std::size_t> starts, std::span<const std::string_view> tokens,
    std::optional<TerminalMask> mask, const TokenBoundedAnalysisTrie* trie) {
  return bounded_view_detail::build_view(tokenizer, std::nullopt, starts, tokens, {true, false, false}, std::nullopt,
                                         mask, false, std::nullopt, trie);
}

BoundedAnalysisViewBuild build_token_bounded_analysis_view_projected_with_order(
    const lexer::Tokenizer& tokenizer, std::span<const std::uint32_t> flat, std::span<const std::size_t> starts,
    std::span<const std::string_view> tokens, bool sorted, std::optional<TerminalMask> mask,
    const TokenBoundedAnalysisTrie* trie) {
  return bounded_view_detail::build_view(tokenizer, flat, starts, tokens, {false, false, sorted}, mask, mask, true,
                                         std::nullopt, trie);
}

BoundedAnalysisViewBuild try_build_token_bounded_analysis_view_projected_with_order(
    const lexer::Tokenizer& tokenizer, std::span<const std::uint32_t> flat, std::span<const std::size_t> starts,
    std::span<const std::string_view> tokens, bool sorted, std::optional<TerminalMask> mask,
    const TokenBoundedAnalysisTrie* trie, TokenBoundedAnalysisBudget budget) {
  return bounded_view_detail::build_view(tokenizer, flat, starts, tokens, {false, false, sorted}, mask, mask, true,
                                         budget, trie);
}

}  // namespace quenlor::terminal_dwa
