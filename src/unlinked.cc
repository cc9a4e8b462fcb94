// The unlinked compile, and binding and linking unlinked constraints.
//
// The compile leaves every external of the parent an open slot: external
// grammars stay the late grammar slots the QLOR front end makes of them, and
// each unbound external token is compiled against a placeholder id nobody
// else uses, whose one special terminal then becomes a slot of its name.
// Bound child grammars compile unlinked beside the parent, on the same pool.
//
// A link first materialises every binding into a compiled child (a nested
// unlinked child by its own link rules, exact tokens as an adapter grammar),
// then composes the parent with them: through the native template linker
// when any part has a template parser, else through the named-children
// composition. The slot manifest is checked after every change of a value,
// so a value that exists is always consistent.
#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include <tbb/parallel_for.h>

#include "compiler/boundary/candidates/summary.h"
#include "compiler/boundary/candidates/trigger.h"
#include "compiler/pool.h"
#include "composition.h"
#include "quenlor/allocator.h"
#include "quenlor/fork_safe/fork_safe.h"
#include "quenlor/constraint.h"
#include "quenlor/grammar/qlor.h"
#include "quenlor/invariant/memory_reserve.h"
#include "quenlor/unlinked.h"
#include "runtime/constraint/constraint.h"
#include "runtime/constraint/token_queries.h"
#include "runtime/dynamic_mask/entry.h"
#include "runtime/load/vocab_binding.h"
#include "runtime/save/constraint_save.h"

