// bzip2: the bzip2 compressor on the shared file driver; -d and -t hand the
// whole command line to bunzip2.

#include <bit>
#include <cstdint>

#include "archive/codecs/bzip2.h"
#include "archive/compress_driver.h"
#include "core/command.h"
#include "lib/base/options.h"

// Parses the options into one bit mask that decides everything after it. With -d or -t the mask
// sends control to bunzip2; otherwise its driver letters, its level digits and the remaining
// operands go to the stream driver.
KORVANE_COMMAND("bzip2", bzip2_entry, usr_bin, drop,
                "[-cfkvdtzs123456789] [FILE]...\n"
                "\n"
                "Compress FILEs (or standard input) into FILE.bz2\n"
                "\n"
                "\t-c\tWrite to standard output, keep FILEs\n"
                "\t-d\tDecompress (as bunzip2)\n"
                "\t-t\tTest the compressed data (as bunzip2)\n"
                "\t-f\tForce: allow a terminal, replace existing output\n"
                "\t-k\tKeep FILEs\n"
                "\t-v\tReport each replaced file and the space saved\n"
                "\t-q, -z\tAccepted, no effect\n"
                "\t-1..-9\tBlocks of 100k to 900k bytes; the lowest digit given counts "
                "(default 9)\n"
                "\t-s\tAs -2");

int bunzip2_entry(int argc, char** argv);

namespace {

constexpr const char* BZIP2_OPTIONS = "cfkvqdtzs123456789";
// The DRIVER_ constants are tested directly against this string's parsed mask, so its leading
// letters must keep the positions the driver expects.
static_assert(driver_letters_first(BZIP2_OPTIONS));
constexpr std::uint32_t BZIP2_KEPT_OPTIONS =
    DRIVER_TO_STDOUT | DRIVER_FORCE | DRIVER_KEEP | DRIVER_VERBOSE | DRIVER_QUIET;

// The digits are the last letters, in order.
constexpr int FIRST_DIGIT_SHIFT = std::countr_zero(option_bit(BZIP2_OPTIONS, '1'));
// level_of shifts without masking, so the digits must be adjacent and nothing may sit above '9'; a
// higher letter would read as a level.
static_assert(option_bit(BZIP2_OPTIONS, '9') == option_bit(BZIP2_OPTIONS, '1') << 8 &&
              long_only_option_bit(BZIP2_OPTIONS, 0) == option_bit(BZIP2_OPTIONS, '9') << 1);

// The lowest digit given, with -s as a 2; 9 when none.
unsigned level_of(std::uint32_t options) {
    if (options & option_bit(BZIP2_OPTIONS, 's'))
        options |= option_bit(BZIP2_OPTIONS, '2');
    const std::uint32_t digits = options >> FIRST_DIGIT_SHIFT;
    // With -9 and -3, bits 8 and 2 are set and the count of trailing zeros is 2, giving level 3.
    // Zero is handled apart because its count would be 32.
    return digits ? BZIP2_MIN_LEVEL + std::countr_zero(digits) : BZIP2_MAX_LEVEL;
}

} // namespace

int bzip2_entry(int argc, char** argv) {
    const std::uint32_t options = parse_options(argv, BZIP2_OPTIONS);
    if (options & (DRIVER_DECOMPRESS | DRIVER_TEST))
        return bunzip2_entry(argc, argv);
    // The digits, -s and -z are masked out here; the level travels separately as the last field.
    const stream_driver driver{options & BZIP2_KEPT_OPTIONS,
                               bzip2_compress_stream,
                               add_suffix_name,
                               "bz2",
                               true,
                               false,
                               level_of(options)};
    return stream_file_driver(driver, argv + optind);
}
