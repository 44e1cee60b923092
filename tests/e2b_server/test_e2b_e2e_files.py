"""Uploads, downloads and lifetime renewal of `E2BSandbox` end to end: the real E2B SDKs
against the local E2B server, nothing patched."""

import logging

import pytest
import pytest_asyncio
from vindra_inference.schema import Attachment

from vindra_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox
from vindra_tools.code_interpreter.code_sandbox.models import ExecutionStatus

from e2b_e2e_support import BACKEND_MODULE

pytestmark = pytest.mark.asyncio

BLOB = bytes(range(256)) * 4  # every byte value: a text read would mangle it


@pytest_asyncio.fixture
async def sandbox(e2b_env):
    made = await E2BSandbox.create(e2b_env.api_key, create_backoff=0)
    yield made
    await made.terminate()


def warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == BACKEND_MODULE and r.levelno == logging.WARNING]


def download_status(span_exporter):
    return [s.attributes.get("zq_sandbox.status") for s in span_exporter.get_finished_spans()
            if s.name == "zq_sandbox.file.download"]


async def test_attachments_are_uploaded_in_one_batch_and_results_downloaded_by_signed_url(
        sandbox, e2b_env, span_exporter):
    files = [Attachment(data=b"a,b\n1,2\n3,4\n", filename="data.csv"), Attachment(data=BLOB, filename="blob.bin")]
    code = (
        "import csv, os\n"
        "rows = list(csv.DictReader(open('/files/data.csv')))\n"
        "blob = open('/files/blob.bin', 'rb').read()\n"
        "os.makedirs('/files/out', exist_ok=True)\n"
        "open('/files/out/reversed.bin', 'wb').write(blob[::-1])\n"
        "print(sum(int(r['b']) for r in rows), len(blob))"
    )
    result = await sandbox.execute_code(code, files=files)
    assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "6 1024\n")
    [write] = e2b_env.calls("files.write")
    assert write.headers["Content-Type"].startswith("multipart/form-data")

    assert await sandbox.download_file("/files/out/reversed.bin") == BLOB[::-1]
    assert e2b_env.count("download") == 1 and e2b_env.count("files.read") == 0
    assert download_status(span_exporter) == ["success"]


async def test_an_upload_directory_of_the_caller(sandbox):
    result = await sandbox.execute_code(
        "print(open('/home/user/uploads/note.txt').read())",
        files=[Attachment(data=b"noted", filename="note.txt")], upload_dir="/home/user/uploads")
    assert (result.status, result.stdout) == (ExecutionStatus.SUCCESS, "noted\n")


async def test_a_failed_upload_runs_nothing(sandbox, e2b_env):
    e2b_env.inject("files.write", "status", status=507, message="no space left on device")
    result = await sandbox.execute_code("print('ran')", files=[Attachment(data=b"x", filename="x.txt")])
    assert result.status == ExecutionStatus.ERROR and result.stdout == ""
    assert result.error.startswith("Failed to upload 1 file(s) to sandbox backend 'e2b': ")
    assert "no space left on device" in result.error
    assert e2b_env.count("execute") == 0


@pytest.mark.parametrize(
    "fault, warning",
    [({"kind": "status", "status": 404}, "URL download for /files/blob.bin returned status 404"),
     ({"kind": "reset"}, "URL download failed for /files/blob.bin: ")],
    ids=["404", "reset"],
)
async def test_the_filesystem_api_stands_in_for_a_failed_signed_url(sandbox, e2b_env, caplog, fault, warning):
    await sandbox.execute_code("open('/files/blob.bin', 'wb').write(bytes(range(256)) * 4)")
    e2b_env.inject("download", **fault)
    assert await sandbox.download_file("/files/blob.bin") == BLOB
    [logged] = warnings(caplog)
    assert logged.startswith(warning)
    assert e2b_env.count("download") == 1 and e2b_env.count("files.read") == 1


async def test_a_slow_signed_url_leaves_the_rest_of_the_budget_to_the_filesystem_api(sandbox, e2b_env, caplog):
    await sandbox.execute_code("open('/files/blob.bin', 'wb').write(bytes(range(256)) * 4)")
    e2b_env.inject("download", "delay", delay=10)
    # Half of the 4 seconds for the URL, what is left for the filesystem API.
    assert await sandbox.download_file("/files/blob.bin", timeout=4) == BLOB
    [logged] = warnings(caplog)
    assert logged.startswith("URL download failed for /files/blob.bin: ")
    [read] = e2b_env.calls("files.read")
    assert read.query["path"] == "/files/blob.bin"


async def test_a_download_past_its_budget(sandbox, e2b_env, caplog, span_exporter):
    await sandbox.execute_code("open('/files/late.txt', 'w').write('late')")
    e2b_env.inject("download", "delay", delay=10)
    e2b_env.inject("files.read", "stall")
    assert await sandbox.download_file("/files/late.txt", timeout=2) is None
    assert warnings(caplog)[-1] == "Download of /files/late.txt exceeded timeout of 2 seconds"
    assert download_status(span_exporter) == ["timeout"]


async def test_a_missing_file(sandbox, caplog, span_exporter):
    assert await sandbox.download_file("/files/nowhere.txt") is None
    url_warning, failure = warnings(caplog)
    assert url_warning == "URL download for /files/nowhere.txt returned status 404"
    assert failure.startswith("Failed to download file /files/nowhere.txt: ")
    assert download_status(span_exporter) == ["error"]


async def test_lifetime_renewal(sandbox, e2b_env, caplog):
    await sandbox.set_timeout(300)
    assert e2b_env.calls("set_timeout")[-1].json == {"timeout": 300}
    # The seconds go to the SDK as given; the service takes whole seconds only.
    await sandbox.set_timeout(2.5)
    assert e2b_env.calls("set_timeout")[-1].json == {"timeout": 2.5}
    [logged] = warnings(caplog)
    assert logged.startswith("Failed to set sandbox timeout to 2.5s: 400: ")
    assert e2b_env.live_sandboxes() == [sandbox.sandbox_id]
