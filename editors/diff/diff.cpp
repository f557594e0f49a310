// diff: compare two files, or two directory trees, line by line, and write
// the differences in unified form.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/command.h"
#include "editors/diff/line_match.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/paths.h"
#include "lib/io/io.h"

KORVANE_COMMAND("diff", diff_entry, usr_bin, drop,
                "[-abBdiNqrsTtw] [-L LABEL] [-S FILE] [-U LINES] FILE1 FILE2\n"
                "\n"
                "Compare files line by line and write the differences in unified form\n"
                "\n"
                "\t-a, --text\tTreat all files as text\n"
                "\t-b, --ignore-space-change\tIgnore changes in the amount of whitespace\n"
                "\t-B, --ignore-blank-lines\tIgnore changes whose lines are all blank\n"
                "\t-d, --minimal\tTry hard to find the smallest set of changes\n"
                "\t-i, --ignore-case\tIgnore case differences\n"
                "\t-L, --label LABEL\tUse LABEL instead of the file name in the headers (can "
                "be repeated)\n"
                "\t-N, --new-file\tTreat a missing file, or one present in only one tree, as "
                "empty\n"
                "\t-q, --brief\tOutput only whether files differ\n"
                "\t-r, --recursive\tRecurse into subdirectories\n"
                "\t-S, --starting-file FILE\tStart with FILE when comparing directories\n"
                "\t-T, --initial-tab\tPut a tab between each line's marker and its text\n"
                "\t-t, --expand-tabs\tExpand tabs to spaces in the output\n"
                "\t-U, --unified LINES\tShow LINES lines of context (default 3)\n"
                "\t-u\tUnified output (the only form)\n"
                "\t-w, --ignore-all-space\tIgnore all whitespace\n"
                "\t-s, --report-identical-files\tReport when two files are the same\n"
                "\t-p, --show-c-function, -E, --ignore-tab-expansion\tAccepted and ignored");

namespace {

constexpr const char* DIFF_OPTIONS = "^abdiL:*NqrsS:tTU:+wupBE\0=2";

enum : unsigned {
    OPT_TEXT = option_bit(DIFF_OPTIONS, 'a'),
    OPT_SPACE_CHANGE = option_bit(DIFF_OPTIONS, 'b'),
    OPT_MINIMAL = option_bit(DIFF_OPTIONS, 'd'),
    OPT_IGNORE_CASE = option_bit(DIFF_OPTIONS, 'i'),
    OPT_LABEL = option_bit(DIFF_OPTIONS, 'L'),
    OPT_NEW_FILE = option_bit(DIFF_OPTIONS, 'N'),
    OPT_BRIEF = option_bit(DIFF_OPTIONS, 'q'),
    OPT_RECURSIVE = option_bit(DIFF_OPTIONS, 'r'),
    OPT_REPORT_IDENTICAL = option_bit(DIFF_OPTIONS, 's'),
    OPT_STARTING_FILE = option_bit(DIFF_OPTIONS, 'S'),
    OPT_EXPAND_TABS = option_bit(DIFF_OPTIONS, 't'),
    OPT_INITIAL_TAB = option_bit(DIFF_OPTIONS, 'T'),
    OPT_UNIFIED = option_bit(DIFF_OPTIONS, 'U'),
    OPT_ALL_SPACE = option_bit(DIFF_OPTIONS, 'w'),
    OPT_UNIFIED_ACCEPTED = option_bit(DIFF_OPTIONS, 'u'),
    OPT_FUNCTION_ACCEPTED = option_bit(DIFF_OPTIONS, 'p'),
    OPT_BLANK_LINES = option_bit(DIFF_OPTIONS, 'B'),
    OPT_TAB_EXPANSION_ACCEPTED = option_bit(DIFF_OPTIONS, 'E'),
};

// Exit statuses: the trouble status wins over a difference.
constexpr int STATUS_SAME = 0;
constexpr int STATUS_DIFFER = 1;
constexpr int STATUS_TROUBLE = 2;
constexpr std::uint8_t EXAMINATION_FAILED = 2;
constexpr std::size_t BINARY_BLOCK = 512;
constexpr std::size_t OUTPUT_BUFFER_SIZE = 64 * 1024;
constexpr std::size_t READ_BLOCK_SIZE = 64 * 1024;
constexpr int TAB_WIDTH = 8;
const char NULL_DEVICE[] = "/dev/null";

enum class compare_result { SAME, DIFFER, BINARY, TROUBLE };

struct diff_state {
    unsigned options = 0;
    int context = 3;
    std::vector<const char*> labels;
    const char* starting_file = nullptr;
    int status = STATUS_SAME;

