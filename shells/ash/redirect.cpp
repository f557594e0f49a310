// Redirection and here-documents.

#include "shells/ash/redirect.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "shells/ash/errors.h"
#include "shells/ash/eval.h"
#include "shells/ash/expand.h"
#include "shells/ash/input.h"
#include "shells/ash/jobs.h"
#include "shells/ash/variables.h"

namespace ash {

namespace {

constexpr int FIRST_SAVE_FD = 10;
constexpr std::size_t PIPE_DIRECT_LIMIT = 4096;
constexpr mode_t CREATE_MODE = 0666;
constexpr int CLOSED = -1;

struct slot {
    int fd;
    int saved; // CLOSED: closed before, closed again on restore
};

struct redirection_state {
    std::vector<std::vector<slot>> frames;
};

constinit redirection_state* rs = nullptr;

redirection_state& state() {
    if (!rs)
        rs = new redirection_state;
    return *rs;
}

bool is_saved_copy(int fd) {
    for (auto& frame : state().frames)
        for (slot& s : frame)
            if (s.saved == fd)
                return true;
    return false;
}

[[noreturn]] void fd_error(int fd, int error) {
    raise_error("%d: %s", fd, std::strerror(error));
}

void save_fd(int fd, int new_fd) {
    if (state().frames.empty())
        return;
    std::vector<slot>& frame = state().frames.back();
    for (slot& s : frame)
        if (s.fd == fd)
            return;
    // The shell's own input files (above the standard three) move out of the
    // way; standard input is saved and restored like any other.
    if (fd > 2 && input_uses_fd(fd)) {
        const int moved = fcntl(fd, F_DUPFD_CLOEXEC, std::max(new_fd + 1, FIRST_SAVE_FD));
        if (moved < 0)
            fd_error(fd, errno);
        move_input_fd(fd, moved);
        frame.push_back({fd, CLOSED});
        return;
    }
    int copy;
    do
        copy = fcntl(fd, F_DUPFD_CLOEXEC, std::max(new_fd + 1, FIRST_SAVE_FD));
    while (copy < 0 && (errno == EINTR || errno == EBUSY));
    if (copy < 0) {
        if (errno != EBADF)
            fd_error(fd, errno);
        frame.push_back({fd, CLOSED});
        return;
    }
    frame.push_back({fd, copy});
}

// The here-document's text on the read end of a pipe.
int open_here_document(const redirection* r) {
    std::string text;
    // A quoted delimiter's document was read as quoted text, so expanding
    // it yields the text unchanged.
    if (r->document)
        text = expand_word_string(r->document, 0);
    int fds[2];
    if (pipe(fds) != 0)
        raise_error("can't create pipe: %s", std::strerror(errno));
    if (text.size() <= PIPE_DIRECT_LIMIT) {
        ssize_t unused = write(fds[1], text.data(), text.size());
        (void)unused;
    } else {
        const pid_t pid = fork_shell(nullptr, nullptr, FORK_NO_JOB);
        if (pid == 0) {
            close(fds[0]);
            std::signal(SIGINT, SIG_IGN);
            std::signal(SIGQUIT, SIG_IGN);
            std::signal(SIGHUP, SIG_IGN);
            std::signal(SIGTSTP, SIG_IGN);
            std::signal(SIGPIPE, SIG_DFL);
            std::size_t done = 0;
            while (done < text.size()) {
                const ssize_t n = write(fds[1], text.data() + done, text.size() - done);
                if (n <= 0) {
                    if (n < 0 && errno == EINTR)
                        continue;
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
            _exit(0);
        }
    }
    close(fds[1]);
    return fds[0];
}

// Reading: a missing file; writing: a missing directory on the way (a
// regular file where a directory should be counts as missing in both).
const char* open_error_text(int error, bool writing) {
    if (error == ENOENT || error == ENOTDIR)
        return writing ? "nonexistent directory" : "no such file";
    return std::strerror(error);
}

int open_for_writing(const std::string& name, redir_kind kind) {
    int flags = O_WRONLY | O_CREAT;
    if (kind == REDIR_APPEND)
        flags |= O_APPEND;
    else if (kind == REDIR_CLOBBER || !g.options[OPT_NOCLOBBER])
        flags |= O_TRUNC;
    else {
        struct stat st;
        if (stat(name.c_str(), &st) != 0) {
            return open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, CREATE_MODE);
        }
        if (S_ISREG(st.st_mode)) {
            errno = EEXIST;
            return -1;
        }
        const int fd = open(name.c_str(), O_WRONLY);
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            close(fd);
            errno = EEXIST;
            return -1;
        }
        return fd;
    }
    return open(name.c_str(), flags, CREATE_MODE);
}

// A dup target given as a word, decided at each execution (the tree stays
// as written): a number, "-" to close, or for >& a file name (as &>).
void decide_dup_word(const redirection* r, redir_kind& kind, int& new_fd, std::string& file) {
    const std::string text = expand_word_string(r->target, EXP_TILDE);
    if (text == "-") {
        new_fd = CLOSED;
    } else if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
        errno = 0;
        const long n = std::strtol(text.c_str(), nullptr, 10);
        if (errno || n > INT32_MAX)
            raise_error("syntax error: bad fd number");
        new_fd = static_cast<int>(n);
    } else if (kind == REDIR_DUP_OUT && r->fd == 1 && !text.empty()) {
        file = text;
        kind = REDIR_TO_BOTH;
    } else {
        raise_error("redir error");
    }
}

// A descriptor to duplicate must be open and none of the shell's own.
void check_dup_source(int fd, int new_fd, bool save) {
    if (new_fd >= 0 && ((new_fd > 2 && input_uses_fd(new_fd)) || is_saved_copy(new_fd) ||
                        fcntl(new_fd, F_GETFD) < 0)) {
        if (save)
            save_fd(fd, new_fd);
        fd_error(new_fd, EBADF);
    }
}

// Opens the file of a redirection (or the pipe of a here-document).
int open_redirection_file(const redirection* r, redir_kind kind, std::string& file) {
    if (kind == REDIR_HEREDOC || kind == REDIR_HEREDOC_QUOTED)
        return open_here_document(r);
    if (file.empty())
        file = expand_word_string(r->target, EXP_TILDE);
    int new_fd;
    if (kind == REDIR_FROM || kind == REDIR_FROM_TO) {
        new_fd = kind == REDIR_FROM ? open(file.c_str(), O_RDONLY)
                                    : open(file.c_str(), O_RDWR | O_CREAT, CREATE_MODE);
        if (new_fd < 0)
            raise_error("can't open %s: %s", file.c_str(), open_error_text(errno, false));
    } else {
        new_fd = open_for_writing(file, kind);
        if (new_fd < 0)
            raise_error("can't create %s: %s", file.c_str(), open_error_text(errno, true));
    }
    return new_fd;
}

// Makes fd a copy of new_fd (or closes it for CLOSED), saving what it was.
void install_fd(int fd, int new_fd, bool opened, bool save) {
    if (save)
        save_fd(fd, new_fd);
    else if (fd > 2 && input_uses_fd(fd))
        move_input_fd(fd, fcntl(fd, F_DUPFD_CLOEXEC, FIRST_SAVE_FD));
    if (new_fd == CLOSED) {
        close(fd);
        return;
    }
    if (dup2(new_fd, fd) < 0) {
        const int error = errno;
        if (opened)
            close(new_fd);
        fd_error(fd, error);
    }
    if (opened)
        close(new_fd);
}

void redirect_one(const redirection* r, bool save) {
    redir_kind kind = r->kind;
    const int fd = r->fd;
    int new_fd = r->target_fd;
    std::string file;
    const bool dup = kind == REDIR_DUP_OUT || kind == REDIR_DUP_IN;
    if (dup && r->target)
        decide_dup_word(r, kind, new_fd, file);
    const bool opened = !dup || kind == REDIR_TO_BOTH;
    if (!opened) {
        if (new_fd == fd)
            return;
        check_dup_source(fd, new_fd, save);
    } else {
        new_fd = open_redirection_file(r, kind, file);
    }
    if (opened && new_fd == fd) {
        // Opened onto fd itself: the frame closes it again.
        if (save && !state().frames.empty())
            state().frames.back().push_back({fd, CLOSED});
    } else {
        install_fd(fd, new_fd, opened, save);
    }
    // &> (or >&file): standard error follows standard output.
    if (kind == REDIR_TO_BOTH) {
        if (save)
            save_fd(2, 1);
        if (dup2(1, 2) < 0)
            fd_error(2, errno);
    }
}

} // namespace

