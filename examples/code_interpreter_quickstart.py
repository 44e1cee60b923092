"""Quickstart: a model-driven code interpreter over an E2B sandbox.

A SandboxCodeInterpreter answers a question about an attached CSV file: the model writes
code, the interpreter runs it in the sandbox through the "execute_code_tool" tool, and the
final answer comes back with the output of every run and the files the answer links.

The model here is a scripted invoker: it stands where a real model invoker goes (any
BaseLMInvoker of vindra_inference), so the example needs no model service. It does need an
E2B sandbox:

    pip install 'vindra-tools[e2b]'
    E2B_API_KEY=... python examples/code_interpreter_quickstart.py

Without the `e2b` extra or without E2B_API_KEY it prints what it needs and exits.
"""

import asyncio
import os
import re
import sys

from vindra_inference.lm_invoker.lm_invoker import BaseLMInvoker
from vindra_inference.schema import Attachment, LMOutput, ToolCall, ToolResult

from vindra_tools.code_interpreter.code_interpreter.sandbox_code_interpreter import SandboxCodeInterpreter

NUMBERS = "n\n3\n1\n4\n1\n5\n9\n2\n6\n"


class ScriptedInvoker(BaseLMInvoker):
    """Stands where a real model invoker goes: it answers in two prepared turns.

    First it asks to run code on the attachment, at the path that the system message lists;
    then it answers with what that run printed and a link to the file the code wrote.
    """

    async def _invoke(self, messages, **kwargs):
        results = [c for m in messages for c in m.contents if isinstance(c, ToolResult)]
        output = LMOutput()
        if not results:
            system_text = str(messages[0].contents[0])
            path = re.search(r"- numbers\.csv \[file_path: ([^\]]+)\]", system_text).group(1)
            code = (
                "import csv, statistics\n"
                f"values = [int(row['n']) for row in csv.DictReader(open({path!r}))]\n"
                "with open('/tmp/squares.csv', 'w') as out:\n"
                "    out.write('n,square\\n' + ''.join(f'{v},{v * v}\\n' for v in values))\n"
                "print(f'count={len(values)} mean={statistics.mean(values):.3f} max={max(values)}')\n"
            )
            output.add_text("I'll read the file and compute a few figures.")
            output.add_tool_call([ToolCall(id="call-1", name="execute_code_tool", args={"code": code})])
            return output
        output.add_text(f"The run printed: {results[-1].output}\n"
                        "[Download squares.csv](sandbox:/tmp/squares.csv)")
        return output


async def main() -> int:
    # The extra first: without it a key would not help.
    try:
        from vindra_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox
    except ImportError as error:
        print(f"This example needs the E2B backend and its SDK: pip install 'vindra-tools[e2b]' ({error}).")
        return 0
    api_key = os.environ.get("E2B_API_KEY")
    if not api_key:
        print("This example needs an E2B sandbox: set E2B_API_KEY; nothing was run.")
        return 0

    print("Model: a scripted invoker, standing where a real model invoker goes.")
    sandbox = await E2BSandbox.create(api_key=api_key, domain=os.environ.get("E2B_DOMAIN"))
    try:
        interpreter = SandboxCodeInterpreter(sandbox, ScriptedInvoker())
        files = [Attachment.from_bytes(bytes=NUMBERS.encode(), filename="numbers.csv")]
        answer = await interpreter.execute("Summarise numbers.csv and give me the squares.", files)

        print("\nAnswer:\n  " + answer.text.replace("\n", "\n  "))
        for result in answer.code_exec_results:
            print(f"\nExecution {result.id}:")
            print("  code:\n    " + (result.code or "").strip().replace("\n", "\n    "))
            for item in result.output:
                if isinstance(item, Attachment):
                    print(f"  file: {item.filename} ({len(item.data)} bytes)")
                else:
                    print("  output: " + item.strip())
    finally:
        await sandbox.terminate()
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
