// The Unix ar archive: its member headers, with the symbol tables, the
// long-name table ("//") and "/N" references of the common extension.
#pragma once

#include <cstdint>

#include "archive/archive_reader.h"

inline constexpr char AR_MAGIC[] = "!<arch>\n";
inline constexpr std::size_t AR_MAGIC_SIZE = 8;
inline constexpr std::size_t AR_HEADER_SIZE = 60;
// The widest name the 16-byte field holds with its closing '/'.
inline constexpr std::size_t AR_SHORT_NAME_MAX = 15;

// Reads "!<arch>" (the newline goes with the first header): fatal "short
// read" when the source is shorter, "invalid ar magic" when it differs.
void read_ar_magic(archive_reader& reader);

// Reads the next member's header into reader.entry, passing over the symbol
// tables and keeping the long-name table. The name is as stored, not
// sanitised; the mode is always a regular file's. Returns false at the end
// of the archive; the member's data is next in the source.
bool read_ar_member_header(archive_reader& reader);

// One member through the reader's filter and actions. A member the filter
// takes whose name is empty, absolute or climbs with ".." is reported and
// passed over, and marks the reader's member_failed.
// Returns 0 to be called again, 1 at the end.
int read_ar_header(archive_reader& reader);

// The magic, then every member.
void unpack_ar_archive(archive_reader& reader);
