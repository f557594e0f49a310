#include "lib/accounts/login_session.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sched.h>
#include <string>
#include <unistd.h>

#include "tests/lib/private_files.h"

extern char** environ;

namespace {

std::string environment_text() {
    std::string text;
    for (char** entry = environ; *entry; ++entry)
        text += std::string(*entry) + "\n";
    return text;
}

std::string current_directory() {
    char path[PATH_MAX];
    return getcwd(path, sizeof path) ? path : "";
}

TEST(LoginSession, SecureTerminals) {
    EXPECT_PRIVATE_RUN([] {
        // Without the list every terminal counts as secure.
        EXPECT_TRUE(tty_is_listed_secure("tty9"));
        write_file("/etc/securetty", "# consoles\n"
                                     "tty1\n"
                                     "  ttyS0\t# serial\n"
                                     "console extra\n"
                                     "\n"
                                     "#tty2\n");
        for (const char* tty : {"tty1", "ttyS0", "console"})
            EXPECT_TRUE(tty_is_listed_secure(tty)) << tty;
        for (const char* tty : {"tty2", "tty", "extra", "#tty2", ""})
            EXPECT_FALSE(tty_is_listed_secure(tty)) << tty;
    });
}

passwd_record account(const char* name, uid_t uid, const char* home) {
    passwd_record record{};
    record.pw_name = const_cast<char*>(name);
    record.pw_uid = uid;
    record.pw_gid = uid;
    record.pw_dir = const_cast<char*>(home);
    record.pw_shell = const_cast<char*>("/bin/ash");
    return record;
}

// Runs the set-up in a child from a known environment and directory and
// returns its environment and the directory it ended in.
child_result set_up_in_child(const char* shell, unsigned flags, const passwd_record& user) {
    return run_in_child([=] {
        clearenv();
        setenv("TERM", "vt102", 1);
        setenv("FOO", "bar", 1);
        setenv("USER", "caller", 1);
        if (chdir("/etc") != 0)
            return 2;
        set_up_login_environment(shell, flags, user);
        std::printf("%s%s\n", environment_text().c_str(), current_directory().c_str());
        return 0;
    });
}

TEST(LoginSession, LoginEnvironment) {
    EXPECT_PRIVATE_RUN([] {
        ASSERT_EQ(mkdir("/var/log/alice", 0755), 0);
        const passwd_record alice = account("alice", 1000, "/var/log/alice");
        const passwd_record root = account("root", 0, "/var/log");

        child_result run = set_up_in_child(nullptr, LOGIN_ENV_CHANGE | LOGIN_ENV_CLEAR, alice);
        EXPECT_EQ(run.out, "TERM=vt102\nPATH=/bin:/usr/bin\nUSER=alice\nLOGNAME=alice\n"
                           "HOME=/var/log/alice\nSHELL=/bin/sh\n/var/log/alice\n");
        run = set_up_in_child("/bin/vesh", LOGIN_ENV_CLEAR, root);
        EXPECT_EQ(run.out, "TERM=vt102\nPATH=/sbin:/usr/sbin:/bin:/usr/bin\nUSER=root\n"
                           "LOGNAME=root\nHOME=/var/log\nSHELL=/bin/vesh\n/var/log\n");
        // Without clearing, root keeps the caller's USER.
        run = set_up_in_child("", LOGIN_ENV_CHANGE | LOGIN_ENV_NO_CHDIR, root);
        EXPECT_EQ(run.out, "TERM=vt102\nFOO=bar\nUSER=caller\nHOME=/var/log\nSHELL=/bin/sh\n"
                           "/etc\n");
        run = set_up_in_child("/bin/vesh", LOGIN_ENV_CHANGE | LOGIN_ENV_NO_CHDIR, alice);
        EXPECT_EQ(run.out, "TERM=vt102\nFOO=bar\nUSER=alice\nLOGNAME=alice\n"
                           "HOME=/var/log/alice\nSHELL=/bin/vesh\n/etc\n");
        run = set_up_in_child(nullptr, LOGIN_ENV_NO_CHDIR, alice);
        EXPECT_EQ(run.out, "TERM=vt102\nFOO=bar\nUSER=caller\n/etc\n");
    });
}

TEST(LoginSession, MissingHomeFallsBack) {
    EXPECT_PRIVATE_RUN([] {
        const passwd_record lost = account("lost", 1000, "/nonexistent/home");
        child_result run = set_up_in_child(nullptr, 0, lost);
        EXPECT_TRUE(run.out.ends_with("\n/\n")) << run.out;
        EXPECT_EQ(run.err, "korvane: can't change directory to '/nonexistent/home'\n");
        run = set_up_in_child(nullptr, LOGIN_ENV_TMP_FALLBACK, lost);
        EXPECT_TRUE(run.out.ends_with("\n/tmp\n")) << run.out;
    });
}

TEST(LoginSession, PromptNamesTheHost) {
    EXPECT_PRIVATE_RUN([] {
        ASSERT_EQ(unshare(CLONE_NEWUTS), 0);
        ASSERT_EQ(sethostname("testhost", 8), 0);
        const child_result run = run_in_child([] {
            print_login_prompt();
            return 0;
        });
        EXPECT_EQ(run.out, "testhost login: ");
    });
}

} // namespace