    void note(int outcome) { status = std::max(status, outcome); }
};

// A whole file in memory, cut into lines (each with its newline, the last
// perhaps without).
struct diff_file {
    std::string data;
    std::vector<std::string_view> lines;
};

bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads the whole input; false after reporting a read error.
bool read_whole(int fd, const char* name, std::string& data) {
    struct stat status;
    std::size_t room = READ_BLOCK_SIZE;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0)
        room = static_cast<std::size_t>(status.st_size) + 1;
    std::size_t used = 0;
    for (;;) {
        if (used == data.size())
            data.resize(used + std::max(room, used));
        const ssize_t got = read_retry(fd, data.data() + used, data.size() - used);
        if (got < 0) {
            report_errno("can't read '%s'", name);
            return false;
        }
        if (got == 0)
            break;
        used += static_cast<std::size_t>(got);
    }
    data.resize(used);
    return true;
}

// Opens and reads one side of a comparison. With -N a file that does not
// exist is empty; any other failure is reported, and the pair is trouble.
std::optional<diff_file> load_file(const diff_state& state, const char* name) {
    diff_file file;
    if (std::strcmp(name, "-") == 0) {
        if (!read_whole(STDIN_FILENO, STANDARD_INPUT_LABEL, file.data))
            return std::nullopt;
        return file;
    }
    const unique_fd fd(open(name, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT && (state.options & OPT_NEW_FILE))
            return file;
        report_errno("can't open '%s'", name);
        return std::nullopt;
    }
    if (!read_whole(fd.get(), name, file.data))
        return std::nullopt;
    return file;
}

void split_lines(diff_file& file) {
    file.lines.reserve(std::count(file.data.begin(), file.data.end(), '\n') + 1);
    std::string_view rest = file.data;
    while (!rest.empty()) {
        const std::size_t newline = rest.find('\n');
        const std::size_t length = newline == std::string_view::npos ? rest.size() : newline + 1;
        file.lines.push_back(rest.substr(0, length));
        rest.remove_prefix(length);
    }
}

// Whether a NUL byte lies in the blocks that a parallel read of both files
// in blocks of BINARY_BLOCK bytes meets before either ends.
bool looks_binary(const diff_file& first, const diff_file& second) {
    const std::size_t shorter = std::min(first.data.size(), second.data.size());
    const std::size_t reach = (shorter / BINARY_BLOCK + 1) * BINARY_BLOCK;
    for (const diff_file* file : {&first, &second}) {
        const std::size_t length = std::min(reach, file->data.size());
        if (std::memchr(file->data.data(), '\0', length))
            return true;
    }
    return false;
}

// ---- Lines as numbers: equal numbers for lines equal under -b, -i, -w. ---

class line_numbering {
  public:
    // The table starts near the size that lines with many repeats need and
    // doubles while it fills.
    line_numbering(unsigned options, std::size_t expected_lines) : options_(options) {
        std::size_t size = MINIMUM_SLOTS;
        while (size < expected_lines / 2)
            size *= 2;
        slots_.assign(size, {});
    }

