// The input sources of the shell.

#include "shells/ash/input.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <vector>

#include "lib/terminal/line_editor.h"
#include "shells/ash/aliases.h"
#include "shells/ash/builtins.h"
#include "shells/ash/errors.h"
#include "shells/ash/eval.h"
#include "shells/ash/jobs.h"
#include "shells/ash/variables.h"

namespace ash {

namespace {

constexpr std::size_t BUFFER_SIZE = 1024;
constexpr int FIRST_PRIVATE_FD = 10;
constexpr int MS_PER_SECOND = 1000;

struct pushed_string {
    std::string text;
    std::size_t pos;
    alias_record* alias;
    // The characters given back before the text was pushed: they follow it.
    int saved_unread[2] = {0, 0};
    int saved_unread_count = 0;
};

struct input_source {
    int fd = -1; // -1 for a string source
    int line = 1;
    std::string data; // the string, or the file's buffer
    std::size_t pos = 0;
    bool at_end = false;
    bool read_error = false;
    std::vector<pushed_string> pushes;
    int unread[2] = {0, 0};
    int unread_count = 0;
    std::size_t echoed = 0; // under -v: the buffer is written to stderr up to here
};

struct input_state {
    std::vector<std::unique_ptr<input_source>> stack;
    prompt_kind next_prompt = PROMPT_NONE;
    std::unique_ptr<line_editor_context> editor;
    bool had_read_error = false;
    // An alias text ending in a blank was used up: the next word is checked
    // for aliases too.
    bool alias_blank_ended = false;
};

constinit input_state* state = nullptr;

input_state& st() {
    if (!state)
        state = new input_state;
    return *state;
}

input_source& top() {
    input_state& s = st();
    if (s.stack.empty())
        s.stack.push_back(std::make_unique<input_source>());
    return *s.stack.back();
}

int move_to_private_fd(int fd) {
    if (fd >= FIRST_PRIVATE_FD) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        return fd;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, FIRST_PRIVATE_FD);
    close(fd);
    return moved;
}

// A line from the line editor, with the prompt; ^C gives an empty line, or
// a newline when a trap on SIGINT is to run; TMOUT ends the shell.
ssize_t read_edited_line(input_state& s, input_source& src) {
    const std::string prompt = prompt_text(s.next_prompt);
    s.next_prompt = PROMPT_SECONDARY;
    for (;;) {
        const char* tmout = lookup_variable("TMOUT");
        const long seconds = tmout ? std::strtol(tmout, nullptr, 10) : 0;
        s.editor->timeout_ms =
            seconds > 0 ? static_cast<std::int32_t>(seconds * MS_PER_SECOND) : -1;
        s.editor->path_text = lookup_variable("PATH");
        errno = 0;
        const ssize_t n = read_line_with_editor(s.editor.get(), prompt.c_str(),
                                                std::span<char>(src.data.data(), src.data.size()));
        if (n == 0) {
            std::fputs("^C", stdout);
            if (trap_is_set(SIGINT)) {
                src.data[0] = '\n';
                raise(SIGINT);
                return 1;
            }
            g.exit_status = 130;
            std::fputs("\n", stdout);
            std::fflush(stdout);
            continue;
        }
        if (n < 0 && errno == EAGAIN && seconds > 0) {
            std::fputs("\007timed out waiting for input: auto-logout\n", stdout);
            std::fflush(stdout);
            exit_shell();
        }
        return n < 0 ? 0 : n;
    }
}

// A block read from the source's descriptor (after the prompt, when the
// interactive shell reads without the editor); a failing read counts as
// the end, and is reported.
ssize_t read_block(input_state& s, input_source& src) {
    if (src.fd == 0 && interactive() && s.stack.size() == 1 && s.next_prompt != PROMPT_NONE) {
        const std::string prompt = prompt_text(s.next_prompt);
        std::fputs(prompt.c_str(), stderr);
        std::fflush(stderr);
        s.next_prompt = PROMPT_SECONDARY;
    }
    for (;;) {
        const ssize_t n = read(src.fd, src.data.data(), BUFFER_SIZE - 1);
        if (n >= 0)
            return n;
        // Trap actions wait for the next command: one run from here
        // would parse in the middle of the command being read.
        if (errno == EINTR) {
            check_interrupt();
            continue;
        }
        if (errno == EAGAIN) {
            pollfd p = {src.fd, POLLIN, 0};
            poll(&p, 1, -1);
            continue;
        }
        // A failing read is not the end of the script.
        const int saved = errno;
        src.read_error = true;
        s.had_read_error = true;
        print_error("read error: %s", std::strerror(saved));
        return 0;
    }
}

// Fills the source's buffer with the next block of input; false at the end.
bool refill(input_source& src) {
    flush_all();
    input_state& s = st();
    src.data.resize(BUFFER_SIZE);
    const bool edited =
        src.fd == 0 && interactive() && s.editor && s.stack.size() == 1 && g.subshell_level == 0;
    const ssize_t n = edited ? read_edited_line(s, src) : read_block(s, src);
    // NUL bytes are dropped.
    std::size_t kept = 0;
    for (ssize_t i = 0; i < n; ++i)
        if (src.data[i] != 0)
            src.data[kept++] = src.data[i];
    src.data.resize(kept);
    src.pos = 0;
    src.echoed = 0;
    return n != 0;
}

// Under -v each line read from a file is written to standard error when its
// first character is read, just before the command on it runs.
void echo_line(input_source& src) {
    const char* begin = src.data.data() + src.pos;
    const std::size_t left = src.data.size() - src.pos;
    const void* newline = std::memchr(begin, '\n', left);
    const std::size_t length =
        newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - begin) + 1 : left;
    std::fwrite(begin, 1, length, stderr);
    std::fflush(stderr);
    src.echoed = src.pos + length;
}

