// ubiattach, ubidetach, ubimkvol, ubirmvol, ubirsvol and ubiupdatevol: the
// requests that attach MTD devices to UBI and manage the volumes on them.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <mtd/ubi-user.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/devices/system_query.h"
#include "lib/io/io.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("ubiattach", ubiattach_entry, usr_sbin, drop,
                "-m MTD_NUM [-d UBI_NUM] [-O VID_HDR_OFFSET] UBI_CTRL_DEV\n"
                "\n"
                "Attach an MTD device to UBI\n"
                "\n"
                "\t-m MTD_NUM\tThe MTD device number\n"
                "\t-d UBI_NUM\tThe UBI device number to give it (default: the next free)\n"
                "\t-O OFFSET\tThe VID header offset (default: the kernel's)");
KORVANE_COMMAND("ubidetach", ubiattach_entry, usr_sbin, drop,
                "-d UBI_NUM UBI_CTRL_DEV\n"
                "\n"
                "Detach an MTD device from UBI\n"
                "\n"
                "\t-d UBI_NUM\tThe UBI device number");
KORVANE_COMMAND("ubimkvol", ubiattach_entry, usr_sbin, drop,
                "-N NAME (-s SIZE | -m) [-n VOLID] [-a ALIGNMENT] [-t TYPE] UBI_DEVICE\n"
                "\n"
                "Create a UBI volume\n"
                "\n"
                "\t-N NAME\t\tThe volume's name, at most 127 characters\n"
                "\t-s SIZE\t\tIts size in bytes (suffixes KiB MiB GiB, KB MB GB)\n"
                "\t-m\t\tGive it all the device's free space\n"
                "\t-n VOLID\tIts volume id (default: the next free)\n"
                "\t-a ALIGNMENT\tIts alignment (default 1)\n"
                "\t-t TYPE\t\tstatic or dynamic (the default)");
KORVANE_COMMAND("ubirmvol", ubiattach_entry, usr_sbin, drop,
                "(-n VOLID | -N NAME) UBI_DEVICE\n"
                "\n"
                "Remove a UBI volume\n"
                "\n"
                "\t-n VOLID\tThe volume's id\n"
                "\t-N NAME\tThe volume's name");
KORVANE_COMMAND("ubirsvol", ubiattach_entry, usr_sbin, drop,
                "(-n VOLID | -N NAME) -s SIZE UBI_DEVICE\n"
                "\n"
                "Resize a UBI volume\n"
                "\n"
                "\t-n VOLID\tThe volume's id\n"
                "\t-N NAME\tThe volume's name\n"
                "\t-s SIZE\tIts new size in bytes (suffixes KiB MiB GiB, KB MB GB)");
KORVANE_COMMAND("ubiupdatevol", ubiattach_entry, usr_sbin, drop,
                "-t UBI_VOLUME | [-a] [-s SIZE] UBI_VOLUME IMAGE\n"
                "\n"
                "Write an image into a UBI volume (IMAGE - is standard input)\n"
                "\n"
                "\t-t\tTruncate: empty the volume\n"
                "\t-s SIZE\tThe image's size in bytes, needed when it is no regular file\n"
                "\t-a\tAccepted for compatibility; has no effect");

namespace {

// The letters keep their places in every string, so one set of bits serves.
constexpr const char* ATTACH_OPTIONS = "^m:+d:+n:+N:s:a:+t:O:+\0-1";
constexpr const char* VOLUME_OPTIONS = "^m:+d:+n:+N:s:a:+t:\0-1";
constexpr const char* MKVOL_OPTIONS = "^md:+n:+N:s:a:+t:\0-1";
constexpr const char* UPDATE_OPTIONS = "^s:at\0-1";
enum : std::uint32_t {
    OPT_MTD = option_bit(ATTACH_OPTIONS, 'm'),
    OPT_UBI = option_bit(ATTACH_OPTIONS, 'd'),
    OPT_VOLUME_ID = option_bit(ATTACH_OPTIONS, 'n'),
    OPT_NAME = option_bit(ATTACH_OPTIONS, 'N'),
    OPT_SIZE = option_bit(ATTACH_OPTIONS, 's'),
    OPT_TYPE = option_bit(ATTACH_OPTIONS, 't'),
    OPT_ALL_SPACE = option_bit(MKVOL_OPTIONS, 'm'),
    OPT_UPDATE_SIZE = option_bit(UPDATE_OPTIONS, 's'),
    OPT_TRUNCATE = option_bit(UPDATE_OPTIONS, 't'),
};
static_assert(OPT_MTD == OPT_ALL_SPACE && OPT_VOLUME_ID == option_bit(MKVOL_OPTIONS, 'n') &&
              OPT_TYPE == option_bit(MKVOL_OPTIONS, 't'));

constexpr std::uint64_t ERASEBLOCKS_MAX = 4294967295U;
constexpr std::uint64_t ERASEBLOCK_SIZE_MAX = 16777216;
constexpr std::size_t NAME_MAX_LENGTH = UBI_MAX_VOLUME_NAME;
constexpr const char* UBI_CLASS = "/sys/class/ubi";
constexpr std::size_t NUMBER_TEXT_LIMIT = 32;

// The settings of one run; the kernel chooses what stays -1.
struct ubi_settings {
    std::uint32_t options = 0;
    int mtd = -1;
    int ubi = -1;
    int volume_id = -1;
    int alignment = 1;
    int vid_header_offset = 0;
    const char* name = nullptr;
    const char* size_text = nullptr;
    const char* type_text = nullptr;
    const char* node = nullptr;
    char** operands = nullptr;
};

// A decimal number from a sysfs file, at most `maximum`.
std::uint64_t read_sysfs_number(const char* path, std::uint64_t maximum) {
    char text[NUMBER_TEXT_LIMIT];
    const ssize_t length = read_file_into_buffer(path, text, sizeof text - 1);
    if (length < 0)
        fatal_errno("can't open '%s'", path);
    text[length] = '\0';
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text || errno || (*end && *end != '\n') || value > maximum || text[0] == '-')
        fatal_error("number in '%s' is malformed or too large", path);
    return value;
}

