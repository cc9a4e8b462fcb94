// The template-parser wire as the constraint artifact uses it: the checked
// encode of a parser's "TPR7" body, the "TPX1" envelope that binds a body
// to the vocabulary an artifact was saved without, and the per-terminal
// program list of the core record.
//
// Save: while a constraint with a template parser is written, the saver
// holds a `core_programs::ExternalScope`, so the core record carries an
// empty program list; the `table` section is `encode`'s body, wrapped by
// `encode_external` when the vocabulary stays outside the artifact. Load:
// `decode_external` with the vocabulary supplied to an artifact saved
// without one, `compact::decode` otherwise, then `ParserSeed::install`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/invariant/expected.h"
#include "quenlor/base/record.h"
#include "quenlor/vocab/content_digest.h"
#include "runtime/parser_backend/wire/compact.h"

namespace quenlor::runtime::parser_backend::wire {

inline constexpr char kExternalMagic[] = "TPX1";
inline constexpr std::size_t kExternalHeaderBytes = 4 + 32;

// The "TPR7" body of the parser with its per-terminal programs and link
// grammar (the constraint's `template_dfas_by_terminal` and
// `template_link_grammar`). Bytes its own load would refuse are the
// Serialization error "template parser exceeds the artifact load budget";
// a composed parser without a completion view, which the form cannot hold,
// is the Serialization error "composed template parser without a
// completion view cannot be saved". With QUENLOR_VALIDATE_TEMPLATE_WIRE
// (parser_backend/switches.h) the fresh
// bytes are decoded and their programs compared with the input (a
// difference is a broken invariant), then one line goes to stderr:
// "[quenlor/validate][template_parser_wire] exact_graphs=true templates={}
// bytes={}".
Result<std::vector<std::uint8_t>> encode(const TemplateParser& parser,
                                         std::span<const std::shared_ptr<const CommitTemplateDfas>> templates,
                                         const LinkGrammar* link_grammar);

// The states or edges of `totals` past `budget`: the refusal's text, which
// `advice` ends, and the variable it names; nothing when both fit.
struct ProgramsOverBudget {
  std::string text;
  const char* variable = nullptr;
};
std::optional<ProgramsOverBudget> programs_over_budget(const compact::EncodedTotals& totals,
                                                       const ProgramBudget& budget, const char* advice);

// A compile's refusal of a parser whose save would be refused, before any
// byte is written: its programs' states or edges past ProgramBudget are a
// resource limit naming QUENLOR_TEMPLATE_ARTIFACT_MAX_STATES or
// QUENLOR_TEMPLATE_ARTIFACT_MAX_EDGES; the fixed budgets (derived and control
// certificates, link metadata) a resource limit without a variable. Nothing
// when the save fits. `advice` ends the message.
std::optional<Error> load_budget_refusal(const TemplateParser& parser,
                                         std::span<const std::shared_ptr<const CommitTemplateDfas>> templates,
                                         const LinkGrammar* link_grammar, const char* advice);

// "TPX1", the digest, then the body.
std::vector<std::uint8_t> encode_external(std::span<const std::uint8_t> body, const vocab::VocabDigest& digest);
// The envelope checked against the supplied vocabulary's content digest,
// then its body decoded. Errors: "invalid external-vocabulary template
// parser section" (short or another magic), "template parser artifact does
// not match the supplied vocabulary", and the body's own.
Expected<ParserSeed, std::string> decode_external(std::span<const std::uint8_t> bytes,
                                                  const vocab::VocabDigest& digest);
Expected<ParserSeed, std::string> decode_external(std::span<const std::uint8_t> bytes, const vocab::Vocab& vocab);

// The constraint's per-terminal program list inside the core record.
namespace core_programs {

// Per thread, false by default: while set, `serialize` writes an empty
// list (the programs travel in the `table` section). Set it through an
// ExternalScope.
extern thread_local bool EXTERNAL;
// Sets the thread's EXTERNAL for its lifetime and restores the previous
// value after, on every exit path.
class ExternalScope {
 public:
  explicit ExternalScope(bool value = true);
  ~ExternalScope();
  ExternalScope(const ExternalScope&) = delete;
  ExternalScope& operator=(const ExternalScope&) = delete;

 private:
  bool previous_;
};

// The list (u64 count, then per slot 0, or 1 and the record); the empty
// sequence while the thread's flag is set.
void serialize(std::span<const std::shared_ptr<const CommitTemplateDfas>> programs, base::RecordWriter& out);
// The list back, each record behind a shared reference of its own.
Expected<Programs, std::string> deserialize(base::RecordReader& in);

}  // namespace core_programs

}  // namespace quenlor::runtime::parser_backend::wire
