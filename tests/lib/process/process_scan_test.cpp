// The process scanner in a pid namespace of its own: the test is pid 1 and
// the processes it forks are the only others.

#include "lib/process/process_scan.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/lib/forked_child.h"

namespace {

// A child that names itself and waits to be killed; the parent goes on once
// the name is set.
pid_t start_named_child(const char* name, int nice_value = 0) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_NAME, name);
        if (nice_value)
            setpriority(PRIO_PROCESS, 0, nice_value);
        (void)!write(ready[1], "r", 1);
        for (;;)
            pause();
    }
    char byte;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    close(ready[1]);
    return child;
}

void stop_child(pid_t child) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// The snapshot fields of one pid, copied out of a whole scan.
struct found_process {
    bool found = false;
    process_snapshot copy{};
};

found_process find_process(pid_t pid, std::uint32_t flags) {
    found_process result;
    process_snapshot* snapshot = nullptr;
    while ((snapshot = scan_next_process(snapshot, flags))) {
        if (snapshot->pid == static_cast<std::uint32_t>(pid)) {
            result.found = true;
            result.copy.command_line = snapshot->command_line;
            result.copy.command_line_length = snapshot->command_line_length;
            result.copy.ppid = snapshot->ppid;
            result.copy.sid = snapshot->sid;
            result.copy.vsz = snapshot->vsz;
            result.copy.tty_major = snapshot->tty_major;
            result.copy.tty_minor = snapshot->tty_minor;
            std::memcpy(result.copy.state, snapshot->state, sizeof snapshot->state);
            std::memcpy(result.copy.command_name, snapshot->command_name,
                        sizeof snapshot->command_name);
        }
    }
    return result;
}

TEST(process_scan_test, finds_every_process_of_the_namespace_with_its_fields) {
    run_isolated(
        [] {
            const pid_t odd = start_named_child("a) b");
            const pid_t nice = start_named_child("nice", 10);
            const pid_t zombie = fork();
            if (zombie == 0)
                _exit(0);
            siginfo_t info;
            waitid(P_PID, zombie, &info, WEXITED | WNOWAIT);

            std::vector<std::uint32_t> pids;
            process_snapshot* snapshot = nullptr;
            while ((snapshot = scan_next_process(snapshot, PSCAN_PID)))
                pids.push_back(snapshot->pid);
            EXPECT_EQ(pids, (std::vector<std::uint32_t>{1, static_cast<std::uint32_t>(odd),
                                                        static_cast<std::uint32_t>(nice),
                                                        static_cast<std::uint32_t>(zombie)}));

            const std::uint32_t stat_flags = PSCAN_COMM | PSCAN_STATE | PSCAN_PPID | PSCAN_VSZ;
            const found_process named = find_process(odd, stat_flags);
            EXPECT_STREQ(named.copy.command_name, "a) b");
            EXPECT_EQ(named.copy.ppid, 1u);
            // A test run under nice sees its children niced too.
            const bool niced = getpriority(PRIO_PROCESS, 0) > 0;
            EXPECT_STREQ(named.copy.state, niced ? "SN " : "S  ");
            EXPECT_GT(named.copy.vsz, 0u);
            EXPECT_STREQ(find_process(nice, stat_flags).copy.state, "SN ");
            const found_process dead = find_process(zombie, stat_flags);
            EXPECT_EQ(dead.copy.vsz, 0u);
            EXPECT_STREQ(dead.copy.state, niced ? "ZN " : "Z  ") << "a zombie never gets W";

            stop_child(odd);
            stop_child(nice);
            waitpid(zombie, nullptr, 0);
        },
        true);
}

void* park(void*) {
    for (;;)
        pause();
}

TEST(process_scan_test, lists_threads_with_their_leader) {
    run_isolated(
        [] {
            int ready[2];
            ASSERT_EQ(pipe(ready), 0);
            const pid_t child = fork();
            if (child == 0) {
                pthread_t threads[2];
                for (pthread_t& thread : threads)
                    pthread_create(&thread, nullptr, park, nullptr);
                (void)!write(ready[1], "r", 1);
                park(nullptr);
            }
            char byte;
            ASSERT_EQ(read(ready[0], &byte, 1), 1);
            int tasks = 0;
            bool leader_seen = false;
            process_snapshot* snapshot = nullptr;
            while ((snapshot = scan_next_process(snapshot, PSCAN_TASKS | PSCAN_COMM))) {
                if (snapshot->leader_pid != static_cast<std::uint32_t>(child))
                    continue;
                ++tasks;
                leader_seen |= snapshot->pid == snapshot->leader_pid;
            }
            EXPECT_EQ(tasks, 3);
            EXPECT_TRUE(leader_seen);
            stop_child(child);
        },
        true);
}

