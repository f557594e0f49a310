// ls: list files and directories, in columns or the long format. The entry
// also serves the FTP server's listings, called in a forked child.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/directory_chain.h"
#include "lib/files/paths.h"
#include "lib/files/permissions.h"
#include "lib/io/unique_fd.h"
#include "lib/terminal/terminal.h"
#include "lib/text/numbers.h"
#include "lib/text/strings.h"
#include "lib/text/unicode.h"
#include "lib/text/visible_text.h"

KORVANE_COMMAND("ls", ls_entry, bin, drop,
                "[-1AaCxdLHRFplinshrSXvctu] [-w WIDTH] [FILE]...\n"
                "\n"
                "List directory contents\n"
                "\n"
                "\t-1\tOne column output\n"
                "\t-a\tInclude names starting with .\n"
                "\t-A\tLike -a, but exclude . and ..\n"
                "\t-x\tList by lines\n"
                "\t-d\tList directory names, not contents\n"
                "\t-L\tFollow symlinks\n"
                "\t-H\tFollow symlinks on command line\n"
                "\t-R\tRecurse\n"
                "\t-p\tAppend / to directory names\n"
                "\t-F\tAppend indicator (one of */=@|) to names\n"
                "\t-l\tLong format\n"
                "\t-i\tList inode numbers\n"
                "\t-n\tList numeric UIDs and GIDs instead of names\n"
                "\t-s\tList allocated blocks\n"
                "\t-k\tIgnored\n"
                "\t-g\tLong format without the owner column\n"
                "\t--full-time\tList full date and time\n"
                "\t-h\tHuman readable sizes (1K 243M 2G)\n"
                "\t--group-directories-first\n"
                "\t-S\tSort by size\n"
                "\t-X\tSort by extension\n"
                "\t-v\tSort by version\n"
                "\t-c\tWith -l: sort by ctime\n"
                "\t-t\tWith -l: sort by mtime\n"
                "\t-u\tWith -l: sort by atime\n"
                "\t-r\tReverse sort order\n"
                "\t-Q\tDouble-quote names\n"
                "\t-T N\tIgnored\n"
                "\t--color[={always,never,auto}]\tControl coloring\n"
                "\t-w N\tFormat N columns wide");