int next_buffered_char(input_source& src) {
    if (src.pos >= src.echoed && g.options[OPT_VERBOSE])
        echo_line(src);
    return static_cast<unsigned char>(src.data[src.pos++]);
}

} // namespace

int read_input_char() {
    input_source& src = top();
    if (src.unread_count > 0)
        return src.unread[--src.unread_count];
    while (!src.pushes.empty()) {
        pushed_string& p = src.pushes.back();
        if (p.pos < p.text.size())
            return static_cast<unsigned char>(p.text[p.pos++]);
        if (p.alias) {
            const bool blank_end =
                !p.text.empty() && (p.text.back() == ' ' || p.text.back() == '\t');
            // A text ending in a backslash goes on into the input after it
            // (a line continuation).
            const bool backslash_end = !p.text.empty() && p.text.back() == '\\';
            alias_record* alias = p.alias;
            const bool report = !blank_end && !backslash_end && p.pos == p.text.size();
            p.pos = p.text.size() + 1;
            if (report)
                return INPUT_ALIAS_END;
            if (blank_end)
                st().alias_blank_ended = true;
            alias_text_done(alias);
        }
        const pushed_string done = std::move(src.pushes.back());
        src.pushes.pop_back();
        for (int i = 0; i < done.saved_unread_count; ++i)
            src.unread[src.unread_count++] = done.saved_unread[i];
        if (src.unread_count > 0)
            return src.unread[--src.unread_count];
    }
    if (src.pos < src.data.size())
        return src.fd < 0 ? static_cast<unsigned char>(src.data[src.pos++])
                          : next_buffered_char(src);
    if (src.fd < 0 || src.at_end)
        return INPUT_END;
    for (;;) {
        if (!refill(src)) {
            src.at_end = true;
            return INPUT_END;
        }
        if (!src.data.empty())
            return next_buffered_char(src);
    }
}

int read_input_char_join_lines() {
    for (;;) {
        const int c = read_input_char();
        if (c != '\\')
            return c;
        const int next = read_input_char();
        if (next != '\n') {
            unread_input_char(next);
            return c;
        }
        count_input_line();
    }
}

void unread_input_char(int c) {
    input_source& src = top();
    if (src.unread_count < 2)
        src.unread[src.unread_count++] = c;
}

void push_input_string(std::string text) {
    auto src = std::make_unique<input_source>();
    src->data = std::move(text);
    src->line = st().stack.empty() ? 1 : top().line;
    st().stack.push_back(std::move(src));
}

