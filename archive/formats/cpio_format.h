// The cpio "newc" archive: its reader and its writer.
#pragma once

#include <cstdint>

#include "archive/archive_reader.h"

// Reads one member of a "newc" or "crc" archive (checksums are not
// verified) and hands it to the reader's filter and actions; hard-linked
// names without data wait for the end of the archive. Returns 0 to be
// called again, 1 at the end.
int read_cpio_header(archive_reader& reader);

struct newc_writer_options {
    // Names on standard input end with NUL instead of a newline.
    bool null_terminated = false;
    bool follow_links = false;
    // Forced on every header unless NO_OWNER_OVERRIDE.
    std::uint32_t uid = NO_OWNER_OVERRIDE;
    std::uint32_t gid = NO_OWNER_OVERRIDE;
};

// Writes a "newc" archive of the names read from standard input to standard
// output. Returns 0; failures are fatal.
int write_newc_archive(const newc_writer_options& options);
