// fbset: show and change the video mode of a framebuffer device, optionally
// taking a named mode from a modes file.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/text/config_tokenizer.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("fbset", fbset_entry, usr_sbin, drop,
                "[OPTIONS] [MODE]\n"
                "\n"
                "Show and modify frame buffer settings\n"
                "\n"
                "\t-fb DEV\t\tFramebuffer device (default /dev/fb0)\n"
                "\t-db FILE\tModes file (default /etc/fb.modes)\n"
                "\t-a, -all\tApply to all consoles\n"
                "\t-s, -show\tShow the mode after setting it\n"
                "\t-g, -geometry X Y VX VY BPP\n"
                "\t\t\tResolution, virtual resolution and bits per pixel\n"
                "\t-t, -timings PIXCLOCK LEFT RIGHT UPPER LOWER HSLEN VSLEN\n"
                "\t\t\tPixel clock (ps), margins and sync lengths\n"
                "\t-xres N, -yres N, -depth N\n"
                "\t\t\tSet one of the resolution or the bits per pixel\n"
                "\t-hsync low|high, -vsync low|high\n"
                "\t\t\tSet the polarity of the horizontal or vertical sync\n"
                "\t-i, -match\tAccepted, without effect\n"
                "\t-accel, -laced, -double, -vxres, -vyres, -pixclock, -left, -right,\n"
                "\t-upper, -lower, -hslen, -vslen, -csync, -gsync, -extsync, -bcast,\n"
                "\t-rgba, -step, -move VALUE\n"
                "\t\t\tAccepted, without effect\n"
                "\n"
                "MODE is the name of a mode in the modes file");

