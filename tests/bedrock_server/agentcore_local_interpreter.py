"""Interpreter process behind one session of the local AgentCore endpoint.

Runs cells in one shared namespace for the life of the session, like the service's
interpreter. Requests arrive as JSON lines on the control pipe whose descriptors are the
two arguments; each answer is one JSON line on the other. While a cell runs, descriptors 1
and 2 point at capture files, so output written by the cell's child processes is
captured as well as ``print``. The captured bytes are decoded as UTF-8 with replacement
characters, the way a JSON service has to hand them over.

A cell fails (``isError``) when it raises, or when it calls ``sys.exit`` with a status
other than 0 / None; ``exitCode`` carries the status (1 for an exception).
"""

import builtins
import json
import os
import sys
import tempfile
import time
import traceback


def _reset(fd):
    os.ftruncate(fd, 0)
    os.lseek(fd, 0, os.SEEK_SET)


def _drain(fd):
    os.lseek(fd, 0, os.SEEK_SET)
    chunks = []
    while True:
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            return b"".join(chunks).decode("utf-8", "replace")
        chunks.append(chunk)


def _flush_std():
    for stream in (sys.stdout, sys.stderr, sys.__stdout__, sys.__stderr__):
        try:
            stream.flush()
        except Exception:
            pass


def _run(code, namespace):
    """Run one cell; return (exit code, failed)."""
    try:
        compiled = compile(code, "<cell>", "exec")
    except (SyntaxError, ValueError, OverflowError):
        etype, value, _ = sys.exc_info()
        sys.stderr.write("".join(traceback.format_exception_only(etype, value)))
        return 1, True
    try:
        exec(compiled, namespace)
    except SystemExit as stop:
        status = stop.code
        if status is None:
            return 0, False
        if isinstance(status, int):
            return status, status != 0
        sys.stderr.write(f"{status}\n")
        return 1, True
    except BaseException:
        etype, value, tb = sys.exc_info()
        # Drop this function's own frame: the traceback starts in the cell.
        sys.stderr.write("".join(traceback.format_exception(etype, value, tb.tb_next)))
        return 1, True
    return 0, False


def main():
    control_in = os.fdopen(int(sys.argv[1]), "rb")
    control_out = os.fdopen(int(sys.argv[2]), "wb")
    out_file = tempfile.TemporaryFile()
    err_file = tempfile.TemporaryFile()
    quiet = os.open(os.devnull, os.O_WRONLY)
    namespace = {"__name__": "__main__", "__builtins__": builtins}
    for line in control_in:
        request = json.loads(line)
        _reset(out_file.fileno())
        _reset(err_file.fileno())
        _flush_std()
        os.dup2(out_file.fileno(), 1)
        os.dup2(err_file.fileno(), 2)
        started = time.monotonic()
        try:
            exit_code, failed = _run(request["code"], namespace)
        finally:
            _flush_std()
            os.dup2(quiet, 1)
            os.dup2(quiet, 2)
        answer = {
            "stdout": _drain(out_file.fileno()),
            "stderr": _drain(err_file.fileno()),
            "exitCode": exit_code,
            "isError": failed,
            "executionTime": time.monotonic() - started,
        }
        control_out.write(json.dumps(answer).encode() + b"\n")
        control_out.flush()


if __name__ == "__main__":
    main()
