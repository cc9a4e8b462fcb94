// The Python `UnlinkedConstraint`: compiled machinery with open slots. Bind
// fills a slot and returns a new object; link, save and load run with the
// interpreter lock released. Only argument conversion lives here.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "classes.h"
#include "quenlor/unlinked.h"

namespace quenlor::python {
namespace {

nb::object wrap(UnlinkedConstraint value) {
  return nb::cast(PyUnlinkedConstraint{std::make_shared<const UnlinkedConstraint>(std::move(value)), {}});
}

nb::object bind(const PyUnlinkedConstraint& self, nb::handle name_arg, nb::handle value) {
  std::string name = convert_argument("name", [&] { return to_text(name_arg); });
  std::optional<SlotValue> slot;
  std::optional<BorrowFlag::Shared> value_borrow;
  if (nb::isinstance<PyConstraint>(value)) {
    const PyConstraint& constraint = nb::cast<const PyConstraint&>(value);
    value_borrow.emplace(constraint.borrow);
    slot.emplace(constraint.constraint);
  } else if (nb::isinstance<PyExactToken>(value)) {
    slot.emplace(nb::cast<const PyExactToken&>(value).token);
  } else if (nb::isinstance<PyExactTokens>(value)) {
    slot.emplace(nb::cast<const PyExactTokens&>(value).tokens);
  } else {
    throw nb::type_error("UnlinkedConstraint.bind accepts Constraint, ExactToken, or ExactTokens");
  }
  BorrowFlag::Shared borrow(self.borrow);
  std::shared_ptr<const UnlinkedConstraint> receiver = self.value;
  Result<UnlinkedConstraint> bound = without_gil([&] { return receiver->bind_value(name, std::move(*slot)); });
  return wrap(unwrap(std::move(bound)));
}

nb::object link(const PyUnlinkedConstraint& self, nb::handle end_tokens, nb::handle optimization,
                nb::handle boundary_trigger) {
  BuildOptions build = options(end_tokens, optimization, nb::none());
  build.boundary_trigger = boundary_trigger_byte(boundary_trigger);
  return link_unlinked(self, std::move(build));
}

nb::bytes save(const PyUnlinkedConstraint& self) {
  BorrowFlag::Shared borrow(self.borrow);
  std::shared_ptr<const UnlinkedConstraint> value = self.value;
  Result<std::vector<std::uint8_t>> saved = without_gil([&] { return value->save(); });
  const std::vector<std::uint8_t> bytes = unwrap(std::move(saved));
  return nb::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

nb::object load(nb::handle data, nb::handle vocab_arg) {
  std::vector<std::uint8_t> bytes = load_bytes_argument(data);
  std::optional<Vocab> vocab = optional_vocab_argument(vocab_arg);
  Result<UnlinkedConstraint> loaded = without_gil([&] {
    return vocab ? UnlinkedConstraint::load_with_vocab(std::move(bytes), *vocab)
                 : UnlinkedConstraint::load(std::move(bytes));
  });
  return wrap(unwrap(std::move(loaded)));
}

}  // namespace

nb::object link_unlinked(const PyUnlinkedConstraint& unlinked, BuildOptions build) {
  BorrowFlag::Shared borrow(unlinked.borrow);
  std::shared_ptr<const UnlinkedConstraint> value = unlinked.value;
  Result<std::shared_ptr<const runtime::Constraint>> linked =
      without_gil([&] { return link_shared(*value, std::move(build)); });
  return wrap_constraint(unwrap(std::move(linked)));
}

void register_unlinked_constraint(nb::module_ module) {
  nb::class_<PyUnlinkedConstraint>(module, "UnlinkedConstraint", nb::is_final(), nb::type_slots(no_constructor_slots),
                                   "Immutable vocabulary-specific compiled constraint in pre-link form.")
      .def("bind", &bind, nb::arg("name").none(), nb::arg("value").none(), nb::sig("def bind(self, name, value)"),
           "Bind a compiled Constraint child or exact-token value, returning a new value.")
      .def("link", &link, nb::kw_only(), nb::arg("end_tokens").none() = nb::none(),
           nb::arg("optimization").none() = nb::none(), nb::arg("boundary_trigger").none() = nb::none(),
           nb::sig("def link(self, *, end_tokens=None, optimization=None, boundary_trigger=None)"),
           "Produce a runnable root. Every required slot must already be bound.")
      .def("save", &save, nb::sig("def save(self)"), "Serialize compiled machinery and its open-slot manifest as bytes.")
      .def_static("load", &load, nb::arg("data").none(), nb::arg("vocab").none() = nb::none(),
                  nb::sig("def load(data, vocab=None)"),
                  "Load an unlinked constraint, retaining open slots and exact vocabulary identity.")
      .attr("__module__") = "quenlor";
  append_to_all(module, "UnlinkedConstraint");
}

}  // namespace quenlor::python
