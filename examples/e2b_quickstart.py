"""Quickstart: code, a shell command and files in an E2B sandbox.

Creates a sandbox on the E2B service, runs a cell that prints and then fails, runs a shell
command, uploads a file, lets the code turn it into a new one and downloads that, and
terminates the sandbox. It needs the `e2b` extra and an E2B API key:

    pip install 'vindra-tools[e2b]'
    E2B_API_KEY=e2b_... python examples/e2b_quickstart.py

Without the extra or without a key it says what it needs and exits successfully.
`E2B_DOMAIN` selects another E2B domain.
"""

import asyncio
import os

from vindra_inference.schema import Attachment

try:
    from vindra_tools.code_interpreter.code_sandbox.e2b_sandbox import E2BSandbox
except ImportError:  # the 'e2b' extra is not installed: said below, instead of a traceback
    E2BSandbox = None


async def main(api_key: str) -> None:
    sandbox = await E2BSandbox.create(api_key, domain=os.environ.get("E2B_DOMAIN"), sandbox_timeout=300)
    try:
        print(f"Sandbox {sandbox.sandbox_id} is up.")

        cell = "print('hello from the sandbox')\nprint(1 / 0)"
        result = await sandbox.execute_code(cell, on_stdout=lambda line: print(f"  (streamed) {line}"))
        print(f"\nCell: {result.status.value}, exit code {result.exit_code}")
        print(f"  stdout: {result.stdout!r}")
        print("  error:  " + result.error.replace("\n", "\n          "))

        command = await sandbox.execute_command("uname -sr && python3 --version")
        print(f"\nShell command: {command.status.value}\n  " + command.stdout.strip().replace("\n", "\n  "))

        upload = Attachment(data=b"apples,3\npears,5\n", filename="fruit.csv")
        code = (
            "rows = [line.split(',') for line in open('/files/fruit.csv').read().split()]\n"
            "total = sum(int(count) for _, count in rows)\n"
            "open('/files/total.txt', 'w').write(f'{total} fruits\\n')\n"
            "print(total)"
        )
        result = await sandbox.execute_code(code, files=[upload])
        print(f"\nUploaded fruit.csv; the code printed {result.stdout.strip()!r} ({result.status.value})")
        content = await sandbox.download_file("/files/total.txt", timeout=30)
        print(f"Downloaded /files/total.txt: {content!r}")
    finally:
        await sandbox.terminate()
        print("\nSandbox terminated.")


if __name__ == "__main__":
    key = os.environ.get("E2B_API_KEY")
    if E2BSandbox is None:
        print("e2b_quickstart needs the 'e2b' extra: pip install 'vindra-tools[e2b]'; nothing to do.")
    elif not key:
        print("e2b_quickstart needs an E2B API key in E2B_API_KEY; nothing to do.")
    else:
        asyncio.run(main(key))
