/*
 * Checks a parser of mode texts against the chmod command found on the machine, and a formatter of
 * modes against fixed strings. Each table row goes two ways: parse_mode_text works out the new
 * mode from a number, while a spawned chmod changes a scratch file or directory, and the
 * permission bits must agree. Both sides run under one umask, set for the process and inherited by
 * the child.
 */
#include "lib/files/permissions.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// A clause that names no class, such as "+x", leaves out the bits in the umask: on 0600 it gives
// 0711, as 022 masks no execute bit.
constexpr mode_t DEFAULT_UMASK = 022;

struct mode_case {
    const char* text;
    mode_t before;
    bool directory;
};

// The mode the machine's chmod gives a fresh file or directory.
mode_t peer_chmod(const mode_case& c) {
    char directory[] = "/tmp/permissions-test-XXXXXX";
    EXPECT_NE(mkdtemp(directory), nullptr);
    const std::string target = std::string(directory) + "/target";
    if (c.directory)
        EXPECT_EQ(mkdir(target.c_str(), 0700), 0);
    else
        EXPECT_EQ(close(creat(target.c_str(), 0600)), 0);
    // A separate chmod sets the starting mode exactly, since creat and mkdir filter theirs through
    // the umask.
    EXPECT_EQ(chmod(target.c_str(), c.before), 0);
    const char* argv[] = {"chmod", c.text, target.c_str(), nullptr};
    pid_t pid;
    EXPECT_EQ(posix_spawnp(&pid, "chmod", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0) << c.text;
    struct stat info {};
    stat(target.c_str(), &info);
    if (c.directory)
        rmdir(target.c_str());
    else
        unlink(target.c_str());
    rmdir(directory);
    return info.st_mode & 07777;
}

TEST(ParseModeText, AgreesWithThePeer) {
    const mode_t saved = umask(DEFAULT_UMASK);
    const mode_case cases[] = {
        {"u+x,go-w", 0644, false}, {"=r", 0777, false},     {"g=u", 0640, false},
        {"a+X", 0644, false},      {"a+X", 0644, true},     {"a=u", 0755, false},
        {"a=rX", 0755, false},     {"a=rX", 0644, false},   {"a=rX", 0600, true},
        {"u=g", 0750, false},      {"go=u-w", 0700, false}, {"+x", 0600, false},
        {"u+s,g+s", 0755, false},  {"a-s", 06755, false},   {"o=", 0777, false},
        {"a=", 0777, false},       {"755", 0, false},       {"0640", 0777, false},
        {"ug=rw,o=r", 0, false},   {"u-x+w", 0500, false},
    };
    for (const auto& c : cases) {
        const mode_t type = c.directory ? S_IFDIR : S_IFREG;
        // The type matters for X: "a+X" leaves a plain file at 0644 but makes a directory 0755.
        const long ours = parse_mode_text(c.text, type | c.before);
        ASSERT_GE(ours, 0) << c.text;
        EXPECT_EQ(static_cast<mode_t>(ours) & 07777, peer_chmod(c))
            << c.text << " on " << std::oct << c.before;
    }
    umask(saved);
}

TEST(ParseModeText, RejectsBadTexts) {
    for (const char* text : {"10000", "u", "u+z", "ug", "x", "755x", "8", "u+r;g+w", "a+rwq"})
        EXPECT_EQ(parse_mode_text(text, S_IFREG | 0644), -1) << text;
}

TEST(ParseModeText, SkipsEmptyClausesAndKeepsTheType) {
    // From 0044, u+rw gives 0644 and g-r then gives 0604.
    EXPECT_EQ(parse_mode_text(",u+rw,,g-r,", S_IFREG | 0044), S_IFREG | 0604);
}

TEST(ParseModeText, OtherStickyChangesNothing) {
    // The sticky bit belongs to no single class, so "o+t" is accepted without effect, while "+t"
    // sets 01000.
    EXPECT_EQ(parse_mode_text("o+t", S_IFDIR | 0755), S_IFDIR | 0755);
    EXPECT_EQ(parse_mode_text("+t", S_IFDIR | 0755), S_IFDIR | 01755);
}

TEST(ModeToText, ShowsTypesAndSpecialBits) {
    EXPECT_EQ(mode_to_text(S_IFDIR | 01777), "drwxrwxrwt");
    // A capital letter marks a special bit without execute permission beneath it: 04644 shows S,
    // 06711 shows s twice.
    EXPECT_EQ(mode_to_text(S_IFREG | 04644), "-rwSr--r--");
    EXPECT_EQ(mode_to_text(S_IFREG | 06711), "-rws--s--x");
    EXPECT_EQ(mode_to_text(S_IFDIR | 01770), "drwxrwx--T");
    EXPECT_EQ(mode_to_text(S_IFLNK | 0777), "lrwxrwxrwx");
    EXPECT_EQ(mode_to_text(S_IFCHR | 0620), "crw--w----");
    EXPECT_EQ(mode_to_text(S_IFBLK | 0660), "brw-rw----");
    EXPECT_EQ(mode_to_text(S_IFIFO | 0644), "prw-r--r--");
    EXPECT_EQ(mode_to_text(S_IFSOCK | 0755), "srwxr-xr-x");
    EXPECT_EQ(mode_to_text(0), "?---------");
}

} // namespace
