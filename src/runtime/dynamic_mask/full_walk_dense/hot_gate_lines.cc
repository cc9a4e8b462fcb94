// The dense hot gate's lines (see the header).
#include "runtime/dynamic_mask/full_walk_dense/hot_gate_lines.h"

#include <atomic>
#include <string>

namespace quenlor::runtime::dynamic_mask::full_walk_dense {
namespace {

std::string optional_text(std::optional<std::uint64_t> v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

// Set by the first root-range line printed outside the chosen generation.
std::atomic<bool> root_range_line_printed{false};

}  // namespace

void print_dense_hot_selection(const diag::Sink& lines, std::uint64_t generation, std::uint32_t root_lexer,
                               std::optional<std::uint64_t> range_span, std::uint64_t threshold, bool would_hot,
                               bool selected_hot, bool e_active) {
  if (!lines.on()) return;
  lines.line("[quenlor/profile][dense_hot_selection] generation=%llu root_lexer=Some(%u) range_span=%s "
             "threshold=%llu would_hot=%s selected_hot=%s e_active=%s",
             static_cast<unsigned long long>(generation), root_lexer, optional_text(range_span).c_str(),
             static_cast<unsigned long long>(threshold), bool_text(would_hot), bool_text(selected_hot),
             bool_text(e_active));
}

void print_dense_hot_choice(const diag::Sink& lines, std::uint64_t generation, bool e_active, const char* selection) {
  lines.line("[quenlor/profile][dense_hot_selection_choice] generation=%llu e_active=%s selection=%s",
             static_cast<unsigned long long>(generation), bool_text(e_active), selection);
}

void print_root_range(const diag::Sink& lines, const RootRangeLine& line, std::optional<std::uint64_t> chosen) {
  const bool print = (chosen && *chosen == line.generation) || !root_range_line_printed.exchange(true);
  if (!print) return;
  lines.line("[quenlor/root_range_assert] generation=%llu root_lexer=%u t=%s range=(%u,%u,%llu) certified=%u "
             "walk_ops=%llu",
             static_cast<unsigned long long>(line.generation), line.root_lexer, line.table, line.op_start,
             line.op_end, static_cast<unsigned long long>(line.marker_start), static_cast<unsigned>(line.certified),
             static_cast<unsigned long long>(line.walk_ops));
}

void forget_root_range_line_for_testing() { root_range_line_printed.store(false); }

}  // namespace quenlor::runtime::dynamic_mask::full_walk_dense
