// gzip, gunzip, zcat, bunzip2, bzcat: the gzip and bzip2 commands built on
// the shared file driver.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "archive/codecs/bunzip2.h"
#include "archive/codecs/deflate.h"
#include "archive/codecs/inflate.h"
#include "archive/compress_driver.h"
#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/crypto/crc32.h"

KORVANE_COMMAND("gzip", gzip_entry, bin, drop,
                "[-cfkdt] [FILE]...\n"
                "\n"
                "Compress FILEs (or standard input) into FILE.gz\n"
                "\n"
                "\t-c, --stdout, --to-stdout\tWrite to standard output, keep FILEs\n"
                "\t-d, --decompress, --uncompress\tDecompress\n"
                "\t-t, --test\tTest the compressed data\n"
                "\t-f, --force\tForce: allow a terminal, replace existing output\n"
                "\t-k\tKeep FILEs\n"
                "\t-v, --verbose\tReport each replaced file\n"
                "\t-q, --quiet\tAccepted, no effect\n"
                "\t-n, --no-name, -1 to -9, --fast, --best\tAccepted, no effect");
KORVANE_COMMAND("gunzip", gunzip_entry, bin, drop,
                "[-cfkt] [FILE]...\n"
                "\n"
                "Decompress FILE.gz (or FILE.tgz into FILE.tar), or standard input\n"
                "\n"
                "\t-c, --stdout, --to-stdout\tWrite to standard output, keep FILEs\n"
                "\t-t, --test\tTest the compressed data\n"
                "\t-f, --force\tForce: allow a terminal, replace existing output\n"
                "\t-k\tKeep FILEs\n"
                "\t-v, --verbose\tReport each replaced file\n"
                "\t-q, -d, -n, --quiet, --decompress, --uncompress, "
                "--no-name\tAccepted, no effect");
KORVANE_COMMAND("zcat", gunzip_entry, bin, drop,
                "[FILE]...\n"
                "\n"
                "Decompress gzip, bzip2, xz or .lzma FILEs (or standard input) to standard output\n"
                "\n"
                "\t-f, --force\tAllow a terminal on standard input\n"
                "\t-t, --test\tTest the compressed data\n"
                "\t-c, -d, -k, -n, -v, -q\tAccepted, no effect (also --stdout, --to-stdout,\n"
                "\t\t--decompress, --uncompress, --no-name, --verbose, --quiet)");
KORVANE_COMMAND("bunzip2", bunzip2_entry, usr_bin, drop,
                "[-cfkt] [FILE]...\n"
                "\n"
                "Decompress FILE.bz2 (or standard input)\n"
                "\n"
                "\t-c\tWrite to standard output, keep FILEs\n"
                "\t-t\tTest the compressed data\n"
                "\t-f\tForce: allow a terminal, replace existing output\n"
                "\t-k\tKeep FILEs\n"
                "\t-v\tReport each replaced file\n"
                "\t-q, -d\tAccepted, no effect");
KORVANE_COMMAND("bzcat", bunzip2_entry, usr_bin, drop,
                "[FILE]...\n"
                "\n"
                "Decompress FILEs (or standard input) to standard output\n"
                "\n"
                "\t-f\tAllow a terminal on standard input\n"
                "\t-c, -d, -k, -v, -q\tAccepted, no effect\n"
                "\t-t\tTest the compressed data");

namespace {

constexpr std::uint32_t GZIP_KEPT_OPTIONS =
    DRIVER_TO_STDOUT | DRIVER_FORCE | DRIVER_KEEP | DRIVER_VERBOSE | DRIVER_QUIET;
constexpr const char* GUNZIP_OPTIONS = "cfkvqdtn";
constexpr const char* GZIP_OPTIONS = "cfkvqdtn123456789";
constexpr const char* BUNZIP2_OPTIONS = "cfkvqdt";
static_assert(driver_letters_first(GUNZIP_OPTIONS) && driver_letters_first(GZIP_OPTIONS) &&
              driver_letters_first(BUNZIP2_OPTIONS));

constexpr long_option GUNZIP_LONG_OPTIONS[] = {
    {"stdout", no_argument, 'c'},     {"to-stdout", no_argument, 'c'},
    {"force", no_argument, 'f'},      {"test", no_argument, 't'},
    {"no-name", no_argument, 'n'},    {"verbose", no_argument, 'v'},
    {"quiet", no_argument, 'q'},      {"decompress", no_argument, 'd'},
    {"uncompress", no_argument, 'd'},
};
constexpr long_option GZIP_LONG_OPTIONS[] = {
    {"stdout", no_argument, 'c'},     {"to-stdout", no_argument, 'c'},
    {"force", no_argument, 'f'},      {"verbose", no_argument, 'v'},
    {"decompress", no_argument, 'd'}, {"uncompress", no_argument, 'd'},
    {"test", no_argument, 't'},       {"quiet", no_argument, 'q'},
    {"fast", no_argument, '1'},       {"best", no_argument, '9'},
    {"no-name", no_argument, 'n'},
};

} // namespace

int gunzip_entry(int, char** argv) {
    std::uint32_t options = parse_options_long(argv, GUNZIP_OPTIONS, GUNZIP_LONG_OPTIONS);
    // zcat decodes whatever compression it recognises.
    if (current_applet_name[0] != '\0' && current_applet_name[1] == 'c')
        options |= DRIVER_TO_STDOUT | DRIVER_ANY_FORMAT;
    const stream_driver driver{options, unpack_gzip_stream, gz_output_name, "gz", false};
    return stream_file_driver(driver, argv + optind);
}

int bunzip2_entry(int, char** argv) {
    std::uint32_t options = parse_options(argv, BUNZIP2_OPTIONS);
    if (std::strlen(current_applet_name) > 2 && current_applet_name[2] == 'c')
        options |= DRIVER_TO_STDOUT;
    const stream_driver driver{options, unpack_bzip2_stream, suffix_output_name, "bz2", false};
    return stream_file_driver(driver, argv + optind);
}

int gzip_entry(int argc, char** argv) {
    const std::uint32_t options = parse_options_long(argv, GZIP_OPTIONS, GZIP_LONG_OPTIONS);
    if (options & (DRIVER_DECOMPRESS | DRIVER_TEST))
        return gunzip_entry(argc, argv);
    init_crc32_lookup_table();
    const stream_driver driver{options & GZIP_KEPT_OPTIONS, gzip_compress_stream, add_suffix_name,
                               "gz", true};
    return stream_file_driver(driver, argv + optind);
}