namespace quenlor {
namespace {

using runtime::Constraint;

const char* kind_word(bool grammar) { return grammar ? "grammar" : "token"; }

// A compiled constraint fits a vocabulary: the one it records, else its
// token bytes.
bool fits(const Constraint& constraint, const Vocab& vocab) {
  if (const Vocab* recorded = constraint.composition.late_bind_vocab.get()) return recorded->same_vocabulary(vocab);
  return runtime::token_bytes_match_vocab(constraint, vocab);
}

template <typename T>
const T* held(const ModuleBinding& binding) {
  const auto* held = std::get_if<std::shared_ptr<const T>>(&binding);
  return held != nullptr ? held->get() : nullptr;
}

std::vector<std::string> slot_names(const Constraint& constraint) {
  std::vector<std::string> names;
  for (const runtime::LateGrammarSlot& slot : constraint.composition.late_grammar_slots) names.push_back(slot.name);
  return names;
}

bool is_slot(const Constraint& constraint, std::string_view name) {
  return std::any_of(constraint.composition.late_grammar_slots.begin(), constraint.composition.late_grammar_slots.end(),
                     [&](const runtime::LateGrammarSlot& slot) { return slot.name == name; });
}

// Runs `work(i)` for every item in parallel on the calling pool and returns
// the first failure in item order, else every result in order. An item is
// skipped only past a failed one, so the failure returned is the lowest
// item's whatever the thread count or timing.
template <typename T, typename F>
Result<std::vector<T>> parallel_collect(std::size_t count, F&& work) {
  std::vector<std::optional<Result<T>>> results(count);
  std::atomic<std::size_t> first_failed = count;
  fork_safe::parallel_for(std::size_t{0}, count, [&](std::size_t i) {
    if (i > first_failed.load(std::memory_order_relaxed)) return;
    results[i].emplace(work(i));
    if (*results[i]) return;
    std::size_t seen = first_failed.load(std::memory_order_relaxed);
    while (i < seen && !first_failed.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
    }
  });
  std::vector<T> out;
  out.reserve(count);
  for (std::optional<Result<T>>& result : results) {
    if (result && !*result) return Unexpected(std::move(result->error()));
  }
  for (std::optional<Result<T>>& result : results) out.push_back(std::move(**result));
  return out;
}

// A child's requested boundary trigger, on its materialised constraint.
std::optional<Error> apply_child_trigger(Constraint& child, std::uint8_t request) {
  if (request != 1 && request != 2) return std::nullopt;
  if (std::optional<std::string> failure = compiler::build_boundary_trigger(child, request)) {
    return Error::compilation(std::move(*failure));
  }
  return std::nullopt;
}

// What a template component keeps for the compositions it joins: its
// persisted candidates (the saved body then no longer matches), else a
// summary made now.
void refresh_boundary_candidates(Constraint& constraint, const Vocab& vocab) {
  namespace bc = compiler::boundary_candidates;
  if (constraint.template_parser == nullptr) return;
  if (bc::persisted_boundary_candidate_ids(constraint, vocab)) {
    constraint.saved.serialized_artifact_cache = nullptr;
  } else {
    bc::persist_boundary_candidate_summary(constraint, vocab);
  }
}

}  // namespace

// ---- Placeholders.

Result<std::vector<std::uint32_t>> choose_token_placeholders(const Vocab& vocab, std::set<std::uint32_t> used,
                                                              std::size_t count) {
  const Error occupied =
      Error::compilation("every u32 token ID is occupied; no external-subgrammar placeholder is available");
  std::vector<std::uint32_t> chosen;
  if (count == 0) return chosen;
  std::uint64_t start = 0;
  if (vocab.size() != 0) {
    const TokenId largest = vocab.max_token_id();
    if (largest != 0xFFFFFFFFu) {
      start = std::uint64_t{largest} + 1;
    } else {
      // Ids ascend, so the first gap is the first index whose id differs.
      std::uint64_t counter = 0;
      for (const TokenId id : vocab.entries().ids()) {
        if (id != counter) break;
        ++counter;
      }
      if (counter > 0xFFFFFFFFu) return Unexpected(occupied);
      start = counter;
    }
  }
  std::uint64_t candidate = start;
  for (std::size_t i = 0; i < count; ++i) {
    while (candidate <= 0xFFFFFFFFu) {
      const auto id = static_cast<std::uint32_t>(candidate);
      if (!used.contains(id) && !vocab.contains_exact_token_id(id)) break;
      ++candidate;
    }
    if (candidate > 0xFFFFFFFFu) return Unexpected(occupied);
    const auto id = static_cast<std::uint32_t>(candidate);
    chosen.push_back(id);
    used.insert(id);
    ++candidate;
  }
  return chosen;
}

// ---- The unlinked compile.

namespace {

Result<UnlinkedConstraint> compile_unlinked(const Grammar& grammar, const Vocab& vocab, std::uint8_t trigger) {
  Result<ConstraintSpecBuilder> builder = ConstraintSpec::builder(Grammar(grammar.kind(), grammar.source()), vocab);
  if (!builder) return Unexpected(std::move(builder.error()));
  std::vector<std::pair<std::string, std::shared_ptr<const Grammar>>> children;
  for (const auto& [name, value] : grammar.bindings()) {
    if (const auto* child = std::get_if<std::shared_ptr<const Grammar>>(&value)) {
      children.emplace_back(name, *child);
      continue;
    }
    const bool targets = std::holds_alternative<ExactToken>(value) ? std::get<ExactToken>(value).targets(vocab)
                                                                   : std::get<ExactTokens>(value).targets(vocab);
    if (!targets) {
      return Unexpected(
          Error::compilation("external token " + debug_quote(name) + " was built for an incompatible vocabulary"));
    }
    builder->set_token_binding(name, std::holds_alternative<ExactToken>(value)
                                         ? std::vector<std::uint32_t>{std::get<ExactToken>(value).id()}
                                         : std::get<ExactTokens>(value).ids());
  }

  std::vector<std::string> unresolved;
  for (const std::string& name : builder->declared_tokens()) {
    if (!builder->token_bindings().contains(name)) unresolved.push_back(name);
  }
  std::map<std::string, std::uint32_t, std::less<>> placeholders;
  if (!unresolved.empty()) {
    std::set<std::uint32_t> used;
    if (grammar.kind() == GrammarSourceKind::Qlor) {
      auto special = grammar::special_token_ids(grammar.source());
      if (!special) return Unexpected(Error::grammar_parse(special.error().message()));
      used.insert(special->begin(), special->end());
    }
    for (const auto& [name, ids] : builder->token_bindings()) used.insert(ids.begin(), ids.end());
    Result<std::vector<std::uint32_t>> ids = choose_token_placeholders(vocab, std::move(used), unresolved.size());
    if (!ids) return Unexpected(std::move(ids.error()));
    for (std::size_t i = 0; i < unresolved.size(); ++i) {
      builder->set_token_binding(unresolved[i], {(*ids)[i]});
      placeholders.emplace(unresolved[i], (*ids)[i]);
    }
  }
  Result<ConstraintSpec> spec = std::move(*builder).build();
  if (!spec) return Unexpected(std::move(spec.error()));
  spec->set_open_token_placeholders(placeholders);

  using Parent = Result<std::unique_ptr<Constraint>>;
  using Children = Result<std::vector<std::shared_ptr<const UnlinkedConstraint>>>;
  const auto compile_parent = [&]() -> Parent { return spec->compile_boxed(); };
  const auto compile_children = [&]() -> Children {
    return parallel_collect<std::shared_ptr<const UnlinkedConstraint>>(
        children.size(), [&](std::size_t i) -> Result<std::shared_ptr<const UnlinkedConstraint>> {
          Result<UnlinkedConstraint> child = children[i].second->compile_unlinked_with(vocab, BuildOptions{});
          if (!child) return Unexpected(std::move(child.error()));
          return std::make_shared<const UnlinkedConstraint>(std::move(*child));
        });
  };
  Parent parent = Unexpected(Error::compilation(""));
  Children compiled_children = std::vector<std::shared_ptr<const UnlinkedConstraint>>{};
  if (children.empty()) {
    parent = compile_parent();
  } else {
    auto [p, c] = compiler::run_with_compile_thread_pool(
        [&] { return compiler::macro_join("unlinked_parent_and_children", compile_parent, compile_children); });
    parent = std::move(p);
    compiled_children = std::move(c);
  }
  if (!parent) return Unexpected(std::move(parent.error()));
  if (!compiled_children) return Unexpected(std::move(compiled_children.error()));
  // The parent was lowered with every slot productive; a child with no
  // sentence makes the alternatives through its slot dead ends, so the
  // parent is compiled again without them, as FAST_BUILD's inlining drops
  // them. Only such rare compiles pay for the second parent compile.
  std::set<std::string, std::less<>> without_sentence;
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (has_no_sentence(*(*compiled_children)[i]->constraint())) without_sentence.insert(children[i].first);
  }
  if (!without_sentence.empty()) {
    spec->set_grammars_without_sentence(std::move(without_sentence));
    parent = compiler::run_with_compile_thread_pool(compile_parent);
    if (!parent) return Unexpected(std::move(parent.error()));
  }

