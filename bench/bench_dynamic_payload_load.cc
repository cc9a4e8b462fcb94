// Loading the older "QNLDYN" dynamic artifacts over the 131k Tekken
// vocabulary: per bench grammar, the compiled dynamic constraint is written
// as "QNLDYN" version 20 (and 13) by the tests' payload writer, and the
// public loader's median-of-five time is printed beside that of the
// "QNLDXF" version-15 transfer artifact of the same constraint, with the
// artifacts' sizes.
//
//   bench_dynamic_payload_load TEKKEN_JSON
#include <cstdio>

#include "quenlor/constraint.h"
#include "quenlor/grammar.h"
#include "runtime/dynamic_transfer/tests/payload_writer.h"
#include "runtime/dynamic_transfer/transfer_artifact.h"
#include "tekken_grammar_bench.h"

using namespace quenlor;
namespace dt = runtime::dynamic_transfer;

int main(int argc, char** argv) {
  return bench::run_over_tekken_bench_grammars(argc, argv, "bench_dynamic_payload_load", [](const char* name,
                                                                                              const char* file,
                                                                                              const Vocab& vocab) {
    Result<runtime::DynamicConstraint> dc =
        compile_dynamic_constraint(Grammar(GrammarSourceKind::Lark, bench::read_grammar(file)), vocab);
    if (!dc) throw std::runtime_error(dc.error().display());
    const auto time_load = [&](const std::vector<std::uint8_t>& bytes) {
      return bench::median_ms([&] {
        Result<runtime::DynamicConstraint> loaded = dt::load_with_vocab(bytes, vocab);
        if (!loaded) throw std::runtime_error(loaded.error().display());
      });
    };
    dt::test_writer::WriterOptions shared;
    shared.shared_vocab = true;
    const std::vector<std::uint8_t> v20 = dt::test_writer::write_artifact(*dc, 20, shared);
    const std::vector<std::uint8_t> v13 = dt::test_writer::write_artifact(*dc, 13);
    Result<std::vector<std::uint8_t>> v15 = dt::save_without_vocab(*dc);
    if (!v15) throw std::runtime_error(v15.error().display());
    std::printf("%s qnldyn_v20_load_ms=%.3f bytes=%zu qnldyn_v13_load_ms=%.3f bytes=%zu qnldxf_v15_load_ms=%.3f "
                "bytes=%zu\n",
                name, time_load(v20), v20.size(), time_load(v13), v13.size(), time_load(*v15), v15->size());
  });
}
