"""Processes told apart by more than their id, for the checks that nothing is left running.

A process id is handed on to another process as soon as its holder has been reaped, and
the id space wraps within minutes during a test run (`pid_max` is 32768 on small
machines). A check that only remembers ids can therefore blame an unrelated process of the
machine. Here a process is named by its id together with its start time (field 22 of
``/proc/PID/stat``, clock ticks since boot), noted when it was started: whatever later
holds the same id has another start time.

Signals go the same way: ``ProcessId.signal`` reaches only the noted process, and
``signal_group`` spares a group of the same id once that id names another process.

``give_id_to`` hands a chosen id to a new process, and ``hand_on`` gives unrelated
processes the ids of ended ones, so that tests can show that a check or a kill is not
fooled; they need the right to write ``/proc/sys/kernel/ns_last_pid`` (root).
"""

from __future__ import annotations

import asyncio
import contextlib
import dataclasses
import os
import signal as signals
import subprocess
import time
from typing import Optional, Sequence

NS_LAST_PID = "/proc/sys/kernel/ns_last_pid"
NO_HAND_ON = ("no id of the ended processes could be handed on here "
              "(it must be free, and setting the next id needs root)")


def _pid_max() -> int:
    try:
        with open("/proc/sys/kernel/pid_max") as f:
            return int(f.read())
    except (OSError, ValueError):
        return 1 << 22


PID_MAX = _pid_max()


def stat_fields(pid: int) -> Optional[list]:
    """The fields of ``/proc/PID/stat`` from the state on (field 3 is index 0), or None when
    there is no such process (any other failure to read it is raised: it says nothing of
    the process). The command name may hold spaces and parentheses, so the fields are read
    after its last ')'."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            data = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return data[data.rindex(b")") + 2:].decode("ascii", "replace").split()


def start_time(pid: int) -> Optional[int]:
    """The start time of process `pid` in clock ticks since boot, or None when it is gone."""
    fields = stat_fields(pid)
    return None if fields is None else int(fields[19])


def environ_has(pid: int, entry: bytes) -> bool:
    """Whether the environment process `pid` was started with holds `entry` (b"NAME=value")."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return entry in f.read().split(b"\0")
    except OSError:
        return False


@dataclasses.dataclass(frozen=True, order=True)
class ProcessId:
    """One process: its id and the start time that tells it from a later holder of the id."""

    pid: int
    start_time: int

    @classmethod
    def of(cls, pid: int) -> Optional["ProcessId"]:
        """Note process `pid`, just started by the caller; None when it has already ended
        and been reaped (then there is nothing to watch)."""
        started = start_time(pid)
        return None if started is None else cls(pid, started)

    def running(self) -> bool:
        """True while this very process exists and has not finished (a zombie has: it only
        waits to be reaped)."""
        fields = stat_fields(self.pid)
        return fields is not None and int(fields[19]) == self.start_time and fields[0] not in ("Z", "X")

    def signal(self, sig: int) -> bool:
        """Send `sig` to this very process; False when it is gone (a zombie still takes it, to
        no effect) or not ours to signal. A pidfd is opened before the start time is compared:
        the signal then reaches the process that was compared or none at all, even if it is
        reaped and its id handed on in between."""
        pinned = None
        if hasattr(os, "pidfd_open"):
            try:
                pinned = os.pidfd_open(self.pid)
            except ProcessLookupError:
                return False
            except OSError:
                pass  # no pidfds here: a moment remains between the check and the kill
        try:
            if start_time(self.pid) != self.start_time:
                return False
            if pinned is None:
                os.kill(self.pid, sig)
            else:
                signals.pidfd_send_signal(pinned, sig)
            return True
        except (ProcessLookupError, PermissionError):
            return False
        finally:
            if pinned is not None:
                os.close(pinned)


def signal_group(pgid: int, leader: Optional[ProcessId], sig: int) -> bool:
    """Send `sig` to the process group `pgid` that the caller's process `leader` started (None:
    the leader had already ended and been reaped when it was to be noted). False when nothing
    was signalled.

    A group outlives its leader, and while any member is left the id cannot be handed on:
    with no process under the id, what is in the group is the leader's (unless the id was
    handed on and its new holder has ended in turn, leaving a group of its own: two rounds
    of the id space, not guarded against). Once a process holds the id and is not the
    leader, the leader's group is empty and a group of that id belongs to the new holder,
    which is left alone. (A leader reaped by another thread between the check and the
    signal, its id handed on within that moment, is not guarded against either: the id
    space would have to go round in between.)"""
    fields = stat_fields(pgid)
    if fields is not None and (leader is None or int(fields[19]) != leader.start_time):
        return False
    try:
        os.killpg(pgid, sig)
    except (ProcessLookupError, PermissionError):
        return False
    return True


def live_group_members(pgid: int) -> list:
    """The ids of the live (not zombie) processes of group `pgid`."""
    members = []
    for entry in os.listdir("/proc"):
        fields = stat_fields(int(entry)) if entry.isdigit() else None
        # After the state: ppid, pgrp, ...
        if fields is not None and int(fields[2]) == pgid and fields[0] not in ("Z", "X"):
            members.append(int(entry))
    return members


