// pgrep, pkill: list or signal the processes whose command line or command
// name matches an extended regular expression.

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <optional>
#include <regex.h>
#include <string>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/process/process_scan.h"
#include "lib/process/signals.h"
#include "lib/text/regex_compile.h"

KORVANE_COMMAND("pgrep", pgrep_entry, usr_bin, drop,
                "[-flanovx] [-s SID|-P PPID|PATTERN]\n"
                "\n"
                "Display process(es) selected by regex PATTERN\n"
                "\n"
                "\t-l\tShow command name too\n"
                "\t-a\tShow command line too\n"
                "\t-f\tMatch against entire command line\n"
                "\t-n\tShow the newest process only\n"
                "\t-o\tShow the oldest process only\n"
                "\t-v\tNegate the match\n"
                "\t-x\tMatch whole name (not substring)\n"
                "\t-s SID\tMatch session ID (0 for current)\n"
                "\t-P PPID\tMatch parent process ID");

KORVANE_COMMAND("pkill", pkill_entry, usr_bin, drop,
                "[-l|-SIGNAL] [-xfvnoa] [-s SID|-P PPID|PATTERN]\n"
                "\n"
                "Send a signal to process(es) selected by regex PATTERN\n"
                "\n"
                "\t-l\tList all signals\n"
                "\t-a\tAccepted, no effect\n"
                "\t-x\tMatch whole name (not substring)\n"
                "\t-f\tMatch against entire command line\n"
                "\t-s SID\tMatch session ID (0 for current)\n"
                "\t-P PID\tMatch parent process ID\n"
                "\t-v\tNegate the match\n"
                "\t-n\tSignal the newest process only\n"
                "\t-o\tSignal the oldest process only");

namespace {

constexpr const char* PGREP_OPTIONS = "vlafxons:+P:+";

enum : unsigned {
    OPT_INVERT = option_bit(PGREP_OPTIONS, 'v'),
    OPT_LIST_NAME = option_bit(PGREP_OPTIONS, 'l'),
    OPT_LIST_FULL = option_bit(PGREP_OPTIONS, 'a'),
    OPT_FULL = option_bit(PGREP_OPTIONS, 'f'),
    OPT_EXACT = option_bit(PGREP_OPTIONS, 'x'),
    OPT_OLDEST = option_bit(PGREP_OPTIONS, 'o'),
    OPT_NEWEST = option_bit(PGREP_OPTIONS, 'n'),
    OPT_SESSION = option_bit(PGREP_OPTIONS, 's'),
    OPT_PARENT = option_bit(PGREP_OPTIONS, 'P'),
};

constexpr int NO_FILTER = -1;
constexpr unsigned char FIRST_PRINTABLE = ' ';

enum class pgrep_mode { PGREP, PKILL };

struct pgrep_state {
    pgrep_mode mode = pgrep_mode::PGREP;
    unsigned options = 0;
    int signal_number = SIGTERM;
    int session = NO_FILTER;
    int parent = NO_FILTER;
    std::optional<regex_t> pattern;
};

// Per match: pkill signals (failures are ignored), pgrep prints.
void act_on_matched_process(const pgrep_state& state, pid_t pid, const std::string& text) {
    if (state.mode == pgrep_mode::PKILL)
        kill(pid, state.signal_number);
    else if (state.options & (OPT_LIST_NAME | OPT_LIST_FULL))
        std::printf("%u %s\n", static_cast<unsigned>(pid), text.c_str());
    else
        std::printf("%u\n", static_cast<unsigned>(pid));
}

bool matches(const pgrep_state& state, const std::string& text) {
    regmatch_t whole[1];
    if (!(state.options & OPT_EXACT))
        return regexec(&*state.pattern, text.c_str(), 0, nullptr, 0) == 0;
    return regexec(&*state.pattern, text.c_str(), 1, whole, 0) == 0 && whole[0].rm_so == 0 &&
           static_cast<std::size_t>(whole[0].rm_eo) == text.size();
}

// The text to match: the command line with control bytes as blanks (the
// final NUL dropped), or the command name when there is none. first_length
// is the length of argv[0] within it.
std::string text_of(const process_snapshot& process, std::size_t& first_length) {
    if (!process.command_line) {
        first_length = std::string::npos;
        return process.command_name;
    }
    std::string text = *process.command_line;
    if (!text.empty() && text.back() == '\0')
        text.pop_back();
    first_length = std::strlen(text.c_str());
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < FIRST_PRINTABLE)
            c = ' ';
    }
    return text;
}