    // The numbers of the lines, in order. Their hashes come first, so that
    // the table's slots can be fetched ahead of their lookups.
    std::vector<std::uint32_t> number_lines(const std::vector<std::string_view>& lines) {
        std::vector<std::uint32_t> numbers(lines.size());
        if (options_ & (OPT_SPACE_CHANGE | OPT_ALL_SPACE | OPT_IGNORE_CASE)) {
            for (std::size_t i = 0; i < lines.size(); ++i) {
                transform(lines[i], scratch_);
                numbers[i] = number(scratch_, hash_of(scratch_));
            }
            return numbers;
        }
        std::vector<std::uint32_t> hashes(lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i)
            hashes[i] = hash_of(lines[i]);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i + PREFETCH_DISTANCE < lines.size())
                __builtin_prefetch(&slots_[hashes[i + PREFETCH_DISTANCE] & (slots_.size() - 1)]);
            numbers[i] = number(lines[i], hashes[i]);
        }
        return numbers;
    }

  private:
    static constexpr std::size_t MINIMUM_SLOTS = 1024;
    static constexpr std::size_t PREFETCH_DISTANCE = 16;

    // A text that is not a view into a file (scratch_) is copied to be kept.
    std::uint32_t number(std::string_view key, std::uint32_t hash) {
        std::size_t slot = hash & (slots_.size() - 1);
        while (const std::uint32_t entry = slots_[slot].entry) {
            if (slots_[slot].hash == hash && known_[entry - 1] == key)
                return entry;
            slot = (slot + 1) & (slots_.size() - 1);
        }
        if (key.data() == scratch_.data())
            key = kept_.emplace_back(scratch_);
        known_.push_back(key);
        const auto entry = static_cast<std::uint32_t>(known_.size());
        slots_[slot] = {hash, entry};
        if (known_.size() * 2 > slots_.size())
            grow();
        return entry;
    }

    // The hash beside the number, so that a probe seldom reads a text.
    struct slot_entry {
        std::uint32_t hash = 0;
        std::uint32_t entry = 0; // 0: empty, else the line's number
    };

    // Eight bytes at a time; the value never leaves the process, so the
    // machine's byte order does not matter.
    static std::uint32_t hash_of(std::string_view text) {
        constexpr std::uint64_t MULTIPLIER = 0xff51afd7ed558ccdu;
        std::uint64_t hash = 0x9e3779b97f4a7c15u ^ text.size();
        const char* at = text.data();
        std::size_t left = text.size();
        for (; left >= sizeof(std::uint64_t);
             at += sizeof(std::uint64_t), left -= sizeof(std::uint64_t)) {
            std::uint64_t word;
            std::memcpy(&word, at, sizeof word);
            hash = (hash ^ word) * MULTIPLIER;
            hash ^= hash >> 32;
        }
        std::uint64_t word = 0;
        std::memcpy(&word, at, left);
        hash = (hash ^ word) * MULTIPLIER;
        hash ^= hash >> 29;
        return static_cast<std::uint32_t>(hash ^ (hash >> 32));
    }

    void transform(std::string_view line, std::string& out) const {
        out.clear();
        for (std::size_t i = 0; i < line.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(line[i]);
            if (is_space(c) && (options_ & OPT_ALL_SPACE))
                continue;
            if (is_space(c) && (options_ & OPT_SPACE_CHANGE)) {
                while (i + 1 < line.size() && is_space(static_cast<unsigned char>(line[i + 1])))
                    ++i;
                c = ' ';
            }
            if ((options_ & OPT_IGNORE_CASE) && c >= 'A' && c <= 'Z')
                c += 'a' - 'A';
            out += static_cast<char>(c);
        }
    }

    void grow() {
        std::vector<slot_entry> old(slots_.size() * 2);
        old.swap(slots_);
        for (const slot_entry& used : old) {
            if (!used.entry)
                continue;
            std::size_t slot = used.hash & (slots_.size() - 1);
            while (slots_[slot].entry)
                slot = (slot + 1) & (slots_.size() - 1);
            slots_[slot] = used;
        }
    }

    unsigned options_;
    std::vector<slot_entry> slots_;
    std::vector<std::string_view> known_;
    // Transformed texts, kept where they are as more come.
    std::deque<std::string> kept_;
    std::string scratch_;
};

// ---- Hunks. ----------------------------------------------------------------

// A change: lines [a_start, a_end) of the first file became [b_start, b_end)
// of the second.
struct diff_change {
    std::size_t a_start, a_end, b_start, b_end;
};

