// wall: write a message to the terminal of every logged-in user.
//
// The command runs set-uid, so for a caller other than root it writes only
// to terminals whose owners allow messages (group or other write, as mesg
// sets it) and shows control characters in visible form, so that no user can
// drive another's terminal with escape sequences.

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/io/io.h"
#include "lib/terminal/terminal.h"
#include "lib/text/unicode.h"
#include "lib/text/visible_text.h"

KORVANE_COMMAND("wall", wall_entry, usr_bin, must_be_suid,
                "[FILE]\n"
                "\n"
                "Write content of FILE or stdin to all logged-in users");

namespace {

constexpr char BELL = '\a';
constexpr unsigned char DELETE = 0x7F;
constexpr unsigned char FIRST_HIGH_BYTE = 0x80;
// Characters below this one beyond ASCII are the second set of controls,
// which terminals obey as they do escape sequences.
constexpr code_point FIRST_HIGH_PRINTABLE = 0xA0;

// Whether a byte from a user goes to the terminals as it is: printable text
// and the controls of plain text lines.
bool passes_raw(unsigned char c) {
    return c == '\n' || c == '\t' || c == '\r' || c == BELL || (c >= ' ' && c < DELETE);
}

// The text with every control character but those of plain text lines in
// visible form; a UTF-8 character passes whole unless it is a control, and a
// byte that is no part of one is shown as a byte.
std::string visible_message(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= FIRST_HIGH_BYTE) {
            std::size_t next = at;
            const code_point c = utf8_decode_at(text, next);
            if (c != INVALID_CODE_POINT && c >= FIRST_HIGH_PRINTABLE) {
                shown.append(text, at, next - at);
                at = next;
                continue;
            }
        }
        if (passes_raw(byte)) {
            shown += static_cast<char>(byte);
        } else {
            char visible[VISIBLE_CHAR_TEXT_SIZE];
            shown += visible_char_text(byte, visible, 0);
        }
        ++at;
    }
    return shown;
}

// Writes the message to one terminal; false after reporting a failure. The
// path comes from a login record, so whatever it names is opened without
// waiting and written only when it is a character device.
bool write_to_terminal(const char* path, const std::string& message, bool check_permission) {
    const unique_fd terminal(open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!terminal) {
        report_errno("can't open '%s'", path);
        return false;
    }
    struct stat status;
    if (fstat(terminal.get(), &status) != 0 || !S_ISCHR(status.st_mode)) {
        report_error("%s: not a terminal", path);
        return false;
    }
    if (check_permission && !(status.st_mode & (S_IWGRP | S_IWOTH)))
        return true;
    clear_nonblocking(terminal.get());
    if (write_all(terminal.get(), message.data(), message.size()) !=
        static_cast<ssize_t>(message.size())) {
        report_errno("can't write '%s'", path);
        return false;
    }
    return true;
}

} // namespace

int wall_entry(int, char** argv) {
    std::optional<std::string> text;
    if (argv[1]) {
        const unique_fd file = open_as_user_or_die(argv[1], O_RDONLY, getuid(), getgid());
        text = read_fd_alloc(file.get());
    } else {
        text = read_fd_alloc(STDIN_FILENO);
    }
    if (!text)
        fatal_errno("can't read '%s'", argv[1] ? argv[1] : STANDARD_INPUT_LABEL);

    const bool from_root = getuid() == 0;
    const std::string message = from_root ? *text : visible_message(*text);
    int status = EXIT_SUCCESS;
    setutent();
    while (const utmp* record = getutent()) {
        if (record->ut_type != USER_PROCESS)
            continue;
        std::string path = "/dev/";
        path.append(record->ut_line, strnlen(record->ut_line, sizeof record->ut_line));
        if (!write_to_terminal(path.c_str(), message, !from_root))
            status = EXIT_FAILURE;
    }
    endutent();
    return status;
}
