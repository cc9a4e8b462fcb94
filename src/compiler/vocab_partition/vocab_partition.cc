// The vocabulary-partition compile: grammar preparation, the one-literal
// road and the general road with its two lanes and builder choice.
#include "compiler/vocab_partition/vocab_partition.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "compiler/grammar/transforms.h"
#include "compiler/pool.h"
#include "compiler/switches.h"
#include "compiler/vocab_partition/vocab_partition_services.h"
#include "quenlor/glr/analysis/normalize.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/terminal_dwa/partitions.h"

namespace quenlor::compiler {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kDedicatedTopology = 100000;

void prepare_grammar(grammar::GrammarDef& grammar) {
  const std::vector<std::uint32_t> nullable = transforms::nullable_terminals_for_grammar(grammar);
  transforms::expand_nullable_terminals(grammar, grammar.start, nullable);
  grammar.rules = glr::inline_null_productions(grammar.rules, static_cast<std::uint32_t>(grammar.num_nonterminals()));
  grammar.rules = transforms::prune_unreachable_rules(std::move(grammar.rules), grammar.start);
  transforms::compact_unused_terminals(grammar);
}

// Automatic: QUENLOR_VOCAB_PARTITION_DEDICATED (`forced`) decides when set
// (empty, "0" and "false" mean compact, anything else dedicated); unset, the
// direct-mask tokenizer or a large tokenizer-by-terminals product picks
// dedicated.
bool choose_dedicated(VocabPartitionStrategy strategy, std::optional<bool> forced, bool direct_mask,
                      std::uint64_t topology) {
  switch (strategy) {
    case VocabPartitionStrategy::Compact:
      return false;
    case VocabPartitionStrategy::Dedicated:
      return true;
    case VocabPartitionStrategy::Automatic:
      break;
  }
  if (forced) return *forced;
  return direct_mask || topology >= kDedicatedTopology;
}

// An empty token shows the lexer nothing, so either builder may class it
// with tokens that no terminal reads, or with an ignored space that leaves
// the parser where it was. The masks decide an empty token by its id, in a
// pass of their own after the classes are expanded: a class it stands for
// would carry its members along, and one it shares would disagree with it.
// So every class that mixes empty tokens with others hands its empty ones to
// a new class, appended in class order; its own representative becomes its
// first remaining member.
void keep_empty_tokens_apart(ManyToOneIdMap& map, const vocab::Vocab& vocab) {
  std::vector<bool> empty;
  const vocab::VocabEntries& entries = vocab.entries();
  for (std::size_t index = 0; index < entries.size(); ++index) {
    if (!entries.bytes_at(index).empty()) continue;
    if (empty.empty()) empty.assign(terminal_dwa::token_id_count(vocab), false);
    empty[entries.id_at(index)] = true;
  }
  if (empty.empty()) return;
  const auto is_empty = [&](std::uint32_t id) { return id < empty.size() && empty[id]; };
  const std::size_t classes = map.internal_to_originals.size();
  for (std::size_t c = 0; c < classes; ++c) {
    std::vector<std::uint32_t> kept;
    std::vector<std::uint32_t> apart;
    for (std::uint32_t id : map.internal_to_originals[c]) (is_empty(id) ? apart : kept).push_back(id);
    if (apart.empty() || kept.empty()) continue;
    if (c < map.representative_original_ids.size() && is_empty(map.representative_original_ids[c])) {
      map.representative_original_ids[c] = kept.front();
    }
    map.internal_to_originals[c] = std::move(kept);
    const auto fresh = static_cast<std::uint32_t>(map.internal_to_originals.size());
    for (std::uint32_t id : apart) {
      if (id < map.original_to_internal.size()) map.original_to_internal[id] = fresh;
    }
    map.representative_original_ids.push_back(apart.front());
    map.internal_to_originals.push_back(std::move(apart));
  }
}

struct Frontend {
  VocabPartitionCompileContext context;
  FlatTransitionTable flat;
  ManyToOneIdMap global_max_length;
  double context_ms = 0;
  double flat_ms = 0;
  double max_length_ms = 0;
};

struct Analysis {
  glr::AnalyzedGrammar grammar;
  DisallowedFollows disallowed;
  double analysis_ms = 0;
};

ManyToOneIdMap general_partition(const grammar::GrammarDef& grammar, const vocab::Vocab& vocab,
                                 VocabPartitionStrategy strategy, const VocabPartitionSettings& settings,
                                 double prepare_ms) {
  auto context_lane = [&] {
    auto started = Clock::now();
    Frontend out{build_vocab_partition_compile_context(grammar, vocab, settings.tokenizer), nullptr, {}};
    out.context_ms = ms_since(started);
    started = Clock::now();
    out.flat = build_flat_transition_table(out.context.tokenizer);
    out.flat_ms = ms_since(started);
    started = Clock::now();
    out.global_max_length =
        build_global_max_length_state_map_with_initial(out.context.tokenizer, vocab, out.flat,
                                                       out.context.state_quotient);
    out.max_length_ms = ms_since(started);
    return out;
  };
  auto analysis_lane = [&] {
    const auto started = Clock::now();
    Analysis out{glr::AnalyzedGrammar::from_grammar_def(grammar), {}};
    out.disallowed = compute_disallowed_follows(out.grammar);
    out.analysis_ms = ms_since(started);
    return out;
  };
  auto [frontend, analysis] = macro_join("vocab_partition_frontend", context_lane, analysis_lane);

  const auto started = Clock::now();
  const std::uint32_t states = frontend.context.tokenizer.num_states();
  const std::uint64_t terminals = grammar.terminals.size();
  const std::uint64_t topology = std::uint64_t{states} * terminals;
  const bool dedicated = choose_dedicated(strategy, settings.dedicated_forced, frontend.context.direct_mask, topology);
  ManyToOneIdMap map =
      dedicated ? build_vocab_equivalence_partition_with_precomputed_global_max_length(
                      frontend.context.tokenizer, vocab, grammar.ignore_terminal, analysis.grammar,
                      analysis.disallowed, frontend.flat, frontend.global_max_length,
                      frontend.context.resolved_synthesis_plan())
                : build_vocab_partition_from_static_id_maps(
                      frontend.context.tokenizer, vocab,
                      TerminalColoring::identity(static_cast<std::uint32_t>(terminals)), grammar.ignore_terminal,
                      analysis.grammar, analysis.disallowed, frontend.flat, frontend.global_max_length);
  keep_empty_tokens_apart(map, vocab);
  if (settings.profile) {
    diag::line(
        "[quenlor/profile][vocab_partition_stages] grammar_prepare_ms=%.3f context_ms=%.3f analysis_ms=%.3f "
        "flat_ms=%.3f max_length_ms=%.3f partition_ms=%.3f tokenizer_states=%u terminals=%llu topology=%llu "
        "direct_mask=%s dedicated=%s",
        prepare_ms, frontend.context_ms, analysis.analysis_ms, frontend.flat_ms, frontend.max_length_ms,
        ms_since(started), states, static_cast<unsigned long long>(terminals),
        static_cast<unsigned long long>(topology), frontend.context.direct_mask ? "true" : "false",
        dedicated ? "true" : "false");
  }
  return map;
}

}  // namespace

