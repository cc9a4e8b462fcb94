// The handover of a static attempt's GLR table (table_handover.h).
#include "compiler/dynamic_compile/table_handover.h"

#include <utility>

namespace quenlor::compiler {
namespace {

// The entry's handover; a pointer to a stack object that resets it when
// it goes, so nothing stays once the entry returns.
thread_local GlrTableHandover* open_handover = nullptr;

}  // namespace

bool HandedGlrTable::serves(const glr::AnalyzedGrammar& other, glr::GlrTableConstruction other_construction,
                            bool other_allow_compact_table, const glr::Settings& other_settings) const {
  if (table == nullptr || analysis == nullptr || construction != other_construction) return false;
  if (allow_compact_table != other_allow_compact_table && other.direct_regular_automaton) return false;
  return settings == other_settings && *analysis == other;
}

GlrTableHandover::GlrTableHandover() : outer_(open_handover) { open_handover = this; }

GlrTableHandover::~GlrTableHandover() { open_handover = outer_; }

GlrTableHandover* GlrTableHandover::claim() {
  GlrTableHandover* open = open_handover;
  if (open == nullptr || open->claimed_) return nullptr;
  open->claimed_ = true;
  return open;
}

void GlrTableHandover::offer(HandedGlrTable table) {
  offered_ = std::make_shared<const HandedGlrTable>(std::move(table));
}

void GlrTableHandover::withdraw() { offered_.reset(); }

std::shared_ptr<const HandedGlrTable> GlrTableHandover::take() { return std::exchange(offered_, nullptr); }

}  // namespace quenlor::compiler
