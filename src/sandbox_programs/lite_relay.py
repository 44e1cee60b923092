"""OpenSandboxLite relay: runs one command against the interpreter daemon.

usage:
  python3 -u <this file> <prefix> launch
  python3 -u <this file> <prefix> run <cell_path> <nonce>
  python3 -u <this file> <prefix> settle <grace_seconds>

Exit codes of run:
  0  ok: the cell ran
  1  the cell raised (the report carries "error"), or the relay itself failed
  3  the interpreter failed to start
  4  the interpreter is busy with another request
  5  the interpreter died during the cell (a new one has been launched)
  6  the interpreter dropped the cell (see the log tail in the report)
"""

# Started once per host operation, so it imports as little as it can: every
# millisecond here is paid by every cell. The json and socket modules pull in
# re, enum and more, which cost a bare python3 about as much again as its own
# start; their C halves do all the relay needs.

import os
import sys
import time

try:
    from _socket import AF_UNIX, SOCK_STREAM, socket
except ImportError:
    from socket import AF_UNIX, SOCK_STREAM, socket

try:
    from _json import encode_basestring_ascii as quote
    from _json import make_scanner, scanstring
except ImportError:
    make_scanner = None
    from json.decoder import scanstring
    from json.encoder import encode_basestring_ascii as quote


class JSONContext(object):
    """What the JSON scanner reads from json's default decoder."""

    strict = True
    object_hook = None
    object_pairs_hook = None
    parse_float = float
    parse_int = int
    parse_constant = {"-Infinity": float("-inf"), "Infinity": float("inf"), "NaN": float("nan")}.__getitem__


if make_scanner is not None:
    _scan_once = make_scanner(JSONContext())

    def loads(text):
        """json.loads of one value without surrounding white space."""
        try:
            value, end = _scan_once(text, 0)
        except StopIteration:
            raise ValueError("not a JSON value: %r" % text[:200])
        if end != len(text):
            raise ValueError("extra data after a JSON value: %r" % text[:200])
        return value
else:
    from json import loads


def dumps(value):
    """json.dumps with its defaults (ASCII only, ", " and ": "), for JSON's own types."""
    if isinstance(value, str):
        return quote(value)
    if value is True:
        return "true"
    if value is False:
        return "false"
    if value is None:
        return "null"
    if isinstance(value, dict):
        return "{" + ", ".join(quote(key) + ": " + dumps(item) for key, item in value.items()) + "}"
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(dumps(item) for item in value) + "]"
    if isinstance(value, float):
        if value != value:
            return "NaN"
        if value in (float("inf"), float("-inf")):
            return "Infinity" if value > 0 else "-Infinity"
        return float.__repr__(value)
    if isinstance(value, int):
        return int.__repr__(value)
    raise TypeError("not JSON serialisable: %r" % (value,))

PREFIX = sys.argv[1]
COMMAND = sys.argv[2]
ARGS = sys.argv[3:]

DAEMON = PREFIX + "_daemon.py"
SOCK = PREFIX + ".sock"
PID = PREFIX + ".pid"
PID_TMP = PREFIX + ".pid.tmp"
LOG = PREFIX + ".log"
# Serialises the check-and-launch of concurrent relays.
LOCK = PREFIX + ".lock"

REPORT_MARK = "ZQ_LITE_REPORT:"
STARTUP_TIMEOUT = 60.0
LOG_TAIL_CHARS = 2000
# How long a launching relay keeps the lock while waiting to see its daemon
# alive; a safety net only, the wait normally ends within milliseconds.
LAUNCH_SEEN_TIMEOUT = 10.0
READ_CHUNK = 262144
# The command service cuts an output line longer than 1 MiB into pieces of its own,
# which the host could not tell from separate lines. A longer line therefore leaves
# as pieces of at most LINE_LIMIT characters: each one but the last is PIECE_MARK
# followed by a JSON string literal of a stretch of the text, the last a plain relayed
# line, and the host joins them into the one line. A report line longer than that
# leaves as raw stretches of its text: "<mark><nonce>+" before each but the last.
LINE_LIMIT = 262144
PIECE_MARK = "+"

DAEMON_MARK = os.fsencode(DAEMON)


def daemon_pid():
    try:
        with open(PID, "rb") as handle:
            return int(handle.read().strip())
    except (OSError, ValueError):
        return None


