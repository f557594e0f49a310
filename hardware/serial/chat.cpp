// chat: hold a scripted dialogue with a modem on standard input and output:
// wait for each expected text, then send the answer that follows it.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/process/signals.h"
#include "lib/text/encodings.h"
#include "lib/text/numbers.h"
#include "lib/text/strings.h"

KORVANE_COMMAND("chat", chat_entry, usr_sbin, drop,
                "[-vVsSE] EXPECT [SEND [EXPECT [SEND...]]]\n"
                "\n"
                "Hold a scripted dialogue on standard input and output\n"
                "\n"
                "\t-vVsSE\tAccepted for compatibility, without effect\n"
                "\n"
                "Keywords, each with one argument:\n"
                "\tHANGUP ON|OFF\tEnd on a hang-up signal, or ignore it\n"
                "\tABORT TEXT\tEnd the script when TEXT is received\n"
                "\tCLR_ABORT TEXT\tForget an abort text\n"
                "\tTIMEOUT SECONDS\tLimit each wait (default 45)\n"
                "\tECHO ON|OFF\tCopy received characters to standard error\n"
                "\tSAY TEXT\tPrint TEXT as a message\n"
                "\tRECORD FILE|OFF\tCopy received characters into FILE\n"
                "\n"
                "An EXPECT beginning with - is optional. In both, ^X is a control\n"
                "character, \\N a NUL byte and \\s a blank; in a SEND, \\d waits a\n"
                "second, \\p pauses briefly and \\c leaves out the final carriage\n"
                "return; a SEND beginning with @ names a file to send\n"
                "\n"
                "Exit status: 0 done, 1 a text too long, 2 an error or a signal,\n"
                "3 a time-out, 4 and up the index of the abort text received plus 4");

namespace {

// Letters accepted for compatibility; they change nothing. Options end at
// the first operand, so that an optional expect string ("-...") later in
// the script is no option.
constexpr const char* CHAT_OPTIONS = "+vVsSE";

enum : int {
    STATUS_OK = 0,
    STATUS_TOO_LONG = 1,
    STATUS_ERROR = 2,
    STATUS_TIMEOUT = 3,
    STATUS_ABORTED = 4,
};

constexpr int DEFAULT_TIMEOUT_MS = 45000;
constexpr int MS_PER_SECOND = 1000;
constexpr std::size_t WINDOW = 1024;
constexpr int PAUSE_MS = 100;
constexpr char CARRIAGE_RETURN = '\r';
// In a decoded send string a backslash announces "\\" (itself), "d" or "p".
constexpr char SEND_ESCAPE = '\\';

volatile sig_atomic_t signal_noted;

void note_signal(int) {
    signal_noted = 1;
}

struct chat_state {
    int timeout_ms = DEFAULT_TIMEOUT_MS;
    std::vector<std::string> aborts;
    bool echo = false;
    int record = -1;
};

// Decodes the escapes of an expect or send string. In a send string the
// delay and pause escapes stay (behind SEND_ESCAPE, which is doubled when
// it stands for itself) and \c clears add_return.
std::string decode_chat_escapes(const char* text, bool for_send, bool* add_return) {
    std::string decoded;
    while (*text) {
        const char c = *text++;
        if (c == '^' && *text) {
            decoded += static_cast<char>(*text++ & 0x1F);
            continue;
        }
        if (c != '\\' || !*text) {
            decoded += c;
            if (for_send && c == SEND_ESCAPE)
                decoded += SEND_ESCAPE;
            continue;
        }
        const char letter = *text;
        if (letter == 'N' || letter == 's') {
            decoded += letter == 'N' ? '\0' : ' ';
            ++text;
        } else if (for_send && (letter == 'd' || letter == 'p')) {
            decoded += SEND_ESCAPE;
            decoded += letter;
            ++text;
        } else if (for_send && letter == 'c') {
            *add_return = false;
            ++text;
        } else {
            const char byte = static_cast<char>(decode_backslash_escape(text));
            decoded += byte;
            if (for_send && byte == SEND_ESCAPE)
                decoded += SEND_ESCAPE;
        }
    }
    return decoded;
}

bool ends_with(const std::string& window, const std::string& text) {
    return window.size() >= text.size() &&
           window.compare(window.size() - text.size(), text.size(), text) == 0;
}

// Waits for the expect string, watching the abort strings; returns a status.
int expect(chat_state& chat, const std::string& wanted) {
    if (wanted.empty())
        return STATUS_OK;
    if (wanted.size() >= WINDOW)
        return STATUS_TOO_LONG;
    for (const std::string& abort : chat.aborts) {
        if (abort.size() >= WINDOW)
            return STATUS_TOO_LONG;
    }
    std::string window;
    for (;;) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&input, 1, chat.timeout_ms);
        if (signal_noted || ready == 0 || (ready < 0 && errno == EINTR))
            return STATUS_TIMEOUT;
        char byte;
        if (ready < 0 || read(STDIN_FILENO, &byte, 1) != 1)
            return STATUS_ERROR;
        if (chat.echo)
            write_char_stderr(byte);
        if (chat.record >= 0)
            write_all(chat.record, &byte, 1);
        if (window.size() == WINDOW)
            window.erase(0, 1);
        window += byte;
        for (std::size_t i = 0; i < chat.aborts.size(); ++i) {
            if (ends_with(window, chat.aborts[i]))
                return STATUS_ABORTED + static_cast<int>(i);
        }
        if (ends_with(window, wanted))
            return STATUS_OK;
    }
}

