// The recommended API's small value classes: exact tokens and the option
// enumerations, plus the assembly of BuildOptions from Python values.
#include <nanobind/stl/string.h>

#include <array>
#include <string>

#include "classes.h"

namespace quenlor::python {
namespace {

template <typename Record, std::size_t N>
struct EnumSpec {
  const char* class_name;
  const char* doc;
  std::array<const char*, N> members;
};

// Equality against a member of the same class or anything with an integer
// index; everything else is NotImplemented, so Python falls back to
// identity. No ordering and no hash: members are not dictionary keys.
template <typename Record>
nb::object compare(const Record& self, nb::handle other, int op) {
  if (op != Py_EQ && op != Py_NE) return nb::borrow(Py_NotImplemented);
  long long value;
  if (nb::isinstance<Record>(other)) {
    value = nb::cast<const Record&>(other).value;
  } else {
    PyObject* index = PyNumber_Index(other.ptr());
    if (index == nullptr) {
      PyErr_Clear();
      return nb::borrow(Py_NotImplemented);
    }
    value = PyLong_AsSsize_t(index);
    Py_DECREF(index);
    if (value == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return nb::borrow(Py_NotImplemented);
    }
  }
  const bool equal = value == static_cast<long long>(self.value);
  return nb::bool_(op == Py_EQ ? equal : !equal);
}

PyType_Slot enum_slots[] = {
    {Py_tp_new, nullptr},  // filled from no_constructor_slots
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {0, nullptr},
};

template <typename Record, std::size_t N>
void register_enum(nb::module_ module, const char* qualifier, const EnumSpec<Record, N>& spec) {
  enum_slots[0] = no_constructor_slots[0];
  nb::class_<Record> cls(module, spec.class_name, nb::is_final(), nb::type_slots(enum_slots), spec.doc);
  const std::string class_name = spec.class_name;
  cls.def("__int__", [](const Record& self) { return static_cast<int>(self.value); });
  cls.def("__repr__", [class_name, members = spec.members](const Record& self) {
    return class_name + "." + members[self.value];
  });
  cls.def("__eq__", [](const Record& self, nb::handle other) { return compare(self, other, Py_EQ); });
  cls.def("__ne__", [](const Record& self, nb::handle other) { return compare(self, other, Py_NE); });
  for (const auto op : {"__lt__", "__le__", "__gt__", "__ge__"}) {
    cls.def(op, [](const Record&, nb::handle) { return nb::borrow(Py_NotImplemented); });
  }
  cls.attr("__module__") = qualifier;
  for (std::uint8_t value = 0; value < N; ++value) {
    cls.attr(spec.members[value]) = nb::cast(Record{value});
  }
  append_to_all(module, spec.class_name);
}

template <typename Record>
std::uint8_t enum_value(const char* argument, nb::handle value, std::uint8_t fallback) {
  if (value.is_none()) return fallback;
  return convert_argument(argument, [&] {
    if (!nb::isinstance<Record>(value)) {
      throw nb::type_error(("'" + std::string(Py_TYPE(value.ptr())->tp_name) + "' object is not an option member").c_str());
    }
    return nb::cast<const Record&>(value).value;
  });
}

}  // namespace

void register_exact_tokens(nb::module_ module) {
  nb::class_<PyExactToken>(module, "ExactToken", nb::is_final(), nb::type_slots(no_constructor_slots),
                           "One exact model token, retaining its complete vocabulary identity.")
      .def_prop_ro("id", [](const PyExactToken& self) {
        BorrowFlag::Shared borrow(self.borrow);
        return self.token.id();
      })
      .attr("__module__") = "quenlor";
  append_to_all(module, "ExactToken");

  nb::class_<PyExactTokens>(module, "ExactTokens", nb::is_final(), nb::type_slots(no_constructor_slots),
                            "A nonempty set of exact model tokens, retaining its vocabulary identity.")
      .def_prop_ro("ids", [](const PyExactTokens& self) {
        BorrowFlag::Shared borrow(self.borrow);
        nb::list ids;
        for (auto id : self.tokens.ids()) ids.append(id);
        return ids;
      })
      .attr("__module__") = "quenlor";
  append_to_all(module, "ExactTokens");
}

void register_option_enums(nb::module_ module) {
  register_enum<PyOptimization, 4>(
      module, "quenlor",
      {"Optimization",
       "Preferred compilation/runtime trade-off; accepted-language semantics are unchanged.",
       {"AUTO", "FAST_BUILD", "BALANCED", "FAST_RUNTIME"}});
  register_enum<PyBoundaryTriggerDetail, 3>(
      module, "quenlor",
      {"BoundaryTriggerDetail", "Optional boundary-query metadata, built before compile or link returns.",
       {"NONE", "TOKENS", "EXACT"}});
}

void register_parser_backend(nb::module_ module) {
  register_enum<PyParserBackend, 2>(
      module, "quenlor._internal",
      {"ParserBackend", "Parser execution and storage backend, independent of mask optimization.",
       {"LR_TABLE", "TEMPLATE_DFA"}});
}

BuildOptions options(nb::handle end_tokens, nb::handle optimization, nb::handle backend) {
  BuildOptions result;
  result.optimization = static_cast<Optimization>(enum_value<PyOptimization>("optimization", optimization, 0));
  const auto backend_value =
      static_cast<ParserBackend>(enum_value<PyParserBackend>("parser_backend", backend, 1));
  if (!end_tokens.is_none()) {
    result.end_tokens = convert_argument("end_tokens", [&] { return to_token_ids(end_tokens); });
  }
  try {
    return BuildOptions::with_parser_backend(std::move(result), backend_value);
  } catch (const UsageError& e) {
    // A forbidden backend is a caller's breach of the tooling contract, not
    // a compile failure: it surfaces as the panic exception.
    throw PanicError(e.what());
  }
}

}  // namespace quenlor::python