std::int64_t parse_size(const char* text) {
    return static_cast<std::int64_t>(
        text_to_u64_or_die(text, 0, INT64_MAX, binary_and_decimal_size_suffixes));
}

int attach(int fd, const ubi_settings& settings) {
    if (!(settings.options & OPT_MTD))
        fatal_error("%s device not specified", "MTD");
    ubi_attach_req request{};
    request.ubi_num = settings.ubi;
    request.mtd_num = settings.mtd;
    request.vid_hdr_offset = settings.vid_header_offset;
    ioctl_or_die_named(fd, UBI_IOCATT, &request, "UBI_IOCATT");
    return EXIT_SUCCESS;
}

int detach(int fd, const ubi_settings& settings) {
    if (!(settings.options & OPT_UBI))
        fatal_error("%s device not specified", "UBI");
    std::int32_t number = settings.ubi;
    ioctl_or_die_named(fd, UBI_IOCDET, &number, "UBI_IOCDET");
    return EXIT_SUCCESS;
}

std::int64_t free_space(const char* node) {
    const unsigned device = ubi_device_number_or_die(node);
    const auto path = [device](const char* file) {
        return format_alloc_or_die("%s/ubi%u/%s", UBI_CLASS, device, file);
    };
    const std::uint64_t blocks =
        read_sysfs_number(path("avail_eraseblocks").c_str(), ERASEBLOCKS_MAX);
    const std::uint64_t size =
        read_sysfs_number(path("eraseblock_size").c_str(), ERASEBLOCK_SIZE_MAX);
    return static_cast<std::int64_t>(blocks * size);
}

int make_volume(int fd, const ubi_settings& settings) {
    if (!(settings.options & OPT_NAME))
        fatal_error("name not specified");
    if (!(settings.options & (OPT_SIZE | OPT_ALL_SPACE)))
        fatal_error("size not specified");
    const std::size_t name_length = std::strlen(settings.name);
    if (name_length > NAME_MAX_LENGTH)
        fatal_error("volume name too long: '%s'", settings.name);
    ubi_mkvol_req request{};
    request.vol_id = settings.volume_id;
    request.alignment = settings.alignment;
    request.bytes = (settings.options & OPT_ALL_SPACE) ? free_space(settings.node)
                                                       : parse_size(settings.size_text);
    request.vol_type = (settings.options & OPT_TYPE) && settings.type_text[0] == 's'
                           ? UBI_STATIC_VOLUME
                           : UBI_DYNAMIC_VOLUME;
    request.name_len = static_cast<std::int16_t>(name_length);
    std::memcpy(request.name, settings.name, name_length);
    ioctl_or_die_named(fd, UBI_IOCMKVOL, &request, "UBI_IOCMKVOL");
    return EXIT_SUCCESS;
}

// The volume named by -n or -N; neither is an error, never volume 0.
std::int32_t chosen_volume(const ubi_settings& settings) {
    if (settings.options & OPT_VOLUME_ID)
        return settings.volume_id;
    if (settings.options & OPT_NAME)
        return static_cast<std::int32_t>(
            find_ubi_volume_by_name_or_die(ubi_device_number_or_die(settings.node), settings.name));
    fatal_error("volume id or name not specified");
}

int remove_volume(int fd, const ubi_settings& settings) {
    std::int32_t id = chosen_volume(settings);
    ioctl_or_die_named(fd, UBI_IOCRMVOL, &id, "UBI_IOCRMVOL");
    return EXIT_SUCCESS;
}

int resize_volume(int fd, const ubi_settings& settings) {
    if (!(settings.options & OPT_SIZE))
        fatal_error("size not specified");
    ubi_rsvol_req request{};
    request.vol_id = chosen_volume(settings);
    request.bytes = parse_size(settings.size_text);
    ioctl_or_die_named(fd, UBI_IOCRSVOL, &request, "UBI_IOCRSVOL");
    return EXIT_SUCCESS;
}

