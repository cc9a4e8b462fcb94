// The `_internal` submodule: unstable tooling entry points. It is reachable
// only as an attribute of the extension module, never through sys.modules.
#include "classes.h"

namespace quenlor::python {

void add_internal_module(nb::module_ module) {
  PyObject* raw = PyModule_New("quenlor._quenlor._internal");
  if (raw == nullptr) throw nb::python_error();
  nb::module_ internal = nb::steal<nb::module_>(raw);
  register_parser_backend(internal);
  internal.attr("__doc__") = "Unstable internal API for ZVK and repository tooling. No compatibility guarantees.";
  module.attr("_internal") = internal;
  append_to_all(module, "_internal");
}

}  // namespace quenlor::python