def alive(pid):
    if pid is None:
        return False
    if not os.path.isdir("/proc"):
        try:
            os.kill(pid, 0)
        except OSError:
            return False
        return True
    try:
        with open("/proc/%d/stat" % pid, "rb") as handle:
            stat = handle.read()
        with open("/proc/%d/cmdline" % pid, "rb") as handle:
            cmdline = handle.read()
    except OSError:
        return False
    end = stat.rfind(b")")
    if end == -1:
        return False
    fields = stat[end + 1:].split()
    if not fields:
        return False
    # A zombie is dead, and a recycled pid belongs to some other program.
    return fields[0] != b"Z" and DAEMON_MARK in cmdline


def launch():
    import subprocess

    with open(LOG, "ab") as log:
        child = subprocess.Popen(
            [sys.executable, "-u", DAEMON, PREFIX],
            stdin=subprocess.DEVNULL,
            stdout=log,
            stderr=log,
            start_new_session=True,
        )
    with open(PID_TMP, "w") as handle:
        handle.write(str(child.pid))
    os.replace(PID_TMP, PID)
    return child


def ensure_daemon(stale=None):
    """Launch a daemon unless a live one other than `stale` is recorded.

    Holds an advisory lock from the check until the new daemon is seen alive,
    so two relays that find no daemon at once start only one: a second daemon
    would remove the first one's socket and leave it running unreachable.
    Right after the start the child's command line can still be empty, hence
    the wait. Returns whether this call launched one.
    """
    import fcntl

    fd = os.open(LOCK, os.O_RDWR | os.O_CREAT, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        pid = daemon_pid()
        if pid is not None and pid != stale and alive(pid):
            return False
        child = launch()
        deadline = time.monotonic() + LAUNCH_SEEN_TIMEOUT
        while not alive(child.pid) and child.poll() is None and time.monotonic() < deadline:
            time.sleep(0.001)
        return True
    finally:
        os.close(fd)


def log_tail():
    # The log only grows: read just enough of its end for the last
    # LOG_TAIL_CHARS characters (at most four bytes each, plus a cut sequence).
    try:
        with open(LOG, "rb") as handle:
            handle.seek(0, os.SEEK_END)
            size = handle.tell()
            handle.seek(max(size - 4 * LOG_TAIL_CHARS - 8, 0))
            data = handle.read()
    except OSError:
        return ""
    return data.decode("utf-8", "replace")[-LOG_TAIL_CHARS:].strip()


def discard(path):
    try:
        os.remove(path)
    except OSError:
        pass


def write_fd(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def pieces(text):
    """The lines of a text whose literal is longer than LINE_LIMIT: see LINE_LIMIT."""
    lines = []
    start = 0
    take = LINE_LIMIT - len(PIECE_MARK) - 2
    while True:
        # Escapes make a literal up to 12 characters per character of the text:
        # shrink the stretch until its literal fits, and start the next one
        # from the size that fitted.
        take = min(take, len(text) - start)
        literal = quote(text[start:start + take])
        while len(literal) > LINE_LIMIT - len(PIECE_MARK):
            take = max(min(take - 1, take * (LINE_LIMIT - len(PIECE_MARK)) // len(literal)), 1)
            literal = quote(text[start:start + take])
        start += take
        if start >= len(text):
            lines.append(literal)
            return lines
        lines.append(PIECE_MARK + literal)
        take = max(take * (LINE_LIMIT - len(PIECE_MARK)) // len(literal), 1)


def finish(nonce, payload, code):
    sys.stdout.flush()
    text = dumps(payload)
    head = REPORT_MARK + nonce + ":"
    if len(head) + len(text) > LINE_LIMIT:
        size = LINE_LIMIT - len(head)
        piece_head = REPORT_MARK + nonce + PIECE_MARK
        lines = [piece_head + text[at:at + size] for at in range(0, len(text) - size, size)]
        lines.append(head + text[len(lines) * size:])
        line = "\n".join(lines) + "\n"
    else:
        line = head + text + "\n"
    write_fd(2, line.encode("ascii"))
    sys.stderr.flush()
    # Nothing is left to clean up, so the interpreter's own shutdown, which
    # costs about as much as everything else the relay does, is skipped.
    os._exit(code)


def failed(nonce, cell_path):
    discard(cell_path)
    finish(nonce, {"daemon": "failed", "log": log_tail()}, 3)


def connect(nonce, cell_path):
    # The cell has not run yet, so a fresh interpreter cannot run it twice.
    deadline = time.monotonic() + STARTUP_TIMEOUT
    restarted = False
    while True:
        sock = socket(AF_UNIX, SOCK_STREAM)
        try:
            sock.connect(SOCK)
            return sock, restarted
        except (FileNotFoundError, ConnectionRefusedError):
            sock.close()
        if not alive(daemon_pid()):
            if restarted:
                failed(nonce, cell_path)
            if ensure_daemon():
                restarted = True
        elif time.monotonic() > deadline:
            failed(nonce, cell_path)
        time.sleep(0.01)


OUT_HEAD = '{"t": "out", "d": "'
ERR_HEAD = '{"t": "err", "d": "'


def relay_frames(sock, nonce, cell_path, restarted):
    """Relay frames until "done" or "busy" finishes the run; return at end of connection."""
    head_len = len(OUT_HEAD)
    buf = bytearray()
    scan = 0
    while True:
        try:
            data = sock.recv(READ_CHUNK)
        except ConnectionResetError:
            data = b""
        if not data:
            # A line left without its line feed is a frame cut off by the end
            # of the connection, not a malformed one.
            return
        buf += data
        end = buf.rfind(b"\n", scan)
        if end == -1:
            scan = len(buf)
            continue
        lines = bytes(buf[:end]).decode("utf-8").split("\n")
        del buf[:end + 1]
        scan = len(buf)
        pending_fd = 0
        pending = []
        for line in lines:
            # Output frames as the daemon writes them take a short cut past
            # the general decoder; anything else is decoded in full.
            fd = 1 if line.startswith(OUT_HEAD) else 2 if line.startswith(ERR_HEAD) else 0
            text = None
            if fd:
                try:
                    text, stop = scanstring(line, head_len)
                except ValueError:
                    stop = -1
                if stop != len(line) - 1 or line[-1] != "}":
                    text = None
            if text is None:
                frame = loads(line.strip())
                kind = frame.get("t")
                fd = 1 if kind == "out" else 2 if kind == "err" else 0
                if fd:
                    text = frame["d"]
            if fd:
                if fd != pending_fd and pending:
                    write_lines(pending_fd, pending)
                    pending = []
                pending_fd = fd
                # ASCII-only, so a carriage return or line feed inside the
                # text can never split it into two lines on the host.
                literal = quote(text)
                if len(literal) > LINE_LIMIT:
                    pending.extend(pieces(text))
                else:
                    pending.append(literal)
                continue
            if pending:
                write_lines(pending_fd, pending)
                pending = []
            if kind == "busy":
                discard(cell_path)
                finish(nonce, {"busy": True}, 4)
            if kind == "done":
                payload = frame["report"]
                if restarted:
                    payload["restarted"] = True
                finish(nonce, payload, 1 if "error" in payload else 0)
        if pending:
            write_lines(pending_fd, pending)


def write_lines(fd, lines):
    lines.append("")
    write_fd(fd, "\n".join(lines).encode("ascii"))


def run(cell_path, nonce):
    sock, restarted = connect(nonce, cell_path)
    try:
        sock.sendall(dumps({"path": cell_path}).encode("ascii") + b"\n")
    except (BrokenPipeError, ConnectionResetError):
        # A busy daemon answers and hangs up at once, sometimes before the
        # request is sent; its answer is still waiting to be read.
        pass
    relay_frames(sock, nonce, cell_path, restarted)
    if alive(daemon_pid()):
        finish(nonce, {"daemon": "error", "log": log_tail()}, 6)
    # Launch the successor now, so that the next call does not pay for it.
    ensure_daemon()
    finish(nonce, {"daemon": "died"}, 5)


def ping():
    sock = socket(AF_UNIX, SOCK_STREAM)
    sock.settimeout(1.0)
    try:
        sock.connect(SOCK)
        sock.sendall(b'{"ping": true}\n')
        data = b""
        while not data.endswith(b"\n"):
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
        return loads(data.split(b"\n", 1)[0].decode("utf-8").strip())["t"] == "pong"
    except Exception:
        return False
    finally:
        sock.close()


def settle(grace):
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline:
        if not alive(daemon_pid()):
            ensure_daemon()
            print(dumps({"restarted": True}))
            return
        if ping():
            print(dumps({"restarted": False}))
            return
        time.sleep(0.05)
    # The cell ignores the interrupt: kill the daemon's whole process group,
    # which also takes down whatever the cell started.
    import signal

    pid = daemon_pid()
    if pid is not None:
        try:
            os.killpg(pid, signal.SIGKILL)
        except OSError:
            pass
    gone_by = time.monotonic() + 2.0
    while alive(pid) and time.monotonic() < gone_by:
        time.sleep(0.02)
    ensure_daemon(stale=pid)
    print(dumps({"restarted": True}))


def main():
    if COMMAND == "launch":
        ensure_daemon()
    elif COMMAND == "run":
        run(ARGS[0], ARGS[1])
    elif COMMAND == "settle":
        settle(float(ARGS[0]))
    else:
        sys.stderr.write("unknown command: " + COMMAND + "\n")
        sys.exit(1)


if __name__ == "__main__":
    main()
