"""The package install program: generated for any package text, and run here against a stub pip."""
import ast
import json
import os
import subprocess
import sys
import textwrap

import pytest

from vindra_tools.code_interpreter.code_sandbox import utils
from vindra_tools.code_interpreter.code_sandbox.constants import Language, PackageInstallErrorMessage
from vindra_tools.code_interpreter.code_sandbox.utils import get_install_code, supports_automatic_install


@pytest.mark.parametrize(
    "language, supported",
    [("python", True), ("Python", True), ("PYTHON3", True), ("python3.11", True), ("pythonista", True),
     ("py", True), ("PY", True), (Language.PYTHON, True),
     ("py3", False), (" python", False), ("", False), ("r", False), ("bash", False)],
)
def test_supports_automatic_install(language, supported):
    assert supports_automatic_install(language) is supported


def test_other_languages_are_refused_in_the_callers_casing():
    with pytest.raises(ValueError) as info:
        get_install_code("R", ["dplyr"])
    assert str(info.value) == PackageInstallErrorMessage.UNSUPPORTED_LANGUAGE.format("R", "R")


def test_every_installable_spelling_gives_the_same_program():
    packages = ["numpy", "pandas>=2.0"]
    programs = {get_install_code(lang, packages) for lang in ("PYTHON", "python", "py", Language.PYTHON)}
    assert len(programs) == 1
    assert "packages = ['numpy', 'pandas>=2.0']" in programs.pop().splitlines()


def assigned_packages(program):
    tree = ast.parse(program)
    [value] = [
        node.value for node in tree.body
        if isinstance(node, ast.Assign) and [t.id for t in node.targets if isinstance(t, ast.Name)] == ["packages"]
    ]
    return ast.literal_eval(value)


@pytest.mark.parametrize(
    "packages",
    [
        [],
        ["it's"],
        ['say "hi"'],
        ["both ' and \""],
        ["back\\slash", "trailing\\"],
        ["'''", '"""', "{}", "{packages}", "{{x}}"],
        ["line\nbreak", "tab\tcr\r", "nul\x00", "\ud800", "é\U0001F600"],
        ["dup", "dup"],
    ],
)
def test_the_program_parses_and_carries_every_package_text_exactly(packages):
    assert assigned_packages(get_install_code("python", packages)) == packages


def test_the_template_has_exactly_two_slots():
    import string

    slots = {name for _, name, _, _ in string.Formatter().parse(utils._INSTALL_SCRIPT) if name is not None}
    assert slots == {"packages", "pip_unavailable"}


STUB_PIP = textwrap.dedent(
    """
    import json, os, site, sys
    args = sys.argv[1:]
    with open(os.environ["STUB_PIP_LOG"], "a") as log:
        log.write(json.dumps(args) + "\\n")
    plan = json.loads(os.environ.get("STUB_PIP_PLAN", "{}")).get("version" if args == ["--version"] else "install", {})
    if plan.get("user_module"):
        # As pip does when it falls back to a per-user install: the directory appears now.
        user_site = site.getusersitepackages()
        extra = os.path.join(os.path.dirname(user_site), "extra")
        os.makedirs(user_site, exist_ok=True)
        os.makedirs(extra, exist_ok=True)
        with open(os.path.join(extra, plan["user_module"] + ".py"), "w") as f:
            f.write("")
        with open(os.path.join(user_site, "stub.pth"), "w") as f:
            f.write(extra + "\\n")
    sys.stdout.write(plan.get("stdout", ""))
    sys.stderr.write(plan.get("stderr", ""))
    sys.exit(plan.get("rc", 0))
    """
)


