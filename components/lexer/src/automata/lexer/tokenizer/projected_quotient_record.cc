#include <string>
#include <utility>

#include "automata/lexer/virtual/record_vectors.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/lexer/dfa_wire.h"
#include "quenlor/lexer/tokenizer/projected_quotient.h"

namespace quenlor::lexer {

void write_projected_quotient_record(const TerminalProjectedQuotient& quotient, base::RecordWriter& out) {
  // A quotient's DFA never uses the reserved target: it is built from live
  // tokenizer states only.
  QUENLOR_INVARIANT(write_dfa_record(quotient.dfa, out).has_value(), "projected quotient DFA should serialize");
  record_vectors::write_vector<std::uint32_t>(out, quotient.full_states);
  record_vectors::write_vector<std::uint32_t>(out, quotient.projected_states);
  record_vectors::write_vector<std::uint8_t>(out, quotient.byte_to_class);
  record_vectors::write_vector<std::uint8_t>(out, quotient.class_representatives);
  record_vectors::write_vector<std::uint32_t>(out, quotient.class_targets);
}

Expected<TerminalProjectedQuotient, std::string> read_projected_quotient_record(base::RecordReader& in) {
  TerminalProjectedQuotient q;
  auto dfa = read_dfa_record(in);
  if (!dfa) return Unexpected(std::move(dfa.error()));
  q.dfa = std::move(*dfa);
  auto full = record_vectors::read_vector<std::uint32_t>(in);
  if (!full) return Unexpected(std::move(full.error()));
  auto projected = record_vectors::read_vector<std::uint32_t>(in);
  if (!projected) return Unexpected(std::move(projected.error()));
  auto classes = record_vectors::read_vector<std::uint8_t>(in);
  if (!classes) return Unexpected(std::move(classes.error()));
  auto representatives = record_vectors::read_vector<std::uint8_t>(in);
  if (!representatives) return Unexpected(std::move(representatives.error()));
  auto targets = record_vectors::read_vector<std::uint32_t>(in);
  if (!targets) return Unexpected(std::move(targets.error()));
  q.full_states = std::move(*full);
  q.projected_states = std::move(*projected);
  q.byte_to_class = std::move(*classes);
  q.class_representatives = std::move(*representatives);
  q.class_targets = std::move(*targets);
  return q;
}

void write_quotient_list_record(const TerminalQuotientList& list, base::RecordWriter& out) {
  base::write_terminal_pairs(list, out, write_projected_quotient_record);
}

std::size_t quotient_list_record_size(const TerminalQuotientList& list) {
  std::size_t n = 8;
  for (const auto& [terminal, q] : list) {
    n += 4 + dfa_record_size(q.dfa) + 40 + 4 * q.full_states.size() + 4 * q.projected_states.size() +
         q.byte_to_class.size() + q.class_representatives.size() + 4 * q.class_targets.size();
  }
  return n;
}

Expected<TerminalQuotientList, std::string> read_quotient_list_record(base::RecordReader& in) {
  // A pair is at least its terminal, the DFA's count and five list counts.
  return base::read_terminal_pairs(in, 4 + 8 * 6, read_projected_quotient_record);
}

}  // namespace quenlor::lexer