SingletonLiteralExpander::SingletonLiteralExpander(const grammar::GrammarDef& grammar) : grammar_(grammar) {
  std::uint32_t range = grammar.start;
  for (const grammar::Rule& rule : grammar.rules) {
    range = std::max(range, rule.lhs);
    for (const grammar::Symbol& symbol : rule.rhs) {
      if (symbol.is_nonterminal()) range = std::max(range, symbol.id);
    }
  }
  const std::size_t n = std::size_t{range} + 1;
  rules_by_lhs_.resize(n);
  for (std::size_t i = 0; i < grammar.rules.size(); ++i) {
    rules_by_lhs_[grammar.rules[i].lhs].push_back(static_cast<std::uint32_t>(i));
  }
  visit_.assign(n, Visit::Unvisited);
  memo_.resize(n);
}

std::optional<std::string> SingletonLiteralExpander::expand(std::uint32_t nonterminal) {
  struct Frame {
    std::uint32_t nonterminal;
    std::size_t position = 0;
    std::string bytes;
  };
  // Opens a frame for an unvisited nonterminal; false when it has other than
  // one rule (it then stays unvisited).
  std::vector<Frame> stack;
  auto open = [&](std::uint32_t nt) {
    if (rules_by_lhs_[nt].size() != 1) return false;
    visit_[nt] = Visit::InProgress;
    stack.push_back(Frame{nt, 0, {}});
    return true;
  };
  auto appended = [](std::string& into, std::string_view bytes) {
    into.append(bytes);
    return into.size() <= kSingletonLiteralMaxBytes;
  };

  if (nonterminal >= visit_.size() || visit_[nonterminal] == Visit::InProgress) return std::nullopt;
  if (visit_[nonterminal] == Visit::Done) return memo_[nonterminal];
  if (!open(nonterminal)) return std::nullopt;
  // On failure every nonterminal still on the stack stays in progress.
  while (true) {
    Frame& top = stack.back();
    const grammar::Rule& rule = grammar_.rules[rules_by_lhs_[top.nonterminal].front()];
    if (top.position == rule.rhs.size()) {
      visit_[top.nonterminal] = Visit::Done;
      memo_[top.nonterminal] = top.bytes;
      std::string done = std::move(top.bytes);
      stack.pop_back();
      if (stack.empty()) return done;
      if (!appended(stack.back().bytes, done)) return std::nullopt;
      continue;
    }
    const grammar::Symbol symbol = rule.rhs[top.position++];
    if (symbol.is_terminal()) {
      if (symbol.id >= grammar_.terminals.size()) return std::nullopt;
      const auto* literal = grammar_.terminals[symbol.id].as<grammar::Terminal::Literal>();
      if (literal == nullptr || !appended(top.bytes, literal->bytes)) return std::nullopt;
      continue;
    }
    const std::uint32_t child = symbol.id;
    if (child >= visit_.size() || visit_[child] == Visit::InProgress) return std::nullopt;
    if (visit_[child] == Visit::Done) {
      if (!memo_[child] || !appended(top.bytes, *memo_[child])) return std::nullopt;
      continue;
    }
    if (!open(child)) return std::nullopt;
  }
}

