#include "lib/accounts/login_records.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tests/lib/private_files.h"

namespace {

// One record as the peer program prints it, with its padding taken off.
struct dumped_record {
    std::string type, pid, id, user, line, host;
};

std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// The records of a utmp-format file, read by the machine's utmpdump.
std::vector<dumped_record> dump_records(const char* path) {
    std::vector<dumped_record> records;
    const std::string command = std::string("utmpdump ") + path + " 2>/dev/null";
    std::FILE* dump = popen(command.c_str(), "r");
    if (!dump)
        return records;
    char line[1024];
    while (std::fgets(line, sizeof line, dump)) {
        std::vector<std::string> fields;
        for (const char* at = line; (at = std::strchr(at, '[')); ++at) {
            const char* end = std::strchr(at, ']');
            if (!end)
                break;
            fields.push_back(trimmed(std::string(at + 1, end)));
            at = end;
        }
        if (fields.size() >= 6)
            records.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5]});
    }
    pclose(dump);
    return records;
}

// Writes records through the peer program from its text form.
void undump_records(const char* path, const std::string& text) {
    const std::string command = std::string("utmpdump -r -o ") + path + " 2>/dev/null";
    std::FILE* undump = popen(command.c_str(), "w");
    ASSERT_NE(undump, nullptr);
    std::fputs(text.c_str(), undump);
    ASSERT_EQ(pclose(undump), 0);
}

// The login files as a system has them: wtmp is appended to only when it exists.
void create_login_files() {
    create_utmp_if_missing();
    write_file("/var/log/wtmp", "", 0664);
}

std::string id_of(const char* line) {
    char id[sizeof(utmp::ut_id)];
    login_record_id_of_line(line, id);
    return std::string(id, strnlen(id, sizeof id));
}

TEST(LoginRecords, IdsOfLines) {
    const struct {
        const char* line;
        const char* id;
    } cases[] = {
        {"tty1", "1"},
        {"ttyS0", "S0"},
        {"tty", "tty"},
        {"console", "sole"},
        {"pts/3", "p/3"},
        {"pts/10", "p/10"},
        {"pts/99", "p/99"},
        // Past pts/99 the last three characters, so each terminal has its own id.
        {"pts/100", "p100"},
        {"pts/109", "p109"},
        {"pts/1234", "p234"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(id_of(c.line), c.id) << c.line;
}

TEST(LoginRecords, NewRecordsAsThePeerReadsThem) {
    EXPECT_PRIVATE_RUN([] {
        create_login_files();
        write_new_login_record(4321, LOGIN_PROCESS, "/dev/pts/10", "LOGIN", "peer.example");
        write_new_login_record(4322, USER_PROCESS, "pts/100", "alice", nullptr);
        const std::vector<dumped_record> utmp = dump_records("/var/run/utmp");
        ASSERT_EQ(utmp.size(), 2u);
        EXPECT_EQ(utmp[0].type, "6");
        EXPECT_EQ(utmp[0].pid, "04321");
        EXPECT_EQ(utmp[0].id, "p/10");
        EXPECT_EQ(utmp[0].user, "LOGIN");
        EXPECT_EQ(utmp[0].line, "pts/10");
        EXPECT_EQ(utmp[0].host, "peer.example");
        EXPECT_EQ(utmp[1].type, "7");
        EXPECT_EQ(utmp[1].id, "p100");
        EXPECT_EQ(utmp[1].user, "alice");
        EXPECT_EQ(utmp[1].line, "pts/100");
        EXPECT_EQ(utmp[1].host, "");
        EXPECT_EQ(dump_records("/var/log/wtmp").size(), 2u);
    });
}

TEST(LoginRecords, CreatesUtmpOnce) {
    EXPECT_PRIVATE_RUN([] {
        umask(0);
        create_utmp_if_missing();
        struct stat st;
        ASSERT_EQ(stat("/var/run/utmp", &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0664u);
        write_new_login_record(10, INIT_PROCESS, "tty1", nullptr, nullptr);
        create_utmp_if_missing();
        EXPECT_EQ(dump_records("/var/run/utmp").size(), 1u);
    });
}

TEST(LoginRecords, UpdatesFollowTheSession) {
    EXPECT_PRIVATE_RUN([] {
        create_login_files();
        write_new_login_record(500, LOGIN_PROCESS, "pts/4", "LOGIN", "remote");
        // The login keeps the host of the remote session.
        update_login_record(500, USER_PROCESS, "pts/4", "alice", nullptr);
        std::vector<dumped_record> utmp = dump_records("/var/run/utmp");
        ASSERT_EQ(utmp.size(), 1u);
        EXPECT_EQ(utmp[0].type, "7");
        EXPECT_EQ(utmp[0].user, "alice");
        EXPECT_EQ(utmp[0].host, "remote");
        mark_login_record_dead(500);
        utmp = dump_records("/var/run/utmp");
        ASSERT_EQ(utmp.size(), 1u);
        EXPECT_EQ(utmp[0].type, "8");
        EXPECT_EQ(utmp[0].user, "alice");
        EXPECT_EQ(utmp[0].line, "pts/4");
        EXPECT_EQ(dump_records("/var/log/wtmp").size(), 3u);
        // A pid without an entry leaves nothing when it dies.
        mark_login_record_dead(501);
        EXPECT_EQ(dump_records("/var/run/utmp").size(), 1u);
        EXPECT_EQ(dump_records("/var/log/wtmp").size(), 3u);
    });
}

TEST(LoginRecords, TerminalLineRestartedOnADeadEntry) {
    EXPECT_PRIVATE_RUN([] {
        undump_records("/var/run/utmp",
                       "[8] [00050] [1   ] [alice   ] [tty1        ] [oldhost             ] "
                       "[0.0.0.0        ] [2024-01-02T03:04:05,000000+00:00]\n"
                       "[8] [00060] [p234] [bob     ] [pts/1234    ] [otherhost           ] "
                       "[0.0.0.0        ] [2024-01-02T03:04:05,000000+00:00]\n");
        // The same pid moves back to a login prompt: the host goes.
        update_login_record(50, LOGIN_PROCESS, "tty1", "LOGIN", nullptr);
        // A new pid on the other line takes over its entry by id.
        update_login_record(70, LOGIN_PROCESS, "pts/1234", "LOGIN", nullptr);
        const std::vector<dumped_record> utmp = dump_records("/var/run/utmp");
        ASSERT_EQ(utmp.size(), 2u);
        EXPECT_EQ(utmp[0].type, "6");
        EXPECT_EQ(utmp[0].pid, "00050");
        EXPECT_EQ(utmp[0].user, "LOGIN");
        EXPECT_EQ(utmp[0].host, "");
        EXPECT_EQ(utmp[1].type, "6");
        EXPECT_EQ(utmp[1].pid, "00070");
        EXPECT_EQ(utmp[1].id, "p234");
        EXPECT_EQ(utmp[1].host, "");
    });
}

} // namespace