def group_of(pgid):
    """The running processes of group `pgid`, noted now."""
    return [noted for noted in map(ProcessId.of, live_group_members(pgid)) if noted is not None]


def command_name(pid):
    """The command name of process `pid`, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return None


def id_free(pid):
    """No process holds `pid`, and none has it as its group or session (zombies included)."""
    for entry in os.listdir("/proc"):
        fields = stat_fields(int(entry)) if entry.isdigit() else None
        if fields is not None and (int(entry) == pid or pid in (int(fields[2]), int(fields[3]))):
            return False
    return True


def wait_blocking(condition, timeout=10.0):
    """Wait without giving the calling thread's event loop a turn."""
    deadline = time.monotonic() + timeout
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.01)
    return condition()


def hand_on(pids):
    """An unrelated `sleep`, leading a process group of its own, under each of `pids` that
    becomes free within a while (ids still held then, as by a zombie nothing reaps, are
    passed over)."""
    strangers = []
    for pid in pids:
        if wait_blocking(lambda: id_free(pid)):
            stranger = give_id_to(pid, ["sleep", "600"], start_new_session=True)
            if stranger is not None:
                strangers.append(stranger)
    return strangers


async def end_kernel(manager, leader: Optional[ProcessId], restart: bool = False) -> None:
    """Shut the kernel of the jupyter_client `manager` down now (or restart it), and kill what
    is left of its process group.

    jupyter_client signals the kernel's group by its id alone for as long as it holds the
    process, also once a liveness poll has reaped a kernel that died; by then the id may name
    another process. For a reaped kernel it is made to signal the process itself, which it
    knows has ended, and what is left of the group goes through `signal_group`, told apart by
    `leader`, the kernel process noted when it started."""
    provisioner = getattr(manager, "provisioner", None)
    process = getattr(provisioner, "process", None)
    if process is not None and process.returncode is not None:
        provisioner.pgid = None
    if leader is not None and (process is None or leader.pid != process.pid):
        leader = None  # noted for another kernel process (a restart that failed midway)
    try:
        if restart:
            await manager.restart_kernel(now=True)
        else:
            await manager.shutdown_kernel(now=True)
    finally:
        if process is not None:
            signal_group(process.pid, leader, signals.SIGKILL)


async def reap_kernel_unnoticed(manager, leader: ProcessId, hand_its_id_on: bool):
    """End the kernel of the jupyter_client `manager` (noted as `leader`) and let the manager's
    liveness poll reap it, as when a kernel dies between two requests. To hand its id on,
    its whole group goes (a member left would keep the id taken) and an unrelated process
    gets the id: returned, or None when that cannot be done here. Otherwise the kernel goes
    alone and what it started stays in its group."""
    if hand_its_id_on:
        signal_group(leader.pid, leader, signals.SIGKILL)
    else:
        leader.signal(signals.SIGKILL)
    while await manager.is_alive():
        await asyncio.sleep(0.01)
    if not hand_its_id_on:
        return None
    strangers = hand_on([leader.pid])
    return strangers[0] if strangers else None


def survives(processes: Sequence[subprocess.Popen], grace: float = 0.5) -> bool:
    """Whether none of `processes` has ended `grace` seconds from now: a signal already sent
    has taken effect by then (it is not seen by a poll at once)."""
    time.sleep(grace)
    return all(process.poll() is None for process in processes)


def give_id_to(pid: int, argv: Sequence[str], attempts: int = 50, **popen) -> Optional[subprocess.Popen]:
    """Start `argv` under the id `pid` (which must be free), or return None when that cannot
    be done here: no right to set the next id, or other processes of the machine keep taking
    it first. A process started under another id is ended before the next attempt.

    Start times count clock ticks: a process and the next holder of its id started within
    the same tick could not be told apart. A real hand-on comes a full round of ids later;
    here the new process starts more than a tick after the call, so after any former holder.

    The next id is shared by every process of the machine: while this runs, other jobs are
    handed recently freed ids too, so the attempts are few, and the next id is put back
    afterwards unless the machine has since gone past it."""
    time.sleep(2 / os.sysconf("SC_CLK_TCK"))
    try:
        with open(NS_LAST_PID) as f:
            before = f.read().strip()
    except OSError:
        return None
    try:
        for _ in range(attempts):
            try:
                with open(NS_LAST_PID, "w") as f:
                    f.write(str(pid - 1))
            except OSError:
                return None
            process = subprocess.Popen(list(argv), **popen)
            if process.pid == pid:
                return process
            process.kill()
            process.wait()
        return None
    finally:
        with contextlib.suppress(OSError, ValueError):
            with open(NS_LAST_PID) as f:
                now = int(f.read())
            # Still between the id handed on and where it stood, in the order ids are given.
            if (now - pid) % PID_MAX < (int(before) - pid) % PID_MAX:
                with open(NS_LAST_PID, "w") as f:
                    f.write(before)
