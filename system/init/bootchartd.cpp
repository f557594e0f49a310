// bootchartd: sample /proc while the system boots, and pack the samples for
// a boot-chart renderer.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/devices/system_query.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"
#include "lib/process/process_scan.h"
#include "lib/process/signals.h"
#include "lib/process/spawn.h"
#include "lib/text/config_tokenizer.h"

// Forks a logger that copies process, CPU and disk counters from /proc into log files at a fixed
// period, then packs them into a tar archive. The parent reads the configuration and waits until
// the logger has its signal handlers in place. After that it returns, runs a given program, or, as
// process 1, replaces itself with the real init. The logger ends when its sample count runs out or
// a signal arrives; SIGUSR1 is how the stop word and a finished program end it. Packing needs the
// logs closed and accounting switched off first.
KORVANE_COMMAND("bootchartd", bootchartd_entry, sbin, drop,
                "start [PROG ARGS]|stop|init\n"
                "\n"
                "Create /var/log/bootlog.tgz with boot chart data\n"
                "\n"
                "start: start background logging; with PROG, run PROG, then kill logging "
                "with USR1\n"
                "stop: send USR1 to all bootchartd processes\n"
                "init: start background logging; stop when getty/xdm is seen (for init scripts)\n"
                "Under PID 1: as init, then exec $bootchart_init, /init, /sbin/init");

