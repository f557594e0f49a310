"""Module files as the tests store them: compressed with xz or gzip, or
plain, each under its file name's suffix."""

import gzip
import lzma

SUFFIX = {"xz": ".xz", "gz": ".gz", "plain": ""}


def stored(data, how):
    if how == "xz":
        return lzma.compress(data, preset=0, check=lzma.CHECK_CRC32)
    if how == "gz":
        return gzip.compress(data, compresslevel=1)
    return data
