"""Construction, configuration, set_timeout and sandbox_id of BedrockAgentCoreSandbox."""

import inspect
from unittest import mock

import aioboto3
import pytest

from vindra_tools.code_interpreter.code_sandbox import CodeInterpreterSandbox
from vindra_tools.code_interpreter.code_sandbox.constants import Language

from bedrock_support import MODULE


def test_defaults_send_nothing_and_log_once(backend, records):
    with mock.patch(f"{MODULE}.aioboto3") as sdk:
        sandbox = backend.BedrockAgentCoreSandbox()
    sdk.Session.assert_called_once_with(aws_access_key_id=None, aws_secret_access_key=None, region_name="us-east-1")
    # Building the SDK session is the only thing that happened: no client, no request.
    assert sdk.Session.return_value.mock_calls == []
    assert sandbox.region == "us-east-1"
    assert sandbox.language == "python"
    assert sandbox.session_timeout == 600
    assert sandbox.additional_packages == []
    assert sandbox.sandbox_id is None
    assert (sandbox._client, sandbox._client_context, sandbox._session_id, sandbox._is_started) == (
        None, None, None, False)
    assert [r.getMessage() for r in records()] == ["BedrockAgentCoreSandbox initialized in region us-east-1 (lazy start)"]
    assert isinstance(sandbox, CodeInterpreterSandbox)
    assert isinstance(backend.BedrockAgentCoreSandbox().aioboto3_session, aioboto3.Session)


def test_surface(backend):
    cls = backend.BedrockAgentCoreSandbox
    assert cls._BACKEND == "bedrock" and cls._DEFAULT_UPLOAD_DIR is None
    assert list(inspect.signature(cls.__init__).parameters) == [
        "self", "region", "aws_access_key_id", "aws_secret_access_key", "language", "session_timeout",
        "sandbox_timeout", "aioboto3_session_kwargs", "additional_packages"]
    for name in ("execute_code", "execute_command", "set_timeout", "terminate", "download_file", "_write_files",
                 "_start_session", "_ensure_started", "_parse_execution_response", "_parse_file_response"):
        assert inspect.iscoroutinefunction(getattr(cls, name)), name
    assert inspect.iscoroutinefunction(inspect.getattr_static(cls, "_close_stream").__func__)
    assert inspect.signature(cls.terminate).parameters["timeout"].kind is inspect.Parameter.KEYWORD_ONLY
    assert backend._NEVER_WRITTEN == (backend.BotoConnectionError,)
    assert not inspect.isabstract(cls)
    with pytest.raises(TypeError):
        cls(endpoint_url="http://127.0.0.1:1")


@pytest.mark.parametrize("language", ["python", "PYTHON", "Python", Language.PYTHON])
def test_any_capitalisation_of_python_is_kept(backend, language):
    assert backend.BedrockAgentCoreSandbox(language=language).language is language


@pytest.mark.parametrize("language", ["javascript", "py", "python3", ""])
def test_other_languages_are_refused(backend, records, language):
    with pytest.raises(ValueError) as caught:
        backend.BedrockAgentCoreSandbox(language=language)
    assert str(caught.value) == f"Bedrock AgentCore only supports Python, got: {language}"
    assert records() == []


@pytest.mark.parametrize(
    "session_timeout, sandbox_timeout, expected",
    [(900, 120, 120), (120, None, 120), (None, 1200, 1200), (None, 90.9, 90), (None, None, 600)],
)
def test_session_lifetime(backend, records, session_timeout, sandbox_timeout, expected):
    sandbox = backend.BedrockAgentCoreSandbox(session_timeout=session_timeout, sandbox_timeout=sandbox_timeout)
    assert sandbox.session_timeout == expected
    assert records("WARNING") == []


@pytest.mark.parametrize("value", [0, -5, 0.5, True, "600"])
def test_bad_session_lifetime_is_refused(backend, value):
    with pytest.raises(ValueError, match="sandbox timeout must be a positive number of seconds, got "):
        backend.BedrockAgentCoreSandbox(sandbox_timeout=value)
    with pytest.raises(ValueError, match="sandbox timeout must be a positive number of seconds, got "):
        backend.BedrockAgentCoreSandbox(session_timeout=value)


@pytest.mark.parametrize(
    "packages, lifetime, warned",
    [(["numpy"], 299, True), (["numpy"], 300, False), ([], 60, False), (["numpy", "pandas"], 60, True)],
)
def test_short_lifetime_warning(backend, records, packages, lifetime, warned):
    backend.BedrockAgentCoreSandbox(additional_packages=packages, session_timeout=lifetime)
    warnings = [r.getMessage() for r in records("WARNING")]
    if not warned:
        assert warnings == []
        return
    assert warnings == [
        f"sandbox_timeout={lifetime}s is below the 300s install budget, so installing {packages!r} may outlive "
        "the session. Pass sandbox_timeout=600 or higher when using additional_packages."
    ]


def test_extra_session_options(backend):
    with mock.patch(f"{MODULE}.aioboto3") as sdk:
        backend.BedrockAgentCoreSandbox("eu-west-1", "AKIA", "secret", aioboto3_session_kwargs={"profile_name": "p"})
    sdk.Session.assert_called_once_with(
        aws_access_key_id="AKIA", aws_secret_access_key="secret", region_name="eu-west-1", profile_name="p")


@pytest.mark.parametrize("options", [{"region_name": "x"}, {"aws_access_key_id": "x"}, ["profile_name"]])
def test_extra_session_options_cannot_replace_the_keys(backend, options):
    with mock.patch(f"{MODULE}.aioboto3") as sdk, pytest.raises(TypeError):
        backend.BedrockAgentCoreSandbox(aioboto3_session_kwargs=options)
    sdk.Session.assert_not_called()


@pytest.mark.asyncio
async def test_set_timeout_changes_nothing(sandbox, records):
    assert await sandbox.set_timeout(1200) is None
    await sandbox.execute_code("pass")
    await sandbox.set_timeout(1200)
    assert sandbox.session_timeout == 600
    assert [r.getMessage() for r in records("WARNING")] == [
        "set_timeout(1200) has no effect on BedrockAgentCoreSandbox. Pass session_timeout to __init__ instead."
    ] * 2
    await sandbox.terminate()
