// Entry-prefix covers and root call candidates; see compiler/boundary/candidates/root_calls.h.
#include "compiler/boundary/candidates/root_calls.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "compiler/switches.h"
#include "quenlor/invariant/elapsed.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::compiler::boundary_tail {

using lexer::Expr;

namespace {

void sort_unique(Cover& cover) {
  std::sort(cover.begin(), cover.end());
  cover.erase(std::unique(cover.begin(), cover.end()), cover.end());
}

Cover as_strings(const WordList& words) {
  Cover out;
  out.reserve(words.size());
  for (const auto& w : words) out.emplace_back(w.begin(), w.end());
  return out;
}

bool has_empty_word(const WordList& words) {
  return std::any_of(words.begin(), words.end(), [](const auto& w) { return w.empty(); });
}

// Expressions nest as deep as their source; deeper than this the cover is
// none, which only lifts the restriction.
constexpr std::size_t kMaxCoverDepth = 256;

std::optional<Cover> cover_at(const Expr& e, std::size_t depth) {
  if (depth > kMaxCoverDepth) return std::nullopt;
  if (std::optional<WordList> words = finite_literal_words(e)) {
    if (words->empty() || has_empty_word(*words)) return std::nullopt;
    return as_strings(*words);
  }
  if (const auto* seq = e.as<Expr::Seq>()) {
    for (const Expr& item : seq->items) {
      std::optional<WordList> words = finite_literal_words(item);
      if (!words) return cover_at(item, depth + 1);
      if (words->empty()) return std::nullopt;
      const bool only_empty = std::all_of(words->begin(), words->end(), [](const auto& w) { return w.empty(); });
      if (only_empty) continue;
      if (has_empty_word(*words)) return std::nullopt;
      return as_strings(*words);
    }
    return std::nullopt;
  }
  if (const auto* choice = e.as<Expr::Choice>()) {
    Cover out;
    for (const Expr& item : choice->items) {
      std::optional<Cover> part = cover_at(item, depth + 1);
      if (!part) return std::nullopt;
      out.insert(out.end(), std::make_move_iterator(part->begin()), std::make_move_iterator(part->end()));
      if (out.size() > kMaxCoverStrings) return std::nullopt;
    }
    sort_unique(out);
    if (out.empty()) return std::nullopt;
    return out;
  }
  if (const auto* rep = e.as<Expr::Repeat>()) {
    if (rep->min == 0) return std::nullopt;
    return cover_at(*rep->expr, depth + 1);
  }
  if (const auto* shared = e.as<Expr::Shared>()) return cover_at(*shared->expr, depth + 1);
  return std::nullopt;
}

// Appends the cover of terminal t of `c`; false (and the whole cover is
// none) when it has none or the list grows past the limit.
bool append_terminal_cover(const runtime::Constraint& c, std::uint32_t t, Cover& out) {
  const auto& exprs = c.tokenizer->exprs();
  if (!exprs || t >= exprs->size()) return false;
  std::optional<Cover> part = nonempty_entry_prefix_cover((*exprs)[t]);
  if (!part) return false;
  out.insert(out.end(), std::make_move_iterator(part->begin()), std::make_move_iterator(part->end()));
  return out.size() <= kMaxCoverStrings;
}

}  // namespace

std::optional<Cover> nonempty_entry_prefix_cover(const Expr& expr) { return cover_at(expr, 0); }

