// Until the compile graph lands every entry stops with one message.
#include "compiler/static_compile.h"

#include "quenlor/invariant/invariant.h"

namespace quenlor::compiler {
namespace {

[[noreturn]] void not_built() { fail_internal_invariant("the static compile graph is not built yet"); }

}  // namespace

runtime::Constraint compile_owned_with_table_construction(grammar::GrammarDef, const vocab::Vocab&,
                                                          glr::GlrTableConstruction) {
  not_built();
}

std::pair<runtime::Constraint, CompilePhaseProfile> compile_owned_profiled_with_table_construction(
    grammar::GrammarDef, const vocab::Vocab&, glr::GlrTableConstruction) {
  not_built();
}

std::pair<runtime::Constraint, CompilePhaseProfile> compile_prepared_with_profile_and_table_construction(
    grammar::GrammarDef, const vocab::Vocab&, glr::GlrTableConstruction) {
  not_built();
}

}  // namespace quenlor::compiler
