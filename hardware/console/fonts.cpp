// loadfont and setfont: load a console font, with its Unicode map, into the
// console driver; setfont also loads a screen map.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/kd.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "archive/decompressor.h"
#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/terminal/terminal.h"
#include "lib/text/config_tokenizer.h"
#include "lib/text/numbers.h"
#include "lib/wire/byte_reader.h"

KORVANE_COMMAND("loadfont", loadfont_entry, usr_sbin, drop,
                "< font\n"
                "\n"
                "Load a console font from standard input");

KORVANE_COMMAND("setfont", setfont_entry, usr_sbin, drop,
                "FONT [-m MAPFILE] [-C TTY]\n"
                "\n"
                "Load a console font\n"
                "\t-m MAPFILE\tLoad console screen map\n"
                "\t-C TTY\t\tAffect TTY instead of /dev/tty");

namespace {

constexpr std::size_t FONT_FILE_LIMIT = 128 * 1024;

constexpr std::uint16_t PSF1_MAGIC = 0x0436; // bytes 0x36 0x04
constexpr std::uint32_t PSF2_MAGIC = 0x864ab572;
constexpr unsigned PSF1_MODE_512 = 1 << 0;
constexpr unsigned PSF1_MODE_HAS_TABLE = 1 << 1;
constexpr unsigned PSF1_MODE_LAST = 5;
constexpr std::uint32_t PSF2_FLAG_HAS_TABLE = 1 << 0;
constexpr std::size_t PSF1_HEADER_SIZE = 4;
constexpr std::size_t PSF2_HEADER_SIZE = 32;
constexpr std::uint16_t PSF1_LIST_END = 0xffff;
constexpr std::uint8_t PSF2_LIST_END = 0xff;
constexpr std::uint8_t PSF2_SEQUENCE_START = 0xfe;

// The three-size font file: of its fixed length only the 8x16 glyphs are used.
constexpr std::size_t THREE_SIZE_FILE_LENGTH = 9780;
constexpr std::size_t THREE_SIZE_GLYPHS_AT = 40;
constexpr std::size_t RAW_GLYPH_COUNT = 256;

constexpr unsigned MAX_GLYPH_SIDE = 32;
constexpr unsigned SLOT_BYTES_PER_8_COLUMNS = 32;
constexpr unsigned MIN_LOADED_GLYPHS = 128;
constexpr std::uint32_t MAX_UNICODE_VALUE = 0xffff;

enum class table_kind : std::uint8_t { none, psf1, psf2 };

struct font_layout {
    std::uint32_t glyph_count = 0;
    std::uint32_t glyph_bytes = 0;
    std::uint32_t height = 0;
    std::uint32_t width = 8;
    std::size_t data_at = 0;
    table_kind table = table_kind::none;
    bool exact_length_checked = true;
};

[[noreturn]] void bad_length() {
    fatal_error_text("input file: bad length");
}

font_layout recognise_font(std::span<const std::uint8_t> file) {
    byte_reader header(file);
    font_layout font;
    if (file.size() > 3 && header.le16() == PSF1_MAGIC) {
        const unsigned mode = header.u8();
        if (mode > PSF1_MODE_LAST)
            fatal_error_text("unsupported psf file mode");
        font.glyph_count = mode & PSF1_MODE_512 ? 512 : 256;
        font.glyph_bytes = font.height = header.u8();
        font.data_at = PSF1_HEADER_SIZE;
        font.table = mode & PSF1_MODE_HAS_TABLE ? table_kind::psf1 : table_kind::none;
        return font;
    }
    header = byte_reader(file);
    if (file.size() >= PSF2_HEADER_SIZE && header.le32() == PSF2_MAGIC) {
        if (header.le32() != 0)
            fatal_error_text("unsupported psf file version");
        font.data_at = header.le32();
        const std::uint32_t flags = header.le32();
        font.glyph_count = header.le32();
        font.glyph_bytes = header.le32();
        font.height = header.le32();
        font.width = header.le32();
        font.table = flags & PSF2_FLAG_HAS_TABLE ? table_kind::psf2 : table_kind::none;
        return font;
    }
    if (file.size() == THREE_SIZE_FILE_LENGTH) {
        font.glyph_count = RAW_GLYPH_COUNT;
        font.glyph_bytes = font.height = 16;
        font.data_at = THREE_SIZE_GLYPHS_AT;
        font.exact_length_checked = false;
        return font;
    }
    if (!file.empty() && file.size() % RAW_GLYPH_COUNT == 0) {
        font.glyph_count = RAW_GLYPH_COUNT;
        font.glyph_bytes = font.height = static_cast<std::uint32_t>(file.size() / RAW_GLYPH_COUNT);
        return font;
    }
    fatal_error_text("input file: bad length or unsupported font type");
}

unsigned slot_bytes(const font_layout& font) {
    return SLOT_BYTES_PER_8_COLUMNS * ((font.width + 7) / 8);
}

// The glyph data must lie inside the file, and with no table after it must
// end the file; each glyph must fit the slot the driver gives it. A glyph of
// no bytes is refused too: it would let a header claim any number of glyphs,
// and the slots for them, without the file holding anything.
std::span<const std::uint8_t> glyph_data(std::span<const std::uint8_t> file,
                                         const font_layout& font) {
    if (font.height < 1 || font.height > MAX_GLYPH_SIDE || font.width < 1 ||
        font.width > MAX_GLYPH_SIDE)
        fatal_error("bad character size %ux%u", font.height, font.width);
    if (font.glyph_bytes == 0 || font.glyph_bytes > slot_bytes(font) || font.data_at > file.size())
        bad_length();
    const std::uint64_t length = std::uint64_t{font.glyph_count} * font.glyph_bytes;
    if (length > file.size() - font.data_at)
        bad_length();
    const std::size_t end = font.data_at + static_cast<std::size_t>(length);
    if (font.exact_length_checked && font.table == table_kind::none && end != file.size())
        bad_length();
    return file.subspan(font.data_at, static_cast<std::size_t>(length));
}

void load_glyphs(int console, const font_layout& font, std::span<const std::uint8_t> glyphs) {
    const unsigned slot = slot_bytes(font);
    const std::size_t slots = std::max<std::size_t>(font.glyph_count, MIN_LOADED_GLYPHS);
    std::vector<std::uint8_t> buffer(slots * slot);
    for (std::size_t glyph = 0; glyph < font.glyph_count; ++glyph)
        std::memcpy(&buffer[glyph * slot], &glyphs[glyph * font.glyph_bytes], font.glyph_bytes);
    console_font_op request{};
    request.op = KD_FONT_OP_SET;
    request.width = font.width;
    request.height = font.height;
    request.charcount = font.glyph_count;
    request.data = buffer.data();
    ioctl_or_die_named(console, KDFONTOP, &request, "KDFONTOP");
}

// One UTF-8 code point of a version 2 table; the caller has seen the lead
// byte is no list end and no sequence start.
std::uint32_t read_utf8_code_point(byte_reader& table) {
    const std::uint8_t lead = table.u8();
    if (lead < 0x80)
        return lead;
    int continuations;
    std::uint32_t value;
    if (lead < 0xc0)
        fatal_error_text("illegal UTF-8 character");
    else if (lead < 0xe0)
        continuations = 1, value = lead & 0x1f;
    else if (lead < 0xf0)
        continuations = 2, value = lead & 0x0f;
    else if (lead < 0xf8)
        continuations = 3, value = lead & 0x07;
    else if (lead < 0xfc)
        continuations = 4, value = lead & 0x03;
    else
        continuations = 5, value = lead & 0x01;
    while (continuations-- > 0) {
        if (!table.has(1))
            fatal_error_text("illegal UTF-8 character");
        const std::uint8_t next = table.u8();
        if ((next & 0xc0) != 0x80)
            fatal_error_text("illegal UTF-8 character");
        value = value << 6 | (next & 0x3f);
    }
    return value;
}

// The (code point, glyph) pairs of the table after the glyphs. The table is
// read no further than the file goes, and a code point beyond 16 bits, which
// the driver cannot hold, is left out.
std::vector<unipair> read_unicode_table(byte_reader table, const font_layout& font) {
    std::vector<unipair> pairs;
    auto add = [&](std::uint32_t value, std::uint32_t glyph) {
        if (value <= MAX_UNICODE_VALUE)
            pairs.push_back(
                {static_cast<unsigned short>(value), static_cast<unsigned short>(glyph)});
    };
    for (std::uint32_t glyph = 0; glyph < font.glyph_count && table.has(1); ++glyph) {
        if (font.table == table_kind::psf1) {
            for (std::uint16_t value; table.has(2) && (value = table.le16()) != PSF1_LIST_END;)
                add(value, glyph);
            continue;
        }
        while (table.has(1)) {
            const std::uint8_t next = table.data()[table.offset()];
            if (next == PSF2_LIST_END) {
                table.skip(1);
                break;
            }
            if (next == PSF2_SEQUENCE_START)
                fatal_error_text("unicode sequences not implemented");
            add(read_utf8_code_point(table), glyph);
        }
    }
    return pairs;
}

void load_unicode_map(int console, std::vector<unipair>& pairs) {
    unimapinit advice{};
    ioctl_or_die_named(console, PIO_UNIMAPCLR, &advice, "PIO_UNIMAPCLR");
    unimapdesc map{};
    map.entry_ct = static_cast<unsigned short>(pairs.size());
    map.entries = pairs.data();
    ioctl_or_die_named(console, PIO_UNIMAP, &map, "PIO_UNIMAP");
}

void load_console_font(int console, std::span<const std::uint8_t> file) {
    const font_layout font = recognise_font(file);
    const auto glyphs = glyph_data(file, font);
    load_glyphs(console, font, glyphs);
    if (font.table == table_kind::none)
        return;
    const std::size_t table_at = font.data_at + glyphs.size();
    std::vector<unipair> pairs = read_unicode_table(byte_reader(file).at(table_at), font);
    load_unicode_map(console, pairs);
}

std::span<const std::uint8_t> as_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string read_font_file_or_die(const char* name) {
    std::size_t size = FONT_FILE_LIMIT;
    auto data = read_whole_file_decompressed(name, &size);
    if (!data)
        fatal_exit();
    return std::move(*data);
}

// A character code or value of a text map: 'c', U+hex, or a number in C
// notation; anything else, or a value above `most`, is fatal.
std::uint32_t map_number(const char* text, std::uint32_t most) {
    std::uint32_t value;
    char* end;
    errno = 0;
    if (text[0] == '\'' && text[1] && text[2] == '\'' && !text[3])
        return static_cast<unsigned char>(text[1]);
    if (text[0] == 'U' && text[1] == '+' && text[2]) {
        value = text_to_u32_checked(text + 2, &end, 16);
    } else {
        value = text_to_u32_checked(text, &end, 0);
    }
    if (errno != 0 || *end || value > most)
        fatal_error_text("map format");
    return value;
}

void load_text_screen_map(int console, const std::string& text) {
    std::uint16_t map[256];
    for (unsigned i = 0; i < 256; ++i)
        map[i] = static_cast<std::uint16_t>(0xf000 + i);
    config_tokenizer tokenizer;
    tokenizer.input = unique_stream(fmemopen(const_cast<char*>(text.data()), text.size(), "r"));
    if (!tokenizer.input)
        fatal_out_of_memory();
    bool wide = false;
    char* fields[2];
    const std::uint32_t flags =
        config_token_counts(2, 2) | CONFIG_NORMAL | CONFIG_FEWER_TOKENS_FATAL;
    while (config_tokenizer_read(&tokenizer, fields, flags, "# \t")) {
        const std::uint32_t code = map_number(fields[0], 255);
        const std::uint32_t value = map_number(fields[1], 0xffff);
        map[code] = static_cast<std::uint16_t>(value);
        wide |= value >= 256;
    }
    if (wide) {
        ioctl_or_die_named(console, PIO_UNISCRNMAP, map, "mode");
        return;
    }
    char bytes[256];
    for (unsigned i = 0; i < 256; ++i)
        bytes[i] = static_cast<char>(map[i] & 0xff);
    ioctl_or_die_named(console, PIO_SCRNMAP, bytes, "mode");
}

void load_screen_map(int console, const char* name) {
    constexpr std::size_t BYTE_MAP_SIZE = 256;
    constexpr std::size_t WIDE_MAP_SIZE = 512;
    std::string map = read_font_file_or_die(name);
    if (map.size() == BYTE_MAP_SIZE)
        ioctl_or_die_named(console, PIO_SCRNMAP, map.data(), "mode");
    else if (map.size() == WIDE_MAP_SIZE)
        ioctl_or_die_named(console, PIO_UNISCRNMAP, map.data(), "mode");
    else
        load_text_screen_map(console, map);
}

} // namespace

int loadfont_entry(int, char** argv) {
    parse_options(argv, "^\0=0");
    const int console = open_console_or_die();
    std::size_t size = FONT_FILE_LIMIT;
    errno = 0;
    const auto font = read_fd_appending(STDIN_FILENO, &size, std::string());
    if (!font)
        fatal_errno_text("error reading input font");
    load_console_font(console, as_bytes(*font));
    return EXIT_SUCCESS;
}

int setfont_entry(int, char** argv) {
    constexpr const char* OPTIONS = "^m:C:\0=1";
    enum : std::uint32_t { OPT_MAP = option_bit(OPTIONS, 'm') };
    const char* map_name = nullptr;
    const char* device = "/dev/tty";
    const std::uint32_t bits = parse_options(argv, OPTIONS, &map_name, &device);
    const unique_fd console = open_path_or_die(device, O_RDONLY | O_NONBLOCK);
    const std::string font = read_font_file_or_die(argv[optind]);
    load_console_font(console.get(), as_bytes(font));
    if (bits & OPT_MAP)
        load_screen_map(console.get(), map_name);
    return EXIT_SUCCESS;
}
