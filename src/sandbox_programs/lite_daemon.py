"""OpenSandboxLite interpreter. usage: python3 -u <this file> <prefix>"""

# One long-lived IPython interpreter serving code cells on a Unix-domain socket.
# It runs under the sandbox image's own python3, so it keeps to the standard
# library plus IPython and to syntax that Python 3.8 accepts.

import errno
import getpass
import io
import json
from json.encoder import encode_basestring_ascii as quote
import os
import queue
import signal
import socket
import sys
import threading
import time

PREFIX = sys.argv[1]
SOCK = PREFIX + ".sock"

# Written after every cell to descriptors 1 and 2; it holds no line feed, so the
# pumps can find it inside a partial line.
MARK = b"\x00\x1fZQ_LITE_MARK\x1f\x00"

READ_CHUNK = 65536
SYNC_WAIT_SECONDS = 5.0
WATCHER_JOIN_SECONDS = 1.0
# How long a descriptor that another thread is opening may hold up putting the
# output channels back.
DUP2_BUSY_SECONDS = 5.0
# A signal whose handler does nothing, sent to wake the main thread out of a blocking
# call; its default action is to be ignored, so it is harmless to a cell that resets it.
WAKE_SIGNAL = signal.SIGURG
WAKE_INTERVAL_SECONDS = 0.05
# The watcher's signals go to this thread alone: it runs the cells, CPython runs
# Python signal handlers only on it, and at a cell's end it can account for every
# signal sent to it.
MAIN_THREAD = threading.main_thread().ident

LOG_FD = -1

report = {}
conn_lock = threading.Lock()
current = [None]
busy = threading.Lock()
in_cell = threading.Event()
# The Request whose cell runs; and the lock under which the watcher checks that its
# cell still runs as it signals the main thread.
serving = [None]
signal_lock = threading.Lock()
work = queue.Queue()
pumps = []
streams = []
shell = None


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def log(line):
    try:
        write_all(LOG_FD, (line + "\n").encode("utf-8", "replace"))
    except OSError:
        pass


def encode(frame):
    return (json.dumps(frame) + "\n").encode("utf-8")


def encode_lines(kind, texts):
    """The frames {"t": kind, "d": text}, exactly as `encode` writes them.

    Built from the encoder's own string quoting, without a dict per line, since
    this runs for every line a cell prints.
    """
    head = '{"t": "' + kind + '", "d": '
    return (head + ("}\n" + head).join(map(quote, texts)) + "}\n").encode("ascii")


def send_lines(kind, texts):
    """Send output lines as frames of one kind, or log them when no cell runs."""
    if not texts:
        return
    data = encode_lines(kind, texts)
    with conn_lock:
        conn = current[0]
        if conn is None:
            for text in texts:
                log("[" + kind + " between cells] " + text)
            return
        try:
            conn.sendall(data)
        except OSError:
            pass


def send(frame):
    with conn_lock:
        conn = current[0]
        if conn is None:
            return
        try:
            conn.sendall(encode(frame))
        except OSError:
            pass


def split_lines(data):
    # A line feed never occurs inside a UTF-8 sequence, so decoding a run of
    # lines at once replaces invalid bytes exactly as decoding each line would.
    return data.decode("utf-8", "replace").split("\n")


class Pump(threading.Thread):
    """Forwards what is written to one descriptor, line by line, until MARK."""

    def __init__(self, fd, kind):
        threading.Thread.__init__(self, name="pump-" + kind, daemon=True)
        self.fd = fd
        self.kind = kind
        self.synced = threading.Event()
        read_end, write_end = os.pipe()
        os.dup2(write_end, fd)
        # The daemon's own copy of the write end: what `fd` is put back onto
        # when a cell closes or redirects it.
        self.keep = write_end
        self.pipe_id = identity(write_end)
        self.read_end = read_end

    def run(self):
        buf = bytearray()
        # Where the search for line feeds and markers resumes: a long line that
        # arrives over many reads is scanned once, not once per read.
        scan = 0
        while True:
            data = os.read(self.read_end, READ_CHUNK)
            if not data:
                return
            buf += data
            pos = 0
            mark = buf.find(MARK, max(scan - len(MARK) + 1, 0))
            while mark != -1:
                # The lines before the marker, and the bytes after the last line
                # feed as one more line, if there are any.
                lines = split_lines(bytes(buf[pos:mark]))
                if lines[-1] == "":
                    lines.pop()
                send_lines(self.kind, lines)
                # Everything before the marker is on its way: the cell may now
                # report that it is done.
                self.synced.set()
                pos = mark + len(MARK)
                mark = buf.find(MARK, pos)
            end = buf.rfind(b"\n", max(pos, scan))
            if end != -1:
                send_lines(self.kind, split_lines(bytes(buf[pos:end])))
                pos = end + 1
            del buf[:pos]
            scan = len(buf)


