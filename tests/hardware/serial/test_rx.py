"""rx against a scripted XMODEM sender on a pseudo-terminal."""

from xmodem import ACK, CAN, EOT, NAK, PAD, block, crc16


def corrupt(frame):
    return frame[:-1] + bytes([frame[-1] ^ 0x55])


def test_crc_blocks_with_a_repeat_and_a_bad_block(sandbox, start_on_pty):
    first = bytes(range(128))
    second = b"K" * 1024
    tail = b"the end"
    rx = start_on_pty("rx /tmp/out")
    rx.wait_for(b"C")
    for frame, answer in ((block(1, first), ACK),
                          (block(2, second, size=1024), ACK),
                          (block(2, second, size=1024), ACK),
                          (corrupt(block(3, tail)), NAK),
                          (block(3, tail), ACK),
                          # The sender missed that ACK and sends the last block again.
                          (block(3, tail), ACK),
                          (EOT, ACK)):
        rx.send(frame)
        assert rx.wait_for(answer) == answer
    status, rest, stderr = rx.finish()
    assert status == 0 and rest == b""
    good = crc16(tail.ljust(128, PAD))
    assert f"rx: crc error, expected 0x{good:04x}, got 0x{good ^ 0x55:04x}" in stderr
    # The padding of the last block is gone, repeated or not; each repeat
    # was written once.
    assert sandbox.read("tmp/out") == first + second + tail


def test_checksum_mode_after_the_crc_request_goes_unanswered(sandbox, start_on_pty):
    # Ten answers that are no header make the receiver give up CRC mode.
    rx = start_on_pty("rx /tmp/out")
    for _ in range(10):
        rx.wait_for(b"C")
        rx.send(b"?")
    rx.wait_for(NAK)
    data = b"two pads kept".ljust(126, b".") + PAD * 2
    frame = block(1, data, crc=False)
    rx.send(corrupt(frame))
    assert rx.wait_for(NAK) == NAK
    rx.send(frame)
    assert rx.wait_for(ACK) == ACK
    rx.send(EOT)
    assert rx.wait_for(ACK) == ACK
    status, _, stderr = rx.finish()
    good = sum(data) & 0xFF
    assert status == 0
    assert f"rx: checksum error, expected 0x{good:02x}, got 0x{good ^ 0x55:02x}" in stderr
    # Fewer than three padding bytes at the end stay.
    assert sandbox.read("tmp/out") == data


def test_errors_then_cancel(sandbox, start_on_pty):
    rx = start_on_pty("rx /tmp/out")
    rx.wait_for(b"C")
    first = b"A" * 128
    rx.send(block(1, first))
    rx.wait_for(ACK)
    rx.send(block(5, b"x"))
    assert rx.wait_for(NAK) == NAK
    bad_complement = bytearray(block(2, b"y"))
    bad_complement[2] ^= 1
    rx.send(bytes(bad_complement))
    assert rx.wait_for(NAK) == NAK
    # The sender cancels; the receiver counts its silence as errors and
    # gives up with a cancel of its own.
    rx.send(CAN * 3)
    assert rx.wait_for(CAN * 5 + b"\b" * 5, timeout=60).endswith(CAN * 5 + b"\b" * 5)
    status, _, stderr = rx.finish()
    assert status == 1
    assert "rx: unexpected block no, 0x00000005, expecting 0x00000002" in stderr
    assert "rx: bad block ones compl" in stderr
    assert "rx: too many errors; giving up" in stderr
    # The first block was written when the next header came.
    assert sandbox.read("tmp/out") == first


def test_output_file_that_cannot_be_made(sandbox):
    result = sandbox.run("rx /nosuch/out")
    assert result.status == 1 and "/nosuch/out" in result.stderr


def test_write_error_cancels(start_on_pty):
    rx = start_on_pty("rx /dev/full")
    rx.wait_for(b"C")
    rx.send(block(1, b"data"))
    rx.wait_for(ACK)
    # The block goes to the file when the next header comes.
    rx.send(EOT)
    assert rx.wait_for(CAN * 5 + b"\b" * 5).endswith(CAN * 5 + b"\b" * 5)
    status, rest, stderr = rx.finish()
    assert (status, rest) == (1, b"")
    assert "rx: write error: No space left on device" in stderr
