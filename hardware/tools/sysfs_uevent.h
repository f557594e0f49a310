// The "uevent" files of sysfs device directories, as lspci and lsusb read
// them: one "KEY=VALUE" line each, split by the configuration tokenizer.
#pragma once

#include <cstdint>
#include <memory>
#include <sys/stat.h>

#include "lib/files/directory_walk.h"
#include "lib/text/config_tokenizer.h"

struct uevent_file {
    std::unique_ptr<config_tokenizer> tokenizer;
    // The comment character (NUL for none), then the separators.
    const char* delimiters;
};

// DIRECTORY/uevent; a file that cannot be opened gives no pairs.
uevent_file open_uevent(const char* directory, const char* delimiters);
// The next line's key and the rest of the line after its separator; false at
// the end.
bool next_uevent_pair(uevent_file& file, const char*& key, const char*& value);
// Two hexadecimal numbers divided by separator ("8086:100e"); each one that
// is missing is 0.
void hexadecimal_pair(const char* text, char separator, std::uint16_t (&ids)[2]);