bool pause_ms(int milliseconds) {
    return poll(nullptr, 0, milliseconds) == 0;
}

bool send_byte(char byte) {
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    return poll(&output, 1, -1) == 1 && write(STDOUT_FILENO, &byte, 1) == 1;
}

// Sends one send string under the alarm; returns a status.
int send(const chat_state& chat, const char* text) {
    std::string from_file;
    if (*text == '@') {
        auto contents = read_file_alloc(text + 1);
        if (!contents) {
            report_errno("can't read '%s'", text + 1);
            return STATUS_ERROR;
        }
        from_file = std::move(*contents);
        trim_whitespace_in_place(from_file.data());
        text = from_file.c_str();
    }
    bool add_return = true;
    const std::string decoded = decode_chat_escapes(text, true, &add_return);
    alarm(static_cast<unsigned>(chat.timeout_ms / MS_PER_SECOND));
    bool sent = true;
    for (std::size_t i = 0; sent && i < decoded.size(); ++i) {
        if (decoded[i] != SEND_ESCAPE) {
            sent = send_byte(decoded[i]);
            continue;
        }
        const char what = decoded[++i];
        if (what == SEND_ESCAPE)
            sent = send_byte(SEND_ESCAPE);
        else
            sent = pause_ms(what == 'd' ? MS_PER_SECOND : PAUSE_MS);
    }
    if (sent && add_return)
        sent = send_byte(CARRIAGE_RETURN);
    alarm(0);
    return sent && !signal_noted ? STATUS_OK : STATUS_ERROR;
}

// Applies a keyword with its argument; false for an operand that is none.
bool apply_keyword(chat_state& chat, const char* keyword, const char* argument) {
    static constexpr const char* KEYWORDS[] = {"HANGUP", "ABORT", "CLR_ABORT", "TIMEOUT",
                                               "ECHO",   "SAY",   "RECORD"};
    std::size_t which = 0;
    while (which < std::size(KEYWORDS) && std::strcmp(keyword, KEYWORDS[which]) != 0)
        ++which;
    if (which == std::size(KEYWORDS))
        return false;
    if (!argument)
        show_usage_and_exit();
    const bool off = std::strcmp(argument, "OFF") == 0;
    switch (which) {
    case 0:
        if (off)
            signal(SIGHUP, SIG_IGN);
        else
            install_interrupting_handler(SIGHUP, note_signal);
        break;
    case 1: chat.aborts.push_back(decode_chat_escapes(argument, false, nullptr)); break;
    case 2: {
        const std::string text = decode_chat_escapes(argument, false, nullptr);
        for (auto it = chat.aborts.begin(); it != chat.aborts.end(); ++it) {
            if (*it == text) {
                chat.aborts.erase(it);
                break;
            }
        }
        break;
    }
    case 3: {
        const std::uint32_t seconds = text_to_u32_or_die(argument, 0, INT32_MAX / MS_PER_SECOND);
        chat.timeout_ms = seconds ? static_cast<int>(seconds) * MS_PER_SECOND : DEFAULT_TIMEOUT_MS;
        break;
    }
    case 4: chat.echo = !off; break;
    case 5: report_info_text(argument); break;
    default:
        if (chat.record >= 0)
            close(chat.record);
        chat.record = -1;
        if (!off)
            chat.record =
                open_path_mode_or_die(argument, O_WRONLY | O_CREAT | O_TRUNC, DEFAULT_CREATE_MODE)
                    .release();
    }
    return true;
}

bool is_optional(const char* expect_text) {
    return expect_text[0] == '-';
}

// Runs the script; returns the exit status.
int run_script(chat_state& chat, char** operand) {
    while (*operand && !signal_noted) {
        if (apply_keyword(chat, operand[0], operand[1])) {
            operand += 2;
            continue;
        }
        const bool optional = is_optional(operand[0]);
        const std::string wanted =
            decode_chat_escapes(operand[0] + (optional ? 1 : 0), false, nullptr);
        int status = expect(chat, wanted);
        // A missed alternative is no failure, unless the line failed or a
        // signal came.
        const bool missed = optional && status != STATUS_OK;
        if (missed && status != STATUS_ERROR && !signal_noted)
            status = STATUS_OK;
        if (status != STATUS_OK || !operand[1])
            return status;
        if (optional && !missed) {
            // Met: the alternatives that follow are skipped, and so is the
            // expect of the first pair that is no alternative.
            operand += 2;
            while (*operand &&
                   (is_optional(*operand) || apply_keyword(chat, operand[0], operand[1])))
                operand += operand[1] ? 2 : 1;
            if (!operand[0] || !operand[1])
                return STATUS_OK;
        }
        status = send(chat, operand[1]);
        if (status != STATUS_OK)
            return status;
        operand += 2;
    }
    return signal_noted ? STATUS_ERROR : STATUS_OK;
}

} // namespace

int chat_entry(int, char** argv) {
    fatal_exit_code = STATUS_ERROR;
    parse_options(argv, CHAT_OPTIONS);
    for (const int number : {SIGHUP, SIGINT, SIGPIPE, SIGTERM, SIGALRM})
        install_interrupting_handler(number, note_signal);
    chat_state chat;
    const int status = run_script(chat, argv + optind);
    if (chat.record >= 0)
        close(chat.record);
    return status;
}