TEST(process_scan_test, command_line_forms_and_the_terminal) {
    run_isolated(
        [] {
            const int master = posix_openpt(O_RDWR | O_NOCTTY);
            ASSERT_GE(master, 0);
            ASSERT_EQ(grantpt(master), 0);
            ASSERT_EQ(unlockpt(master), 0);
            const std::string terminal = ptsname(master);
            int ready[2];
            ASSERT_EQ(pipe(ready), 0);
            const pid_t child = fork();
            if (child == 0) {
                setsid();
                const int slave = open(terminal.c_str(), O_RDWR);
                (void)slave;
                dup2(ready[1], 3);
                execl("/bin/sh", "-sh", "-c", "echo r >&3; exec sleep 1000", nullptr);
                _exit(127);
            }
            close(ready[1]);
            char byte;
            ASSERT_EQ(read(ready[0], &byte, 1), 1);
            // wait until the shell has become sleep, its arguments in place
            found_process found;
            do
                found = find_process(child, PSCAN_COMM | PSCAN_ARGVN | PSCAN_TTY);
            while (std::strcmp(found.copy.command_name, "sleep") != 0 ||
                   found.copy.command_line_length == 0);

            EXPECT_EQ(found.copy.command_line, std::string("sleep\0"
                                                           "1000\0",
                                                           11));
            EXPECT_EQ(found.copy.command_line_length, 11u);
            struct stat node;
            ASSERT_EQ(stat(terminal.c_str(), &node), 0);
            EXPECT_EQ(found.copy.tty_major, major(node.st_rdev));
            EXPECT_EQ(found.copy.tty_minor, minor(node.st_rdev));
            const found_process first = find_process(child, PSCAN_ARGV0 | PSCAN_ARGVN);
            EXPECT_EQ(first.copy.command_line_length, 11u) << "the whole form wins";
            const found_process only_first = find_process(child, PSCAN_ARGV0);
            EXPECT_EQ(only_first.copy.command_line, "sleep");
            EXPECT_EQ(only_first.copy.command_line_length, 0u);

            char line[64];
            format_process_command_line(line, child, "sleep");
            EXPECT_STREQ(line, "sleep 1000");
            format_process_command_line(line, child, "myscript");
            EXPECT_STREQ(line, "{myscript} sleep 1000");
            char small[8];
            format_process_command_line(small, child, "myscript");
            EXPECT_STREQ(small, "{myscri");
            format_process_command_line(line, child, nullptr);
            EXPECT_STREQ(line, "sleep 1000");
            stop_child(child);
            format_process_command_line(line, child, "kworker/0:1");
            EXPECT_STREQ(line, "[kworker/0:1]");
            format_process_command_line(line, child, nullptr);
            EXPECT_STREQ(line, "[?]");
        },
        true);
}

TEST(process_scan_test, a_login_shell_name_needs_no_prefix) {
    run_isolated(
        [] {
            int ready[2], input[2];
            ASSERT_EQ(pipe(ready), 0);
            ASSERT_EQ(pipe(input), 0);
            const pid_t child = fork();
            if (child == 0) {
                dup2(ready[1], 3);
                dup2(input[0], 0);
                execl("/bin/sh", "-sh", "-c", "echo r >&3; read x", nullptr);
                _exit(127);
            }
            close(ready[1]);
            char byte;
            ASSERT_EQ(read(ready[0], &byte, 1), 1);
            char line[64];
            format_process_command_line(line, child, "sh");
            EXPECT_STREQ(line, "-sh -c echo r >&3; read x");
            stop_child(child);
        },
        true);
}

TEST(process_scan_test, memory_maps_of_this_process) {
    memory_map_totals totals;
    struct mapping_log {
        int count = 0;
        std::uint64_t sizes = 0;
        bool anonymous_named = false;
        bool stack_seen = false;
    } log;
    auto note = [](const memory_map_totals& mapping, void* data) {
        auto* seen = static_cast<mapping_log*>(data);
        ++seen->count;
        seen->sizes += mapping.mapping_size;
        seen->anonymous_named |= mapping.name == "  [ anon ]";
        seen->stack_seen |= mapping.name == "[stack]";
    };
    ASSERT_EQ(read_memory_maps(getpid(), totals, note, &log), 0);
    EXPECT_GT(log.count, 3);
    EXPECT_EQ(log.sizes, totals.mapping_size);
    EXPECT_TRUE(log.stack_seen);
    EXPECT_TRUE(log.anonymous_named);
    EXPECT_GT(totals.stack, 0u);
    EXPECT_GT(totals.mapped_rw + totals.mapped_ro, 0u);
    EXPECT_GT(totals.pss, 0u);
    memory_map_totals plain;
    ASSERT_EQ(read_memory_maps(getpid(), plain, nullptr, nullptr), 0);
    EXPECT_EQ(plain.pss, 0u) << "Pss only with a callback";
    EXPECT_EQ(read_memory_maps(-1, plain, nullptr, nullptr), 1);
}

TEST(process_scan_test, small_helpers) {
    const char* cursor = "1f 42\n";
    EXPECT_EQ(scan_hex_field(cursor), 0x1fu);
    EXPECT_EQ(scan_decimal_field(cursor), 42u);
    EXPECT_STREQ(cursor, "");
    pid_t pids[] = {3, 5, 7, 0, 9};
    reverse_pid_array(pids);
    EXPECT_EQ(std::vector<pid_t>(pids, pids + 5), (std::vector<pid_t>{7, 5, 3, 0, 9}));
}

} // namespace
