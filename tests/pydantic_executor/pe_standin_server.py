"""Stand-in for the Deno code-execution server ("jsr:@pydantic/mcp-run-python" over stdio).

Speaks the same exchange: one JSON-RPC message per line on stdin/stdout, UTF-8 whatever the
locale. Answers `initialize`, takes the notifications without answering, and answers
`tools/call` of "run_python_code" with the tagged reply text, running the submitted code for
real in a fresh Python subprocess (the last expression's value becomes the return value).

Usage: pe_standin_server.py [flags] -- <the command line it was started in place of>

Failure modes, chosen by flags:
  --exit-at-once          exit before reading anything
  --init-error            answer `initialize` with a JSON-RPC error
  --silent-init           never answer `initialize`
  --log-first             write a log line (not JSON) on stdout before the first reply
  --call-error            answer every `tools/call` with a JSON-RPC error
  --blank-line            write a blank line before every `tools/call` reply
  --wrong-id              write a decoy reply with another id before every `tools/call` reply
  --notify-first          write a notification before every `tools/call` reply
  --slow SECONDS          wait this long before answering a `tools/call` ...
  --slow-count N          ... for the first N calls only (default: every call)
  --gate FILE             answer a `tools/call` only once FILE exists
  --ignore-sigterm        ignore the terminate signal
  --exit-gate FILE        exit (status 0) once FILE exists
  --stderr-flood BYTES    write this many bytes to stderr at start and before every reply
  --non-ascii             add a line of non-ASCII text to the output of every run
  --script FILE           answer `tools/call` from a JSON list instead of running code: each
                          entry is {"result": {...}}, {"error": {...}} or {"raw": "line"}
  --record FILE           append every line received (and, first, the argv) as JSON lines
"""

import argparse
import ctypes
import json
import os
import signal
import subprocess
import sys
import threading
import time

RUNNER = r"""
import ast, contextlib, io, json, sys, traceback
source = sys.stdin.buffer.read().decode("utf-8")
captured = io.StringIO()
status, error, value = "success", "", None
namespace = {"__name__": "__main__"}
try:
    with contextlib.redirect_stdout(captured), contextlib.redirect_stderr(captured):
        tree = ast.parse(source, "<code>")
        last = None
        if tree.body and isinstance(tree.body[-1], ast.Expr):
            last = ast.Expression(tree.body.pop().value)
        exec(compile(tree, "<code>", "exec"), namespace)
        if last is not None:
            value = repr(eval(compile(last, "<code>", "eval"), namespace))
except BaseException:
    status, error = "run-error", traceback.format_exc()
sys.stdout.buffer.write(json.dumps(
    {"status": status, "output": captured.getvalue(), "return_value": value, "error": error}).encode())
"""

NON_ASCII = "Grüße ✓ 日本語 🚀"

_current_run = None


def _die_with_parent():
    # The run must not outlive this server, however it ends.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def run_code(code, args):
    global _current_run
    _current_run = subprocess.Popen(
        # The record path names the test that started this server, also in the run's command line.
        [sys.executable, "-c", RUNNER, args.record or ""],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        preexec_fn=_die_with_parent,
    )
    out, _ = _current_run.communicate(code.encode("utf-8"))
    _current_run = None
    try:
        run = json.loads(out)
    except ValueError:
        run = {"status": "run-error", "output": "", "return_value": None, "error": "the run died"}
    output = run["output"]
    if args.non_ascii:
        output += NON_ASCII + "\n"
    sections = [f"<status>{run['status']}</status>", f"<output>{output}</output>"]
    if run["status"] == "success":
        if run["return_value"] is not None:
            sections.append(f"<return_value>{run['return_value']}</return_value>")
    else:
        sections.append(f"<error>{run['error']}</error>")
    return "\n".join(sections)


