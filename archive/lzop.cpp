// lzop: LZO1X compression and decompression in lzop's container, through the
// shared file driver. Every failure ends the command.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "archive/codecs/adler32.h"
#include "archive/codecs/lzo.h"
#include "archive/compress_driver.h"
#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/crypto/crc32.h"
#include "lib/io/io.h"
#include "lib/wire/byte_order.h"

KORVANE_COMMAND("lzop", lzop_entry, bin, drop,
                "[-cfUvdt123456789CFk] [FILE]...\n"
                "\n"
                "Compress FILEs (or standard input) into FILE.lzo; FILEs are kept\n"
                "\n"
                "\t-1..6\tCompression level: 1 is faster, 2-6 the default\n"
                "\t-7..9\tRefused: high compression is not built in\n"
                "\t-d\tDecompress (FILE.lzo into FILE, any other name into FILE.out)\n"
                "\t-t\tTest the compressed data\n"
                "\t-c\tWrite to standard output\n"
                "\t-f\tForce: allow a terminal, replace existing output\n"
                "\t-U\tRemove FILEs once done\n"
                "\t-k\tKeep FILEs (the default; overrides -U)\n"
                "\t-v\tReport each file\n"
                "\t-q\tAccepted, no effect\n"
                "\t-C\tAlso store checksums of the compressed data\n"
                "\t-F\tStore no checksums; do not verify them when decompressing");

