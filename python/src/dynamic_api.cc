// The Python `DynamicConstraint` and `DynamicConstraintState`: a union of
// compiled alternatives served by the dynamic engine, and one sequence's
// state over it. Every entry holds the interpreter lock throughout.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "classes.h"
#include "quenlor/constraint.h"
#include "quenlor/dynamic_transfer.h"
#include "quenlor/grammar.h"
#include "quenlor/state.h"
#include "quenlor/tooling.h"
#include "state_methods.h"

namespace quenlor::python {
namespace {

nb::object wrap_dynamic(Result<std::shared_ptr<const runtime::DynamicConstraint>> compiled) {
  std::shared_ptr<const runtime::DynamicConstraint> constraint = unwrap(std::move(compiled));
  const std::uint32_t max_token_id = max_original_token_id(*constraint).value_or(0);
  return nb::cast(PyDynamicConstraint{std::move(constraint), max_token_id, {}});
}

bool partition_flag(nb::handle value) {
  return convert_argument("vocab_partition", [&] { return to_flag(value); });
}

nb::object from_text(GrammarSourceKind kind, const char* source_name, nb::handle source_arg, nb::handle vocab_arg,
                     nb::handle partition_arg) {
  const std::string source = convert_argument(source_name, [&] { return to_text(source_arg); });
  const PyVocab& vocab = convert_argument("vocab", [&]() -> const PyVocab& { return to_vocab(vocab_arg); });
  BorrowFlag::Shared vocab_borrow(vocab.borrow);
  const bool partition = partition_flag(partition_arg);
  const Grammar grammar(kind, source);
  return wrap_dynamic(partition ? compile_dynamic_with_vocab_partition_shared(grammar, vocab.vocab)
                                : compile_dynamic_shared(grammar, vocab.vocab));
}

// The ids one binding value stands for: a token id, or a non-str sequence of
// token ids; nothing otherwise.
std::optional<std::vector<std::uint32_t>> binding_ids(nb::handle value) {
  try {
    return std::vector<std::uint32_t>{to_token_id(value)};
  } catch (nb::python_error&) {
  } catch (nb::builtin_exception&) {
  }
  if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr())) return std::nullopt;
  try {
    return to_token_ids(value);
  } catch (nb::python_error&) {
  } catch (nb::builtin_exception&) {
  }
  return std::nullopt;
}

nb::object from_qlor_grammar(nb::handle source_arg, nb::handle vocab_arg, nb::handle subgrammars_arg,
                             nb::handle bindings_arg, nb::handle partition_arg) {
  const std::string source = convert_argument("qlor_source", [&] { return to_text(source_arg); });
  const PyVocab& vocab = convert_argument("vocab", [&]() -> const PyVocab& { return to_vocab(vocab_arg); });
  BorrowFlag::Shared vocab_borrow(vocab.borrow);
  // Keys are sorted so that compiled grammars bind in ascending name order.
  std::map<std::string, std::shared_ptr<const runtime::Constraint>> subgrammars;
  if (!subgrammars_arg.is_none()) {
    convert_argument("subgrammars", [&] {
      nb::dict dict = to_dict(subgrammars_arg);
      for (auto [key, value] : dict) {
        if (!PyUnicode_Check(key.ptr()) || !nb::isinstance<PyConstraint>(value)) {
          throw nb::type_error("expected a dict from str to Constraint");
        }
        subgrammars.emplace(to_text(key), nb::cast<const PyConstraint&>(value).constraint);
      }
      return 0;
    });
  }
  std::optional<nb::dict> bindings;
  if (!bindings_arg.is_none()) bindings = convert_argument("bindings", [&] { return to_dict(bindings_arg); });
  const bool partition = partition_flag(partition_arg);

  if (partition) {
    if (bindings.has_value() || !subgrammars.empty()) {
      throw nb::value_error(
          "vocab_partition=True is not yet supported together with QLOR subgrammars or token bindings");
    }
    return wrap_dynamic(
        compile_dynamic_with_vocab_partition_shared(Grammar(GrammarSourceKind::Qlor, source), vocab.vocab));
  }

  ConstraintSpecBuilder builder = unwrap(ConstraintSpec::builder(Grammar(GrammarSourceKind::Qlor, source), vocab.vocab));
  std::vector<std::pair<std::string, std::vector<std::uint32_t>>> token_bindings;
  if (bindings.has_value()) {
    for (auto [key, value] : *bindings) {
      if (!PyUnicode_Check(key.ptr())) throw nb::value_error("external terminal binding names must be strings");
      std::string name = to_text(key);
      std::optional<std::vector<std::uint32_t>> ids = binding_ids(value);
      if (!ids.has_value()) {
        throw nb::value_error(
            ("binding " + debug_quote(name) + " must be a non-negative token ID or an iterable of token IDs").c_str());
      }
      token_bindings.emplace_back(std::move(name), std::move(*ids));
    }
  }
  for (auto& [name, ids] : token_bindings) builder = unwrap(std::move(builder).bind_token(name, std::move(ids)));
  for (auto& [name, constraint] : subgrammars) builder = unwrap(std::move(builder).bind_grammar(name, constraint));
  const ConstraintSpec spec = unwrap(std::move(builder).build());
  return wrap_dynamic(compile_dynamic_shared(spec));
}