  std::map<std::string, ModuleBinding> bindings;
  std::set<std::string> bound_without_slot;
  for (std::size_t i = 0; i < children.size(); ++i) {
    // A child with no sentence leaves no slot: its alternatives are gone.
    if (!is_slot(**parent, children[i].first)) {
      bound_without_slot.insert(children[i].first);
      continue;
    }
    bindings.emplace(children[i].first, std::move((*compiled_children)[i]));
  }
  std::set<std::string> token_slots;
  for (const auto& [name, id] : placeholders) {
    if (is_slot(**parent, name)) token_slots.insert(name);
  }
  // The unlinked artifact saves the parent's template parser.
  if (std::optional<Error> over = runtime::save::template_parser_save_refusal(**parent, "")) {
    return Unexpected(std::move(*over));
  }
  UnlinkedConstraint result(std::shared_ptr<const Constraint>(std::move(*parent)), std::move(token_slots),
                            std::move(bindings), trigger == kBoundaryTriggerNotGiven ? 0 : trigger,
                            std::move(bound_without_slot));
  if (std::optional<Error> invalid = result.validate_slot_manifest_level()) return Unexpected(std::move(*invalid));
  return result;
}

}  // namespace

Result<UnlinkedConstraint> Grammar::compile_unlinked_with(const Vocab& vocab, BuildOptions options) const {
  allocator::ResidentGrowthScope resident;
  memory::rearm_reserve();
  return memory::naming_allocation_stage("the unlinked compile", [&] {
    return catch_internal_invariant([&] { return compile_unlinked(*this, vocab, options.boundary_trigger); });
  });
}

// ---- Slots and bindings.

const Vocab& UnlinkedConstraint::vocab() const { return constraint_vocab(*constraint_); }

