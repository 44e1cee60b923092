"""Conformance with the real SDK: every operation, parameter and tool name the backend
sends exists in botocore's own service model for "bedrock-agentcore", the event-stream
members the parsers read have the shapes they expect, and the SDK names the backend and
the fake client rely on exist in the installed aioboto3 / aiobotocore / botocore."""

import inspect

import aioboto3
import botocore.exceptions
import pytest
from aiobotocore.eventstream import AioEventStream
from aiobotocore.session import ClientCreatorContext

from vindra_inference.schema import Attachment
from vindra_tools.code_interpreter.code_sandbox.constants import (
    BedrockAgentCoreSandboxContentType,
    BedrockAgentCoreSandboxField,
    BedrockAgentCoreSandboxOperation,
    BedrockClientConfig,
)

from bedrock_support import (
    MODEL,
    OPERATIONS,
    InProcessInterpreter,
    Stream,
    check_call,
    resource_item,
    result_event,
    run_event,
    stream_reply,
)

INVOKE = MODEL.operation_model("InvokeCodeInterpreter")
RESULT = INVOKE.output_shape.members["stream"].members["result"]


@pytest.mark.asyncio
async def test_every_call_of_a_full_lifecycle_is_in_the_model(make_sandbox, client):
    """The fake validates each call against the model; here the whole surface is exercised
    and the operations and tools it used are listed."""
    client.interpreter = InProcessInterpreter()
    sandbox = make_sandbox(additional_packages=["tomli"], sandbox_timeout=28800)
    client.script("executeCode", stream_reply(run_event("installed")))
    await sandbox.execute_code("x = 1", files=[Attachment(filename="in.txt", data=b"1")],
                               upload_dir="/tmp/work")
    await sandbox.execute_command("echo hi", env={"A": "1"})
    await sandbox.download_file("out.txt")
    await sandbox.terminate()
    methods = {name for name, _ in client.calls}
    assert methods == {"start_code_interpreter_session", "invoke_code_interpreter", "stop_code_interpreter_session"}
    assert {kw["name"] for kw in client.tool_calls()} == {"executeCode", "writeFiles", "readFiles"}
    for method in methods:
        assert method in OPERATIONS


def test_the_fake_rejects_what_the_service_would():
    good = {"codeInterpreterIdentifier": "aws.codeinterpreter.v1", "sessionId": "s", "name": "executeCode",
            "arguments": {"language": "python", "code": "1"}}
    check_call("invoke_code_interpreter", good)
    for bad in (
        {**good, "arguments": {"language": "PYTHON", "code": "1"}},  # the service's enum is lower-case
        {**good, "name": "runShell"},
        {**good, "arguments": {"language": "python", "source": "1"}},
        {**good, "timeout": 3},
    ):
        with pytest.raises(AssertionError):
            check_call("invoke_code_interpreter", bad)
    with pytest.raises(AssertionError):
        check_call("start_code_interpreter_session",
                   {"codeInterpreterIdentifier": "x", "sessionTimeoutSeconds": 28801})


def test_request_names_and_values_are_the_models():
    start = MODEL.operation_model("StartCodeInterpreterSession")
    assert {"codeInterpreterIdentifier", "name", "sessionTimeoutSeconds"} <= set(start.input_shape.members)
    assert start.input_shape.members["sessionTimeoutSeconds"].metadata == {"min": 1, "max": 28800}
    assert start.output_shape.members[BedrockAgentCoreSandboxField.SESSION_ID].type_name == "string"
    stop = MODEL.operation_model("StopCodeInterpreterSession")
    assert set(stop.input_shape.required_members) == {"codeInterpreterIdentifier", "sessionId"}
    invoke_input = INVOKE.input_shape.members
    assert {"codeInterpreterIdentifier", "sessionId", "name", "arguments"} <= set(invoke_input)
    tools = invoke_input["name"].enum
    for tool in (BedrockAgentCoreSandboxOperation.EXECUTE_CODE, BedrockAgentCoreSandboxOperation.WRITE_FILES,
                 BedrockAgentCoreSandboxOperation.READ_FILES):
        assert tool in tools
    arguments = invoke_input["arguments"].members
    F = BedrockAgentCoreSandboxField
    assert arguments[F.LANGUAGE].enum == ["python", "javascript", "typescript"]
    assert arguments[F.CODE].type_name == "string"
    assert arguments[F.PATHS].type_name == "list" and arguments[F.PATHS].member.type_name == "string"
    block = arguments[F.CONTENT].member.members
    assert block[F.PATH].type_name == "string" and block[F.BLOB].type_name == "blob"
    assert len(BedrockClientConfig.SESSION_NAME_PREFIX) + 10 <= \
        start.input_shape.members["name"].metadata["max"]
    assert MODEL.metadata["endpointPrefix"] == BedrockClientConfig.AWS_SERVICE_NAME