nb::object start(const PyDynamicConstraint& self) {
  BorrowFlag::Shared borrow(self.borrow);
  return nb::cast(
      PyDynamicConstraintState{self.constraint, quenlor::start(*self.constraint), self.max_token_id, {}});
}

std::uint64_t fill_mask_timed_ns(const PyDynamicConstraintState& self, nb::handle bitmask) {
  BorrowFlag::Shared borrow(self.borrow);
  MaskBuffer buffer(bitmask);
  const auto begin = std::chrono::steady_clock::now();
  fill_caller_mask(*self.state, *self.constraint, buffer.words());
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

// The commit record keys a dynamic profile reports, in order.
constexpr const char* kDynamicProfileKeys[] = {
    "total_ns", "scan_ns", "prune_ns", "queue_ns", "fuse_ns", "initial_exec_ns", "exec_ns", "queue_exec_ns",
    "queue_match_ns", "queue_enqueue_ns", "queue_bookkeeping_ns", "advance_ns", "advance_may_check_ns",
    "advance_core_ns", "advance_future_disallow_ns", "actionable_ns", "may_advance_ns", "n_tokenizer_states",
    "n_queue_entries", "n_advances", "fast_path_total_ns", "fast_path_tokenizer_exec_ns", "fast_path_match_scan_ns",
    "fast_path_end_state_check_ns", "fast_path_prune_ns", "fast_path_advance_ns", "fast_path_future_disallow_ns",
    "fast_path_fuse_ns", "fast_path_state_update_ns", "failed_fast_path_probe_ns", "linear_fast_path_total_ns",
    "linear_fast_path_exec_ns", "linear_fast_path_match_scan_ns", "linear_fast_path_end_state_check_ns",
    "linear_fast_path_advance_ns", "linear_fast_path_fuse_ns"};

nb::dict commit_token_profiled(PyDynamicConstraintState& self, nb::handle token_arg) {
  BorrowFlag::Exclusive borrow(self.borrow);
  const std::uint32_t id = convert_argument("token_id", [&] { return to_token_id(token_arg); });
  Expected<tooling::CommitProfile, std::string> profile = tooling::commit_token_profiled(*self.state, id);
  if (!profile) throw nb::value_error(std::move(profile).error().c_str());
  const std::span<const char* const> names = tooling::commit_profile_names();
  nb::dict out;
  for (const char* key : kDynamicProfileKeys) {
    const auto at = std::find_if(names.begin(), names.end(), [&](const char* name) { return std::strcmp(name, key) == 0; });
    out[key] = (*profile)[static_cast<std::size_t>(at - names.begin())];
  }
  return out;
}

nb::bytes save(const PyDynamicConstraint& self) {
  BorrowFlag::Shared borrow(self.borrow);
  const std::vector<std::uint8_t> bytes = unwrap(save_dynamic_constraint(*self.constraint));
  return nb::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

nb::object load(nb::handle data_arg, nb::handle vocab_arg) {
  if (!PyBytes_Check(data_arg.ptr())) {
    convert_argument("data", [&] { return to_bytes(data_arg); });
  }
  const PyVocab& vocab = convert_argument("vocab", [&]() -> const PyVocab& { return to_vocab(vocab_arg); });
  BorrowFlag::Shared vocab_borrow(vocab.borrow);
  // Read in place: the loader makes the one copy it keeps.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data_arg.ptr())),
                                            static_cast<std::size_t>(PyBytes_GET_SIZE(data_arg.ptr())));
  return wrap_dynamic(load_dynamic_constraint(bytes, vocab.vocab));
}

}  // namespace