std::optional<Error> UnlinkedConstraint::validate_slot_manifest_level() const {
  const auto fail = [](std::string text) { return Error::serialization(std::move(text)); };
  if (!constraint_->end_tokens.empty()) return fail("unlinked-constraint artifact contains final-root policy");
  for (const std::string& name : token_slots_) {
    if (name.empty() || !is_slot(*constraint_, name)) {
      return fail("unlinked-constraint token slot " + debug_quote(name) + " has no compiled linker slot");
    }
  }
  for (const std::string& name : bound_without_slot_) {
    if (name.empty() || is_slot(*constraint_, name)) {
      return fail("unlinked-constraint grammar " + debug_quote(name) + " bound without a slot has a compiled slot");
    }
  }
  const Vocab& v = vocab();
  for (const auto& [name, binding] : bindings_) {
    if (name.empty() || !is_slot(*constraint_, name)) {
      return fail("unlinked-constraint binding " + debug_quote(name) + " has no compiled linker slot");
    }
    const bool token_slot = token_slots_.contains(name);
    if (const auto* ids = held<std::vector<std::uint32_t>>(binding)) {
      if (!token_slot || ids->empty()) {
        return fail("unlinked-constraint binding " + debug_quote(name) + " has the wrong slot kind or no token IDs");
      }
      for (std::size_t i = 0; i < ids->size(); ++i) {
        if ((i > 0 && (*ids)[i - 1] >= (*ids)[i]) || !v.contains_exact_token_id((*ids)[i])) {
          return fail("unlinked-constraint exact-token binding " + debug_quote(name) + " is invalid for its vocabulary");
        }
      }
      continue;
    }
    const std::string incompatible =
        "unlinked-constraint grammar binding " + debug_quote(name) + " has incompatible kind or vocabulary";
    if (const Constraint* compiled = held<Constraint>(binding)) {
      if (token_slot || !fits(*compiled, v)) return fail(incompatible);
      continue;
    }
    // The child's own bindings were checked against its vocabulary, which
    // this one must then be.
    const UnlinkedConstraint& child = *held<UnlinkedConstraint>(binding);
    if (token_slot || !fits(*child.constraint_, v)) return fail(incompatible);
  }
  return std::nullopt;
}

std::optional<Error> UnlinkedConstraint::validate_slot_manifest() const {
  // Depth first, on an explicit stack: a value nests as deep as its binds.
  std::vector<const UnlinkedConstraint*> pending{this};
  while (!pending.empty()) {
    const UnlinkedConstraint* value = pending.back();
    pending.pop_back();
    if (std::optional<Error> invalid = value->validate_slot_manifest_level()) return invalid;
    for (auto it = value->bindings_.rbegin(); it != value->bindings_.rend(); ++it) {
      if (const UnlinkedConstraint* child = held<UnlinkedConstraint>(it->second)) pending.push_back(child);
    }
  }
  return std::nullopt;
}

std::optional<Error> UnlinkedConstraint::require_direct_slot_kind(std::string_view name, bool grammar) const {
  if (!is_slot(*constraint_, name) && !bound_without_slot_.contains(std::string(name))) {
    return Error::compilation(std::string("no unresolved external ") + kind_word(grammar) + " named " +
                              debug_quote(name) + " is present in this unlinked constraint");
  }
  if (bindings_.contains(std::string(name)) || bound_without_slot_.contains(std::string(name))) {
    return Error::compilation("external " + debug_quote(name) + " was bound more than once");
  }
  const bool slot_grammar = !token_slots_.contains(std::string(name));
  if (slot_grammar != grammar) {
    return Error::compilation("external " + debug_quote(name) + " has kind " + kind_word(slot_grammar) + ", not " +
                              kind_word(grammar));
  }
  return std::nullopt;
}

