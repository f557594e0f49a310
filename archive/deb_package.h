// The Debian package file: an ar archive whose members "control.tar" and
// "data.tar" (plain, or with the endings .gz, .bz2, .lzma, .xz) are tar
// archives. dpkg and dpkg-deb read one of the two through an inner reader.
#pragma once

#include "archive/archive_reader.h"

enum class deb_part { CONTROL, DATA };

// Finds the part's member in the package file open on fd (read from where
// it stands; label names it in messages) and hands its tar archive to
// inner, read with read_tar_header to its end. The inner archive sees no
// byte beyond its member, and a decoder that fails is fatal. A member of the
// part with an ending not listed above is fatal; so is a missing one, unless
// missing_ok, which returns false instead. The ar reader's failures are
// fatal too.
bool read_deb_part(int fd, const char* label, deb_part part, archive_reader& inner,
                   bool missing_ok = false);
