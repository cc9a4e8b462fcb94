#include "runtime/parser_backend/link_grammar.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include <absl/container/flat_hash_set.h>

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
Expected<std::vector<T>, std::string> read_list(base::RecordReader& in, Expected<T, std::string> (base::RecordReader::*read)(),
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

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

Unexpected<std::string> failure(std::string_view text) { return Unexpected(std::string(text)); }

bool has_empty_rule(const std::vector<grammar::Rule>& rules, std::uint32_t lhs) {
  return std::any_of(rules.begin(), rules.end(),
                     [&](const grammar::Rule& rule) { return rule.lhs == lhs && rule.rhs.empty(); });
}

// Builds the unbuilt composed grammars under `recipe`, deepest first, so
// that no build finds an unbuilt source and nesting never deepens the call
// stack. Each grammar is visited once however often it is shared.
void build_nested_sources(const CompositionRecipe& recipe) {
  std::vector<std::pair<const LinkGrammar*, bool>> stack;
  absl::flat_hash_set<const LinkGrammar*> seen;
  const auto push_unbuilt = [&](const CompositionRecipe& r) {
    for (const auto& source : r.sources) {
      if (source && source->source() && !source->flat.materialized() && seen.insert(source.get()).second) {
        stack.emplace_back(source.get(), false);
      }
    }
  };
  push_unbuilt(recipe);
  while (!stack.empty()) {
    auto& [grammar, expanded] = stack.back();
    if (!expanded) {
      expanded = true;
      push_unbuilt(*grammar->source());
      continue;
    }
    const LinkGrammar* done = grammar;
    stack.pop_back();
    done->flat.shared();
  }
}

}  // namespace

FlatLinkGrammarCell FlatLinkGrammarCell::from_recipe(std::shared_ptr<const CompositionRecipe> source) {
  FlatLinkGrammarCell cell;
  cell.source_ = std::move(source);
  return cell;
}

const FlatLinkGrammar* FlatLinkGrammarCell::materialized() const {
  const auto* held = cell_.get();
  return held != nullptr ? held->get() : nullptr;
}

const std::shared_ptr<const FlatLinkGrammar>& FlatLinkGrammarCell::shared() const {
  if (const auto* held = cell_.get()) return *held;
  if (source_ == nullptr) {
    static const std::shared_ptr<const FlatLinkGrammar> none;
    return none;
  }
  build_nested_sources(*source_);
  return cell_.get_or_init([&] {
    auto built = FlatLinkGrammar::compose(*source_);
    if (!built) fail_internal_invariant("validated composition metadata must materialize exactly: " + built.error());
    return std::move(*built);
  });
}

const FlatLinkGrammar* FlatLinkGrammarCell::operator->() const {
  const FlatLinkGrammar* flat = get();
  QUENLOR_INVARIANT(flat != nullptr, "unmaterialized grammar has a source recipe");
  return flat;
}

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

