// more: show files a screenful at a time.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/process/signals.h"
#include "lib/terminal/terminal.h"
#include "lib/text/strings.h"

KORVANE_COMMAND("more", more_entry, bin, drop,
                "[-dflsu] [FILE]...\n"
                "\n"
                "View FILE (or stdin) one screenful at a time\n"
                "\n"
                "\t-dflsu\tAccepted and ignored\n"
                "Keys: Space next page, Enter next line, R the rest, Q quit");

namespace {

constexpr unsigned TAB_WIDTH = 8;
constexpr long PERCENT = 100;
constexpr const char HELP[] = "(Enter:next line Space:next page Q:quit R:show the rest)";

// The terminal and its settings before raw mode, for the signal handler
// that puts them back.
int terminal_fd = -1;
termios saved_settings;

void restore_terminal() {
    tcsetattr(terminal_fd, TCSANOW, &saved_settings);
}

void leave_on_signal(int) {
    (void)!write(STDERR_FILENO, "\n", 1);
    restore_terminal();
    _exit(EXIT_FAILURE);
}

constexpr std::uint32_t signal_bit(int number) {
    return std::uint32_t{1} << number;
}

constexpr std::uint32_t LEAVING_SIGNALS =
    signal_bit(SIGHUP) | signal_bit(SIGINT) | signal_bit(SIGQUIT) | signal_bit(SIGABRT) |
    signal_bit(SIGUSR1) | signal_bit(SIGUSR2) | signal_bit(SIGPIPE) | signal_bit(SIGALRM) |
    signal_bit(SIGTERM) | signal_bit(SIGXCPU) | signal_bit(SIGXFSZ) | signal_bit(SIGVTALRM);

enum class reply : std::uint8_t { PAGE, LINE, REST, QUIT };

struct pager {
    std::FILE* file = nullptr;
    long size = 0;
    unsigned width = 0;
    unsigned page_lines = 0;
    unsigned column = 0;
    unsigned lines = 0;
    bool line_by_line = false;
    bool show_rest = false;
    bool page_full = false;
};

void read_size(pager& state) {
    unsigned height = 0;
    query_terminal_size(terminal_fd, &state.width, &height);
    state.page_lines = height > 1 ? height - 1 : 1;
}

// A key from the terminal, upper case read as lower; the end of input quits.
char read_key() {
    char key;
    if (read_retry(terminal_fd, &key, 1) != 1)
        return 'q';
    return key >= 'A' && key <= 'Z' ? static_cast<char>(key - 'A' + 'a') : key;
}

reply ask(pager& state) {
    int shown = std::printf("--More-- ");
    if (state.size != 0) {
        const long divisor = state.size < PERCENT ? 1 : state.size / PERCENT;
        shown += std::printf("(%u%% of %lu bytes)",
                             static_cast<unsigned>(std::ftell(state.file) / divisor),
                             static_cast<unsigned long>(state.size));
    }
    std::fflush(stdout);
    for (;;) {
        const char key = read_key();
        reply answer;
        switch (key) {
        case 'q': answer = reply::QUIT; break;
        case ' ': answer = reply::PAGE; break;
        case '\n':
        case '\r': answer = reply::LINE; break;
        case 'r': answer = reply::REST; break;
        default:
            shown += std::printf("%s", HELP);
            std::fflush(stdout);
            continue;
        }
        std::printf("\r%*s\r", shown, "");
        return answer;
    }
}

// Shows the prompt when a page is full; false when the user quits.
bool prompt_if_full(pager& state) {
    if (!state.page_full || state.show_rest)
        return true;
    const reply answer = ask(state);
    if (answer == reply::QUIT)
        return false;
    state.line_by_line = answer == reply::LINE;
    state.show_rest = answer == reply::REST;
    state.page_full = false;
    state.lines = 0;
    read_size(state);
    return true;
}

void end_line(pager& state) {
    std::putchar('\n');
    state.column = 0;
    if (++state.lines >= state.page_lines || state.line_by_line)
        state.page_full = true;
}

bool show_char(pager& state, char c) {
    if (c == '\n') {
        end_line(state);
        return true;
    }
    if (state.column >= state.width) {
        end_line(state);
        if (!prompt_if_full(state))
            return false;
    }
    std::putchar(c);
    ++state.column;
    return true;
}

// Pages through one open file; false when the user quits.
bool page_file(pager& state) {
    int c;
    while ((c = std::getc(state.file)) != EOF) {
        if (!prompt_if_full(state))
            return false;
        if (c == '\t') {
            const unsigned spaces = TAB_WIDTH - state.column % TAB_WIDTH;
            for (unsigned i = 0; i < spaces; ++i) {
                if (!show_char(state, ' '))
                    return false;
            }
        } else if (!show_char(state, static_cast<char>(c))) {
            return false;
        }
    }
    return true;
}

} // namespace

int more_entry(int, char** argv) {
    parse_options(argv, "dflsu");
    char** operands = argv + optind;
    const std::span<char* const> names(operands, count_pointer_array(operands));
    if (!isatty(STDOUT_FILENO))
        return copy_files_to_stdout(names);
    terminal_fd = open("/dev/tty", O_RDONLY | O_CLOEXEC);
    if (terminal_fd < 0)
        return copy_files_to_stdout(names);

    enter_raw_mode(terminal_fd, saved_settings, 0);
    install_handler_for_mask(LEAVING_SIGNALS, leave_on_signal);

    int status = EXIT_SUCCESS;
    pager state;
    for (const char* name : operands_or_stdin(argv)) {
        unique_stream file = open_input_stream_or_warn(name);
        if (!file) {
            status = EXIT_FAILURE;
            continue;
        }
        struct stat info {};
        fstat(fileno(file.get()), &info);
        state.file = file.get();
        state.size = static_cast<long>(info.st_size);
        read_size(state);
        state.column = state.lines = 0;
        const bool go_on = page_file(state);
        if (std::ferror(file.get())) {
            report_errno("can't read '%s'", name);
            status = EXIT_FAILURE;
        }
        if (!go_on)
            break;
    }
    std::fflush(stdout);
    restore_terminal();
    return status;
}
