// Admission queries of the flat template parser.
#include "runtime/parser_backend/template_parser.h"

#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "runtime/parser_backend/switches.h"
#include "quenlor/glr/parser/provider_traversal.h"
#include "runtime/parser_backend/composition.h"
#include "runtime/parser_backend/scoped_program.h"

namespace quenlor::runtime::parser_backend {

using parser_dwa::templates::ProbeOutcome;

namespace {

// Stacks up to this deep are read into a buffer for a set admission.
constexpr std::size_t kFlatAdmissionDepth = 64;

std::uint64_t domain_fingerprint(const TemplateDomain& d) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ d.start();
  const auto mix = [&h](std::uint64_t v) { h = (h ^ v) * 0x100000001B3ull; };
  mix(d.states().size());
  for (const TemplateDomain::State& s : d.states()) {
    mix((std::uint64_t{s.default_target} << 1) | (s.accepts_prefix ? 1 : 0));
    mix((std::uint64_t{s.first_edge} << 32) | s.edge_count);
  }
  for (const auto& [symbol, target] : d.edges()) mix((std::uint64_t{symbol} << 32) | target);
  return h;
}

bool same_domain(const TemplateDomain& a, const TemplateDomain& b) {
  return &a == &b || (a.start() == b.start() && a.states() == b.states() && a.edges() == b.edges());
}

}  // namespace

void TemplateParser::index_domain_classes() {
  domain_class.clear();
  if (template_domain_classes_disabled()) return;
  std::vector<std::uint32_t> classes(domains.size());
  // Candidates per fingerprint in terminal order, so a class is named by its
  // smallest terminal whatever the hash.
  absl::flat_hash_map<std::uint64_t, absl::InlinedVector<std::uint32_t, 1>> by_fingerprint;
  bool shared = false;
  for (std::uint32_t t = 0; t < domains.size(); ++t) {
    classes[t] = t;
    if (!domains[t]) continue;
    auto& firsts = by_fingerprint[domain_fingerprint(*domains[t])];
    for (std::uint32_t r : firsts) {
      if (same_domain(*domains[r], *domains[t])) {
        classes[t] = r;
        shared = true;
        break;
      }
    }
    if (classes[t] == t) firsts.push_back(t);
  }
  if (shared) domain_class = std::move(classes);
}

TemplateParser::TemplateParser(TemplateParser&& other) noexcept
    : state_count(other.state_count),
      terminal_count(other.terminal_count),
      skip_terminals(std::move(other.skip_terminals)),
      completion_template(std::move(other.completion_template)),
      domains(std::move(other.domains)),
      completion(std::move(other.completion)),
      composition(std::move(other.composition)),
      embedding(std::move(other.embedding)),
      possible(std::move(other.possible)),
      unconditional(std::move(other.unconditional)),
      domain_class(std::move(other.domain_class)),
      profile(other.profile),
      advances(other.advances.load()),
      admissions(other.admissions.load()),
      completions(other.completions.load()) {}

Expected<TemplateParser, Error> TemplateParser::from_composition(std::uint32_t state_count,
                                                                std::uint32_t terminal_count,
                                                                TemplateComposition composition) {
  if (composition.outer_views.size() != terminal_count) {
    return Unexpected(Error::compilation("outer scoped inventory count mismatch"));
  }
  if (!composition.completion_view) return Unexpected(Error::compilation("missing scoped completion view"));
  TemplateParser parser;
  parser.state_count = state_count;
  parser.terminal_count = terminal_count;
  parser.completion_template = composition.completion_view->source;
  parser.completion = composition.completion_view->domain;
  for (const ScopedProgram& view : composition.outer_views) parser.domains.push_back(view.domain);
  parser.composition = std::make_shared<const TemplateComposition>(std::move(composition));
  parser.profile = template_backend_profile();
  return parser;
}

glr::ParserGss TemplateParser::closed(const glr::ParserGss& gss) const {
  return glr::close_provider_control_stacks(TemplateCompositionProvider{*this, *composition}, gss);
}

void TemplateParser::count(std::atomic<std::uint64_t>& counter) const {
  if (profile) counter.fetch_add(1);
}

const TemplateDomain* TemplateParser::domain_of(std::uint64_t terminal) const {
  if (terminal == kCompletion || terminal == terminal_count) return completion.get();
  return terminal < domains.size() ? domains[terminal].get() : nullptr;
}

bool TemplateParser::domain_admits(const glr::ParserGss& gss, std::uint64_t terminal) const {
  const TemplateDomain* domain = domain_of(terminal);
  return domain != nullptr && matches_gss(gss, *domain, 0, std::uint64_t{1} << 32);
}

bool TemplateParser::check(const glr::ParserGss& gss, std::uint64_t terminal) const {
  bool any_top = false, every_top_filters = true, some_top_certain = false;
  gss.for_each_top_value([&](std::uint32_t s) {
    any_top = true;
    if (s < unconditional.size() && terminal < unconditional[s].len() && unconditional[s].contains(terminal)) {
      some_top_certain = true;
    }
    if (s >= possible.size() || terminal >= possible[s].len() || possible[s].contains(terminal)) {
      every_top_filters = false;
    }
  });
  if (some_top_certain) return true;
  if (any_top && every_top_filters) return false;
  return domain_admits(gss, terminal);
}