namespace {

constexpr const char* DEFAULT_DEVICE = "/dev/fb0";
constexpr const char* DEFAULT_MODES_FILE = "/etc/fb.modes";
constexpr std::uint32_t ACTIVATE_ALL_CONSOLES = 0x40;
constexpr std::uint32_t SYNC_HORIZONTAL_HIGH = 0x1;
constexpr std::uint32_t SYNC_VERTICAL_HIGH = 0x2;
constexpr std::uint32_t SYNC_EXTERNAL = 0x4;
constexpr std::uint32_t SYNC_COMPOSITE_HIGH = 0x8;
constexpr std::uint32_t VMODE_INTERLACED = 0x1;
constexpr std::uint32_t VMODE_DOUBLE = 0x2;
constexpr int GEOMETRY_VALUES = 5;
constexpr int TIMING_VALUES = 7;

enum class fbset_action : std::uint8_t {
    device,
    modes_file,
    all_consoles,
    show,
    geometry,
    timings,
    xres,
    yres,
    depth,
    hsync,
    vsync,
    ignored,
};

struct fbset_option {
    const char* name;
    std::uint8_t arguments;
    fbset_action action;
};

// Options that name a value take it as their argument even where it is
// not used, so that it is not mistaken for a mode name.
constexpr fbset_option FBSET_OPTIONS[] = {
    {"fb", 1, fbset_action::device},        {"db", 1, fbset_action::modes_file},
    {"a", 0, fbset_action::all_consoles},   {"all", 0, fbset_action::all_consoles},
    {"show", 0, fbset_action::show},        {"s", 0, fbset_action::show},
    {"g", 5, fbset_action::geometry},       {"geometry", 5, fbset_action::geometry},
    {"t", 7, fbset_action::timings},        {"timings", 7, fbset_action::timings},
    {"xres", 1, fbset_action::xres},        {"yres", 1, fbset_action::yres},
    {"depth", 1, fbset_action::depth},      {"hsync", 1, fbset_action::hsync},
    {"vsync", 1, fbset_action::vsync},      {"i", 0, fbset_action::ignored},
    {"match", 0, fbset_action::ignored},    {"accel", 1, fbset_action::ignored},
    {"laced", 1, fbset_action::ignored},    {"double", 1, fbset_action::ignored},
    {"vxres", 1, fbset_action::ignored},    {"vyres", 1, fbset_action::ignored},
    {"pixclock", 1, fbset_action::ignored}, {"left", 1, fbset_action::ignored},
    {"right", 1, fbset_action::ignored},    {"upper", 1, fbset_action::ignored},
    {"lower", 1, fbset_action::ignored},    {"hslen", 1, fbset_action::ignored},
    {"vslen", 1, fbset_action::ignored},    {"csync", 1, fbset_action::ignored},
    {"gsync", 1, fbset_action::ignored},    {"extsync", 1, fbset_action::ignored},
    {"bcast", 1, fbset_action::ignored},    {"rgba", 1, fbset_action::ignored},
    {"step", 1, fbset_action::ignored},     {"move", 1, fbset_action::ignored},
};

// What the command line asks for: values above 0 are given, and the sync
// bits to set and to clear.
struct fbset_request {
    const char* device = DEFAULT_DEVICE;
    const char* modes_file = DEFAULT_MODES_FILE;
    const char* mode_name = nullptr;
    bool changed = false;
    bool show = false;
    bool all_consoles = false;
    bool any_option = false;
    std::uint32_t geometry[GEOMETRY_VALUES] = {};
    std::uint32_t timings[TIMING_VALUES] = {};
    std::uint32_t sync_set = 0;
    std::uint32_t sync_clear = 0;
};

// The geometry and timing fields of the screen information, in the order
// of the command line and the modes file.
std::uint32_t* geometry_fields(fb_var_screeninfo& var, int i) {
    std::uint32_t* fields[GEOMETRY_VALUES] = {&var.xres, &var.yres, &var.xres_virtual,
                                              &var.yres_virtual, &var.bits_per_pixel};
    return fields[i];
}

std::uint32_t* timing_fields(fb_var_screeninfo& var, int i) {
    std::uint32_t* fields[TIMING_VALUES] = {&var.pixclock,     &var.left_margin,  &var.right_margin,
                                            &var.upper_margin, &var.lower_margin, &var.hsync_len,
                                            &var.vsync_len};
    return fields[i];
}

const fbset_option* find_option(const char* name) {
    for (const fbset_option& option : FBSET_OPTIONS) {
        if (std::strcmp(option.name, name) == 0)
            return &option;
    }
    return nullptr;
}

// "low" clears the bit, anything else sets it.
void note_sync(fbset_request& request, const char* value, std::uint32_t bit) {
    if (std::strcmp(value, "low") == 0) {
        request.sync_clear |= bit;
        request.sync_set &= ~bit;
    } else {
        request.sync_set |= bit;
        request.sync_clear &= ~bit;
    }
}

void apply_option(fbset_request& request, const fbset_option& option, char** values) {
    switch (option.action) {
    case fbset_action::device: request.device = values[0]; return;
    case fbset_action::modes_file: request.modes_file = values[0]; return;
    case fbset_action::all_consoles: request.all_consoles = true; break;
    case fbset_action::show: request.show = true; break;
    case fbset_action::geometry:
        for (int i = 0; i < GEOMETRY_VALUES; ++i)
            request.geometry[i] = text_to_u32_or_die(values[i]);
        request.changed = true;
        break;
    case fbset_action::timings:
        for (int i = 0; i < TIMING_VALUES; ++i)
            request.timings[i] = text_to_u32_or_die(values[i]);
        request.changed = true;
        break;
    case fbset_action::xres:
    case fbset_action::yres:
    case fbset_action::depth: {
        static constexpr int SLOT[] = {0, 1, 4};
        const int which = static_cast<int>(option.action) - static_cast<int>(fbset_action::xres);
        request.geometry[SLOT[which]] = text_to_u32_or_die(values[0]);
        request.changed = true;
        break;
    }
    case fbset_action::hsync:
    case fbset_action::vsync:
        note_sync(request, values[0],
                  option.action == fbset_action::hsync ? SYNC_HORIZONTAL_HIGH : SYNC_VERTICAL_HIGH);
        request.changed = true;
        break;
    case fbset_action::ignored: request.changed = true; break;
    }
    request.any_option = true;
}

fbset_request parse_fbset_arguments(int argc, char** argv) {
    fbset_request request;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (argument[0] != '-') {
            if (i != argc - 1)
                show_usage_and_exit();
            request.mode_name = argument;
            request.changed = true;
            break;
        }
        const fbset_option* option = find_option(argument + 1);
        if (!option || argc - 1 - i < option->arguments)
            show_usage_and_exit();
        apply_option(request, *option, argv + i + 1);
        i += option->arguments;
    }
    return request;
}