@pytest.fixture
def run_program(tmp_path):
    stub = tmp_path / "stub"
    (stub / "pip").mkdir(parents=True)
    (stub / "pip" / "__init__.py").write_text("")
    (stub / "pip" / "__main__.py").write_text(STUB_PIP)
    log = tmp_path / "pip.log"

    def run(packages, plan=None, after="", user_site=False, executable=sys.executable):
        env = dict(os.environ)
        env.update(PYTHONPATH=str(stub), STUB_PIP_LOG=str(log), STUB_PIP_PLAN=json.dumps(plan or {}),
                   PYTHONUSERBASE=str(tmp_path / "userbase"))
        env.pop("PYTHONNOUSERSITE", None)
        if not user_site:
            env["PYTHONNOUSERSITE"] = "1"
        program = get_install_code("python", packages) + after
        proc = subprocess.run([executable, "-c", program], capture_output=True, text=True, env=env,
                              cwd=tmp_path, timeout=60)
        calls = [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []
        log.unlink(missing_ok=True)
        error = proc.stderr.strip().splitlines()[-1] if proc.returncode else None
        return proc, calls, error

    return run


def test_a_successful_install_writes_nothing(run_program):
    packages = ["pytest>=7", "pydantic[email]", "pluggy ; python_version>'3'", "./wheels/pkg.whl",
                "git+https://example.invalid/x.git", ">=1.0", " pytest"]
    proc, calls, error = run_program(packages, plan={"install": {"stdout": "Successfully installed"}})
    assert error is None, proc.stderr
    assert (proc.stdout, proc.stderr) == ("", "")
    assert calls == [["--version"], ["install", *packages]]


def test_quotes_and_backslashes_reach_pip_exactly(run_program):
    packages = ["it's", 'a"b', "c\\d"]
    _, calls, _ = run_program(packages)
    assert calls[1] == ["install", *packages]


def test_pip_missing(run_program):
    _, calls, error = run_program(["pytest"], plan={"version": {"rc": 1}})
    assert calls == [["--version"]]
    assert error == "RuntimeError: " + PackageInstallErrorMessage.PIP_UNAVAILABLE.format(sys.executable)


@pytest.mark.parametrize(
    "plan, message",
    [
        ({"stderr": "  ERROR: no such package  \n", "stdout": "ignored"}, "ERROR: no such package"),
        ({"stderr": "", "stdout": "only stdout\n"}, "only stdout"),
        ({"stderr": "   \n", "stdout": "not chosen"}, ""),
    ],
)
def test_pip_failing_reports_its_output(run_program, plan, message):
    _, _, error = run_program(["pytest"], plan={"install": {"rc": 1, **plan}})
    assert error == (f"RuntimeError: {message}" if message else "RuntimeError")


def test_a_long_pip_error_keeps_its_last_2000_characters(run_program):
    text = "".join(chr(ord("a") + i % 26) for i in range(5000))
    proc, _, _ = run_program(["pytest"], plan={"install": {"rc": 1, "stderr": text}})
    assert proc.stderr.rstrip().endswith("RuntimeError: " + text[-2000:])
    assert text[-2001:] not in proc.stderr


def test_missing_distributions_are_listed_in_entry_order(run_program):
    _, _, error = run_program(["nonexistent-one==1", "pytest", "pkg-0.1-py3-none-any.whl", "also_missing[x]"])
    assert error == (
        "RuntimeError: pip reported success but ['nonexistent-one', 'pkg-0.1-py3-none-any.whl', 'also_missing'] "
        f"is not installed for {sys.executable}"
    )


# A virtual environment disables the per-user site directory; the base interpreter has it.
@pytest.mark.parametrize("user_site, importable", [(True, True), (False, False)])
def test_a_user_site_created_by_pip_becomes_importable(run_program, user_site, importable):
    proc, _, error = run_program(
        [], plan={"install": {"user_module": "fresh_user_module"}}, user_site=user_site,
        after="\nimport fresh_user_module\n", executable=sys._base_executable,
    )
    if importable:
        assert error is None, proc.stderr
    else:
        assert error == "ModuleNotFoundError: No module named 'fresh_user_module'"
