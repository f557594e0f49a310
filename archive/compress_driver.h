// The per-file driver shared by the compressor and decompressor commands:
// input and output naming, the stream routine's run, and what follows it
// (times, the report, the removal of the source).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "archive/unpack_stream.h"
#include "lib/base/options.h"

// The driver's option bits; every entry's option string puts these letters
// first, in this order: "cfkvqdt" (driver_letters_first checks it).
enum : std::uint32_t {
    DRIVER_TO_STDOUT = 1u << 0,
    DRIVER_FORCE = 1u << 1,
    DRIVER_KEEP = 1u << 2,
    DRIVER_VERBOSE = 1u << 3,
    DRIVER_QUIET = 1u << 4,
    DRIVER_DECOMPRESS = 1u << 5,
    DRIVER_TEST = 1u << 6,
    // Any recognised compression is decoded, whatever the routine.
    DRIVER_ANY_FORMAT = 1u << 31,
};

// Whether option_string gives the driver's letters the driver's bits; an
// entry may keep its files by another letter than "k".
consteval bool driver_letters_first(const char* option_string, char keep_letter = 'k') {
    return option_bit(option_string, 'c') == DRIVER_TO_STDOUT &&
           option_bit(option_string, 'f') == DRIVER_FORCE &&
           option_bit(option_string, keep_letter) == DRIVER_KEEP &&
           option_bit(option_string, 'v') == DRIVER_VERBOSE &&
           option_bit(option_string, 'q') == DRIVER_QUIET &&
           option_bit(option_string, 'd') == DRIVER_DECOMPRESS &&
           option_bit(option_string, 't') == DRIVER_TEST;
}

// Gives the output name for an input name, or none when the name does not
// fit the routine (the suffix is the one the routine expects or adds).
using output_name_fn = std::optional<std::string> (*)(const char* input, const char* suffix);

// "x.gz" gives "x", "x.tgz" gives "x.tar"; anything else none.
std::optional<std::string> gz_output_name(const char* input, const char* suffix);
// The name without ".SUFFIX" when it ends so; otherwise none.
std::optional<std::string> suffix_output_name(const char* input, const char* suffix);
// "INPUT.SUFFIX".
std::optional<std::string> add_suffix_name(const char* input, const char* suffix);

struct stream_driver {
    std::uint32_t options;
    unpack_engine_fn routine;
    output_name_fn output_name;
    const char* suffix;
    // The routine compresses: the -v figure is taken the other way round.
    bool compresses;
    // A fatal error inside the routine leaves the partial output in place
    // (otherwise it is removed on the way out).
    bool output_kept_on_fatal_error = false;
    // Handed to the routine in its state (the bzip2 level).
    unsigned setting = 0;
};

// Runs the routine over each operand ("-", or none at all, is the standard
// input, written to standard output). A failed operand is reported, its
// partial output removed and its source kept; the others still run.
// Returns 0 when every operand succeeded, else 1.
int stream_file_driver(const stream_driver& driver, char** operands);
