// fbsplash: draw a PPM picture and a progress bar into the framebuffer,
// taking progress values from a FIFO while the system boots.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fb.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "archive/decompressor.h"
#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/text/config_tokenizer.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("fbsplash", fbsplash_entry, sbin, drop,
                "-s IMGFILE [-c] [-d DEV] [-i INIFILE] [-f CMD]\n"
                "\n"
                "Draw a PPM picture and a progress bar on the framebuffer\n"
                "\n"
                "\t-s\tPPM picture (- for standard input; may be compressed)\n"
                "\t-c\tHide the text cursor while the FIFO is read\n"
                "\t-d\tFramebuffer device (default /dev/fb0)\n"
                "\t-i\tSettings file: BAR_WIDTH, BAR_HEIGHT, BAR_LEFT, BAR_TOP,\n"
                "\t\tBAR_R, BAR_G, BAR_B, IMG_LEFT, IMG_TOP (KEY=VALUE lines)\n"
                "\t-f\tFIFO of commands: a percentage redraws the bar, \"exit\" ends");

namespace {

constexpr const char* FBSPLASH_OPTIONS = "cs:d:i:f:";
enum : std::uint32_t {
    OPT_HIDE_CURSOR = option_bit(FBSPLASH_OPTIONS, 'c'),
    OPT_PICTURE = option_bit(FBSPLASH_OPTIONS, 's'),
    OPT_FIFO = option_bit(FBSPLASH_OPTIONS, 'f'),
};

constexpr const char* DEFAULT_DEVICE = "/dev/fb0";
constexpr unsigned MAX_PPM_VALUE = 255;
constexpr std::size_t PPM_HEADER_SIZE = 256;
constexpr unsigned FULL_PERCENT = 100;
constexpr unsigned CMAP_ENTRIES = 256;

enum setting_index : std::uint8_t {
    BAR_WIDTH,
    BAR_HEIGHT,
    BAR_LEFT,
    BAR_TOP,
    BAR_R,
    BAR_G,
    BAR_B,
    IMG_LEFT,
    IMG_TOP,
    SETTING_COUNT
};
constexpr const char* SETTING_NAMES[SETTING_COUNT] = {"BAR_WIDTH", "BAR_HEIGHT", "BAR_LEFT",
                                                      "BAR_TOP",   "BAR_R",      "BAR_G",
                                                      "BAR_B",     "IMG_LEFT",   "IMG_TOP"};

struct rgb {
    unsigned r, g, b;
};

// The mapped screen: every drawing routine clips to xres x yres.
struct splash_screen {
    std::uint8_t* origin = nullptr;
    std::uint32_t line_length = 0;
    std::uint32_t xres = 0;
    std::uint32_t yres = 0;
    std::uint32_t bytes_per_pixel = 0;
    fb_bitfield red{}, green{}, blue{};
    unsigned settings[SETTING_COUNT] = {};
};

void read_settings(const char* path, unsigned (&settings)[SETTING_COUNT]) {
    const auto file = config_tokenizer_open(path);
    if (!file)
        fatal_exit();
    char* tokens[2];
    constexpr std::uint32_t flags =
        config_token_counts(2, 2) | CONFIG_NORMAL | CONFIG_FEWER_TOKENS_FATAL;
    while (config_tokenizer_read(file.get(), tokens, flags, "#=")) {
        const auto* found =
            std::find_if(std::begin(SETTING_NAMES), std::end(SETTING_NAMES),
                         [&](const char* name) { return !std::strcmp(name, tokens[0]); });
        if (found == std::end(SETTING_NAMES))
            fatal_error("syntax error: %s", tokens[0]);
        settings[found - SETTING_NAMES] = text_to_u32_or_die(tokens[1]);
    }
}

// The 8-bit colour map: three bits of red, three of green, two of blue.
void load_colour_map(int fd) {
    std::uint16_t red[CMAP_ENTRIES], green[CMAP_ENTRIES], blue[CMAP_ENTRIES];
    for (unsigned i = 0; i < CMAP_ENTRIES; ++i) {
        red[i] = static_cast<std::uint16_t>(((i >> 5) * 0x9249) >> 2);
        green[i] = static_cast<std::uint16_t>((((i >> 2) & 7) * 0x9249) >> 2);
        blue[i] = static_cast<std::uint16_t>((i & 3) * 0x5555);
    }
    fb_cmap map{0, CMAP_ENTRIES, red, green, blue, nullptr};
    ioctl_or_die_named(fd, FBIOPUTCMAP, &map, "FBIOPUTCMAP");
}

void open_screen(const char* device, splash_screen& screen) {
    const unique_fd fd = open_path_or_die(device, O_RDWR);
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    ioctl_or_die_named(fd.get(), FBIOGET_VSCREENINFO, &var, "FBIOGET_VSCREENINFO");
    ioctl_or_die_named(fd.get(), FBIOGET_FSCREENINFO, &fix, "FBIOGET_FSCREENINFO");
    switch (var.bits_per_pixel) {
    case 8: load_colour_map(fd.get()); break;
    case 16:
    case 24:
    case 32: break;
    default: fatal_error("unsupported %u bpp", var.bits_per_pixel);
    }
    const std::size_t lines = var.yres_virtual ? var.yres_virtual : var.yres;
    const std::size_t length = std::size_t{fix.line_length} * lines;
    void* map = mmap(nullptr, length, PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED)
        fatal_errno("mmap");
    screen.bytes_per_pixel = var.bits_per_pixel / 8;
    // The visible area must lie inside the mapping, or nothing may be drawn.
    const std::uint64_t visible_end = (std::uint64_t{var.yoffset} + var.yres) * fix.line_length;
    const std::uint64_t row_end = (std::uint64_t{var.xoffset} + var.xres) * screen.bytes_per_pixel;
    if (visible_end > length || row_end > fix.line_length)
        fatal_error("visible area is outside the framebuffer");
    screen.origin = static_cast<std::uint8_t*>(map) + std::size_t{var.yoffset} * fix.line_length +
                    std::size_t{var.xoffset} * screen.bytes_per_pixel;
    screen.line_length = fix.line_length;
    screen.xres = var.xres;
    screen.yres = var.yres;
    screen.red = var.red;
    screen.green = var.green;
    screen.blue = var.blue;
}

std::uint32_t pixel_value(const splash_screen& screen, rgb colour) {
    switch (screen.bytes_per_pixel) {
    case 1: return (colour.r & 0xE0) | ((colour.g >> 3) & 0x1C) | (colour.b >> 6);
    case 2: {
        const auto part = [](unsigned value, const fb_bitfield& field) {
            return field.length > 8 ? 0u : (value >> (8 - field.length)) << field.offset;
        };
        return part(colour.r, screen.red) + part(colour.g, screen.green) +
               part(colour.b, screen.blue);
    }
    default: return (colour.r << 16) | (colour.g << 8) | colour.b;
    }
}

void store_pixel(std::uint8_t* at, std::uint32_t value, std::uint32_t bytes) {
    switch (bytes) {
    case 1: *at = static_cast<std::uint8_t>(value); break;
    case 2: {
        const auto half = static_cast<std::uint16_t>(value);
        std::memcpy(at, &half, sizeof half);
        break;
    }
    case 3: {
        const auto low = static_cast<std::uint16_t>(value);
        std::memcpy(at, &low, sizeof low);
        at[2] = static_cast<std::uint8_t>(value >> 16);
        break;
    }
    default: std::memcpy(at, &value, sizeof value);
    }
}

std::uint8_t* pixel_at(const splash_screen& screen, std::uint32_t x, std::uint32_t y) {
    return screen.origin + std::size_t{y} * screen.line_length +
           std::size_t{x} * screen.bytes_per_pixel;
}

// Fills the rectangle with both corners included, clipped to the screen.
void fill_rectangle(const splash_screen& screen, std::uint64_t x0, std::uint64_t y0,
                    std::uint64_t x1, std::uint64_t y1, rgb colour) {
    if (x0 >= screen.xres || y0 >= screen.yres || x1 < x0 || y1 < y0)
        return;
    x1 = std::min<std::uint64_t>(x1, screen.xres - 1);
    y1 = std::min<std::uint64_t>(y1, screen.yres - 1);
    const std::uint32_t value = pixel_value(screen, colour);
    for (auto y = static_cast<std::uint32_t>(y0); y <= y1; ++y) {
        for (auto x = static_cast<std::uint32_t>(x0); x <= x1; ++x)
            store_pixel(pixel_at(screen, x, y), value, screen.bytes_per_pixel);
    }
}

void draw_progress_bar(const splash_screen& screen, unsigned percent) {
    const unsigned* s = screen.settings;
    const std::uint64_t left = s[BAR_LEFT], top = s[BAR_TOP];
    const std::uint64_t width = s[BAR_WIDTH], height = s[BAR_HEIGHT];
    if (width < 1 || height < 1)
        return;
    const rgb half{s[BAR_R] / 2, s[BAR_G] / 2, s[BAR_B] / 2};
    const std::uint64_t right = left + width - 1, bottom = top + height - 1;
    fill_rectangle(screen, left, top, right, top, half);
    fill_rectangle(screen, left, bottom, right, bottom, half);
    fill_rectangle(screen, left, top, left, bottom, half);
    fill_rectangle(screen, right, top, right, bottom, half);
    if (width < 3 || height < 3)
        return;
    const std::uint64_t inner_width = width - 3, rows = height - 3;
    const std::uint64_t divisor = std::max<std::uint64_t>(rows, 1);
    const std::uint64_t filled_end = left + 1 + percent * inner_width / FULL_PERCENT;
    if (percent > 0) {
        // Only the rows on the screen are visited, however tall the bar.
        const std::uint64_t last_row = std::min<std::uint64_t>(top + 1 + rows, screen.yres);
        for (std::uint64_t y = top + 1; y <= last_row && y < screen.yres; ++y) {
            const std::uint64_t r = rows - (y - top - 1);
            const auto grey = static_cast<unsigned>(r * 100 / divisor + 100);
            fill_rectangle(screen, left + 1, y, filled_end, y, rgb{grey, grey, grey});
        }
    }
    fill_rectangle(screen, filled_end, top + 1, left + 1 + inner_width, top + 1 + rows,
                   rgb{s[BAR_R], s[BAR_G], s[BAR_B]});
}

// Header lines, each cut at "#", are joined until "P6 W H MAX" is complete.
void read_ppm_header(std::FILE* input, const char* name, unsigned& width, unsigned& height) {
    char header[PPM_HEADER_SIZE];
    std::size_t used = 0;
    for (;;) {
        if (used >= sizeof header - 1 ||
            !std::fgets(header + used, static_cast<int>(sizeof header - used), input))
            fatal_error("bad PPM file '%s'", name);
        if (char* comment = std::strchr(header + used, '#')) {
            comment[0] = '\n';
            comment[1] = '\0';
        }
        used = std::strlen(header);
        unsigned maximum = 0;
        if (std::sscanf(header, "P6 %u %u %u", &width, &height, &maximum) == 3 &&
            maximum <= MAX_PPM_VALUE)
            return;
    }
}

void draw_picture(const splash_screen& screen, const char* name) {
    const bool from_stdin = std::strcmp(name, "-") == 0;
    const int fd = from_stdin ? STDIN_FILENO : open_decompressed(name, false);
    if (fd < 0)
        fatal_errno("can't open '%s'", name);
    std::FILE* input = from_stdin ? stdin : fdopen(fd, "r");
    if (!input)
        fatal_errno("can't open '%s'", name);
    unsigned width = 0, height = 0;
    read_ppm_header(input, name, width, height);
    const unsigned left = screen.settings[IMG_LEFT], top = screen.settings[IMG_TOP];
    const unsigned rows = top < screen.yres ? std::min(height, screen.yres - top) : 0;
    const unsigned columns = left < screen.xres ? std::min(width, screen.xres - left) : 0;
    std::string row(std::size_t{columns} * 3, '\0');
    char skipped[4096];
    for (unsigned y = 0; y < rows; ++y) {
        bool whole = std::fread(row.data(), 1, row.size(), input) == row.size();
        for (std::size_t rest = (std::size_t{width} - columns) * 3; whole && rest;) {
            const std::size_t piece = std::min(rest, sizeof skipped);
            whole = std::fread(skipped, 1, piece, input) == piece;
            rest -= piece;
        }
        if (!whole)
            fatal_error("bad PPM file '%s'", name);
        for (unsigned x = 0; x < columns; ++x) {
            const auto* p = reinterpret_cast<const unsigned char*>(row.data()) + 3 * x;
            store_pixel(pixel_at(screen, left + x, top + y),
                        pixel_value(screen, {p[0], p[1], p[2]}), screen.bytes_per_pixel);
        }
    }
    if (from_stdin)
        return;
    std::fclose(input);
}

void follow_fifo(const splash_screen& screen, const char* path) {
    const bool from_stdin = std::strcmp(path, "-") == 0;
    unique_fd reading, keeper;
    if (!from_stdin) {
        reading = open_path_or_die(path, O_RDONLY);
        // Held open so that writers coming and going never end the input.
        keeper = open_path_or_die(path, O_WRONLY);
    }
    std::FILE* input = from_stdin ? stdin : fdopen(reading.get(), "r");
    if (!input)
        fatal_errno("can't open '%s'", path);
    draw_progress_bar(screen, 0);
    char* line = nullptr;
    std::size_t capacity = 0;
    while (getline(&line, &capacity, input) >= 0) {
        if (std::strncmp(line, "exit", 4) == 0)
            break;
        if (line[0] >= '0' && line[0] <= '9') {
            const unsigned long percent = std::strtoul(line, nullptr, 10);
            if (percent <= FULL_PERCENT)
                draw_progress_bar(screen, static_cast<unsigned>(percent));
        }
    }
    std::free(line);
    if (!from_stdin) {
        std::fclose(input);
        static_cast<void>(reading.release());
    }
}

} // namespace

int fbsplash_entry(int, char** argv) {
    const char *picture = nullptr, *device = DEFAULT_DEVICE, *settings_file = nullptr,
               *fifo = nullptr;
    const std::uint32_t options =
        parse_options(argv, FBSPLASH_OPTIONS, &picture, &device, &settings_file, &fifo);
    if (!(options & OPT_PICTURE))
        show_usage_and_exit();
    splash_screen screen;
    if (settings_file)
        read_settings(settings_file, screen.settings);
    open_screen(device, screen);
    const bool hide_cursor = (options & OPT_FIFO) && (options & OPT_HIDE_CURSOR);
    if (hide_cursor) {
        std::fputs("\033[?25l", stdout);
        std::fflush(stdout);
    }
    draw_picture(screen, picture);
    if (options & OPT_FIFO)
        follow_fifo(screen, fifo);
    if (hide_cursor)
        std::fputs("\033[?25h", stdout);
    return EXIT_SUCCESS;
}
