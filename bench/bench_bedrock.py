"""Bedrock AgentCore backend overhead, against the aioboto3 client used directly, in one run.

Both sides talk to the local AgentCore endpoint of the test tree (real HTTP on 127.0.0.1,
real event-stream framing, a real python3 interpreter per session), each in a session of
its own. One round runs a cell whose output is 10,000 lines:

- ours: `BedrockAgentCoreSandbox.execute_code(cell)`, which returns an `ExecutionResult`;
- direct: the same `invoke_code_interpreter` request made with the aioboto3 client, its
  event stream read into a list.

Rounds alternate between the two sides so drift hits both; medians are compared.

    python bench/bench_bedrock.py [--rounds N]
"""

import argparse
import asyncio
import os
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "bedrock_server"))

from agentcore_local_server import AgentCoreLocalServer  # noqa: E402

from vindra_tools.code_interpreter.code_sandbox.bedrock_agentcore_sandbox import (  # noqa: E402
    BedrockAgentCoreSandbox,
)
from vindra_tools.code_interpreter.code_sandbox.models import ExecutionStatus  # noqa: E402

CELL = "for i in range(10_000):\n    print(f'line {i:05d} of the benchmark output')\n"
INTERPRETER = "aws.codeinterpreter.v1"


async def main(rounds: int) -> None:
    with AgentCoreLocalServer() as server:
        for name, value in server.env.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        sandbox = BedrockAgentCoreSandbox(region=server.region)
        async with server.client() as client:
            started = await client.start_code_interpreter_session(
                codeInterpreterIdentifier=INTERPRETER, name="bench-direct", sessionTimeoutSeconds=900)
            session_id = started["sessionId"]

            async def ours():
                result = await sandbox.execute_code(CELL)
                assert result.status is ExecutionStatus.SUCCESS and result.stdout.count("\n") == 10_000

            async def direct():
                response = await client.invoke_code_interpreter(
                    codeInterpreterIdentifier=INTERPRETER, sessionId=session_id, name="executeCode",
                    arguments={"language": "python", "code": CELL})
                events = [event async for event in response["stream"]]
                assert events[0]["result"]["structuredContent"]["stdout"].count("\n") == 10_000

            try:
                await ours()
                await direct()  # warm both paths (session start, imports) before measuring
                mine, theirs = [], []
                for i in range(rounds):
                    pair = [(mine, ours), (theirs, direct)]
                    if i % 2:
                        pair.reverse()
                    for samples, run in pair:
                        began = time.perf_counter()
                        await run()
                        samples.append(time.perf_counter() - began)
            finally:
                await sandbox.terminate()
                await client.stop_code_interpreter_session(codeInterpreterIdentifier=INTERPRETER,
                                                           sessionId=session_id)
    ours_ms = statistics.median(mine) * 1000
    direct_ms = statistics.median(theirs) * 1000
    print(f"execute_code, 10,000 output lines: ours {ours_ms:.1f} ms, direct aioboto3 {direct_ms:.1f} ms, "
          f"ratio {ours_ms / direct_ms:.3f} (target <= 1.1; median of {rounds} rounds)")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=30)
    asyncio.run(main(parser.parse_args().rounds))
