"""The deprecated base, its system message, the link instructions and the parsing of output links."""

import importlib
import inspect
import json
import logging
import os
import re
import subprocess
import sys
import textwrap
import warnings

import pytest

from ci_support import MemorySandbox, ScriptedInvoker

from vindra_tools.code_interpreter.code_interpreter import code_interpreter as base_module
from vindra_tools.code_interpreter.code_interpreter import sandbox_code_interpreter as sci_module
from vindra_tools.code_interpreter.code_interpreter.code_interpreter import BaseCodeInterpreter
from vindra_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import SandboxCodeInterpreter

DEFAULT = "You are a helpful assistant with code execution capabilities."
INSTRUCTIONS = (
    "\n\nIf you create any files during code execution, provide download links in this format:\n"
    "[Download filename.csv](sandbox:/files/filename.csv)\n\n"
    "Only include files you actually created or modified."
)


class Plain(SandboxCodeInterpreter):
    """Reaches the base's formatting through an ordinary instance."""


@pytest.fixture
def interpreter():
    return Plain(MemorySandbox(), ScriptedInvoker())


def base_message(interpreter, files):
    return BaseCodeInterpreter._build_system_message(interpreter, files)


# ------------------------------------------------------------------ texts and packages


def test_module_texts_are_exact():
    assert base_module._DEFAULT_SYSTEM_MESSAGE == DEFAULT
    assert base_module._FILES_SECTION_TEMPLATE == (
        "\n\nAvailable files:\n{file_list}\n\nThese files are accessible in the code execution environment."
    )
    assert base_module._DEPRECATION_MESSAGE == (
        "{name} subclasses BaseCodeInterpreter, which is deprecated and will be merged into "
        "SandboxCodeInterpreter. Subclass or use SandboxCodeInterpreter instead."
    )
    assert sci_module._FORMAT_INSTRUCTIONS == INSTRUCTIONS
    assert sci_module._MARKDOWN_LINK_PATTERN == r"\[[^\]]+\]\(sandbox:(/[^\)]+)\)"


def test_packages_document_themselves_and_the_tools_package_exports_one_name():
    package = importlib.import_module("vindra_tools.code_interpreter.code_interpreter")
    tools = importlib.import_module("vindra_tools.code_interpreter.code_interpreter.tools")
    tools_module = importlib.import_module("vindra_tools.code_interpreter.code_interpreter.tools.tools")

    assert package.__doc__ == "VINDRA Tools Code Interpreter module."
    assert not {"BaseCodeInterpreter", "SandboxCodeInterpreter", "create_execute_code_tool"} & set(vars(package))
    assert tools.__doc__ == "Tools for code interpretation."
    assert tools.__all__ == ["create_execute_code_tool"]
    assert tools.create_execute_code_tool is tools_module.create_execute_code_tool


def test_operations_are_declared_in_order_with_truthful_signatures():
    base_ops = [n for n in vars(BaseCodeInterpreter) if not n.startswith("__") or n == "__init_subclass__"]
    assert base_ops[:5] == ["__init_subclass__", "execute", "_build_system_message", "_format_single_file",
                            "_format_files_section"]
    ops = [n for n, v in vars(SandboxCodeInterpreter).items() if callable(v)]
    assert ops == [
        "__init__", "execute", "_build_system_message", "_parse_output_files_from_response",
        "_prepare_uploaded_files", "_invoke_lm_and_parse_response", "_build_tool_call_message", "_invoke_tools",
        "_build_tool_result_messages", "_download_output_files", "_convert_tool_calls_to_code_exec_results",
    ]
    assert str(inspect.signature(SandboxCodeInterpreter.execute)).startswith("(self, message: str, files:")
    assert inspect.iscoroutinefunction(SandboxCodeInterpreter.execute)
    assert inspect.iscoroutinefunction(SandboxCodeInterpreter._invoke_tools)
    assert list(inspect.signature(SandboxCodeInterpreter._prepare_uploaded_files).parameters) == ["self", "files"]


# ------------------------------------------------------------------ system message


@pytest.mark.parametrize("files", [None, []])
def test_without_files_the_message_is_the_default_sentence(interpreter, files):
    assert base_message(interpreter, files) == DEFAULT
    assert interpreter._build_system_message(files) == DEFAULT + INSTRUCTIONS
    assert interpreter._build_system_message() == DEFAULT + INSTRUCTIONS


def test_files_section_lists_each_description_in_order(interpreter):
    files = [
        {"filename": "b.csv", "file_path": "/files/b.csv"},
        {"filename": "a.txt", "file_path": "/files/a.txt"},
        {"filename": "b.csv", "file_path": "/files/b.csv"},
    ]
    expected = (
        DEFAULT + "\n\nAvailable files:\n"
        "- b.csv [file_path: /files/b.csv]\n- a.txt [file_path: /files/a.txt]\n- b.csv [file_path: /files/b.csv]"
        "\n\nThese files are accessible in the code execution environment."
    )
    assert base_message(interpreter, files) == expected
    assert interpreter._build_system_message(files) == expected + INSTRUCTIONS


