// dos2unix, unix2dos: convert line ends between the DOS and the Unix forms,
// in place or from standard input to standard output.

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/paths.h"
#include "lib/io/io.h"

KORVANE_COMMAND("dos2unix", dos2unix_entry, usr_bin, drop,
                "[-ud] [FILE]\n"
                "\n"
                "Convert FILE in-place from DOS to Unix format.\n"
                "When no file is given, use stdin/stdout.\n"
                "\n"
                "\t-u\tdos2unix\n"
                "\t-d\tunix2dos");

KORVANE_COMMAND("unix2dos", dos2unix_entry, usr_bin, drop,
                "[-ud] [FILE]\n"
                "\n"
                "Convert FILE in-place from Unix to DOS format.\n"
                "When no file is given, use stdin/stdout.\n"
                "\n"
                "\t-u\tdos2unix\n"
                "\t-d\tunix2dos");

namespace {

constexpr const char* DOS2UNIX_OPTIONS = "^du\0d--u:u--d";

enum : unsigned {
    OPT_TO_DOS = option_bit(DOS2UNIX_OPTIONS, 'd'),
    OPT_TO_UNIX = option_bit(DOS2UNIX_OPTIONS, 'u'),
};

enum class line_ends : bool { UNIX, DOS };

constexpr std::size_t READ_SIZE = 64 * 1024;

// Copies input to output converted: every carriage return is dropped, and to
// DOS one is written before every newline. False after reporting a failed
// read or write with the name of its file.
bool convert_stream(int input, const char* input_name, int output, const char* output_name,
                    line_ends target) {
    static char buffer[READ_SIZE];
    static char converted[2 * READ_SIZE];
    for (;;) {
        const ssize_t got = read_retry(input, buffer, sizeof buffer);
        if (got == 0)
            return true;
        if (got < 0) {
            report_errno("can't read '%s'", input_name);
            return false;
        }
        std::size_t length = 0;
        for (ssize_t i = 0; i < got; ++i) {
            const char c = buffer[i];
            if (c == '\r')
                continue;
            if (c == '\n' && target == line_ends::DOS)
                converted[length++] = '\r';
            converted[length++] = c;
        }
        if (write_all(output, converted, length) != static_cast<ssize_t>(length)) {
            report_errno("can't write '%s'", output_name);
            return false;
        }
    }
}

// The file is written to a temporary beside it, which replaces it only when
// it was read, written and closed whole; otherwise the file stays as it was.
void convert_in_place(const char* name, line_ends target) {
    const std::optional<std::string> path = follow_symlink_chain(name);
    if (!path)
        fatal_errno("%s", name);
    unique_fd input = open_path_or_die(path->c_str(), O_RDONLY);
    struct stat status;
    fstat_or_die(input.get(), &status, path->c_str());

    std::string temporary = *path + "XXXXXX";
    unique_fd output = make_temp_file_or_die(temporary);
    bool whole = true;
    if (fchmod(output.get(), status.st_mode & ALLPERMS) != 0) {
        report_errno("can't change mode of '%s'", temporary.c_str());
        whole = false;
    }
    if (whole) {
        (void)!fchown(output.get(), status.st_uid, status.st_gid);
        whole = convert_stream(input.get(), path->c_str(), output.get(), temporary.c_str(), target);
    }
    if (!input.close() && whole) {
        report_errno("can't read '%s'", path->c_str());
        whole = false;
    }
    if (!output.close() && whole) {
        report_errno("can't write '%s'", temporary.c_str());
        whole = false;
    }
    if (!whole) {
        unlink(temporary.c_str());
        fatal_exit();
    }
    move_path_or_die(temporary.c_str(), path->c_str());
}

} // namespace

int dos2unix_entry(int, char** argv) {
    const unsigned options = parse_options(argv, DOS2UNIX_OPTIONS);
    line_ends target = current_applet_name[0] == 'd' ? line_ends::UNIX : line_ends::DOS;
    if (options & OPT_TO_DOS)
        target = line_ends::DOS;
    if (options & OPT_TO_UNIX)
        target = line_ends::UNIX;

    char** operand = argv + optind;
    if (!*operand) {
        const bool whole = convert_stream(STDIN_FILENO, STANDARD_INPUT_LABEL, STDOUT_FILENO,
                                          "standard output", target);
        return whole ? EXIT_SUCCESS : EXIT_FAILURE;
    }
    for (; *operand; ++operand)
        convert_in_place(*operand, target);
    return EXIT_SUCCESS;
}
