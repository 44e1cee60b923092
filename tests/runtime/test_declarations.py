"""Functions and classes declared in Python syntax with C++ bodies."""

import abc
import asyncio
import enum
import inspect
import json
import re
from unittest import mock

import pydantic
import pytest
from langchain_core.tools import StructuredTool, tool

from vindra_tools import _testing as t


def reference_echo():
    """A pure Python function with the same name and signature as `t.echo`."""
    ns = {}
    exec("def echo(a, b=2, *args, c, d=4, **kwargs):\n    return (a, b, args, c, d, kwargs)", ns)
    return ns["echo"]


# ---- functions ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((1,), {"c": 3}),
        ((1, 2, 5, 6), {"c": 3, "d": 7, "extra": 8}),
        ((), {"a": 1, "c": 3}),
        ((), {}),
        ((1,), {}),
        ((1,), {"c": 3, "a": 2}),
        ((1,), {"c": 3, "b": 2, "z": 1}),
    ],
)
def test_argument_binding_is_pythons_own(args, kwargs):
    ref = reference_echo()
    try:
        expected = ref(*args, **kwargs)
    except TypeError as e:
        with pytest.raises(TypeError) as info:
            t.echo(*args, **kwargs)
        assert str(info.value) == str(e)
    else:
        assert t.echo(*args, **kwargs) == expected


def test_functions_carry_signature_names_and_docstrings():
    assert str(inspect.signature(t.echo)) == "(a, b=2, *args, c, d=4, **kwargs) -> tuple"
    assert str(inspect.signature(t.async_echo)) == "(x: int, delay: float = 0) -> int"
    assert t.echo.__doc__ == "Return what was bound."
    assert t.async_echo.__doc__ == "Echo x after a sleep."
    for fn, qualname in [(t.echo, "echo"), (t.Base.run, "Base.run"), (t.Outer.Inner.hello, "Outer.Inner.hello")]:
        assert fn.__module__ == "vindra_tools._testing"
        assert fn.__qualname__ == qualname
        assert inspect.isfunction(fn)


def test_coroutine_functions_are_recognised_everywhere():
    for fn in (t.async_echo, t.Base.arun, t.sleep_via_module):
        assert inspect.iscoroutinefunction(fn) and asyncio.iscoroutinefunction(fn)
    for fn in (t.echo, t.Base.run):
        assert not inspect.iscoroutinefunction(fn) and not asyncio.iscoroutinefunction(fn)


@pytest.mark.asyncio
async def test_create_autospec_keeps_the_declared_signature():
    spec = mock.create_autospec(t.echo, return_value="r")
    assert spec(1, c=2) == "r"
    with pytest.raises(TypeError):
        spec(1)  # c missing
    aspec = mock.create_autospec(t.async_echo, return_value=5)
    assert await aspec(1) == 5
    with pytest.raises(TypeError):
        await aspec()


@pytest.mark.asyncio
async def test_langchain_tool_decorator_accepts_declared_functions():
    sync_tool = tool(t.first_of)
    async_tool = tool(t.async_echo)
    assert isinstance(async_tool, StructuredTool)
    assert async_tool.name == "async_echo" and async_tool.description == "Echo x after a sleep."
    assert set(async_tool.args) == {"x", "delay"}
    assert await async_tool.ainvoke({"x": 3}) == 3
    assert sync_tool.invoke({"a": "A", "b": "B"}) == "A"


def test_pydantic_validate_call_accepts_declared_functions():
    checked = pydantic.validate_call(t.async_echo)
    with pytest.raises(pydantic.ValidationError):
        asyncio.run(checked("not a number"))
    assert asyncio.run(checked("4")) == 4


# ---- classes -----------------------------------------------------------------------------


class Impl(t.Base):
    def hook(self):
        return "python hook"

    async def ahook(self):
        await asyncio.sleep(0)
        return "python ahook"


def test_abc_contract_and_python_overrides_called_from_cpp():
    assert type(t.Base) is abc.ABCMeta
    assert inspect.isabstract(t.Base) and t.Base.__abstractmethods__ == {"hook", "ahook"}
    with pytest.raises(TypeError, match="Can't instantiate abstract class Base"):
        t.Base()

    class Partial(t.Base):
        def hook(self):
            return 1

    with pytest.raises(TypeError, match="ahook"):
        Partial()
    obj = Impl()
    assert obj.run() == ("run", "python hook")
    assert asyncio.run(obj.arun()) == ("arun", "python ahook")
    assert isinstance(Impl.make(), Impl) and Impl.twice(21) == 42
    assert obj.label == "unset"
    obj.label = "set"
    assert obj.label == "set" and obj.__dict__["_label"] == "set"
    assert t.Base.KIND == "base"


