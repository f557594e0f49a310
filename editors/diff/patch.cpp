// patch: apply a unified diff to the files it names.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/make_directory.h"
#include "lib/io/io.h"
#include "lib/io/line_reader.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("patch", patch_entry, usr_bin, drop,
                "[-RNE] [-p N] [-i DIFF] [FILE [DIFF]]\n"
                "\n"
                "Apply the unified diff DIFF (or stdin) to the files it names, or to FILE\n"
                "\n"
                "\t-p, --strip N\tStrip N leading components from the file names (without -p\n"
                "\t\tonly the last component is used)\n"
                "\t-i, --input DIFF\tRead the diff from DIFF\n"
                "\t-R, --reverse\tReverse the diff: take away what it adds, put back what it "
                "removes\n"
                "\t-N, --forward\tSkip quietly a change that is already applied\n"
                "\t-E, --remove-empty-files\tRemove a file that becomes empty\n"
                "\t--dry-run\tShow what would happen, but change no file\n"
                "\t-u, --unified, -f, --force, -g, --get\tAccepted and ignored, as are "
                "--backup-if-mismatch\n"
                "\t\tand --no-backup-if-mismatch\n"
                "\n"
                "A name from DIFF that is absolute or holds '..' is refused");

namespace {

constexpr const char* PATCH_OPTIONS = "^Rup:i:NEfg\0?2";

enum : unsigned {
    OPT_REVERSE = option_bit(PATCH_OPTIONS, 'R'),
    OPT_UNIFIED = option_bit(PATCH_OPTIONS, 'u'),
    OPT_STRIP = option_bit(PATCH_OPTIONS, 'p'),
    OPT_INPUT = option_bit(PATCH_OPTIONS, 'i'),
    OPT_FORWARD = option_bit(PATCH_OPTIONS, 'N'),
    OPT_REMOVE_EMPTY = option_bit(PATCH_OPTIONS, 'E'),
    OPT_FORCE = option_bit(PATCH_OPTIONS, 'f'),
    OPT_GET = option_bit(PATCH_OPTIONS, 'g'),
    OPT_DRY_RUN = long_only_option_bit(PATCH_OPTIONS, 0),
    OPT_BACKUP_IF_MISMATCH = long_only_option_bit(PATCH_OPTIONS, 1),
    OPT_NO_BACKUP_IF_MISMATCH = long_only_option_bit(PATCH_OPTIONS, 2),
};

const char NULL_NAME[] = "/dev/null";
const char MISSING_NAME[] = "MISSING_FILENAME";
// Time stamps of these years (at or before the epoch) mark a missing file.
constexpr int FIRST_MISSING_YEAR = 1901;
constexpr int LAST_MISSING_YEAR = 1970;
constexpr std::size_t WRITE_BLOCK_SIZE = 64 * 1024;
constexpr mode_t PERMISSION_BITS = 07777;

struct hunk_line {
    char marker; // ' ', '-' or '+'
    std::string text;
    bool newline = true;
};

struct patch_hunk {
    long old_start = 0, old_length = 1, new_start = 0, new_length = 1;
    std::vector<hunk_line> lines;
    // False when the patch ended inside the hunk or another line broke it.
    bool complete = false;
};

struct patch_section {
    std::string old_name, new_name;
    bool old_stamp_missing = false, new_stamp_missing = false;
    std::vector<patch_hunk> hunks;
};

struct file_line {
    std::string text;
    bool newline = true;

    bool operator==(const file_line&) const = default;
};

struct patch_state {
    unsigned options = 0;
    int strip = -1; // -1: only the last component
    const char* target_operand = nullptr;
    int status = EXIT_SUCCESS;
};

// ---- Reading the patch. ----------------------------------------------------

// The name of a "--- " or "+++ " line, up to a tab (a backslash protects the
// next byte), and whether its time stamp marks a missing file.
void parse_name_line(std::string_view line, std::string& name, bool& stamp_missing) {
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    name.clear();
    std::size_t at = 4;
    for (; at < line.size() && line[at] != '\t'; ++at) {
        if (line[at] == '\\' && at + 1 < line.size())
            ++at;
        name += line[at];
    }
    stamp_missing = false;
    if (at < line.size()) {
        const std::string stamp(line.substr(at + 1));
        const int year = std::atoi(stamp.c_str());
        stamp_missing = stamp[0] >= '0' && stamp[0] <= '9' && year >= FIRST_MISSING_YEAR &&
                        year <= LAST_MISSING_YEAR;
    }
}

// "@@ -OLD[,LENGTH] +NEW[,LENGTH] @@"; false when the line is no header.
bool parse_hunk_header(std::string_view line, patch_hunk& hunk) {
    const std::string text(line);
    char* at = const_cast<char*>(text.c_str()) + 4;
    auto number = [&](long& value) {
        if (*at < '0' || *at > '9')
            return false;
        value = std::strtol(at, &at, 10);
        return true;
    };
    if (!number(hunk.old_start))
        return false;
    if (*at == ',' && (++at, !number(hunk.old_length)))
        return false;
    if (*at++ != ' ' || *at++ != '+' || !number(hunk.new_start))
        return false;
    if (*at == ',' && (++at, !number(hunk.new_length)))
        return false;
    if (hunk.old_length < 1 && hunk.new_length < 1)
        fatal_error("Really? %s", text.c_str());
    return true;
}

// Cuts a patch into file sections and their hunks, a line at a time.
struct patch_reader {
    std::vector<patch_section> sections;
    patch_hunk* hunk = nullptr; // the hunk being collected
    long old_left = 0, new_left = 0;
    hunk_line* last_line = nullptr; // what a "\ No newline" line marks
    bool header_seen = false;

