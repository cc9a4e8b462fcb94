// Parser-DWA families: every terminal-DWA family (L1, L2P, special-token)
// becomes a parser DWA, or, for a direct-regular grammar, top-of-stack
// acceptance parts; the results merge into one parser DWA with its
// acceptance data over one id space.
//
// Ownership: the families are read, never changed; every result owns its
// automata and id maps. The final coordinate map cell is shared with the
// token-cache prebuild that may fill it while the merge runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "compiler/switches.h"
#include "quenlor/artifact/mapped_artifact.h"
#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/glr/table/glr_table.h"
#include "quenlor/lexer/tokenizer/tokenizer.h"
#include "quenlor/parser_dwa/templates/compile_dfa.h"
#include "quenlor/terminal_dwa/partitions.h"
#include "quenlor/vocab/vocab.h"
#include "quenlor/weight/weight.h"
#include "quenlor/weighted_automata/dwa.h"

namespace quenlor::compiler {

using artifact::InternalIdMap;
using artifact::MappedArtifact;
using terminal_dwa::MappedTerminalAutomaton;
using terminal_dwa::TerminalDwaFamilies;
using weight::Weight;
using weighted_automata::DWA;

// Top-of-stack acceptance beside a parser DWA; every map ordered by key.
struct ParserTopAccept {
  // Parser-DWA label -> accepted weight.
  std::map<std::int32_t, Weight> parser_top_accept;
  // Parser-DWA label -> parts whose union is the accepted weight.
  std::map<std::int32_t, std::vector<Weight>> parser_top_accept_parts;
  // Terminal id -> tokens that complete it at once (direct-regular L1).
  std::map<std::int32_t, Weight> direct_regular_l1_complete_by_terminal;

  bool empty() const {
    return parser_top_accept.empty() && parser_top_accept_parts.empty() &&
           direct_regular_l1_complete_by_terminal.empty();
  }
};

// The weight listing of `ParserTopAccept`: the three maps in field order.
void append_weight_refs(const ParserTopAccept& accept, artifact::WeightList& out);
void append_weight_refs_mut(ParserTopAccept& accept, artifact::WeightListMut& out);

using ParserDwaArtifact = MappedArtifact<std::pair<DWA, ParserTopAccept>>;

// A write-once id map: filled at most once, read without waiting.
class FinalCoordinateMapCell {
 public:
  // False when the cell was already filled (the map is dropped).
  bool publish(InternalIdMap map);
  // The map once published, else null.
  const InternalIdMap* get() const;
  // The published map moved out; only once no reader is left.
  InternalIdMap take();

 private:
  std::mutex mutex_;
  std::atomic<bool> filled_{false};
  InternalIdMap map_;
};

// The parser DWA of one family, in the ids of the family's map (which stays
// with the family); nothing exactly when the family is absent. `label` is
// "l1", "l2p" or "special".
std::optional<DWA> build_parser_dwa_for_terminal_family(
    std::string_view label, const std::optional<MappedTerminalAutomaton>& family, const glr::GLRTable& table,
    const glr::AnalyzedGrammar& analysis, const parser_dwa::templates::Templates& templates,
    bool tokenizer_epsilon_free, bool profile, const ParserDwaSettings& settings);

// Folds acceptance parts onto one common id space (`inputs` non-empty).
MappedArtifact<ParserTopAccept> reconcile_parser_top_accept_parts(std::vector<MappedArtifact<ParserTopAccept>> inputs,
                                                                  const artifact::Settings& settings);

// A label's parts at or above this count (after repeats go), and within 5
// of the terminal count, are replaced by their union.
inline constexpr std::size_t kHugeTopAcceptPartsMin = 128;

struct HugeCollapseStats {
  std::size_t collapsed_labels = 0;
  std::size_t part_refs_before = 0;
  std::size_t part_refs_after = 0;
  std::size_t max_parts_before = 0;
  std::size_t unique_unions = 0;
  double ms = 0;
};

// Repeated parts (by interned identity) go, first occurrences kept in
// order so that no address order reaches the artifact; long lists become
// one union in `parser_top_accept`, equal part sets sharing one union.
HugeCollapseStats collapse_huge_top_accept_parts(ParserTopAccept& accept, std::uint32_t terminal_count);

// All families into one parser DWA with its acceptance data. At least one
// family must be present. When `final_map` is given and already published,
// one or two family DWAs are remapped into it before the merge (three
// merge in their own maps, whose bytes no timing reaches). `profile` (the
// compile's summary switch) prints the family and merge lines; `parallel`
// (macro parallelism on) lets the two families and their remaps build
// side by side; `settings`
// are the compile's parser-DWA tables, shared by every family's build, and
// `artifact_settings` its artifact table, for the remap.
ParserDwaArtifact build_and_merge_parser_dwa_families(const TerminalDwaFamilies& families, const glr::GLRTable& table,
                                                      const glr::AnalyzedGrammar& analysis,
                                                      const parser_dwa::templates::Templates& templates,
                                                      const lexer::Tokenizer& tokenizer, const vocab::Vocab& vocab,
                                                      const FinalCoordinateMapCell* final_map, bool profile,
                                                      bool parallel, const ParserDwaSettings& settings,
                                                      const artifact::Settings& artifact_settings);

}  // namespace quenlor::compiler