@pytest.mark.parametrize(
    "description, line",
    [
        ({"filename": "only.txt"}, "- only.txt"),
        ({"file_path": "/x/y"}, "- unknown [file_path: /x/y]"),
        ({"filename": None}, "- None"),
        ({"size": 1024, "filename": 7, "kind": ["csv"]}, "- 7 [size: 1024, kind: ['csv']]"),
        ({}, "- unknown"),
    ],
)
def test_one_file_line(interpreter, description, line):
    assert interpreter._format_single_file(description) == line


def test_files_section_of_no_lines_is_empty(interpreter):
    assert interpreter._format_files_section([]) == ""
    assert interpreter._format_files_section(["- a", "- b"]) == (
        "\n\nAvailable files:\n- a\n- b\n\nThese files are accessible in the code execution environment."
    )


def test_formatting_steps_are_called_through_the_instance(interpreter):
    class Custom(SandboxCodeInterpreter):
        def _format_single_file(self, file_item):
            return f"* {file_item['filename'].upper()}"

        def _format_files_section(self, file_info):
            return " | " + ",".join(file_info)

    custom = Custom(MemorySandbox(), ScriptedInvoker())
    assert custom._build_system_message([{"filename": "a"}, {"filename": "b"}]) == (
        DEFAULT + " | * A,* B" + INSTRUCTIONS
    )


def test_a_description_that_is_not_a_mapping_fails_with_the_hosts_error(interpreter):
    with pytest.raises((TypeError, AttributeError)):
        interpreter._build_system_message([42])


# ------------------------------------------------------------------ the deprecated base


def deprecations(caught):
    """The base's own deprecation warnings, wherever they point: the capture is process-wide,
    so a gc inside it can add finalizers' ResourceWarnings, and another thread's warnings land
    in it too."""
    return [w for w in caught if issubclass(w.category, DeprecationWarning)
            and "subclasses BaseCodeInterpreter, which is deprecated" in str(w.message)]


def test_base_and_incomplete_subclasses_cannot_be_instantiated():
    with pytest.raises(TypeError):
        BaseCodeInterpreter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)

        class Incomplete(BaseCodeInterpreter):
            pass

    with pytest.raises(TypeError):
        Incomplete()


@pytest.mark.asyncio
async def test_the_base_execute_raises_not_implemented_without_a_message(interpreter):
    with pytest.raises(NotImplementedError) as raised:
        await BaseCodeInterpreter.execute(interpreter, "hi")
    assert raised.value.args == ()


def test_a_direct_subclass_warns_once_at_its_definition_and_never_on_instances():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = sys._getframe().f_lineno + 2

        class Direct(BaseCodeInterpreter):
            async def execute(self, message, files=None, **kwargs):
                return "", []

        Direct()
        Direct()

    caught = deprecations(caught)
    assert len(caught) == 1
    warning = caught[0]
    assert warning.category is DeprecationWarning
    assert str(warning.message) == (
        "Direct subclasses BaseCodeInterpreter, which is deprecated and will be merged into "
        "SandboxCodeInterpreter. Subclass or use SandboxCodeInterpreter instead."
    )
    # It points at the class statement, not at the abstract-base machinery.
    assert (warning.filename, warning.lineno) == (__file__, line)


def test_an_indirect_subclass_and_a_custom_metaclass_warn_naming_the_new_class():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")

        class Middle(BaseCodeInterpreter):
            pass

        class Outer:
            class Leaf(Middle):
                pass

        class Meta(type(BaseCodeInterpreter)):
            def __new__(mcls, name, bases, namespace, **kwargs):
                return super().__new__(mcls, name, bases, namespace, **kwargs)

        line = sys._getframe().f_lineno + 1
        class WithMeta(BaseCodeInterpreter, metaclass=Meta):  # noqa: E301
            pass

    caught = deprecations(caught)
    names = [str(w.message).split(" ", 1)[0] for w in caught]
    assert names == ["Middle", "Leaf", "WithMeta"]
    assert (caught[-1].filename, caught[-1].lineno) == (__file__, line)


def test_sandbox_interpreter_and_its_subclasses_do_not_warn():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")

        class Sub(SandboxCodeInterpreter):
            pass

        class SubSub(Sub):
            pass

        SubSub(MemorySandbox(), ScriptedInvoker())
    assert deprecations(caught) == []


def test_a_class_named_like_the_sandbox_interpreter_elsewhere_still_warns():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")

        class SandboxCodeInterpreter(BaseCodeInterpreter):  # noqa: F811 - an impostor, by name only
            pass

    assert len(deprecations(caught)) == 1


def test_class_keywords_go_up_first_and_a_refusal_ends_the_definition_without_warning():
    seen = {}

    class Mixin:
        def __init_subclass__(cls, *, flavour=None, **kwargs):
            if flavour == "bad":
                raise ValueError("bad flavour")
            seen[cls.__name__] = flavour
            super().__init_subclass__(**kwargs)

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")

        class Accepted(BaseCodeInterpreter, Mixin, flavour="mint"):
            pass

        with pytest.raises(ValueError, match="bad flavour"):

            class Refused(BaseCodeInterpreter, Mixin, flavour="bad"):
                pass

        with pytest.raises(TypeError):

            class Unknown(BaseCodeInterpreter, colour="red"):
                pass

    assert seen == {"Accepted": "mint"}
    assert [str(w.message).split(" ", 1)[0] for w in deprecations(caught)] == ["Accepted"]


