"""The extension's package loader: lazy submodules through Python's own import system."""

import importlib
import importlib.util
import os
import pickle
import subprocess
import sys
import textwrap
from unittest import mock

import pytest

import vindra_tools


def run_python(code: str, **env: str) -> subprocess.CompletedProcess:
    """Run code in a fresh interpreter; fails the test with its output if it fails."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=60,
        env={**os.environ, **env},
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc


def test_top_package_holds_only_its_docstring_and_search_path():
    assert vindra_tools.__doc__ == "VINDRA Tools module."
    assert isinstance(vindra_tools.__path__, list)
    standard = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__path__", "__spec__"}
    # Submodules imported by earlier tests appear as attributes, as in any package.
    extra = {name for name in vars(vindra_tools) if name not in standard}
    assert all(isinstance(getattr(vindra_tools, n), type(sys)) for n in extra)


def test_fresh_import_loads_no_submodule():
    proc = run_python(
        """
        import sys, vindra_tools
        print(sorted(n for n in sys.modules if n.startswith("vindra_tools")))
        """
    )
    assert proc.stdout.strip() == "['vindra_tools']"


@pytest.mark.parametrize(
    "statement",
    [
        "import vindra_tools._testing.flaky as m",
        "from vindra_tools._testing import flaky as m",
        "m = importlib.import_module('vindra_tools._testing.flaky')",
        "m = __import__('vindra_tools._testing.flaky', fromlist=['x'])",
    ],
)
def test_import_forms_all_reach_the_same_module(statement):
    proc = run_python(
        f"""
        import importlib, sys
        {statement}
        assert m is sys.modules['vindra_tools._testing.flaky']
        assert m.READY is True
        import vindra_tools._testing as pkg
        assert pkg.flaky is m
        assert pkg.__path__ == [] and not hasattr(m, '__path__')
        assert m.__spec__.loader is sys.meta_path[0]
        """
    )
    assert proc.stderr == ""


def test_find_spec_reports_packages_and_modules():
    pkg = importlib.util.find_spec("vindra_tools._testing")
    mod = importlib.util.find_spec("vindra_tools._testing.flaky")
    assert pkg.name == "vindra_tools._testing" and pkg.submodule_search_locations == []
    assert mod.submodule_search_locations is None
    assert importlib.util.find_spec("vindra_tools.no_such_module") is None


@pytest.mark.parametrize("name", ["vindra_tools.no_such_module", "vindra_tools._testing.nope", "vindra_tools._testingx"])
def test_unknown_submodule_raises_module_not_found(name):
    with pytest.raises(ModuleNotFoundError) as info:
        importlib.import_module(name)
    assert info.value.name == name


def test_pickle_round_trips_classes_and_instances_defined_in_a_submodule():
    from vindra_tools import _testing as t

    for obj in (t.Record, t.Outer.Inner, t.Color.GREEN, t.Level.HIGH, t.Record(name="x", count=2)):
        assert pickle.loads(pickle.dumps(obj)) == obj
    assert pickle.loads(pickle.dumps(t.Outer.Inner)) is t.Outer.Inner


@pytest.mark.asyncio
async def test_mock_patch_of_a_module_name_is_seen_by_cpp_at_call_time():
    from vindra_tools import _testing as t

    async def fake_sleep(delay):
        calls.append(delay)

    calls = []
    with mock.patch("vindra_tools._testing.asyncio") as fake_asyncio:
        fake_asyncio.sleep = fake_sleep
        assert await t.sleep_via_module("v") == "v"
    assert calls == [0]
    assert await t.sleep_via_module("w") == "w"  # the real asyncio again
    assert calls == [0]


def test_failed_initialisation_leaves_nothing_behind_and_is_retried():
    run_python(
        """
        import os, sys, pytest
        import vindra_tools._testing as pkg
        os.environ['VT_TESTING_FLAKY'] = '1'
        for _ in range(2):
            try:
                import vindra_tools._testing.flaky
            except RuntimeError as e:
                assert str(e) == 'flaky module failed to initialise'
            else:
                raise AssertionError('import should fail')
            assert 'vindra_tools._testing.flaky' not in sys.modules
            assert not hasattr(pkg, 'flaky')
        del os.environ['VT_TESTING_FLAKY']
        import vindra_tools._testing.flaky as m
        assert m.READY is True and pkg.flaky is m
        """
    )


def test_deleted_submodule_is_created_again_on_import():
    run_python(
        """
        import sys
        import vindra_tools._testing as first
        record_cls = first.Record
        del sys.modules['vindra_tools._testing']
        import vindra_tools._testing as second
        assert second is not first
        assert second.Record is not record_cls
        assert second.Record(name='a').name == 'a'
        assert sys.modules['vindra_tools._testing'] is second
        """
    )
