#include "lib/system_query.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

TEST(VolumeSize, TooSmallLeavesTheImageUntouched) {
    char path[] = "/tmp/image-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    EXPECT_EXIT(volume_size_or_die(fd, "8", 1024, true), testing::ExitedWithCode(1),
                "image is too small");
    struct stat info {};
    fstat(fd, &info);
    EXPECT_EQ(info.st_size, 0);

    EXPECT_EQ(volume_size_or_die(fd, "16", 1024, true), 16384u);
    fstat(fd, &info);
    EXPECT_EQ(info.st_size, 16384);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
    EXPECT_EQ(volume_size_or_die(fd, nullptr, 1, false), 16384u);
    EXPECT_EXIT(volume_size_or_die(fd, "9223372036854775807", 2, false), testing::ExitedWithCode(1),
                "image size is too big");
    close(fd);
    unlink(path);
}

TEST(Capabilities, NamesAndNumbers) {
    EXPECT_EQ(capability_number_or_die("Sys_Admin"), 21u);
    EXPECT_EQ(capability_number_or_die("cap_37"), 37u);
    EXPECT_EQ(capability_number_or_die("chown"), 0u);
    for (const char* text : {"cap_38", "foo", "CAP_SYS_ADMIN", "cap_"})
        EXPECT_EXIT(capability_number_or_die(text), testing::ExitedWithCode(1),
                    "unknown capability")
            << text;
    testing::internal::CaptureStdout();
    print_capability_name("+", 21);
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
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

TEST(FstypeList, PlainAndInvertedLists) {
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

TEST(SystemQueries, CpuCountUbiAndUuid) {
    EXPECT_EQ(count_cpus_in_proc_stat(), static_cast<unsigned>(sysconf(_SC_NPROCESSORS_CONF)));
    EXPECT_EQ(ubi_device_number_or_die("/dev/ubi3"), 3u);
    EXPECT_EXIT(ubi_device_number_or_die("/dev/ubi3_0"), testing::ExitedWithCode(1),
                "not an UBI device: '/dev/ubi3_0'");
    std::uint8_t uuid[16];
    make_random_uuid_bytes(uuid);
    EXPECT_EQ(uuid[6] >> 4, 4);
    EXPECT_EQ(uuid[8] >> 6, 2);
    EXPECT_EQ(block_device_path_of("/proc/self"), std::nullopt);
}
