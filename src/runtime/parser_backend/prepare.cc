// Preparing commit programs and assembling the template parser.
#include "runtime/parser_backend/prepare.h"

#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>

#include "runtime/parser_backend/switches.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/parser_dwa/switches.h"
#include "quenlor/compile_context/pools.h"

namespace quenlor::runtime::parser_backend {

namespace {

using parser_dwa::templates::TopClass;
using parser_dwa::templates::ValidatedTemplate;

TopCertificate certificate(TopClass c) {
  switch (c) {
    case TopClass::kAdmitted:
      return TopCertificate::kAccept;
    case TopClass::kDeeper:
      return TopCertificate::kDepends;
    case TopClass::kRejected:
      break;
  }
  return TopCertificate::kReject;
}

// Sets or clears the masked bits of one word.
void write_word(BitSet& row, std::size_t word, std::uint64_t mask, bool on) {
  for (std::uint64_t bits = mask; bits != 0; bits &= bits - 1) {
    const std::uint64_t id = word * 64 + static_cast<std::uint64_t>(__builtin_ctzll(bits));
    if (id >= row.len()) continue;
    if (on) row.set(id);
    else row.clear(id);
  }
}

Unexpected<Error> uncovered() {
  return Unexpected(Error::compilation("terminal template inventory must cover the complete terminal domain"));
}

}  // namespace

WordMasks word_masks(std::span<const std::uint32_t> members) {
  WordMasks out;
  for (std::uint32_t t : members) {
    const std::size_t word = t / 64;
    const std::uint64_t bit = std::uint64_t{1} << (t % 64);
    if (!out.empty() && out.back().first == word) out.back().second |= bit;
    else out.emplace_back(word, bit);
  }
  return out;
}

void apply_certificate(BitSet& possible, BitSet& unconditional, const WordMasks& masks, TopCertificate c) {
  for (const auto& [word, mask] : masks) {
    write_word(possible, word, mask, c != TopCertificate::kReject);
    write_word(unconditional, word, mask, c == TopCertificate::kAccept);
  }
}

Expected<Program, std::string> prepare_program(std::shared_ptr<const CommitTemplateDfas> source,
                                               std::uint32_t alphabet, bool fast) {
  auto validated = ValidatedTemplate::create(*source);
  if (!validated) return Unexpected(validated.error());
  if (auto fits = validated->validate_alphabet(alphabet); !fits) return Unexpected(fits.error());
  auto domain = TemplateDomain::from_validated(*validated);
  if (!domain) return Unexpected(domain.error());
  FastProgram prepared;
  if (fast) {
    prepared = std::make_shared<const template_advance::FastCommitTemplateDfas>(
        template_advance::FastCommitTemplateDfas::from_shared_preparation(source, *validated));
  }
  return Program{std::move(source), std::make_shared<const TemplateDomain>(std::move(*domain)), std::move(prepared)};
}

Expected<Inventory, Error> inventory(std::vector<std::pair<std::vector<std::uint32_t>, Program>> groups,
                                     std::uint32_t terminal_count, bool fast) {
  for (const auto& [terminals, program] : groups) {
    if (terminals.empty()) return uncovered();
  }
  std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first[0] < b.first[0]; });
  Inventory out;
  out.sources.resize(terminal_count);
  out.domains.resize(terminal_count);
  if (fast) out.fast.resize(terminal_count);
  for (auto& [terminals, program] : groups) {
    if (!std::is_sorted(terminals.begin(), terminals.end()) ||
        std::adjacent_find(terminals.begin(), terminals.end()) != terminals.end()) {
      return uncovered();
    }
    for (std::uint32_t t : terminals) {
      if (t >= terminal_count || out.sources[t]) return uncovered();
      out.sources[t] = program.source;
      out.domains[t] = program.domain;
      if (fast) out.fast[t] = program.fast;
    }
    out.groups.push_back({std::move(terminals), program.domain});
  }
  for (const auto& source : out.sources) {
    if (!source) return uncovered();
  }
  return out;
}

