// The finite-context lexer: contexts, labels, frontiers and product rows,
// the materialized view, and the scoped build over it mapped back.
//
// Ids come from creation order only (hash maps only look ids up), so two
// runs over one input give the same view.
#include "compiler/boundary/crossing/finite_lexer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iomanip>
#include <map>
#include <sstream>

#include "runtime/prepared_completion/state_terminals.h"
#include "compiler/switches.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/field_table.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/tokenizer/tokenizer_views.h"

namespace quenlor::compiler::boundary_finite_lexer {
namespace {

using Clock = std::chrono::steady_clock;
using terminal_dwa::scope::BoundaryAnalysisScope;

std::size_t mix(std::size_t h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

// Whether a + b stays within `limit` (and does not overflow).
bool fits(std::uint64_t a, std::uint64_t b, std::uint64_t limit) { return b <= limit && a <= limit - b; }

}  // namespace

std::size_t EdgesHash::operator()(const Edges& edges) const {
  std::size_t h = edges.size();
  for (const auto& [byte, child] : edges) h = mix(h, (std::uint64_t{child} << 8) | byte);
  return h;
}

std::size_t IdsHash::operator()(const std::vector<std::uint32_t>& ids) const {
  std::size_t h = ids.size();
  for (std::uint32_t id : ids) h = mix(h, id);
  return h;
}

std::size_t RowHash::operator()(const Row& row) const {
  return mix(mix(EdgesHash{}(row.edges), row.end), row.future);
}

std::optional<std::uint32_t> Contexts::build(const std::vector<std::string_view>& tokens, bool suffixes) {
  std::vector<std::map<std::uint8_t, std::uint32_t>> trie(1);
  std::uint64_t steps = 0;
  for (std::string_view token : tokens) {
    const std::size_t starts = suffixes && token.size() > 1 ? token.size() : std::min<std::size_t>(token.size(), 1);
    for (std::size_t p = 0; p < starts; ++p) {
      std::uint32_t node = 0;
      for (std::size_t i = p; i < token.size(); ++i) {
        if (steps >= kMaxTrieByteSteps) return std::nullopt;
        ++steps;
        const auto byte = static_cast<std::uint8_t>(token[i]);
        auto it = trie[node].find(byte);
        if (it == trie[node].end()) {
          if (trie.size() >= kMaxTrieNodes) return std::nullopt;
          const auto child = static_cast<std::uint32_t>(trie.size());
          trie[node].emplace(byte, child);
          trie.emplace_back();
          node = child;
        } else {
          node = it->second;
        }
      }
    }
  }
  // Children were created after their parents: decreasing index order
  // numbers every child first.
  std::vector<std::uint32_t> context_of(trie.size());
  for (std::size_t n = trie.size(); n-- > 0;) {
    Edges edges;
    edges.reserve(trie[n].size());
    for (const auto& [byte, child] : trie[n]) edges.emplace_back(byte, context_of[child]);
    auto [it, fresh] = index.try_emplace(edges, static_cast<std::uint32_t>(list.size()));
    if (fresh) list.push_back(std::move(edges));
    context_of[n] = it->second;
  }
  return context_of[0];
}

std::optional<std::uint32_t> Labels::intern(std::vector<std::uint32_t> terminals) {
  std::sort(terminals.begin(), terminals.end());
  terminals.erase(std::unique(terminals.begin(), terminals.end()), terminals.end());
  if (auto it = index.find(terminals); it != index.end()) return it->second;
  if (!fits(total, terminals.size(), kMaxLabelTotal) || list.size() >= kMaxLabels) return std::nullopt;
  total += terminals.size();
  const auto id = static_cast<std::uint32_t>(list.size());
  index.emplace(terminals, id);
  list.push_back(std::move(terminals));
  return id;
}

std::optional<Builder> Builder::create(const lexer::Tokenizer& tokenizer, Contexts contexts) {
  Builder b(tokenizer, std::move(contexts));
  const std::optional<std::uint32_t> empty = b.labels_.intern({});
  if (!empty) return std::nullopt;
  QUENLOR_INVARIANT(*empty == 0, "the finite-context lexer's empty label must be label 0");
  b.frontier_index_.emplace(std::vector<std::uint32_t>{}, 0);
  b.frontiers_.push_back(Frontier{});
  b.row_index_.emplace(Row{}, 0);
  b.rows_.push_back(Row{});
  return b;
}

std::optional<std::uint32_t> Builder::frontier(std::vector<std::uint32_t> states) {
  std::sort(states.begin(), states.end());
  states.erase(std::unique(states.begin(), states.end()), states.end());
  if (auto it = frontier_index_.find(states); it != frontier_index_.end()) return it->second;
  if (frontiers_.size() >= kMaxFrontiers || !fits(frontier_work_, states.size(), kMaxFrontierWork)) return std::nullopt;
  if (!states.empty() && states.back() >= tokenizer_->num_states()) return std::nullopt;
  frontier_work_ += states.size();
  const std::optional<std::uint32_t> matched_label =
      labels_.intern(boundary_state_terminals::matched_terminals(*tokenizer_, states));
  if (!matched_label) return std::nullopt;
  const std::optional<std::uint32_t> future_label =
      labels_.intern(boundary_state_terminals::future_terminals(*tokenizer_, states));
  if (!future_label) return std::nullopt;
  const auto id = static_cast<std::uint32_t>(frontiers_.size());
  frontier_index_.emplace(states, id);
  frontiers_.push_back(Frontier{std::move(states), *matched_label, *future_label});
  return id;
}

// Recursion depth is bounded by the longest context chain: a token of at
// most kMaxTokenBytes bytes.
std::optional<std::uint32_t> Builder::product(std::uint32_t f, std::uint32_t c, bool pure) {
  if (f == 0) return 0;
  const std::uint64_t key = (std::uint64_t{f} << 33) | (std::uint64_t{c} << 1) | (pure ? 1 : 0);
  if (auto it = product_memo_.find(key); it != product_memo_.end()) return it->second;
  if (product_memo_.size() > kMaxMemoEntries) return std::nullopt;
  Row row;
  QUENLOR_INVARIANT(c < contexts_.list.size(), "finite-context product of an unknown context");
  const Edges& context = contexts_.list[c];  // products never add contexts
  for (const auto& [byte, child_context] : context) {
    const std::uint64_t step_key = std::uint64_t{f} * 256 + byte;
    std::uint32_t next = 0;
    if (auto it = step_memo_.find(step_key); it != step_memo_.end()) {
      next = it->second;
    } else {
      if (step_memo_.size() > kMaxMemoEntries) return std::nullopt;
      const std::vector<std::uint32_t>& states = frontiers_[f].states;
      if (!fits(step_work_, states.size(), kMaxStepWork)) return std::nullopt;
      step_work_ += states.size();
      const lexer::StateList targets = tokenizer_->step_all(states, byte);
      const std::optional<std::uint32_t> g = frontier(std::vector<std::uint32_t>(targets.begin(), targets.end()));
      if (!g) return std::nullopt;
      next = *g;
      step_memo_.emplace(step_key, next);
    }
    if (next == 0) continue;
    const std::optional<std::uint32_t> child = product(next, child_context, pure);
    if (!child) return std::nullopt;
    if (*child != 0) row.edges.emplace_back(byte, *child);
  }
  row.end = frontiers_[f].matched;
  if (!pure) {
    row.future = frontiers_[f].future;
  } else {
    std::vector<std::uint32_t> later;
    for (const auto& [byte, target] : row.edges) {
      for (std::uint32_t label : {rows_[target].end, rows_[target].future}) {
        const std::vector<std::uint32_t>& terminals = labels_.list[label];
        if (!fits(later.size(), terminals.size(), kMaxPureFutureEntries)) return std::nullopt;
        later.insert(later.end(), terminals.begin(), terminals.end());
      }
    }
    const std::optional<std::uint32_t> label = labels_.intern(std::move(later));
    if (!label) return std::nullopt;
    row.future = *label;
  }
  std::uint32_t id = 0;
  if (auto it = row_index_.find(row); it != row_index_.end()) {
    id = it->second;
  } else {
    if (!fits(edge_total_, row.edges.size(), kMaxEdgeTotal) || rows_.size() >= kMaxRows) return std::nullopt;
    edge_total_ += row.edges.size();
    id = static_cast<std::uint32_t>(rows_.size());
    row_index_.emplace(row, id);
    rows_.push_back(std::move(row));
  }
  product_memo_.emplace(key, id);
  return id;
}

std::string Profile::debug_string() const {
  using Fields = fields::FieldList<&Profile::source_states, &Profile::source_seeds, &Profile::states, &Profile::edges,
      &Profile::contexts, &Profile::frontiers, &Profile::products, &Profile::raw_work, &Profile::pure_seeds,
      &Profile::build_ms, &Profile::materialize_ms>;
  std::ostringstream out;
  out << std::fixed << std::setprecision(3);  // the durations with three decimals
  Fields::write_debug(out, "Profile", *this);
  return out.str();
}

std::optional<Synthesized> prepare(const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                   const BoundaryAnalysisScope& scope, bool completion_only) {
  const Clock::time_point start = Clock::now();
  const std::uint32_t n = tokenizer.num_states();
  const std::vector<bool>& initial = *scope.initial_domain.mask;
  if (n == 0 || n > kMaxSourceStates || initial.size() != n || !tokenizer.virtual_residuals().empty()) {
    return std::nullopt;
  }
  if (vocab.size() == 0 || vocab.size() > kMaxTokens) return std::nullopt;
  std::vector<std::string_view> tokens;
  tokens.reserve(vocab.size());
  for (std::size_t i = 0; i < vocab.entries().size(); ++i) {
    const std::string_view bytes = vocab.entries().bytes_at(i);
    if (bytes.empty() || bytes.size() > kMaxTokenBytes) return std::nullopt;
    tokens.push_back(bytes);
  }
  Contexts contexts;
  const std::optional<std::uint32_t> whole = contexts.build(tokens, false);
  if (!whole) return std::nullopt;
  const std::optional<std::uint32_t> suffix = contexts.build(tokens, true);
  if (!suffix) return std::nullopt;
  std::optional<Builder> builder = Builder::create(tokenizer, std::move(contexts));
  if (!builder) return std::nullopt;

  std::vector<std::uint32_t> reset_closure;
  for (std::uint32_t r : tokenizer.deterministic_reset_states()) {
    const std::vector<std::uint32_t> closure = tokenizer.singleton_epsilon_closure(r);
    reset_closure.insert(reset_closure.end(), closure.begin(), closure.end());
  }
  const std::optional<std::uint32_t> reset_frontier = builder->frontier(std::move(reset_closure));
  if (!reset_frontier) return std::nullopt;
  const std::optional<std::uint32_t> reset_row = builder->product(*reset_frontier, *suffix, false);
  if (!reset_row) return std::nullopt;

  Profile profile;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seed_rows;  // (state, row)
  for (std::uint32_t j = 0; j < n; ++j) {
    if (!initial[j]) continue;
    std::vector<std::uint32_t> closure = tokenizer.singleton_epsilon_closure(j);
    // Every terminal matched in or still possible from the closure is own.
    const bool own =
        !boundary_state_terminals::reaches_foreign(tokenizer, closure, *scope.ownership, scope.start_component);
    profile.pure_seeds += own;
    const std::optional<std::uint32_t> f = builder->frontier(std::move(closure));
    if (!f) return std::nullopt;
    const std::optional<std::uint32_t> row = builder->product(*f, *whole, completion_only && own);
    if (!row) return std::nullopt;
    seed_rows.emplace_back(j, *row);
  }

  const std::vector<Row>& rows = builder->rows();
  const std::uint64_t words = (std::uint64_t{tokenizer.num_terminals()} + 63) / 64;
  if (words != 0 && rows.size() > kMaxRowTerminalWords / words) return std::nullopt;

  std::vector<std::vector<std::size_t>> ends(rows.size());
  std::vector<std::vector<std::size_t>> futures(rows.size());
  std::vector<std::uint32_t> offsets{0};
  std::vector<lexer::CharTransition> entries;
  const Labels& labels = builder->labels();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    ends[r].assign(labels.list[rows[r].end].begin(), labels.list[rows[r].end].end());
    futures[r].assign(labels.list[rows[r].future].begin(), labels.list[rows[r].future].end());
    for (const auto& [byte, target] : rows[r].edges) entries.push_back({byte, target});
    offsets.push_back(static_cast<std::uint32_t>(entries.size()));
  }
  profile.build_ms = ms_since(start);
  const Clock::time_point materialize_start = Clock::now();
  std::optional<std::pair<lexer::Tokenizer, std::vector<std::uint32_t>>> view =
      lexer::materialize_deterministic_view(tokenizer, *reset_row, ends, futures, offsets, entries,
                                            std::vector<bool>(tokenizer.num_terminals(), true));
  if (!view) return std::nullopt;