def test_exception_class_with_attributes_and_property():
    err = t.Failure("it broke", stage="create", classifier=lambda e: e.stage == "create")
    assert isinstance(err, RuntimeError) and type(t.Failure) is type
    assert str(err) == "it broke" and err.args == ("it broke",)
    assert err.stage == "create" and err.transient is True
    assert t.Failure("x", stage="other").transient is False
    with pytest.raises(TypeError):
        t.Failure("x")  # stage is keyword-only and required
    assert t.Failure.__module__ == "vindra_tools._testing" and t.Failure.__qualname__ == "Failure"


def test_pydantic_model_fields_constraints_and_cpp_validators():
    assert type(t.Record) is type(pydantic.BaseModel)
    assert list(t.Record.model_fields) == ["name", "count", "secret", "kind"]
    rec = t.Record(name="  spaced  ", secret="hunter2")
    assert rec.name == "spaced" and rec.count == 0 and rec.kind == "a"
    assert "hunter2" not in repr(rec) and rec.secret.get_secret_value() == "hunter2"
    assert rec.label == "spaced#0"
    assert json.loads(t.Record(name="n", count=3, kind="b").model_dump_json()) == {
        "name": "n", "count": 3, "secret": None, "kind": "b"}
    bad = [
        ({"name": "   "}, "name must not be blank"),
        ({"name": "n", "count": -1}, "greater than or equal to 0"),
        ({"name": "n", "count": 11}, "kind 'a' allows at most 10"),
        ({"name": "n", "kind": "c"}, "Input should be 'a' or 'b'"),
    ]
    for data, message in bad:
        with pytest.raises(pydantic.ValidationError, match=message):
            t.Record(**data)


def test_pydantic_discriminated_union():
    assert isinstance(t.Owner(pet={"type": "cat"}).pet, t.Cat)
    assert t.Owner.model_validate_json('{"pet": {"type": "dog"}}').pet.bark == "woof"
    with pytest.raises(pydantic.ValidationError, match="does not match any of the expected tags"):
        t.Owner(pet={"type": "fish"})


def test_enumerations():
    assert issubclass(t.Color, enum.StrEnum) and list(t.Color) == [t.Color.RED, t.Color.GREEN]
    assert t.Color.RED == "red" and str(t.Color.RED) == "red" and f"{t.Color.RED}" == "red"
    assert hash(t.Color.RED) == hash("red") and t.Color("green") is t.Color.GREEN
    assert t.Color.RED.describe() == "color red"
    assert t.Level.LOW != "low" and t.Level("low") is t.Level.LOW
    assert t.Level.__qualname__ == "Level" and t.Outer.Inner.__qualname__ == "Outer.Inner"


def test_a_nested_class_finds_its_bases_in_the_enclosing_class_body():
    assert issubclass(t.Outer.Child, t.Outer.Inner) and t.Outer.Child.__qualname__ == "Outer.Child"
    assert t.Outer.Child().hello() == "hello"


# ---- the declaration text ------------------------------------------------------------------


def python_twin(declaration, class_body=None):
    """The same declaration as Python source, with a body returning the bound arguments."""
    import ast

    tree = ast.parse(declaration.strip() + ("" if declaration.rstrip().endswith(("'", '"')) else ": pass"))
    fn = tree.body[0]
    a = fn.args
    names = [p.arg for p in a.posonlyargs + a.args]
    names += [a.vararg.arg] if a.vararg else []
    names += [p.arg for p in a.kwonlyargs]
    names += [a.kwarg.arg] if a.kwarg else []
    doc = fn.body[:1] if isinstance(fn.body[0], ast.Expr) else []
    fn.body = doc + [ast.Return(ast.Tuple([ast.Name(n, ast.Load()) for n in names], ast.Load()))]
    if class_body is None:
        ns = {}
        exec(compile(ast.fix_missing_locations(tree), "<twin>", "exec"), ns)
        return ns[fn.name], len(names)
    cls = ast.parse(class_body).body + [fn]
    module = ast.Module([ast.ClassDef("Scratch", [], [], cls, [])], [])
    ns = {}
    exec(compile(ast.fix_missing_locations(module), "<twin>", "exec"), ns)
    return getattr(ns["Scratch"], fn.name), len(names)


