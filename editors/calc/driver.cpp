// The calculator's driver: input lines, error reports, and the loop that
// compiles a unit of program text and runs it at once.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "editors/calc/program.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/process/signals.h"

#include <unistd.h>

namespace {

// Feeds program text to the bc or dc compiler and runs each compiled unit before the next is
// compiled, so that a command can change how later text behaves. Lines are pulled in through
// calc_read_more when the compiler runs out of text, and finish_unit empties the main function
// after each unit. Errors pass through calc_error, which ends the process unless standard input is
// a terminal; otherwise a status of 1 travels back up, the rest of the text is dropped and reading
// resumes with the next line of standard input. Interrupts are only recorded by the signal handler
// and are acted on between instructions and around line reads.
constexpr std::size_t DEFAULT_LINE_LENGTH = 69;
constexpr unsigned long MAX_LINE_LENGTH = 2147483647;

// Formats twice, first to measure and then to write. The first pass uses up its argument list,
// hence the copy.
std::string format_message(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

void report(calc_program& p, const std::string& message) {
    if (p.input_name)
        report_error("%s:%lu: %s", p.input_name, p.source.token_line, message.c_str());
    else
        report_error("%s", message.c_str());
}

// Ends the program unless it runs interactively.
int error_effect(calc_program& p) {
    if (!p.interactive) {
        fatal_exit_code = 1;
        fatal_exit();
    }
    return 1;
}

bool is_text_byte(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\r' || (c >= 32 && c <= 126);
}

// Reads a line, its newline kept. Lines with a byte that is not text are
// reported and skipped on standard input and end the program in a file.
bool read_input_line(calc_program& p, std::FILE* stream, const char* name, std::string& line) {
    while (true) {
        calc_check_output(p);
        // In a named file an interrupt ends the program. On standard input the signal is cleared
        // and reported, and reading starts over.
        if (calc_interrupted()) {
            if (name) {
                fatal_exit_code = 1;
                fatal_exit();
            }
            last_signal_received = 0;
            write_text_stderr("\ninterrupted execution\n");
        }
        line.clear();
        if (p.interactive && stream == stdin) {
            char buffer[LINE_EDITOR_MAX_SIZE];
            const int length = read_line_with_editor(p.editor.get(), "", buffer);
            if (length < 0)
                return false;
            // A zero length from the editor is handled as an interrupt: recording SIGINT makes the
            // top of the loop print the message and ask for a new line.
            if (length == 0) {
                last_signal_received = SIGINT;
                continue;
            }
            line.assign(buffer, static_cast<std::size_t>(length));
        } else {
            int c;
            while ((c = getc_unlocked(stream)) != EOF) {
                if (c == '\0')
                    continue;
                line.push_back(static_cast<char>(c));
                if (c == '\n')
                    break;
            }
            if (std::ferror(stream))
                fatal_error_text("input error");
            // Starting over throws away the part of the line read before the interrupt. This test
            // must come before the empty-line test, which would take the same state for the end of
            // input.
            if (calc_interrupted())
                continue;
            // A blank line still holds its newline, so an empty string here means the end of the
            // input. A last line without a newline is returned as it is.
            if (line.empty())
                return false;
        }
        const auto bad = std::find_if(line.begin(), line.end(), [](char c) {
            return !is_text_byte(static_cast<unsigned char>(c));
        });
        if (bad == line.end())
            return true;
        if (name)
            fatal_error("file '%s' is not text", name);
        calc_error(p, "illegal character 0x%02x", static_cast<unsigned char>(*bad));
    }
}

// dc: with nothing left that can refer to a string, the strings go, and the
// code compiled for them with them, so that a new string never runs an old
// one's code.
void forget_strings(calc_program& p) {
    if (p.strings.empty())
        return;
    p.strings.clear();
    std::fill(std::begin(p.single_char_strings), std::end(p.single_char_strings), 0);
    // Only the main and read functions stay. No frame can refer to a dropped function, since
    // finish_unit has checked that the main frame is the only one left.
    p.functions.resize(READ_FUNCTION + 1);
    // The names must go along with the functions, or string_function would find a slot past the
    // end of the shortened table.
    std::erase_if(p.function_names, [](const auto& entry) { return entry.second > READ_FUNCTION; });
}

// After a unit ran: the checks of a consistent state, and the main
// program's code and tables cleared for the next unit.
void finish_unit(calc_program& p) {
    if (p.frames.size() != 1)
        fatal_error_text("BUG:call stack");
    if (p.frames[0].function != MAIN_FUNCTION)
        fatal_error_text("BUG:not MAIN");
    if (!p.is_dc && !p.results.empty())
        fatal_error_text("BUG:data stack");
    calc_function& main = p.functions[MAIN_FUNCTION];
    main.code.clear();
    main.labels.clear();
    main.constants.clear();
    main.constant_values.clear();
    main.constant_bases.clear();
    main.strings.clear();
    p.frames[0].position = 0;
    if (p.is_dc && p.results.empty() && p.variables.empty() && p.arrays.empty())
        forget_strings(p);
}

// A compile error abandons the rest of the text and what was compiled.
int compile_failed(calc_program& p) {
    // Moving to the end of the text drops what is left of it, so the next compile starts with
    // fresh input.
    p.source.position = p.source.text.size();
    bc_clear_parser(p);
    // The frames must be unwound before finish_unit, which treats more than one frame as a fatal
    // inconsistency.
    calc_reset_after_error(p);
    finish_unit(p);
    return 1;
}

int run_unit(calc_program& p) {
    const int status = calc_execute(p);
    finish_unit(p);
    if (status)
        p.source.position = p.source.text.size();
    return status;
}

int process_bc(calc_program& p) {
    if (bc_lex_next(p))
        return compile_failed(p);
    while (p.parser.token != 0) {
        if (bc_compile_unit(p))
            return compile_failed(p);
        if (run_unit(p))
            return 1;
        if (bc_lex_next(p))
            return compile_failed(p);
    }
    return 0;
}

int process_dc(calc_program& p) {
    while (true) {
        if (dc_compile_command(p, p.functions[MAIN_FUNCTION]))
            return compile_failed(p);
        if (p.parser.token == 0 && p.functions[MAIN_FUNCTION].code.empty())
            return 0;
        if (run_unit(p))
            return 1;
    }
}

} // namespace

int calc_error(calc_program& p, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string message = format_message(format, args);
    va_end(args);
    report(p, message);
    return error_effect(p);
}

// Does nothing while the library is compiled or when neither option is set. CALC_WARN alone
// reports and lets the compiler go on, while CALC_STANDARD makes the same message an error.
int calc_posix_diagnostic(calc_program& p, const char* format, ...) {
    if (p.parser.in_library || !(p.options & (CALC_WARN | CALC_STANDARD)))
        return 0;
    va_list args;
    va_start(args, format);
    const std::string message = format_message(format, args);
    va_end(args);
    report(p, message);
    return p.options & CALC_STANDARD ? error_effect(p) : 0;
}

// With append the new line joins the unread text, as a string or other token spanning lines needs.
// Without it the old text is replaced and positions restart at 0, which is right only when the old
// text has been used up.
bool calc_read_more(calc_program& p, bool append) {
    if (p.source.no_refill || !p.input || p.input_ended)
        return false;
    std::string line;
    if (!read_input_line(p, p.input, p.input_name, line)) {
        p.input_ended = true;
        return false;
    }
    if (append) {
        p.source.text += line;
    } else {
        p.source.text = std::move(line);
        p.source.position = 0;
        p.source.token_start = 0;
    }
    return true;
}

// Reads from standard input even while a named file supplies the program text.
bool calc_read_line(calc_program& p, std::string& line) {
    return read_input_line(p, stdin, nullptr, line);
}

int calc_process_text(calc_program& p, std::string_view text) {
    p.source.text.assign(text);
    p.source.position = 0;
    p.source.token_start = 0;
    p.source.token_known = false;
    p.source.no_refill = false;
    return p.is_dc ? process_dc(p) : process_bc(p);
}

int calc_execute_file(calc_program& p, std::FILE* stream, const char* name) {
    p.input = stream;
    p.input_name = name;
    p.input_ended = false;
    p.source.line = 1;
    p.source.token_line = 1;
    int status;
    // A named file gets one pass, so an error in it ends it. Standard input is taken up again
    // after an error until its end has been seen.
    do {
        status = calc_process_text(p, "");
    } while (!name && !p.input_ended);
    p.input = nullptr;
    p.input_name = nullptr;
    return status;
}

void calc_check_output(calc_program&) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout) || std::ferror(stderr))
        fatal_error_text("output error");
}