Result<UnlinkedConstraint> UnlinkedConstraint::bind_value(std::string_view path, SlotValue value) const {
  if (const std::size_t dot = path.find('.'); dot != std::string_view::npos) {
    const std::string head(path.substr(0, dot));
    const auto found = bindings_.find(head);
    const UnlinkedConstraint* child = found != bindings_.end() ? held<UnlinkedConstraint>(found->second) : nullptr;
    if (child == nullptr) {
      return Unexpected(
          Error::compilation("external grammar " + debug_quote(head) + " is not bound to an open compiled child"));
    }
    Result<UnlinkedConstraint> bound = child->bind_value(path.substr(dot + 1), std::move(value));
    if (!bound) return bound;
    UnlinkedConstraint result = *this;
    result.bindings_[head] = std::make_shared<const UnlinkedConstraint>(std::move(*bound));
    if (std::optional<Error> invalid = result.validate_slot_manifest_level()) return Unexpected(std::move(*invalid));
    return result;
  }
  const Vocab& v = vocab();
  ModuleBinding binding;
  const auto constraint_binding = [&](std::shared_ptr<const Constraint> constraint) -> std::optional<Error> {
    if (std::optional<Error> wrong = require_direct_slot_kind(path, true)) return wrong;
    // The parent's tables were built with the slot productive and there is
    // no source to build them again without it, so a link would offer the
    // tokens into the slot that no sentence continues: refused instead.
    if (has_no_sentence(*constraint)) {
      return Error::compilation("external grammar " + debug_quote(path) +
                                " is bound to a grammar with no sentence after its parent was compiled; bind it "
                                "before compiling the parent, which then drops the alternatives through it");
    }
    if (!fits(*constraint, v)) {
      return Error::compilation("external grammar " + debug_quote(path) + " was built for an incompatible vocabulary");
    }
    binding = std::move(constraint);
    return std::nullopt;
  };
  const auto token_binding = [&](bool targets, std::vector<std::uint32_t> ids) -> std::optional<Error> {
    if (std::optional<Error> wrong = require_direct_slot_kind(path, false)) return wrong;
    if (!targets) {
      return Error::compilation("external token " + debug_quote(path) + " was built for an incompatible vocabulary");
    }
    binding = std::make_shared<const std::vector<std::uint32_t>>(std::move(ids));
    return std::nullopt;
  };
  std::optional<Error> failure;
  if (auto* borrowed = std::get_if<BorrowedConstraint>(&value)) {
    failure = constraint_binding(std::make_shared<const Constraint>(*borrowed->constraint));
  } else if (auto* shared = std::get_if<std::shared_ptr<const Constraint>>(&value)) {
    failure = constraint_binding(std::move(*shared));
  } else if (auto* token = std::get_if<ExactToken>(&value)) {
    failure = token_binding(token->targets(v), {token->id()});
  } else {
    const ExactTokens& tokens = std::get<ExactTokens>(value);
    failure = token_binding(tokens.targets(v), tokens.ids());
  }
  if (failure) return Unexpected(std::move(*failure));
  UnlinkedConstraint result = *this;
  result.bindings_.emplace(std::string(path), std::move(binding));
  if (std::optional<Error> invalid = result.validate_slot_manifest_level()) return Unexpected(std::move(*invalid));
  return result;
}

std::optional<OpenSlot> UnlinkedConstraint::first_open_slot() const {
  std::vector<std::string> names = slot_names(*constraint_);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!bindings_.contains(name)) return OpenSlot{name, !token_slots_.contains(name)};
  }
  for (const auto& [name, binding] : bindings_) {
    if (const UnlinkedConstraint* child = held<UnlinkedConstraint>(binding)) {
      if (std::optional<OpenSlot> open = child->first_open_slot()) return OpenSlot{name + "." + open->path, open->grammar};
    }
  }
  return std::nullopt;
}

std::optional<Error> UnlinkedConstraint::bind_vocab_recursive(const Vocab& vocab) {
  const auto exact = [&](std::shared_ptr<const Constraint>& shared) -> std::optional<Error> {
    Constraint copy = *shared;
    if (std::optional<std::string> refused = runtime::load::bind_vocab_exact(copy, vocab)) {
      return Error::serialization(std::move(*refused));
    }
    shared = std::make_shared<const Constraint>(std::move(copy));
    return std::nullopt;
  };
  if (std::optional<Error> failure = exact(constraint_)) return failure;
  for (auto& [name, binding] : bindings_) {
    if (auto* child = std::get_if<std::shared_ptr<const UnlinkedConstraint>>(&binding)) {
      UnlinkedConstraint copy = **child;
      if (std::optional<Error> failure = copy.bind_vocab_recursive(vocab)) return failure;
      *child = std::make_shared<const UnlinkedConstraint>(std::move(copy));
    } else if (auto* compiled = std::get_if<std::shared_ptr<const Constraint>>(&binding)) {
      if (std::optional<Error> failure = exact(*compiled)) return failure;
    } else {
      const auto& ids = *std::get<std::shared_ptr<const std::vector<std::uint32_t>>>(binding);
      if (!std::all_of(ids.begin(), ids.end(), [&](std::uint32_t id) { return vocab.contains_exact_token_id(id); })) {
        return Error::serialization("unlinked-constraint exact-token binding is incompatible with supplied vocabulary");
      }
    }
  }
  return std::nullopt;
}