std::vector<std::string> singleton_literal_candidates(std::string_view literal) {
  std::vector<std::string> candidates{std::string()};
  for (std::size_t i = 0; i < literal.size(); ++i) {
    for (std::size_t j = i + 1; j <= literal.size(); ++j) candidates.emplace_back(literal.substr(i, j - i));
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  return candidates;
}

ManyToOneIdMap singleton_literal_partition(std::span<const std::string> candidates, const vocab::Vocab& vocab,
                                           const std::optional<std::vector<std::vector<std::uint32_t>>>& groups) {
  ManyToOneIdMap map;
  auto add_class = [&](std::vector<std::uint32_t> members) {
    map.representative_original_ids.push_back(members.front());
    map.internal_to_originals.push_back(std::move(members));
  };
  if (groups) {
    std::vector<std::uint32_t> grouped;
    for (const std::vector<std::uint32_t>& group : *groups) grouped.insert(grouped.end(), group.begin(), group.end());
    const std::size_t total = grouped.size();
    std::sort(grouped.begin(), grouped.end());
    grouped.erase(std::unique(grouped.begin(), grouped.end()), grouped.end());
    std::vector<std::vector<std::uint32_t>> classes;
    if (total != vocab.size()) {
      std::vector<std::uint32_t> rest;
      for (vocab::TokenId id : vocab.entries().ids()) {
        if (!std::binary_search(grouped.begin(), grouped.end(), id)) rest.push_back(id);
      }
      if (!rest.empty()) classes.push_back(std::move(rest));
    }
    for (const std::vector<std::uint32_t>& group : *groups) {
      if (!group.empty()) classes.push_back(group);
    }
    // Numbered by smallest member, as the scan below numbers them (entries
    // ascend by id), so a compile gives the same classes whether or not an
    // earlier one cached the identity order.
    std::sort(classes.begin(), classes.end(),
              [](const auto& a, const auto& b) { return a.front() < b.front(); });
    for (std::vector<std::uint32_t>& members : classes) add_class(std::move(members));
    return map;
  }

  std::vector<std::uint32_t> class_of_candidate(candidates.size(), kNoVocabClass);
  std::uint32_t rest = kNoVocabClass;
  const vocab::VocabEntries& entries = vocab.entries();
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const vocab::TokenId id = entries.id_at(index);
    const std::string_view bytes = entries.bytes_at(index);
    std::uint32_t* slot = &rest;
    const auto found = std::lower_bound(candidates.begin(), candidates.end(), bytes);
    if (found != candidates.end() && *found == bytes) slot = &class_of_candidate[found - candidates.begin()];
    if (*slot == kNoVocabClass) {
      *slot = static_cast<std::uint32_t>(map.internal_to_originals.size());
      add_class({id});
    } else {
      map.internal_to_originals[*slot].push_back(id);
    }
  }
  return map;
}

