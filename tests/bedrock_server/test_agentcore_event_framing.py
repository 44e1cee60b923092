"""The event-stream frames of the local AgentCore endpoint, decoded by botocore."""

import binascii
import struct

import pytest
from botocore.eventstream import ChecksumMismatch, EventStreamBuffer

from agentcore_local_server import encode_event_message, result_event



def test_event_frames_decode_with_botocore_and_carry_real_checksums():
    frame = encode_event_message({":message-type": "event", ":event-type": "result", "ünï": "välue"},
                                 b'{"a": 1}')
    buffer = EventStreamBuffer()
    buffer.add_data(frame + result_event({"content": []}))
    first, second = list(buffer)
    assert first.headers == {":message-type": "event", ":event-type": "result", "ünï": "välue"}
    assert first.payload == b'{"a": 1}'
    assert second.payload == b'{"content": []}'

    total, headers_length, prelude_crc = struct.unpack("!III", frame[:12])
    assert total == len(frame) and prelude_crc == binascii.crc32(frame[:8])
    assert struct.unpack("!I", frame[-4:])[0] == binascii.crc32(frame[:-4])
    for position in (3, len(frame) - 6):  # inside the prelude, inside the payload
        corrupted = bytearray(frame)
        corrupted[position] ^= 0x01
        buffer = EventStreamBuffer()
        buffer.add_data(bytes(corrupted))
        with pytest.raises(ChecksumMismatch):
            list(buffer)
