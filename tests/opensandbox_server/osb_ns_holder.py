"""Init process of one local sandbox's namespaces.

The local OpenSandbox server starts this program under
``unshare --mount --pid --net --fork``, so it runs as PID 1 of a fresh PID
namespace with a private mount table and a private network namespace:

    python3 osb_ns_holder.py <root> <config.json>

``config.json`` holds ``owned`` (top-level names the sandbox owns: they live
under ``root`` and nothing of the host shows there), ``expose`` (absolute host
directories that must stay visible inside owned trees, read-only, such as the
interpreter's installation) and ``rw`` (host top-level names bound writable,
``dev`` by default). Every other top-level entry of the host is bound
read-only at the same place, so programs, libraries and the test virtualenv
work unchanged, while every write lands in the sandbox's own tree or fails.

Once the tree is built, the holder brings the loopback interface up (each
sandbox has its own 127.0.0.1, so an in-sandbox server on a fixed port never
collides with another sandbox), chroots into ``root``, prints ``ready`` and
sleeps. Commands enter with ``nsenter -t <pid> -m -p -n -r``. Killing this
process ends every process of the sandbox (the kernel kills a PID namespace
with its init) and drops its mounts.
"""

import ctypes
import ctypes.util
import fcntl
import json
import os
import signal
import socket
import struct
import sys

MS_RDONLY = 1
MS_NOSUID = 2
MS_NODEV = 4
MS_NOEXEC = 8
MS_REMOUNT = 32
MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)


def _mount(source, target, fstype, flags):
    def _b(value):
        return None if value is None else os.fsencode(value)

    if _libc.mount(_b(source), _b(target), _b(fstype), ctypes.c_ulong(flags), None) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"mount {source} on {target}: {os.strerror(err)}")


def _bind(source, target, *, recursive, read_only):
    _mount(source, target, None, MS_BIND | (MS_REC if recursive else 0))
    if read_only:
        # A read-only bind needs a remount; keep the flags the source mount
        # carries (nosuid, nodev, noexec), which an unprivileged remount may
        # not drop.
        kept = os.statvfs(target).f_flag & (MS_NOSUID | MS_NODEV | MS_NOEXEC)
        try:
            _mount(None, target, None, MS_REMOUNT | MS_BIND | MS_RDONLY | kept)
        except OSError:
            pass


def _loopback_up():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        request = struct.pack("16sH", b"lo", 0)
        flags = struct.unpack("16sH", fcntl.ioctl(sock, 0x8913, request))[1]  # SIOCGIFFLAGS
        fcntl.ioctl(sock, 0x8914, struct.pack("16sH", b"lo", flags | 1))  # SIOCSIFFLAGS, IFF_UP
    finally:
        sock.close()


def main():
    root = os.path.realpath(sys.argv[1])
    with open(sys.argv[2], encoding="utf-8") as handle:
        config = json.load(handle)
    owned = set(config["owned"])
    writable = set(config.get("rw", ["dev"]))

    _mount(None, "/", None, MS_REC | MS_PRIVATE)
    for name in sorted(os.listdir("/")):
        source = "/" + name
        target = os.path.join(root, name)
        if name in owned or name == "proc":
            continue
        if os.path.islink(source):
            if not os.path.lexists(target):
                os.symlink(os.readlink(source), target)
            continue
        if not os.path.isdir(source):
            continue
        os.makedirs(target, exist_ok=True)
        _bind(source, target, recursive=True, read_only=name not in writable and name != "sys")
    proc = os.path.join(root, "proc")
    os.makedirs(proc, exist_ok=True)
    _mount("proc", proc, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    for path in config.get("expose", []):
        target = root + path
        os.makedirs(target, exist_ok=True)
        _bind(path, target, recursive=True, read_only=True)
    _loopback_up()
    os.chroot(root)
    os.chdir("/")
    # As PID 1 of the namespace, adopt and reap every orphan (daemons that
    # left their session included) without keeping zombies around.
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    sys.stdout.write("ready\n")
    sys.stdout.flush()
    os.close(1)
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
