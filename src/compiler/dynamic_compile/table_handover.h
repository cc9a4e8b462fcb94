// The GLR table of a refused static attempt, handed to AUTO's second try.
//
// AUTO compiles on the static road first and, when a default limit refuses
// the grammar there, again on FAST_BUILD's road. For many such grammars both
// roads analyse the same flat grammar and build the same table with the same
// construction and switches; the second try then copies the first's table
// rather than build it again. A table is a function of its analysis, its
// construction, whether a compact table may stand in and the table
// builder's settings: it is taken only when all four are equal, so the
// second try's table, masks and bytes are those it would build itself.
//
// The entry opens a handover on its thread for the static attempt. The first
// static compile entered on that thread claims it, its table job offers the
// table, and the compile withdraws the offer once its graph ends without a
// stop (the finalisation then owns the table alone). After a refusal the
// entry takes what is left and passes it down to the dynamic core. Nothing
// outlives the entry's call: the handover holds at most one table, which the
// dynamic core releases as soon as it copied it or found it does not fit.
#pragma once

#include <memory>
#include <optional>

#include "quenlor/glr/analysis/analyzed_grammar.h"
#include "quenlor/glr/settings.h"
#include "quenlor/glr/table/glr_table.h"

namespace quenlor::compiler {

// A built table with everything it was built from. Shared, immutable.
struct HandedGlrTable {
  std::shared_ptr<const glr::AnalyzedGrammar> analysis;
  glr::GlrTableConstruction construction = glr::GlrTableConstruction::ExperimentalCoreMerged;
  bool allow_compact_table = false;
  glr::Settings settings;
  std::shared_ptr<const glr::GLRTable> table;

  // Whether building from these inputs gives this table. The compact table
  // is only ever tried for a grammar with a direct-regular automaton, so
  // without one the flag does not matter.
  bool serves(const glr::AnalyzedGrammar& other, glr::GlrTableConstruction other_construction,
              bool other_allow_compact_table, const glr::Settings& other_settings) const;
};

// One request's handover, on the stack of the entry that opens it; it is
// this thread's open handover until it is destroyed (an outer one is open
// again then).
class GlrTableHandover {
 public:
  GlrTableHandover();
  ~GlrTableHandover();
  GlrTableHandover(const GlrTableHandover&) = delete;
  GlrTableHandover& operator=(const GlrTableHandover&) = delete;

  // The open handover of this thread when no static compile claimed it yet,
  // else null. A static compile claims it where it starts, on the entry's
  // thread.
  static GlrTableHandover* claim();

  // By the claiming compile's table job: replaces any earlier offer. The
  // compile's graph ends before the entry reads the offer.
  void offer(HandedGlrTable table);
  // By the claiming compile once its graph finished without a stop.
  void withdraw();
  // By the entry after the attempt: the offer, moved out (null if none).
  std::shared_ptr<const HandedGlrTable> take();

 private:
  GlrTableHandover* outer_ = nullptr;
  bool claimed_ = false;
  std::shared_ptr<const HandedGlrTable> offered_;
};

}  // namespace quenlor::compiler
