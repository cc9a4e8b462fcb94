// Module start-up of quenlor._quenlor.
//
// The module is created once per process and handed out again on every later
// import, so re-importing yields the identical object and the start-up
// sequence runs once: allocator option, NumPy binding, class registration in
// a fixed order, the `_internal` submodule, and the fixed `__all__`. Type
// objects and other statics are process-wide, so a sub-interpreter is
// refused.
#include "classes.h"
#include "quenlor/allocator.h"
#include "quenlor/constraint.h"
#include "quenlor/fork_safe/start_up.h"
#include "quenlor/invariant/memory_reserve.h"

namespace quenlor::python {
namespace {

PyObject* g_module = nullptr;
PyInterpreterState* g_interpreter = nullptr;
// nanobind anchors its per-domain state in a capsule in the module dict; it
// is moved here so that the module namespace holds only our names.
PyObject* g_nanobind_anchor = nullptr;

// Memory the allocator purges is reset rather than decommitted, unless the
// user configured the option through mimalloc's own variables (presence) or
// the mimalloc series would then not purge at all; and the C library's
// allocator gives freed memory back past a fixed bound.
void configure_allocator() {
  allocator::bound_heap_retention();
  // Dropped constraints are freed off the dropping thread until the
  // interpreter starts exiting; the stop runs before its teardown. It is
  // registered first: an import that fails there leaves no frees running
  // that nothing would stop.
  nb::module_::import_("atexit").attr("register")(nb::cpp_function([] { allocator::stop_background_frees(); }));
  allocator::start_background_frees();
  if (allocator::purge_decommits_configured() || !allocator::purge_resets_when_not_decommitting()) return;
  allocator::set_purge_decommits(false);
}

// Binds NumPy now, and takes and releases a mask borrow on an empty array,
// so that the first mask call pays nothing and a missing NumPy fails the
// import rather than the first mask.
void warm_numpy() {
  bind_numpy();
  nb::module_ numpy = nb::module_::import_("numpy");
  nb::object empty = numpy.attr("zeros")(0, numpy.attr("int32"));
  MaskBuffer borrow(empty);
}

void start_up(nb::module_ module) {
  // While address space is there: a limit set later must not stop the main
  // thread's stack from growing into a compile's deepest frames.
  quenlor::memory::reserve_main_thread_stack();
  configure_allocator();
  // Allocation failures then surface at safe points, never inside a hash
  // table's growth, and come back as MemoryError.
  quenlor::memory::install_reserve_handler();
  install_error_mapping();
  warm_numpy();
  quenlor::fit_threads_to_capacity();
  quenlor::warm_ti_pool();
  register_grammar(module);
  register_unlinked_constraint(module);
  register_exact_tokens(module);
  register_option_enums(module);
  register_vocab(module);
  register_vocab_partition(module);
  register_constraint(module);
  register_dynamic_constraint(module);
  add_internal_module(module);
  // The fixed export list, less the classes not built yet: `import *` must
  // find every name it lists.
  nb::list all;
  for (const char* name : {"Grammar", "UnlinkedConstraint", "ExactToken", "ExactTokens", "Optimization",
                           "BoundaryTriggerDetail", "Vocab", "Constraint", "ConstraintState", "_internal"}) {
    if (nb::hasattr(module, name)) all.append(nb::str(name));
  }
  module.attr("__all__") = all;
}

PyObject* create(PyObject* spec, PyModuleDef*) {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  if (g_module != nullptr) {
    if (interpreter != g_interpreter) {
      PyErr_SetString(PyExc_ImportError,
                      "quenlor._quenlor cannot be loaded in a second interpreter: its types are process-wide");
      return nullptr;
    }
    return Py_NewRef(g_module);
  }
  if (interpreter != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError, "quenlor._quenlor can only be loaded in the main interpreter");
    return nullptr;
  }
  if (const char* failure = quenlor::fork_safe::start_up_failure(); failure != nullptr) {
    PyErr_SetString(PyExc_ImportError, failure);
    return nullptr;
  }
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (name == nullptr) return nullptr;
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  return module;
}

int exec(PyObject* raw) {
  if (raw == g_module) return 0;  // a re-import of the finished module
  try {
    nb::module_ module = nb::borrow<nb::module_>(raw);
    if (!nb::register_module(module)) return -1;
    // Types and enumeration members live until the process ends by design;
    // nanobind's exit-time leak report would only list them.
    nb::set_leak_warnings(false);
    nb::dict dict = nb::borrow<nb::dict>(PyModule_GetDict(raw));
    if (dict.contains("__nanobind_internals__")) {
      g_nanobind_anchor = nb::object(dict["__nanobind_internals__"]).release().ptr();
      PyDict_DelItemString(dict.ptr(), "__nanobind_internals__");
    }
    PyModule_SetDocString(raw, "");
    start_up(module);
  } catch (nb::python_error& e) {
    e.restore();
    return -1;
  } catch (const std::exception& e) {
    // Start-up failures surface as the panic exception where one exists.
    PyObject* type = panic_exception_type() != nullptr ? panic_exception_type() : PyExc_ImportError;
    if (dynamic_cast<const nb::builtin_exception*>(&e) != nullptr) type = PyExc_ImportError;
    PyErr_SetString(type, e.what());
    return -1;
  }
  g_module = Py_NewRef(raw);
  g_interpreter = PyInterpreterState_Get();
  return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "_quenlor", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace quenlor::python

extern "C" NB_EXPORT PyObject* PyInit__quenlor() { return PyModuleDef_Init(&quenlor::python::definition); }