namespace {

bool needs_template_linker(const Constraint& constraint) {
  if (constraint.template_parser != nullptr) return true;
  if (!constraint.direct_regular_automaton) return false;
  const std::optional<glr::GLRTable>& table = constraint.table.table;
  return table.has_value() && table->action.empty() && table->rules.empty();
}

}  // namespace

bool UnlinkedConstraint::requires_template_linker() const {
  if (needs_template_linker(*constraint_)) return true;
  for (const auto& [name, binding] : bindings_) {
    if (const Constraint* compiled = held<Constraint>(binding)) {
      if (needs_template_linker(*compiled)) return true;
    } else if (const UnlinkedConstraint* child = held<UnlinkedConstraint>(binding)) {
      if (child->requires_template_linker()) return true;
    }
  }
  return false;
}

// ---- Materialising and linking.

Result<Constraint> UnlinkedConstraint::materialize(std::uint8_t optimization) const {
  if (bindings_.empty()) return *constraint_;
  const Vocab& v = vocab();
  std::vector<const std::pair<const std::string, ModuleBinding>*> items;
  for (const auto& item : bindings_) items.push_back(&item);
  Result<std::vector<Constraint>> children =
      parallel_collect<Constraint>(items.size(), [&](std::size_t i) -> Result<Constraint> {
        const ModuleBinding& binding = items[i]->second;
        Result<Constraint> child = Unexpected(Error::compilation(""));
        if (const UnlinkedConstraint* unlinked = held<UnlinkedConstraint>(binding)) {
          child = unlinked->materialize(optimization);
          if (child) {
            if (std::optional<Error> failure = apply_child_trigger(*child, unlinked->boundary_trigger_request())) {
              return Unexpected(std::move(*failure));
            }
          }
        } else if (const Constraint* compiled = held<Constraint>(binding)) {
          child = *compiled;
        } else {
          child = compile_exact_token_adapter(v, *held<std::vector<std::uint32_t>>(binding));
        }
        if (child) child->end_tokens = runtime::Table<std::uint32_t>(std::vector<std::uint32_t>{});
        return child;
      });
  if (!children) return Unexpected(std::move(children.error()));
  bool dynamic_boundary = optimization == static_cast<std::uint8_t>(Optimization::FastBuild) ||
                          optimization == static_cast<std::uint8_t>(Optimization::Balanced);
  if (!dynamic_boundary) {
    ChildList shared;
    for (std::size_t i = 0; i < items.size(); ++i) {
      shared.emplace_back(items[i]->first, std::make_shared<const Constraint>((*children)[i]));
    }
    Result<bool> selected = select_supported_boundary(*constraint_, shared);
    if (!selected) return Unexpected(std::move(selected.error()));
    dynamic_boundary = *selected;
  }
  CompiledChildren owned;
  for (std::size_t i = 0; i < items.size(); ++i) {
    owned.emplace_back(items[i]->first, CompiledChild::owned(std::move((*children)[i])));
  }
  Result<ChildList> prepared = prepare_compiled_children(std::move(owned), v, dynamic_boundary);
  if (!prepared) return Unexpected(std::move(prepared.error()));
  return compose_named_children(*constraint_, *prepared, v, dynamic_boundary);
}

