"""The code interpreter on an E2B sandbox end to end: a scripted model drives
`SandboxCodeInterpreter` over an `E2BSandbox` that the real SDKs connect to the local E2B
server. The attachment is uploaded, the model's code reads it at its sandbox path, writes an
output file, and the file the answer links is downloaded."""

import os
import sys

import pytest
from vindra_inference.schema import Attachment, LMOutput

from vindra_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import SandboxCodeInterpreter
from vindra_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "code_interpreter"))
from ci_support import ScriptedInvoker, call, reply  # noqa: E402

pytestmark = pytest.mark.asyncio

READ = (
    "import csv\n"
    "rows = list(csv.DictReader(open('/files/sales.csv')))\n"
    "total = sum(int(r['amount']) for r in rows)\n"
    "print(len(rows), 'rows, total', total)"
)
WRITE = (
    "import os\n"
    "os.makedirs('/files/out', exist_ok=True)\n"
    "with open('/files/out/summary.txt', 'w') as f:\n"
    "    f.write(f'total={total}\\n')\n"
    "print('saved')"
)


async def test_a_conversation_with_an_attachment_and_an_output_file(e2b_env):
    sandbox = await E2BSandbox.create(e2b_env.api_key, create_backoff=0)
    try:
        answers = [
            reply("Reading the file.", call("c1", READ)),
            reply("", call("c2", WRITE)),
            reply("The total is 60: [summary](sandbox:/files/out/summary.txt)"),
        ]
        invoker = ScriptedInvoker(answers)
        interpreter = SandboxCodeInterpreter(sandbox, invoker)
        files = [Attachment(data=b"region,amount\nnorth,10\nsouth,20\neast,30\n", filename="sales.csv")]

        output = await interpreter.execute("What is the total?", files)

        assert isinstance(output, LMOutput)
        assert output.text == "The total is 60: [summary](sandbox:/files/out/summary.txt)"
        first, second = output.code_exec_results
        assert (first.id, first.code, first.output) == ("c1", READ, ["3 rows, total 60\n"])
        text, summary = second.output
        assert (second.id, text) == ("c2", "saved\n")
        assert (summary.filename, summary.data) == ("summary.txt", b"total=60\n")
        # The model saw each run's output as the tool's answer, and the file's sandbox path.
        assert "/files/sales.csv" in str(invoker.prompts[0])
        assert "3 rows, total 60" in str(invoker.prompts[1])
        # Uploaded before each run in one batch; the linked file came by its signed URL.
        assert e2b_env.count("files.write") == 2 and e2b_env.count("execute") == 2
        assert e2b_env.count("download") == 1
    finally:
        await sandbox.terminate()
    assert e2b_env.live_sandboxes() == []