std::optional<Cover> component_entry_prefix_cover(const runtime::Constraint& child) {
  const Expected<bool, std::string> start_nullable = child.composition_start_nullable();
  if (!start_nullable || *start_nullable) return std::nullopt;
  const Expected<std::span<const grammar::Rule>, std::string> retained = retained_table_rules(child);
  if (!retained || retained->empty()) return std::nullopt;
  const std::span<const grammar::Rule> rules = *retained;

  std::map<std::uint32_t, std::vector<std::uint32_t>> rules_of;
  for (std::uint32_t r = 0; r < rules.size(); ++r) rules_of[rules[r].lhs].push_back(r);
  std::set<std::uint32_t> nullable;
  for (bool grew = true; grew;) {
    grew = false;
    for (const grammar::Rule& rule : rules) {
      if (nullable.contains(rule.lhs)) continue;
      const bool all = std::all_of(rule.rhs.begin(), rule.rhs.end(),
                                   [&](const grammar::Symbol& s) { return !s.is_terminal() && nullable.contains(s.id); });
      if (all) grew = nullable.insert(rule.lhs).second || grew;
    }
  }
  const std::uint32_t start = rules[0].lhs;
  if (nullable.contains(start)) return std::nullopt;

  // First terminals, depth first from the start, each nonterminal once.
  std::set<std::uint32_t> firsts;
  std::set<std::uint32_t> visited{start};
  std::vector<std::uint32_t> work{start};
  while (!work.empty()) {
    const std::uint32_t nt = work.back();
    work.pop_back();
    auto it = rules_of.find(nt);
    if (it == rules_of.end()) return std::nullopt;
    for (const std::uint32_t r : it->second) {
      for (const grammar::Symbol& s : rules[r].rhs) {
        if (s.is_terminal()) {
          firsts.insert(s.id);
          break;
        }
        if (visited.insert(s.id).second) work.push_back(s.id);
        if (!nullable.contains(s.id)) break;
      }
    }
  }

  std::set<std::uint32_t> outward;
  for (const runtime::LateGrammarSlot& slot : child.composition.late_grammar_slots) outward.insert(slot.terminal_id);
  for (const runtime::SpecialTokenTerminal& special : child.special_token_terminals) outward.insert(special.terminal_id);
  Cover out;
  for (const std::uint32_t t : firsts) {
    if (outward.contains(t) || child.parser_is_control_terminal(t)) return std::nullopt;
    if (!append_terminal_cover(child, t, out)) return std::nullopt;
  }

  // What the child or a component below it skips can come first.
  const bool covered = visit_component_tree(child, [&](const runtime::Constraint& c) {
    std::vector<std::uint32_t> skipped(c.parser_skip_terminals().begin(), c.parser_skip_terminals().end());
    if (c.ignore_terminal) skipped.push_back(*c.ignore_terminal);
    return std::all_of(skipped.begin(), skipped.end(), [&](std::uint32_t t) { return append_terminal_cover(c, t, out); });
  });
  if (!covered) return std::nullopt;
  sort_unique(out);
  if (out.empty()) return std::nullopt;
  return out;
}

// ---- Root call candidates.

namespace {

bool qualifies_at(std::string_view bytes, std::size_t cut, std::span<const std::string> prefixes) {
  const std::string_view rest = bytes.substr(cut);
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) {
    return rest.starts_with(p) || std::string_view(p).starts_with(rest);
  });
}

// Per first byte, the range of the sorted prefixes that start with it.
using Buckets = std::array<std::pair<std::size_t, std::size_t>, 256>;

Buckets buckets_of(const Cover& prefixes) {
  Buckets out{};
  for (std::size_t i = 0; i < prefixes.size();) {
    const auto b = static_cast<std::uint8_t>(prefixes[i][0]);
    std::size_t end = i;
    while (end < prefixes.size() && static_cast<std::uint8_t>(prefixes[end][0]) == b) ++end;
    out[b] = {i, end};
    i = end;
  }
  return out;
}

bool bucketed_cut_test(std::string_view bytes, const base::U8Set& call, const Cover& prefixes, const Buckets& buckets) {
  for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
    if (!call.contains(static_cast<std::uint8_t>(bytes[cut - 1]))) continue;
    const auto [begin, end] = buckets[static_cast<std::uint8_t>(bytes[cut])];
    if (qualifies_at(bytes, cut, std::span(prefixes).subspan(begin, end - begin))) return true;
  }
  return false;
}

// Tokens by the byte pair around each of their proper cuts: the postings of
// key 256 * b0 + b1 are postings[offsets[k] .. offsets[k + 1]), ascending,
// each token once per key. One per vocabulary, in its derived-data cache.
struct VocabProperCutPostings {
  std::vector<std::size_t> offsets;
  std::vector<std::uint32_t> postings;
};

constexpr std::size_t kMinIndexedTokens = 4096;
constexpr std::size_t kMaxPostings = 4'000'000;

template <typename F>
void for_each_key_once(std::string_view bytes, std::uint32_t ordinal, std::vector<std::uint32_t>& stamp, F&& f) {
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    const std::size_t key = 256 * static_cast<std::uint8_t>(bytes[i - 1]) + static_cast<std::uint8_t>(bytes[i]);
    if (stamp[key] == ordinal) continue;
    stamp[key] = ordinal;
    f(key);
  }
}