void push_input_fd(int fd) {
    auto src = std::make_unique<input_source>();
    src->fd = fd;
    st().stack.push_back(std::move(src));
}

int push_input_file(const char* path, unsigned flags) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (flags & INPUT_MISSING_OK)
            return -1;
        const int saved = errno;
        g.exit_status = 127;
        print_error("can't open '%s': %s", path, std::strerror(saved));
        flush_all();
        raise_exception(EXCEPTION_ERROR);
    }
    fd = move_to_private_fd(fd);
    if (!(flags & INPUT_PUSH) && !st().stack.empty() && top().fd >= 0 && st().stack.size() == 1) {
        input_source& src = top();
        if (src.fd > 0)
            close(src.fd);
        src = input_source{};
        src.fd = fd;
        return fd;
    }
    push_input_fd(fd);
    return fd;
}

void push_alias_text(alias_record* alias) {
    alias->in_use = true;
    input_source& src = top();
    pushed_string pushed{alias->value, 0, alias};
    // A character the lexer gave back (the newline after the alias name)
    // comes after the alias text, not before it.
    for (int i = 0; i < src.unread_count; ++i)
        pushed.saved_unread[i] = src.unread[i];
    pushed.saved_unread_count = src.unread_count;
    src.unread_count = 0;
    src.pushes.push_back(std::move(pushed));
}

void pop_input_source() {
    input_state& s = st();
    if (s.stack.empty())
        return;
    input_source& src = *s.stack.back();
    for (pushed_string& p : src.pushes)
        if (p.alias && p.alias->in_use)
            alias_text_done(p.alias);
    if (src.fd > 0)
        close(src.fd);
    s.stack.pop_back();
}

std::size_t input_depth() {
    return st().stack.size();
}

void pop_input_sources_to(std::size_t depth) {
    while (st().stack.size() > depth)
        pop_input_source();
}

void drop_input_sources_in_child() {
    input_state& s = st();
    for (auto& src : s.stack)
        if (src->fd > 2) {
            close(src->fd);
            src->fd = -1;
        }
    // The line editor stays, unused, for the history it holds ("history | tail").
}

int input_line() {
    return top().line;
}

void count_input_line() {
    ++top().line;
    if (st().next_prompt != PROMPT_NONE)
        st().next_prompt = PROMPT_SECONDARY;
}

bool input_uses_fd(int fd) {
    for (auto& src : st().stack)
        if (src->fd == fd && fd >= 0)
            return true;
    return false;
}

void move_input_fd(int from, int to) {
    for (auto& src : st().stack)
        if (src->fd == from)
            src->fd = to;
}

void set_next_prompt(prompt_kind kind) {
    st().next_prompt = kind;
}

void enable_line_editor() {
    input_state& s = st();
    if (s.editor)
        return;
    s.editor = new_line_editor_context(LINE_EDITOR_HISTORY | LINE_EDITOR_COMPLETION |
                                       LINE_EDITOR_USER_NAMES | LINE_EDITOR_PATH_IN_CONTEXT);
    s.editor->name_enumerator = builtin_name_at;
}

line_editor_context* shell_line_editor() {
    return st().editor.get();
}

void discard_input_line() {
    input_source& src = top();
    src.unread_count = 0;
    for (pushed_string& p : src.pushes)
        if (p.alias && p.alias->in_use)
            alias_text_done(p.alias);
    src.pushes.clear();
    if (src.fd == 0)
        src.data.clear();
    src.pos = src.data.size();
    src.at_end = false;
}

bool take_alias_blank_end() {
    const bool ended = st().alias_blank_ended;
    st().alias_blank_ended = false;
    return ended;
}

bool input_had_read_error() {
    return st().had_read_error;
}

bool input_at_end() {
    input_source& src = top();
    if (src.fd >= 0 || src.unread_count > 0)
        return false;
    for (const pushed_string& p : src.pushes)
        if (p.pos < p.text.size())
            return false;
    for (std::size_t i = src.pos; i < src.data.size(); ++i)
        if (src.data[i] != ' ' && src.data[i] != '\t' && src.data[i] != '\n')
            return false;
    return true;
}

} // namespace ash
