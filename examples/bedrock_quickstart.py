"""Quickstart: run model-written Python in an AWS Bedrock AgentCore code-interpreter session.

Uploads a CSV, runs code over it, runs a shell command, downloads the file the code wrote,
and stops the session. It uses the AWS credentials and region of the usual AWS settings
(environment variables such as AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY / AWS_REGION, or
a profile of the shared AWS files via AWS_PROFILE). Without them, or without the `bedrock`
extra, it says what it needs and exits.

    pip install 'vindra-tools[bedrock]'
    AWS_REGION=us-east-1 AWS_PROFILE=dev python examples/bedrock_quickstart.py
"""

import asyncio
import sys

from vindra_inference.schema import Attachment

try:
    from vindra_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox import BedrockAgentCoreSandbox
except ImportError:  # the 'bedrock' extra is not installed: said below, instead of a traceback
    BedrockAgentCoreSandbox = None

CODE = """
import csv, statistics
rows = list(csv.DictReader(open('inputs/sales.csv')))
total = sum(float(r['amount']) for r in rows)
print(f"{len(rows)} sales, total {total:.2f}, median {statistics.median(float(r['amount']) for r in rows):.2f}")
open('summary.txt', 'w').write(f"total={total:.2f}\\n")
"""


def configured_region():
    """The region of the usual AWS settings, or None when no credentials or no region are
    configured. Only explicit settings count (environment, shared files, profiles): the
    instance-metadata lookups are left out, so nothing is asked of the network here."""
    import botocore.session  # comes with the 'bedrock' extra, so imported only once it is known to be there

    session = botocore.session.get_session()
    resolver = session.get_component("credential_provider")
    for provider in ("container-role", "iam-role"):
        try:
            resolver.remove(provider)
        except Exception:
            pass
    if session.get_credentials() is None:
        return None
    return session.get_config_variable("region")


async def main(region: str) -> None:
    sandbox = BedrockAgentCoreSandbox(region=region)
    try:
        sales = Attachment(filename="sales.csv", data=b"day,amount\nmon,120.50\ntue,80\nwed,99.95\n")
        result = await sandbox.execute_code(CODE, files=[sales], upload_dir="inputs")
        print(f"session {sandbox.sandbox_id}: {result.status.value}")
        print(result.text.strip())

        listing = await sandbox.execute_command("ls inputs && python3 --version")
        print(f"command {listing.status.value}:", " ".join(listing.stdout.split()))

        summary = await sandbox.download_file("summary.txt")
        print("downloaded summary.txt:", summary.decode().strip() if summary else "(nothing)")
    finally:
        await sandbox.terminate()
        print("session stopped")


if __name__ == "__main__":
    if BedrockAgentCoreSandbox is None:
        print("bedrock_quickstart: needs the 'bedrock' extra (pip install 'vindra-tools[bedrock]'); "
              "nothing was run.")
        sys.exit(0)
    region = configured_region()
    if not region:
        print("bedrock_quickstart: needs AWS credentials and a region (e.g. AWS_PROFILE or AWS_ACCESS_KEY_ID/"
              "AWS_SECRET_ACCESS_KEY, and AWS_REGION) with access to Bedrock AgentCore; nothing was run.")
        sys.exit(0)
    asyncio.run(main(region))
