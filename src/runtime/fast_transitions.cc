// Debug rendering of the tokenizer's fast-transition tables: the form's name
// and its fields, lists written in full.
#include "runtime/fast_transitions.h"

#include <string>

namespace quenlor::runtime {
namespace {

template <typename Range>
std::string list(const Range& values) {
  std::string out = "[";
  bool first = true;
  for (const auto& value : values) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(value);
  }
  return out + "]";
}

template <typename Rows>
std::string rows_list(const Rows& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) out += (i ? ", " : "") + list(rows[i]);
  return out + "]";
}

template <typename Flat>
std::string flat_fields(const char* name, const Flat& flat) {
  return std::string(name) + " { transitions: " + list(flat.transitions) +
         ", finalizer_code: " + list(flat.finalizer_code) +
         ", single_finalizer_continues: " + list(flat.single_finalizer_continues) + " }";
}

}  // namespace

std::string fast_tokenizer_transitions_debug(const FastTokenizerTransitions& table) {
  using F = FastTokenizerTransitions;
  if (const auto* dense = std::get_if<F::Dense>(&table.form)) return "Dense(" + rows_list(dense->rows) + ")";
  if (const auto* flat = std::get_if<F::Flat>(&table.form)) return "Flat(" + list(flat->transitions) + ")";
  if (const auto* flat16 = std::get_if<F::Flat16>(&table.form)) return flat_fields("Flat16", *flat16);
  if (const auto* flat32 = std::get_if<F::Flat32>(&table.form)) return flat_fields("Flat32", *flat32);
  if (const auto* fallback = std::get_if<F::Fallback>(&table.form)) {
    return "Fallback(" + std::to_string(fallback->num_states) + ")";
  }
  const auto& hybrid = std::get<F::Hybrid>(table.form);
  return "Hybrid { state_to_dense_row: " + list(hybrid.state_to_dense_row) +
         ", dense_rows: " + rows_list(hybrid.dense_rows) + " }";
}

}  // namespace quenlor::runtime
