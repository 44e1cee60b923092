"""Signalling the group of a process noted at its start, once the process has ended."""

import os
import signal
import subprocess

import pytest

from process_identity import NO_HAND_ON, ProcessId, group_of, hand_on, signal_group, survives, wait_blocking


def _member_of(pgid):
    """A running process of group `pgid` other than its leader, noted once there is one."""
    def others():
        return [member for member in group_of(pgid) if member.pid != pgid]

    assert wait_blocking(others), f"group {pgid} has no member besides its leader"
    return others()[0]


@pytest.mark.parametrize("noted", [True, False], ids=["leader noted", "leader ended before it was noted"])
@pytest.mark.parametrize("after", ["group left", "id handed on"])
def test_signal_group_once_the_leader_is_reaped(noted, after):
    """While members are left the group is the leader's own and gets the signal; once its id
    names an unrelated process, which leads a group of its own, nothing is signalled."""
    command = ["sh", "-c", "sleep 600 & wait"] if after == "group left" else ["sleep", "600"]
    leader = subprocess.Popen(command, start_new_session=True)
    noted_leader = ProcessId.of(leader.pid)
    member = stranger = None
    try:
        member = _member_of(leader.pid) if after == "group left" else None
        leader.kill()
        leader.wait()
        if after == "id handed on":
            [stranger] = hand_on([leader.pid]) or [None]
            if stranger is None:
                pytest.skip(NO_HAND_ON)
        sent = signal_group(leader.pid, noted_leader if noted else None, signal.SIGKILL)
        if after == "group left":
            assert sent and wait_blocking(lambda: not member.running())
        else:
            assert not sent and survives([stranger])
    finally:
        _end(leader)
        if member is not None:
            member.signal(signal.SIGKILL)
        if stranger is not None:
            stranger.kill()
            stranger.wait()


def _end(leader):
    """End `leader`, our own child, with its group, unless it has been reaped already."""
    if leader.poll() is None:  # not reaped, so its id and group are still its own
        os.killpg(leader.pid, signal.SIGKILL)
    leader.wait()


def test_signal_group_of_a_running_leader():
    leader = subprocess.Popen(["sh", "-c", "sleep 600 & wait"], start_new_session=True)
    member = None
    try:
        member = _member_of(leader.pid)
        assert signal_group(leader.pid, ProcessId.of(leader.pid), signal.SIGKILL)
        assert leader.wait(10) == -signal.SIGKILL and wait_blocking(lambda: not member.running())
    finally:
        _end(leader)
        if member is not None:
            member.signal(signal.SIGKILL)