Expected<Inventory, Error> shared_inventory(std::span<const std::shared_ptr<const CommitTemplateDfas>> programs,
                                            std::uint32_t alphabet, bool parallel, bool fast) {
  std::vector<std::vector<std::uint32_t>> groups;
  std::map<const CommitTemplateDfas*, std::size_t> by_identity;
  for (std::uint32_t t = 0; t < programs.size(); ++t) {
    if (!programs[t]) {
      groups.push_back({t});
      continue;
    }
    const auto [it, fresh] = by_identity.try_emplace(programs[t].get(), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(t);
  }
  std::vector<std::optional<Expected<Program, Error>>> prepared(groups.size());
  bool pooled = false;
  auto prepare = [&](std::size_t i) {
    const std::uint32_t first = groups[i].front();
    if (!programs[first]) {
      prepared[i].emplace(Unexpected(Error::compilation("missing template for terminal " + std::to_string(first))));
      return;
    }
    auto program = prepare_program(programs[first], alphabet, fast);
    if (program) prepared[i].emplace(std::move(*program));
    else prepared[i].emplace(Unexpected(Error::compilation(program.error())));
  };
  if (parallel && !parser_dwa::templates::macro_parallelism_disabled() &&
      fork_safe::default_concurrency() >= 2) {
    fork_safe::parallel_for(std::size_t{0}, groups.size(), prepare);
    pooled = true;
  } else {
    for (std::size_t i = 0; i < groups.size(); ++i) prepare(i);
  }
  std::vector<std::pair<std::vector<std::uint32_t>, Program>> ready;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (!*prepared[i]) return Unexpected(prepared[i]->error());
    ready.emplace_back(std::move(groups[i]), std::move(**prepared[i]));
  }
  auto out = inventory(std::move(ready), static_cast<std::uint32_t>(programs.size()), fast);
  if (out) out->prepared_on_pool = pooled;
  return out;
}

std::pair<std::vector<BitSet>, std::vector<BitSet>> grouped_top_rows(std::uint32_t state_count,
                                                                     std::uint32_t terminal_count,
                                                                     std::span<const DomainGroup> groups,
                                                                     const TemplateDomain& completion) {
  const std::uint64_t bits = std::uint64_t{terminal_count} + 1;
  BitSet possible(bits), unconditional(bits);
  std::vector<WordMasks> masks;
  std::vector<parser_dwa::templates::TopAdmissionPartition> partitions;
  for (const DomainGroup& group : groups) {
    masks.push_back(word_masks(group.members));
    partitions.push_back(group.domain->top_admission_partition());
  }
  const std::uint32_t completion_id[] = {terminal_count};
  masks.push_back(word_masks(completion_id));
  partitions.push_back(completion.top_admission_partition());
  for (std::size_t g = 0; g < masks.size(); ++g) {
    apply_certificate(possible, unconditional, masks[g], certificate(partitions[g].default_class));
  }
  if (state_count == 0) return {};
  std::vector<BitSet> possible_rows(state_count, possible), unconditional_rows(state_count, unconditional);
  for (std::size_t g = 0; g < masks.size(); ++g) {
    for (const auto& [top, cls] : partitions[g].exceptions) {
      if (cls == partitions[g].default_class || top >= state_count) continue;
      apply_certificate(possible_rows[top], unconditional_rows[top], masks[g], certificate(cls));
    }
  }
  return {std::move(possible_rows), std::move(unconditional_rows)};
}

std::pair<std::vector<BitSet>, std::vector<BitSet>> top_certificate_rows(
    std::uint32_t state_count, std::span<const std::shared_ptr<const TemplateDomain>> domains,
    const TemplateDomain& completion) {
  std::vector<DomainGroup> groups;
  std::map<const TemplateDomain*, std::size_t> by_identity;
  for (std::uint32_t t = 0; t < domains.size(); ++t) {
    const auto [it, fresh] = by_identity.try_emplace(domains[t].get(), groups.size());
    if (fresh) groups.push_back({{}, domains[t]});
    groups[it->second].members.push_back(t);
  }
  return grouped_top_rows(state_count, static_cast<std::uint32_t>(domains.size()), groups, completion);
}