// Whether the second field of a "mode" line names the mode: the name ends
// the field or is followed by a blank, or it stands in double quotes.
bool mode_line_names(const char* field, const char* name) {
    const std::size_t length = std::strlen(name);
    if (length == 0)
        return false;
    for (const char* at = std::strstr(field, name); at; at = std::strstr(at + 1, name)) {
        const char after = at[length];
        if ((after == '\0' || after == ' ' || after == '\t') && name[length - 1] != '"')
            return true;
        if (after == '"' && at > field && at[-1] == '"')
            return true;
    }
    return false;
}

// The keyword lines of a mode, up to "endmode"; false when that is missing.
bool read_mode_lines(config_tokenizer* modes, fb_var_screeninfo& var) {
    char* tokens[2];
    constexpr std::uint32_t flags = config_token_counts(1, 2) | CONFIG_NORMAL;
    while (config_tokenizer_read(modes, tokens, flags, "# \t\r")) {
        const char* keyword = tokens[0];
        const char* value = tokens[1] ? tokens[1] : "";
        if (std::strcmp(keyword, "endmode") == 0)
            return true;
        int v[8];
        if (std::strcmp(keyword, "geometry") == 0) {
            if (std::sscanf(value, "%d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4]) ==
                GEOMETRY_VALUES) {
                for (int i = 0; i < GEOMETRY_VALUES; ++i)
                    *geometry_fields(var, i) = static_cast<std::uint32_t>(v[i]);
            }
        } else if (std::strcmp(keyword, "timings") == 0) {
            if (std::sscanf(value, "%d %d %d %d %d %d %d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                            &v[6]) == TIMING_VALUES) {
                for (int i = 0; i < TIMING_VALUES; ++i)
                    *timing_fields(var, i) = static_cast<std::uint32_t>(v[i]);
            }
        } else if (std::strcmp(keyword, "rgba") == 0) {
            if (std::sscanf(value, "%d/%d,%d/%d,%d/%d,%d/%d", &v[0], &v[1], &v[2], &v[3], &v[4],
                            &v[5], &v[6], &v[7]) == 8) {
                fb_bitfield* colours[] = {&var.red, &var.green, &var.blue, &var.transp};
                for (int i = 0; i < 4; ++i) {
                    colours[i]->length = static_cast<std::uint32_t>(v[2 * i]);
                    colours[i]->offset = static_cast<std::uint32_t>(v[2 * i + 1]);
                    colours[i]->msb_right = 0;
                }
            }
        } else {
            struct flag_keyword {
                const char* name;
                const char* clears;
                bool sync;
                std::uint32_t bit;
            };
            static constexpr flag_keyword FLAGS[] = {
                {"interlaced", "false", false, VMODE_INTERLACED},
                {"double", "false", false, VMODE_DOUBLE},
                {"vsync", "low", true, SYNC_VERTICAL_HIGH},
                {"hsync", "low", true, SYNC_HORIZONTAL_HIGH},
                {"csync", "low", true, SYNC_COMPOSITE_HIGH},
                {"extsync", "false", true, SYNC_EXTERNAL},
            };
            for (const flag_keyword& flag : FLAGS) {
                if (std::strcmp(keyword, flag.name) != 0)
                    continue;
                std::uint32_t& field = flag.sync ? var.sync : var.vmode;
                if (std::strcmp(value, flag.clears) == 0)
                    field &= ~flag.bit;
                else
                    field |= flag.bit;
            }
        }
    }
    return false;
}

void load_mode(const char* modes_file, const char* name, fb_var_screeninfo& var) {
    const auto modes = config_tokenizer_open(modes_file);
    char* tokens[2];
    constexpr std::uint32_t flags = config_token_counts(1, 2) | CONFIG_NORMAL;
    while (config_tokenizer_read(modes.get(), tokens, flags, "# \t\r")) {
        if (std::strcmp(tokens[0], "mode") == 0 && tokens[1] && mode_line_names(tokens[1], name)) {
            if (read_mode_lines(modes.get(), var))
                return;
            break;
        }
    }
    fatal_error("unknown video mode '%s'", name);
}

void apply_request(const fbset_request& request, fb_var_screeninfo& var) {
    for (int i = 0; i < GEOMETRY_VALUES; ++i) {
        if (request.geometry[i] > 0)
            *geometry_fields(var, i) = request.geometry[i];
    }
    for (int i = 0; i < TIMING_VALUES; ++i) {
        if (request.timings[i] > 0)
            *timing_fields(var, i) = request.timings[i];
    }
    var.sync = (var.sync | request.sync_set) & ~request.sync_clear;
    if (request.all_consoles)
        var.activate = ACTIVATE_ALL_CONSOLES;
}

// A rate from a clock and a count of its periods; 0 where either is 0.
double rate_over(double rate, std::uint32_t periods) {
    return periods ? rate / periods : 0.0;
}

void show_mode(const fb_var_screeninfo& var) {
    constexpr double PICOSECONDS_PER_SECOND = 1e12;
    const double pixel_rate = var.pixclock ? PICOSECONDS_PER_SECOND / var.pixclock : 0.0;
    const double line_rate =
        rate_over(pixel_rate, var.left_margin + var.xres + var.right_margin + var.hsync_len);
    const double frame_rate =
        rate_over(line_rate, var.upper_margin + var.yres + var.lower_margin + var.vsync_len);
    std::printf("\nmode \"%ux%u-%u\"\n"
                "\t# D: %.3f MHz, H: %.3f kHz, V: %.3f Hz\n"
                "\tgeometry %u %u %u %u %u\n"
                "\ttimings %u %u %u %u %u %u %u\n"
                "\taccel %s\n"
                "\trgba %u/%u,%u/%u,%u/%u,%u/%u\n"
                "endmode\n\n",
                var.xres, var.yres, static_cast<unsigned>(frame_rate + 0.5), pixel_rate / 1e6,
                line_rate / 1e3, frame_rate, var.xres, var.yres, var.xres_virtual, var.yres_virtual,
                var.bits_per_pixel, var.pixclock, var.left_margin, var.right_margin,
                var.upper_margin, var.lower_margin, var.hsync_len, var.vsync_len,
                var.accel_flags ? "true" : "false", var.red.length, var.red.offset,
                var.green.length, var.green.offset, var.blue.length, var.blue.offset,
                var.transp.length, var.transp.offset);
}

} // namespace

int fbset_entry(int argc, char** argv) {
    const fbset_request request = parse_fbset_arguments(argc, argv);
    const unique_fd device = open_path_or_die(request.device, O_RDONLY);
    fb_var_screeninfo var{};
    ioctl_or_die_named(device.get(), FBIOGET_VSCREENINFO, &var, "FBIOGET_VSCREENINFO");
    if (request.mode_name)
        load_mode(request.modes_file, request.mode_name, var);
    if (request.changed) {
        apply_request(request, var);
        ioctl_or_die_named(device.get(), FBIOPUT_VSCREENINFO, &var, "FBIOPUT_VSCREENINFO");
    }
    if (request.show || (!request.any_option && !request.mode_name))
        show_mode(var);
    return EXIT_SUCCESS;
}