// Copies exactly `count` bytes of standard input in chunks of `chunk`; the
// end of input before the count is fatal, for the volume is then left
// half-written.
void copy_image(int volume, const char* image, std::int64_t count, std::size_t chunk) {
    std::vector<char> buffer(chunk);
    while (count > 0) {
        const std::size_t wanted =
            count < static_cast<std::int64_t>(chunk) ? static_cast<std::size_t>(count) : chunk;
        const ssize_t got = read_all_or_fail(STDIN_FILENO, buffer.data(), wanted);
        if (got < 0)
            fatal_errno("read error from '%s'", image);
        if (static_cast<std::size_t>(got) < wanted)
            fatal_error("'%s' ended %lld bytes short of the size", image,
                        static_cast<long long>(count - got));
        write_all_or_die(volume, buffer.data(), wanted);
        count -= got;
    }
}

int update_volume(int fd, const ubi_settings& settings) {
    unsigned device = 0;
    unsigned volume = 0;
    int used = 0;
    if (std::sscanf(settings.node, "/dev/ubi%u_%u%n", &device, &volume, &used) != 2 ||
        settings.node[used])
        fatal_error("UBI device name '%s' is not /dev/ubiN_M", settings.node);
    const std::string path =
        format_alloc_or_die("%s/ubi%u_%u/usable_eb_size", UBI_CLASS, device, volume);
    const auto chunk =
        static_cast<std::size_t>(read_sysfs_number(path.c_str(), ERASEBLOCK_SIZE_MAX));
    std::int64_t count = 0;
    if (settings.options & OPT_TRUNCATE) {
        ioctl_or_die_named(fd, UBI_IOCVOLUP, &count, "UBI_IOCVOLUP");
        return EXIT_SUCCESS;
    }
    const char* image = settings.operands[1];
    if (!image)
        show_usage_and_exit();
    if (std::strcmp(image, "-") != 0)
        relocate_fd(open_path_or_die(image, O_RDONLY).release(), STDIN_FILENO);
    struct stat status;
    fstat_or_die(STDIN_FILENO, &status, image);
    const bool regular = S_ISREG(status.st_mode);
    // Standard input may be a file already read in part: only what is left
    // of it is the image.
    std::int64_t left = 0;
    if (regular) {
        const off_t position = lseek(STDIN_FILENO, 0, SEEK_CUR);
        left = status.st_size - (position > 0 ? position : 0);
        if (left < 0)
            left = 0;
    }
    if (settings.options & OPT_UPDATE_SIZE) {
        count = parse_size(settings.size_text);
        if (regular && left < count)
            fatal_error("'%s' is shorter than the size", image);
    } else if (!regular) {
        // Its size is unknown: an update of 0 bytes would empty the volume.
        fatal_error("'%s' is not a regular file: give its size with -s", image);
    } else {
        count = left;
    }
    ioctl_or_die_named(fd, UBI_IOCVOLUP, &count, "UBI_IOCVOLUP");
    copy_image(fd, image, count, chunk);
    return EXIT_SUCCESS;
}

using ubi_action = int (*)(int, const ubi_settings&);

struct ubi_applet {
    char letter;
    const char* options;
    ubi_action action;
};

// Told apart by the fifth letter of the applet's name.
constexpr ubi_applet UBI_APPLETS[] = {
    {'t', ATTACH_OPTIONS, attach},        {'e', VOLUME_OPTIONS, detach},
    {'k', MKVOL_OPTIONS, make_volume},    {'m', VOLUME_OPTIONS, remove_volume},
    {'s', VOLUME_OPTIONS, resize_volume}, {'p', UPDATE_OPTIONS, update_volume},
};

std::uint32_t parse_ubi_options(char** argv, const ubi_applet& applet, ubi_settings& settings) {
    if (applet.action == update_volume)
        return parse_options(argv, UPDATE_OPTIONS, &settings.size_text);
    if (applet.action == make_volume)
        return parse_options(argv, MKVOL_OPTIONS, &settings.ubi, &settings.volume_id,
                             &settings.name, &settings.size_text, &settings.alignment,
                             &settings.type_text);
    if (applet.action == attach)
        return parse_options(argv, ATTACH_OPTIONS, &settings.mtd, &settings.ubi,
                             &settings.volume_id, &settings.name, &settings.size_text,
                             &settings.alignment, &settings.type_text, &settings.vid_header_offset);
    return parse_options(argv, VOLUME_OPTIONS, &settings.mtd, &settings.ubi, &settings.volume_id,
                         &settings.name, &settings.size_text, &settings.alignment,
                         &settings.type_text);
}

} // namespace

int ubiattach_entry(int, char** argv) {
    const ubi_applet* applet = &UBI_APPLETS[0];
    for (const ubi_applet& entry : UBI_APPLETS) {
        if (std::strlen(current_applet_name) > 4 && current_applet_name[4] == entry.letter)
            applet = &entry;
    }
    ubi_settings settings;
    settings.options = parse_ubi_options(argv, *applet, settings);
    settings.operands = argv + optind;
    settings.node = settings.operands[0];
    const unique_fd fd = open_path_or_die(settings.node, O_RDWR);
    return applet->action(fd.get(), settings);
}
