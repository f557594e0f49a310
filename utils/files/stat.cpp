// stat: print the status of files, or of the file systems that hold them.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/paths.h"
#include "lib/files/permissions.h"

// Prints each operand's status by expanding a format string, either the user's or a built-in one.
// The entry function sends every operand to the file or the file system branch, which makes the
// system call, picks the format and passes it to one shared expander. The expander cuts out each
// directive and hands its flags and letter to a callback, which chooses the field. The small print
// helpers then complete the directive with a conversion that suits the value's type and leave the
// padding to printf.
KORVANE_COMMAND("stat", stat_entry, bin, drop,
                "[-tLf] [-c FORMAT] FILE...\n"
                "\n"
                "Print the status of FILEs (or of their file systems)\n"
                "\n"
                "\t-c FORMAT\tPrint in FORMAT, with these directives:\n"
                "\t\t%a permission bits in octal    %A permissions as text\n"
                "\t\t%b 512-byte blocks             %B 512, the size of a block of %b\n"
                "\t\t%d device number               %D device number in hexadecimal\n"
                "\t\t%f raw mode in hexadecimal     %F file type\n"
                "\t\t%g group id                    %G group name\n"
                "\t\t%h number of hard links        %i inode number\n"
                "\t\t%n file name                   %N name, of a link 'name' -> 'target'\n"
                "\t\t%o I/O block size              %s size in bytes\n"
                "\t\t%t major device number (hex)   %T minor device number (hex)\n"
                "\t\t%u user id                     %U user name\n"
                "\t\t%x last access                 %X the same in seconds since the epoch\n"
                "\t\t%y last modification           %Y the same in seconds since the epoch\n"
                "\t\t%z last change                 %Z the same in seconds since the epoch\n"
                "\t\tand for a file system (-f):\n"
                "\t\t%a free blocks for users       %b total blocks\n"
                "\t\t%c total inodes                %d free inodes\n"
                "\t\t%f free blocks                 %i file system id in hexadecimal\n"
                "\t\t%l longest name                %n file name\n"
                "\t\t%s, %S block size              %t type in hexadecimal\n"
                "\t\t%T type name\n"
                "\t-L\tFollow symbolic links\n"
                "\t-f\tShow the file system\n"
                "\t-t\tTerse: all in one line");