namespace {

constexpr const char* LZOP_OPTIONS = "cfUvqdt123456789CFk";
static_assert(driver_letters_first(LZOP_OPTIONS, 'U'));
enum : std::uint32_t {
    OPT_UNLINK = option_bit(LZOP_OPTIONS, 'U'),
    OPT_LEVEL_1 = option_bit(LZOP_OPTIONS, '1'),
    OPT_HIGH_LEVELS = option_bit(LZOP_OPTIONS, '7') | option_bit(LZOP_OPTIONS, '8') |
                      option_bit(LZOP_OPTIONS, '9'),
    OPT_COMPRESSED_CHECKSUMS = option_bit(LZOP_OPTIONS, 'C'),
    OPT_NO_CHECKSUMS = option_bit(LZOP_OPTIONS, 'F'),
    OPT_KEEP = option_bit(LZOP_OPTIONS, 'k'),
};

constexpr std::array<std::uint8_t, 9> MAGIC = {0x89, 'L', 'Z', 'O', 0, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::uint16_t VERSION = 0x1010;
constexpr std::uint16_t LIBRARY_VERSION = 0x2030;
constexpr std::uint16_t VERSION_NEEDED = 0x0940;
constexpr std::uint16_t OLDEST_VERSION = 0x093F;

constexpr std::uint32_t FLAG_ADLER32_DATA = 0x1;
constexpr std::uint32_t FLAG_ADLER32_COMPRESSED = 0x2;
constexpr std::uint32_t FLAG_EXTRA_FIELD = 0x40;
constexpr std::uint32_t FLAG_CRC32_DATA = 0x100;
constexpr std::uint32_t FLAG_CRC32_COMPRESSED = 0x200;
constexpr std::uint32_t FLAG_FILTER = 0x800;
constexpr std::uint32_t FLAG_CRC32_HEADER = 0x1000;
constexpr std::uint32_t FLAGS_RESERVED = 0xFC000;
constexpr std::uint32_t FLAG_UNIX = 0x03000000;

enum : std::uint8_t { METHOD_LZO1X_1 = 1, METHOD_LZO1X_1_15 = 2, METHOD_LZO1X_999 = 3 };
constexpr std::uint8_t DEFAULT_LEVEL = 5;

constexpr std::size_t BLOCK_SIZE = 256 * 1024;
constexpr std::size_t BLOCK_LIMIT = 64 << 20;
constexpr std::uint32_t SPLIT_FILE = 0xFFFFFFFF;
// The header after the magic, up to the name.
struct lzop_fixed_header {
    be16 version;
    be16 library_version;
    be16 version_needed;
    std::uint8_t method;
    std::uint8_t level;
    be32 flags;
    be32 mode;
    be32 mtime_low;
    be32 mtime_high;
    std::uint8_t name_length;
};
constexpr std::size_t FIXED_HEADER_SIZE = 25;
static_assert(sizeof(lzop_fixed_header) == FIXED_HEADER_SIZE);

// The descriptors of one operand.
struct lzop_files {
    int in;
    int out;
    // Bytes written, for the report of -v.
    std::int64_t written = 0;

    void write(const void* data, std::size_t length) {
        write_all_or_die(out, data, length);
        written += static_cast<std::int64_t>(length);
    }
};

std::size_t room_for(std::size_t length) {
    return lzo1x_room(length);
}

std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t length) {
    return ~crc32_update_lsb_first(~crc, {data, length}, crc32_lookup_table);
}

// Both header checksums, kept over every byte read or written.
struct header_sums {
    std::uint32_t adler = 1;
    std::uint32_t crc = 0;
    void add(const std::uint8_t* data, std::size_t length) {
        adler = adler32_update(adler, data, length);
        crc = crc32(crc, data, length);
    }
};

// --- compressing ---

struct block_checksums {
    std::uint8_t bytes[16];
    std::size_t size = 0;
    void add(std::uint32_t value) {
        store_be<std::uint32_t>(bytes + size, value);
        size += 4;
    }
};

void write_header(lzop_files& files, std::uint8_t method, std::uint8_t level, std::uint32_t flags) {
    files.write(MAGIC.data(), MAGIC.size());
    // Mode, time, GMT difference and the name's length stay zero.
    struct {
        lzop_fixed_header fixed;
        be32 checksum;
    } header{};
    static_assert(sizeof header == FIXED_HEADER_SIZE + 4);
    header.fixed.version = VERSION;
    header.fixed.library_version = LIBRARY_VERSION;
    header.fixed.version_needed = VERSION_NEEDED;
    header.fixed.method = method;
    header.fixed.level = level;
    header.fixed.flags = flags;
    std::uint8_t fixed_bytes[FIXED_HEADER_SIZE];
    std::memcpy(fixed_bytes, &header.fixed, sizeof fixed_bytes);
    header.checksum = adler32_update(1, fixed_bytes, sizeof fixed_bytes);
    files.write(&header, sizeof header);
}

void lzop_compress_blocks(lzop_files& files, std::uint8_t method, std::uint32_t flags) {
    std::vector<std::uint8_t> input(BLOCK_SIZE);
    std::vector<std::uint8_t> output(room_for(BLOCK_SIZE));
    lzo_work_memory work;
    for (;;) {
        const ssize_t got = read_all(files.in, input.data(), input.size());
        if (got < 0)
            fatal_errno_text("read error");
        if (got == 0)
            break;
        const auto length = static_cast<std::size_t>(got);
        std::size_t packed = 0;
        const int result =
            method == METHOD_LZO1X_1_15
                ? lzo1x_compress_d15(input.data(), length, output.data(), &packed, work)
                : lzo1x_compress_d14(input.data(), length, output.data(), &packed, work);
        if (result != 0)
            fatal_error("%s: %s", "internal error", "compression");
        const bool stored = packed >= length;
        if (stored)
            packed = length;
        block_checksums sums;
        if (flags & FLAG_ADLER32_DATA)
            sums.add(adler32_update(1, input.data(), length));
        if (!stored && (flags & FLAG_ADLER32_COMPRESSED))
            sums.add(adler32_update(1, output.data(), packed));
        struct {
            be32 unpacked, packed;
            std::uint8_t checksums[sizeof sums.bytes];
        } head;
        head.unpacked = static_cast<std::uint32_t>(length);
        head.packed = static_cast<std::uint32_t>(packed);
        std::memcpy(head.checksums, sums.bytes, sums.size);
        files.write(&head, sizeof head.unpacked + sizeof head.packed + sums.size);
        files.write(stored ? input.data() : output.data(), packed);
    }
    const std::uint8_t end[4] = {};
    files.write(end, sizeof end);
}

void lzop_compress_file(lzop_files& files, std::uint32_t options) {
    if (options & OPT_HIGH_LEVELS)
        fatal_error_text("high compression not compiled in");
    const bool fast = options & OPT_LEVEL_1;
    const std::uint8_t method = fast ? METHOD_LZO1X_1_15 : METHOD_LZO1X_1;
    std::uint32_t flags = FLAG_UNIX | FLAG_ADLER32_DATA;
    if (options & OPT_COMPRESSED_CHECKSUMS)
        flags |= FLAG_ADLER32_COMPRESSED;
    if (options & OPT_NO_CHECKSUMS)
        flags = FLAG_UNIX;
    write_header(files, method, fast ? 1 : DEFAULT_LEVEL, flags);
    lzop_compress_blocks(files, method, flags);
}

// --- decompressing ---

std::uint32_t read_u32_or_die(int fd, header_sums* sums = nullptr) {
    std::uint8_t bytes[4];
    read_exact_or_die(fd, bytes, sizeof bytes);
    if (sums)
        sums->add(bytes, sizeof bytes);
    return load_be32(bytes);
}

[[noreturn]] void header_error(int code) {
    fatal_error("header_error %d", code);
}

// Checks the fixed header and reads the rest of it; gives the flags.
std::uint32_t read_header(int fd) {
    std::uint8_t fixed[FIXED_HEADER_SIZE];
    read_exact_or_die(fd, fixed, sizeof fixed);
    header_sums sums;
    sums.add(fixed, sizeof fixed);
    lzop_fixed_header header;
    std::memcpy(&header, fixed, sizeof header);
    const std::uint16_t version = header.version;
    const std::uint16_t needed = header.version_needed;
    const std::uint8_t method = header.method;
    std::uint8_t level = header.level;
    const std::uint32_t flags = header.flags;
    if (version <= OLDEST_VERSION)
        header_error(3);
    if (needed > VERSION)
        header_error(16);
    if (needed <= OLDEST_VERSION)
        header_error(3);
    if (method == 0)
        header_error(14);
    if (method > METHOD_LZO1X_999)
        header_error(-1);
    if (level == 0)
        level = method == METHOD_LZO1X_1 ? 3 : method == METHOD_LZO1X_1_15 ? 1 : 9;
    if (level < 1 || level > 9)
        header_error(15);
    if (flags & FLAG_FILTER)
        header_error(16);
    if (flags & FLAGS_RESERVED)
        header_error(-13);
    std::uint8_t name[255];
    const std::size_t name_length = header.name_length;
    read_exact_or_die(fd, name, name_length);
    sums.add(name, name_length);
    const std::uint32_t stored = read_u32_or_die(fd);
    if (stored != (flags & FLAG_CRC32_HEADER ? sums.crc : sums.adler))
        header_error(2);
    if (flags & FLAG_EXTRA_FIELD) {
        header_sums extra;
        const std::uint32_t length = read_u32_or_die(fd, &extra);
        std::vector<std::uint8_t> field(std::min<std::size_t>(length, BLOCK_SIZE));
        for (std::uint32_t left = length; left > 0;) {
            const std::size_t run = std::min<std::size_t>(left, field.size());
            read_exact_or_die(fd, field.data(), run);
            extra.add(field.data(), run);
            left -= static_cast<std::uint32_t>(run);
        }
        if (read_u32_or_die(fd) != (flags & FLAG_CRC32_HEADER ? extra.crc : extra.adler))
            header_error(3);
    }
    return flags;
}

struct expected_sums {
    std::optional<std::uint32_t> adler;
    std::optional<std::uint32_t> crc;
};

expected_sums read_sums(int fd, std::uint32_t flags, std::uint32_t adler_flag,
                        std::uint32_t crc_flag) {
    expected_sums sums;
    if (flags & adler_flag)
        sums.adler = read_u32_or_die(fd);
    if (flags & crc_flag)
        sums.crc = read_u32_or_die(fd);
    return sums;
}

void verify(const expected_sums& sums, const std::uint8_t* data, std::size_t length) {
    if ((sums.adler && *sums.adler != adler32_update(1, data, length)) ||
        (sums.crc && *sums.crc != crc32(0, data, length)))
        fatal_error_text("checksum error");
}

void lzop_decompress_blocks(lzop_files& files, std::uint32_t flags, bool check) {
    std::vector<std::uint8_t> packed;
    std::vector<std::uint8_t> unpacked;
    for (;;) {
        const std::uint32_t length = read_u32_or_die(files.in);
        if (length == 0)
            return;
        if (length == SPLIT_FILE)
            fatal_error_text("this file is a split lzop file");
        if (length > BLOCK_LIMIT)
            fatal_error_text("corrupted data");
        const std::uint32_t packed_length = read_u32_or_die(files.in);
        if (packed_length == 0 || packed_length > length)
            fatal_error_text("corrupted data");
        const bool stored = packed_length == length;
        const expected_sums data_sums =
            read_sums(files.in, flags, FLAG_ADLER32_DATA, FLAG_CRC32_DATA);
        expected_sums packed_sums;
        if (!stored)
            packed_sums =
                read_sums(files.in, flags, FLAG_ADLER32_COMPRESSED, FLAG_CRC32_COMPRESSED);
        packed.resize(packed_length);
        read_exact_or_die(files.in, packed.data(), packed_length);
        const std::uint8_t* block = packed.data();
        if (!stored) {
            if (check)
                verify(packed_sums, packed.data(), packed_length);
            unpacked.resize(length);
            std::size_t produced = length;
            if (lzo1x_decode_checked(packed.data(), packed_length, unpacked.data(), &produced) !=
                    LZO_OK ||
                produced != length)
                fatal_error_text("corrupted data");
            block = unpacked.data();
        }
        if (check)
            verify(data_sums, block, length);
        files.write(block, length);
    }
}

void lzop_decompress_file(lzop_files& files, std::uint32_t options) {
    std::uint8_t magic[MAGIC.size()];
    read_exact_or_die(files.in, magic, sizeof magic);
    if (std::memcmp(magic, MAGIC.data(), MAGIC.size()) != 0)
        fatal_error_text("bad magic number");
    const std::uint32_t flags = read_header(files.in);
    lzop_decompress_blocks(files, flags, !(options & OPT_NO_CHECKSUMS));
}

// The state's setting is the run's option bits.
std::int64_t lzop_stream(unpack_stream_state& state) {
    const std::uint32_t options = state.setting;
    lzop_files files{state.src_fd, state.dst_fd};
    if (options & (DRIVER_DECOMPRESS | DRIVER_TEST))
        lzop_decompress_file(files, options);
    else
        lzop_compress_file(files, options);
    return files.written;
}

std::optional<std::string> lzop_unpacked_name(const char* input, const char*) {
    if (auto name = suffix_output_name(input, "lzo"))
        return name;
    return std::string(input) + ".out";
}

} // namespace

int lzop_entry(int, char** argv) {
    std::uint32_t options = parse_options(argv, LZOP_OPTIONS);
    // The source is kept unless -U is given, and always with -k.
    options ^= OPT_UNLINK;
    if (options & OPT_KEEP)
        options |= OPT_UNLINK;
    init_crc32_lookup_table();
    const bool unpacks = options & (DRIVER_DECOMPRESS | DRIVER_TEST);
    const stream_driver driver{options, lzop_stream, unpacks ? lzop_unpacked_name : add_suffix_name,
                               "lzo",   !unpacks,    true,
                               options};
    return stream_file_driver(driver, argv + optind);
}