void register_dynamic_constraint(nb::module_ module) {
  nb::class_<PyDynamicConstraint>(module, "DynamicConstraint", nb::is_final(), nb::type_slots(no_constructor_slots))
      .def_static(
          "from_json_schema",
          [](nb::handle schema, nb::handle vocab, nb::handle partition) {
            return from_text(GrammarSourceKind::JsonSchema, "schema", schema, vocab, partition);
          },
          nb::arg("schema").none(), nb::arg("vocab").none(), nb::arg("vocab_partition").none() = false,
          nb::sig("def from_json_schema(schema, vocab, vocab_partition=False)"))
      .def_static(
          "from_lark",
          [](nb::handle source, nb::handle vocab, nb::handle partition) {
            return from_text(GrammarSourceKind::Lark, "lark_source", source, vocab, partition);
          },
          nb::arg("lark_source").none(), nb::arg("vocab").none(), nb::arg("vocab_partition").none() = false,
          nb::sig("def from_lark(lark_source, vocab, vocab_partition=False)"))
      .def_static("from_qlor_grammar", &from_qlor_grammar, nb::arg("qlor_source").none(), nb::arg("vocab").none(),
                  nb::arg("subgrammars").none() = nb::none(), nb::arg("bindings").none() = nb::none(),
                  nb::arg("vocab_partition").none() = false,
                  nb::sig("def from_qlor_grammar(qlor_source, vocab, subgrammars=None, bindings=None, "
                          "vocab_partition=False)"))
      .def_static(
          "from_ebnf",
          [](nb::handle source, nb::handle vocab, nb::handle partition) {
            return from_text(GrammarSourceKind::Ebnf, "ebnf_source", source, vocab, partition);
          },
          nb::arg("ebnf_source").none(), nb::arg("vocab").none(), nb::arg("vocab_partition").none() = false,
          nb::sig("def from_ebnf(ebnf_source, vocab, vocab_partition=False)"))
      .def_static("load", &load, nb::arg("data").none(), nb::arg("vocab").none(), nb::sig("def load(data, vocab)"))
      .def("save", &save, nb::sig("def save(self)"))
      .def(
          "mask_len",
          [](const PyDynamicConstraint& self) {
            BorrowFlag::Shared borrow(self.borrow);
            return mask_len(*self.constraint);
          },
          nb::sig("def mask_len(self)"))
      .def("start", &start, nb::sig("def start(self)"))
      .attr("__module__") = "quenlor";

  auto state = nb::class_<PyDynamicConstraintState>(module, "DynamicConstraintState", nb::is_final(),
                                                    nb::type_slots(no_constructor_slots));
  state
      .def("commit_bytes", &state_commit_bytes<PyDynamicConstraintState>, nb::arg("data").none(),
           nb::sig("def commit_bytes(self, data)"))
      .def("commit_token", &state_commit_token<PyDynamicConstraintState>, nb::arg("token_id").none(),
           nb::sig("def commit_token(self, token_id)"))
      .def("commit_token_profiled", &commit_token_profiled, nb::arg("token_id").none(),
           nb::sig("def commit_token_profiled(self, token_id)"),
           "Diagnostic commit profile for the common single-alternative dynamic\n"
           "constraint. This mirrors ConstraintState.commit_token_profiled so ZVK's\n"
           "step profiler can inspect O1/O2 commit tails directly.")
      .def("fill_mask", &state_fill_mask<PyDynamicConstraintState>, nb::arg("bitmask").none(),
           nb::sig("def fill_mask(self, bitmask)"))
      .def("fill_mask_timed_ns", &fill_mask_timed_ns, nb::arg("bitmask").none(),
           nb::sig("def fill_mask_timed_ns(self, bitmask)"))
      .def("mask", &state_mask<PyDynamicConstraintState>, nb::arg("size").none() = nb::none(),
           nb::sig("def mask(self, size=None)"));
  def_state_queries<PyDynamicConstraintState>(state);
  state.attr("__module__") = "quenlor";
}

}  // namespace quenlor::python