std::vector<diff_change> collect_changes(const line_edit& edit) {
    std::vector<diff_change> changes;
    const std::size_t n = edit.changed_a.size(), m = edit.changed_b.size();
    std::size_t i = 0, j = 0;
    while (i < n || j < m) {
        if ((i < n && edit.changed_a[i]) || (j < m && edit.changed_b[j])) {
            diff_change change{i, i, j, j};
            while (change.a_end < n && edit.changed_a[change.a_end])
                ++change.a_end;
            while (change.b_end < m && edit.changed_b[change.b_end])
                ++change.b_end;
            changes.push_back(change);
            i = change.a_end;
            j = change.b_end;
        } else {
            ++i;
            ++j;
        }
    }
    return changes;
}

class hunk_writer {
  public:
    hunk_writer(const diff_state& state, const diff_file& a, const diff_file& b)
        : state_(state), a_(a), b_(b) {}

    // Writes the header before the first hunk; false when nothing was shown.
    bool write_hunks(const std::vector<diff_change>& changes, const char* name_a,
                     const char* name_b);

  private:
    bool worth_showing(std::span<const diff_change> hunk) const;
    void write_hunk(std::span<const diff_change> hunk);
    void write_range(char marker, std::size_t start, std::size_t end);
    void write_line(char marker, std::string_view line);

    const diff_state& state_;
    const diff_file& a_;
    const diff_file& b_;
    std::string expanded_;
};

bool hunk_writer::worth_showing(std::span<const diff_change> hunk) const {
    if (!(state_.options & OPT_BLANK_LINES))
        return true;
    auto has_text = [](const diff_file& file, std::size_t start, std::size_t end) {
        for (std::size_t i = start; i < end; ++i) {
            if (file.lines[i] != "\n")
                return true;
        }
        return false;
    };
    for (const diff_change& change : hunk) {
        if (has_text(a_, change.a_start, change.a_end) ||
            has_text(b_, change.b_start, change.b_end))
            return true;
    }
    return false;
}

bool hunk_writer::write_hunks(const std::vector<diff_change>& changes, const char* name_a,
                              const char* name_b) {
    const auto context = static_cast<std::size_t>(state_.context);
    bool shown = false;
    std::size_t first = 0;
    while (first < changes.size()) {
        std::size_t last = first + 1;
        while (last < changes.size() &&
               changes[last].a_start - changes[last - 1].a_end <= 2 * context)
            ++last;
        const std::span<const diff_change> hunk(changes.data() + first, last - first);
        first = last;
        if (!worth_showing(hunk))
            continue;
        if (!shown && !(state_.options & OPT_BRIEF))
            std::printf("--- %s\n+++ %s\n", name_a, name_b);
        shown = true;
        if (!(state_.options & OPT_BRIEF))
            write_hunk(hunk);
    }
    return shown;
}

// A count of 1 is left out; an empty range names the line before it.
void hunk_writer::write_range(char marker, std::size_t start, std::size_t end) {
    const std::size_t length = end - start;
    if (length == 1)
        std::printf(" %c%zu", marker, start + 1);
    else
        std::printf(" %c%zu,%zu", marker, length == 0 ? start : start + 1, length);
}

void hunk_writer::write_line(char marker, std::string_view line) {
    putc_unlocked(marker, stdout);
    if (state_.options & OPT_INITIAL_TAB)
        putc_unlocked('\t', stdout);
    const bool has_newline = !line.empty() && line.back() == '\n';
    if (has_newline)
        line.remove_suffix(1);
    if (state_.options & OPT_EXPAND_TABS) {
        expanded_.clear();
        for (const char c : line) {
            if (c != '\t') {
                expanded_ += c;
                continue;
            }
            do
                expanded_ += ' ';
            while (expanded_.size() % TAB_WIDTH != 0);
        }
        line = expanded_;
    }
    fwrite_unlocked(line.data(), 1, line.size(), stdout);
    if (has_newline)
        putc_unlocked('\n', stdout);
    else
        fputs_unlocked("\n\\ No newline at end of file\n", stdout);
}

