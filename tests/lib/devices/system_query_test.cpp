/*
 * Tests queries about the system and switches of identity, most of them against real kernel state:
 * image files, child processes, mounts, group lists and the environment. Calls that end the
 * process or change its ids, mounts or environment run in a child, so the test process keeps its
 * own state. Where a child has to be observed while it lives, a pipe tells the parent when it is
 * ready. Tests that need root skip themselves without it.
 */
#include "lib/devices/system_query.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lib/files/paths.h"
#include "tests/lib/private_files.h"

TEST(VolumeSize, TooSmallLeavesTheImageUntouched) {
    char path[] = "/tmp/image-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // 8 units of 1024 bytes are 8192, below the minimum. The call exits in a forked child, but the
    // child works on the same open file, so a change of length would show in the fstat below.
    EXPECT_EXIT(volume_size_or_die(fd, "8", 1024, true), testing::ExitedWithCode(1),
                "image is too small");
    struct stat info {};
    fstat(fd, &info);
    EXPECT_EQ(info.st_size, 0);

    // 16 * 1024 = 16384 bytes; the empty file is also extended to that size, and its offset is
    // back at 0.
    EXPECT_EQ(volume_size_or_die(fd, "16", 1024, true), 16384u);
    fstat(fd, &info);
    EXPECT_EQ(info.st_size, 16384);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
    // Without a size text the present length counts, here the 16384 left by the call above.
    EXPECT_EQ(volume_size_or_die(fd, nullptr, 1, false), 16384u);
    // The text is the largest signed 64-bit number, so doubling it cannot fit a file size.
    EXPECT_EXIT(volume_size_or_die(fd, "9223372036854775807", 2, false), testing::ExitedWithCode(1),
                "image size is too big");
    close(fd);
    unlink(path);
}

TEST(Capabilities, NamesAndNumbers) {
    EXPECT_EQ(capability_number_or_die("Sys_Admin"), 21u);
    EXPECT_EQ(capability_number_or_die("cap_37"), 37u);
    EXPECT_EQ(capability_number_or_die("chown"), 0u);
    // 37 is the last number accepted. 4294967333 is 2^32 + 37 and would pass as 37 if it were cut
    // to 32 bits. Names match in any case, but without the CAP_ prefix.
    for (const char* text : {"cap_38", "cap_4294967333", "cap_5x", "foo", "CAP_SYS_ADMIN", "cap_"})
        EXPECT_EXIT(capability_number_or_die(text), testing::ExitedWithCode(1),
                    "unknown capability")
            << text;
    testing::internal::CaptureStdout();
    print_capability_name("+", 21);
    // Printing is wider than parsing: a number without a name comes out as cap_40, which the
    // parser would refuse.
    print_capability_name("-", 40);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "+sys_admin-cap_40");
    capability_state state;
    read_capabilities_or_die(state);
    EXPECT_GE(state.words, 1u);
}

