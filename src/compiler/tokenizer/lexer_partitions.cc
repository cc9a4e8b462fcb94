// Partition keys and ids of the ordinary and the dynamic hybrid assignment,
// and the short terminal label texts of the pipeline's profile lines.
// Keys live in an ordered map only while ids are handed out; the result is
// the id list.
#include "compiler/tokenizer/lexer_partitions.h"

#include <string>

#include "compiler/switches.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::compiler {
namespace {

class KeyNumbering {
 public:
  std::uint32_t id_of(std::string key) {
    const auto [it, inserted] = ids_.emplace(std::move(key), static_cast<std::uint32_t>(ids_.size()));
    return it->second;
  }

 private:
  std::map<std::string, std::uint32_t> ids_;
};

void require_one_class_per_terminal(const grammar::GrammarDef& grammar, const ResidualIsolationClasses& classes) {
  if (classes.size() != grammar.terminals.size()) {
    fail_internal_invariant("one residual-isolation entry is required per terminal (classes: " +
                            std::to_string(classes.size()) +
                            ", terminals: " + std::to_string(grammar.terminals.size()) + ")");
  }
}

std::optional<std::string> partition_name(const grammar::GrammarDef& grammar, std::size_t terminal) {
  const auto it = grammar.lexer_partitions.find(static_cast<std::uint32_t>(terminal));
  if (it == grammar.lexer_partitions.end()) return std::nullopt;
  return it->second;
}

// Per terminal the id of its partition key (`key_of(terminal)`), ids handed
// out in the order keys first appear.
template <typename KeyOf>
std::vector<std::uint32_t> numbered_keys(const grammar::GrammarDef& grammar, const ResidualIsolationClasses& classes,
                                         KeyOf key_of) {
  require_one_class_per_terminal(grammar, classes);
  KeyNumbering numbering;
  std::vector<std::uint32_t> ids;
  ids.reserve(classes.size());
  for (std::size_t i = 0; i < classes.size(); ++i) ids.push_back(numbering.id_of(key_of(i)));
  return ids;
}

}  // namespace

ResidualIsolationClasses lexer_residual_isolation_classes(const grammar::GrammarDef& grammar) {
  ResidualIsolationClasses classes(grammar.terminals.size());
  for (std::size_t id = 0; id < classes.size(); ++id) {
    const auto it = grammar.residual_isolation_classes.find(static_cast<std::uint32_t>(id));
    if (it != grammar.residual_isolation_classes.end()) classes[id] = it->second;
  }
  return classes;
}

std::vector<std::uint32_t> lexer_partition_ids_with_residual_classes(const grammar::GrammarDef& grammar,
                                                                     bool singletons,
                                                                     const ResidualIsolationClasses& classes) {
  return numbered_keys(grammar, classes, [&](std::size_t i) -> std::string {
    if (singletons) return "terminal:" + std::to_string(i);
    if (classes[i]) return "residual-isolation:" + std::to_string(*classes[i]);
    if (const auto name = partition_name(grammar, i)) return "named:" + *name;
    return "default";
  });
}

std::vector<std::uint32_t> lexer_partition_ids_dynamic_hybrid_with_literal_group_min_size(
    const grammar::GrammarDef& grammar, const ResidualIsolationClasses& classes, std::uint64_t min_group,
    const std::optional<LiteralGroupSizes>& group_sizes) {
  return numbered_keys(grammar, classes, [&](std::size_t i) -> std::string {
    const auto name = partition_name(grammar, i);
    if (classes[i]) return "residual-isolation:" + std::to_string(*classes[i]);
    if (grammar.terminals[i].as<grammar::Terminal::Literal>() == nullptr) {
      return "dynamic-nonliteral:" + std::to_string(i);
    }
    if (group_sizes && group_sizes->count(name) != 0 && group_sizes->at(name) < min_group) {
      return "dynamic-small-literal:" + std::to_string(i);
    }
    return name ? "named:" + *name : "default";
  });
}

std::vector<std::uint32_t> lexer_partition_ids_dynamic_hybrid(const grammar::GrammarDef& grammar,
                                                              const ResidualIsolationClasses& classes,
                                                              bool nonliteral_singletons,
                                                              std::uint64_t literal_group_min_size) {
  std::uint64_t min_group = literal_group_min_size;
  if (min_group < 2) min_group = 1;
  require_one_class_per_terminal(grammar, classes);
  if (!nonliteral_singletons) return lexer_partition_ids_with_residual_classes(grammar, false, classes);
  std::optional<LiteralGroupSizes> group_sizes;
  if (!grammar.terminals.empty() && min_group > 1) {
    group_sizes.emplace();
    for (std::size_t i = 0; i < grammar.terminals.size(); ++i) {
      if (classes[i] || grammar.terminals[i].as<grammar::Terminal::Literal>() == nullptr) continue;
      ++(*group_sizes)[partition_name(grammar, i)];
    }
  }
  return lexer_partition_ids_dynamic_hybrid_with_literal_group_min_size(grammar, classes, min_group, group_sizes);
}

std::vector<std::string> terminal_labels(const grammar::GrammarDef& grammar) {
  std::vector<std::string> labels;
  labels.reserve(grammar.terminals.size());
  for (std::size_t i = 0; i < grammar.terminals.size(); ++i) {
    labels.push_back(grammar.terminal_display_name(static_cast<std::uint32_t>(i)));
  }
  return labels;
}

std::vector<std::string> terminal_id_labels(const grammar::GrammarDef& grammar,
                                            const std::vector<std::uint32_t>& ids) {
  std::vector<std::string> labels;
  labels.reserve(ids.size());
  for (std::uint32_t id : ids) labels.push_back(std::to_string(id) + ":" + grammar.terminal_display_name(id));
  return labels;
}

std::string joined_terminal_id_labels(const grammar::GrammarDef& grammar, const std::vector<std::uint32_t>& ids) {
  std::string out;
  for (const std::string& label : terminal_id_labels(grammar, ids)) {
    if (!out.empty()) out += ",";
    out += label;
  }
  return out;
}

}  // namespace quenlor::compiler