void hunk_writer::write_hunk(std::span<const diff_change> hunk) {
    const auto context = static_cast<std::size_t>(state_.context);
    const std::size_t a_start = hunk.front().a_start - std::min(hunk.front().a_start, context);
    const std::size_t b_start = hunk.front().b_start - std::min(hunk.front().b_start, context);
    const std::size_t a_end = std::min(a_.lines.size(), hunk.back().a_end + context);
    const std::size_t b_end = std::min(b_.lines.size(), hunk.back().b_end + context);
    std::fputs("@@", stdout);
    write_range('-', a_start, a_end);
    write_range('+', b_start, b_end);
    std::fputs(" @@\n", stdout);
    std::size_t at = a_start;
    for (const diff_change& change : hunk) {
        for (; at < change.a_start; ++at)
            write_line(' ', a_.lines[at]);
        for (std::size_t i = change.a_start; i < change.a_end; ++i)
            write_line('-', a_.lines[i]);
        for (std::size_t j = change.b_start; j < change.b_end; ++j)
            write_line('+', b_.lines[j]);
        at = change.a_end;
    }
    for (; at < a_end; ++at)
        write_line(' ', a_.lines[at]);
}

// ---- Comparing two files. --------------------------------------------------

compare_result compare_loaded(const diff_state& state, diff_file& a, diff_file& b,
                              const char* name_a, const char* name_b) {
    if (a.data == b.data)
        return compare_result::SAME;
    if (!(state.options & OPT_TEXT) && looks_binary(a, b))
        return compare_result::BINARY;
    split_lines(a);
    split_lines(b);
    line_numbering numbering(state.options, a.lines.size() + b.lines.size());
    const std::vector<std::uint32_t> numbers_a = numbering.number_lines(a.lines);
    const std::vector<std::uint32_t> numbers_b = numbering.number_lines(b.lines);
    const line_edit edit = find_line_edit(numbers_a, numbers_b, (state.options & OPT_MINIMAL) != 0);
    hunk_writer writer(state, a, b);
    const char* label_a = !state.labels.empty() ? state.labels[0] : name_a;
    const char* label_b = state.labels.size() > 1 ? state.labels[1] : name_b;
    return writer.write_hunks(collect_changes(edit), label_a, label_b) ? compare_result::DIFFER
                                                                       : compare_result::SAME;
}

void compare_files(diff_state& state, const char* name_a, const char* name_b) {
    std::optional<diff_file> a = load_file(state, name_a);
    std::optional<diff_file> b = load_file(state, name_b);
    if (!a || !b) {
        state.note(STATUS_TROUBLE);
        return;
    }
    const compare_result result = compare_loaded(state, *a, *b, name_a, name_b);
    if (result == compare_result::SAME) {
        if (state.options & OPT_REPORT_IDENTICAL)
            std::printf("Files %s and %s are identical\n", name_a, name_b);
        return;
    }
    state.note(STATUS_DIFFER);
    if (result == compare_result::BINARY || (state.options & OPT_BRIEF))
        std::printf("Files %s and %s differ\n", name_a, name_b);
}

// ---- Directories. ----------------------------------------------------------

