// Input sources of the second shell.

#include "shells/vesh/input.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "lib/base/messages.h"
#include "lib/io/io.h"
#include "lib/terminal/line_editor.h"
#include "shells/vesh/execute.h"
#include "shells/vesh/shell_state.h"

namespace {

// Replaces the used-up buffer with the next block of at most INPUT_BLOCK bytes. Lines may be cut
// at a block's edge, since callers take single bytes and refill comes back here when the block
// runs out.
void read_block(input_source& source) {
    char block[INPUT_BLOCK];
    ssize_t got;
    // A signal that interrupts the read is no error and no end of input, so the read is tried
    // again.
    do
        got = read(source.fd, block, sizeof block);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        report_errno_text("read error");
        source.failed = true;
    }
    // Zero bytes (end of file) and an error both end here; closing sets at_end, which is what
    // stops the loop in refill. Only failed tells the two cases apart.
    if (got <= 0) {
        source_close(source);
        return;
    }
    source.buffer.assign(block, static_cast<std::size_t>(got));
    source.position = 0;
}

// One line from the terminal with the prompt; ^C discards it and prompts
// again with $? 130.
void read_terminal_line(input_source& source) {
    for (;;) {
        if (vesh->sigint_newline) {
            write_char_stderr('\n');
            vesh->sigint_newline = false;
        }
        std::fflush(stdout);
        const char* prompt_name = source.continuation ? "PS2" : "PS1";
        const auto prompt = get_shell_variable(prompt_name);
        // Set after the prompt has been chosen, so it acts on the next line: further lines of the
        // same command get PS2 until parse_command_line clears the flag.
        source.continuation = true;
        char line[LINE_EDITOR_MAX_SIZE];
        const int length = read_line_with_editor(vesh->editor.get(), prompt ? prompt->c_str() : "",
                                                 std::span<char>(line, sizeof line));
        if (length > 0) {
            source.buffer.assign(line, static_cast<std::size_t>(length));
            source.position = 0;
            run_pending_traps();
            return;
        }
        if (length < 0) {
            source.at_end = true;
            return;
        }
        raise(SIGINT);
        write_text_stderr("^C\n");
        vesh->last_status = STATUS_SIGNAL_BASE + SIGINT;
        run_pending_traps();
        // The line break after ^C is already written; a flag left set would put an empty line
        // before the next prompt.
        vesh->sigint_newline = false;
        source.continuation = false;
        // An unfinished command is dropped with the line.
        source.buffer = "\n";
        source.position = 0;
        return;
    }
}

// Makes sure that an unread byte is in the buffer. Unread bytes are served even when at_end is
// set, so a byte given back at the very end is still returned.
bool refill(input_source& source) {
    while (source.position >= source.buffer.size()) {
        if (source.at_end)
            return false;
        source.buffer.clear();
        source.position = 0;
        if (source.kind == input_source::STRING) {
            source.at_end = true;
            return false;
        }
        if (source.kind == input_source::FILE)
            read_block(source);
        else
            read_terminal_line(source);
    }
    return true;
}

} // namespace

input_source string_source(std::string_view text) {
    input_source source;
    source.buffer = text;
    return source;
}

input_source file_source(int fd) {
    input_source source;
    source.kind = input_source::FILE;
    source.fd = fd;
    return source;
}

input_source terminal_source() {
    input_source source;
    source.kind = input_source::TERMINAL;
    return source;
}

int source_peek(input_source& source) {
    if (!refill(source))
        return -1;
    // The cast keeps byte 0xFF at 255, apart from the -1 that means the end.
    return static_cast<unsigned char>(source.buffer[source.position]);
}

int source_next(input_source& source) {
    const int c = source_peek(source);
    if (c >= 0) {
        ++source.position;
        if (c == '\n')
            ++source.line;
    }
    return c;
}

// Usually steps back over the byte in the buffer. If a peek has refilled the buffer since the byte
// was taken, position is 0 and the byte goes in front: a backslash that ended one block is put
// before the first byte of the next. The line count undoes what source_next added.
void source_push_back(input_source& source, char c) {
    if (c == '\n')
        --source.line;
    if (source.position > 0)
        --source.position;
    else
        source.buffer.insert(source.buffer.begin(), c);
}

void source_close(input_source& source) {
    // Descriptors 0 to 2 stay open, as they are the standard streams of the shell itself.
    if (source.fd > 2)
        close(source.fd);
    source.fd = -1;
    source.at_end = true;
}
