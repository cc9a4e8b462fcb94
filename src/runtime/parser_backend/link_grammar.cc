#include "runtime/parser_backend/link_grammar.h"

#include <algorithm>
#include <limits>

#include "quenlor/grammar/grammar_record.h"
#include "quenlor/invariant/invariant.h"

namespace quenlor::runtime::parser_backend {

namespace {

constexpr const char* kInvalidMetadata = "invalid template composition grammar metadata";

Expected<void, std::string> invalid() { return Unexpected(std::string(kInvalidMetadata)); }

bool below(const std::set<std::uint32_t>& members, std::uint32_t bound) {
  return members.empty() || *members.rbegin() < bound;
}

template <typename T>
Expected<std::vector<T>, std::string> read_list(lexer::RecordReader& in, Expected<T, std::string> (lexer::RecordReader::*read)(),
                                                std::size_t width) {
  auto count = in.count(width);
  if (!count) return Unexpected(std::move(count.error()));
  std::vector<T> out;
  out.reserve(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto value = (in.*read)();
    if (!value) return Unexpected(std::move(value.error()));
    out.push_back(*value);
  }
  return out;
}

}  // namespace

Expected<void, std::string> FlatLinkGrammar::validate() const {
  const std::uint64_t names = nonterminal_names.size();
  if (names == 0 || rules->empty() || rules->size() > kLinkGrammarMaxRules) return invalid();
  if (component_nonterminals.size() != scoped_ignores.size()) return invalid();
  std::uint64_t total = 0;
  for (const std::uint64_t count : component_nonterminals) {
    if (count > std::numeric_limits<std::uint64_t>::max() - total) return invalid();
    total += count;
  }
  if (total != names || !below(control_terminals, terminal_count)) return invalid();
  for (const auto& list : scoped_ignores) {
    if (std::any_of(list.begin(), list.end(), [&](std::uint32_t t) { return t >= terminal_count; })) return invalid();
  }
  for (const grammar::Rule& rule : *rules) {
    if (rule.lhs >= names) return invalid();
    for (const grammar::Symbol symbol : rule.rhs) {
      if (symbol.id >= (symbol.is_terminal() ? std::uint64_t{terminal_count} : names)) return invalid();
    }
  }
  const auto& root = rules->front().rhs;
  if (root.size() != 1 || !root[0].is_nonterminal()) {
    return Unexpected(std::string("template composition grammar lacks its augmented root"));
  }
  if (stack_effects) {
    if (auto valid = stack_effects->validate(); !valid) return valid;
    if (stack_effects->terminals != terminal_count) {
      return Unexpected(std::string("compiler stack effects disagree with grammar terminals"));
    }
  }
  return {};
}

Expected<std::optional<std::shared_ptr<const LinkGrammar>>, std::string> LinkGrammar::from_compiler_table(
    const glr::GLRTable& table, std::optional<std::uint32_t> extra_ignored, const TableRootMarks& marks) {
  using Result = std::optional<std::shared_ptr<const LinkGrammar>>;
  if (table.rules.empty() || table.rules[0].rhs.size() != 1 || table.rules[0].rhs[0].is_terminal()) return Result{};
  auto flat = std::make_shared<FlatLinkGrammar>();
  flat->rules = std::make_shared<const std::vector<grammar::Rule>>(table.rules);
  flat->nonterminal_names = table.nonterminal_display_names;
  flat->terminal_count = table.num_terminals;
  flat->control_terminals = table.control_terminals;
  flat->root_nullable = marks.root_nullable;
  flat->embedded_end_token_ids = marks.embedded_end_token_ids;
  flat->component_nonterminals = {flat->nonterminal_names.size()};
  std::set<std::uint32_t> ignored = table.skip_terminals;
  if (extra_ignored) ignored.insert(*extra_ignored);
  flat->scoped_ignores = {std::vector<std::uint32_t>(ignored.begin(), ignored.end())};
  auto grammar = from_flat(std::move(flat));
  if (!grammar) return Unexpected(std::move(grammar.error()));
  return Result{std::make_shared<const LinkGrammar>(std::move(*grammar))};
}

Expected<LinkGrammar, std::string> LinkGrammar::from_flat(std::shared_ptr<const FlatLinkGrammar> flat) {
  if (auto checked = flat->validate(); !checked) return Unexpected(std::move(checked.error()));
  LinkGrammar grammar;
  grammar.root_nonterminal = flat->rules->front().rhs[0].id;
  grammar.terminal_count = flat->terminal_count;
  grammar.control_terminals = flat->control_terminals;
  grammar.root_nullable = flat->root_nullable;
  grammar.embedded_end_token_ids = flat->embedded_end_token_ids;
  grammar.nonterminal_count = flat->nonterminal_names.size();
  grammar.rule_count = flat->rules->size();
  grammar.root_has_empty_rule = std::any_of(flat->rules->begin(), flat->rules->end(), [&](const grammar::Rule& rule) {
    return rule.lhs == grammar.root_nonterminal && rule.rhs.empty();
  });
  grammar.flat = std::move(flat);
  return grammar;
}

glr::AnalyzedGrammar LinkGrammar::analyze(std::vector<std::string> terminal_names) const {
  QUENLOR_INVARIANT(flat != nullptr && !flat->rules->empty(), "link grammar has its flat form");
  std::vector<grammar::Rule> rules = *flat->rules;
  const std::uint32_t start = rules.front().lhs;
  return glr::AnalyzedGrammar::from_composed_rules(std::move(rules), terminal_count, std::move(terminal_names),
                                                   flat->nonterminal_names, start);
}

void LinkGrammar::set_stack_effects(
    std::shared_ptr<const compiler::boundary_stack_support::CompilerEffects> effects) {
  QUENLOR_INVARIANT(flat != nullptr, "stack effects need the link grammar's flat form");
  auto copy = std::make_shared<FlatLinkGrammar>(*flat);
  copy->stack_effects = std::move(effects);
  flat = std::move(copy);
}

Expected<void, std::string> LinkGrammar::validate_manifest() const {
  if (rule_count < 1 || rule_count > kLinkGrammarMaxRules) return invalid();
  if (nonterminal_count < 1 || nonterminal_count > std::numeric_limits<std::uint32_t>::max()) return invalid();
  if (root_nonterminal >= nonterminal_count || !below(control_terminals, terminal_count)) return invalid();
  return {};
}

Expected<void, std::string> LinkGrammar::validate() const {
  if (auto manifest = validate_manifest(); !manifest) return manifest;
  if (flat) return flat->validate();
  return {};
}

std::size_t LinkGrammar::record_size() const {
  std::size_t size = grammar::rules_record_size(*flat->rules) + 8;
  for (const std::string& name : flat->nonterminal_names) size += 8 + name.size();
  size += 4 + 8 + 4 * control_terminals.size() + 1 + 8 + 4 * embedded_end_token_ids.size();
  size += 8 + 8 * flat->component_nonterminals.size() + 8;
  for (const auto& list : flat->scoped_ignores) size += 8 + 4 * list.size();
  return size + compiler::boundary_stack_support::optional_effects_record_size(flat->stack_effects.get());
}

void LinkGrammar::write_record(lexer::RecordWriter& out) const {
  grammar::write_rules_record(*flat->rules, out);
  out.u64(flat->nonterminal_names.size());
  for (const std::string& name : flat->nonterminal_names) {
    out.u64(name.size());
    for (const char c : name) out.u8(static_cast<std::uint8_t>(c));
  }
  out.u32(terminal_count);
  out.u64(control_terminals.size());
  for (const std::uint32_t t : control_terminals) out.u32(t);
  out.u8(root_nullable ? 1 : 0);
  out.u64(embedded_end_token_ids.size());
  for (const std::uint32_t id : embedded_end_token_ids) out.u32(id);
  out.u64(flat->component_nonterminals.size());
  for (const std::uint64_t count : flat->component_nonterminals) out.u64(count);
  out.u64(flat->scoped_ignores.size());
  for (const auto& list : flat->scoped_ignores) {
    out.u64(list.size());
    for (const std::uint32_t t : list) out.u32(t);
  }
  compiler::boundary_stack_support::write_optional_effects_record(flat->stack_effects.get(), out);
}

std::vector<std::uint8_t> LinkGrammar::to_record_bytes() const {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(record_size());
  lexer::RecordWriter out(bytes);
  write_record(out);
  return bytes;
}

Expected<LinkGrammar, std::string> LinkGrammar::read_record(lexer::RecordReader& in) {
  auto flat = std::make_shared<FlatLinkGrammar>();
  auto rules = grammar::read_rules_record(in);
  if (!rules) return Unexpected(std::move(rules.error()));
  flat->rules = std::make_shared<const std::vector<grammar::Rule>>(std::move(*rules));
  auto names = in.count(8);
  if (!names) return Unexpected(std::move(names.error()));
  for (std::uint64_t i = 0; i < *names; ++i) {
    auto length = in.u64();
    if (!length) return Unexpected(std::move(length.error()));
    auto bytes = in.bytes(*length);
    if (!bytes) return Unexpected(std::move(bytes.error()));
    flat->nonterminal_names.emplace_back(bytes->begin(), bytes->end());
  }
  auto terminals = in.u32();
  if (!terminals) return Unexpected(std::move(terminals.error()));
  flat->terminal_count = *terminals;
  auto controls = read_list<std::uint32_t>(in, &lexer::RecordReader::u32, 4);
  if (!controls) return Unexpected(std::move(controls.error()));
  for (std::size_t i = 0; i < controls->size(); ++i) {
    if (i > 0 && (*controls)[i] <= (*controls)[i - 1]) return Unexpected(std::string(kInvalidMetadata));
    flat->control_terminals.insert((*controls)[i]);
  }
  auto nullable = in.u8();
  if (!nullable) return Unexpected(std::move(nullable.error()));
  if (*nullable > 1) return Unexpected(std::string(kInvalidMetadata));
  flat->root_nullable = *nullable == 1;
  auto end_ids = read_list<std::uint32_t>(in, &lexer::RecordReader::u32, 4);
  if (!end_ids) return Unexpected(std::move(end_ids.error()));
  flat->embedded_end_token_ids = std::move(*end_ids);
  auto components = read_list<std::uint64_t>(in, &lexer::RecordReader::u64, 8);
  if (!components) return Unexpected(std::move(components.error()));
  flat->component_nonterminals = std::move(*components);
  auto lists = in.count(8);
  if (!lists) return Unexpected(std::move(lists.error()));
  for (std::uint64_t i = 0; i < *lists; ++i) {
    auto list = read_list<std::uint32_t>(in, &lexer::RecordReader::u32, 4);
    if (!list) return Unexpected(std::move(list.error()));
    flat->scoped_ignores.push_back(std::move(*list));
  }
  auto effects = compiler::boundary_stack_support::read_optional_effects_record(in);
  if (!effects) return Unexpected(std::move(effects.error()));
  if (*effects) {
    flat->stack_effects =
        std::make_shared<const compiler::boundary_stack_support::CompilerEffects>(std::move(**effects));
  }
  return from_flat(std::move(flat));
}

bool operator==(const LinkGrammar& a, const LinkGrammar& b) {
  if (a.terminal_count != b.terminal_count || a.control_terminals != b.control_terminals ||
      a.root_nullable != b.root_nullable || a.embedded_end_token_ids != b.embedded_end_token_ids) {
    return false;
  }
  const FlatLinkGrammar& x = *a.flat;
  const FlatLinkGrammar& y = *b.flat;
  const bool same_effects = x.stack_effects == y.stack_effects ||
                            (x.stack_effects && y.stack_effects && *x.stack_effects == *y.stack_effects);
  return (x.rules == y.rules || *x.rules == *y.rules) && x.nonterminal_names == y.nonterminal_names &&
         x.component_nonterminals == y.component_nonterminals && x.scoped_ignores == y.scoped_ignores &&
         same_effects;
}

}  // namespace quenlor::runtime::parser_backend
