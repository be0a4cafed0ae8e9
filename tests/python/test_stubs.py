"""The type stubs name every entry of the module with the parameters and defaults it has."""

import ast
import pathlib
import re

import pytest

import _quorvane as qv

STUB = pathlib.Path(__file__).parents[2] / "bindings" / "_quorvane.pyi"


def stub_functions():
    """{qualified name: [(parameter, default source or None)]} from the stub file."""
    tree = ast.parse(STUB.read_text())
    found = {}

    def add(prefix, node):
        args = [a.arg for a in node.args.args if a.arg != "self"]
        defaults = [ast.unparse(d) for d in node.args.defaults]
        defaults = [None] * (len(args) - len(defaults)) + defaults
        found[prefix + node.name] = list(zip(args, defaults))

    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            add("", node)
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and not item.decorator_list:
                    add(node.name + ".", item)
    return found


def runtime_parameters(func):
    """[(parameter, default text or None)] from the signature line pybind11 generates."""
    line = func.__doc__.strip().split("\n")[0]
    inner = line[line.index("(") + 1 : line.rindex(") ->")]
    result = []
    for piece in re.split(r", (?=\w+: )", inner):
        name = piece.split(":")[0]
        if name != "self":
            result.append((name, piece.split(" = ")[1] if " = " in piece else None))
    return result


STUBS = stub_functions()


@pytest.mark.parametrize("name", sorted(STUBS))
def test_stub_matches_the_module(name):
    obj = qv
    for part in name.split("."):
        obj = getattr(obj, part)
    runtime = runtime_parameters(obj)
    assert [p for p, _ in STUBS[name]] == [p for p, _ in runtime]
    for (_, stub_default), (_, default) in zip(STUBS[name], runtime):
        if stub_default != "...":
            assert stub_default == default


def test_every_entry_has_a_stub():
    public = {n for n in dir(qv) if not n.startswith("_")}
    methods = {f"{c}.{n}" for c in ("VectorEngine", "AllowedIds") for n in dir(getattr(qv, c))
               if not n.startswith("_") and callable(getattr(getattr(qv, c), n))}
    classes = {node.name for node in ast.parse(STUB.read_text()).body
               if isinstance(node, ast.ClassDef)}
    stubbed = {n for n in STUBS if "." not in n} | classes
    assert public == stubbed
    constructors = {"VectorEngine.__init__", "HNSWParams.__init__", "AllowedIds.__init__"}
    assert methods | constructors == {
        n for n in STUBS if "." in n}