namespace {

constexpr const char* STAT_OPTIONS = "^tLfc:\0-1";

enum : unsigned {
    OPT_TERSE = option_bit(STAT_OPTIONS, 't'),
    OPT_FOLLOW_LINKS = option_bit(STAT_OPTIONS, 'L'),
    OPT_FILE_SYSTEM = option_bit(STAT_OPTIONS, 'f'),
    OPT_FORMAT = option_bit(STAT_OPTIONS, 'c'),
};

// What may stand between '%' and the letter: printf flags, width and precision. Length modifiers
// and '*' are left out, so a user's format can't change which argument printf expects.
constexpr char DIRECTIVE_CHARACTERS[] = "#-+.I 0123456789";
// The terse formats put all fields on one line, separated by single spaces; scripts may count on
// their order.
constexpr char TERSE_FILE_FORMAT[] = "%n %s %b %f %u %g %D %i %h %t %T %X %Y %Z %o";
constexpr char TERSE_FILE_SYSTEM_FORMAT[] = "%n %i %l %t %s %b %f %a %c %d";
constexpr char FILE_SYSTEM_FORMAT[] =
    "  File: \"%n\"\n    ID: %-8i Namelen: %-7l Type: %T\nBlock size: %-10s\n"
    "Blocks: Total: %-10b Free: %-10f Available: %a\nInodes: Total: %-10c Free: %d";
// Differs from FILE_FORMAT by the device type field. In "%Dh/%dd" the h and the last d are plain
// text that mark the number before them as hexadecimal or decimal.
constexpr char DEVICE_FORMAT[] = "  File: %N\n  Size: %-10s\tBlocks: %-10b IO Block: %-6o %F\n"
                                 "Device: %Dh/%dd\tInode: %-10i  Links: %-5h Device type: %t,%T\n"
                                 "Access: (%04a/%10.10A)  Uid: (%5u/%8U)   Gid: (%5g/%8G)\n"
                                 "Access: %x\nModify: %y\nChange: %z";
constexpr char FILE_FORMAT[] = "  File: %N\n  Size: %-10s\tBlocks: %-10b IO Block: %-6o %F\n"
                               "Device: %Dh/%dd\tInode: %-10i  Links: %h\n"
                               "Access: (%04a/%10.10A)  Uid: (%5u/%8U)   Gid: (%5g/%8G)\n"
                               "Access: %x\nModify: %y\nChange: %z";
// The nine permission bits with set-user-ID, set-group-ID and sticky; the file type bits above
// them are left out.
constexpr mode_t PERMISSION_BITS = 07777;
constexpr std::size_t TIME_TEXT_SIZE = 1024;
constexpr unsigned BLOCK_UNIT = 512;

struct file_system_type {
    std::uint32_t magic;
    const char* name;
};

// Searched from the top by number. Several numbers may share a name, as the three isofs rows do.
constexpr file_system_type FILE_SYSTEM_TYPES[] = {
    {0xADFF, "affs"},
    {0x1CD1, "devpts"},
    {0x137D, "ext"},
    {0xEF51, "ext2"},
    {0xEF53, "ext2/ext3"},
    {0x3153464A, "jfs"},
    {0x58465342, "xfs"},
    {0xF995E849, "hpfs"},
    {0x9660, "isofs"},
    {0x4000, "isofs"},
    {0x4004, "isofs"},
    {0x137F, "minix"},
    {0x138F, "minix (30 char.)"},
    {0x2468, "minix v2"},
    {0x2478, "minix v2 (30 char.)"},
    {0x4D44, "msdos"},
    {0x4006, "fat"},
    {0x564C, "novell"},
    {0x6969, "nfs"},
    {0x9FA0, "proc"},
    {0x517B, "smb"},
    {0x12FF7B4, "xenix"},
    {0x12FF7B5, "sysv4"},
    {0x12FF7B6, "sysv2"},
    {0x12FF7B7, "coh"},
    {0x11954, "ufs"},
    {0x12FD16D, "xia"},
    {0x5346544E, "ntfs"},
    {0x1021994, "tmpfs"},
    {0x52654973, "reiserfs"},
    {0x28CD3D45, "cramfs"},
    {0x7275, "romfs"},
    {0x858458F6, "ramfs"},
    {0x73717368, "squashfs"},
    {0x62656572, "sysfs"},
};

const char* file_system_type_name(unsigned long type) {
    for (const file_system_type& known : FILE_SYSTEM_TYPES) {
        // Both sides are compared as 32 bits. Where f_type is a signed type, a number with its top
        // bit set, such as 0xF995E849, may arrive sign-extended and would otherwise never match.
        if (known.magic == static_cast<std::uint32_t>(type))
            return known.name;
    }
    return "UNKNOWN";
}

const char* file_type_text(const struct stat& status) {
    // The type is a number within the S_IFMT bits and not a set of flags, so it has to be masked
    // out and compared whole.
    switch (status.st_mode & S_IFMT) {
    case S_IFREG: return status.st_size == 0 ? "regular empty file" : "regular file";
    case S_IFDIR: return "directory";
    case S_IFBLK: return "block special file";
    case S_IFCHR: return "character special file";
    case S_IFIFO: return "fifo";
    case S_IFLNK: return "symbolic link";
    case S_IFSOCK: return "socket";
    }
    return "weird file";
}

// The directive's flags, width and precision with the conversion added.
void print_text(const std::string& directive, const char* text) {
    // The directive arrives as "%" with its flags, so "%-10" becomes "%-10s". The conversion
    // letter is added here and never taken from the user's format, which keeps it in step with the
    // argument's type.
    std::printf((directive + "s").c_str(), text);
}

// The parameter widens every field to unsigned long long, whatever its own type, so that the one
// length modifier ll is right for all callers.
void print_unsigned(const std::string& directive, unsigned long long value) {
    std::printf((directive + "llu").c_str(), value);
}

void print_hex(const std::string& directive, unsigned long long value) {
    std::printf((directive + "llx").c_str(), value);
}

// Signed, because times before the epoch are negative.
void print_signed(const std::string& directive, long value) {
    std::printf((directive + "ld").c_str(), value);
}

// Builds the text in three steps, as strftime has no conversion for nanoseconds: date and time,
// then the fraction, then the zone offset. Each step writes at the end of the one before.
std::string time_text(const struct timespec& when) {
    char text[TIME_TEXT_SIZE];
    struct tm local {};
    localtime_r(&when.tv_sec, &local);
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    // Nine digits with leading zeros, since this is a decimal fraction: 42 nanoseconds must read
    // .000000042 and not .42.
    length += static_cast<std::size_t>(std::snprintf(text + length, sizeof text - length, ".%09u",
                                                     static_cast<unsigned>(when.tv_nsec)));
    std::strftime(text + length, sizeof text - length, " %z", &local);
    return text;
}

// Pairs the name as the user gave it with a status that belongs to show_file; the reference is
// valid only during that call.
struct file_operand {
    const char* name;
    const struct stat& status;
};

void print_name_with_target(const std::string& directive, const file_operand& file) {
    if (!S_ISLNK(file.status.st_mode)) {
        print_text(directive, file.name);
        return;
    }
    // For a link the directive's width and flags are not applied. If the target can't be read,
    // nothing is printed in place of the directive.
    if (const std::optional<std::string> target = read_link_or_warn(file.name))
        std::printf("'%s' -> '%s'", file.name, target->c_str());
}

// Maps one letter to one field of the status. The letters mean something else in the file system
// version below, so the two switches are kept apart.
void print_file_directive(const std::string& directive, char letter, const file_operand& file) {
    const struct stat& status = file.status;
    switch (letter) {
    case 'n': print_text(directive, file.name); break;
    case 'N': print_name_with_target(directive, file); break;
    case 'd': print_unsigned(directive, status.st_dev); break;
    case 'D': print_hex(directive, status.st_dev); break;
    case 'i': print_unsigned(directive, status.st_ino); break;
    case 'a':
        // An octal conversion is needed only here, so it has no helper. "%04a" turns into "%04lo"
        // and prints mode 0644 as 0644.
        std::printf((directive + "lo").c_str(),
                    static_cast<unsigned long>(status.st_mode & PERMISSION_BITS));
        break;
    case 'A': print_text(directive, mode_to_text(status.st_mode).c_str()); break;
    case 'f': print_hex(directive, status.st_mode); break;
    case 'F': print_text(directive, file_type_text(status)); break;
    case 'h': print_unsigned(directive, status.st_nlink); break;
    case 'u': print_unsigned(directive, status.st_uid); break;
    case 'U': {
        // An id without a name is no error, as files can outlive the account that owned them; %u
        // still shows the number.
        const char* name = user_name_of_uid(status.st_uid);
        print_text(directive, name ? name : "UNKNOWN");
        break;
    }
    case 'g': print_unsigned(directive, status.st_gid); break;
    case 'G': {
        const char* name = group_name_of_gid(status.st_gid);
        print_text(directive, name ? name : "UNKNOWN");
        break;
    }
    // These use st_rdev, the device that a special file stands for, while %d and %D use st_dev,
    // the device that holds the file.
    case 't': print_hex(directive, major(status.st_rdev)); break;
    case 'T': print_hex(directive, minor(status.st_rdev)); break;
    case 's': print_unsigned(directive, static_cast<unsigned long long>(status.st_size)); break;
    case 'B': print_unsigned(directive, BLOCK_UNIT); break;
    // st_blocks counts units of 512 bytes, independent of the I/O block size printed by %o.
    case 'b': print_unsigned(directive, static_cast<unsigned long long>(status.st_blocks)); break;
    case 'o': print_unsigned(directive, static_cast<unsigned long long>(status.st_blksize)); break;
    case 'x': print_text(directive, time_text(status.st_atim).c_str()); break;
    case 'y': print_text(directive, time_text(status.st_mtim).c_str()); break;
    case 'z': print_text(directive, time_text(status.st_ctim).c_str()); break;
    case 'X': print_signed(directive, status.st_atim.tv_sec); break;
    case 'Y': print_signed(directive, status.st_mtim.tv_sec); break;
    case 'Z': print_signed(directive, status.st_ctim.tv_sec); break;
    // An unknown letter is printed alone, without its '%' and flags: "%5q" gives "q".
    default: std::putchar(letter); break;
    }
}

struct file_system_operand {
    const char* name;
    const struct statfs& status;
};

void print_file_system_directive(const std::string& directive, char letter,
                                 const file_system_operand& file_system) {
    const struct statfs& status = file_system.status;
    switch (letter) {
    case 'n': print_text(directive, file_system.name); break;
    case 'i': {
        // The two halves of the id are ints. Going through uint32_t keeps a negative low half from
        // spreading its sign over the high one, and high is widened before the shift: halves 1 and
        // 2 give 0x100000002.
        const auto high = static_cast<std::uint32_t>(status.f_fsid.__val[0]);
        const auto low = static_cast<std::uint32_t>(status.f_fsid.__val[1]);
        print_hex(directive, std::uint64_t{high} << 32 | low);
        break;
    }
    case 'l': print_unsigned(directive, static_cast<unsigned long long>(status.f_namelen)); break;
    case 't': print_hex(directive, static_cast<unsigned long long>(status.f_type)); break;
    case 'T':
        print_text(directive, file_system_type_name(static_cast<unsigned long>(status.f_type)));
        break;
    case 's':
    case 'S': print_unsigned(directive, static_cast<unsigned long long>(status.f_bsize)); break;
    case 'b': print_unsigned(directive, status.f_blocks); break;
    // Free blocks include those reserved for privileged users; %a leaves them out and so can be
    // smaller.
    case 'f': print_unsigned(directive, status.f_bfree); break;
    case 'a': print_unsigned(directive, status.f_bavail); break;
    case 'c': print_unsigned(directive, status.f_files); break;
    case 'd': print_unsigned(directive, status.f_ffree); break;
    default: std::putchar(letter); break;
    }
}

// Writes the format with every directive expanded by print (directive text
// with its flags, letter), then a newline.
template <typename Print>
void expand_format(const char* format, Print print) {
    // Each turn writes the plain text up to the next '%' and then one directive. For "%-10s" the
    // flags span 3 characters, the letter is 's', the callback gets "%-10", and the format moves
    // on by 5.
    for (;;) {
        const char* percent = std::strchr(format, '%');
        if (!percent) {
            std::fputs(format, stdout);
            std::putchar('\n');
            return;
        }
        std::fwrite(format, 1, static_cast<std::size_t>(percent - format), stdout);
        const std::size_t flags = std::strspn(percent + 1, DIRECTIVE_CHARACTERS);
        const char letter = percent[1 + flags];
        // The format ended within a directive. Its flags are dropped, a bare '%' is written, and
        // the function returns before format could be moved past the terminator.
        if (letter == '\0') {
            std::fputs("%\n", stdout);
            return;
        }
        // Flags before a second '%' are ignored, so "%5%" prints just "%".
        if (letter == '%')
            std::putchar('%');
        else
            print(std::string(percent, 1 + flags), letter);
        format = percent + flags + 2;
    }
}

bool show_file(const char* name, unsigned options, const char* format) {
    struct stat status;
    // Without -L, lstat describes the link itself, which is what lets %N show a target.
    const int result = (options & OPT_FOLLOW_LINKS) ? stat(name, &status) : lstat(name, &status);
    if (result != 0) {
        report_errno("can't stat '%s'", name);
        return false;
    }
    // A format from -c wins over -t. The parameter is this call's own copy, so the default is
    // chosen anew for each operand and a device and a plain file in one run each get their own
    // layout.
    if (!format) {
        format = (options & OPT_TERSE)                                ? TERSE_FILE_FORMAT
                 : S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode) ? DEVICE_FORMAT
                                                                      : FILE_FORMAT;
    }
    const file_operand file{name, status};
    expand_format(format, [&](const std::string& directive, char letter) {
        print_file_directive(directive, letter, file);
    });
    return true;
}

bool show_file_system(const char* name, unsigned options, const char* format) {
    struct statfs status;
    // statfs follows symbolic links, so -L makes no difference in this branch.
    if (statfs(name, &status) != 0) {
        report_errno("can't read file system information for '%s'", name);
        return false;
    }
    if (!format)
        format = (options & OPT_TERSE) ? TERSE_FILE_SYSTEM_FORMAT : FILE_SYSTEM_FORMAT;
    const file_system_operand file_system{name, status};
    expand_format(format, [&](const std::string& directive, char letter) {
        print_file_system_directive(directive, letter, file_system);
    });
    return true;
}

} // namespace

int stat_entry(int argc, char** argv) {
    const char* format = nullptr;
    const unsigned options = parse_options(argv, STAT_OPTIONS, &format);
    bool all_shown = true;
    for (int i = optind; i < argc; ++i) {
        // The compound assignment has no short circuit: operands after a failed one are still
        // shown, while the failure stays recorded.
        all_shown &= (options & OPT_FILE_SYSTEM) ? show_file_system(argv[i], options, format)
                                                 : show_file(argv[i], options, format);
    }
    return all_shown ? EXIT_SUCCESS : EXIT_FAILURE;
}
