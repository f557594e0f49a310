// The tar archive reader: ustar headers with the pax extended header and the
// GNU long-name records.
#pragma once

#include "archive/archive_reader.h"

// Reads one member (with the long-name and extended headers in front of it)
// and hands it to the reader's filter and actions. Returns 0 to be called
// again, 1 at the end of the archive. A file whose first block is not a tar
// header but a compressed stream is read through a decoder from then on.
int read_tar_header(archive_reader& reader);
