// The Python `Constraint` and `ConstraintState`: a compiled constraint and
// one sequence's parse state over it.
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "classes.h"
#include "quenlor/constraint.h"
#include "quenlor/state.h"
#include "state_methods.h"

namespace quenlor::python {
namespace {

nb::object start(const PyConstraint& self) {
  BorrowFlag::Shared borrow(self.borrow);
  return nb::cast(PyConstraintState{self.constraint, quenlor::start(self.constraint), self.max_token_id, {}});
}

nb::object clone(const PyConstraintState& self) {
  BorrowFlag::Shared borrow(self.borrow);
  return nb::cast(PyConstraintState{self.constraint, quenlor::clone(*self.state), self.max_token_id, {}});
}

nb::bytes save(const PyConstraint& self, nb::handle external_arg) {
  BorrowFlag::Shared borrow(self.borrow);
  const bool external = convert_argument("external_vocab", [&] { return to_flag(external_arg); });
  const std::vector<std::uint8_t> bytes =
      unwrap(without_gil([&] { return save_constraint(*self.constraint, external); }));
  return nb::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

nb::object load(nb::handle data, nb::handle vocab_arg) {
  std::vector<std::uint8_t> bytes = load_bytes_argument(data);
  std::optional<Vocab> vocab = optional_vocab_argument(vocab_arg);
  Result<std::shared_ptr<const runtime::Constraint>> loaded =
      without_gil([&] { return load_constraint(std::move(bytes), vocab ? &*vocab : nullptr); });
  return wrap_constraint(unwrap(std::move(loaded)));
}

constexpr const char* kSaveDoc =
    "Serialize the compiled body and final termination policy as bytes.\n\n"
    "external_vocab=False embeds the vocabulary. With external_vocab=True,\n"
    "loading requires the exact same vocabulary mapping, not just its size.";

}  // namespace

std::vector<std::uint8_t> load_bytes_argument(nb::handle data) {
  // One copy straight from the bytes object: a saved 131k vocabulary is
  // tens of megabytes.
  if (!PyBytes_Check(data.ptr())) (void)convert_argument("data", [&] { return to_bytes(data); });
  const auto* at = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data.ptr()));
  return std::vector<std::uint8_t>(at, at + PyBytes_GET_SIZE(data.ptr()));
}

std::optional<Vocab> optional_vocab_argument(nb::handle vocab_arg) {
  if (vocab_arg.is_none()) return std::nullopt;
  const PyVocab& held = to_vocab(vocab_arg);
  BorrowFlag::Shared borrow(held.borrow);
  return held.vocab;
}

nb::object wrap_constraint(std::shared_ptr<const runtime::Constraint> constraint) {
  const std::uint32_t max_token_id = max_original_token_id(*constraint).value_or(0);
  return nb::cast(PyConstraint{std::move(constraint), max_token_id, {}});
}

void register_constraint(nb::module_ module) {
  nb::class_<PyConstraint>(module, "Constraint", nb::is_final(), nb::type_slots(no_constructor_slots),
                           "Compiled grammar constraint. Immutable, thread-safe.")
      .def("save", &save, nb::kw_only(), nb::arg("external_vocab").none() = false,
           nb::sig("def save(self, *, external_vocab=False)"), kSaveDoc)
      .def_static("load", &load, nb::arg("data").none(), nb::arg("vocab").none() = nb::none(),
                  nb::sig("def load(data, vocab=None)"))
      .def("start", &start, nb::sig("def start(self)"))
      .def(
          "mask_len",
          [](const PyConstraint& self) {
            BorrowFlag::Shared borrow(self.borrow);
            return mask_len(*self.constraint);
          },
          nb::sig("def mask_len(self)"))
      .attr("__module__") = "quenlor";
  append_to_all(module, "Constraint");

  auto state = nb::class_<PyConstraintState>(module, "ConstraintState", nb::is_final(),
                                             nb::type_slots(no_constructor_slots), "Mutable per-sequence parse state.");
  state.def("clone", &clone, nb::sig("def clone(self)"),
           "Copy this sequence's exact parser state without sharing mutable state.")
      .def("mask", &state_mask<PyConstraintState>, nb::arg("size").none() = nb::none(),
           nb::sig("def mask(self, size=None)"))
      .def("fill_mask", &state_fill_mask<PyConstraintState>, nb::arg("bitmask").none(),
           nb::sig("def fill_mask(self, bitmask)"))
      .def("commit_token", &state_commit_token<PyConstraintState>, nb::arg("token_id").none(),
           nb::sig("def commit_token(self, token_id)"))
      .def("commit_bytes", &state_commit_bytes<PyConstraintState>, nb::arg("data").none(),
           nb::sig("def commit_bytes(self, data)"));
  def_state_queries<PyConstraintState>(state);
  state.attr("__module__") = "quenlor";
  append_to_all(module, "ConstraintState");
}

}  // namespace quenlor::python
