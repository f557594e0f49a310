/*
 * Checks update_account_file against passwd, shadow and group files that each test writes under
 * /etc inside its EXPECT_PRIVATE_RUN body. Most cases go through update_as, which picks the mode
 * from an applet name, runs the update in a child and prints its return value there, so a test
 * compares that number as text in out and the messages in err. The tests then read whole files
 * back, so a stray change to a neighbouring record fails too. They also look for the files beside
 * the target: "-" holds the old contents, and "+" holds the new ones until it is renamed into
 * place and keeps other updaters out meanwhile. The last tests fork updaters of their own, because
 * they need two at work at once.
 */
#include "lib/accounts/account_update.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include "lib/accounts/accounts.h"
#include "lib/base/messages.h"
#include "tests/lib/private_files.h"

namespace {

// Alice stands between two other records, so a change to her line shows whether the lines before
// and after it survive. The tests spell out the expected files in full, so an edit here must be
// repeated in them.
const char PASSWD_TEXT[] = "root:x:0:0:root:/root:/bin/sh\n"
                           "alice:x:1000:1000:Alice:/home/alice:/bin/sh\n"
                           "bob:x:1001:1001::/home/bob:/bin/sh\n";

// The third field is the day of the last password change. Alice's 10 is far from any present day,
// so a test can tell a day that was set from one that was left alone.
const char SHADOW_TEXT[] = "root:*:19000:0:99999:7:::\n"
                           "alice:$1$old$hash:10:0:99999:7:::\n"
                           "bob:!:10:0:99999:7:::\n";

// The member lists cover an empty one, bob between two others, bob alone, and bob after bobby,
// where a search for the bare text "bob" would hit the wrong member.
const char GROUP_TEXT[] = "root:x:0:\n"
                          "g:x:5:\n"
                          "h:x:6:alice,bob,carol\n"
                          "k:x:7:bob\n"
                          "m:x:8:bobby,bob\n";

// The mode the applets of that name use: passwords for passwd and
// chpasswd, additions for adduser and addgroup, removals for the others.
account_update mode_of(const char* applet) {
    // Only the first letter counts: "chpasswd" and "passwd" set a password, "adduser" and
    // "addgroup" add, and any other letter, such as the d of "deluser", removes.
    switch (applet[0]) {
    case 'p':
    case 'c': return account_update::set_password;
    case 'a': return account_update::add;
    default: return account_update::remove;
    }
}

// The update as the named applet, in a child so that its messages are seen.
child_result update_as(const char* applet, const char* path, const char* name, const char* text,
                       const char* member) {
    // The number travels through standard output and the 0 is merely the child's own result, so a
    // return of -1 arrives as the text "-1". The applet name is set because messages start with
    // it, as in "passwd: /etc/passwd: ...".
    return run_in_child([=] {
        current_applet_name = applet;
        std::printf("%d", update_account_file(mode_of(applet), path, name, text, member));
        return 0;
    });
}

// Whole days since the epoch in UTC, the unit of the shadow file's change day: 1641600000 seconds
// give 19000.
unsigned long today() {
    return static_cast<unsigned long>(std::time(nullptr) / 86400);
}

TEST(AccountUpdate, ChangesThePasswordField) {
    EXPECT_PRIVATE_RUN([] {
        write_file("/etc/passwd", PASSWD_TEXT);
        // An unusual owner and group, so that a replacement file which merely kept its creator's
        // ids would be noticed below.
        ASSERT_EQ(chown("/etc/passwd", 12, 34), 0);
        const child_result run = update_as("passwd", "/etc/passwd", "alice", "$5$new", nullptr);
        EXPECT_EQ(run.out, "1");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(read_file("/etc/passwd"), "root:x:0:0:root:/root:/bin/sh\n"
                                            "alice:$5$new:1000:1000:Alice:/home/alice:/bin/sh\n"
                                            "bob:x:1001:1001::/home/bob:/bin/sh\n");
        EXPECT_EQ(read_file("/etc/passwd-"), PASSWD_TEXT);
        EXPECT_FALSE(file_exists("/etc/passwd+"));
        struct stat st;
        ASSERT_EQ(stat("/etc/passwd", &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        EXPECT_EQ(st.st_uid, 12u);
        EXPECT_EQ(st.st_gid, 34u);
        // The reader sees the new file.
        ASSERT_NE(find_passwd_by_name("alice"), nullptr);
        EXPECT_STREQ(find_passwd_by_name("alice")->pw_passwd, "$5$new");
    });
}

TEST(AccountUpdate, ShadowPasswordSetsTheChangeDay) {
    EXPECT_PRIVATE_RUN([] {
        write_file("/etc/shadow", SHADOW_TEXT, 0600);
        // Midnight may pass during the update, so the day is taken on both sides and either text
        // is accepted. If the day goes from 20000 to 20001 meanwhile, alice's line may hold either
        // number.
        const unsigned long before = today();
        const child_result run = update_as("chpasswd", "/etc/shadow", "alice", "$6$s$new", nullptr);
        const unsigned long after = today();
        EXPECT_EQ(run.out, "1");
        const std::string text = read_file("/etc/shadow");
        const std::string expected_before = "root:*:19000:0:99999:7:::\n"
                                            "alice:$6$s$new:" +
                                            std::to_string(before) +
                                            ":0:99999:7:::\n"
                                            "bob:!:10:0:99999:7:::\n";
        const std::string expected_after = "root:*:19000:0:99999:7:::\n"
                                           "alice:$6$s$new:" +
                                           std::to_string(after) +
                                           ":0:99999:7:::\n"
                                           "bob:!:10:0:99999:7:::\n";
        EXPECT_TRUE(text == expected_before || text == expected_after) << text;
        struct stat st;
        ASSERT_EQ(stat("/etc/shadow", &st), 0);
        // The replacement must not open the hashes to other users.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    });
}

// For an addition the text is all of the record after the name and its colon. A name already
// present has its line replaced where it stands, while a new name goes at the end; both return 1.
TEST(AccountUpdate, AddingReplacesAStaleEntry) {
    EXPECT_PRIVATE_RUN([] {
        write_file("/etc/shadow", SHADOW_TEXT, 0600);
        // The stale hash of an earlier "bob" does not survive.
        EXPECT_EQ(update_as("adduser", "/etc/shadow", "bob", "!:19000:0:99999:7:::", nullptr).out,
                  "1");
        EXPECT_EQ(read_file("/etc/shadow"), "root:*:19000:0:99999:7:::\n"
                                            "alice:$1$old$hash:10:0:99999:7:::\n"
                                            "bob:!:19000:0:99999:7:::\n");
        write_file("/etc/passwd", PASSWD_TEXT);
        EXPECT_EQ(update_as("adduser", "/etc/passwd", "carol", "x:1002:1002::/home/carol:/bin/sh",
                            nullptr)
                      .out,
                  "1");
        EXPECT_EQ(read_file("/etc/passwd"),
                  std::string(PASSWD_TEXT) + "carol:x:1002:1002::/home/carol:/bin/sh\n");
    });
}

// With neither text nor member the whole record goes. The expected result is 0 here, not a count
// of dropped lines.
TEST(AccountUpdate, DeletingDropsTheEntry) {
    EXPECT_PRIVATE_RUN([] {
        write_file("/etc/passwd", PASSWD_TEXT);
        EXPECT_EQ(update_as("deluser", "/etc/passwd", "alice", nullptr, nullptr).out, "0");
        EXPECT_EQ(read_file("/etc/passwd"), "root:x:0:0:root:/root:/bin/sh\n"
                                            "bob:x:1001:1001::/home/bob:/bin/sh\n");
    });
}

// One call and its outcome. A null name means every group, result is the return value as printed
// by update_as, group is the whole file afterwards, and message is the exact error output, empty
// when there is none.
struct member_case {
    const char* what;
    const char* applet;
    const char* name;
    const char* member;
    const char* result;
    const char* group;
    const char* message;
};

// The result counts the changed groups: taking bob from all of them alters h, k and m, hence 3.
// Commas must come out right as well, with none before the first member of g and none left in k
// once its only member is gone.
TEST(AccountUpdate, GroupMembers) {
    const member_case cases[] = {
        {"add to an empty list", "addgroup", "g", "alice", "1",
         "root:x:0:\ng:x:5:alice\nh:x:6:alice,bob,carol\nk:x:7:bob\nm:x:8:bobby,bob\n", ""},
        {"add to a list", "adduser", "k", "alice", "1",
         "root:x:0:\ng:x:5:\nh:x:6:alice,bob,carol\nk:x:7:bob,alice\nm:x:8:bobby,bob\n", ""},
        {"remove from one", "delgroup", "h", "bob", "1",
         "root:x:0:\ng:x:5:\nh:x:6:alice,carol\nk:x:7:bob\nm:x:8:bobby,bob\n", ""},
        {"remove from all", "deluser", nullptr, "bob", "3",
         "root:x:0:\ng:x:5:\nh:x:6:alice,carol\nk:x:7:\nm:x:8:bobby\n", ""},
        {"add to no such group", "addgroup", "nosuch", "alice", "0", GROUP_TEXT,
         "addgroup: can't find nosuch in /etc/group\n"},
        {"remove a member not there", "delgroup", "g", "alice", "0", GROUP_TEXT,
         "delgroup: can't find alice in /etc/group\n"},
    };
    EXPECT_PRIVATE_RUN([&] {
        for (const member_case& c : cases) {
            // Written afresh for each case, so no case sees the result of the one before.
            write_file("/etc/group", GROUP_TEXT);
            const child_result run = update_as(c.applet, "/etc/group", c.name, nullptr, c.member);
            EXPECT_EQ(run.out, c.result) << c.what;
            EXPECT_EQ(read_file("/etc/group"), c.group) << c.what;
            EXPECT_EQ(run.err, c.message) << c.what;
        }
    });
}

// Only the arguments vary, since every case must return -1 with some message.
struct refused_case {
    const char* applet;
    const char* path;
    const char* name;
    const char* text;
    const char* member;
};

// A colon would start another field, a newline another record and a comma another member. The
// second case would otherwise add a root2 with user id 0 and an empty password. Colons are fine in
// the text of an addition, which spans several fields, but a newline is not.
TEST(AccountUpdate, RefusesTextsThatBreakTheRecord) {
    const refused_case cases[] = {
        {"passwd", "/etc/passwd", "alice", "new:0:0", nullptr},
        {"passwd", "/etc/passwd", "alice", "x\nroot2::0:0::/:/bin/sh", nullptr},
        {"passwd", "/etc/passwd", "al:ice", "x", nullptr},
        {"adduser", "/etc/passwd", "eve", "x:0:0::/:/bin/sh\neve2::0:0::/:/bin/sh", nullptr},
        {"adduser", "/etc/passwd", "eve\n", "x:1:1::/:/bin/sh", nullptr},
        {"addgroup", "/etc/group", "g", nullptr, "alice,root"},
        {"addgroup", "/etc/group", "g", nullptr, "alice:x"},
        {"addgroup", "/etc/group", "g", nullptr, "alice\nroot"},
        {"deluser", "/etc/group", nullptr, nullptr, "bo\nb"},
    };
    EXPECT_PRIVATE_RUN([&] {
        // Both files are written once, before the loop, so a change let through by any case is
        // still there for the comparisons at the end.
        write_file("/etc/passwd", PASSWD_TEXT);
        write_file("/etc/group", GROUP_TEXT);
        for (const refused_case& c : cases) {
            const child_result run = update_as(c.applet, c.path, c.name, c.text, c.member);
            EXPECT_EQ(run.out, "-1") << c.applet << " " << c.path;
            EXPECT_NE(run.err, "");
        }
        EXPECT_EQ(read_file("/etc/passwd"), PASSWD_TEXT);
        EXPECT_EQ(read_file("/etc/group"), GROUP_TEXT);
        // A refused update leaves neither a half-made new file nor a backup.
        for (const char* left : {"/etc/passwd+", "/etc/passwd-", "/etc/group+", "/etc/group-"})
            EXPECT_FALSE(file_exists(left)) << left;
    });
}

// Relies on /etc holding neither file at the start. A missing shadow file is an ordinary case that
// gives 0 in silence and must not create one, whereas a missing passwd file is an error.
TEST(AccountUpdate, MissingFiles) {
    EXPECT_PRIVATE_RUN([] {
        const child_result shadow = update_as("passwd", "/etc/shadow", "alice", "$1$x", nullptr);
        EXPECT_EQ(shadow.out, "0");
        EXPECT_EQ(shadow.err, "");
        const child_result passwd = update_as("passwd", "/etc/passwd", "alice", "$1$x", nullptr);
        EXPECT_EQ(passwd.out, "-1");
        EXPECT_EQ(passwd.err, std::string("passwd: /etc/passwd: ") + std::strerror(ENOENT) + "\n");
        for (const char* left : {"/etc/shadow", "/etc/shadow+", "/etc/shadow-", "/etc/passwd+"})
            EXPECT_FALSE(file_exists(left)) << left;
    });
}

TEST(AccountUpdate, FollowsSymbolicLinks) {
    EXPECT_PRIVATE_RUN([] {
        ASSERT_EQ(mkdir("/etc/real", 0755), 0);
        write_file("/etc/real/passwd", PASSWD_TEXT);
        // The chain is /etc/passwd to link2 to real/passwd, and each relative target counts from
        // the directory of its link. The new file and the backup therefore belong in /etc/real,
        // and a rename onto /etc/passwd itself would destroy the link.
        ASSERT_EQ(symlink("link2", "/etc/passwd"), 0);
        ASSERT_EQ(symlink("real/passwd", "/etc/link2"), 0);
        EXPECT_EQ(update_as("deluser", "/etc/passwd", "bob", nullptr, nullptr).out, "0");
        EXPECT_EQ(read_file("/etc/real/passwd"), "root:x:0:0:root:/root:/bin/sh\n"
                                                 "alice:x:1000:1000:Alice:/home/alice:/bin/sh\n");
        EXPECT_EQ(read_file("/etc/real/passwd-"), PASSWD_TEXT);
        struct stat st;
        ASSERT_EQ(lstat("/etc/passwd", &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    });
}

TEST(AccountUpdate, WriteFailureLeavesTheFile) {
    EXPECT_PRIVATE_RUN([] {
        // The file takes at least 40k of the 64k, so at most 24k remain and a second full copy
        // cannot fit. The write then fails with ENOSPC after the "+" file was begun, which must be
        // removed again.
        ASSERT_EQ(mount("tmpfs", "/etc", "tmpfs", 0, "size=64k"), 0);
        std::string big;
        // The current size makes each name unique: the first is user0 and, after its 27 bytes, the
        // next is user27.
        while (big.size() < 40 * 1024)
            big += "user" + std::to_string(big.size()) + ":x:1:1::/home:/bin/sh\n";
        write_file("/etc/passwd", big);
        const child_result run = update_as("passwd", "/etc/passwd", "user0", "$1$new", nullptr);
        EXPECT_EQ(run.out, "-1");
        EXPECT_NE(run.err.find(std::strerror(ENOSPC)), std::string::npos) << run.err;
        EXPECT_EQ(read_file("/etc/passwd"), big);
        EXPECT_FALSE(file_exists("/etc/passwd+"));
    });
}

// An existing "+" file means that somebody else is updating. The updater waits for it, then gives
// up and leaves it alone, since it is not its own to remove.
TEST(AccountUpdate, GivesUpOnABusyTemporaryFile) {
    EXPECT_PRIVATE_RUN([] {
        write_file("/etc/passwd", PASSWD_TEXT);
        write_file("/etc/passwd+", "another updater's\n");
        timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        const child_result run = update_as("passwd", "/etc/passwd", "alice", "$1$x", nullptr);
        clock_gettime(CLOCK_MONOTONIC, &end);
        EXPECT_EQ(run.out, "-1");
        EXPECT_EQ(run.err, std::string("passwd: can't create '/etc/passwd+': ") +
                               std::strerror(EEXIST) + "\n");
        // Whole seconds are compared, and a wait of two full seconds always passes: from 10.9 to
        // 12.9 the difference is 2.
        EXPECT_GE(end.tv_sec - start.tv_sec, 2);
        EXPECT_EQ(read_file("/etc/passwd"), PASSWD_TEXT);
        EXPECT_EQ(read_file("/etc/passwd+"), "another updater's\n");
    });
}

// Whether the process sits in a sleep call, as an updater waiting for the
// "+" file does.
bool is_sleeping(pid_t pid) {
    // The file starts with the number of the call the process is blocked in. For a running process
    // it holds a word instead, which strtol turns into 0, and that matches neither sleep call.
    // Both calls are accepted because the C library may use either.
    const std::string text = read_file(("/proc/" + std::to_string(pid) + "/syscall").c_str());
    const long number = std::strtol(text.c_str(), nullptr, 10);
    return text != "<missing>" && (number == SYS_clock_nanosleep || number == SYS_nanosleep);
}

// An updater must read the group file after it has obtained the "+" file, not before waiting. A
// copy read too early would bring back the old groups and lose alice and new.
TEST(AccountUpdate, AWaitingUpdaterCopiesTheOthersResult) {
    EXPECT_PRIVATE_RUN([] {
        write_file("/etc/group", GROUP_TEXT);
        // Another updater holds the "+" file while this one starts.
        write_file("/etc/group+", "");
        // Output still buffered at the fork would exist in both processes and could be written
        // twice.
        std::fflush(nullptr);
        const pid_t waiting = fork();
        if (waiting == 0) {
            current_applet_name = "addgroup";
            // Leaves by _exit so that the child never returns into the test framework; status 0
            // stands for the expected result of 1.
            _exit(update_account_file(account_update::add, "/etc/group", "g", nullptr, "bob") == 1
                      ? 0
                      : 1);
        }
        timespec poll{0, 1'000'000};
        // Checks about every millisecond, up to 5000 times. The replacement below must not happen
        // before the child is waiting, or the test would prove nothing about the order.
        for (int tries = 0; tries < 5000 && !is_sleeping(waiting); ++tries)
            nanosleep(&poll, nullptr);
        EXPECT_TRUE(is_sleeping(waiting));
        // The other updater finishes: its new file replaces the group file.
        write_file("/etc/group+", "root:x:0:\ng:x:5:alice\nnew:x:9:\n");
        // The rename publishes the new contents and frees the "+" name in a single step, so the
        // waiting updater cannot get in between.
        ASSERT_EQ(rename("/etc/group+", "/etc/group"), 0);
        int status = 0;
        ASSERT_EQ(waitpid(waiting, &status, 0), waiting);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(read_file("/etc/group"), "root:x:0:\ng:x:5:alice,bob\nnew:x:9:\n");
    });
}

// Both children add members to the same record, so an update built on an outdated copy would drop
// a member and leave fewer than 16.
TEST(AccountUpdate, RacingUpdatersLoseNothing) {
    // As a constant it can be used in the lambda without being captured.
    constexpr int ROUNDS = 8;
    EXPECT_PRIVATE_RUN([] {
        write_file("/etc/group", "g:x:5:\n");
        std::fflush(nullptr);
        pid_t children[2];
        for (int child = 0; child < 2; ++child) {
            children[child] = fork();
            if (children[child] == 0) {
                current_applet_name = "addgroup";
                for (int round = 0; round < ROUNDS; ++round) {
                    // Child 1 in round 3 adds "u13"; no name occurs twice, so every addition must
                    // lengthen the list.
                    const std::string member = "u" + std::to_string(child) + std::to_string(round);
                    if (update_account_file(account_update::add, "/etc/group", "g", nullptr,
                                            member.c_str()) != 1)
                        _exit(1);
                }
                _exit(0);
            }
        }
        for (const pid_t child : children) {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_EQ(status, 0);
        }
        ASSERT_NE(find_group_by_name("g"), nullptr);
        int members = 0;
        for (char** member = find_group_by_name("g")->gr_mem; *member; ++member)
            ++members;
        // Only the count is compared, because the order of the members depends on how the two
        // children interleave.
        EXPECT_EQ(members, 2 * ROUNDS) << read_file("/etc/group");
    });
}

} // namespace