# ------------------------------------------------------------------ output links


# The link pattern as the module has always searched with it: the one-pass search must find
# exactly what `re.findall` with it finds.
LINK_PATTERN = r"\[[^\]]+\]\(sandbox:(/[^\)]+)\)"


@pytest.mark.parametrize(
    "text",
    [
        "",
        "[a](sandbox:/x)",
        "[a](sandbox:/)",
        "[a](sandbox:/))",
        "[a](sandbox://)",
        "[a](sandbox:/x",
        "[a] (sandbox:/x)",
        "[a](Sandbox:/x)",
        "[a](sandbox: /x)",
        "[a]](sandbox:/x)",
        "[[a](sandbox:/x)",
        "[[[a](sandbox:/inner)",
        "[a [b](sandbox:/c)",
        "[x](sandbox:/a(b)c)",
        "[x](sandbox:/a]b[c)",
        "[multi\nline](sandbox:/p\nq)",
        "[a](sandbox:/x)[b](sandbox:/y)(sandbox:/z)",
        "[a](sandbox:/x) [](sandbox:/e) [c](sandbox:/y)",
        "[a](sandbox:/unclosed [b](sandbox:/y)",
        "[a](sandbox:[b](sandbox:/y)",
        "]][[ (sandbox:/ ) [ ] ( ) sandbox:/",
        "[ü✓](sandbox:/日本/🚀.png) [\ud800](sandbox:/\udfff)",
        "[" * 50 + "a](sandbox:/deep)",
        "[a](sandbox:/x" * 20,
        "[a]" * 20 + "(sandbox:/last)",
    ],
)
def test_output_links_are_found_exactly_as_the_pattern_finds_them(interpreter, text):
    assert interpreter._parse_output_files_from_response(text) == re.findall(LINK_PATTERN, text)


def test_a_replaced_pattern_is_the_one_searched_with(interpreter, monkeypatch):
    monkeypatch.setattr(sci_module, "_MARKDOWN_LINK_PATTERN", r"<(sandbox:[^>]+)>")
    assert interpreter._parse_output_files_from_response("<sandbox:/a> [b](sandbox:/b)") == ["sandbox:/a"]


HOSTILE = textwrap.dedent(
    """
    import json
    from vindra_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import SandboxCodeInterpreter

    parse = SandboxCodeInterpreter._parse_output_files_from_response
    answers = [
        "[" * 1_000_000,
        "[a](sandbox:/x" * 75_000,
        "[a](sandbox:" * 90_000,
        "[" * 1_000_000 + "](sandbox:/late)",
    ]
    print(json.dumps([parse(None, answer) for answer in answers]))
    """
)


def test_hostile_answers_are_searched_in_one_pass():
    # A backtracking search takes minutes on these megabyte answers (seconds on a tenth of
    # their size); the guard is far above what one pass takes.
    try:
        done = subprocess.run([sys.executable, "-c", HOSTILE], env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},
                              capture_output=True, timeout=10)
    except subprocess.TimeoutExpired:
        pytest.fail("the link search did not finish hostile answers within 10 seconds")
    assert done.returncode == 0, done.stderr.decode("utf-8", "replace")
    assert json.loads(done.stdout) == [[], [], [], ["/late"]]


@pytest.mark.parametrize(
    "text, paths",
    [
        ("No files this time.", []),
        ("[Download filename.csv](sandbox:/files/filename.csv)", ["/files/filename.csv"]),
        ("See ![plot](sandbox:/files/plot.png) here", ["/files/plot.png"]),
        ("[report](sandbox:/files/my report.txt)", ["/files/my report.txt"]),
        ("[](sandbox:/files/a.txt)", []),
        ("[a](sandbox:files/a.txt)", []),
        ("[a](/files/a.txt) and [b](https://x.test/b)", []),
        ("[a](sandbox:/x/a.txt), [a again](sandbox:/x/a.txt) [b](sandbox:/y/b/)",
         ["/x/a.txt", "/x/a.txt", "/y/b/"]),
        ("[a](sandbox:/a.txt)[b](sandbox:/b.txt)", ["/a.txt", "/b.txt"]),
    ],
)
def test_output_links_are_parsed_in_order(interpreter, text, paths):
    assert interpreter._parse_output_files_from_response(text) == paths


def test_a_response_that_cannot_be_searched_gives_no_paths_and_is_logged(interpreter, caplog):
    caplog.set_level(logging.DEBUG, logger=sci_module.__name__)
    assert interpreter._parse_output_files_from_response(None) == []
    warning, debug = [r for r in caplog.records if r.name == sci_module.__name__]
    assert warning.levelno == logging.WARNING
    assert warning.getMessage().startswith("Failed to parse output files from response: ")
    assert "expected string" in warning.getMessage()
    assert (debug.levelno, debug.getMessage()) == (logging.DEBUG, "Response text: None")
