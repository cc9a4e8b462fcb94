"""The package's typed stub against the extension module: every public class,
method, property and constant appears in both, methods with the module's own
parameter names; the package exports what its __all__ lists."""

import ast
import pathlib
import re

import quenlor
from quenlor import _quenlor

STUB = pathlib.Path(quenlor.__file__).with_name("_quenlor.pyi")
KEPT_DUNDERS = {"__len__", "__int__", "__eq__", "__lt__"}


def stub_classes(body):
    """{class name: {member: parameter names, or None for an attribute}}, nested classes flattened."""
    classes = {}
    for node in body:
        if not isinstance(node, ast.ClassDef):
            continue
        members = {}
        for item in node.body:
            if isinstance(item, ast.FunctionDef):
                args = item.args
                names = [a.arg for a in args.posonlyargs + args.args + args.kwonlyargs]
                is_property = any(isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list)
                members[item.name] = None if is_property else names
            elif isinstance(item, ast.AnnAssign):
                members[item.target.id] = None
        classes[node.name] = members
        classes.update({f"{node.name}.{k}": v for k, v in stub_classes(node.body).items()})
    return classes


def module_members(cls):
    members = {}
    for name, value in vars(cls).items():
        function = value.__func__ if isinstance(value, staticmethod) else value
        signature = getattr(function, "__nb_signature__", None)
        # A constructor counts where the module defines one.
        if name.startswith("__") and name not in KEPT_DUNDERS and not (name == "__init__" and signature):
            continue
        if isinstance(value, property) or signature is None:
            members[name] = None
            continue
        params = re.match(r"def \w*\((.*)\)", signature[0][0]).group(1)
        names = [p.split(":")[0].split("=")[0].strip() for p in params.split(",")]
        members[name] = [n for n in names if n and n not in ("*", "/")]
    return members


def test_stub_matches_the_module():
    stub = stub_classes(ast.parse(STUB.read_text()).body)
    classes = {name: getattr(_quenlor, name) for name in _quenlor.__all__ if name != "_internal"}
    classes.update(DynamicConstraint=_quenlor.DynamicConstraint,
                   DynamicConstraintState=_quenlor.DynamicConstraintState,
                   VocabPartition=_quenlor.VocabPartition)
    internal = _quenlor._internal
    for name in dir(internal):
        if not name.startswith("_") and isinstance(getattr(internal, name), type):
            classes[f"_internal.{name}"] = getattr(internal, name)
    internal_functions = {n for n in dir(internal) if not n.startswith("_") and f"_internal.{n}" not in classes}
    assert set(stub) == set(classes) | {"_internal"}
    assert set(stub["_internal"]) == internal_functions
    for name, cls in classes.items():
        assert stub[name] == module_members(cls), name


def test_package_exports():
    assert sorted(quenlor.__all__) == sorted(
        n for n in vars(quenlor) if not n.startswith("_"))
    namespace = {}
    exec("from quenlor import *", namespace)
    assert set(quenlor.__all__) <= set(namespace)
    assert STUB.with_name("py.typed").exists()
