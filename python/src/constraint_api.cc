// The Python `Constraint` and `ConstraintState`: a compiled constraint and
// one sequence's parse state over it.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "classes.h"
#include "state_methods.h"
#include "runtime/constraint/token_queries.h"
#include "state_mask.h"

namespace quenlor::python {
namespace {

runtime::ConstraintState start_state(const std::shared_ptr<const runtime::Constraint>& constraint) {
  if (constraint->runtime_backend == runtime::ConstraintRuntimeBackend::Dynamic) {
    return runtime::start_dynamic(constraint);
  }
  return runtime::start(constraint);
}

nb::object start(const PyConstraint& self) {
  BorrowFlag::Shared borrow(self.borrow);
  auto state = std::make_unique<runtime::ConstraintState>(start_state(self.constraint));
  return nb::cast(PyConstraintState{self.constraint, std::move(state), self.max_token_id, {}});
}

nb::object clone(const PyConstraintState& self) {
  BorrowFlag::Shared borrow(self.borrow);
  auto state = std::make_unique<runtime::ConstraintState>(self.state->clone());
  return nb::cast(PyConstraintState{self.constraint, std::move(state), self.max_token_id, {}});
}

nb::object mask(const PyConstraintState& self, nb::handle size_arg) {
  BorrowFlag::Shared borrow(self.borrow);
  std::optional<std::uint64_t> size;
  if (!size_arg.is_none()) size = convert_argument("size", [&] { return to_size(size_arg); });
  const std::uint64_t bits = resolved_mask_size(self.max_token_id, size);
  std::vector<std::uint32_t> words = zeroed_mask_words(bits);
  run_state_query([&] {
    if (std::optional<Error> failure = fill_state_mask(*self.state, words)) throw ApiError(std::move(*failure));
  });
  return words_to_bool_array(words, bits);
}

void fill_mask(const PyConstraintState& self, nb::handle bitmask) {
  BorrowFlag::Shared borrow(self.borrow);
  MaskBuffer buffer(bitmask);
  const std::size_t need = runtime::mask_len(self.state->constraint());
  if (buffer.words().size() < need) {
    throw nb::value_error(("mask needs at least " + std::to_string(need) + " packed words").c_str());
  }
  run_state_query([&] {
    if (std::optional<Error> failure = fill_state_mask(*self.state, buffer.words())) {
      throw ApiError(std::move(*failure));
    }
  });
}

void commit_token(PyConstraintState& self, nb::handle token) {
  BorrowFlag::Exclusive borrow(self.borrow);
  const std::uint32_t id = convert_argument("token_id", [&] { return to_token_id(token); });
  if (std::optional<Error> failure = self.state->commit_token(id)) throw ApiError(std::move(*failure));
}

void commit_bytes(PyConstraintState& self, nb::handle data) {
  BorrowFlag::Exclusive borrow(self.borrow);
  const std::string bytes = convert_argument("data", [&] { return to_bytes(data); });
  if (std::optional<Error> failure = self.state->commit_bytes(std::string_view(bytes))) {
    throw ApiError(std::move(*failure));
  }
}

}  // namespace

nb::object wrap_constraint(runtime::Constraint constraint) {
  const std::uint32_t max_token_id = runtime::max_original_token_id(constraint).value_or(0);
  auto handle = std::make_shared<const runtime::Constraint>(std::move(constraint));
  return nb::cast(PyConstraint{std::move(handle), max_token_id, {}});
}

void register_constraint(nb::module_ module) {
  nb::class_<PyConstraint>(module, "Constraint", nb::is_final(), nb::type_slots(no_constructor_slots),
                           "Compiled grammar constraint. Immutable, thread-safe.")
      .def("start", &start, nb::sig("def start(self)"))
      .def(
          "mask_len",
          [](const PyConstraint& self) {
            BorrowFlag::Shared borrow(self.borrow);
            return runtime::mask_len(*self.constraint);
          },
          nb::sig("def mask_len(self)"))
      .attr("__module__") = "quenlor";
  append_to_all(module, "Constraint");

  auto state = nb::class_<PyConstraintState>(module, "ConstraintState", nb::is_final(),
                                             nb::type_slots(no_constructor_slots), "Mutable per-sequence parse state.");
  state.def("clone", &clone, nb::sig("def clone(self)"),
           "Copy this sequence's exact parser state without sharing mutable state.")
      .def("mask", &mask, nb::arg("size").none() = nb::none(), nb::sig("def mask(self, size=None)"))
      .def("fill_mask", &fill_mask, nb::arg("bitmask").none(), nb::sig("def fill_mask(self, bitmask)"))
      .def("commit_token", &commit_token, nb::arg("token_id").none(), nb::sig("def commit_token(self, token_id)"))
      .def("commit_bytes", &commit_bytes, nb::arg("data").none(), nb::sig("def commit_bytes(self, data)"));
  def_state_queries<PyConstraintState>(state);
  state.attr("__module__") = "quenlor";
  append_to_all(module, "ConstraintState");
}

}  // namespace quenlor::python