namespace {

constexpr long DEFAULT_PERIOD_US = 200000;
constexpr long BUDGET_US = 60000000;
// Further logging time once a login program shows up: with the default period, 2000000 / 200000 =
// 10 more samples.
constexpr long LOGIN_SEEN_BUDGET_US = 2000000;
constexpr long MICROSECONDS_PER_SECOND = 1000000;
constexpr std::size_t STAT_LINE_LIMIT = 4094;
constexpr const char* LOCAL_CONFIG = "bootchartd.conf";
constexpr const char* SYSTEM_CONFIG = "/etc/bootchartd.conf";

struct bootchart_config {
    long period_us = DEFAULT_PERIOD_US;
    bool process_accounting = false;
};

// Tries the working directory first, then /etc; with neither file the defaults stand. Must run
// before the logger changes directory, since the first path is relative.
bootchart_config read_config() {
    bootchart_config config;
    auto tokenizer = config_tokenizer_open_with(LOCAL_CONFIG, open_stream_read);
    if (!tokenizer)
        tokenizer = config_tokenizer_open_with(SYSTEM_CONFIG, open_stream_read);
    if (!tokenizer)
        return config;
    char* tokens[2];
    const std::uint32_t flags = config_token_counts(1, 2) | CONFIG_NORMAL;
    while (config_tokenizer_read(tokenizer.get(), tokens, flags, "#=") > 0) {
        if (!tokens[1])
            continue;
        if (std::strcmp(tokens[0], "SAMPLE_PERIOD") == 0) {
            // A period beyond the whole budget takes no sample at all.
            const double seconds = std::strtod(tokens[1], nullptr);
            const double microseconds = seconds * MICROSECONDS_PER_SECOND;
            // The negated comparison also catches NaN, so zero, negative or unparsable text
            // becomes 1 and the later divisions by the period never see zero. For example, "0.5"
            // gives 500000.
            config.period_us = !(microseconds >= 1)       ? 1
                               : microseconds > BUDGET_US ? BUDGET_US + 1
                                                          : static_cast<long>(microseconds);
        } else if (std::strcmp(tokens[0], "PROCESS_ACCOUNTING") == 0) {
            config.process_accounting =
                std::strcmp(tokens[1], "on") == 0 || std::strcmp(tokens[1], "yes") == 0;
        }
    }
    return config;
}

// The uptime in hundredths of a second, as a line; empty when unreadable.
std::string uptime_line() {
    char text[SMALL_FILE_BUFFER_SIZE];
    if (read_small_file("/proc/uptime", text) <= 0)
        return "";
    const char* dot = std::strchr(text, '.');
    const char* blank = std::strchr(text, ' ');
    // The dot must belong to the first number, the uptime, not to the idle time after the blank.
    if (!dot || (blank && blank < dot))
        return "";
    std::string line(static_cast<const char*>(text), dot);
    // Dropping the dot turns seconds into hundredths: "12.34 56.78" becomes "1234".
    for (const char* c = dot + 1; *c >= '0' && *c <= '9'; ++c)
        line += *c;
    return line + "\n";
}

void append_file(FILE* out, const char* path) {
    if (const auto text = read_file_alloc(path))
        std::fwrite(text->data(), 1, text->size(), out);
}

// The display managers must match exactly, while getty matches anywhere in the name, so agetty and
// mingetty count too.
bool is_login_program(const char* command) {
    return std::strcmp(command, "gdm") == 0 || std::strcmp(command, "kdm") == 0 ||
           std::strcmp(command, "xdm") == 0 || std::strstr(command, "getty");
}

// One sample of every process; true when a login program was seen.
bool sample_processes(FILE* out) {
    bool login_seen = false;
    const unique_dir proc(opendir("/proc"));
    while (proc) {
        const dirent* entry = readdir(proc.get());
        if (!entry)
            break;
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        const std::string path = std::string("/proc/") + entry->d_name + "/stat";
        char line[STAT_LINE_LIMIT + 1];
        const ssize_t got = read_file_into_buffer(path.c_str(), line, STAT_LINE_LIMIT);
        // A process may end between the directory read and this one; it is then left out of the
        // sample.
        if (got <= 0)
            continue;
        line[got] = '\0';
        if (char* newline = std::strchr(line, '\n'))
            newline[1] = '\0';
        std::fputs(line, out);
        const char* open_paren = std::strchr(line, '(');
        // Searching from the end copes with a name that itself holds a parenthesis: "7 (a) b) S"
        // yields "a) b".
        const char* close_paren = std::strrchr(line, ')');
        if (open_paren && close_paren && close_paren > open_paren) {
            const std::string command(open_paren + 1, close_paren);
            // The scan goes on after a match, because the remaining processes still belong in the
            // sample.
            login_seen = login_seen || is_login_program(command.c_str());
        }
    }
    return login_seen;
}

void write_header(const char* profiled) {
    FILE* header = std::fopen("header", "we");
    if (!header)
        return;
    if (profiled)
        std::fprintf(header, "profile.process = %s\n", profiled);
    std::fputs("version = 0.8\n", header);
    utsname names{};
    uname(&names);
    const std::time_t now = std::time(nullptr);
    char date[128];
    std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Z %Y", std::localtime(&now));
    std::fprintf(header, "title = Boot chart for %s (%s)\n", host_name_alloc().c_str(), date);
    std::fprintf(header, "system.uname = %s %s %s %s\n", names.sysname, names.release,
                 names.version, names.machine);
    // No newline is written here, as the text of /proc/cmdline brings its own.
    std::fputs("system.kernel.options = ", header);
    append_file(header, "/proc/cmdline");
    std::fclose(header);
}

// The working directory: a new one below /tmp, or a detached tmpfs.
bool enter_working_directory(std::string& made) {
    // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char directory[] = "/tmp/bootchart.XXXXXX";
    if (mkdtemp(directory) && chdir(directory) == 0) {
        made = directory;
        return true;
    }
    for (const char* place : {"/mnt", "/tmp", "/boot", "/proc"}) {
        if (mount("none", place, "tmpfs", MS_SILENT, "size=16m") != 0)
            continue;
        // The detached mount vanishes from the tree but lives on while a process has it as working
        // directory, so it needs no cleanup. That is why made stays empty on this path.
        if (chdir(place) != 0 || umount2(place, MNT_DETACH) != 0)
            fatal_errno("can't %smount tmpfs", "un");
        return false;
    }
    fatal_errno("can't %smount tmpfs", "");
}

[[noreturn]] void run_logger(const bootchart_config& config, const char* profiled) {
    for (int number : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGTERM})
        install_interrupting_handler(number, remember_last_signal);
    // Tells the parent that the handlers are installed: it waits for this stop and then sends
    // SIGCONT. Without it, an early SIGUSR1 could kill the logger before it packs anything.
    raise(SIGSTOP);
    std::string made;
    enter_working_directory(made);
    FILE* stat_log = std::fopen("proc_stat.log", "we");
    FILE* disk_log = std::fopen("proc_diskstats.log", "we");
    FILE* ps_log = std::fopen("proc_ps.log", "we");
    if (!stat_log || !disk_log || !ps_log)
        fatal_errno("can't open sample files");
    if (config.process_accounting) {
        // acct needs an existing file, so an empty one is created first.
        close(open("kernel_pacct", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        acct("kernel_pacct");
    }
    // The budget is counted in periods, not measured: 60000000 / 200000 gives 300 samples, and the
    // time spent sampling comes on top.
    long samples = BUDGET_US / config.period_us;
    while (samples-- > 0 && !last_signal_received) {
        const std::string uptime = uptime_line();
        // A round without a readable uptime writes nothing but still uses up one of the samples.
        if (!uptime.empty()) {
            for (FILE* log : {stat_log, disk_log, ps_log})
                std::fputs(uptime.c_str(), log);
            append_file(stat_log, "/proc/stat");
            append_file(disk_log, "/proc/diskstats");
            const bool login_seen = sample_processes(ps_log);
            for (FILE* log : {stat_log, disk_log, ps_log}) {
                // The blank line ends the sample, and the flush puts it in the files before the
                // sleep.
                std::fputc('\n', log);
                std::fflush(log);
            }
            // The remaining count is only ever lowered, so login programs seen again in later
            // samples do not extend the run.
            const long login_budget = LOGIN_SEEN_BUDGET_US / config.period_us;
            // Under process 1: started by the kernel, or left there by the
            // command that started it, which has ended by now.
            if (login_seen && getppid() == 1 && samples > login_budget)
                samples = login_budget;
        }
        const timespec period{config.period_us / MICROSECONDS_PER_SECOND,
                              config.period_us % MICROSECONDS_PER_SECOND * 1000};
        // A caught signal cuts this sleep short, so the loop ends without waiting out the period.
        nanosleep(&period, nullptr);
    }
    for (FILE* log : {stat_log, disk_log, ps_log})
        std::fclose(log);
    // Stops the kernel from appending to kernel_pacct before tar reads it.
    if (config.process_accounting)
        acct(nullptr);
    write_header(profiled);
    // The shell started by system expands *.log in the working directory.
    const std::string command = std::string("tar -zcf /var/log/bootlog.tgz header ") +
                                (config.process_accounting ? "kernel_pacct" : "") + " *.log";
    if (std::system(command.c_str()) != 0)
        report_error("can't pack the samples into %s", "/var/log/bootlog.tgz");
    if (!made.empty()) {
        // rmdir needs an empty directory, so a file newly created by the logger must be added to
        // this list. Unlinking a kernel_pacct that was not created simply fails.
        for (const char* name :
             {"header", "proc_stat.log", "proc_diskstats.log", "proc_ps.log", "kernel_pacct"})
            unlink(name);
        if (chdir("/") == 0)
            rmdir(made.c_str());
    }
    _exit(0);
}

} // namespace

int bootchartd_entry(int, char** argv) {
    const char* word = argv[1];
    const bool as_init = !word;
    if (word && std::strcmp(word, "stop") == 0) {
        for (pid_t pid : pids_of_program("bootchartd")) {
            // The stop command runs under the same program name and must not signal itself.
            if (pid != getpid())
                kill(pid, SIGUSR1);
        }
        return 0;
    }
    if (word && std::strcmp(word, "start") != 0 && std::strcmp(word, "init") != 0)
        show_usage_and_exit();
    if (as_init && getpid() != 1)
        show_usage_and_exit();
    const bootchart_config config = read_config();
    char** profiled = word && std::strcmp(word, "start") == 0 && argv[2] ? argv + 2 : nullptr;
    // Output still buffered here would be copied into the child and could appear twice.
    std::fflush(nullptr);
    const pid_t logger = fork();
    if (logger < 0)
        fatal_errno("fork");
    if (logger == 0) {
        // Set in the logger alone, whose shell must find tar; the init started by the parent does
        // not inherit it.
        if (as_init && !std::getenv("PATH"))
            setenv("PATH", "/sbin:/usr/sbin:/bin:/usr/bin", 1);
        run_logger(config, profiled ? profiled[0] : nullptr);
    }
    int status = 0;
    // WUNTRACED makes this return when the logger stops itself; waiting for its end instead would
    // block both processes for good.
    waitpid(logger, &status, WUNTRACED);
    kill(logger, SIGCONT);
    if (as_init) {
        // Each execl returns only on failure, so the candidates are tried in turn. Replacing the
        // process keeps the real init as process 1.
        if (const char* init = std::getenv("bootchart_init"))
            execl(init, init, static_cast<char*>(nullptr));
        execl("/init", "init", static_cast<char*>(nullptr));
        execl("/sbin/init", "init", static_cast<char*>(nullptr));
        fatal_errno("can't execute '%s'", "/sbin/init");
    }
    if (profiled) {
        const pid_t child = fork();
        if (child < 0)
            fatal_errno("fork");
        if (child == 0)
            exec_argv_or_die(profiled);
        // This process stays alive as the logger's parent meanwhile, so unless it is process 1
        // itself, a login program does not shorten the logging.
        waitpid(child, nullptr, 0);
        kill(logger, SIGUSR1);
    }
    return 0;
}
