// The binary record readers of artifact bytes: DFAs, lexer expressions,
// rules, direct-regular automata, unweighted DFAs, compressed transition
// segment lists, terminal quotient lists, residual runtimes' master-slice
// lists, compact residual DFAs, optional compiler stack effects and vocabulary
// partition DFAs (the slice DFAs of saved constraints). Whatever a reader accepts must
// write and read back to an equal value (for segments: to equal bytes).
#include <cstdint>
#include <span>
#include <vector>

#include "runtime/stack_support/effects.h"
#include "fuzz_support.h"
#include "quenlor/grammar/grammar_record.h"
#include "quenlor/lexer/dfa_wire.h"
#include "quenlor/lexer/expr_record.h"
#include "quenlor/lexer/virtual/master_slice_artifact.h"
#include "quenlor/lexer/tokenizer/projected_quotient.h"
#include "quenlor/lexer/tokenizer/segment_record.h"
#include "quenlor/lexer/vocab_partition.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

template <typename Read, typename Write>
void round_trip(std::span<const std::uint8_t> data, Read&& read, Write&& write) {
  quenlor::base::RecordReader in(data);
  auto value = read(in);
  if (!value) return;
  Bytes out;
  quenlor::base::RecordWriter w(out);
  write(*value, w);
  quenlor::base::RecordReader again(out);
  auto back = read(again);
  if (!back || !(*back == *value)) quenlor::fuzz::finding("record round trip", "value changed");
}

// Written, read back and written again: the bytes must not change, and the
// size pass must agree with the writer.
template <typename Read, typename Write, typename Size>
void byte_round_trip(std::span<const std::uint8_t> data, Read&& read, Write&& write, Size&& size) {
  quenlor::base::RecordReader in(data);
  auto value = read(in);
  if (!value) return;
  Bytes out;
  quenlor::base::RecordWriter w(out);
  write(*value, w);
  if (size(*value) != out.size()) quenlor::fuzz::finding("record round trip", "size pass disagrees");
  quenlor::base::RecordReader again(out);
  auto back = read(again);
  Bytes twice;
  quenlor::base::RecordWriter w2(twice);
  if (back) write(*back, w2);
  if (!back || twice != out) quenlor::fuzz::finding("record round trip", "bytes changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace base = quenlor::base;
  namespace lexer = quenlor::lexer;
  namespace grammar = quenlor::grammar;
  if (size == 0) return 0;
  // The first byte picks the reader.
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  quenlor::fuzz::run_guarded([&] {
    switch (data[0] % 11) {
      case 0:
        round_trip(body, [](base::RecordReader& in) { return lexer::read_dfa_record(in); },
                   [](const lexer::DFA& d, base::RecordWriter& w) { (void)lexer::write_dfa_record(d, w); });
        break;
      case 1:
        round_trip(body, [](base::RecordReader& in) { return lexer::read_optional_exprs_record(in); },
                   [](const auto& e, base::RecordWriter& w) { (void)lexer::write_optional_exprs_record(e, w); });
        break;
      case 2:
        round_trip(body, [](base::RecordReader& in) { return grammar::read_rules_record(in); },
                   [](const auto& r, base::RecordWriter& w) { grammar::write_rules_record(r, w); });
        break;
      case 3:
        round_trip(body, [](base::RecordReader& in) { return grammar::read_optional_direct_regular_record(in); },
                   [](const auto& a, base::RecordWriter& w) { grammar::write_optional_direct_regular_record(a, w); });
        break;
      case 5:
        byte_round_trip(
            body, [](base::RecordReader& in) { return lexer::read_compressed_segment_list(in); },
            [](const auto& list, base::RecordWriter& w) { lexer::write_compressed_segment_list(list, w); },
            [](const auto& list) { return lexer::compressed_segment_list_size(list); });
        break;
      case 6:
        byte_round_trip(
            body, [](base::RecordReader& in) { return lexer::read_quotient_list_record(in); },
            [](const auto& list, base::RecordWriter& w) { lexer::write_quotient_list_record(list, w); },
            [](const auto& list) { return lexer::quotient_list_record_size(list); });
        break;
      case 7:
        byte_round_trip(
            body, [](base::RecordReader& in) { return lexer::read_master_slice_artifacts(in); },
            [](const auto& list, base::RecordWriter& w) { lexer::write_master_slice_artifacts(list, w); },
            [](const auto& list) { return lexer::master_slice_artifacts_size(list); });
        break;
      case 8:
        round_trip(body, [](base::RecordReader& in) { return lexer::CompactResidualDfaArtifact::read_record(in); },
                   [](const auto& a, base::RecordWriter& w) { a.write_record(w); });
        break;
      case 9: {
        namespace stack = quenlor::compiler::boundary_stack_support;
        using Effects = std::optional<stack::CompilerEffects>;
        const auto ptr = [](const Effects& e) { return e ? &*e : nullptr; };
        byte_round_trip(
            body, [](base::RecordReader& in) { return stack::read_optional_effects_record(in); },
            [&](const Effects& e, base::RecordWriter& w) { stack::write_optional_effects_record(ptr(e), w); },
            [&](const Effects& e) { return stack::optional_effects_record_size(ptr(e)); });
        // Whatever reading accepted validates or refuses, nothing else.
        quenlor::base::RecordReader in(body);
        if (auto e = stack::read_optional_effects_record(in); e && *e) (void)(*e)->validate();
        break;
      }
      case 10:
        byte_round_trip(
            body, [](base::RecordReader& in) { return lexer::VocabPartitionDfa::read_record(in); },
            [](const lexer::VocabPartitionDfa& d, base::RecordWriter& w) { d.write_record(w); },
            [](const lexer::VocabPartitionDfa& d) { return d.record_size(); });
        break;
      default:
        round_trip(body, [](base::RecordReader& in) { return grammar::read_optional_dfas_record(in); },
                   [](const auto& d, base::RecordWriter& w) { grammar::write_optional_dfas_record(d, w); });
        break;
    }
  });
  return 0;
}
