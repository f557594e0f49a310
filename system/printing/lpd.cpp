// lpd: receive one print job over the line-printer protocol on standard
// input and output, spool it and hand it to a print program.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"
#include "lib/process/spawn.h"

KORVANE_COMMAND("lpd", lpd_entry, usr_sbin, drop,
                "SPOOLDIR [HELPER [ARGS]]\n"
                "\n"
                "SPOOLDIR must contain (symlinks to) device nodes or directories\n"
                "with names matching print queue names. In the first case, jobs are\n"
                "sent directly to the device. Otherwise each job is stored in queue\n"
                "directory and HELPER program is called. Name of file to print\n"
                "is passed in $DATAFILE variable.\n"
                "Example:\n"
                "\ttcpsvd -E 0 515 softlimit -m 999999 lpd /var/spool ./print");

namespace {

constexpr std::size_t MAX_LINE = 4096;
constexpr long MAX_CONTROL_FILE = 16384;
constexpr int CONTROL = 0;
constexpr int DATA = 1;

// Reads one line of the connection a byte at a time; false at its end.
bool read_line(std::string& line) {
    line.clear();
    char c;
    while (line.size() < MAX_LINE) {
        const ssize_t got = read_retry(STDIN_FILENO, &c, 1);
        if (got <= 0)
            return !line.empty();
        if (c == '\n')
            return true;
        line += c;
    }
    return true;
}

// Only letters, digits, '-' and '_' are kept.
std::string cleaned(const std::string& name) {
    std::string kept;
    for (char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_')
            kept += c;
    }
    return kept;
}

void acknowledge() {
    std::fflush(stdout);
    write_all(STDOUT_FILENO, "", 1);
}

struct job_files {
    std::string names[2]; // control, data: complete files
    std::string partial;  // created here and not yet complete
    bool spooling = false;

    void remove_all() {
        for (const std::string& name : names) {
            if (!name.empty())
                unlink(name.c_str());
        }
        if (!partial.empty())
            unlink(partial.c_str());
    }
};

int fail_job(job_files& job) {
    if (job.spooling)
        job.remove_all();
    std::fflush(stdout);
    return 1;
}

// Copies exactly length bytes of the connection to fd (or nowhere for -1);
// the count copied.
long copy_bytes(int fd, long length, std::string* keep) {
    char buffer[8192];
    long copied = 0;
    while (copied < length) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<long>(length - copied, sizeof buffer));
        const ssize_t got = read_retry(STDIN_FILENO, buffer, want);
        if (got <= 0)
            break;
        if (fd >= 0 && write_all(fd, buffer, static_cast<std::size_t>(got)) != got)
            break;
        if (keep)
            keep->append(buffer, static_cast<std::size_t>(got));
        copied += got;
    }
    return copied;
}

[[noreturn]] void run_print_program(job_files& job, char** program) {
    std::string control;
    {
        const unique_fd fd(open(job.names[CONTROL].c_str(), O_RDONLY | O_CLOEXEC));
        char buffer[4096];
        ssize_t got;
        while (fd && (got = read_retry(fd.get(), buffer, sizeof buffer)) > 0)
            control.append(buffer, static_cast<std::size_t>(got));
    }
    unlink(job.names[CONTROL].c_str());
    setenv("DATAFILE", job.names[DATA].c_str(), 1);
    std::size_t start = 0;
    while (start < control.size()) {
        std::size_t end = control.find('\n', start);
        if (end == std::string::npos)
            end = control.size();
        const char letter = control[start];
        if (((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z')) &&
            letter != 'l') {
            const char name[2] = {letter, '\0'};
            setenv(name, control.substr(start + 1, end - start - 1).c_str(), 1);
        }
        start = end + 1;
    }
    become_daemon(DAEMON_NO_FORK | DAEMON_DEVNULL_STDIO);
    exec_argv_or_die(program);
}

} // namespace

int lpd_entry(int, char** argv) {
    dup2(STDOUT_FILENO, STDERR_FILENO);
    if (argv[1] && chdir(argv[1]) != 0)
        fatal_errno("can't change directory to '%s'", argv[1]);
    char** program = argv[1] ? argv + 2 : argv + 1;

    std::string line;
    if (!read_line(line))
        return 1;
    if (line.empty() || line[0] != '\x02') {
        std::printf("Command %02x %s\n", line.empty() ? 0 : static_cast<unsigned char>(line[0]),
                    "is not supported");
        std::fflush(stdout);
        return 1;
    }
    const std::string queue = cleaned(line.substr(1));
    if (queue.empty())
        return 1;
    job_files job;
    job.spooling = chdir(queue.c_str()) == 0;
    acknowledge();

    while (read_line(line)) {
        const unsigned char kind_byte = static_cast<unsigned char>(line.empty() ? 0 : line[0]);
        if (kind_byte != 2 && kind_byte != 3) {
            std::printf("Command %02x %s\n", kind_byte, "is not supported");
            return fail_job(job);
        }
        const int kind = kind_byte == 2 ? CONTROL : DATA;
        if (!job.names[kind].empty()) {
            std::puts("Duplicated subcommand");
            return fail_job(job);
        }
        const std::size_t blank = line.find(' ');
        if (blank == std::string::npos) {
            std::puts("No or bad filename");
            return fail_job(job);
        }
        char* end = nullptr;
        const std::string length_text = line.substr(1, blank - 1);
        errno = 0;
        const long length = std::strtol(length_text.c_str(), &end, 10);
        if (length_text.empty() || *end || errno || length < 0) {
            std::puts("Bad length");
            return fail_job(job);
        }
        if (kind == CONTROL && length > MAX_CONTROL_FILE) {
            std::puts("File is too big");
            return fail_job(job);
        }
        const std::string name = cleaned(line.substr(blank + 1));
        unique_fd out;
        if (job.spooling) {
            if (name.empty()) {
                std::puts("No or bad filename");
                return fail_job(job);
            }
            out = open_path_mode_or_warn(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 0200);
            if (!out)
                return fail_job(job);
            job.partial = name;
        } else if (kind == DATA) {
            out.reset(open(queue.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
            if (!out)
                fatal_errno("can't open '%s'", queue.c_str());
        }
        acknowledge();
        const long copied = copy_bytes(out ? out.get() : -1, length, nullptr);
        if (copied != length) {
            std::printf("Expected %ld but got %ld bytes\n", length, copied);
            return fail_job(job);
        }
        char final_byte = 1;
        if (read_retry(STDIN_FILENO, &final_byte, 1) != 1 || final_byte != 0)
            return fail_job(job);
        if (job.spooling)
            fchmod(out.get(), 0600);
        job.names[kind] = name;
        job.partial.clear();
        acknowledge();
    }
    if (!job.spooling || !*program)
        return 0;
    if (job.names[CONTROL].empty() || job.names[DATA].empty()) {
        job.remove_all();
        return 1;
    }
    run_print_program(job, program);
}