Expected<std::optional<std::shared_ptr<const LinkGrammar>>, std::string> LinkGrammar::compose(
    std::span<const LinkComponent> components, std::span<const std::uint32_t> terminal_offsets,
    std::span<const std::vector<std::uint32_t>> slots) {
  using Result = std::optional<std::shared_ptr<const LinkGrammar>>;
  for (const LinkComponent& component : components) {
    if (component.grammar == nullptr) return Result{};
  }
  if (terminal_offsets.size() != slots.size() + 1 || components.size() != slots.size() + 1) {
    return failure("template composition grammar layout mismatch");
  }
  auto recipe = std::make_shared<CompositionRecipe>();
  std::uint64_t states = 0;
  for (const LinkComponent& component : components) {
    recipe->state_offsets.push_back(static_cast<std::uint32_t>(states));
    states += component.state_count;
    if (states > kU32Max) return failure("composition parser coordinate overflow");
  }
  recipe->state_count = static_cast<std::uint32_t>(states);
  for (std::size_t i = 1; i < components.size(); ++i) {
    for (const std::uint32_t t : slots[i - 1]) {
      recipe->effect_links.push_back({0, t, static_cast<std::uint32_t>(i), 0, components[i].return_pop,
                                      components[i].start_nullable});
    }
  }
  recipe->terminal_offsets.assign(terminal_offsets.begin(), terminal_offsets.end());
  recipe->slots.assign(slots.begin(), slots.end());
  for (const LinkComponent& component : components) recipe->sources.push_back(component.grammar);

  const LinkGrammar& parent = *components[0].grammar;
  if (auto valid = parent.validate_manifest(); !valid) return Unexpected(std::move(valid.error()));
  const auto extra_empty_rule = [](const LinkGrammar& g) { return g.root_nullable && !g.root_has_empty_rule; };
  std::uint64_t terminals = parent.terminal_count;
  std::uint64_t nonterminals = parent.nonterminal_count;
  std::uint64_t rules = parent.rule_count + (extra_empty_rule(parent) ? 1 : 0);
  std::set<std::uint32_t> controls = parent.control_terminals;
  std::set<std::uint32_t> end_ids(parent.embedded_end_token_ids.begin(), parent.embedded_end_token_ids.end());
  for (std::size_t i = 1; i < components.size(); ++i) {
    const LinkGrammar& child = *components[i].grammar;
    if (auto valid = child.validate_manifest(); !valid) return Unexpected(std::move(valid.error()));
    if (terminal_offsets[i] != terminals) return failure("composition grammar terminal layout mismatch");
    for (const std::uint32_t t : slots[i - 1]) {
      if (t >= parent.terminal_count) return failure("composition slot outside parent terminal coordinate");
    }
    if (nonterminals > kU32Max) return failure("composition nonterminal overflow");
    if (child.root_nonterminal + nonterminals > kU32Max) return failure("composition root overflow");
    if (child.nonterminal_count > std::numeric_limits<std::uint64_t>::max() - nonterminals) {
      return failure("composition nonterminal overflow");
    }
    const std::uint64_t added = child.rule_count + (extra_empty_rule(child) ? 1 : 0);
    if (child.rule_count == std::numeric_limits<std::uint64_t>::max() ||
        added > std::numeric_limits<std::uint64_t>::max() - rules) {
      return failure("composition rule count overflow");
    }
    if (terminals + child.terminal_count > kU32Max) return failure("composition terminal overflow");
    for (const std::uint32_t t : child.control_terminals) controls.insert(static_cast<std::uint32_t>(terminals + t));
    end_ids.insert(child.embedded_end_token_ids.begin(), child.embedded_end_token_ids.end());
    nonterminals += child.nonterminal_count;
    rules += added;
    terminals += child.terminal_count;
  }
  auto composed = std::make_shared<LinkGrammar>();
  composed->terminal_count = static_cast<std::uint32_t>(terminals);
  composed->control_terminals = std::move(controls);
  composed->root_nullable = parent.root_nullable;
  composed->root_has_empty_rule = parent.root_nullable || parent.root_has_empty_rule;
  composed->root_nonterminal = parent.root_nonterminal;
  composed->nonterminal_count = nonterminals;
  composed->rule_count = rules;
  composed->embedded_end_token_ids.assign(end_ids.begin(), end_ids.end());
  composed->flat = FlatLinkGrammarCell::from_recipe(std::move(recipe));
  if (auto valid = composed->validate_manifest(); !valid) return Unexpected(std::move(valid.error()));
  return Result{std::shared_ptr<const LinkGrammar>(std::move(composed))};
}

