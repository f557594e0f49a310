// Recognising compressed data and reading it decoded: by a forked child that
// runs the engine into a pipe put in place of the source descriptor, or by
// the engine run in this process into memory.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "archive/unpack_stream.h"

// Reads the signature from fd (2 bytes; 6 when they begin FD 37) and gives a
// state whose engine decodes it, with signature_skipped and magic set to
// what was read, or with no engine for an unknown start. A source too short
// for the signature is fatal "short read"; with must_be_compressed an
// unknown start is fatal "no gzip/bzip2/xz magic". What was read is not put
// back.
std::unique_ptr<unpack_stream_state> detect_compression_by_magic(int fd, bool must_be_compressed);
// Opens the file read-only (none, silently, when that fails) and detects its
// compression; the state's src_fd is the new descriptor.
std::unique_ptr<unpack_stream_state> detect_compression_by_name(const char* name,
                                                                bool must_be_compressed);

// Forks a child that runs engine from source into a pipe, and moves the
// pipe's read end onto source's number. signature_consumed tells the engine
// that its signature was read already. The child ends with 1 when the
// engine failed, else 0.
void fork_decompressor(int source, bool signature_consumed, unpack_engine_fn engine);
// Detects the compression of fd and starts its decoder; returns 0 when a
// decoder now feeds fd, 1 when none was recognised (the bytes read for the
// signature are then gone).
int start_decompressor_by_magic(int fd, bool must_be_compressed);
// A child decodes LZMA data (which has no signature) from fd into it.
void start_lzma_decompressor(int fd);

// The file, decoded when it is compressed: a descriptor (the lowest free one)
// that reads the plain data from its start, or -1 when it cannot be opened.
int open_decompressed(const char* name, bool must_be_compressed);
// The whole file, decoded in this process, at most *size bytes (0x7FFFF000
// without a size); *size receives the length. None, after "read error from
// '%s'", when it cannot be read or the engine failed. The engine keeps its
// buffers in `buffers` when given, for the caller's next file.
std::optional<std::string> read_whole_file_decompressed(const char* name, std::size_t* size,
                                                        unpack_buffers* buffers = nullptr);

// Collects ended children: with wait_first, after one blocking wait for any
// child. Returns true when one of them ended with a failure.
bool reap_decompressor_children(bool wait_first);