std::shared_ptr<const VocabProperCutPostings> proper_cut_postings(const vocab::Vocab& vocab) {
  if (auto cached = vocab.vocab_derived_cache_get_internal<VocabProperCutPostings>()) return cached;
  const vocab::VocabEntries& entries = vocab.entries();
  if (entries.size() < kMinIndexedTokens) return nullptr;
  std::vector<std::size_t> counts(65536, 0);
  std::vector<std::uint32_t> stamp(65536, 0);
  std::size_t total = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    bool over = false;
    for_each_key_once(entries.bytes_at(i), static_cast<std::uint32_t>(i + 1), stamp, [&](std::size_t key) {
      ++counts[key];
      over = ++total > kMaxPostings || over;
    });
    if (over) return nullptr;
  }
  auto built = std::make_shared<VocabProperCutPostings>();
  built->offsets.resize(65537, 0);
  for (std::size_t k = 0; k < 65536; ++k) built->offsets[k + 1] = built->offsets[k] + counts[k];
  built->postings.resize(total);
  std::vector<std::size_t> next(built->offsets.begin(), built->offsets.end() - 1);
  std::fill(stamp.begin(), stamp.end(), 0);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    for_each_key_once(entries.bytes_at(i), static_cast<std::uint32_t>(i + 1), stamp,
                      [&](std::size_t key) { built->postings[next[key]++] = entries.id_at(i); });
  }
  // The first insertion wins; a builder that lost uses the cached one.
  vocab.vocab_derived_cache_set_internal<VocabProperCutPostings>(built);
  auto cached = vocab.vocab_derived_cache_get_internal<VocabProperCutPostings>();
  return cached ? cached : built;
}

}  // namespace

std::vector<std::uint32_t> root_call_candidate_ids_reference(const vocab::VocabEntries& tokens,
                                                             const base::U8Set& call_bytes,
                                                             const std::optional<Cover>& prefixes) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view bytes = tokens.bytes_at(i);
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
      if (!call_bytes.contains(static_cast<std::uint8_t>(bytes[cut - 1]))) continue;
      if (!prefixes || qualifies_at(bytes, cut, *prefixes)) {
        out.push_back(tokens.id_at(i));
        break;
      }
    }
  }
  boundary_candidates::sort_unique_ids(out);
  return out;
}

std::vector<std::uint32_t> root_call_candidate_ids_indexed(const vocab::Vocab& vocab, const base::U8Set& call_bytes,
                                                           const Cover& prefixes) {
  const Buckets buckets = buckets_of(prefixes);
  const vocab::VocabEntries& entries = vocab.entries();
  std::vector<std::uint32_t> out;
  const auto scan_all = [&] {
    out.clear();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (bucketed_cut_test(entries.bytes_at(i), call_bytes, prefixes, buckets)) out.push_back(entries.id_at(i));
    }
  };
  const std::shared_ptr<const VocabProperCutPostings> postings = proper_cut_postings(vocab);
  if (!postings) {
    scan_all();
    boundary_candidates::sort_unique_ids(out);
    return out;
  }
  const std::size_t budget = entries.size() / 4;
  std::size_t selected = 0;
  std::vector<std::size_t> keys;
  for (const std::uint8_t b0 : call_bytes.to_vec()) {
    for (std::size_t b1 = 0; b1 < 256; ++b1) {
      if (buckets[b1].first == buckets[b1].second) continue;
      const std::size_t key = 256 * b0 + b1;
      selected += postings->offsets[key + 1] - postings->offsets[key];
      keys.push_back(key);
    }
  }
  if (selected > budget) {
    scan_all();
    boundary_candidates::sort_unique_ids(out);
    return out;
  }
  std::vector<std::uint32_t> chosen;
  chosen.reserve(selected);
  for (const std::size_t key : keys) {
    chosen.insert(chosen.end(), postings->postings.begin() + static_cast<std::ptrdiff_t>(postings->offsets[key]),
                  postings->postings.begin() + static_cast<std::ptrdiff_t>(postings->offsets[key + 1]));
  }
  boundary_candidates::sort_unique_ids(chosen);
  for (const std::uint32_t id : chosen) {
    const std::optional<std::size_t> index = entries.find(id);
    QUENLOR_INVARIANT(index.has_value(), "pure vocabulary posting must name a byte token");
    if (bucketed_cut_test(entries.bytes_at(*index), call_bytes, prefixes, buckets)) out.push_back(id);
  }
  boundary_candidates::sort_unique_ids(out);
  return out;
}

