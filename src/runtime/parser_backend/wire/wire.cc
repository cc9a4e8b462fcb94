// The checked encode, the external-vocabulary envelope and the core
// record's program list.
//
// A save must not write what its own load refuses, so the encode compares
// what it wrote with the decoder's budgets (states, edges, derived and
// control certificates, link metadata) before handing the bytes out.
#include "runtime/parser_backend/wire/wire.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "quenlor/invariant/diagnostics.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/parser_dwa/templates/commit_template_record.h"
#include "runtime/parser_backend/composition.h"
#include "runtime/parser_backend/switches.h"

namespace quenlor::runtime::parser_backend::wire {

namespace {

using Bytes = std::vector<std::uint8_t>;
using parser_dwa::templates::commit_templates_record_bytes;

constexpr char kOverBudget[] = "template parser exceeds the artifact load budget";

bool programs_fit(const compact::EncodedTotals& totals, const ProgramBudget& budget) {
  return totals.states <= budget.states && totals.edges <= budget.edges;
}

// The budgets beside the programs' own: fixed, whatever the environment.
bool within_fixed_budgets(const TemplateParser& parser, const compact::EncodedTotals& totals) {
  if (totals.link_bytes > kMaxLinkMetadataBytes) return false;
  if (!validate_dimensions(parser.state_count, parser.terminal_count)) return false;
  if (const TemplateComposition* composition = parser.composition.get()) {
    const std::uint64_t coordinate = std::uint64_t{parser.terminal_count} + totals.views;
    if (coordinate >= 0xFFFFFFFFu || !validate_dimensions(parser.state_count, coordinate)) return false;
    if (!control_certificates_fit(totals.views, composition->control_start, parser.state_count)) return false;
  }
  return true;
}

// Decodes fresh bytes and requires the programs to come back exactly.
void validate_round_trip(const TemplateParser& parser,
                         std::span<const std::shared_ptr<const CommitTemplateDfas>> templates,
                         const LinkGrammar* link_grammar, const Bytes& bytes, const diag::Sink& lines) {
  auto seed = compact::decode(bytes);
  if (!seed) fail_internal_invariant("newly encoded template programs must decode: " + seed.error());
  QUENLOR_INVARIANT(seed->state_count == parser.state_count, "compact template wire keeps the state count");
  QUENLOR_INVARIANT(seed->terminal_count == parser.terminal_count, "compact template wire keeps the terminal count");
  QUENLOR_INVARIANT(seed->skip_terminals == parser.skip_terminals, "compact template wire keeps the skip terminals");
  const LinkGrammar* decoded_link = seed->link_grammar.get();
  QUENLOR_INVARIANT((decoded_link == nullptr) == (link_grammar == nullptr) &&
                        (decoded_link == nullptr || decoded_link == link_grammar || *decoded_link == *link_grammar),
                    "compact template wire keeps the link grammar");
  QUENLOR_INVARIANT(commit_templates_record_bytes(*seed->templates) == commit_templates_record_bytes(templates),
                    "compact template wire changed raw graph numbering, edges, or links");
  const std::shared_ptr<const CommitTemplateDfas> completion[] = {
      std::make_shared<const CommitTemplateDfas>(std::move(seed->completion))};
  const std::shared_ptr<const CommitTemplateDfas> expected[] = {parser.completion_template};
  QUENLOR_INVARIANT(commit_templates_record_bytes(completion) == commit_templates_record_bytes(expected),
                    "compact template wire changed raw EOF completion program");
  lines.line("[quenlor/validate][template_parser_wire] exact_graphs=true templates=%zu bytes=%zu", templates.size(),
             bytes.size());
}

}  // namespace


Result<Bytes> encode(const TemplateParser& parser, std::span<const std::shared_ptr<const CommitTemplateDfas>> templates,
                     const LinkGrammar* link_grammar) {
  if (parser.composition && !parser.composition->completion_view) {
    return Unexpected(Error::serialization("composed template parser without a completion view cannot be saved"));
  }
  compact::EncodedTotals totals;
  Bytes bytes = compact::encode(parser, templates, link_grammar, &totals);
  if (!programs_fit(totals, ProgramBudget::read()) || !within_fixed_budgets(parser, totals)) {
    return Unexpected(Error::serialization(kOverBudget));
  }
  // The check prints its line only when it runs.
  if (validate_template_wire()) validate_round_trip(parser, templates, link_grammar, bytes, diag::Sink::when(true));
  return bytes;
}

std::optional<ProgramsOverBudget> programs_over_budget(const compact::EncodedTotals& totals,
                                                       const ProgramBudget& budget, const char* advice) {
  const auto over = [&](const char* what, std::uint64_t count, std::uint64_t limit, const char* variable) {
    return ProgramsOverBudget{absl::StrCat("the template parser's programs hold ", count, " ", what,
                                           ", above the artifact load budget ", limit, " (", variable, ")", advice),
                              variable};
  };
  if (totals.states > budget.states) return over("states", totals.states, budget.states, kTemplateArtifactMaxStatesVariable);
  if (totals.edges > budget.edges) return over("edges", totals.edges, budget.edges, kTemplateArtifactMaxEdgesVariable);
  return std::nullopt;
}

std::optional<Error> load_budget_refusal(const TemplateParser& parser,
                                         std::span<const std::shared_ptr<const CommitTemplateDfas>> templates,
                                         const LinkGrammar* link_grammar, const char* advice) {
  const compact::EncodedTotals totals = compact::count(parser, templates, link_grammar);
  if (std::optional<ProgramsOverBudget> over = programs_over_budget(totals, ProgramBudget::read(), advice)) {
    return Error::resource_limit(std::move(over->text), {over->variable});
  }
  if (!within_fixed_budgets(parser, totals)) return Error::resource_limit(absl::StrCat(kOverBudget, advice), {});
  return std::nullopt;
}

Bytes encode_external(std::span<const std::uint8_t> body, const vocab::VocabDigest& digest) {
  Bytes out(kExternalHeaderBytes + body.size());
  std::memcpy(out.data(), kExternalMagic, 4);
  std::copy(digest.begin(), digest.end(), out.begin() + 4);
  std::copy(body.begin(), body.end(), out.begin() + kExternalHeaderBytes);
  return out;
}

Expected<ParserSeed, std::string> decode_external(std::span<const std::uint8_t> bytes,
                                                  const vocab::VocabDigest& digest) {
  if (bytes.size() < kExternalHeaderBytes || std::memcmp(bytes.data(), kExternalMagic, 4) != 0) {
    return Unexpected(std::string("invalid external-vocabulary template parser section"));
  }
  if (!std::equal(digest.begin(), digest.end(), bytes.begin() + 4)) {
    return Unexpected(std::string("template parser artifact does not match the supplied vocabulary"));
  }
  return compact::decode(bytes.subspan(kExternalHeaderBytes));
}

Expected<ParserSeed, std::string> decode_external(std::span<const std::uint8_t> bytes, const vocab::Vocab& vocab) {
  // The envelope's shape first, so that a malformed section costs no digest.
  if (bytes.size() < kExternalHeaderBytes || std::memcmp(bytes.data(), kExternalMagic, 4) != 0) {
    return Unexpected(std::string("invalid external-vocabulary template parser section"));
  }
  return decode_external(bytes, vocab::vocab_content_digest(vocab));
}

namespace core_programs {

thread_local bool EXTERNAL = false;

ExternalScope::ExternalScope(bool value) : previous_(std::exchange(EXTERNAL, value)) {}
ExternalScope::~ExternalScope() { EXTERNAL = previous_; }

void serialize(std::span<const std::shared_ptr<const CommitTemplateDfas>> programs, base::RecordWriter& out) {
  if (EXTERNAL) {
    out.u64(0);
    return;
  }
  parser_dwa::templates::write_commit_templates_record(programs, out);
}

Expected<Programs, std::string> deserialize(base::RecordReader& in) {
  return parser_dwa::templates::read_commit_templates_record(in);
}

}  // namespace core_programs

}  // namespace quenlor::runtime::parser_backend::wire
