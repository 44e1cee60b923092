"""Quickstart: run code in an OpenSandbox sandbox.

Creates a sandbox on the OpenSandbox server named by OPEN_SANDBOX_DOMAIN (host:port,
with OPEN_SANDBOX_API_KEY when the server wants one), runs a cell in its Jupyter kernel
with the output streamed as it comes, keeps a variable between two cells, uploads an
input file, runs a shell command, downloads a file the code wrote, and terminates.

    pip install 'vindra-tools[opensandbox]'
    OPEN_SANDBOX_DOMAIN=localhost:8080 python examples/opensandbox_quickstart.py

Without the `opensandbox` extra or without OPEN_SANDBOX_DOMAIN it says what it needs and exits.
"""

import asyncio
import os

from vindra_inference.schema import Attachment

try:
    from vindra_tools.code_interpreter.code_sandbox.opensandbox_sandbox import OpenSandbox
except ImportError:  # the 'opensandbox' extra is not installed: said below, instead of a traceback
    OpenSandbox = None


async def main(domain: str, api_key: str | None) -> None:
    sandbox = await OpenSandbox.create(domain=domain, api_key=api_key, sandbox_timeout=300)
    print("Sandbox:", sandbox.sandbox_id)
    try:
        result = await sandbox.execute_code(
            "import sys\nanswer = 6 * 7\nprint('python', sys.version.split()[0])\nprint('answer', answer)",
            on_stdout=lambda line: print("  stream:", line),
        )
        print("Cell 1:", result.status.value, "|", result.text)

        data = Attachment(filename="numbers.csv", data=b"n\n1\n2\n3\n")
        result = await sandbox.execute_code(
            "rows = open('/tmp/files/numbers.csv').read().split()[1:]\n"
            "total = sum(map(int, rows)) + answer\n"
            "open('/tmp/total.txt', 'w').write(str(total))\n"
            "print('total', total)",
            files=[data],
        )
        print("Cell 2:", result.status.value, "|", result.text)

        result = await sandbox.execute_code("1 / 0")
        print("Cell 3:", result.status.value, "|", result.error)

        result = await sandbox.execute_command("echo $GREETING from $(pwd)", env={"GREETING": "hello"})
        print("Command:", result.status.value, "|", result.stdout)

        content = await sandbox.download_file("/tmp/total.txt")
        print("Downloaded /tmp/total.txt:", content)
    finally:
        await sandbox.terminate()
        print("Terminated.")


if __name__ == "__main__":
    if OpenSandbox is None:
        print("This example needs the 'opensandbox' extra: pip install 'vindra-tools[opensandbox]'; nothing was run.")
        raise SystemExit(0)
    domain = os.environ.get("OPEN_SANDBOX_DOMAIN")
    if not domain:
        print("Set OPEN_SANDBOX_DOMAIN (and OPEN_SANDBOX_API_KEY if needed) to an OpenSandbox server to run this example.")
        raise SystemExit(0)
    asyncio.run(main(domain, os.environ.get("OPEN_SANDBOX_API_KEY") or None))