bool passes_filters(const pgrep_state& state, const process_snapshot& process) {
    if (state.parent != NO_FILTER && process.ppid != static_cast<std::uint32_t>(state.parent))
        return false;
    return state.session == NO_FILTER || process.sid == static_cast<std::uint32_t>(state.session);
}

// Whether the pattern selects the process; first_length is dropped when
// only the command name matched, which is then printed as it is.
bool pattern_selects(const pgrep_state& state, const process_snapshot& process,
                     const std::string& text, std::size_t& first_length) {
    if (!state.pattern || matches(state, text))
        return true;
    // The command name is tried too, with the same whole-text rule.
    if (process.command_line && matches(state, process.command_name)) {
        first_length = std::string::npos;
        return true;
    }
    return false;
}

// Whether the process is selected; text becomes what is printed for it.
bool select_process(const pgrep_state& state, const process_snapshot& process, std::string& text) {
    const bool invert = state.options & OPT_INVERT;
    const bool filtered_in = passes_filters(state, process);
    if (!filtered_in && !invert)
        return false;
    std::size_t first_length;
    text = text_of(process, first_length);
    const bool selected =
        !filtered_in || pattern_selects(state, process, text, first_length) != invert;
    if (!(state.options & OPT_LIST_FULL) && first_length < text.size())
        text.resize(first_length);
    return selected;
}

int scan_processes(const pgrep_state& state) {
    std::uint32_t flags = PSCAN_PID | PSCAN_PPID | PSCAN_SID | PSCAN_COMM | PSCAN_ARGV0;
    if (state.options & OPT_FULL)
        flags |= PSCAN_ARGVN;
    const auto self = static_cast<std::uint32_t>(getpid());
    bool selected_any = false;
    pid_t newest = 0;
    std::string newest_text, text;
    process_snapshot* process = nullptr;
    while ((process = scan_next_process(process, flags))) {
        if (process->pid == self || !select_process(state, *process, text))
            continue;
        selected_any = true;
        if (state.options & OPT_NEWEST) {
            newest = static_cast<pid_t>(process->pid);
            newest_text = text;
            continue;
        }
        act_on_matched_process(state, static_cast<pid_t>(process->pid), text);
        if (state.options & OPT_OLDEST) {
            free_process_snapshot(process);
            break;
        }
    }
    if (selected_any && (state.options & OPT_NEWEST))
        act_on_matched_process(state, newest, newest_text);
    return selected_any ? EXIT_SUCCESS : EXIT_FAILURE;
}

int find_processes(char** argv, pgrep_mode mode) {
    pgrep_state state;
    state.mode = mode;
    // pkill's signal comes first, as in kill: "-9", "-HUP".
    if (mode == pgrep_mode::PKILL && argv[1] && argv[1][0] == '-') {
        const int number = signal_number_of_text(argv[1] + 1);
        if (number >= 0) {
            state.signal_number = number;
            ++argv;
        }
    }
    state.options = parse_options(argv, PGREP_OPTIONS, &state.session, &state.parent);
    if (mode == pgrep_mode::PKILL && (state.options & OPT_LIST_NAME)) {
        print_signal_list();
        return EXIT_SUCCESS;
    }
    if ((state.options & OPT_SESSION) && state.session == 0)
        state.session = getsid(getpid());
    char** operands = argv + optind;
    const bool filtered = state.options & (OPT_SESSION | OPT_PARENT);
    if (!filtered && (!operands[0] || operands[1]))
        show_usage_and_exit();
    if (operands[0]) {
        state.pattern.emplace();
        compile_regex_or_die(*state.pattern, operands[0],
                             REG_EXTENDED | (state.options & OPT_EXACT ? 0 : REG_NOSUB));
    }
    const int result = scan_processes(state);
    if (state.pattern)
        regfree(&*state.pattern);
    return result;
}

} // namespace

int pgrep_entry(int, char** argv) {
    return find_processes(argv, pgrep_mode::PGREP);
}

int pkill_entry(int, char** argv) {
    return find_processes(argv, pgrep_mode::PKILL);
}
