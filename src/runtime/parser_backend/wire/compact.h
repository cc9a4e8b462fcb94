// The compact byte form "TPR7" of a native template parser, as the `table`
// section of a template-backed constraint stores it.
//
// Only what loading cannot recompute cheaply is written: every terminal's
// raw commit program, the completion program, a composed parser's scoped
// views, a child parser's embedding and the link grammar. Integers are
// unsigned LEB128 varints of u32 in their shortest form; labels are written
// against the phase alphabet (a POP wildcard as the alphabet size, a PUSH
// label as its symbol) and gap-coded per state. Domains, top rows and fast
// forms are rebuilt from the decoded `ParserSeed` when it is installed.
//
// The decoder takes outside input: every count is compared with the bytes
// left before anything is reserved, and one decode creates at most
// kMaxDecodedStates automaton states and kMaxDecodedEdges edges. Failures
// are plain texts the loader turns into its Serialization error; a failed
// decode leaves nothing behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "quenlor/invariant/expected.h"
#include "runtime/parser_backend/embedding.h"
#include "runtime/parser_backend/link_grammar.h"
#include "runtime/parser_backend/scoped_program.h"
#include "runtime/parser_backend/template_parser.h"

namespace quenlor::runtime {
struct Constraint;
}  // namespace quenlor::runtime

namespace quenlor::runtime::parser_backend::wire {

using Programs = std::vector<std::shared_ptr<const CommitTemplateDfas>>;

// Load budgets of one decode; the encoder refuses what would exceed them,
// and a compile refuses a parser whose programs exceed them.
inline constexpr std::uint64_t kMaxDecodedStates = 2'000'000;
inline constexpr std::uint64_t kMaxDecodedEdges = 8'000'000;

// The automaton states and edges one decode may create: the budgets above,
// or QUENLOR_TEMPLATE_ARTIFACT_MAX_STATES and
// QUENLOR_TEMPLATE_ARTIFACT_MAX_EDGES (parser_backend/switches.h) read once
// per compile, encode or decode, so that a parser compiled under raised
// budgets saves, and loads where they are raised too. Each edge costs a
// load about 8 bytes plus its fast form.
struct ProgramBudget {
  std::uint64_t states = kMaxDecodedStates;
  std::uint64_t edges = kMaxDecodedEdges;
  static ProgramBudget read();
};
inline constexpr std::uint64_t kMaxDerivedCertificateBytes = 0x10000000;
inline constexpr std::uint64_t kMaxLinkMetadataBytes = 0x2000000;

// `state_count` in 1..=0x7FFFFFFD ("invalid template parser stack alphabet
// size"), and the per-state certificates loading derives, (16 x
// floor(terminal_count / 64) + 80) x state_count bytes, within
// kMaxDerivedCertificateBytes ("template parser derived certificates exceed
// the artifact load budget").
Expected<void, std::string> validate_dimensions(std::uint32_t state_count, std::uint64_t terminal_count);
// (4 x (views - control_start) + 24) x state_count within
// kMaxDerivedCertificateBytes.
bool control_certificates_fit(std::uint64_t views, std::uint64_t control_start, std::uint64_t state_count);

// A composed parser's views, each already prepared.
struct CompositionSeed {
  std::uint32_t control_start = 0;
  std::vector<ScopedProgram> outer_views;  // one per terminal
  std::vector<ScopedProgram> views;
  ScopedProgram completion_view;
};

// A decoded parser, owned by the loader until `install` consumes it.
struct ParserSeed {
  CommitTemplateDfas completion;
  // Always filled by the decoder, every entry present and its own object.
  std::optional<Programs> templates;
  std::optional<CompositionSeed> composition;
  std::optional<TemplateEmbedding> embedding;
  std::set<std::uint32_t> skip_terminals;
  std::shared_ptr<const LinkGrammar> link_grammar;
  std::uint32_t state_count = 0;
  std::uint32_t terminal_count = 0;

  // Makes the seed the native parser of `constraint`, which holds its core
  // record and no parser yet: the programs go to `template_dfas_by_terminal`,
  // the parser is rebuilt (through the composition for a composed seed), the
  // embedding and link grammar are checked and attached, and every trace of
  // an LR table is dropped. Failures are plain texts: "compact template
  // artifact has duplicate core parser programs", "template parser terminal
  // coordinate disagrees with lexical metadata", "template parser terminal
  // count does not match its relation inventory", "template stack symbol {}
  // outside alphabet {}", "template grammar terminal coordinate disagrees
  // with parser", and the display texts of the builders' errors. A failed
  // install leaves the constraint inconsistent: the caller drops it.
  Expected<void, std::string> install(Constraint& constraint) &&;
};

namespace compact {

inline constexpr char kMagic[] = "TPR7";

// A cursor over the bytes of one decode; the position only advances. Reading
// past the end gives "truncated template parser section".
class Input {
 public:
  explicit Input(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // At most five bytes, the fifth at most 0x0F ("template varint overflows
  // u32"); a multi-byte form ending in a zero byte is "noncanonical
  // template varint".
  Expected<std::uint32_t, std::string> varint();
  // A varint that must be 0 or 1, else `message`.
  Expected<bool, std::string> flag(const char* message);
  Expected<std::span<const std::uint8_t>, std::string> take(std::size_t n);
  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// What an encode wrote, as its decode will count it.
struct EncodedTotals {
  std::uint64_t states = 0;  // automaton states of every program written
  std::uint64_t edges = 0;
  std::uint64_t views = 0;  // composition views beside the outer ones
  std::uint64_t link_bytes = 0;
};

// The "TPR7" body of `parser` with `templates` (one present program per
// terminal) and the link grammar the constraint keeps beside it. Broken
// invariants stop it: a template list of another length, "every terminal
// has an explicit template", "validated template count fits u32", "template
// row fits u32", "template row count fits packed flag", "normalized labels
// preserve order", "validated target is not the sentinel", "no entry found
// for key", and a composition without a completion view.
std::vector<std::uint8_t> encode(const TemplateParser& parser, std::span<const std::shared_ptr<const CommitTemplateDfas>> templates,
                                 const LinkGrammar* link_grammar, EncodedTotals* totals = nullptr);
// What `encode` would count, without writing a byte or visiting an edge.
EncodedTotals count(const TemplateParser& parser, std::span<const std::shared_ptr<const CommitTemplateDfas>> templates,
                    const LinkGrammar* link_grammar);

// Adds one program's automaton states and edges, as `encode` counts them
// wherever the program is written.
void count_program(const CommitTemplateDfas& program, EncodedTotals& totals);

// A bare "TPR7" body to its seed, or the first failure's text.
Expected<ParserSeed, std::string> decode(std::span<const std::uint8_t> bytes,
                                         const ProgramBudget& budget = ProgramBudget::read());

}  // namespace compact

}  // namespace quenlor::runtime::parser_backend::wire