void open_redirection_frame() {
    state().frames.emplace_back();
}

void perform_redirections(const redirection* list, bool save) {
    for (const redirection* r = list; r; r = r->next)
        redirect_one(r, save);
}

int perform_redirections_guarded(const redirection* list, bool save) {
    try {
        perform_redirections(list, save);
    } catch (shell_exception& e) {
        if (e.type != EXCEPTION_ERROR)
            throw;
        return g.exit_status ? g.exit_status : 2;
    }
    check_interrupt();
    return 0;
}

void close_redirection_frame(bool keep) {
    if (state().frames.empty())
        return;
    std::vector<slot> frame = std::move(state().frames.back());
    state().frames.pop_back();
    for (auto it = frame.rbegin(); it != frame.rend(); ++it) {
        if (keep) {
            if (it->saved >= 0)
                close(it->saved);
            continue;
        }
        if (it->saved == CLOSED) {
            close(it->fd);
        } else {
            dup2(it->saved, it->fd);
            close(it->saved);
        }
    }
}

std::size_t redirection_depth() {
    return state().frames.size();
}

void close_redirection_frames_to(std::size_t depth) {
    while (state().frames.size() > depth)
        close_redirection_frame(false);
}

void forget_redirection_frames() {
    // The saved copies are close-on-exec; the child simply never restores.
    state().frames.clear();
}

int fd_before_frames(int fd, std::size_t depth) {
    const auto& frames = state().frames;
    for (std::size_t i = depth; i < frames.size(); ++i)
        for (const slot& s : frames[i])
            if (s.fd == fd)
                return s.saved;
    return fd;
}

int trace_fd() {
    const char* value = lookup_variable("BASH_XTRACEFD");
    if (value && *value && std::strspn(value, "0123456789") == std::strlen(value))
        return std::atoi(value);
    return 2;
}

} // namespace ash