// The sorted names in a directory; none after reporting a failure.
std::optional<std::vector<std::string>> read_names(const char* path) {
    unique_dir dir = opendir_or_warn(path);
    if (!dir)
        return std::nullopt;
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, ".."))
            names.emplace_back(entry->d_name);
        errno = 0;
    }
    if (errno != 0) {
        report_errno("can't read '%s'", path);
        return std::nullopt;
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct tree_pair {
    const char* root_a;
    const char* root_b;
};

void compare_trees(diff_state& state, const tree_pair& roots, const std::string& relative,
                   bool top);

std::string tree_path(const char* root, const std::string& relative) {
    return relative.empty() ? std::string(root) : join_path_alloc(root, relative.c_str());
}

// A name that one tree lacks: "Only in", or with -N its files against
// empty ones.
void compare_lone_entry(diff_state& state, const tree_pair& roots, const std::string& relative,
                        bool in_a) {
    const char* root = in_a ? roots.root_a : roots.root_b;
    const std::string path = tree_path(root, relative);
    struct stat status;
    const bool examined = stat(path.c_str(), &status) == 0;
    const bool is_directory = examined && S_ISDIR(status.st_mode);
    if (!(state.options & OPT_NEW_FILE) || (is_directory && !(state.options & OPT_RECURSIVE))) {
        std::printf("Only in %s: %s\n", root, relative.c_str());
        state.note(STATUS_DIFFER);
        return;
    }
    // A name that is there but cannot be examined (a dangling link) is not
    // a missing file that -N may stand in for.
    if (!examined) {
        report_errno("can't stat '%s'", path.c_str());
        state.note(STATUS_TROUBLE);
        return;
    }
    if (is_directory) {
        compare_trees(state, roots, relative, false);
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        std::printf("File %s is not a regular file or directory and was skipped\n", path.c_str());
        return;
    }
    const std::string other = tree_path(in_a ? roots.root_b : roots.root_a, relative);
    if (in_a)
        compare_files(state, path.c_str(), other.c_str());
    else
        compare_files(state, other.c_str(), path.c_str());
}

const char* type_name(const struct stat& status) {
    return S_ISDIR(status.st_mode) ? "directory" : "regular file";
}

void compare_common_entry(diff_state& state, const tree_pair& roots, const std::string& relative) {
    const std::string path_a = tree_path(roots.root_a, relative);
    const std::string path_b = tree_path(roots.root_b, relative);
    struct stat status_a, status_b;
    for (const auto& [path, status] : {std::pair{&path_a, &status_a}, {&path_b, &status_b}}) {
        if (stat(path->c_str(), status) != 0) {
            report_errno("can't stat '%s'", path->c_str());
            state.note(STATUS_TROUBLE);
            return;
        }
    }
    const bool dir_a = S_ISDIR(status_a.st_mode), dir_b = S_ISDIR(status_b.st_mode);
    if (dir_a && dir_b) {
        if (state.options & OPT_RECURSIVE)
            compare_trees(state, roots, relative, false);
        else
            std::printf("Common subdirectories: %s and %s\n", path_a.c_str(), path_b.c_str());
        return;
    }
    for (const auto* pair : {&status_a, &status_b}) {
        if (!S_ISDIR(pair->st_mode) && !S_ISREG(pair->st_mode)) {
            std::printf("File %s is not a regular file or directory and was skipped\n",
                        pair == &status_a ? path_a.c_str() : path_b.c_str());
            return;
        }
    }
    if (dir_a != dir_b) {
        std::printf("File %s is a %s while file %s is a %s\n", path_a.c_str(), type_name(status_a),
                    path_b.c_str(), type_name(status_b));
        state.note(STATUS_DIFFER);
        return;
    }
    compare_files(state, path_a.c_str(), path_b.c_str());
}

// The directory at relative of both trees; a side that is missing (a tree
// entered with -N) has no names.
void compare_trees(diff_state& state, const tree_pair& roots, const std::string& relative,
                   bool top) {
    auto names_of = [&](const char* root) -> std::optional<std::vector<std::string>> {
        const std::string path = tree_path(root, relative);
        if (!top && access(path.c_str(), F_OK) != 0 && errno == ENOENT)
            return std::vector<std::string>{};
        return read_names(path.c_str());
    };
    const auto names_a = names_of(roots.root_a);
    const auto names_b = names_of(roots.root_b);
    if (!names_a || !names_b) {
        state.note(STATUS_TROUBLE);
        return;
    }
    std::size_t i = 0, j = 0;
    auto skipped = [&](const std::string& name) {
        return top && state.starting_file && name < state.starting_file;
    };
    while (i < names_a->size() || j < names_b->size()) {
        const std::string* a = i < names_a->size() ? &(*names_a)[i] : nullptr;
        const std::string* b = j < names_b->size() ? &(*names_b)[j] : nullptr;
        const int order = !a ? 1 : !b ? -1 : a->compare(*b);
        const std::string& name = order <= 0 ? *a : *b;
        if (order <= 0)
            ++i;
        if (order >= 0)
            ++j;
        if (skipped(name))
            continue;
        const std::string child = relative.empty() ? name : relative + "/" + name;
        if (order == 0)
            compare_common_entry(state, roots, child);
        else
            compare_lone_entry(state, roots, child, order < 0);
    }
}

// ---- Operands. -------------------------------------------------------------

// stat for an operand; with -N a missing one is examined as the null
// device. A failure is fatal with the examination's status.
struct operand {
    const char* name;
    struct stat status;
    bool missing = false;
};

void examine(const diff_state& state, operand& op) {
    if (std::strcmp(op.name, "-") == 0) {
        fstat_or_die(STDIN_FILENO, &op.status, STANDARD_INPUT_LABEL);
        return;
    }
    if (stat(op.name, &op.status) == 0)
        return;
    if (errno == ENOENT && (state.options & OPT_NEW_FILE)) {
        stat_or_die(NULL_DEVICE, &op.status);
        op.missing = true;
        return;
    }
    fatal_errno("can't stat '%s'", op.name);
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
           a.st_mode == b.st_mode && a.st_nlink == b.st_nlink && a.st_uid == b.st_uid &&
           a.st_gid == b.st_gid;
}

constexpr long_option DIFF_LONG_OPTIONS[] = {
    {"text", no_argument, 'a'},
    {"ignore-space-change", no_argument, 'b'},
    {"minimal", no_argument, 'd'},
    {"ignore-case", no_argument, 'i'},
    {"label", required_argument, 'L'},
    {"new-file", no_argument, 'N'},
    {"brief", no_argument, 'q'},
    {"recursive", no_argument, 'r'},
    {"report-identical-files", no_argument, 's'},
    {"starting-file", required_argument, 'S'},
    {"expand-tabs", no_argument, 't'},
    {"initial-tab", no_argument, 'T'},
    {"unified", required_argument, 'U'},
    {"ignore-all-space", no_argument, 'w'},
    {"show-c-function", no_argument, 'p'},
    {"ignore-blank-lines", no_argument, 'B'},
    {"ignore-tab-expansion", no_argument, 'E'},
};

// Returns the operands, after the options.
char** parse_diff_options(diff_state& state, char** argv) {
    option_list labels;
    state.options = parse_options_long(argv, DIFF_OPTIONS, DIFF_LONG_OPTIONS, &labels,
                                       &state.starting_file, &state.context);
    state.labels.assign(labels.begin(), labels.end());
    return argv + optind;
}

bool is_stdin(const operand& op) {
    return std::strcmp(op.name, "-") == 0;
}

bool is_directory(const operand& op) {
    return S_ISDIR(op.status.st_mode) && !op.missing;
}

// A file against a directory is compared with the file of that name in it,
// whose path `joined` keeps.
void find_file_in_directory(const diff_state& state, operand& first, operand& second,
                            std::string& joined) {
    const bool dir_first = is_directory(first);
    if (dir_first == is_directory(second) || is_stdin(first) || is_stdin(second))
        return;
    operand& directory = dir_first ? first : second;
    const operand& file = dir_first ? second : first;
    joined = join_path_alloc(directory.name, base_name_of(file.name));
    directory.name = joined.c_str();
    examine(state, directory);
}

void finish_output() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        fatal_exit_code = STATUS_TROUBLE;
        fatal_error_text("write error");
    }
}

} // namespace

int diff_entry(int, char** argv) {
    fatal_exit_code = EXAMINATION_FAILED;
    static char output_buffer[OUTPUT_BUFFER_SIZE];
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    diff_state state;
    argv = parse_diff_options(state, argv);

    operand first{argv[0], {}}, second{argv[1], {}};
    examine(state, first);
    examine(state, second);
    const bool from_stdin = is_stdin(first) || is_stdin(second);
    const bool dir_first = is_directory(first), dir_second = is_directory(second);
    std::string joined;
    find_file_in_directory(state, first, second, joined);
    fatal_exit_code = STATUS_DIFFER;
    if (from_stdin && (dir_first || dir_second))
        fatal_error_text("can't compare stdin to a directory");
    if (same_file(first.status, second.status) && !first.missing && !second.missing)
        return STATUS_SAME;

    if (dir_first && dir_second) {
        compare_trees(state, {first.name, second.name}, "", true);
    } else {
        compare_files(state, first.name, second.name);
    }
    finish_output();
    return state.status;
}