namespace {

constexpr char LS_OPTIONS[] = "^Cadi1lgnsxAkFpRQctuSXrvLHhT:w:\0"
                              "nl:gl:t-S:S-t:H-L:L-H:c-u:u-c:C-1xl:1-Cx:x-C1l:l-xC:w+";

enum : std::uint32_t {
    OPT_COLUMNS = option_bit(LS_OPTIONS, 'C'),
    OPT_ALL = option_bit(LS_OPTIONS, 'a'),
    OPT_DIRECTORY_ITSELF = option_bit(LS_OPTIONS, 'd'),
    OPT_INODE = option_bit(LS_OPTIONS, 'i'),
    OPT_ONE_PER_LINE = option_bit(LS_OPTIONS, '1'),
    OPT_LONG = option_bit(LS_OPTIONS, 'l'),
    OPT_NO_OWNER = option_bit(LS_OPTIONS, 'g'),
    OPT_NUMERIC_IDS = option_bit(LS_OPTIONS, 'n'),
    OPT_BLOCKS = option_bit(LS_OPTIONS, 's'),
    OPT_ACROSS = option_bit(LS_OPTIONS, 'x'),
    OPT_ALMOST_ALL = option_bit(LS_OPTIONS, 'A'),
    OPT_KIBIBYTES = option_bit(LS_OPTIONS, 'k'),
    OPT_CLASSIFY = option_bit(LS_OPTIONS, 'F'),
    OPT_SLASH_DIRECTORIES = option_bit(LS_OPTIONS, 'p'),
    OPT_RECURSIVE = option_bit(LS_OPTIONS, 'R'),
    OPT_QUOTE = option_bit(LS_OPTIONS, 'Q'),
    OPT_CHANGE_TIME = option_bit(LS_OPTIONS, 'c'),
    OPT_SORT_TIME = option_bit(LS_OPTIONS, 't'),
    OPT_ACCESS_TIME = option_bit(LS_OPTIONS, 'u'),
    OPT_SORT_SIZE = option_bit(LS_OPTIONS, 'S'),
    OPT_SORT_EXTENSION = option_bit(LS_OPTIONS, 'X'),
    OPT_REVERSE = option_bit(LS_OPTIONS, 'r'),
    OPT_SORT_VERSION = option_bit(LS_OPTIONS, 'v'),
    OPT_FOLLOW_ALL = option_bit(LS_OPTIONS, 'L'),
    OPT_FOLLOW_OPERANDS = option_bit(LS_OPTIONS, 'H'),
    OPT_HUMAN = option_bit(LS_OPTIONS, 'h'),
    OPT_TAB_SIZE = option_bit(LS_OPTIONS, 'T'),
    OPT_WIDTH = option_bit(LS_OPTIONS, 'w'),
};

enum : unsigned char {
    CODE_FULL_TIME = 128,
    CODE_DIRECTORIES_FIRST,
    CODE_COLOR,
};

constexpr long_option LS_LONG_OPTIONS[] = {
    {"full-time", no_argument, CODE_FULL_TIME},
    {"group-directories-first", no_argument, CODE_DIRECTORIES_FIRST},
    {"color", optional_argument, CODE_COLOR},
};

enum : std::uint32_t {
    OPT_FULL_TIME = option_bit(LS_OPTIONS, LS_LONG_OPTIONS, CODE_FULL_TIME),
    OPT_DIRECTORIES_FIRST = option_bit(LS_OPTIONS, LS_LONG_OPTIONS, CODE_DIRECTORIES_FIRST),
    OPT_COLOR = option_bit(LS_OPTIONS, LS_LONG_OPTIONS, CODE_COLOR),
};

constexpr char COLOR_WORDS[] = "always\0yes\0force\0auto\0tty\0if-tty\0";
constexpr int COLOR_WORDS_FORCING = 3;

constexpr int TYPE_SHIFT = 12;
constexpr int TYPE_COUNT = 16;
constexpr mode_t ANY_EXECUTE = 0111;

struct type_color {
    std::uint8_t color;
    std::uint8_t attribute;
};

constexpr type_color UNUSED_TYPE_COLOR{37, 7};
constexpr type_color EXECUTABLE_COLOR{32, 1};
constexpr type_color TYPE_COLORS[TYPE_COUNT] = {
    {31, 1}, {35, 0},           {35, 1},           UNUSED_TYPE_COLOR,
    {34, 1}, UNUSED_TYPE_COLOR, {35, 1},           {35, 7},
    {0, 0},  UNUSED_TYPE_COLOR, {36, 1},           UNUSED_TYPE_COLOR,
    {35, 1}, UNUSED_TYPE_COLOR, UNUSED_TYPE_COLOR, {32, 1},
};
constexpr char TYPE_INDICATORS[TYPE_COUNT + 1] = "\0|\0\0/\0\0\0\0\0@\0=\0\0\0";
constexpr char COLOR_RESET[] = "\033[m";
constexpr char LINK_ARROW[] = " -> ";

// ctime's text: the month starts at 4, the year part (with its newline) at 19.
constexpr int CTIME_MONTH = 4;
constexpr int CTIME_YEAR = 19;
constexpr std::time_t FUTURE_SLACK = 899;
constexpr std::uint64_t RECENT_SPAN = 15768898;
constexpr int DATE_COLUMNS = 13;
constexpr std::size_t FULL_TIME_SIZE = 29;
constexpr int FULL_TIME_COLUMNS = 26;

constexpr int INODE_COLUMNS = 8;
constexpr int BLOCK_COLUMNS = 5;
constexpr int COLUMN_GAP = 2;
constexpr int QUOTE_COLUMNS = 2;
constexpr int MINIMUM_COLUMNS = 2;

// One listed file. lstat_mode is 0 when the record was made with stat, and
// stat_mode 0 when made with lstat.
struct ls_file_record {
    std::string name;
    std::string full_path;
    mode_t lstat_mode;
    mode_t stat_mode;
    mode_t mode;
    std::int64_t size;
    std::int64_t time;
    std::uint64_t inode;
    dev_t device;
    std::uint64_t blocks;
    std::uint64_t links;
    uid_t uid;
    gid_t gid;
    std::uint32_t major_number;
    std::uint32_t minor_number;
};

using record_list = std::vector<ls_file_record>;

// A directory being listed, with those above it under -R.
struct directory_identity {
    dev_t device;
    std::uint64_t inode;
};

// The command's state, cleared on every entry.
struct ls_state {
    std::vector<directory_identity> listing;
    std::uint32_t options;
    bool color;
    bool headers;
    bool printed_anything;
    int status;
    int line_width;
    std::time_t now;
};

bool is_directory_mode(mode_t mode) {
    return S_ISDIR(mode);
}

std::int64_t chosen_time(std::uint32_t options, const struct stat& status) {
    if (options & OPT_CHANGE_TIME)
        return status.st_ctime;
    if (options & OPT_ACCESS_TIME)
        return status.st_atime;
    return status.st_mtime;
}

void fill_record(const ls_state& state, ls_file_record& record, const struct stat& status,
                 bool followed) {
    record.lstat_mode = followed ? 0 : status.st_mode;
    record.stat_mode = followed ? status.st_mode : 0;
    record.mode = status.st_mode;
    record.size = status.st_size;
    record.time = chosen_time(state.options, status);
    record.inode = status.st_ino;
    record.device = status.st_dev;
    record.blocks = status.st_blocks;
    record.links = status.st_nlink;
    record.uid = status.st_uid;
    record.gid = status.st_gid;
    record.major_number = major(status.st_rdev);
    record.minor_number = minor(status.st_rdev);
}

// A record of path, or false after the failure was reported.
bool make_record(ls_state& state, ls_file_record& record, bool follow) {
    struct stat status;
    const int result =
        follow ? stat(record.full_path.c_str(), &status) : lstat(record.full_path.c_str(), &status);
    if (result != 0) {
        report_errno_text(record.full_path.c_str());
        state.status = EXIT_FAILURE;
        return false;
    }
    fill_record(state, record, status, follow);
    return true;
}

const char* extension_of(const std::string& name) {
    const std::size_t dot = name.find('.');
    return dot == std::string::npos ? "" : name.c_str() + dot;
}

int sign_of(std::int64_t difference) {
    return (difference > 0) - (difference < 0);
}

int compare_by_key(std::uint32_t options, const ls_file_record& a, const ls_file_record& b) {
    int result = 0;
    if (options & OPT_SORT_SIZE)
        result = sign_of(b.size - a.size);
    else if (options & OPT_SORT_TIME)
        result = sign_of(b.time - a.time);
    else if (options & OPT_SORT_VERSION)
        result = strverscmp(a.name.c_str(), b.name.c_str());
    else if (options & OPT_SORT_EXTENSION)
        result = std::strcmp(extension_of(a.name), extension_of(b.name));
    if (result == 0)
        result = std::strcmp(a.name.c_str(), b.name.c_str());
    return result;
}

int compare_records(std::uint32_t options, const ls_file_record& a, const ls_file_record& b) {
    int result;
    const bool a_directory = is_directory_mode(a.mode), b_directory = is_directory_mode(b.mode);
    if ((options & OPT_DIRECTORIES_FIRST) && a_directory != b_directory)
        result = a_directory ? -1 : 1;
    else
        result = compare_by_key(options, a, b);
    return options & OPT_REVERSE ? -result : result;
}

void sort_records(const ls_state& state, record_list& records) {
    std::sort(records.begin(), records.end(),
              [options = state.options](const ls_file_record& a, const ls_file_record& b) {
                  return compare_records(options, a, b) < 0;
              });
}

type_color color_of(mode_t mode) {
    if (S_ISREG(mode) && (mode & ANY_EXECUTE))
        return EXECUTABLE_COLOR;
    return TYPE_COLORS[(mode >> TYPE_SHIFT) & (TYPE_COUNT - 1)];
}

void print_color(mode_t mode) {
    const type_color color = color_of(mode);
    std::printf("\033[%u;%um", unsigned{color.attribute}, unsigned{color.color});
}

char indicator_of(std::uint32_t options, mode_t mode) {
    if (options & OPT_CLASSIFY) {
        if (S_ISREG(mode) && (mode & ANY_EXECUTE))
            return '*';
        return TYPE_INDICATORS[(mode >> TYPE_SHIFT) & (TYPE_COUNT - 1)];
    }
    return S_ISDIR(mode) ? '/' : '\0';
}

// The name's printable copy, quoted under -Q; returns the columns it takes.
int print_name(std::uint32_t options, const char* name) {
    text_width_stats stats{};
    const char* visible = printable_copy_with_width(&stats, name);
    if (!(options & OPT_QUOTE)) {
        std::fputs(visible, stdout);
        return stats.columns;
    }
    int columns = stats.columns + QUOTE_COLUMNS;
    std::putchar('"');
    for (const char* c = visible; *c; ++c) {
        if (*c == '"' || *c == '\\') {
            std::putchar('\\');
            ++columns;
        }
        std::putchar(*c);
    }
    std::putchar('"');
    return columns;
}

int print_time(const ls_state& state, std::int64_t seconds) {
    const std::time_t when = static_cast<std::time_t>(seconds);
    if (state.options & OPT_FULL_TIME) {
        char text[FULL_TIME_SIZE] = "";
        struct tm local;
        if (localtime_r(&when, &local))
            std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
        std::printf("%s ", text);
        return FULL_TIME_COLUMNS;
    }
    char buffer[32];
    const char* text = ctime_r(&when, buffer);
    if (!text) {
        std::printf("%12s ", "?");
        return DATE_COLUMNS;
    }
    if (static_cast<std::uint64_t>(state.now - when + FUTURE_SLACK) <= RECENT_SPAN) {
        std::printf("%.12s ", text + CTIME_MONTH);
    } else {
        if (char* end = std::strchr(buffer, '\n'))
            *end = ' ';
        std::printf("%.7s%6s", text + CTIME_MONTH, text + CTIME_YEAR);
    }
    return DATE_COLUMNS;
}

int print_owner_columns(std::uint32_t options, const ls_file_record& record) {
    if (options & OPT_NUMERIC_IDS) {
        if (options & OPT_NO_OWNER)
            return std::printf("%-8u ", unsigned{record.gid});
        return std::printf("%-8u %-8u ", unsigned{record.uid}, unsigned{record.gid});
    }
    if (options & OPT_NO_OWNER)
        return std::printf("%-8.8s ", gid_to_name_cached(record.gid));
    return std::printf("%-8.8s %-8.8s ", uid_to_name_cached(record.uid),
                       gid_to_name_cached(record.gid));
}

int print_size_column(std::uint32_t options, const ls_file_record& record) {
    if (S_ISCHR(record.mode) || S_ISBLK(record.mode))
        return std::printf("%4u, %3u ", record.major_number, record.minor_number);
    if (options & OPT_HUMAN)
        return std::printf(
            "%7s ", format_size_human(static_cast<std::uint64_t>(record.size), 1, 0).c_str());
    return std::printf("%9llu ", static_cast<unsigned long long>(record.size));
}

int print_long_columns(const ls_state& state, const ls_file_record& record) {
    const std::string mode_text = mode_to_text(record.mode);
    int columns = std::printf("%-10s ", mode_text.c_str());
    columns += std::printf("%4llu ", static_cast<unsigned long long>(record.links));
    columns += print_owner_columns(state.options, record);
    columns += print_size_column(state.options, record);
    return columns + print_time(state, record.time);
}

// " -> TARGET" of a symbolic link; returns the columns and sets the mode that
// the indicator follows.
int print_link_target(const ls_state& state, const ls_file_record& record, mode_t& shown_mode) {
    const std::optional<std::string> target = read_link_or_warn(record.full_path.c_str());
    if (!target)
        return 0;
    std::fputs(LINK_ARROW, stdout);
    int columns = static_cast<int>(sizeof LINK_ARROW - 1);
    if (state.color || (state.options & (OPT_CLASSIFY | OPT_SLASH_DIRECTORIES))) {
        struct stat status;
        shown_mode = stat(record.full_path.c_str(), &status) == 0 ? status.st_mode : 0;
    }
    if (state.color)
        print_color(shown_mode);
    text_width_stats stats{};
    std::fputs(printable_copy_with_width(&stats, target->c_str()), stdout);
    if (state.color)
        std::fputs(COLOR_RESET, stdout);
    return columns + stats.columns;
}

// Prints one record without the line's end; returns the columns it took.
int print_record(const ls_state& state, const ls_file_record& record) {
    const std::uint32_t options = state.options;
    int columns = 0;
    if (options & OPT_INODE)
        columns += std::printf("%7llu ", static_cast<unsigned long long>(record.inode));
    if (options & OPT_BLOCKS)
        columns += std::printf("%6llu ", static_cast<unsigned long long>(record.blocks / 2));
    if (options & OPT_LONG)
        columns += print_long_columns(state, record);
    if (state.color) {
        mode_t link_mode = record.lstat_mode;
        struct stat status;
        if (!link_mode && lstat(record.full_path.c_str(), &status) == 0)
            link_mode = status.st_mode;
        print_color(link_mode);
    }
    columns += print_name(options, record.name.c_str());
    if (state.color)
        std::fputs(COLOR_RESET, stdout);
    mode_t shown_mode = record.mode;
    if ((options & OPT_LONG) && S_ISLNK(record.mode))
        columns += print_link_target(state, record, shown_mode);
    if (options & (OPT_CLASSIFY | OPT_SLASH_DIRECTORIES)) {
        if (const char indicator = indicator_of(options, shown_mode)) {
            std::putchar(indicator);
            ++columns;
        }
    }
    return columns;
}

int column_width_of(std::uint32_t options, const record_list& records) {
    int widest = 0;
    for (const ls_file_record& record : records) {
        text_width_stats stats{};
        const char* visible = printable_copy_with_width(&stats, record.name.c_str());
        int width = stats.columns;
        if (options & OPT_QUOTE) {
            width += QUOTE_COLUMNS;
            for (const char* c = visible; *c; ++c)
                width += *c == '"' || *c == '\\';
        }
        widest = std::max(widest, width);
    }
    int width = widest + COLUMN_GAP;
    if (options & OPT_BLOCKS)
        width += BLOCK_COLUMNS;
    if (options & OPT_INODE)
        width += INODE_COLUMNS;
    return width;
}

void print_in_columns(const ls_state& state, const record_list& records) {
    const int column_width = column_width_of(state.options, records);
    int columns = state.line_width / column_width;
    if (columns < MINIMUM_COLUMNS)
        columns = 1;
    const std::size_t count = records.size();
    const std::size_t rows = (count + columns - 1) / columns;
    const bool across = state.options & OPT_ACROSS;
    for (std::size_t row = 0; row < rows; ++row) {
        int pending = 0;
        for (std::size_t column = 0; column < static_cast<std::size_t>(columns); ++column) {
            const std::size_t index = across ? row * columns + column : column * rows + row;
            if (index >= count)
                continue;
            if (column > 0)
                std::printf("%*s", std::max(pending, 0), "");
            pending = column_width - print_record(state, records[index]);
        }
        std::putchar('\n');
    }
}

void print_list(ls_state& state, record_list& records) {
    if (records.empty())
        return;
    state.printed_anything = true;
    if (state.options & (OPT_ONE_PER_LINE | OPT_LONG)) {
        for (const ls_file_record& record : records) {
            print_record(state, record);
            std::putchar('\n');
        }
        return;
    }
    print_in_columns(state, records);
}

bool keeps_entry(std::uint32_t options, const char* name) {
    if (name[0] != '.')
        return true;
    if (options & OPT_ALL)
        return true;
    if (!(options & OPT_ALMOST_ALL))
        return false;
    return !(name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The directory's entries as records; false when it could not be opened.
bool read_directory_records(ls_state& state, const std::string& path, record_list& records) {
    const unique_dir dir = opendir_or_warn(path.c_str());
    if (!dir.get()) {
        state.status = EXIT_FAILURE;
        return false;
    }
    const bool follow = state.options & OPT_FOLLOW_ALL;
    const int dir_fd = dirfd(dir.get());
    while (const dirent* entry = readdir(dir.get())) {
        if (!keeps_entry(state.options, entry->d_name))
            continue;
        ls_file_record record{};
        record.name = entry->d_name;
        record.full_path = join_path_alloc(path.c_str(), entry->d_name);
        struct stat status;
        if (fstatat(dir_fd, entry->d_name, &status, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
            report_errno_text(record.full_path.c_str());
            state.status = EXIT_FAILURE;
            continue;
        }
        fill_record(state, record, status, follow);
        records.push_back(std::move(record));
    }
    return true;
}

void print_total(const ls_state& state, const record_list& records) {
    std::uint64_t blocks = 0;
    for (const ls_file_record& record : records)
        blocks += record.blocks;
    const std::uint64_t kibibytes = (blocks + 1) / 2;
    if (state.options & OPT_HUMAN)
        std::printf("total %-7s\n", format_size_human(kibibytes * 1024, 0, 0).c_str());
    else
        std::printf("total %llu\n", static_cast<unsigned long long>(kibibytes));
}

void list_directories(ls_state& state, record_list& directories);

// Followed links can lead back to a directory whose listing is under way.
bool is_being_listed(const ls_state& state, const ls_file_record& directory) {
    for (const directory_identity& above : state.listing) {
        if (above.device == directory.device && above.inode == directory.inode)
            return true;
    }
    return false;
}

void list_directory_entries(ls_state& state, const ls_file_record& directory);

void list_directory(ls_state& state, const ls_file_record& directory) {
    if (state.headers || (state.options & OPT_RECURSIVE)) {
        std::printf(state.printed_anything ? "\n%s:\n" : "%s:\n", directory.full_path.c_str());
        state.printed_anything = true;
    }
    if (is_being_listed(state, directory)) {
        report_error("%s: not listing already-listed directory", directory.full_path.c_str());
        state.status = EXIT_FAILURE;
        return;
    }
    state.listing.push_back({directory.device, directory.inode});
    list_directory_entries(state, directory);
    state.listing.pop_back();
}

void list_directory_entries(ls_state& state, const ls_file_record& directory) {
    record_list records;
    if (!read_directory_records(state, directory.full_path, records))
        return;
    if (state.options & (OPT_LONG | OPT_BLOCKS))
        print_total(state, records);
    sort_records(state, records);
    print_list(state, records);
    if (!(state.options & OPT_RECURSIVE))
        return;
    record_list subdirectories;
    for (ls_file_record& record : records) {
        if (is_directory_mode(record.mode) && !is_dot_entry(record.name.c_str()))
            subdirectories.push_back(std::move(record));
    }
    records.clear();
    records.shrink_to_fit();
    list_directories(state, subdirectories);
}

void list_directories(ls_state& state, record_list& directories) {
    sort_records(state, directories);
    for (const ls_file_record& directory : directories)
        list_directory(state, directory);
}

bool color_by_default() {
    if (!isatty(STDOUT_FILENO))
        return false;
    const char* setting = std::getenv("LS_COLORS");
    return !setting || (*setting && std::strcmp(setting, "none") != 0);
}

bool color_of_word(bool color, const char* word) {
    if (!word)
        return true;
    if (word[0] == 'n')
        return false;
    const int index = packed_list_index_by_prefix(COLOR_WORDS, word);
    if (index < 0)
        return color;
    if (index < COLOR_WORDS_FORCING)
        return true;
    return isatty(STDOUT_FILENO) ? true : color;
}

std::uint32_t settle_options(std::uint32_t options) {
    if (options & OPT_FULL_TIME)
        options |= OPT_LONG;
    if (options & OPT_DIRECTORY_ITSELF)
        options &= ~OPT_RECURSIVE;
    if (!(options & OPT_LONG) && (options & (OPT_CHANGE_TIME | OPT_ACCESS_TIME)))
        options |= OPT_SORT_TIME;
    if (!(options & (OPT_COLUMNS | OPT_ONE_PER_LINE | OPT_LONG | OPT_ACROSS)))
        options |= isatty(STDOUT_FILENO) ? OPT_COLUMNS : OPT_ONE_PER_LINE;
    if (current_applet_name && current_applet_name[0] == 'f')
        options |= OPT_DIRECTORIES_FIRST;
    return options;
}

void list_operands(ls_state& state, char** operands) {
    static char* const CURRENT_DIRECTORY[] = {const_cast<char*>("."), nullptr};
    if (!*operands)
        operands = const_cast<char**>(CURRENT_DIRECTORY);
    else if (operands[1])
        state.headers = true;
    const bool follow = (state.options & (OPT_FOLLOW_ALL | OPT_FOLLOW_OPERANDS)) ||
                        !(state.options & (OPT_INODE | OPT_LONG | OPT_BLOCKS | OPT_CLASSIFY));
    record_list files, directories;
    for (; *operands; ++operands) {
        ls_file_record record{};
        record.name = *operands;
        record.full_path = *operands;
        if (!make_record(state, record, follow))
            continue;
        const bool as_directory =
            !(state.options & OPT_DIRECTORY_ITSELF) && is_directory_mode(record.mode);
        (as_directory ? directories : files).push_back(std::move(record));
    }
    sort_records(state, files);
    print_list(state, files);
    list_directories(state, directories);
}

// A caller that runs the entry in process (the file server's child) learns
// of lost output from the status. The failure is reported here with its
// reason, and the stream's error flag cleared so that it is reported once.
void report_lost_output(ls_state& state) {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return;
    report_errno_text("standard output");
    std::clearerr(stdout);
    state.status = EXIT_FAILURE;
}

} // namespace

int ls_entry(int, char** argv) {
    ls_state state{};
    state.now = std::time(nullptr);
    state.line_width = static_cast<int>(terminal_width_of(STDOUT_FILENO)) - 1;
    const char* ignored_tab_size = nullptr;
    const char* color_word = nullptr;
    int width = 0;
    std::uint32_t options = parse_options_long(argv, LS_OPTIONS, LS_LONG_OPTIONS, &ignored_tab_size,
                                               &width, &color_word);
    if (options & OPT_WIDTH)
        state.line_width = width;
    state.color = color_by_default();
    if (options & OPT_COLOR)
        state.color = color_of_word(state.color, color_word);
    state.options = settle_options(options);
    list_operands(state, argv + optind);
    report_lost_output(state);
    return state.status;
}