BitSet TemplateParser::admitted(const glr::ParserGss& gss, const BitSet& candidates) const {
  const std::uint64_t n = candidates.len();
  if (composition) {
    BitSet result(n);
    if (gss.is_empty()) return result;
    const glr::ParserGss all = closed(gss);
    for (std::uint64_t t : candidates.iter_ones()) {
      if (t < kCompletion && admits_control_closed(all, static_cast<std::uint32_t>(t))) result.set(t);
    }
    return result;
  }
  count(admissions);
  BitSet result(n), maybe(n);
  bool any_top = false;
  gss.for_each_top_value([&](std::uint32_t s) {
    any_top = true;
    if (s < possible.size()) {
      for (std::uint64_t t : possible[s].iter_ones()) {
        if (t < n) maybe.set(t);
      }
    } else {
      maybe = BitSet::all(n);
    }
    if (s < unconditional.size()) {
      for (std::uint64_t t : unconditional[s].iter_ones()) {
        if (t < n && candidates.contains(t)) result.set(t);
      }
    }
  });
  if (!any_top) maybe = BitSet::all(n);
  maybe.intersect_with(candidates);
  // A shallow single stack is read once for every terminal, not decomposed
  // into a graph per level for each.
  absl::InlinedVector<std::uint32_t, kFlatAdmissionDepth> path;
  const bool flat = gss.max_depth() <= kFlatAdmissionDepth && gss.single_path_top_first_and_acc(path).has_value();
  // Per domain class: 0 not matched yet, 1 admits, 2 rejects.
  std::vector<std::uint8_t> known(domain_class.size(), 0);
  for (std::uint64_t t : maybe.iter_ones()) {
    if (result.contains(t)) continue;
    const std::uint32_t cls = t < domain_class.size() ? domain_class[t] : 0;
    if (t < domain_class.size() && known[cls] != 0) {
      if (known[cls] == 1) result.set(t);
      continue;
    }
    const TemplateDomain* domain = flat ? domain_of(t) : nullptr;
    const bool admits = flat ? domain != nullptr && matches_top_first(path, *domain, 0, std::uint64_t{1} << 32)
                             : domain_admits(gss, t);
    if (t < domain_class.size()) known[cls] = admits ? 1 : 2;
    if (admits) result.set(t);
  }
  return result;
}

bool TemplateParser::admits_any(const glr::ParserGss& gss, const BitSet& candidates) const {
  if (composition) {
    if (gss.is_empty()) return false;
    const glr::ParserGss all = closed(gss);
    for (std::uint64_t t : candidates.iter_ones()) {
      if (t < kCompletion && admits_control_closed(all, static_cast<std::uint32_t>(t))) return true;
    }
    return false;
  }
  const auto top = gss.single_top_value();
  if (top && *top < possible.size()) {
    count(admissions);
    if (*top < unconditional.size() && !unconditional[*top].is_disjoint(candidates)) return true;
    const base::BitSet admitted = possible[*top].intersection(candidates);  // iter_ones borrows its words
    for (std::uint64_t t : admitted.iter_ones()) {
      if (domain_admits(gss, t)) return true;
    }
    return false;
  }
  bool certain = false;
  gss.for_each_top_value([&](std::uint32_t s) {
    certain = certain || (s < unconditional.size() && !unconditional[s].is_disjoint(candidates));
  });
  if (certain) {
    count(admissions);
    return true;
  }
  for (std::uint64_t t : candidates.iter_ones()) {
    if (admits_control_closed(gss, t == terminal_count ? kCompletion : static_cast<std::uint32_t>(t))) return true;
  }
  return false;
}

bool TemplateParser::admits_flat_any(std::span<const std::uint32_t> stack, const BitSet& candidates) const {
  if (composition) {
    return admits_any(glr::ParserGss::from_single_stack({stack.begin(), stack.end()}, {}), candidates);
  }
  count(admissions);
  const bool has_top = !stack.empty();
  const std::uint32_t top = has_top ? stack.back() : 0;
  if (has_top && top < unconditional.size() && !unconditional[top].is_disjoint(candidates)) return true;
  // The candidates the top's row may admit, tested in place (a flat query
  // runs once a byte).
  const BitSet* row = has_top && top < possible.size() ? &possible[top] : nullptr;
  for (std::uint64_t t : candidates.iter_ones()) {
    if (row != nullptr && !row->contains(t)) continue;
    const TemplateDomain* domain = domain_of(t);
    if (domain != nullptr && domain->probe_stack(stack).kind == ProbeOutcome::kAdmitted) return true;
  }
  return false;
}

bool TemplateParser::admits_control_closed(const glr::ParserGss& gss, std::uint32_t terminal) const {
  count(admissions);
  if (composition) {
    if (terminal == kCompletion) {
      if (composition->completion_view) return composition->completion_view->admits(gss);
      return check(gss, terminal_count);
    }
    if (terminal < composition->outer_views.size()) return composition->outer_views[terminal].admits(gss);
    if (terminal >= terminal_count) return composition->admits(gss, terminal - terminal_count);
  }
  if (terminal == kCompletion) return check(gss, terminal_count);
  if (terminal >= terminal_count || terminal >= domains.size()) return false;
  return check(gss, terminal);
}

bool TemplateParser::finished(const glr::ParserGss& gss) const {
  count(completions);
  if (composition) return !gss.is_empty() && admits_control_closed(closed(gss), kCompletion);
  return admits_control_closed(gss, kCompletion);
}

}  // namespace quenlor::runtime::parser_backend