namespace {

// The child's cover, through its link grammar's cache when it has a flat
// identity.
std::optional<Cover> child_cover(const runtime::Constraint& child, const vocab::Vocab& vocab,
                                 const boundary_candidates::BoundaryFingerprintForQuery* known) {
  const std::optional<FlatR1Identity> identity = flat_r1_identity(child, vocab, known);
  if (!identity) return component_entry_prefix_cover(child);
  const auto& cell = identity->link_grammar->entry_prefix_cover;
  if (const auto* held = cell.get(); held != nullptr && (*held)->fingerprint == identity->fingerprint &&
                                     (*held)->nullable == identity->nullable &&
                                     (*held)->terminal_count == identity->terminal_count) {
    return (*held)->prefixes;
  }
  std::optional<Cover> cover = component_entry_prefix_cover(child);
  cell.get_or_init([&] {
    return std::make_shared<const EntryPrefixCoverProof>(
        EntryPrefixCoverProof{identity->fingerprint, identity->nullable, identity->terminal_count, cover});
  });
  return cover;
}

std::string ids_text(const std::vector<std::uint32_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i == 0 ? "" : ", ") + std::to_string(ids[i]);
  return out + "]";
}

}  // namespace

Expected<RootCallCandidateResult, std::string> build_root_call_candidates_with_queries(
    const runtime::Constraint& parent, std::span<const runtime::Constraint* const> children,
    std::span<const std::uint32_t> query_terminals, const vocab::Vocab& vocab,
    const boundary_candidates::BoundaryFingerprintForQuery* parent_fingerprint,
    boundary_candidates::ComponentQueries child_fingerprints, const BoundarySettings& settings) {
  if (parent.composition.static_dynamic_overlay && !parent.composition.static_dynamic_overlay->segmented_parser_components.empty()) {
    return Unexpected(std::string("root CALL refinement requires a flat parent component"));
  }
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  const std::set<std::uint32_t> outward = outward_terminals(parent);
  const bool all_outward = std::all_of(query_terminals.begin(), query_terminals.end(),
                                       [&](std::uint32_t t) { return outward.contains(t); });
  Expected<ModuleSummaryR1, std::string> summary = [&]() -> Expected<ModuleSummaryR1, std::string> {
    if (all_outward) return summarize_flat_module_r1_reusing_proof(parent, vocab, parent_fingerprint, settings);
    // A call is an event of the parent: nothing written, then the call.
    const BytePhaseSummary seed{true, ByteLanguage::empty(), ByteLanguage::empty_text(), ByteLanguage::empty_text(),
                                ByteLanguage::empty_text()};
    std::map<std::uint32_t, BytePhaseSummary> seeds;
    for (const std::uint32_t t : query_terminals) seeds[t] = seed;
    return summarize_rules_module_r1(parent, seeds, {}, settings);
  }();
  if (!summary) return Unexpected(std::move(summary.error()));
  RootCallCandidateResult out;
  const base::U8Set call_bytes = summary->summary.tail_to_event.bytes;
  out.call_byte_count = static_cast<std::size_t>(call_bytes.count());

  std::optional<Cover> prefixes = Cover{};
  for (std::size_t j = 0; j < children.size() && prefixes; ++j) {
    const boundary_candidates::BoundaryFingerprintForQuery* known =
        j < child_fingerprints.size() && child_fingerprints[j] ? &*child_fingerprints[j] : nullptr;
    std::optional<Cover> cover = child_cover(*children[j], vocab, known);
    if (!cover) {
      prefixes.reset();
      break;
    }
    prefixes->insert(prefixes->end(), cover->begin(), cover->end());
    if (prefixes->size() > kMaxCoverStrings) prefixes.reset();
  }
  if (prefixes) sort_unique(*prefixes);
  out.entry_prefix_count = prefixes ? std::optional<std::size_t>(prefixes->size()) : std::nullopt;
  out.summary_ms = ms_since(start);

  start = std::chrono::steady_clock::now();
  const auto reference = [&] { return root_call_candidate_ids_reference(vocab.entries(), call_bytes, prefixes); };
  if (!settings.root_prefix_index.on || !prefixes ||
      std::any_of(prefixes->begin(), prefixes->end(), [](const std::string& p) { return p.empty(); })) {
    out.candidates = reference();
  } else {
    if (!prefixes->empty() && !call_bytes.is_empty()) {
      out.candidates = root_call_candidate_ids_indexed(vocab, call_bytes, *prefixes);
    }
    if (settings.root_prefix_index.validate) {
      const std::vector<std::uint32_t> full = reference();
      if (full != out.candidates) {
        fail_internal_invariant("indexed root CALL candidates differ from the original full prefix scan: indexed " +
                                ids_text(out.candidates) + ", full " + ids_text(full));
      }
      std::fprintf(stderr, "[quenlor/validate][boundary_root_prefix_index] exact=true candidates=%zu\n",
                   out.candidates.size());
    }
  }
  out.map_ms = ms_since(start);
  return out;
}

}  // namespace quenlor::compiler::boundary_tail