    // Lines are taken byte for byte: a carriage return before a newline is
    // part of a line of a file that has them.
    void take(std::string_view line) {
        if (!line.empty() && line[0] == '\\') {
            if (last_line)
                last_line->newline = false;
            return;
        }
        last_line = nullptr;
        if (hunk && take_hunk_line(line))
            return;
        take_header_line(line);
    }

    // False when the line cannot be part of the hunk, which is then broken
    // and stays incomplete.
    bool take_hunk_line(std::string_view line) {
        const char marker = line.empty() ? ' ' : line[0];
        if (marker != ' ' && marker != '-' && marker != '+') {
            hunk = nullptr;
            header_seen = false;
            return false;
        }
        hunk->lines.push_back({marker, std::string(line.empty() ? line : line.substr(1))});
        last_line = &hunk->lines.back();
        old_left -= marker != '+';
        new_left -= marker != '-';
        if (old_left <= 0 && new_left <= 0) {
            hunk->complete = true;
            hunk = nullptr;
        }
        return true;
    }

    void take_header_line(std::string_view line) {
        if (line.starts_with("--- ")) {
            patch_section& section = sections.emplace_back();
            parse_name_line(line, section.old_name, section.old_stamp_missing);
            header_seen = false;
        } else if (line.starts_with("+++ ")) {
            if (sections.empty() || !sections.back().new_name.empty() ||
                !sections.back().hunks.empty())
                sections.emplace_back();
            parse_name_line(line, sections.back().new_name, sections.back().new_stamp_missing);
            header_seen = true;
        } else if (header_seen && line.starts_with("@@ -")) {
            patch_hunk parsed;
            if (!parse_hunk_header(line, parsed))
                return;
            old_left = parsed.old_length;
            new_left = parsed.new_length;
            hunk = &sections.back().hunks.emplace_back(std::move(parsed));
        }
    }
};

std::vector<patch_section> read_patch(int fd, const char* name) {
    patch_reader reader;
    line_reader input(fd, name);
    while (const auto line = input.next())
        reader.take(*line);
    if (!input.finish())
        fatal_exit();
    return std::move(reader.sections);
}

// ---- Names. ----------------------------------------------------------------

// Takes away the first strip components (a run of slashes is one separator),
// or without -p all but the last.
std::string strip_name(const std::string& name, int strip) {
    std::size_t at = 0;
    if (strip < 0) {
        const std::size_t slash = name.find_last_of('/');
        return slash == std::string::npos ? name : name.substr(slash + 1);
    }
    for (int n = 0; n < strip; ++n) {
        const std::size_t slash = name.find('/', at);
        if (slash == std::string::npos)
            break;
        at = name.find_first_not_of('/', slash);
        if (at == std::string::npos)
            return {};
    }
    return name.substr(at);
}

// A name from the patch may not leave the working directory.
bool is_safe_name(const std::string& name) {
    if (name.empty() || name[0] == '/')
        return false;
    std::size_t at = 0;
    while (at <= name.size()) {
        std::size_t slash = name.find('/', at);
        if (slash == std::string::npos)
            slash = name.size();
        if (name.compare(at, slash - at, "..") == 0)
            return false;
        at = slash + 1;
    }
    return true;
}

// ---- The target. -----------------------------------------------------------

std::optional<std::vector<file_line>> read_target(const char* name) {
    const unique_fd fd(open(name, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    std::vector<file_line> lines;
    line_reader input(fd.get(), name);
    while (const auto line = input.next())
        lines.push_back({std::string(*line), input.ended_with_delimiter()});
    if (!input.finish())
        fatal_exit();
    return lines;
}

bool write_lines(int fd, const std::vector<file_line>& lines) {
    std::string block;
    for (const file_line& line : lines) {
        block += line.text;
        if (line.newline)
            block += '\n';
        if (block.size() >= WRITE_BLOCK_SIZE) {
            if (write_all(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                return false;
            block.clear();
        }
    }
    return write_all(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
}

// Puts the lines in the target's place through a temporary file beside it,
// with the target's permission bits (or, for a new file, those a new file
// gets); the target is replaced only when the copy is whole.
void replace_target(const std::string& name, const std::vector<file_line>& lines, bool creating) {
    if (creating) {
        const std::size_t slash = name.find_last_of('/');
        if (slash != std::string::npos && slash > 0)
            make_directory_tree(name.substr(0, slash).c_str(), -1, MAKE_DIRECTORY_PARENTS);
    }
    mode_t mode;
    struct stat status;
    if (!creating && stat(name.c_str(), &status) == 0) {
        mode = status.st_mode & PERMISSION_BITS;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = DEFAULT_CREATE_MODE & ~mask;
    }
    std::string temp = name + "XXXXXX";
    unique_fd fd = make_temp_file_or_die(temp);
    if (fchmod(fd.get(), mode) != 0 || !write_lines(fd.get(), lines) || fsync(fd.get()) != 0 ||
        !fd.close()) {
        const int saved = errno;
        unlink(temp.c_str());
        errno = saved;
        fatal_errno("can't write '%s'", temp.c_str());
    }
    if (rename(temp.c_str(), name.c_str()) != 0) {
        const int saved = errno;
        unlink(temp.c_str());
        errno = saved;
        fatal_errno("can't move '%s' to '%s'", temp.c_str(), name.c_str());
    }
}

// ---- Applying hunks. -------------------------------------------------------

// The lines of one side of a hunk: the context and the removed lines (old),
// or the context and the added lines (new).
std::vector<file_line> side_of(const patch_hunk& hunk, char left_out) {
    std::vector<file_line> side;
    for (const hunk_line& line : hunk.lines) {
        if (line.marker != left_out)
            side.push_back({line.text, line.newline});
    }
    return side;
}

void swap_sides(patch_section& section) {
    std::swap(section.old_name, section.new_name);
    std::swap(section.old_stamp_missing, section.new_stamp_missing);
    for (patch_hunk& hunk : section.hunks) {
        std::swap(hunk.old_start, hunk.new_start);
        std::swap(hunk.old_length, hunk.new_length);
        for (hunk_line& line : hunk.lines)
            line.marker = line.marker == '+' ? '-' : line.marker == '-' ? '+' : ' ';
    }
}

struct hunk_shape {
    std::size_t leading = 0;  // context lines before the first change
    std::size_t trailing = 0; // after the last
    bool has_context = false;
};

hunk_shape shape_of(const patch_hunk& hunk) {
    hunk_shape shape;
    while (shape.leading < hunk.lines.size() && hunk.lines[shape.leading].marker == ' ')
        ++shape.leading;
    while (shape.trailing < hunk.lines.size() &&
           hunk.lines[hunk.lines.size() - 1 - shape.trailing].marker == ' ')
        ++shape.trailing;
    shape.has_context = shape.leading > 0 || shape.trailing > 0 ||
                        std::any_of(hunk.lines.begin(), hunk.lines.end(),
                                    [](const hunk_line& line) { return line.marker == ' '; });
    return shape;
}

bool lines_match(const std::vector<file_line>& file, std::size_t at,
                 const std::vector<file_line>& expected) {
    if (at + expected.size() > file.size())
        return false;
    return std::equal(expected.begin(), expected.end(), file.begin() + at);
}

// Where one side of a hunk lies in the file, at `from` or after. A hunk with
// context is found by its lines (one without trailing context, or with less
// than it leads with, ends the file); of several places that hold them, the
// one nearest to where the header puts it (start is that side's line
// number), shifted as far as the hunks before were, so that repeated text
// does not draw a hunk to the wrong place. A hunk without context lies
// where its header says. In a file the patch creates, that side is the
// whole file.
std::optional<std::size_t> locate(const std::vector<file_line>& file, std::size_t from,
                                  const std::vector<file_line>& side, const hunk_shape& shape,
                                  long start, long offset, bool whole_file) {
    if (whole_file) {
        if (from == 0 && file.size() == side.size() && lines_match(file, 0, side))
            return 0;
        return std::nullopt;
    }
    if (!shape.has_context) {
        const long at = side.empty() ? start : start - 1;
        if (at < 0 || static_cast<std::size_t>(at) < from ||
            !lines_match(file, static_cast<std::size_t>(at), side))
            return std::nullopt;
        return static_cast<std::size_t>(at);
    }
    if (side.size() > file.size() || file.size() - side.size() < from)
        return std::nullopt;
    const long last = static_cast<long>(file.size() - side.size());
    if (shape.trailing == 0 || shape.trailing < shape.leading) {
        if (lines_match(file, static_cast<std::size_t>(last), side))
            return static_cast<std::size_t>(last);
        return std::nullopt;
    }
    const long first = static_cast<long>(from);
    // A header's number can be as large as a long holds: past the end, the
    // search starts from the end.
    long expected;
    if (__builtin_add_overflow(start - 1, offset, &expected))
        expected = last;
    expected = std::clamp(expected, first, last);
    for (long distance = 0; expected - distance >= first || expected + distance <= last;
         ++distance) {
        for (const long at : {expected - distance, expected + distance}) {
            if (at >= first && at <= last && lines_match(file, static_cast<std::size_t>(at), side))
                return static_cast<std::size_t>(at);
        }
    }
    return std::nullopt;
}

// The index of a hunk side's first line by its header.
long line_index(long start, const std::vector<file_line>& side) {
    return side.empty() ? start : start - 1;
}

// Where a reversal shows in the new side of a hunk: the index of its first
// added line, or, in a hunk that only removes, of the line the removed ones
// stood before.
std::size_t first_change_index(const patch_hunk& hunk) {
    const bool adds = std::any_of(hunk.lines.begin(), hunk.lines.end(),
                                  [](const hunk_line& line) { return line.marker == '+'; });
    const char change = adds ? '+' : '-';
    std::size_t index = 0;
    for (const hunk_line& line : hunk.lines) {
        if (line.marker == change)
            break;
        index += line.marker != '-';
    }
    return index;
}

void append_failure(std::string& report, int number, const patch_hunk& hunk, bool reversed) {
    char header[96];
    std::snprintf(header, sizeof header, "Hunk %d FAILED %ld/%ld.\n", number,
                  reversed ? hunk.new_start : hunk.old_start,
                  reversed ? hunk.old_start : hunk.new_start);
    report += header;
    for (const hunk_line& line : hunk.lines) {
        char marker = line.marker;
        if (reversed)
            marker = marker == '+' ? '-' : marker == '-' ? '+' : ' ';
        report += marker;
        report += line.text;
        report += '\n';
        if (!line.newline)
            report += "\\ No newline at end of file\n";
    }
}

// Applies every hunk of a section to the file's lines; false, with the
// report of the failed hunk, when one fails. A hunk that does not apply but
// whose result is already there is "possibly reversed" (skipped with -N).
bool apply_hunks(const patch_state& state, const patch_section& section,
                 const std::vector<file_line>& file, bool creation, std::vector<file_line>& result,
                 std::string& report) {
    const bool reversed_run = state.options & OPT_REVERSE;
    std::size_t at = 0;
    long offset = 0; // how far from their headers the hunks so far were found
    int number = 0;
    for (const patch_hunk& hunk : section.hunks) {
        ++number;
        const bool whole_file = creation && number == 1;
        if (!hunk.complete) {
            append_failure(report, number, hunk, reversed_run);
            return false;
        }
        const hunk_shape shape = shape_of(hunk);
        const std::vector<file_line> old_side = side_of(hunk, '+');
        const std::vector<file_line> new_side = side_of(hunk, '-');
        if (const auto found = locate(file, at, old_side, shape, hunk.old_start, offset,
                                      whole_file && old_side.empty())) {
            result.insert(result.end(), file.begin() + at, file.begin() + *found);
            result.insert(result.end(), new_side.begin(), new_side.end());
            at = *found + old_side.size();
            offset = static_cast<long>(*found) - line_index(hunk.old_start, old_side);
            continue;
        }
        // An empty side without context is found anywhere: it tells nothing.
        const bool telling = !new_side.empty() || shape.has_context || whole_file;
        const auto applied = telling ? locate(file, at, new_side, shape, hunk.new_start, offset,
                                              whole_file && old_side.empty())
                                     : std::nullopt;
        if (applied && (state.options & OPT_FORWARD)) {
            const std::size_t end = *applied + new_side.size();
            result.insert(result.end(), file.begin() + at, file.begin() + end);
            at = end;
            offset = static_cast<long>(*applied) - line_index(hunk.new_start, new_side);
            continue;
        }
        if (applied) {
            char line[80];
            std::snprintf(line, sizeof line, "Possibly reversed hunk %d at %zu\n", number,
                          *applied + first_change_index(hunk) + 1);
            report += line;
        }
        append_failure(report, number, hunk, reversed_run);
        return false;
    }
    result.insert(result.end(), file.begin() + at, file.end());
    return true;
}

// A side is missing when its name is the null device, or when its time
// stamp says so and the first hunk gives it no lines.
bool side_missing(const std::string& name, bool stamp_missing, long length) {
    return name == NULL_NAME || (stamp_missing && length == 0);
}

// The file a section patches: FILE, or the name from the patch (the old one
// when the new side is missing), stripped; none after refusing a name that
// would leave the working directory.
std::optional<std::string> target_name(const patch_state& state, const patch_section& section,
                                       bool new_missing) {
    if (state.target_operand)
        return state.target_operand;
    std::string from_patch = new_missing ? section.old_name : section.new_name;
    if (from_patch.empty())
        from_patch = MISSING_NAME;
    std::string name = strip_name(from_patch, state.strip);
    if (!is_safe_name(name)) {
        report_error("refusing the file name '%s' from the patch", from_patch.c_str());
        return std::nullopt;
    }
    return name;
}

void apply_section(patch_state& state, patch_section& section) {
    if (section.hunks.empty())
        return;
    if (state.options & OPT_REVERSE)
        swap_sides(section);
    const patch_hunk& first = section.hunks.front();
    const bool old_missing =
        side_missing(section.old_name, section.old_stamp_missing, first.old_length);
    const bool new_missing =
        side_missing(section.new_name, section.new_stamp_missing, first.new_length);
    const std::optional<std::string> target = target_name(state, section, new_missing);
    if (!target) {
        state.status = EXIT_FAILURE;
        return;
    }
    const std::string& name = *target;

    std::optional<std::vector<file_line>> file = read_target(name.c_str());
    const bool exists = file.has_value();
    if (!file) {
        if (errno != ENOENT || !(old_missing || first.old_length == 0))
            fatal_errno("can't open '%s'", name.c_str());
        file.emplace();
    }
    // A file the patch creates must not be there yet, also in a dry run.
    if (exists && old_missing) {
        std::printf("creating %s\n", name.c_str());
        std::fflush(stdout);
        errno = EEXIST;
        fatal_errno("can't open '%s'", name.c_str());
    }
    std::vector<file_line> result;
    std::string report;
    const bool applied = apply_hunks(state, section, *file, old_missing, result, report);
    const bool removing = applied && result.empty() && (state.options & OPT_REMOVE_EMPTY);
    const char* action = removing ? "removing" : exists ? "patching file" : "creating";
    std::printf("%s %s\n", action, name.c_str());
    if (!applied) {
        std::fflush(stdout);
        std::fputs(report.c_str(), stderr);
        state.status = EXIT_FAILURE;
        return;
    }
    if (state.options & OPT_DRY_RUN)
        return;
    if (removing) {
        if (exists)
            unlink_or_die(name.c_str());
        return;
    }
    if (exists && result == *file)
        return;
    replace_target(name, result, !exists);
}

} // namespace

int patch_entry(int, char** argv) {
    static constexpr long_option LONG_OPTIONS[] = {
        {"reverse", no_argument, 'R'},
        {"unified", no_argument, 'u'},
        {"strip", required_argument, 'p'},
        {"input", required_argument, 'i'},
        {"forward", no_argument, 'N'},
        {"remove-empty-files", no_argument, 'E'},
        {"force", no_argument, 'f'},
        {"get", no_argument, 'g'},
        {"dry-run", no_argument, 128},
        {"backup-if-mismatch", no_argument, 129},
        {"no-backup-if-mismatch", no_argument, 130},
    };
    const char* strip_text = nullptr;
    const char* input_name = nullptr;
    patch_state state;
    state.options = parse_options_long(argv, PATCH_OPTIONS, LONG_OPTIONS, &strip_text, &input_name);
    argv += optind;
    if (strip_text)
        state.strip = static_cast<int>(text_to_u32_or_die(strip_text, 0, 4096));
    if (argv[0]) {
        state.target_operand = argv[0];
        if (argv[1] && !input_name)
            input_name = argv[1];
    }
    int fd = STDIN_FILENO;
    unique_fd owner;
    if (input_name && std::strcmp(input_name, "-") != 0) {
        owner = open_path_or_die(input_name, O_RDONLY | O_CLOEXEC);
        fd = owner.get();
    }
    std::vector<patch_section> sections =
        read_patch(fd, fd == STDIN_FILENO ? STANDARD_INPUT_LABEL : input_name);
    for (patch_section& section : sections)
        apply_section(state, section);
    return state.status;
}