def identity(fd):
    info = os.fstat(fd)
    return (info.st_dev, info.st_ino)


class OutStream(io.TextIOBase):
    """Text-only standard stream, like a Jupyter kernel's: it has no byte buffer."""

    def __init__(self, wrapped, fd):
        io.TextIOBase.__init__(self)
        self._wrapped = wrapped
        self._fd = fd
        self._text_encoding = wrapped.encoding
        self._text_errors = wrapped.errors

    def reopen_if_closed(self):
        """A fresh unbuffered text layer on the descriptor, as `-u` made the
        first one, when a cell closed the one it wrapped."""
        if self._wrapped.closed:
            raw = io.open(self._fd, "wb", buffering=0, closefd=False)
            self._wrapped = io.TextIOWrapper(
                raw, encoding=self._text_encoding, errors=self._text_errors,
                write_through=True)

    def write(self, text):
        return self._wrapped.write(text)

    def flush(self):
        self._wrapped.flush()

    def fileno(self):
        return self._wrapped.fileno()

    @property
    def encoding(self):
        return self._wrapped.encoding

    def writable(self):
        return True


def record_error(etype, value):
    if etype is not None:
        report["error"] = {"name": etype.__name__, "value": str(value)}


def show_traceback(exc_tuple=None, *args, **kwargs):
    if exc_tuple is None:
        exc_tuple = sys.exc_info()
    record_error(exc_tuple[0], exc_tuple[1])


def show_syntax_error(*args, **kwargs):
    etype, value, _ = sys.exc_info()
    record_error(etype, value)


def refuse_input(*args, **kwargs):
    raise StdinNotImplementedError(
        "raw_input was called, but this frontend does not support input requests.")


def refuse_getpass(*args, **kwargs):
    raise StdinNotImplementedError(
        "getpass was called, but this frontend does not support input requests.")


def store_result(format_dict, md_dict=None):
    report["result"] = format_dict.get("text/plain", "")


def on_sigint(signum, frame):
    if in_cell.is_set():
        req = serving[0]
        if req is not None:
            req.interrupted = True
        raise KeyboardInterrupt


def on_wake(signum, frame):
    pass


def signal_main(req, signum):
    """Send `signum` to the main thread while the cell of `req` runs; False once it
    has ended, so that nothing is ever sent for a cell to a later one."""
    with signal_lock:
        if not req.watching:
            return False
        req.signalled = True
        if signum == signal.SIGINT:
            # Only the handler run for this SIGINT ends the wakes, not one the cell
            # took earlier (from a SIGINT of its own, say).
            req.interrupted = False
        signal.pthread_kill(MAIN_THREAD, signum)
        return True


def watch(req):
    try:
        data = req.conn.recv(1)
    except OSError:
        data = b""
    if data or not signal_main(req, signal.SIGINT):
        return
    # A Python thread can signal only while it holds the interpreter lock: often just
    # as the main thread has let go of it to enter a blocking call (after computing in
    # C, say). The handler is then only marked due, and nothing ends the call. Until the
    # handler has run or the cell has ended, wake the call: a signal with a Python
    # handler ends it early, and CPython runs the due handler before resuming it.
    while not req.stopped.wait(WAKE_INTERVAL_SECONDS):
        if req.interrupted or signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
            return
        # A cell that took the wake signal for itself is not sent it.
        if signal.getsignal(WAKE_SIGNAL) is on_wake and not signal_main(req, WAKE_SIGNAL):
            return


def discard_pending_signals():
    """Take back what the watcher sent and the ended cell kept blocked.

    A blocked signal stays pending on the main thread, and would otherwise
    interrupt whichever later cell unblocks it. One that was delivered has had its
    handler marked due at the latest when this returns, and that handler runs with
    `in_cell` clear, so it does nothing.
    """
    while True:
        try:
            pending = signal.sigpending()
            for signum in (signal.SIGINT, WAKE_SIGNAL):
                if signum in pending:
                    signal.sigtimedwait([signum], 0)
            return
        except KeyboardInterrupt:
            # A SIGINT handler of the cell's own, run on the way; the watcher sends
            # one SIGINT, so this ends.
            pass


