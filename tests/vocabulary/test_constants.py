import string

import pytest

from vindra_tools.code_interpreter.code_sandbox import constants as C


def slots(text):
    return [field for _, field, _, _ in string.Formatter().parse(text) if field is not None]


class TestDefaults:
    def test_values(self):
        assert (C.DEFAULT_UPLOAD_DIR, C.DEFAULT_EXECUTION_TIMEOUT, C.DEFAULT_INSTALL_TIMEOUT) == ("/files", 30, 300)
        assert (C.DEFAULT_SANDBOX_TIMEOUT, C.DEFAULT_SANDBOX_KILL_TIMEOUT_SECONDS, C.DEFAULT_DOWNLOAD_TIMEOUT) == (
            600, 10, 30,
        )
        assert (C.DEFAULT_SANDBOX_CPU_CORES, C.DEFAULT_SANDBOX_MEMORY_MB) == (0.2, 1024)
        name, _, tag = C.DEFAULT_SANDBOX_IMAGE.rpartition(":")
        assert name and tag and "/" not in tag
        assert C.OpenSandboxConfig.DEFAULT_IMAGE == C.DEFAULT_SANDBOX_IMAGE

    def test_derived_values(self):
        assert list(C.DEFAULT_SANDBOX_RESOURCE_REQUESTS.items()) == [("cpu", "200m"), ("memory", "1024Mi")]
        assert C.DEFAULT_SANDBOX_CPU_COUNT == 1
        assert type(C.DEFAULT_SANDBOX_CPU_COUNT) is int

    @pytest.mark.parametrize(
        "cores, memory, cpu, mem, count",
        [
            (1.5, 1024, "1500m", "1024Mi", 2),
            (2, 512, "2000m", "512Mi", 2),
            (0.0625, 1024, "62m", "1024Mi", 1),  # exact half goes to the even neighbour
            (0.1875, 1024, "188m", "1024Mi", 1),
            (0.2, 1024, "200m", "1024Mi", 1),
        ],
    )
    def test_derivation_follows_its_inputs(self, cores, memory, cpu, mem, count):
        assert C._resource_requests(cores, memory) == {"cpu": cpu, "memory": mem}
        assert C._whole_cpu_count(cores) == count

    def test_download_message(self):
        assert C.DOWNLOAD_TIMEOUT_MESSAGE.format("/files/out.csv", 30) == (
            "Download of /files/out.csv exceeded timeout of 30 seconds"
        )
        assert slots(C.DOWNLOAD_TIMEOUT_MESSAGE) == ["", ""]


class TestEnumerations:
    @pytest.mark.parametrize(
        "member, text",
        [(C.Language.PYTHON, "python"), (C.BedrockAgentCoreSandboxContentType.IMAGE, "image")],
    )
    def test_members_are_their_texts(self, member, text):
        assert member == text
        assert str(member) == text and f"{member}" == text and "{}".format(member) == text

    def test_content_types(self):
        assert [m.value for m in C.BedrockAgentCoreSandboxContentType] == ["text", "image", "resource", "blob"]
        assert list(C.Language) == ["python"]


MESSAGE_SLOTS = {
    "PackageInstallErrorMessage": {
        "UNSUPPORTED_LANGUAGE": 2, "INSTALL_FAILED": 2, "NON_PYTHON_SKIPPED": 3, "PACKAGES_DROPPED": 1,
        "PIP_UNAVAILABLE": 1,
    },
    "UploadErrorMessage": {"UPLOAD_FAILED": 3, "WRITE_FILES_NOT_IMPLEMENTED": 1, "PARTIAL_WRITE": 2},
    "OpenSandboxErrorMessage": {
        "SANDBOX_NOT_INITIALIZED": 0, "SANDBOX_START_FAILED": 1, "SANDBOX_TERMINATE_FAILED": 1,
        "EXECUTION_TIMEOUT": 1, "EXECD_NOT_REACHABLE": 1,
    },
    "OpenSandboxLiteErrorMessage": {
        "UNSUPPORTED_LANGUAGE": 1, "SESSION_BUSY": 0, "INTERPRETER_DIED": 0, "INTERPRETER_START_FAILED": 1,
        "INTERPRETER_FAILED": 1, "RELAY_FAILED": 2, "STATE_LOST_AFTER_TIMEOUT": 0,
    },
    "BedrockAgentCoreSandboxErrorMessage": {
        "EXECUTION_FAILED": 0, "UNSUPPORTED_LANGUAGE": 1, "SESSION_START_FAILED": 1, "SESSION_NOT_STARTED": 0,
        "SESSION_STOP_FAILED": 1, "EXECUTION_TIMEOUT": 1,
    },
}