TemplateParser assemble(std::uint32_t state_count, std::uint32_t terminal_count, std::set<std::uint32_t> skip_terminals,
                        Inventory inventory, Program completion) {
  TemplateParser parser;
  std::tie(parser.possible, parser.unconditional) =
      grouped_top_rows(state_count, terminal_count, inventory.groups, *completion.domain);
  parser.profile = template_backend_profile();
  parser.state_count = state_count;
  parser.terminal_count = terminal_count;
  parser.skip_terminals = std::move(skip_terminals);
  parser.completion_template = std::move(completion.source);
  parser.domains = std::move(inventory.domains);
  parser.completion = std::move(completion.domain);
  parser.index_domain_classes();
  return parser;
}

std::uint64_t compile_work(std::span<const std::shared_ptr<const CommitTemplateDfas>> programs) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t work = 0;
  for (const auto& p : programs) {
    if (!p) continue;
    for (std::size_t n : {p->pop.states.size(), p->read.states.size(), p->push.states.size()}) {
      work = work > kMax - n ? kMax : work + n;
    }
  }
  return work;
}

Expected<Inventory, Error> terminal_inventory(std::span<const std::shared_ptr<const CommitTemplateDfas>> programs,
                                              std::uint32_t state_count, bool fast) {
  return shared_inventory(programs, state_count, compile_work(programs) >= kParallelPrepareWork, fast);
}

namespace {

Expected<CompiledParser, Error> compile_parser_job(std::uint32_t state_count, std::uint32_t terminal_count,
                                                   std::set<std::uint32_t> skip_terminals,
                                                   std::span<const std::shared_ptr<const CommitTemplateDfas>> programs,
                                                   CommitTemplateDfas completion, bool fast) {
  if (programs.size() != terminal_count) {
    return Unexpected(Error::compilation(
        "template parser must provide every terminal relation, including explicit empty relations"));
  }
  auto job = [&]() -> Expected<CompiledParser, Error> {
    auto prepared = terminal_inventory(programs, state_count, fast);
    if (!prepared) return Unexpected(prepared.error());
    auto end = prepare_program(std::make_shared<const CommitTemplateDfas>(std::move(completion)), state_count);
    if (!end) return Unexpected(Error::compilation(end.error()));
    std::vector<FastProgram> forms = std::move(prepared->fast);
    return CompiledParser{
        assemble(state_count, terminal_count, std::move(skip_terminals), std::move(*prepared), std::move(*end)),
        std::move(forms)};
  };
  if (compile_work(programs) >= kParallelPrepareWork &&
      !parser_dwa::templates::macro_parallelism_disabled()) {
    return compile_context::run_with_compile_thread_pool(job);
  }
  return job();
}

}  // namespace

Expected<CompiledParser, Error> compile_parser_with_fast_forms(
    std::uint32_t state_count, std::uint32_t terminal_count, std::set<std::uint32_t> skip_terminals,
    std::span<const std::shared_ptr<const CommitTemplateDfas>> programs, CommitTemplateDfas completion) {
  return compile_parser_job(state_count, terminal_count, std::move(skip_terminals), programs, std::move(completion),
                            true);
}

Expected<TemplateParser, Error> compile_parser(std::uint32_t state_count, std::uint32_t terminal_count,
                                               std::set<std::uint32_t> skip_terminals,
                                               std::span<const std::shared_ptr<const CommitTemplateDfas>> programs,
                                               CommitTemplateDfas completion) {
  auto compiled =
      compile_parser_job(state_count, terminal_count, std::move(skip_terminals), programs, std::move(completion), false);
  if (!compiled) return Unexpected(std::move(compiled).error());
  return std::move(compiled->parser);
}

}  // namespace quenlor::runtime::parser_backend
