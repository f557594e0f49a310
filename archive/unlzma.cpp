// unlzma, lzcat, lzma, unxz, xzcat, xz: the LZMA and xz decoders built on the
// shared file driver. lzma and xz only decompress.

#include <cstdint>
#include <cstring>

#include "archive/codecs/lzma.h"
#include "archive/codecs/xz.h"
#include "archive/compress_driver.h"
#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"

// Runs six command names through two entry points, one per format, and leaves the file handling to
// stream_file_driver. Each entry examines current_applet_name to decide whether -d or -t is
// compulsory, lets decoder_options turn the command line into a flag mask, and pairs that mask
// with the format's engine and suffix in a stream_driver. Single characters and lengths of the
// name are tested, so renaming a command or registering another one can change which rules apply
// to it.
KORVANE_COMMAND("unlzma", unlzma_entry, usr_bin, drop,
                "[-cfkt] [FILE]...\n"
                "\n"
                "Decompress FILE.lzma (or standard input)\n"
                "\n"
                "\t-c\tWrite to standard output, keep FILEs\n"
                "\t-t\tTest the compressed data\n"
                "\t-f\tForce: allow a terminal, replace existing output\n"
                "\t-k\tKeep FILEs\n"
                "\t-v\tReport each replaced file\n"
                "\t-q, -d\tAccepted, no effect");
KORVANE_COMMAND("lzcat", unlzma_entry, usr_bin, drop,
                "[FILE]...\n"
                "\n"
                "Decompress FILE.lzma (or standard input) to standard output\n"
                "\n"
                "\t-f\tAllow a terminal on standard input\n"
                "\t-c, -d, -k, -v, -q\tAccepted, no effect\n"
                "\t-t\tTest the compressed data");
KORVANE_COMMAND("lzma", unlzma_entry, usr_bin, drop,
                "-d|-t [-cfkv] [FILE]...\n"
                "\n"
                "Decompress FILE.lzma (or standard input)\n"
                "\n"
                "\t-d\tDecompress\n"
                "\t-t\tTest the compressed data\n"
                "\t-c\tWrite to standard output, keep FILEs\n"
                "\t-f\tForce: allow a terminal, replace existing output\n"
                "\t-k\tKeep FILEs\n"
                "\t-v\tReport each replaced file\n"
                "\t-q\tAccepted, no effect");
KORVANE_COMMAND("unxz", unxz_entry, usr_bin, drop,
                "[-cfkt] [FILE]...\n"
                "\n"
                "Decompress FILE.xz (or standard input)\n"
                "\n"
                "\t-c\tWrite to standard output, keep FILEs\n"
                "\t-t\tTest the compressed data\n"
                "\t-f\tForce: allow a terminal, replace existing output\n"
                "\t-k\tKeep FILEs\n"
                "\t-v\tReport each replaced file\n"
                "\t-q, -d\tAccepted, no effect");
KORVANE_COMMAND("xzcat", unxz_entry, usr_bin, drop,
                "[FILE]...\n"
                "\n"
                "Decompress FILE.xz (or standard input) to standard output\n"
                "\n"
                "\t-f\tAllow a terminal on standard input\n"
                "\t-c, -d, -k, -v, -q\tAccepted, no effect\n"
                "\t-t\tTest the compressed data");
KORVANE_COMMAND("xz", unxz_entry, usr_bin, drop,
                "-d|-t [-cfkv] [FILE]...\n"
                "\n"
                "Decompress FILE.xz (or standard input)\n"
                "\n"
                "\t-d\tDecompress\n"
                "\t-t\tTest the compressed data\n"
                "\t-c\tWrite to standard output, keep FILEs\n"
                "\t-f\tForce: allow a terminal, replace existing output\n"
                "\t-k\tKeep FILEs\n"
                "\t-v\tReport each replaced file\n"
                "\t-q\tAccepted, no effect");

namespace {

// The parsed mask is tested against the driver's DRIVER_ flags, so these letters have to agree
// with the driver's own order; the assertion below turns a mismatch into a build error.
constexpr const char* DECODER_OPTIONS = "cfkvqdt";
static_assert(driver_letters_first(DECODER_OPTIONS));

// The options of a decoder entry: the name that only decompresses must be
// told so, and the one ending in "cat" writes to standard output.
std::uint32_t decoder_options(char** argv, bool must_be_told) {
    std::uint32_t options = parse_options(argv, DECODER_OPTIONS);
    // Either flag is enough: "xz -t FILE" passes, while a plain "xz FILE" gets the usage text
    // because compression is not offered.
    if (must_be_told && !(options & (DRIVER_DECOMPRESS | DRIVER_TEST)))
        show_usage_and_exit();
    // Index 2 is 'c' in "lzcat" and "xzcat" but 'l' in "unlzma", 'm' in "lzma" and 'x' in "unxz".
    // The length test keeps the two-letter "xz" out.
    if (std::strlen(current_applet_name) > 2 && current_applet_name[2] == 'c')
        options |= DRIVER_TO_STDOUT;
    return options;
}

} // namespace

int unlzma_entry(int, char** argv) {
    // Of the three names that lead here, "lzma" alone has 'm' at index 2.
    const bool told = std::strlen(current_applet_name) > 2 && current_applet_name[2] == 'm';
    // Building the driver parses the options, which moves optind; argv + optind below is the file
    // list because it is evaluated afterwards.
    const stream_driver driver{decoder_options(argv, told), unpack_lzma_stream, suffix_output_name,
                               "lzma", false};
    return stream_file_driver(driver, argv + optind);
}

int unxz_entry(int, char** argv) {
    // "xz" is the one name of length 2 registered for this entry; "unxz" and "xzcat" already imply
    // decompression.
    const bool told = std::strlen(current_applet_name) == 2;
    const stream_driver driver{decoder_options(argv, told), unpack_xz_stream, suffix_output_name,
                               "xz", false};
    return stream_file_driver(driver, argv + optind);
}