Expected<std::shared_ptr<const FlatLinkGrammar>, std::string> FlatLinkGrammar::compose(
    const CompositionRecipe& recipe) {
  QUENLOR_INVARIANT(!recipe.sources.empty() && recipe.terminal_offsets.size() == recipe.sources.size() &&
                        recipe.slots.size() + 1 == recipe.sources.size(),
                    "composition recipe is laid out per component");
  std::vector<const FlatLinkGrammar*> flats;
  for (const auto& source : recipe.sources) flats.push_back(&*source->flat);
  const LinkGrammar& parent_grammar = *recipe.sources[0];
  const FlatLinkGrammar& parent = *flats[0];

  auto out = std::make_shared<FlatLinkGrammar>();
  std::vector<grammar::Rule> rules = *parent.rules;
  out->nonterminal_names = parent.nonterminal_names;
  out->component_nonterminals = parent.component_nonterminals;
  out->scoped_ignores = parent.scoped_ignores;
  out->control_terminals = parent.control_terminals;
  std::uint64_t terminals = parent.terminal_count;
  const std::size_t parent_rules = rules.size();
  const std::uint32_t parent_root = rules.front().rhs[0].id;
  if (parent_grammar.root_nullable && !has_empty_rule(rules, parent_root)) rules.push_back({parent_root, {}});

  for (std::size_t i = 1; i < flats.size(); ++i) {
    const FlatLinkGrammar& child = *flats[i];
    const std::uint64_t names = out->nonterminal_names.size();
    if (names > kU32Max) return failure("composition nonterminal overflow");
    const auto shift = static_cast<std::uint32_t>(names);
    const std::uint32_t offset = recipe.terminal_offsets[i];
    if (offset != terminals) return failure("composition grammar terminal layout mismatch");
    const std::uint64_t root = std::uint64_t{child.rules->front().rhs[0].id} + shift;
    if (root > kU32Max) return failure("composition root overflow");
    const auto& slot = recipe.slots[i - 1];
    for (std::size_t r = 0; r < parent_rules; ++r) {
      for (grammar::Symbol& symbol : rules[r].rhs) {
        if (symbol.is_terminal() && std::find(slot.begin(), slot.end(), symbol.id) != slot.end()) {
          symbol = grammar::Symbol::nonterminal(static_cast<std::uint32_t>(root));
        }
      }
    }
    for (const grammar::Rule& rule : *child.rules) {
      grammar::Rule moved{rule.lhs + shift, {}};
      moved.rhs.reserve(rule.rhs.size());
      for (const grammar::Symbol symbol : rule.rhs) {
        moved.rhs.push_back(symbol.is_terminal() ? grammar::Symbol::terminal(symbol.id + offset)
                                                 : grammar::Symbol::nonterminal(symbol.id + shift));
      }
      rules.push_back(std::move(moved));
    }
    if (recipe.sources[i]->root_nullable && !has_empty_rule(rules, static_cast<std::uint32_t>(root))) {
      rules.push_back({static_cast<std::uint32_t>(root), {}});
    }
    const std::string prefix = "child" + std::to_string(i - 1) + "::";
    for (const std::string& name : child.nonterminal_names) out->nonterminal_names.push_back(prefix + name);
    out->component_nonterminals.insert(out->component_nonterminals.end(), child.component_nonterminals.begin(),
                                       child.component_nonterminals.end());
    for (const auto& list : child.scoped_ignores) {
      std::vector<std::uint32_t>& shifted = out->scoped_ignores.emplace_back();
      for (const std::uint32_t t : list) shifted.push_back(t + offset);
    }
    for (const std::uint32_t t : child.control_terminals) out->control_terminals.insert(t + offset);
    terminals = std::uint64_t{offset} + child.terminal_count;
    if (terminals > kU32Max) return failure("composition terminal overflow");
  }

  std::set<std::uint32_t> end_ids;
  for (const FlatLinkGrammar* flat : flats) end_ids.insert(flat->embedded_end_token_ids.begin(), flat->embedded_end_token_ids.end());
  out->embedded_end_token_ids.assign(end_ids.begin(), end_ids.end());
  out->terminal_count = static_cast<std::uint32_t>(terminals);
  out->root_nullable = parent.root_nullable;
  if (std::all_of(flats.begin(), flats.end(), [](const FlatLinkGrammar* f) { return f->stack_effects != nullptr; })) {
    std::vector<const compiler::boundary_stack_support::CompilerEffects*> parts;
    for (const FlatLinkGrammar* flat : flats) parts.push_back(flat->stack_effects.get());
    // A composition the effects cannot follow simply has none.
    auto effects = compiler::boundary_stack_support::CompilerEffects::compose(
        parts, recipe.state_offsets, recipe.terminal_offsets, recipe.effect_links, recipe.state_count,
        out->terminal_count);
    if (effects) {
      out->stack_effects =
          std::make_shared<const compiler::boundary_stack_support::CompilerEffects>(std::move(*effects));
    }
  }
  out->rules = std::make_shared<const std::vector<grammar::Rule>>(std::move(rules));
  if (auto valid = out->validate(); !valid) return Unexpected(std::move(valid.error()));
  return std::shared_ptr<const FlatLinkGrammar>(std::move(out));
}

glr::AnalyzedGrammar LinkGrammar::analyze(std::vector<std::string> terminal_names) const {
  std::vector<grammar::Rule> rules = *flat->rules;
  const std::uint32_t start = rules.front().lhs;
  return glr::AnalyzedGrammar::from_composed_rules(std::move(rules), terminal_count, std::move(terminal_names),
                                                   flat->nonterminal_names, start);
}

void LinkGrammar::set_stack_effects(
    std::shared_ptr<const compiler::boundary_stack_support::CompilerEffects> effects) {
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
  if (const FlatLinkGrammar* built = flat.materialized()) return built->validate();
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

void LinkGrammar::write_record(base::RecordWriter& out) const {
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
  base::RecordWriter out(bytes);
  write_record(out);
  return bytes;
}

Expected<LinkGrammar, std::string> LinkGrammar::read_record(base::RecordReader& in) {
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
  auto controls = read_list<std::uint32_t>(in, &base::RecordReader::u32, 4);
  if (!controls) return Unexpected(std::move(controls.error()));
  for (std::size_t i = 0; i < controls->size(); ++i) {
    if (i > 0 && (*controls)[i] <= (*controls)[i - 1]) return Unexpected(std::string(kInvalidMetadata));
    flat->control_terminals.insert((*controls)[i]);
  }
  auto nullable = in.u8();
  if (!nullable) return Unexpected(std::move(nullable.error()));
  if (*nullable > 1) return Unexpected(std::string(kInvalidMetadata));
  flat->root_nullable = *nullable == 1;
  auto end_ids = read_list<std::uint32_t>(in, &base::RecordReader::u32, 4);
  if (!end_ids) return Unexpected(std::move(end_ids.error()));
  flat->embedded_end_token_ids = std::move(*end_ids);
  auto components = read_list<std::uint64_t>(in, &base::RecordReader::u64, 8);
  if (!components) return Unexpected(std::move(components.error()));
  flat->component_nonterminals = std::move(*components);
  auto lists = in.count(8);
  if (!lists) return Unexpected(std::move(lists.error()));
  for (std::uint64_t i = 0; i < *lists; ++i) {
    auto list = read_list<std::uint32_t>(in, &base::RecordReader::u32, 4);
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
