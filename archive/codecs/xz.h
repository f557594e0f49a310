// The xz decoder: streams of blocks with LZMA2 data, their index and checks;
// concatenated streams and the zero padding between them.
#pragma once

#include <cstdint>

#include "archive/unpack_stream.h"

// The engine for ".xz" data: reads the six signature bytes unless
// state.signature_skipped says they were consumed, then one or more streams;
// input after the last that neither is padding nor starts a stream is
// ignored. CRC-32 checks are verified, longer checks skipped. Returns the
// bytes written, or -1 after reporting "corrupted data" or "read error"; the
// output of the data before the failure has been written.
std::int64_t unpack_xz_stream(unpack_stream_state& state);