  Synthesized out{std::move(view->first), std::move(view->second), std::vector<std::uint32_t>(n, artifact::kUnmapped),
                  {}, {}};
  out.initial_mask.assign(out.view.num_states(), false);
  for (const auto& [state, row] : seed_rows) {
    out.seed_map[state] = out.row_to_view[row];
    out.initial_mask[out.row_to_view[row]] = true;
  }
  profile.materialize_ms = ms_since(materialize_start);
  profile.source_states = initial.size();
  profile.source_seeds = seed_rows.size();
  profile.states = out.view.num_states();
  profile.edges = entries.size();
  profile.contexts = builder->contexts().list.size();
  profile.frontiers = builder->frontiers().size();
  profile.products = builder->products();
  profile.raw_work = builder->step_work();
  out.profile = profile;
  return out;
}

std::optional<boundary_walk::BoundaryWalkOutput> build(const boundary_walk::BoundaryTerminalDwaInput& input,
                                                       bool completion_only) {
  const Clock::time_point start = Clock::now();
  const BoundaryAnalysisScope& scope = *input.scope;
  std::optional<Synthesized> view = prepare(*input.tokenizer, *input.vocab, scope, completion_only);
  if (!view) return std::nullopt;

  Expected<terminal_dwa::scope::InitialStateDomain, std::string> domain =
      terminal_dwa::scope::InitialStateDomain::from_mask(view->view.num_states(), view->initial_mask);
  if (!domain) return std::nullopt;
  const lexer::StateList resets = view->view.deterministic_reset_states();
  Expected<BoundaryAnalysisScope, std::string> view_scope = BoundaryAnalysisScope::create(
      std::move(*domain), std::vector<std::uint32_t>(resets.begin(), resets.end()),
      std::make_shared<const terminal_dwa::scope::BoundaryOwnership>(*scope.ownership), scope.start_component, true,
      scope.terminal_filter);
  if (!view_scope) return std::nullopt;
  const double preparation_ms = ms_since(start);

  boundary_walk::BoundaryTerminalDwaInput view_input = input;
  view_input.tokenizer = &view->view;
  view_input.scope = &*view_scope;
  view_input.flat_table = nullptr;
  boundary_walk::BoundaryWalkOutput out =
      boundary_walk::build_boundary_terminal_dwa_on_view_policy(view_input, nullptr, std::nullopt, true);

  // Back to the joined tokenizer: each seed takes its view state's class.
  const std::vector<std::uint32_t>& view_classes = out.id_map.tokenizer_states.original_to_internal;
  const std::vector<bool>& mask = *scope.initial_domain.mask;
  std::vector<std::uint32_t> forward(mask.size(), artifact::kUnmapped);
  for (std::size_t k = 0; k < mask.size(); ++k) {
    if (!mask[k]) continue;
    const std::uint32_t v = view->seed_map[k];
    if (v == artifact::kUnmapped || v >= view_classes.size()) return std::nullopt;
    forward[k] = view_classes[v];
  }
  const auto classes = static_cast<std::uint32_t>(out.id_map.num_tsids());
  out.id_map.tokenizer_states =
      artifact::ManyToOneIdMap::from_original_to_internal_allowing_unmapped(std::move(forward), classes);
  if (!boundary_walk::proves_fresh_dead_class(out.dwa, classes, input.settings.root_support_bound)) {
    return std::nullopt;
  }
  out.id_map.tokenizer_states = std::move(out.id_map.tokenizer_states).fill_unmapped_with_new_class();
  out.profile.setup_ms += preparation_ms;
  if (input.settings.profile_boundary) {
    std::fprintf(stderr,
                 "[quenlor/profile][boundary_finite_context] component=%u selected=true completion_only=%s "
                 "total_ms=%.3f preparation_ms=%.3f profile=%s tdwa_states=%zu tdwa_edges=%zu\n",
                 scope.start_component, completion_only ? "true" : "false", ms_since(start), preparation_ms,
                 view->profile.debug_string().c_str(), out.dwa.states.size(), out.dwa.num_transitions());
  }
  return out;
}

}  // namespace quenlor::compiler::boundary_finite_lexer