// A special-token terminal admits its tokens by id, whatever their bytes
// read, so each such token is a class of its own (appended after the
// classes it leaves; a class it represented is represented by its next
// member).
namespace {
ManyToOneIdMap with_special_tokens_alone(ManyToOneIdMap map, const grammar::GrammarDef& grammar) {
  std::vector<std::uint32_t> special;
  for (const grammar::Terminal& t : grammar.terminals) {
    if (const auto* s = t.as<grammar::Terminal::SpecialToken>()) {
      special.insert(special.end(), s->token_ids.begin(), s->token_ids.end());
    }
  }
  std::sort(special.begin(), special.end());
  special.erase(std::unique(special.begin(), special.end()), special.end());
  for (const std::uint32_t id : special) {
    for (std::size_t c = 0; c < map.internal_to_originals.size(); ++c) {
      std::vector<std::uint32_t>& members = map.internal_to_originals[c];
      const auto it = std::find(members.begin(), members.end(), id);
      if (it == members.end() || members.size() == 1) continue;
      members.erase(it);
      if (map.representative_original_ids[c] == id) map.representative_original_ids[c] = members.front();
      map.internal_to_originals.push_back({id});
      map.representative_original_ids.push_back(id);
      if (id < map.original_to_internal.size()) {
        map.original_to_internal[id] = static_cast<std::uint32_t>(map.internal_to_originals.size() - 1);
      }
      break;
    }
  }
  return map;
}
}  // namespace

namespace {

// The one literal of a prepared grammar the literal road serves, if any.
std::optional<std::string> singleton_literal_language(const grammar::GrammarDef& grammar,
                                                      const VocabPartitionSettings& settings) {
  if (settings.singleton_literal_disabled || grammar.ignore_terminal || grammar.requires_global_terminal_observation) {
    return std::nullopt;
  }
  return SingletonLiteralExpander(grammar).expand(grammar.start);
}

}  // namespace

void check_partition_follows_before_building(const grammar::GrammarDef& grammar) {
  // Preparing only drops terminals, so a grammar within the limit as given
  // is within it prepared.
  const std::uint64_t terminals = grammar.terminals.size();
  if (terminals * terminals <= disallowed_follows_max_bits()) return;
  grammar::GrammarDef prepared = grammar;
  prepare_grammar(prepared);
  if (singleton_literal_language(prepared, VocabPartitionSettings::read())) return;
  check_disallowed_follows_bits(static_cast<std::uint32_t>(prepared.terminals.size()));
}

ManyToOneIdMap compile_vocab_partition_owned(grammar::GrammarDef grammar, const vocab::Vocab& vocab,
                                             VocabPartitionStrategy strategy) {
  // Read where the partition compile starts; the lanes below take the value.
  const VocabPartitionSettings settings = VocabPartitionSettings::read();
  const bool profile = settings.profile;
  const auto prepare_started = Clock::now();
  prepare_grammar(grammar);
  const double prepare_ms = ms_since(prepare_started);

  {
    const auto started = Clock::now();
    if (std::optional<std::string> literal = singleton_literal_language(grammar, settings)) {
      const std::vector<std::string> candidates = singleton_literal_candidates(*literal);
      ManyToOneIdMap map =
          singleton_literal_partition(candidates, vocab, cached_l1_exact_token_groups(vocab, candidates));
      if (profile) {
        diag::line(
            "[quenlor/profile][vocab_partition_singleton_literal] bytes=%zu classes=%zu grammar_prepare_ms=%.3f "
            "partition_ms=%.3f",
            literal->size(), map.internal_to_originals.size(), prepare_ms, ms_since(started));
      }
      return with_special_tokens_alone(std::move(map), grammar);
    }
  }

  prepare_vocab_for_terminal_dwa(vocab);
  return with_special_tokens_alone(
      run_with_compile_thread_pool([&] { return general_partition(grammar, vocab, strategy, settings, prepare_ms); }),
      grammar);
}

}  // namespace quenlor::compiler