def test_event_members_the_parsers_read():
    F = BedrockAgentCoreSandboxField
    stream = INVOKE.output_shape.members[F.STREAM]
    assert stream.serialization.get("eventstream") is True
    assert F.RESULT in stream.members
    members = RESULT.members
    assert members[F.IS_ERROR].type_name == "boolean"
    output = members[F.STRUCTURED_CONTENT].members
    assert output[F.STDOUT].type_name == "string" and output[F.STDERR].type_name == "string"
    block = members[F.CONTENT].member
    assert {BedrockAgentCoreSandboxContentType.IMAGE, BedrockAgentCoreSandboxContentType.RESOURCE} <= set(
        block.members[F.TYPE].enum)
    assert block.members[F.DATA].type_name == "blob"
    resource = block.members[F.RESOURCE].members
    assert resource[F.TEXT].type_name == "string" and resource[F.BLOB].type_name == "blob"
    # What the stream's error events are: service errors with an HTTP status, like a refused request.
    errors = [name for name, shape in stream.members.items() if shape.metadata.get("exception")]
    assert errors and all("httpStatusCode" in stream.members[e].metadata["error"] for e in errors)


def test_the_fakes_own_events_are_valid():
    # A Stream checks its events against the model when it is made.
    Stream([run_event("a", "b", is_error=True), result_event(resource_item(blob=b"x"))])


def test_sdk_names_exist(backend):
    assert backend.aioboto3 is aioboto3 and inspect.isclass(aioboto3.Session)
    params = inspect.signature(aioboto3.Session.__init__).parameters
    assert {"aws_access_key_id", "aws_secret_access_key", "region_name", "profile_name"} <= set(params)
    assert backend.ClientError is botocore.exceptions.ClientError
    assert backend.BotoConnectionError is botocore.exceptions.ConnectionError
    # The SDK's stream and client context offer what the backend and the fakes use.
    assert callable(AioEventStream.close) and hasattr(AioEventStream, "__aiter__")
    assert inspect.iscoroutinefunction(ClientCreatorContext.__aenter__)
    assert inspect.iscoroutinefunction(ClientCreatorContext.__aexit__)


@pytest.mark.parametrize(
    "error, never_written",
    [
        (botocore.exceptions.EndpointConnectionError(endpoint_url="u"), True),
        (botocore.exceptions.ConnectTimeoutError(endpoint_url="u"), True),
        (botocore.exceptions.ProxyConnectionError(proxy_url="u", error="e"), True),
        (botocore.exceptions.ReadTimeoutError(endpoint_url="u"), False),
        (botocore.exceptions.ConnectionClosedError(endpoint_url="u"), False),
        (botocore.exceptions.ClientError({}, "InvokeCodeInterpreter"), False),
    ],
)
def test_never_written_family(backend, error, never_written):
    assert isinstance(error, backend._NEVER_WRITTEN) is never_written


@pytest.mark.asyncio
async def test_real_client_offers_the_operations(backend):
    session = backend.BedrockAgentCoreSandbox(aws_access_key_id="k", aws_secret_access_key="s").aioboto3_session
    context = session.client(BedrockClientConfig.AWS_SERVICE_NAME, endpoint_url="http://127.0.0.1:9")
    async with context as client:
        for method in ("start_code_interpreter_session", "invoke_code_interpreter",
                       "stop_code_interpreter_session"):
            assert callable(getattr(client, method)), method
