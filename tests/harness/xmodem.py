"""XMODEM frames as a sender puts them on the line."""

SOH, STX, EOT, ACK, NAK, CAN = b"\x01", b"\x02", b"\x04", b"\x06", b"\x15", b"\x18"
PAD = b"\x1a"


def crc16(data):
    """CRC-16 with polynomial 0x1021 and initial value 0."""
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = (crc << 1 ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
    return crc


def block(number, data, crc=True, size=128):
    """One block: data padded to size (128 or 1024), then its CRC (high
    byte first) or its checksum."""
    data = data.ljust(size, PAD)
    check = crc16(data).to_bytes(2, "big") if crc else bytes([sum(data) & 0xFF])
    header = SOH if size == 128 else STX
    return header + bytes([number & 0xFF, 255 - (number & 0xFF)]) + data + check
