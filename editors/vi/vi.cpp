// vi: a full-screen text editor. The entry edits each named file in turn;
// this module holds start-up and the key loop, the buffer, screen, command
// and ex modules the rest.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "core/command.h"
#include "editors/vi/buffer.h"
#include "editors/vi/commands.h"
#include "editors/vi/ex_commands.h"
#include "editors/vi/screen.h"
#include "lib/base/applet_state.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"

// Starts the editor, runs the key loop for one file after another and gives the terminal back at
// the end. vi_entry owns the vi_state, collects the initial commands and options, and calls
// edit_file per name. edit_file sets up the terminal and buffer, then passes each key to
// vi_command until state.editing drops to zero, redrawing only when no more keys wait. The exit
// hook reaches the same state through applet_state_block, so both are set before editing and
// cleared before the state goes out of scope.
KORVANE_COMMAND("vi", vi_entry, bin, drop,
                "[-c CMD] [-R] [-H] [FILE]...\n"
                "\n"
                "Edit FILE\n"
                "\n"
                "\t-c CMD\tInitial command to run ($EXINIT also available)\n"
                "\t-R\tRead-only\n"
                "\t-H\tList available features\n"
                "\t-h, -C\tShow this help");

namespace {

constexpr const char* VI_OPTIONS = "c:RHhC";

enum : unsigned {
    // Each bit is derived from the letter's place in VI_OPTIONS, so the two must name the same
    // letters.
    OPT_COMMAND = option_bit(VI_OPTIONS, 'c'),
    OPT_READ_ONLY = option_bit(VI_OPTIONS, 'R'),
    OPT_FEATURES = option_bit(VI_OPTIONS, 'H'),
    OPT_HELP = option_bit(VI_OPTIONS, 'h'),
    OPT_HELP_TOO = option_bit(VI_OPTIONS, 'C'),
};

constexpr const char ALTERNATE_SCREEN_ON[] = "\033[?1049h";
constexpr const char ALTERNATE_SCREEN_OFF[] = "\033[?1049l";

// Leaves the terminal as it was found when vi dies.
void restore_terminal_on_exit() {
    if (applet_state_block == nullptr)
        return;
    vi_state& state = *static_cast<vi_state*>(applet_state_block);
    // Comes first because it also flushes queued output, which belongs on the alternate screen.
    vi_cooked_mode(state);
    write_all(STDOUT_FILENO, ALTERNATE_SCREEN_OFF, sizeof ALTERNATE_SCREEN_OFF - 1);
}

void run_initial_commands(vi_state& state) {
    for (const std::string& text : state.initial_commands) {
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            // Empty lines are skipped: "set ai", an empty line and "set ts=4" run as two commands.
            if (end > start)
                vi_ex_command(state, std::string_view(text).substr(start, end - start));
            start = end + 1;
        }
    }
    // Emptied so that the commands run for the first file only.
    state.initial_commands.clear();
}

// Copies the cursor line into register U when the cursor enters a line.
void remember_cursor_line(vi_state& state) {
    const std::size_t line = vi_line_start(state, state.cursor);
    if (line == state.line_register_start)
        return;
    state.line_register_start = line;
    // The + 1 takes in the newline. As this runs before the key's command, the register holds the
    // line as it was before that command changed it.
    state.registers[VI_LINE_REGISTER] =
        state.text.substr(line, vi_line_end(state, line) - line + 1);
}

void start_recording(vi_state& state, std::int32_t key) {
    // A replay must not record itself, and keys inside a running record are already added by
    // vi_get_key.
    if (state.replaying || state.recording || state.mode != vi_mode::command ||
        !vi_is_repeatable_key(key))
        return;
    state.recording = true;
    // The first key and its count were read before recording began, so they are put in here: count
    // 3 and key x give "3x". A count of zero means that none was typed.
    state.record = state.count ? std::to_string(state.count) : std::string();
    state.record += static_cast<char>(key);
}

void restart_after_interrupt(vi_state& state) {
    vi_reset_after_interrupt(state);
    state.cursor = 0;
    state.top = 0;
    state.offset = 0;
    vi_redraw(state, true);
}

void edit_file(vi_state& state, const char* name) {
    state.editing = 1;
    vi_raw_mode(state);
    // Fallback for a terminal that reports no size and leaves the probe unanswered.
    state.rows = 24;
    state.columns = 80;
    vi_query_screen_size(state);
    vi_new_screen(state);
    vi_load_file(state, name);
    // Matches no line start, so the first key saves the cursor line even if it starts where the
    // previous file's did.
    state.line_register_start = SIZE_MAX;
    state.current_register = VI_DEFAULT_REGISTER;
    state.last_find_char = 0;
    state.marks[VI_CONTEXT_MARK] = 0;
    state.marks[VI_PREVIOUS_CONTEXT_MARK] = 0;
    vi_install_signal_handlers();
    state.mode = vi_mode::command;
    state.count = 0;
    state.offset = 0;
    state.replaying = false;
    state.recording = false;
    run_initial_commands(state);
    vi_redraw(state, false);
    while (state.editing > 0) {
        const std::int32_t key = vi_get_key(state);
        if (key != VI_KEY_INTERRUPT) {
            remember_cursor_line(state);
            start_recording(state, key);
            vi_command(state, key);
        }
        // The flag is checked apart from the key, because an interrupt may also be read inside
        // vi_command, while it waits for further keys.
        if (state.interrupted) {
            state.interrupted = false;
            restart_after_interrupt(state);
            continue;
        }
        // With typed-ahead or replayed keys left, drawing is put off, and the screen catches up
        // once after the last of them.
        if (!vi_key_waiting(state, 0)) {
            vi_refresh(state, false);
            vi_show_status(state);
        }
    }
    vi_clear_bottom_line(state);
    vi_cooked_mode(state);
}

} // namespace

int vi_entry(int, char** argv) {
    vi_state state;
    // Set before the hook, which reads the state through it.
    applet_state_block = &state;
    fatal_exit_hook = restore_terminal_on_exit;
    // Added ahead of the -c text, so EXINIT runs first and -c can override its settings.
    if (const char* exinit = std::getenv("EXINIT"); exinit != nullptr && *exinit != '\0')
        state.initial_commands.emplace_back(exinit);

    const char* command = nullptr;
    const unsigned options = parse_options(argv, VI_OPTIONS, &command);
    if (options & OPT_FEATURES) {
        std::printf("%s\n", VI_FEATURES_TEXT);
        std::fflush(stdout);
        show_usage_and_exit();
    }
    if (options & (OPT_HELP | OPT_HELP_TOO))
        show_usage_and_exit();
    if (options & OPT_COMMAND)
        state.initial_commands.emplace_back(command);
    if (options & OPT_READ_ONLY)
        state.read_only |= VI_READONLY_OPTION;

    state.files = argv + optind;
    while (state.files[state.file_count] != nullptr)
        ++state.file_count;

    write_all(STDOUT_FILENO, ALTERNATE_SCREEN_ON, sizeof ALTERNATE_SCREEN_ON - 1);
    // Without names the loop still runs once, with a null name.
    for (state.file_index = 0; state.file_index < std::max(state.file_count, 1);
         ++state.file_index) {
        edit_file(state, state.file_count ? state.files[state.file_index] : nullptr);
    }
    write_all(STDOUT_FILENO, ALTERNATE_SCREEN_OFF, sizeof ALTERNATE_SCREEN_OFF - 1);
    // The state lives on this stack frame, so neither the hook nor the pointer may outlast the
    // call.
    fatal_exit_hook = nullptr;
    applet_state_block = nullptr;
    return EXIT_SUCCESS;
}
