// The `_internal` submodule: unstable tooling entry points. It is reachable
// only as an attribute of the extension module, never through sys.modules.
// Members are added in their fixed order; each appends to `__all__`.
#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "classes.h"
#include "quenlor/allocator.h"
#include "quenlor/tooling.h"
#include "state_methods.h"

namespace quenlor::python {
namespace {

const PyConstraint& to_constraint(nb::handle value) {
  if (!nb::isinstance<PyConstraint>(value)) {
    throw nb::type_error(
        ("'" + std::string(Py_TYPE(value.ptr())->tp_name) + "' object cannot be converted to 'Constraint'").c_str());
  }
  return nb::cast<const PyConstraint&>(value);
}

PyConstraintState& to_state(nb::handle value) {
  if (!nb::isinstance<PyConstraintState>(value)) {
    throw nb::type_error(("'" + std::string(Py_TYPE(value.ptr())->tp_name) +
                          "' object cannot be converted to 'ConstraintState'")
                             .c_str());
  }
  return nb::cast<PyConstraintState&>(value);
}

const PyConstraint& constraint_argument(nb::handle value) {
  return convert_argument("constraint", [&]() -> const PyConstraint& { return to_constraint(value); });
}

PyConstraintState& state_argument(nb::handle value) {
  return convert_argument("state", [&]() -> PyConstraintState& { return to_state(value); });
}

// A tool's plain error text (no kind prefix) as ValueError.
template <typename T>
T value_or_raise(Expected<T, std::string> result) {
  if (!result) throw nb::value_error(std::move(result).error().c_str());
  return *std::move(result);
}

// ---- Parser backends.

nb::object parser_backend(nb::handle constraint_arg) {
  const PyConstraint& constraint = constraint_argument(constraint_arg);
  BorrowFlag::Shared borrow(constraint.borrow);
  return nb::cast(PyParserBackend{static_cast<std::uint8_t>(tooling::parser_backend(*constraint.constraint))});
}

nb::object compile_with_backend(nb::handle grammar_arg, nb::handle vocab_arg, nb::handle end_tokens,
                                nb::handle optimization, nb::handle backend) {
  const PyGrammar& grammar = convert_argument("grammar", [&]() -> const PyGrammar& {
    if (!nb::isinstance<PyGrammar>(grammar_arg)) {
      throw nb::type_error(("'" + std::string(Py_TYPE(grammar_arg.ptr())->tp_name) +
                            "' object cannot be converted to 'Grammar'")
                               .c_str());
    }
    return nb::cast<const PyGrammar&>(grammar_arg);
  });
  const PyVocab& vocab = convert_argument("vocab", [&]() -> const PyVocab& { return to_vocab(vocab_arg); });
  BorrowFlag::Shared vocab_borrow(vocab.borrow);
  return compile_grammar(grammar, vocab, options(end_tokens, optimization, backend));
}

nb::object link_with_backend(nb::handle module_arg, nb::handle end_tokens, nb::handle optimization,
                             nb::handle backend) {
  const PyUnlinkedConstraint& unlinked = convert_argument("module", [&]() -> const PyUnlinkedConstraint& {
    if (!nb::isinstance<PyUnlinkedConstraint>(module_arg)) {
      throw nb::type_error(("'" + std::string(Py_TYPE(module_arg.ptr())->tp_name) +
                            "' object cannot be converted to 'UnlinkedConstraint'")
                               .c_str());
    }
    return nb::cast<const PyUnlinkedConstraint&>(module_arg);
  });
  return link_unlinked(unlinked, options(end_tokens, optimization, backend));
}

// ---- Weight caches.

nb::dict compiler_cache_stats(nb::handle vocab_arg) {
  const PyVocab* vocab = nullptr;
  if (!vocab_arg.is_none()) vocab = &convert_argument("vocab", [&]() -> const PyVocab& { return to_vocab(vocab_arg); });
  std::optional<BorrowFlag::Shared> borrow;
  if (vocab != nullptr) borrow.emplace(vocab->borrow);
  std::vector<std::pair<const char*, std::uint64_t>> stats =
      tooling::compiler_cache_stats(vocab != nullptr ? &vocab->vocab : nullptr);
  // Keys in ascending byte order of their text.
  std::sort(stats.begin(), stats.end(),
            [](const auto& a, const auto& b) { return std::string_view(a.first) < std::string_view(b.first); });
  nb::dict out;
  for (const auto& [name, value] : stats) out[name] = value;
  return out;
}

// ---- Vocabulary preparation and compiles to bytes.

const PyVocab& vocab_argument(nb::handle value) {
  return convert_argument("vocab", [&]() -> const PyVocab& { return to_vocab(value); });
}

template <void (*Prepare)(const Vocab&)>
void prepare_vocab(nb::handle vocab_arg) {
  const PyVocab& vocab = vocab_argument(vocab_arg);
  BorrowFlag::Shared borrow(vocab.borrow);
  Prepare(vocab.vocab);
}

nb::object compile_grammar_def_json(nb::handle json_arg, nb::handle vocab_arg) {
  const std::string json = convert_argument("grammar_def_json", [&] { return to_text(json_arg); });
  const PyVocab& vocab = vocab_argument(vocab_arg);
  BorrowFlag::Shared borrow(vocab.borrow);
  return wrap_constraint(unwrap(tooling::compile_grammar_def_json(json, vocab.vocab)));
}

nb::object compose_compiled_subgrammars(nb::handle parent_arg, nb::handle subgrammars_arg, nb::handle vocab_arg) {
  const PyConstraint& parent = convert_argument("parent", [&]() -> const PyConstraint& { return to_constraint(parent_arg); });
  // Ascending byte order of the names: the order components are numbered in.
  std::map<std::string, std::shared_ptr<const runtime::Constraint>> by_name;
  convert_argument("subgrammars", [&] {
    nb::dict dict = to_dict(subgrammars_arg);
    for (auto [key, value] : dict) {
      if (!PyUnicode_Check(key.ptr()) || !nb::isinstance<PyConstraint>(value)) {
        throw nb::type_error("expected a dict from str to Constraint");
      }
      by_name.emplace(to_text(key), nb::cast<const PyConstraint&>(value).constraint);
    }
    return 0;
  });
  const PyVocab& vocab = vocab_argument(vocab_arg);
  BorrowFlag::Shared parent_borrow(parent.borrow);
  BorrowFlag::Shared vocab_borrow(vocab.borrow);
  const std::vector<std::pair<std::string, std::shared_ptr<const runtime::Constraint>>> children(by_name.begin(),
                                                                                                 by_name.end());
  return wrap_constraint(value_or_raise(tooling::compose_compiled_subgrammars(*parent.constraint, children, vocab.vocab)));
}

nb::str dump_json_schema_grammar_qlor(nb::handle schema_arg) {
  const std::string schema = convert_argument("schema_json", [&] { return to_text(schema_arg); });
  const std::string text = unwrap(tooling::dump_json_schema_grammar_qlor(schema));
  return nb::str(text.data(), text.size());
}

using SerializedCompileFunction = Result<tooling::SerializedCompile> (*)(std::string_view, const Vocab&,
                                                                         std::span<const std::uint32_t>, bool);

nb::bytes to_py_bytes(const std::vector<std::uint8_t>& bytes) {
  return nb::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Arguments in signature order; the flag only for the profiled form.
template <SerializedCompileFunction Compile, bool Profiled>
nb::object compile_serialized(const char* source_name, nb::handle source_arg, nb::handle vocab_arg,
                              nb::handle end_tokens_arg, nb::handle partition_arg) {
  const std::string source = convert_argument(source_name, [&] { return to_text(source_arg); });
  const PyVocab& vocab = vocab_argument(vocab_arg);
  std::vector<std::uint32_t> end_tokens;
  if (!end_tokens_arg.is_none()) {
    end_tokens = convert_argument("end_token_ids", [&] { return to_token_ids(end_tokens_arg); });
  }
  const bool partition = Profiled && convert_argument("vocab_partition", [&] { return to_flag(partition_arg); });
  BorrowFlag::Shared borrow(vocab.borrow);
  tooling::SerializedCompile compiled = unwrap(Compile(source, vocab.vocab, end_tokens, partition));
  if (!Profiled) return to_py_bytes(compiled.bytes);
  return nb::make_tuple(to_py_bytes(compiled.bytes), compiled.compile_ns, compiled.serialize_ns);
}

// Registers the plain or the profiled serialized compile of one source kind.
template <SerializedCompileFunction Compile, bool Profiled>
void add_serialized(nb::module_& module, const char* name, const char* source_name) {
  // One registration per instantiation; the text outlives it.
  static const std::string signature = std::string("def ") + name + "(" + source_name + ", vocab, end_token_ids=None" +
                                (Profiled ? ", vocab_partition=False)" : ")");
  if constexpr (Profiled) {
    module.def(
        name,
        [source_name](nb::handle source, nb::handle vocab, nb::handle end_tokens, nb::handle partition) {
          return compile_serialized<Compile, true>(source_name, source, vocab, end_tokens, partition);
        },
        nb::arg(source_name).none(), nb::arg("vocab").none(), nb::arg("end_token_ids").none() = nb::none(),
        nb::arg("vocab_partition").none() = nb::bool_(false), nb::sig(signature.c_str()));
  } else {
    module.def(
        name,
        [source_name](nb::handle source, nb::handle vocab, nb::handle end_tokens) {
          return compile_serialized<Compile, false>(source_name, source, vocab, end_tokens, nb::handle());
        },
        nb::arg(source_name).none(), nb::arg("vocab").none(), nb::arg("end_token_ids").none() = nb::none(),
        nb::sig(signature.c_str()));
  }
  append_to_all(module, name);
}

// ---- JSON Schema.

nb::list shape_counts(nb::handle schema_arg) {
  const std::string schema = convert_argument("schema", [&] { return to_text(schema_arg); });
  nb::list out;
  for (const std::uint64_t count : value_or_raise(tooling::auto_json_schema_shape_counts(schema))) out.append(count);
  return out;
}

// ---- Constraint introspection.

nb::list terminal_display_names(nb::handle constraint_arg) {
  const PyConstraint& constraint = constraint_argument(constraint_arg);
  BorrowFlag::Shared borrow(constraint.borrow);
  nb::list out;
  for (const std::string& name : tooling::terminal_display_names(*constraint.constraint)) {
    out.append(nb::str(name.data(), name.size()));
  }
  return out;
}

nb::object terminal_display_name(nb::handle constraint_arg, nb::handle terminal_arg) {
  const PyConstraint& constraint = constraint_argument(constraint_arg);
  const std::uint32_t terminal = convert_argument("terminal_id", [&] { return to_token_id(terminal_arg); });
  BorrowFlag::Shared borrow(constraint.borrow);
  const std::vector<std::string>& names = tooling::terminal_display_names(*constraint.constraint);
  if (terminal >= names.size()) return nb::none();
  return nb::str(names[terminal].data(), names[terminal].size());
}

// ---- Timed fills and commits.

nb::object fill_mask_timed_ns(nb::handle state_arg, nb::handle bitmask) {
  const PyConstraintState& state = state_argument(state_arg);
  BorrowFlag::Shared borrow(state.borrow);
  MaskBuffer buffer(bitmask);
  return nb::int_(value_or_raise(run_state_query([&] { return tooling::fill_mask_timed_ns(*state.state, buffer.words()); })));
}

nb::dict fill_mask_profiled(nb::handle state_arg, nb::handle bitmask) {
  const PyConstraintState& state = state_argument(state_arg);
  BorrowFlag::Shared borrow(state.borrow);
  MaskBuffer buffer(bitmask);
  const tooling::MaskFillProfile profile =
      value_or_raise(run_state_query([&] { return tooling::fill_mask_profiled(*state.state, buffer.words()); }));
  const std::span<const char* const> names = tooling::mask_fill_profile_names();
  nb::dict out;
  for (std::size_t i = 0; i < profile.size(); ++i) out[names[i]] = profile[i];
  return out;
}

nb::object commit_token_timed_ns(nb::handle state_arg, nb::handle token_arg) {
  PyConstraintState& state = state_argument(state_arg);
  BorrowFlag::Exclusive borrow(state.borrow);
  const std::uint32_t id = convert_argument("token_id", [&] { return to_token_id(token_arg); });
  return nb::int_(value_or_raise(tooling::commit_token_timed_ns(*state.state, id)));
}

// The commit record as a dict in its field order, less the keys of `skip`.
nb::dict commit_profile_dict(const tooling::CommitProfile& profile, std::span<const std::string_view> skip = {}) {
  const std::span<const char* const> names = tooling::commit_profile_names();
  nb::dict out;
  for (std::size_t i = 0; i < profile.size(); ++i) {
    if (std::find(skip.begin(), skip.end(), std::string_view(names[i])) != skip.end()) continue;
    out[names[i]] = profile[i];
  }
  return out;
}

nb::dict commit_token_profiled(nb::handle state_arg, nb::handle token_arg) {
  PyConstraintState& state = state_argument(state_arg);
  BorrowFlag::Exclusive borrow(state.borrow);
  const std::uint32_t id = convert_argument("token_id", [&] { return to_token_id(token_arg); });
  return commit_profile_dict(value_or_raise(tooling::commit_token_profiled(*state.state, id)));
}

nb::list int_list(const std::vector<std::uint32_t>& values);

nb::list stack_lists(const std::vector<std::vector<std::uint32_t>>& stacks) {
  nb::list out;
  for (const auto& stack : stacks) out.append(int_list(stack));
  return out;
}

void set_gss_summary_fields(nb::dict& out, const char* prefix, std::size_t path_count,
                            const glr::LeveledGSSSummary& s) {
  const std::pair<const char*, std::uint64_t> fields[] = {
      {"_path_count", path_count},
      {"_top_values_count", s.top_values_count},
      {"_upper_branch_nodes", s.upperbranch_nodes},
      {"_upper_interface_nodes", s.interface_nodes},
      {"_lower_nodes", s.lower_nodes},
      {"_lower_general_nodes", s.lower_general_nodes},
      {"_lower_segment_nodes", s.lower_segment_nodes},
      {"_total_unique_nodes", s.total_unique_nodes},
      {"_total_edges", s.total_edges},
      {"_accumulator_instances", s.accumulator_instances},
      {"_max_depth", s.max_depth},
  };
  for (const auto& [suffix, value] : fields) out[(std::string(prefix) + suffix).c_str()] = value;
}

nb::dict advance_trace_step_to_dict(const glr::AdvanceTraceStep& step) {
  nb::dict out;
  out["source_state"] = step.source_state;
  out["action_kind"] = step.action_kind;
  if (step.shift_target) out["shift_target"] = *step.shift_target;
  if (step.shift_replace) out["shift_replace"] = *step.shift_replace;
  nb::list reduces;
  for (const glr::AdvanceTraceReduce& r : step.reduces) {
    nb::dict reduce;
    reduce["lhs_nt"] = r.lhs_nt;
    if (r.lhs_name) reduce["lhs_name"] = nb::str(r.lhs_name->data(), r.lhs_name->size());
    reduce["pop_len"] = r.pop_len;
    reduce["goto_sources"] = int_list(r.goto_sources);
    nb::list targets;
    for (const glr::AdvanceTraceGoto& go : r.goto_targets) {
      nb::dict target;
      target["source_state"] = go.source_state;
      target["target_state"] = go.target_state;
      target["replace"] = go.replace;
      targets.append(target);
    }
    reduce["goto_targets"] = targets;
    reduces.append(reduce);
  }
  out["reduces"] = reduces;
  return out;
}

nb::dict per_advance_entry_dict(const tooling::PerAdvanceEntry& e) {
  nb::dict out;
  out["terminal_id"] = e.terminal_id;
  out["tokenizer_state"] = e.tokenizer_state;
  out["gss_stacks_before"] = stack_lists(e.gss_stacks_before);
  out["gss_stacks_after"] = stack_lists(e.gss_stacks_after);
  set_gss_summary_fields(out, "gss_before", e.gss_stacks_before.size(), e.gss_before);
  set_gss_summary_fields(out, "gss", e.gss_stacks_after.size(), e.gss);
  out["match_start"] = e.match_start;
  out["match_end"] = e.match_end;
  out["token_bound"] = e.token_bound;
  out["match_bytes"] = nb::bytes(e.match_bytes.data(), e.match_bytes.size());
  const glr::AdvanceProfile& a = e.advance;
  out["pure_shift"] = a.pure_shift;
  out["deterministic_entered"] = a.deterministic_entered;
  out["deterministic_finished"] = a.deterministic_finished;
  out["nondeterministic_entered"] = a.nondeterministic_entered;
  const std::pair<const char*, std::uint64_t> counters[] = {
      {"vstack_len", a.vstack_len},
      {"n_reduces_above_floor", a.n_reduces_above_floor},
      {"n_floor_crossings", a.n_floor_crossings},
      {"n_nondet_waves", a.n_nondet_waves},
      {"n_nondet_branches", a.n_nondet_branches},
      {"top_states", a.top_states},
      {"gss_depth", a.gss_depth},
      {"total_ns", a.total_ns},
      {"clone_ns", a.clone_ns},
      {"fast_path_ns", a.fast_path_ns},
      {"stack_shift_apply_ns", a.stack_shift_apply_ns},
      {"det_ns", a.det_ns},
      {"det_floor_cross_ns", a.det_floor_cross_ns},
      {"nondet_ns", a.nondet_ns},
      {"nondet_det_ns", a.nondet_det_ns},
      {"nondet_det_floor_cross_ns", a.nondet_det_floor_cross_ns},
      {"det_exit_reason", a.det_exit_reason},
      {"det_exit_state", a.det_exit_state},
      {"n_det_action_lookups", a.n_det_action_lookups},
      {"n_det_goto_lookups", a.n_det_goto_lookups},
      {"n_det_popn_ops", a.n_det_popn_ops},
      {"n_nondet_reduce_ops", a.n_nondet_reduce_ops},
      {"n_nondet_merges", a.n_nondet_merges},
      {"n_nondet_isolates", a.n_nondet_isolates},
  };
  for (const auto& [name, value] : counters) out[name] = value;
  if (a.trace) {
    nb::list det_steps;
    for (const glr::AdvanceTraceStep& step : a.trace->det_steps) det_steps.append(advance_trace_step_to_dict(step));
    nb::list waves;
    for (const glr::AdvanceTraceWave& wave : a.trace->nondet_waves) {
      nb::dict w;
      w["wave_index"] = wave.wave_index;
      w["frontier_states"] = int_list(wave.frontier_states);
      nb::list branches;
      for (const glr::AdvanceTraceStep& step : wave.branches) branches.append(advance_trace_step_to_dict(step));
      w["branches"] = branches;
      waves.append(w);
    }
    nb::dict trace;
    trace["det_steps"] = det_steps;
    trace["nondet_waves"] = waves;
    out["trace"] = trace;
  }
  out["summary_ns"] = e.summary_ns;
  return out;
}

nb::dict commit_token_per_advance(nb::handle state_arg, nb::handle token_arg) {
  PyConstraintState& state = state_argument(state_arg);
  BorrowFlag::Exclusive borrow(state.borrow);
  const std::uint32_t id = convert_argument("token_id", [&] { return to_token_id(token_arg); });
  const tooling::PerAdvanceCommit committed = value_or_raise(tooling::commit_token_per_advance(*state.state, id));
  nb::list advances;
  for (const tooling::PerAdvanceEntry& entry : committed.advances) advances.append(per_advance_entry_dict(entry));
  nb::list final_stacks;
  for (const auto& [tokenizer_state, stacks] : committed.final_stacks) {
    final_stacks.append(nb::make_tuple(tokenizer_state, stack_lists(stacks)));
  }
  // The fast-path records this commit never fills stay out of its dict.
  static constexpr std::string_view kNotRecorded[] = {"failed_fast_path_probe_ns", "linear_fast_path_eligibility_ns",
                                                      "linear_fast_path_setup_ns", "linear_fast_path_state_update_ns"};
  nb::dict out;
  out["advances"] = advances;
  out["final_stacks"] = final_stacks;
  out["commit_profile"] = commit_profile_dict(committed.profile, kNotRecorded);
  return out;
}

// ---- State introspection.

nb::object parser_root_count(nb::handle state_arg) {
  const PyConstraintState& state = state_argument(state_arg);
  BorrowFlag::Shared borrow(state.borrow);
  return nb::int_(tooling::parser_root_count(*state.state));
}

nb::object parser_upper_node_count(nb::handle state_arg) {
  const PyConstraintState& state = state_argument(state_arg);
  BorrowFlag::Shared borrow(state.borrow);
  return nb::int_(tooling::parser_upper_node_count(*state.state));
}

nb::object parser_path_count(nb::handle state_arg, nb::handle limit_arg) {
  const PyConstraintState& state = state_argument(state_arg);
  const std::uint64_t limit = convert_argument("limit", [&] { return to_size(limit_arg); });
  BorrowFlag::Shared borrow(state.borrow);
  return nb::int_(tooling::parser_path_count(*state.state, limit));
}

nb::list int_list(const std::vector<std::uint32_t>& values) {
  nb::list out;
  for (const std::uint32_t value : values) out.append(value);
  return out;
}

nb::list debug_parser_stacks(nb::handle state_arg) {
  const PyConstraintState& state = state_argument(state_arg);
  BorrowFlag::Shared borrow(state.borrow);
  nb::list out;
  for (const auto& [tokenizer_state, stacks] : tooling::debug_parser_stacks(*state.state)) {
    nb::list listed;
    for (const auto& [stack, groups] : stacks) {
      nb::list disallowed;
      for (const auto& [parser_state, terminals] : groups) {
        disallowed.append(nb::make_tuple(parser_state, int_list(terminals)));
      }
      listed.append(nb::make_tuple(int_list(stack), disallowed));
    }
    out.append(nb::make_tuple(tokenizer_state, listed));
  }
  return out;
}

// ---- Allocator.

void collect_allocator(nb::handle force_arg) {
  const bool force = convert_argument("force", [&] { return to_flag(force_arg); });
  const long delay = allocator::purge_delay();
  // A negative delay switches purging off, and with it the collect's purge.
  if (delay < 0) allocator::set_purge_delay(0);
  allocator::collect(force);
  if (delay < 0) allocator::set_purge_delay(delay);
}

// Adds one function and appends its name to `__all__`.
template <typename F, typename... Extra>
void add(nb::module_& module, const char* name, F&& function, const Extra&... extra) {
  module.def(name, std::forward<F>(function), extra...);
  append_to_all(module, name);
}

}  // namespace

void add_internal_module(nb::module_ module) {
  PyObject* raw = PyModule_New("quenlor._quenlor._internal");
  if (raw == nullptr) throw nb::python_error();
  nb::module_ internal = nb::steal<nb::module_>(raw);
  register_parser_backend(internal);
  add(internal, "parser_backend", &parser_backend, nb::arg("constraint").none(),
      nb::sig("def parser_backend(constraint)"), "Tooling-only inspection of the stored parser representation.");
  add(internal, "compile_with_backend", &compile_with_backend, nb::arg("grammar").none(), nb::arg("vocab").none(),
      nb::kw_only(), nb::arg("end_tokens").none() = nb::none(), nb::arg("optimization").none() = nb::none(),
      nb::arg("parser_backend").none() = nb::none(),
      nb::sig("def compile_with_backend(grammar, vocab, *, end_tokens=None, optimization=None, parser_backend=None)"));
  add(internal, "link_with_backend", &link_with_backend, nb::arg("module").none(), nb::kw_only(),
      nb::arg("end_tokens").none() = nb::none(), nb::arg("optimization").none() = nb::none(),
      nb::arg("parser_backend").none() = nb::none(),
      nb::sig("def link_with_backend(module, *, end_tokens=None, optimization=None, parser_backend=None)"));
  register_parser_program(internal);
  internal.attr("__doc__") = "Unstable internal API for ZVK and repository tooling. No compatibility guarantees.";

  add(internal, "clear_stale_weights", [] { tooling::clear_stale_weights(); }, nb::sig("def clear_stale_weights()"));
  add(internal, "clear_weight_op_caches", [] { tooling::clear_weight_op_caches(); },
      nb::sig("def clear_weight_op_caches()"));
  add(internal, "clear_weight_caches",
      [] {
        tooling::clear_weight_op_caches();
        tooling::clear_stale_weights();
      },
      nb::sig("def clear_weight_caches()"));
  add(internal, "compiler_cache_stats", &compiler_cache_stats, nb::arg("vocab").none(),
      nb::sig("def compiler_cache_stats(vocab)"));
  add(internal, "prepare_vocab_for_compile", &prepare_vocab<&tooling::prepare_for_compile>, nb::arg("vocab").none(),
      nb::sig("def prepare_vocab_for_compile(vocab)"));
  add(internal, "prepare_vocab_for_dynamic_compile", &prepare_vocab<&tooling::prepare_for_dynamic_compile>,
      nb::arg("vocab").none(), nb::sig("def prepare_vocab_for_dynamic_compile(vocab)"));
  add(internal, "compile_grammar_def_json", &compile_grammar_def_json, nb::arg("grammar_def_json").none(),
      nb::arg("vocab").none(), nb::sig("def compile_grammar_def_json(grammar_def_json, vocab)"));
  add(internal, "dump_json_schema_grammar_qlor", &dump_json_schema_grammar_qlor, nb::arg("schema_json").none(),
      nb::sig("def dump_json_schema_grammar_qlor(schema_json)"));
  add(internal, "compose_compiled_subgrammars", &compose_compiled_subgrammars, nb::arg("parent").none(),
      nb::arg("subgrammars").none(), nb::arg("vocab").none(),
      nb::sig("def compose_compiled_subgrammars(parent, subgrammars, vocab)"));
  add(internal, "auto_json_schema_shape_counts", &shape_counts, nb::arg("schema").none(),
      nb::sig("def auto_json_schema_shape_counts(schema)"),
      "Return the exact source-shape counts used by Python AutoConstraint policy.\n\n"
      "The walk mirrors ZVK's two semantics-preserving JSON-Schema normalizations\n"
      "without allocating normalized copies: ignored legacy `$ref` siblings are\n"
      "omitted, and an empty `properties` object next to non-empty\n"
      "`patternProperties` is skipped.  Keeping this native avoids making the auto\n"
      "selector's build tail proportional to a Python object-tree traversal.");
  add_serialized<&tooling::compile_ebnf_serialized_profiled_with_end_tokens, true>(
      internal, "compile_ebnf_serialized_profiled", "ebnf_source");
  add_serialized<&tooling::compile_lark_serialized_profiled_with_end_tokens, true>(
      internal, "compile_lark_serialized_profiled", "lark_source");
  add_serialized<&tooling::compile_json_schema_serialized_profiled_with_end_tokens, true>(
      internal, "compile_json_schema_serialized_profiled", "schema");
  add_serialized<&tooling::compile_qlor_serialized_profiled_with_end_tokens, true>(
      internal, "compile_qlor_serialized_profiled", "qlor_source");
  add_serialized<&tooling::compile_ebnf_serialized_profiled_with_end_tokens, false>(
      internal, "compile_ebnf_serialized", "ebnf_source");
  add_serialized<&tooling::compile_lark_serialized_profiled_with_end_tokens, false>(
      internal, "compile_lark_serialized", "lark_source");
  add_serialized<&tooling::compile_json_schema_serialized_profiled_with_end_tokens, false>(
      internal, "compile_json_schema_serialized", "schema");
  add_serialized<&tooling::compile_qlor_serialized_profiled_with_end_tokens, false>(
      internal, "compile_qlor_serialized", "qlor_source");
  add(internal, "num_parser_states",
      [](nb::handle constraint_arg) {
        const PyConstraint& constraint = constraint_argument(constraint_arg);
        BorrowFlag::Shared borrow(constraint.borrow);
        return tooling::num_parser_states(*constraint.constraint);
      },
      nb::arg("constraint").none(), nb::sig("def num_parser_states(constraint)"));
  add(internal, "terminal_display_names", &terminal_display_names, nb::arg("constraint").none(),
      nb::sig("def terminal_display_names(constraint)"));
  add(internal, "terminal_display_name", &terminal_display_name, nb::arg("constraint").none(),
      nb::arg("terminal_id").none(), nb::sig("def terminal_display_name(constraint, terminal_id)"));
  add(internal, "fill_mask_timed_ns", &fill_mask_timed_ns, nb::arg("state").none(), nb::arg("bitmask").none(),
      nb::sig("def fill_mask_timed_ns(state, bitmask)"));
  add(internal, "fill_mask_profiled", &fill_mask_profiled, nb::arg("state").none(), nb::arg("bitmask").none(),
      nb::sig("def fill_mask_profiled(state, bitmask)"));
  add(internal, "commit_token_timed_ns", &commit_token_timed_ns, nb::arg("state").none(), nb::arg("token_id").none(),
      nb::sig("def commit_token_timed_ns(state, token_id)"));
  add(internal, "commit_token_profiled", &commit_token_profiled, nb::arg("state").none(), nb::arg("token_id").none(),
      nb::sig("def commit_token_profiled(state, token_id)"));
  add(internal, "parser_root_count", &parser_root_count, nb::arg("state").none(),
      nb::sig("def parser_root_count(state)"));
  add(internal, "parser_upper_node_count", &parser_upper_node_count, nb::arg("state").none(),
      nb::sig("def parser_upper_node_count(state)"));
  add(internal, "parser_path_count", &parser_path_count, nb::arg("state").none(), nb::arg("limit").none(),
      nb::sig("def parser_path_count(state, limit)"));
  add(internal, "debug_parser_stacks", &debug_parser_stacks, nb::arg("state").none(),
      nb::sig("def debug_parser_stacks(state)"));
  add(internal, "commit_token_per_advance", &commit_token_per_advance, nb::arg("state").none(),
      nb::arg("token_id").none(), nb::sig("def commit_token_per_advance(state, token_id)"));
  add(internal, "mimalloc_purge_delay", [] { return allocator::purge_delay(); },
      nb::sig("def mimalloc_purge_delay()"));
  add(internal, "mimalloc_purge_decommits", [] { return allocator::purge_decommits(); },
      nb::sig("def mimalloc_purge_decommits()"));
  add(internal, "private_heap_from_mimalloc", [] { return allocator::private_heap_from_mimalloc(); },
      nb::sig("def private_heap_from_mimalloc()"));
  add(internal, "collect_allocator", &collect_allocator, nb::arg("force").none() = nb::bool_(true),
      nb::sig("def collect_allocator(force=True)"));
  // A reading of the heap right after a drop would otherwise count the
  // constraints the background thread has not freed yet. The interpreter
  // lock is let go: the wait may last as long as that thread's free.
  add(internal, "wait_for_pending_frees", [] { allocator::wait_for_pending_frees(); },
      nb::call_guard<nb::gil_scoped_release>(), nb::sig("def wait_for_pending_frees()"));
  module.attr("_internal") = internal;
  append_to_all(module, "_internal");
}

}  // namespace quenlor::python
