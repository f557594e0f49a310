// lpd: receive one print job over the line-printer protocol on standard
// input and output, spool it and hand it to a print program.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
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

// The protocol's command codes: a job for a queue, and in it a control or a
// data file.
constexpr unsigned char RECEIVE_JOB = 2;
constexpr unsigned char RECEIVE_CONTROL_FILE = 2;
constexpr unsigned char RECEIVE_DATA_FILE = 3;

// A spooled file is unreadable until it is whole.
constexpr mode_t PARTIAL_FILE_MODE = 0200;
constexpr mode_t COMPLETE_FILE_MODE = 0600;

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

// The first command names the queue; none, after saying why, when it is not
// a job for a queue with a name.
std::optional<std::string> read_queue_name() {
    std::string line;
    if (!read_line(line))
        return std::nullopt;
    if (line.empty() || static_cast<unsigned char>(line[0]) != RECEIVE_JOB) {
        std::printf("Command %02x %s\n", line.empty() ? 0 : static_cast<unsigned char>(line[0]),
                    "is not supported");
        std::fflush(stdout);
        return std::nullopt;
    }
    std::string queue = cleaned(line.substr(1));
    if (queue.empty())
        return std::nullopt;
    return queue;
}

// The header of a file of the job: the code, the length and the name.
struct file_header {
    int kind = CONTROL;
    long length = 0;
    std::string name;
};

// False, after saying what is wrong, for a header that is not one.
bool parse_file_header(const std::string& line, const job_files& job, file_header& header) {
    const unsigned char code = static_cast<unsigned char>(line.empty() ? 0 : line[0]);
    if (code != RECEIVE_CONTROL_FILE && code != RECEIVE_DATA_FILE) {
        std::printf("Command %02x %s\n", code, "is not supported");
        return false;
    }
    header.kind = code == RECEIVE_CONTROL_FILE ? CONTROL : DATA;
    if (!job.names[header.kind].empty()) {
        std::puts("Duplicated subcommand");
        return false;
    }
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos) {
        std::puts("No or bad filename");
        return false;
    }
    char* end = nullptr;
    const std::string length_text = line.substr(1, blank - 1);
    errno = 0;
    header.length = std::strtol(length_text.c_str(), &end, 10);
    if (length_text.empty() || *end || errno || header.length < 0) {
        std::puts("Bad length");
        return false;
    }
    if (header.kind == CONTROL && header.length > MAX_CONTROL_FILE) {
        std::puts("File is too big");
        return false;
    }
    header.name = cleaned(line.substr(blank + 1));
    return true;
}

// Where the file goes: a new file in the queue's directory, or the data to
// the queue itself (a device), or nowhere. False, after saying so, when the
// new file cannot be made.
bool open_destination(job_files& job, const file_header& header, const std::string& queue,
                      unique_fd& out) {
    if (job.spooling) {
        if (header.name.empty()) {
            std::puts("No or bad filename");
            return false;
        }
        out = open_path_mode_or_warn(header.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC,
                                     PARTIAL_FILE_MODE);
        if (!out)
            return false;
        job.partial = header.name;
    } else if (header.kind == DATA) {
        out.reset(open(queue.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        if (!out)
            fatal_errno("can't open '%s'", queue.c_str());
    }
    return true;
}

// Takes one file of the job whose header is line; false when the job fails.
bool receive_file(job_files& job, const std::string& line, const std::string& queue) {
    file_header header;
    unique_fd out;
    if (!parse_file_header(line, job, header) || !open_destination(job, header, queue, out))
        return false;
    acknowledge();
    const long copied = copy_bytes(out ? out.get() : -1, header.length, nullptr);
    if (copied != header.length) {
        std::printf("Expected %ld but got %ld bytes\n", header.length, copied);
        return false;
    }
    char final_byte = 1;
    if (read_retry(STDIN_FILENO, &final_byte, 1) != 1 || final_byte != 0)
        return false;
    if (job.spooling)
        fchmod(out.get(), COMPLETE_FILE_MODE);
    job.names[header.kind] = header.name;
    job.partial.clear();
    acknowledge();
    return true;
}

} // namespace

int lpd_entry(int, char** argv) {
    dup2(STDOUT_FILENO, STDERR_FILENO);
    if (argv[1] && chdir(argv[1]) != 0)
        fatal_errno("can't change directory to '%s'", argv[1]);
    char** program = argv[1] ? argv + 2 : argv + 1;

    const std::optional<std::string> queue = read_queue_name();
    if (!queue)
        return 1;
    job_files job;
    job.spooling = chdir(queue->c_str()) == 0;
    acknowledge();
    std::string line;
    while (read_line(line)) {
        if (!receive_file(job, line, *queue))
            return fail_job(job);
    }
    if (!job.spooling || !*program)
        return 0;
    if (job.names[CONTROL].empty() || job.names[DATA].empty()) {
        job.remove_all();
        return 1;
    }
    run_print_program(job, program);
}