DECLARATIONS = [
    # (declaration, class body, calls as (args, kwargs))
    ("def f(key=lambda a, b: a, *, flag=False)", None, [((max,), {}), ((min,), {"flag": True}), ((), {"x": 1})]),
    (
        "def f(\n    a,  # the user's name (first)\n    b=')',  # \"a bracket\n    *rest,\n)",
        None,
        [((1,), {}), ((1, 2, 3), {})],
    ),
    ("def f(a, /, b, *, c=1)", None, [((1, 2), {}), ((1,), {"b": 2, "c": 3}), ((), {"a": 1, "b": 2})]),
    (
        "def f(a: 'x:y' = {'k': (1, 2)}, b: dict[str, int] = None) -> 'a->b': 'Doc: (with) # marks.'",
        None,
        [((), {}), ((5,), {"b": {}})],
    ),
    (
        "@(lambda *a: (lambda f: f))(\n    [1,\n     2])\ndef f(a, b=[3, (4,\n 5)])",
        None,
        [((1,), {})],
    ),
    ("def f(self, x=DEFAULT, *, y: Inner = None) -> Inner", "DEFAULT = 3\nInner = complex", [((0,), {})]),
]


@pytest.mark.parametrize("declaration, class_body, calls", DECLARATIONS)
def test_declarations_bind_like_the_same_python_def(declaration, class_body, calls):
    twin, count = python_twin(declaration, class_body)
    declared = t.declare(declaration, count, class_body)
    if class_body is not None:
        declared = getattr(declared[0], twin.__name__)
    same_text = re.compile(r" at 0x[0-9a-f]+")  # the reprs of the two lambdas
    assert same_text.sub("", str(inspect.signature(declared))) == same_text.sub("", str(inspect.signature(twin)))
    assert declared.__doc__ == twin.__doc__
    for args, kwargs in calls:
        try:
            expected = twin(*args, **kwargs)
        except TypeError as e:
            with pytest.raises(TypeError) as info:
                declared(*args, **kwargs)
            assert str(info.value) == str(e)
        else:
            assert declared(*args, **kwargs) == expected


def test_import_from_lets_a_failing_submodule_initialisation_through(monkeypatch):
    import sys

    monkeypatch.delitem(sys.modules, "vindra_tools._testing.flaky", raising=False)
    monkeypatch.delattr(t, "flaky", raising=False)
    monkeypatch.setenv("VT_TESTING_FLAKY", "1")
    # As `from vindra_tools._testing import flaky` does: the module's own error, not
    # "cannot import name".
    with pytest.raises(RuntimeError, match="flaky module failed to initialise"):
        t.import_into("vindra_tools._testing", ["flaky"])
    with pytest.raises(ImportError, match="cannot import name 'nope'"):
        t.import_into("vindra_tools._testing", ["nope"])
    monkeypatch.delenv("VT_TESTING_FLAKY")
    assert t.import_into("vindra_tools._testing", ["flaky"])["flaky"].READY is True


@pytest.mark.asyncio
async def test_module_helper_called_from_cpp_honours_defaults_and_patches():
    """A body calling a helper of its module by name gets the helper's current value:
    its defaults as they are now, or whatever mock.patch put in its place."""

    from vindra_tools import _testing as t

    assert t.call_scaled(3) == (6, {})
    with mock.patch.object(t.scaled, "__defaults__", (5,)):
        assert t.call_scaled(3) == (15, {})
    with mock.patch("vindra_tools._testing.scaled", lambda x: ("patched", x)):
        assert t.call_scaled(3) == ("patched", 3)
    assert t.call_scaled(3) == (6, {})

    assert await t.await_async_scaled(2) == 6

    async def fake(x):
        return ("fake", x)

    with mock.patch("vindra_tools._testing.async_scaled", fake):
        assert await t.await_async_scaled(2) == ("fake", 2)
    assert await t.await_async_scaled(2) == 6


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, (6, {})),
        ({"factor": 5}, (15, {})),
        ({"factor": 5, "tag": "t"}, (15, {"tag": "t"})),
        ({"tag": "t"}, (6, {"tag": "t"})),
    ],
)
def test_module_helper_called_with_keywords_binds_as_python(kwargs, expected):
    """`M.attr("helper")(x, **kwargs)` binds keywords as Python binds them: named
    parameters by name, the rest into a fresh `**extra`, the caller's dict untouched."""

    from vindra_tools import _testing as t

    given = dict(kwargs)
    result = t.call_scaled_with(3, given)
    assert result == expected and given == kwargs
    assert result[1] is not given


def test_module_helper_called_with_keywords_refuses_and_honours_patches_as_python():
    from vindra_tools import _testing as t

    with pytest.raises(TypeError, match="multiple values for argument 'x'"):
        t.call_scaled_with(3, {"x": 4})
    with mock.patch("vindra_tools._testing.scaled", lambda x, **kw: ("patched", x, kw)):
        assert t.call_scaled_with(3, {"factor": 5}) == ("patched", 3, {"factor": 5})
    with mock.patch.object(t.scaled, "__defaults__", (7,)):
        assert t.call_scaled_with(3, {"tag": 1}) == (21, {"tag": 1})