class Server:
    def __init__(self, args):
        self.args = args
        self.out = sys.stdout.buffer
        self.lock = threading.Lock()
        self.calls = 0
        self.script = None
        if args.script:
            with open(args.script, encoding="utf-8") as f:
                self.script = json.load(f)
        self.first_reply = True

    def write(self, message):
        line = message if isinstance(message, str) else json.dumps(message, ensure_ascii=False)
        with self.lock:
            self.out.write(line.encode("utf-8") + b"\n")
            self.out.flush()

    def flood(self):
        if self.args.stderr_flood:
            chunk = b"x" * 65535 + b"\n"
            left = self.args.stderr_flood
            while left > 0:
                sys.stderr.buffer.write(chunk[:left])
                left -= len(chunk)
            sys.stderr.buffer.flush()

    def reply(self, message):
        if self.first_reply and self.args.log_first:
            self.write("INFO starting the code-execution server")
        self.first_reply = False
        self.write(message)

    def handle(self, request):
        method, rid = request.get("method"), request.get("id")
        if rid is None:
            return  # a notification: never answered
        if method == "initialize":
            if self.args.silent_init:
                return
            if self.args.init_error:
                self.reply({"jsonrpc": "2.0", "id": rid, "error": {"code": -32603, "message": "boom"}})
                return
            self.reply({
                "jsonrpc": "2.0",
                "id": rid,
                "result": {
                    "protocolVersion": "2024-11-05",
                    "capabilities": {"tools": {}},
                    "serverInfo": {"name": "standin", "version": "0"},
                },
            })
            return
        if method != "tools/call":
            self.reply({"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": "Method not found"}})
            return
        self.calls += 1
        if self.args.slow and (self.args.slow_count is None or self.calls <= self.args.slow_count):
            time.sleep(self.args.slow)
        while self.args.gate and not os.path.exists(self.args.gate):
            time.sleep(0.01)
        self.flood()
        if self.args.notify_first:
            self.write({"jsonrpc": "2.0", "method": "notifications/message",
                        "params": {"level": "info", "data": "running"}})
        if self.args.blank_line:
            self.write("")
        if self.args.wrong_id:
            self.write({"jsonrpc": "2.0", "id": rid + 1000,
                        "result": {"content": [{"type": "text", "text": "<status>success</status><output>decoy</output>"}]}})
        if self.args.call_error:
            self.reply({"jsonrpc": "2.0", "id": rid, "error": {"code": -32000, "message": "call failed"}})
            return
        if self.script is not None:
            entry = self.script.pop(0)
            if "raw" in entry:
                self.write(entry["raw"])
            else:
                self.reply({"jsonrpc": "2.0", "id": rid, **entry})
            return
        params = request.get("params") or {}
        code = (params.get("arguments") or {}).get("python_code")
        if params.get("name") != "run_python_code" or not isinstance(code, str):
            self.reply({"jsonrpc": "2.0", "id": rid,
                        "result": {"isError": True, "content": [{"type": "text", "text": "Unknown tool"}]}})
            return
        text = run_code(code, self.args)
        self.reply({"jsonrpc": "2.0", "id": rid,
                    "result": {"content": [{"type": "text", "text": text}], "isError": False}})


def main():
    argv = sys.argv[1:]
    started_as = []
    if "--" in argv:
        split = argv.index("--")
        argv, started_as = argv[:split], argv[split + 1:]
    parser = argparse.ArgumentParser()
    for flag in ("exit-at-once", "init-error", "silent-init", "log-first", "call-error", "blank-line",
                 "wrong-id", "notify-first", "ignore-sigterm", "non-ascii"):
        parser.add_argument("--" + flag, action="store_true")
    parser.add_argument("--slow", type=float, default=0)
    parser.add_argument("--slow-count", type=int, default=None)
    parser.add_argument("--stderr-flood", type=int, default=0)
    parser.add_argument("--gate")
    parser.add_argument("--exit-gate")
    parser.add_argument("--script")
    parser.add_argument("--record")
    args = parser.parse_args(argv)

    def record(entry):
        if args.record:
            with open(args.record, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

    record({"argv": started_as, "cwd": os.getcwd()})
    if args.exit_at_once:
        sys.exit(3)
    if args.ignore_sigterm:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    else:
        def on_term(signum, frame):
            run = _current_run
            if run is not None:
                run.kill()
            os._exit(0)
        signal.signal(signal.SIGTERM, on_term)

    if args.exit_gate:
        def exit_at_gate():
            while not os.path.exists(args.exit_gate):
                time.sleep(0.01)
            os._exit(0)
        threading.Thread(target=exit_at_gate, daemon=True).start()

    server = Server(args)
    server.flood()
    # Lines are recorded as they arrive, also while a call is being answered.
    pending = []
    arrived = threading.Condition()

    def read():
        for raw in sys.stdin.buffer:
            line = raw.decode("utf-8", "replace")
            record({"line": line})
            with arrived:
                pending.append(line)
                arrived.notify()
        with arrived:
            pending.append(None)
            arrived.notify()

    threading.Thread(target=read, daemon=True).start()
    while True:
        with arrived:
            while not pending:
                arrived.wait()
            line = pending.pop(0)
        if line is None:
            break
        try:
            request = json.loads(line)
        except ValueError:
            server.write({"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "Parse error"}})
            continue
        server.handle(request)


if __name__ == "__main__":
    main()