def close(conn):
    try:
        conn.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    try:
        conn.close()
    except OSError:
        pass


class Request(object):
    """One accepted connection and what serving it holds.

    `end` finishes it whatever happened while it was served: `busy` released,
    the connection no longer current and closed (shut down first, so the peer
    sees the end even while the watcher still sits in recv on it), the watcher
    joined. `busy` goes first, so a caller that starts its next request as soon
    as it sees this one end is queued, never answered "busy".
    """

    def __init__(self, conn):
        self.conn = conn
        self.holds_busy = True
        self.watcher = None
        # While `watching` (guarded by `signal_lock`), the watcher may signal the main
        # thread for this cell; `signalled` once it has; `interrupted` once `on_sigint`
        # has raised in this cell since the watcher's SIGINT; `stopped` when the cell
        # has ended.
        self.watching = False
        self.signalled = False
        self.interrupted = False
        self.stopped = threading.Event()

    def release(self):
        if self.holds_busy:
            self.holds_busy = False
            busy.release()

    def stop_watching(self):
        """End what the watcher may do for this cell, and settle what it did."""
        with signal_lock:
            self.watching = False
        serving[0] = None
        self.stopped.set()
        if self.signalled:
            discard_pending_signals()
            self.signalled = False

    def end(self):
        in_cell.clear()
        self.release()
        # Before the next request is taken off the queue.
        self.stop_watching()
        with conn_lock:
            if current[0] is self.conn:
                current[0] = None
        close(self.conn)
        if self.watcher is not None:
            # It ends now that the connection is closed. Should it outlive the
            # join, it can still send nothing: it signals only while `watching`.
            self.watcher.join(WATCHER_JOIN_SECONDS)


def die(reason):
    """Exit so that the relay reports the interpreter as died and starts a
    fresh one, rather than living on unable to report any later cell.

    The pid file goes first when it still names this process: the relay
    judges a daemon whose connection ended by that file, and must not find
    it alive in the moment before the exit completes.
    """
    log("cannot restore the output channels (" + reason + "); exiting")
    pid_path = PREFIX + ".pid"
    try:
        with open(pid_path, "rb") as handle:
            recorded = int(handle.read().strip())
        if recorded == os.getpid():
            os.remove(pid_path)
    except (OSError, ValueError):
        pass
    os._exit(70)


def dup2_when_free(fd, fd2):
    """os.dup2, tried again while Linux refuses it with EBUSY: `fd2` is then
    being opened by another thread (a cell's, or IPython's history writer),
    which takes a moment at most."""
    deadline = time.monotonic() + DUP2_BUSY_SECONDS
    while True:
        try:
            return os.dup2(fd, fd2)
        except OSError as exc:
            if exc.errno != errno.EBUSY or time.monotonic() > deadline:
                raise
        time.sleep(0.001)


def restore_channels(streams_too):
    """Put descriptors 1 and 2 back onto the pumps' pipes, and with
    `streams_too` also sys.stdout and sys.stderr onto the daemon's streams.

    A cell may close or redirect any of them; left so, the end marker of
    every later cell would be lost and no later cell could report. Where the
    daemon's own copy of a pipe is gone, it cannot mend this and exits.
    """
    for pump, stream in zip(pumps, streams):
        if not pump.is_alive():
            die("the " + pump.kind + " pump has stopped")
        try:
            if identity(pump.keep) != pump.pipe_id:
                die("descriptor " + str(pump.keep) + " no longer holds the pipe")
            try:
                current_ident = identity(pump.fd)
            except OSError:
                current_ident = None
            if current_ident != pump.pipe_id:
                dup2_when_free(pump.keep, pump.fd)
            stream.reopen_if_closed()
        except OSError as exc:
            die(repr(exc))
    if streams_too:
        sys.stdout, sys.stderr = streams