Result<Constraint> UnlinkedConstraint::materialize_template_components(std::uint8_t optimization) const {
  const Vocab& v = vocab();
  Constraint parent = *constraint_;
  if (std::optional<Error> failure = parent.install_template_parser_in_coordinate(false)) {
    return Unexpected(std::move(*failure));
  }
  refresh_boundary_candidates(parent, v);
  if (bindings_.empty()) return parent;
  runtime::link::NamedChildren children;
  for (const auto& [name, binding] : bindings_) {
    Result<Constraint> child = Unexpected(Error::compilation(""));
    const UnlinkedConstraint* unlinked = held<UnlinkedConstraint>(binding);
    if (unlinked != nullptr) {
      child = unlinked->materialize_template_components(optimization);
    } else if (const Constraint* compiled = held<Constraint>(binding)) {
      child = *compiled;
    } else {
      child = compile_exact_token_adapter(v, *held<std::vector<std::uint32_t>>(binding));
    }
    if (!child) return Unexpected(std::move(child.error()));
    child->end_tokens = runtime::Table<std::uint32_t>(std::vector<std::uint32_t>{});
    if (std::optional<Error> failure = child->install_template_parser_in_coordinate(false)) {
      return Unexpected(std::move(*failure));
    }
    // After the install: a child whose parser is installed only now (a
    // FAST_BUILD one) keeps a summary too, and its shard lists candidates.
    refresh_boundary_candidates(*child, v);
    if (unlinked != nullptr) {
      if (std::optional<Error> failure = apply_child_trigger(*child, unlinked->boundary_trigger_request())) {
        return Unexpected(std::move(*failure));
      }
    }
    children.emplace_back(name, std::make_shared<const Constraint>(std::move(*child)));
  }
  return catch_internal_invariant([&]() -> Result<Constraint> {
    return link_template_components(std::move(parent), std::move(children), v,
                                    optimization == static_cast<std::uint8_t>(Optimization::FastRuntime));
  });
}

Result<Constraint> UnlinkedConstraint::link_with(BuildOptions options) const {
  if (std::optional<OpenSlot> open = first_open_slot()) {
    return Unexpected(Error::compilation(std::string("external ") + kind_word(open->grammar) + " " +
                                         debug_quote(open->path) + " is still unbound"));
  }
  if (std::optional<Error> invalid = validate_slot_manifest()) return Unexpected(std::move(*invalid));
  memory::rearm_reserve();
  // A stage not named further in is the link's.
  return memory::naming_allocation_stage("the link", [&] {
    return catch_internal_invariant([&]() -> Result<Constraint> {
      const auto optimization = static_cast<std::uint8_t>(options.optimization);
      const bool template_backend = options.parser_backend == ParserBackend::TemplateDfa;
      Result<Constraint> linked = template_backend && requires_template_linker()
                                      ? materialize_template_components(optimization)
                                      : materialize(optimization);
      if (!linked) return linked;
      if (!linked->composition.late_grammar_slots.empty()) {
        return Unexpected(Error::compilation(
            "external grammar " + debug_quote(linked->composition.late_grammar_slots.front().name) +
            " is still unbound"));
      }
      if (template_backend) {
        if (std::optional<Error> failure = linked->install_template_parser_in_coordinate(false)) {
          return Unexpected(std::move(*failure));
        }
      }
      // No link hands out a constraint its own save would refuse.
      if (std::optional<Error> over = runtime::save::template_parser_save_refusal(*linked, "")) {
        return Unexpected(std::move(*over));
      }
      const std::uint8_t trigger =
          options.boundary_trigger == kBoundaryTriggerNotGiven ? boundary_trigger_request_ : options.boundary_trigger;
      if (trigger == static_cast<std::uint8_t>(BoundaryTriggerDetail::Exact) && linked->template_parser == nullptr) {
        return Unexpected(Error::compilation(
            "Exact boundary triggers require native template components; retained-LR Dynamic is unsupported"));
      }
      if (trigger != 0) {
        if (std::optional<std::string> failure = compiler::build_boundary_trigger(*linked, trigger)) {
          return Unexpected(Error::compilation(std::move(*failure)));
        }
      }
      return Constraint::with_end_tokens(std::move(*linked), std::move(options.end_tokens));
    });
  });
}

Result<std::shared_ptr<const Constraint>> link_shared(const UnlinkedConstraint& unlinked, BuildOptions options) {
  Result<Constraint> linked = unlinked.link_with(std::move(options));
  if (!linked) return Unexpected(std::move(linked.error()));
  auto shared = std::make_shared<const Constraint>(std::move(*linked));
  memory::naming_allocation_stage("the first mask", [&] { runtime::dynamic_mask::prime_dynamic_start_mask(*shared); });
  return shared;
}

}  // namespace quenlor
