"""Tar archives forged byte by byte, for the readers' hostile and odd cases."""

BLOCK = 512


def octal(value, width):
    return b"%0*o\0" % (width - 1, value)


def header(name, typeflag=b"0", size=0, linkname=b"", mode=0o644, mtime=1_600_000_000,
           size_field=None, prefix=b"", magic=b"ustar\x0000", uname=b"root", gname=b"root"):
    """One ustar header block with a correct checksum."""
    name = name.encode() if isinstance(name, str) else name
    linkname = linkname.encode() if isinstance(linkname, str) else linkname
    fields = [
        name.ljust(100, b"\0")[:100],
        octal(mode, 8), octal(0, 8), octal(0, 8),
        size_field if size_field is not None else octal(size, 12),
        octal(mtime, 12),
        b" " * 8,
        typeflag,
        linkname.ljust(100, b"\0")[:100],
        magic,
        uname.ljust(32, b"\0"), gname.ljust(32, b"\0"),
        octal(0, 8), octal(0, 8),
        prefix.ljust(155, b"\0"),
        b"\0" * 12,
    ]
    block = bytearray(b"".join(fields))
    assert len(block) == BLOCK, len(block)
    block[148:156] = b"%06o\0 " % sum(block)
    return bytes(block)


def padded(data):
    return data + b"\0" * (-len(data) % BLOCK)


def member(name, data=b"", **fields):
    """A header and its data, padded."""
    return header(name, size=len(data), **fields) + padded(data)


def end():
    return b"\0" * (2 * BLOCK)


def archive(*members):
    return b"".join(members) + end()