def serve_cell(req, path):
    conn = req.conn
    restore_channels(True)
    with io.open(path, "r", encoding="utf-8") as handle:
        code = handle.read()
    os.remove(path)
    report.clear()
    for pump in pumps:
        pump.synced.clear()
    with conn_lock:
        current[0] = conn
    signal.signal(signal.SIGINT, on_sigint)
    if signal.getsignal(WAKE_SIGNAL) is not on_wake:
        signal.signal(WAKE_SIGNAL, on_wake)
    serving[0] = req
    req.watching = True
    try:
        # The watcher may interrupt the cell as soon as it starts.
        in_cell.set()
        req.watcher = threading.Thread(target=watch, args=(req,), name="watcher", daemon=True)
        req.watcher.start()
        result = shell.run_cell(code, store_history=True)
        for err in (result.error_before_exec, result.error_in_exec):
            if err is not None:
                if "error" not in report:
                    record_error(type(err), err)
                break
    except KeyboardInterrupt:
        if "error" not in report:
            report["error"] = {"name": "KeyboardInterrupt", "value": ""}
    finally:
        in_cell.clear()
    # The cell may have closed or redirected the descriptors the end marker
    # goes to.
    restore_channels(False)
    sys.stdout.flush()
    sys.stderr.flush()
    write_all(1, MARK)
    write_all(2, MARK)
    for pump in pumps:
        pump.synced.wait(SYNC_WAIT_SECONDS)
    req.release()
    send({"t": "done", "report": dict(report)})


def read_request(conn):
    # Only the bytes up to and including the first line feed: whatever follows
    # is the watcher's to read, and a peer that keeps its connection open after
    # the line is answered at once.
    data = b""
    while True:
        ahead = conn.recv(4096, socket.MSG_PEEK)
        if not ahead:
            break
        end = ahead.find(b"\n")
        data += conn.recv(len(ahead) if end == -1 else end + 1)
        if end != -1:
            break
    line = data.strip()
    if not line:
        return {}
    request = json.loads(line.decode("utf-8"))
    if not isinstance(request, dict):
        raise ValueError("request is not a JSON object: " + repr(request))
    return request


def handle(req):
    request = read_request(req.conn)
    if request.get("ping"):
        req.release()
        req.conn.sendall(encode({"t": "pong"}))
    elif "path" in request:
        serve_cell(req, request["path"])


def reply(conn, frame):
    try:
        conn.sendall(encode(frame))
    except OSError:
        pass
    try:
        conn.close()
    except OSError:
        pass


def accept(server):
    while True:
        try:
            conn, _ = server.accept()
        except OSError:
            # Out of descriptors, for example: try again shortly.
            time.sleep(0.01)
            continue
        if busy.acquire(False):
            work.put(conn)
        else:
            reply(conn, {"t": "busy"})


def main_loop():
    while True:
        try:
            req = Request(work.get())
            try:
                handle(req)
            except Exception as exc:
                # Logged before the close, so a relay that sees the end
                # finds the reason in the log.
                log("request failed: " + repr(exc))
            finally:
                req.end()
        except KeyboardInterrupt:
            # A SIGINT that raced the end of a cell: nothing to interrupt.
            pass


def start_shell():
    global shell, StdinNotImplementedError
    os.environ.setdefault("MPLBACKEND", "module://matplotlib_inline.backend_inline")
    from IPython.core.error import StdinNotImplementedError
    from IPython.core.interactiveshell import InteractiveShell

    shell = InteractiveShell.instance()
    shell.colors = "NoColor"
    try:
        from ipykernel.compiler import XCachingCompiler
    except Exception:
        XCachingCompiler = None
    if XCachingCompiler is not None:
        shell.compile = XCachingCompiler()
    shell.system = shell.system_piped

    import builtins
    builtins.input = refuse_input
    getpass.getpass = refuse_getpass

    shell.display_pub.publish = lambda *args, **kwargs: None
    hook = shell.displayhook
    hook.write_output_prompt = lambda *args, **kwargs: None
    hook.write_format_data = store_result
    hook.finish_displayhook = lambda *args, **kwargs: None
    shell.showtraceback = show_traceback
    shell.showsyntaxerror = show_syntax_error


def main():
    global LOG_FD
    LOG_FD = os.dup(2)
    start_shell()
    # Outside a cell SIGINT does nothing; installed now rather than at the
    # first cell, so that it can never land between taking a request off the
    # queue and serving it.
    signal.signal(signal.SIGINT, on_sigint)

    for fd, kind in ((1, "out"), (2, "err")):
        pump = Pump(fd, kind)
        pumps.append(pump)
        pump.start()
    streams.append(OutStream(sys.stdout, 1))
    streams.append(OutStream(sys.stderr, 2))
    sys.stdout, sys.stderr = streams

    try:
        os.unlink(SOCK)
    except FileNotFoundError:
        pass
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(SOCK)
    server.listen(16)
    threading.Thread(target=accept, args=(server,), name="accept", daemon=True).start()

    log("ready pid=" + str(os.getpid()))
    main_loop()


if __name__ == "__main__":
    main()