def public_members(cls):
    return {k: v for k, v in vars(cls).items() if not k.startswith("_")}


class TestTables:
    @pytest.mark.parametrize("table", sorted(MESSAGE_SLOTS))
    def test_message_members_and_positional_slots(self, table):
        members = public_members(getattr(C, table))
        assert list(members) == list(MESSAGE_SLOTS[table])
        for name, count in MESSAGE_SLOTS[table].items():
            assert slots(members[name]) == [""] * count, name

    def test_install_messages_read_as_sentences(self):
        M = C.PackageInstallErrorMessage
        dropped = M.PACKAGES_DROPPED.format("['numpy']")
        assert M.NON_PYTHON_SKIPPED.format("r", dropped, "r") == (
            "Skipping automatic Python setup for language 'r': `additional_packages` installs cover Python (pip) "
            "only. ['numpy'] was NOT installed. The sandbox still executes 'r' normally \u2014 install packages "
            "yourself via `execute_command(...)`."
        )
        assert M.NON_PYTHON_SKIPPED.format("r", "", "r").count(" only. The sandbox still executes") == 1
        assert M.UNSUPPORTED_LANGUAGE.format("r", "r") == (
            "`additional_packages` cannot install packages for language 'r': automatic installs cover Python (pip) "
            "only. The sandbox still executes 'r' normally \u2014 install packages yourself via "
            "`execute_command(...)`."
        )
        assert M.PIP_UNAVAILABLE.format("/usr/bin/python3") == (
            "pip is not available in the sandbox interpreter '/usr/bin/python3'. Automatic installs of "
            "`additional_packages` require pip \u2014 use a sandbox image that ships pip, or install packages "
            "yourself via `execute_command(...)`."
        )

    def test_state_lost_appends_as_one_line(self):
        text = C.OpenSandboxErrorMessage.EXECUTION_TIMEOUT.format(30) + C.OpenSandboxLiteErrorMessage.STATE_LOST_AFTER_TIMEOUT
        assert text == (
            "Execution exceeded timeout of 30 seconds The code did not stop when interrupted, so the interpreter "
            "was restarted; variables and imports from earlier calls are gone."
        )

    def test_configuration_tables(self):
        assert public_members(C.E2BConfig) == {"DEFAULT_TEMPLATE_ALIAS": "zqsandbox-base"}
        assert public_members(C.BedrockClientConfig) == {
            "AWS_SERVICE_NAME": "bedrock-agentcore", "CODE_INTERPRETER_ID": "aws.codeinterpreter.v1",
            "DEFAULT_REGION": "us-east-1", "SESSION_NAME_PREFIX": "bedrock-sandbox-",
        }
        assert list(public_members(C.BedrockAgentCoreSandboxOperation).values()) == [
            "executeCode", "writeFiles", "readFiles",
        ]
        assert list(public_members(C.BedrockAgentCoreSandboxField).values()) == [
            "stream", "result", "sessionId", "isError", "content", "type", "text", "data", "blob", "resource",
            "paths", "path", "language", "code", "structuredContent", "stdout", "stderr",
        ]
        cfg = C.OpenSandboxConfig
        host, _, port = cfg.DEFAULT_DOMAIN.rpartition(":")
        assert host in ("localhost", "127.0.0.1") and port == "8080"
        assert (cfg.DEFAULT_PROTOCOL, cfg.DEFAULT_READY_TIMEOUT, cfg.UPLOAD_DIR) == ("http", 60, "/tmp/files")
        assert cfg.DEFAULT_CI_ENTRYPOINT == ["bash", "/opt/opensandbox/code-interpreter.sh"]
        lite = C.OpenSandboxLiteConfig
        assert (lite.NOOP_ENTRYPOINT, lite.RUNTIME_PREFIX) == (["tail", "-f", "/dev/null"], "/tmp/.zq_lite")
        assert (lite.INTERRUPT_GRACE_SECONDS, lite.STREAM_GRACE_SECONDS) == (5, 5)

    def test_pool_extension_is_fresh_on_every_call(self):
        first = C.OpenSandboxConfig.pool_extension("warm-pool")
        assert first == {"poolRef": "warm-pool"}
        first["poolRef"] = "changed"
        first["other"] = 1
        assert C.OpenSandboxConfig.pool_extension("warm-pool") == {"poolRef": "warm-pool"}