TEST(PidsOfProgram, FindsAChildByItsNameOnly) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        // The name is set before the byte is written, so once the parent has read that byte the
        // search cannot run too early.
        prctl(PR_SET_NAME, "korvane-probe");
        if (write(ready[1], "x", 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    const std::vector<pid_t> found = pids_of_program("korvane-probe");
    EXPECT_NE(std::find(found.begin(), found.end(), child), found.end());
    EXPECT_TRUE(pids_of_program("no-program-has-this-name").empty());
    // The child sleeps in pause() and would not end by itself; waitpid then reaps it.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

namespace {

// Other processes on the machine may run the same executable, so the tests ask whether the child
// is in the list and not what the whole list is.
bool holds(const std::vector<pid_t>& pids, pid_t pid) {
    return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

} // namespace

TEST(PidsOfProgram, ScriptsByTheirSecondArgumentAndExecutablesByPath) {
    char directory[] = "/tmp/pids-XXXXXX";
    ASSERT_TRUE(mkdtemp(directory));
    // The kernel cuts the command name of this script to 15 characters.
    const std::string script = std::string(directory) + "/korvane-long-script-name";
    const int fd = open(script.c_str(), O_CREAT | O_WRONLY, 0755);
    const char text[] = "#!/bin/sh\necho ready\nread line\n";
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    int input[2], output[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(pipe(output), 0);
    const pid_t child = fork();
    if (child == 0) {
        dup2(input[0], STDIN_FILENO);
        dup2(output[1], STDOUT_FILENO);
        // The child must not keep input[1]: with a writer of its own still open, its read would
        // never see the end of the input.
        for (const int end : {input[0], input[1], output[0], output[1]})
            close(end);
        execl(script.c_str(), script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(input[0]);
    close(output[1]);
    char ready[6];
    // The six bytes are "ready" and a newline. Once they arrive, the exec is done and the shell is
    // running the script, so its /proc entries are the final ones.
    ASSERT_EQ(read(output[0], ready, sizeof ready), 6);

    char executable[PATH_MAX] = {};
    // For a script this link names the interpreter, not the script. readlink adds no terminating
    // NUL; the zeroed array and the byte held back supply it.
    ASSERT_GT(readlink(("/proc/" + std::to_string(child) + "/exe").c_str(), executable,
                       sizeof executable - 1),
              0);
    EXPECT_TRUE(holds(pids_of_program("korvane-long-script-name"), child));
    // Both names start with the same 15 characters, so the command name alone cannot tell them
    // apart and the script argument has to decide.
    EXPECT_FALSE(holds(pids_of_program("korvane-long-script-other"), child));
    EXPECT_TRUE(holds(pids_of_program(executable), child));
    EXPECT_TRUE(holds(pids_of_program(base_name_of(executable)), child));
    // Without its leading slash the text is neither the full path nor the base name, so it must
    // not match.
    EXPECT_FALSE(holds(pids_of_program(executable + 1), child));

    // The end of input finishes the script's read line, so the shell exits by itself and waitpid
    // returns.
    close(input[1]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    close(output[0]);
    unlink(script.c_str());
    rmdir(directory);
}

// In a mount namespace of its own, a file system whose source is named by a
// character device node.
TEST(MountEntryForPath, DeviceNodesMatchByNumber) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace";
    char directory[] = "/tmp/mounts-XXXXXX";
    ASSERT_TRUE(mkdtemp(directory));
    const std::string mounted = directory;
    // A tmpfs does not use its source, so /dev/null can serve as one. A node with the same
    // numbers, 1:3, must find that mount under another name. A plain file finds it only when the
    // last argument is true. Exit codes 2 and 3 mean the setup failed, 1 a wrong answer.
    EXPECT_EXIT(
        {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("/dev/null", mounted.c_str(), "tmpfs", 0, "size=64k") != 0)
                _exit(2);
            const std::string node = mounted + "/same-as-null";
            const std::string file = mounted + "/file";
            if (mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0 ||
                close(open(file.c_str(), O_CREAT | O_WRONLY, 0600)) != 0)
                _exit(3);
            auto directory_of = [](const mntent* entry) {
                return entry ? std::string(entry->mnt_dir) : std::string("none");
            };
            const bool right =
                directory_of(mount_entry_for_path(node.c_str(), false)) == mounted &&
                directory_of(mount_entry_for_path(file.c_str(), true)) == mounted &&
                directory_of(mount_entry_for_path(file.c_str(), false)) == "none" &&
                directory_of(mount_entry_for_path(mounted.c_str(), false)) == mounted;
            _exit(right ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // The tmpfs existed only in the child's namespace, made private first, so here the directory
    // is still empty and unmounted.
    rmdir(directory);
}

TEST(BecomeUser, GroupsThenGidThenUid) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to change ids";
    // The account name is meant to be in no group, so just its own gid may remain and root's
    // supplementary groups must be gone. Groups and gid have to change while the process is still
    // root, as giving up the uid also gives up the right to set them.
    EXPECT_EXIT(
        {
            passwd account{};
            char name[] = "korvane-nobody-here";
            account.pw_name = name;
            account.pw_uid = 65534;
            account.pw_gid = 65533;
            become_user_or_die(account);
            gid_t groups[4];
            const bool switched = getuid() == 65534 && geteuid() == 65534 && getgid() == 65533 &&
                                  getgroups(4, groups) == 1 && groups[0] == 65533;
            _exit(switched ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The groups are those the account reader lists: comments skipped, blanks
// around fields trimmed, a gid listed twice set once.
TEST(BecomeUser, TakesTheGroupsOfTheAccountReader) {
    EXPECT_PRIVATE_RUN([] {
        // The listing for alice is 50 and 20. The group 100 has no members and comes from her
        // pw_gid, and alice2 must not count as alice, which keeps 40 out.
        write_file("/etc/group", "#old:x:30:alice\n"
                                 "users:x:100:\n"
                                 "staff : x : 50 : alice\n"
                                 "audio:x:20:bob,alice\n"
                                 "again:x:20:alice\n"
                                 "other:x:40:alice2\n");
        passwd alice{};
        alice.pw_name = const_cast<char*>("alice");
        alice.pw_uid = 1000;
        alice.pw_gid = 100;
        const child_result run = run_in_child([&] {
            become_user_or_die(alice);
            // The first getgroups call only returns the count, the second fills the list. It is
            // sorted because getgroups promises no order.
            std::vector<gid_t> groups(getgroups(0, nullptr));
            groups.resize(getgroups(static_cast<int>(groups.size()), groups.data()));
            std::sort(groups.begin(), groups.end());
            std::printf("%u %u %u %u:", getuid(), geteuid(), getgid(), getegid());
            for (const gid_t gid : groups)
                std::printf(" %u", gid);
            return 0;
        });
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "1000 1000 100 100: 20 50 100");

        // Without the right to set groups the switch is fatal.
        const child_result refused = run_in_child([&] {
            // Leaving root drops the capability that setgroups needs, so the switch fails with
            // EPERM. The 2 keeps a failed setuid apart from the expected status 1.
            if (setuid(1000) != 0)
                return 2;
            become_user_or_die(alice);
            return 0;
        });
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err,
                  std::string("korvane: can't set groups: ") + std::strerror(EPERM) + "\n");
    });
}

TEST(FstypeList, PlainAndInvertedLists) {
    // No list matches every type. An entry must match whole, so ext is not found in ext2,vfat. A
    // leading "no" turns the answer round: ext2 is listed and refused, proc is not listed and
    // accepted.
    const struct {
        const char* type;
        const char* list;
        bool matches;
    } cases[] = {
        {"ext2", nullptr, true},     {"ext2", "ext2,vfat", true},    {"vfat", "ext2,vfat", true},
        {"ext", "ext2,vfat", false}, {"ext2", "noext2,vfat", false}, {"proc", "noext2,vfat", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fstype_list_matches(c.type, c.list), c.matches)
            << c.type << " " << (c.list ? c.list : "(none)");
}

TEST(SystemQueries, CpuCountUbiAndDevicePath) {
    EXPECT_EQ(count_cpus_in_proc_stat(), static_cast<unsigned>(sysconf(_SC_NPROCESSORS_CONF)));
    EXPECT_EQ(ubi_device_number_or_die("/dev/ubi3"), 3u);
    // Text after the number is refused, so a volume name such as ubi3_0 is not taken for device 3.
    EXPECT_EXIT(ubi_device_number_or_die("/dev/ubi3_0"), testing::ExitedWithCode(1),
                "not an UBI device: '/dev/ubi3_0'");
    // procfs has no block device behind it, so there is no path to give.
    EXPECT_EQ(block_device_path_of("/proc/self"), std::nullopt);
}

// A set-uid start drops what steers shells and the loader and fixes PATH.
TEST(SetuidEnvironment, DropsTheCallersSteering) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to differ the real and effective uid";
    const child_result run = run_in_child([] {
        clearenv();
        for (const char* name : {"ENV", "BASH_ENV", "HOME", "IFS", "SHELL", "LD_PRELOAD",
                                 "LD_LIBRARY_PATH", "LD_KEEPDIR", "PATH", "TERM"})
            setenv(name, "caller", 1);
        // Both uids are 0 here, so the call must return false and leave the environment alone.
        const bool same_uid = sanitize_environment_if_setuid();
        // Real uid 1000 with effective uid 0 is what a set-uid root program sees when user 1000
        // starts it.
        if (setresuid(1000, 0, 0) != 0)
            return 2;
        const bool differing_uid = sanitize_environment_if_setuid();
        std::printf("%d %d:", same_uid, differing_uid);
        for (char** entry = environ; *entry; ++entry)
            std::printf(" %s", *entry);
        return 0;
    });
    EXPECT_EQ(run.status, 0);
    // Of the ten variables eight are gone, PATH has the fixed value and TERM alone keeps the
    // caller's.
    EXPECT_EQ(run.out, "0 1: PATH=/sbin:/usr/sbin:/bin:/usr/bin TERM=caller");
}
