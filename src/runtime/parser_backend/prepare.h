// Assembling the template parser from commit programs: each distinct
// program validated against the stack alphabet and given its admission
// domain once, terminals grouped by shared program, and the per-state top
// rows computed from the domains' top partitions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quenlor/error.h"
#include "quenlor/invariant/expected.h"
#include "runtime/parser_backend/template_forms.h"
#include "runtime/parser_backend/template_parser.h"

namespace quenlor::runtime::parser_backend {

// What a domain decides from the stack top alone.
enum class TopCertificate : std::uint8_t { kReject = 0, kAccept = 1, kDepends = 2 };

// Terminals as (word index, bits) pairs, word by word.
using WordMasks = std::vector<std::pair<std::size_t, std::uint64_t>>;
WordMasks word_masks(std::span<const std::uint32_t> ascending_members);
void apply_certificate(BitSet& possible, BitSet& unconditional, const WordMasks& masks, TopCertificate certificate);

using FastProgram = std::shared_ptr<const template_advance::FastCommitTemplateDfas>;

struct Program {
  std::shared_ptr<const CommitTemplateDfas> source;
  std::shared_ptr<const TemplateDomain> domain;
  FastProgram fast;  // only when asked for
};
// Validation, the alphabet check, the domain, then (when `fast`) the fast
// form from the same validation; errors are plain texts.
Expected<Program, std::string> prepare_program(std::shared_ptr<const CommitTemplateDfas> source,
                                               std::uint32_t alphabet, bool fast = false);

struct DomainGroup {
  std::vector<std::uint32_t> members;  // ascending
  std::shared_ptr<const TemplateDomain> domain;
};
struct Inventory {
  std::vector<DomainGroup> groups;
  std::vector<std::shared_ptr<const CommitTemplateDfas>> sources;  // per terminal
  std::vector<std::shared_ptr<const TemplateDomain>> domains;      // per terminal
  std::vector<FastProgram> fast;  // per terminal when fast forms are wanted, else empty
  bool prepared_on_pool = false;  // the groups were prepared by parallel tasks
};
// Terminals sharing one program record (by identity) form one group and
// are prepared once; in parallel when `parallel` and the pool allows.
// Errors: "missing template for terminal {}", the preparation's text, and
// "terminal template inventory must cover the complete terminal domain".
Expected<Inventory, Error> shared_inventory(std::span<const std::shared_ptr<const CommitTemplateDfas>> programs,
                                            std::uint32_t alphabet, bool parallel, bool fast = false);
// Groups of (ascending terminals, prepared program) to per-terminal tables.
Expected<Inventory, Error> inventory(std::vector<std::pair<std::vector<std::uint32_t>, Program>> groups,
                                     std::uint32_t terminal_count, bool fast = false);

// Per state the rows over terminal_count + 1 bits (the last the completion).
std::pair<std::vector<BitSet>, std::vector<BitSet>> grouped_top_rows(std::uint32_t state_count,
                                                                     std::uint32_t terminal_count,
                                                                     std::span<const DomainGroup> groups,
                                                                     const TemplateDomain& completion);
std::pair<std::vector<BitSet>, std::vector<BitSet>> top_certificate_rows(
    std::uint32_t state_count, std::span<const std::shared_ptr<const TemplateDomain>> domains,
    const TemplateDomain& completion);

TemplateParser assemble(std::uint32_t state_count, std::uint32_t terminal_count, std::set<std::uint32_t> skip_terminals,
                        Inventory inventory, Program completion);

// The parser from one program per terminal (an absent one is an error) and
// the completion program. Errors: "template parser must provide every
// terminal relation, including explicit empty relations", and those above.
// Above 4095 units of work (phase states) the job runs in the compile pool
// and programs are prepared in parallel.
Expected<TemplateParser, Error> compile_parser(std::uint32_t state_count, std::uint32_t terminal_count,
                                               std::set<std::uint32_t> skip_terminals,
                                               std::span<const std::shared_ptr<const CommitTemplateDfas>> programs,
                                               CommitTemplateDfas completion);
// The same with the fast form of every terminal's program (the completion
// gets none).
struct CompiledParser {
  TemplateParser parser;
  std::vector<FastProgram> fast;  // per terminal
};
Expected<CompiledParser, Error> compile_parser_with_fast_forms(
    std::uint32_t state_count, std::uint32_t terminal_count, std::set<std::uint32_t> skip_terminals,
    std::span<const std::shared_ptr<const CommitTemplateDfas>> programs, CommitTemplateDfas completion);
// The work estimate that decides the parallel preparation.
std::uint64_t compile_work(std::span<const std::shared_ptr<const CommitTemplateDfas>> programs);
// Below this much work the pool costs more than it saves.
inline constexpr std::uint64_t kParallelPrepareWork = 4096;
// compile_parser's inventory: on the pool from kParallelPrepareWork on.
Expected<Inventory, Error> terminal_inventory(std::span<const std::shared_ptr<const CommitTemplateDfas>> programs,
                                              std::uint32_t state_count, bool fast = false);

}  // namespace quenlor::runtime::parser_backend