// Returns one less than the variable says, so 70 gives 69, the same as the default. Values below
// 3, values above MAX_LINE_LENGTH and text with anything but digits fall back to the default.
std::size_t calc_line_length(const char* variable) {
    const char* text = std::getenv(variable);
    if (!text || !*text)
        return DEFAULT_LINE_LENGTH;
    unsigned long value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9')
            return DEFAULT_LINE_LENGTH;
        value = value * 10 + static_cast<unsigned long>(*c - '0');
        // Testing after each digit stops a long row of digits before the value can keep growing.
        if (value > MAX_LINE_LENGTH)
            return DEFAULT_LINE_LENGTH;
    }
    return value < 3 ? DEFAULT_LINE_LENGTH : value - 1;
}

bool calc_interrupted() {
    return last_signal_received != 0;
}

int calc_run(calc_program& p, const std::vector<const char*>& files, bool read_stdin,
             std::string_view library) {
    int status = 0;
    if (!library.empty()) {
        // calc_posix_diagnostic stays silent while this flag is set, so the library's own text
        // raises no portability messages.
        p.parser.in_library = true;
        status = calc_process_text(p, library);
        p.parser.in_library = false;
    }
    for (const char* name : files) {
        unique_stream stream = open_stream_read_or_die(name);
        status = calc_execute_file(p, stream.get(), name);
    }
    if (read_stdin)
        status = calc_execute_file(p, stdin, nullptr);
    return status;
}

void calc_start(calc_program& p, bool is_dc, const char* line_length_variable) {
    calc_init_program(p, is_dc);
    p.line_length = calc_line_length(line_length_variable);
    p.editor = new_line_editor_context(LINE_EDITOR_HISTORY);
    p.interactive = isatty(STDIN_FILENO);
    // Without a terminal no handler is installed here and SIGINT keeps the action it had.
    if (p.interactive)
        install_restarting_handler(SIGINT, remember_last_signal);
}
