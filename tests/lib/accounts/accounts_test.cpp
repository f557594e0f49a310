#include "lib/accounts/accounts.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "lib/base/messages.h"
#include "tests/lib/private_files.h"

namespace {

const char PASSWD_TEXT[] = "# accounts\n"
                           "\n"
                           "root : x:0:0::/root:/bin/sh\n"
                           "short:x:1:1::/home/short\n"
                           "bond:x:007:7:James:/home/bond:/bin/sh\n"
                           "broken:x:12x:0::/:/bin/sh\n"
                           "alice:x:1000:100:Alice:/home/alice:/bin/ash\n"
                           "a.b:x:1001:101::/home/ab:/bin/sh\n"
                           "nameless:x:1002:100::/:/bin/sh\n"
                           ":x:1003:100::/:/bin/sh\n"
                           "alice:x:2000:200:second alice:/:/bin/sh\n";

const char GROUP_TEXT[] = "root:x:0:\n"
                          "users:x:100:\n"
                          "wheel:x:10:root,,alice,\n"
                          "staff:x:50:alice2,bob\n"
                          "audio:x:20:bob,alice\n"
                          "again:x:20:alice\n"
                          "mine:x:100:alice\n";

void write_account_files() {
    write_file("/etc/passwd", PASSWD_TEXT);
    write_file("/etc/group", GROUP_TEXT);
}

std::vector<std::string> members_of(const group_record* group) {
    std::vector<std::string> names;
    for (char** member = group->gr_mem; *member; ++member)
        names.emplace_back(*member);
    return names;
}

// Replaces a file the way editors and the updater do: a new file moved over it.
void replace_file(const char* path, const std::string& text) {
    const std::string temporary = std::string(path) + ".new";
    write_file(temporary.c_str(), text);
    ASSERT_EQ(rename(temporary.c_str(), path), 0);
}

TEST(AccountReader, SplitsTrimsAndSkipsLines) {
    EXPECT_PRIVATE_RUN([] {
        write_account_files();
        const child_result run = run_in_child([] {
            const passwd_record* root = find_passwd_by_name("root");
            if (!root)
                return 1;
            std::printf("%s|%s|%u|%u|%s|%s|%s\n", root->pw_name, root->pw_passwd, root->pw_uid,
                        root->pw_gid, root->pw_gecos, root->pw_dir, root->pw_shell);
            find_passwd_by_name("alice");
            return 0;
        });
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "root|x|0|0||/root|/bin/sh\n");
        // The line with six fields is reported once and passed over.
        EXPECT_EQ(run.err, "korvane: /etc/passwd: bad record\n");
    });
}

TEST(AccountReader, LookupsByNameAndId) {
    EXPECT_PRIVATE_RUN([] {
        write_account_files();
        // Ids are compared as text: "007" is not uid 7.
        EXPECT_EQ(find_passwd_by_uid(7), nullptr);
        ASSERT_NE(find_passwd_by_name("bond"), nullptr);
        EXPECT_EQ(find_passwd_by_name("bond")->pw_uid, 7u);
        // The first line of a name counts.
        ASSERT_NE(find_passwd_by_name("alice"), nullptr);
        EXPECT_EQ(find_passwd_by_name("alice")->pw_uid, 1000u);
        ASSERT_NE(find_passwd_by_uid(2000), nullptr);
        EXPECT_STREQ(find_passwd_by_uid(2000)->pw_gecos, "second alice");
        // A bad number or an empty name yields no record.
        EXPECT_EQ(find_passwd_by_name("broken"), nullptr);
        EXPECT_EQ(find_passwd_by_uid(1003), nullptr);
        EXPECT_EQ(find_passwd_by_name("nosuch"), nullptr);

        const group_record* wheel = find_group_by_name("wheel");
        ASSERT_NE(wheel, nullptr);
        EXPECT_EQ(wheel->gr_gid, 10u);
        EXPECT_EQ(members_of(wheel), (std::vector<std::string>{"root", "alice"}));
        ASSERT_NE(find_group_by_gid(100), nullptr);
        EXPECT_STREQ(find_group_by_gid(100)->gr_name, "users");
        EXPECT_TRUE(members_of(find_group_by_gid(100)).empty());
    });
}

TEST(AccountReader, RecordsShareTheirFilesBuffer) {
    EXPECT_PRIVATE_RUN([] {
        write_account_files();
        const passwd_record* first = find_passwd_by_name("root");
        const passwd_record* second = find_passwd_by_name("bond");
        EXPECT_EQ(first, second);
        EXPECT_STREQ(first->pw_name, "bond");
        // Another file's lookup leaves it alone.
        find_group_by_name("wheel");
        EXPECT_STREQ(second->pw_name, "bond");
    });
}

TEST(AccountReader, MissingFileSetsErrno) {
    EXPECT_PRIVATE_RUN([] {
        errno = 0;
        EXPECT_EQ(find_passwd_by_name("root"), nullptr);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(find_group_by_gid(0), nullptr);
    });
}

TEST(AccountReader, SeesAFileThatChanged) {
    EXPECT_PRIVATE_RUN([] {
        write_account_files();
        ASSERT_NE(find_passwd_by_name("alice"), nullptr);
        EXPECT_EQ(find_passwd_by_name("carol"), nullptr);
        replace_file("/etc/passwd", "carol:x:3000:300::/:/bin/sh\n");
        ASSERT_NE(find_passwd_by_name("carol"), nullptr);
        EXPECT_EQ(find_passwd_by_name("alice"), nullptr);
        // Rewritten in place, with another length.
        write_file("/etc/passwd", "dave:x:3001:300::/:/bin/sh\nerin:x:3002:300::/:/bin/sh\n");
        EXPECT_EQ(find_passwd_by_name("carol"), nullptr);
        ASSERT_NE(find_passwd_by_uid(3002), nullptr);
        EXPECT_STREQ(find_passwd_by_uid(3002)->pw_name, "erin");
    });
}

TEST(AccountReader, ShadowLookupIntoCallersBuffer) {
    EXPECT_PRIVATE_RUN([] {
        shadow_record record;
        shadow_record* result = &record;
        char buffer[256];
        EXPECT_EQ(find_shadow_by_name_r("alice", &record, buffer, sizeof buffer, &result), ENOENT);
        EXPECT_EQ(result, nullptr);

        write_file("/etc/shadow",
                   "root:*:19000:0:99999:7:::\n"
                   "alice:$6$salt$hash:10::::::\n"
                   "bad:x:1x:0:0:0:0:0:\n",
                   0600);
        ASSERT_EQ(find_shadow_by_name_r("alice", &record, buffer, sizeof buffer, &result), 0);
        ASSERT_EQ(result, &record);
        EXPECT_STREQ(record.sp_namp, "alice");
        EXPECT_STREQ(record.sp_pwdp, "$6$salt$hash");
        EXPECT_EQ(record.sp_lstchg, 10);
        for (const long field :
             {record.sp_min, record.sp_max, record.sp_warn, record.sp_inact, record.sp_expire})
            EXPECT_EQ(field, -1);
        EXPECT_GE(record.sp_namp, buffer);
        EXPECT_LT(record.sp_pwdp, buffer + sizeof buffer);

        EXPECT_EQ(find_shadow_by_name_r("nosuch", &record, buffer, sizeof buffer, &result), 0);
        EXPECT_EQ(result, nullptr);
        EXPECT_EQ(find_shadow_by_name_r("alice", &record, buffer, 10, &result), ERANGE);
        EXPECT_EQ(result, nullptr);
        EXPECT_NE(find_shadow_by_name_r("bad", &record, buffer, sizeof buffer, &result), 0);
        EXPECT_EQ(result, nullptr);
    });
}

TEST(AccountReader, EnumeratesPasswdInFileOrder) {
    EXPECT_PRIVATE_RUN([] {
        write_account_files();
        const child_result run = run_in_child([] {
            for (int pass = 0; pass < 2; ++pass) {
                while (const passwd_record* entry = next_passwd_entry())
                    std::printf("%s:%u ", entry->pw_name, entry->pw_uid);
                std::printf("\n");
                rewind_passwd_scan();
            }
            end_passwd_scan();
            return 0;
        });
        // A line with a bad number does not end the enumeration.
        const std::string once = "root:0 bond:7 alice:1000 a.b:1001 nameless:1002 alice:2000 \n";
        EXPECT_EQ(run.out, once + once);
    });
}

TEST(AccountReader, SupplementaryGroups) {
    EXPECT_PRIVATE_RUN([] {
        write_account_files();
        // Exact member names; the primary group and a repeated gid once.
        EXPECT_EQ(collect_user_groups("alice", 100), (std::vector<gid_t>{100, 10, 20}));
        EXPECT_EQ(collect_user_groups("bob", 20), (std::vector<gid_t>{20, 50}));
        EXPECT_EQ(collect_user_groups("nobody", 7), (std::vector<gid_t>{7}));

        gid_t groups[3];
        int count = 3;
        EXPECT_EQ(list_user_groups("alice", 100, groups, &count), 3);
        EXPECT_EQ(count, 3);
        EXPECT_EQ(groups[2], 20u);
        count = 2;
        EXPECT_EQ(list_user_groups("alice", 100, groups, &count), -1);
        EXPECT_EQ(count, 3);

        ASSERT_EQ(init_supplementary_groups("alice", 100), 0);
        gid_t set[8];
        ASSERT_EQ(getgroups(8, set), 3);
        std::vector<gid_t> set_groups(set, set + 3);
        std::sort(set_groups.begin(), set_groups.end());
        EXPECT_EQ(set_groups, (std::vector<gid_t>{10, 20, 100}));
    });
}

owner_ids scratch_ids;

struct fatal_case {
    const char* what;
    void (*call)();
    const char* message;
};

TEST(AccountNames, UnknownNamesAreFatal) {
    const fatal_case cases[] = {
        {"user", [] { get_user_by_name_or_die("nosuch"); }, "unknown user nosuch"},
        {"group", [] { get_group_by_name_or_die("nosuch"); }, "unknown group nosuch"},
        {"uid", [] { get_user_by_uid_or_die(4242); }, "unknown uid 4242"},
        {"uid name", [] { user_name_of_uid_or_die(4242); }, "unknown uid 4242"},
        {"uid of name", [] { uid_of_user_name_or_die("nosuch"); }, "unknown user nosuch"},
        {"gid of name", [] { gid_of_group_name_or_die("nosuch"); }, "unknown group nosuch"},
        // A number beyond 32 bits is no id that wraps around to root.
        {"wide uid", [] { id_from_number_or_name("4294967296", uid_of_user_name_or_die); },
         "unknown user 4294967296"},
        {"wide gid", [] { id_from_number_or_name("4294967296", gid_of_group_name_or_die); },
         "unknown group 4294967296"},
        {"negative", [] { id_from_number_or_name("-1", uid_of_user_name_or_die); },
         "unknown user -1"},
        {"wide pair", [] { parse_owner_pair_or_die(scratch_ids, "4294967296"); },
         "unknown user/group 4294967296"},
        {"spec", [] { parse_owner_spec_or_die(scratch_ids, "alice:nosuch"); },
         "unknown user/group alice:nosuch"},
    };
    EXPECT_PRIVATE_RUN([&] {
        write_account_files();
        for (const fatal_case& c : cases) {
            const child_result run = run_in_child([&] {
                c.call();
                return 0;
            });
            EXPECT_EQ(run.status, 1) << c.what;
            const std::string line = std::string("korvane: ") + c.message + "\n";
            EXPECT_TRUE(run.err.ends_with(line)) << c.what << ": " << run.err;
        }
    });
}

TEST(AccountNames, NamesAndNumbers) {
    EXPECT_PRIVATE_RUN([] {
        write_account_files();
        EXPECT_STREQ(user_name_of_uid(1000), "alice");
        EXPECT_EQ(user_name_of_uid(4242), nullptr);
        EXPECT_STREQ(group_name_of_gid(10), "wheel");
        EXPECT_EQ(group_name_of_gid(4242), nullptr);
        EXPECT_EQ(user_name_or_number_of_uid(0), "root");
        EXPECT_EQ(user_name_or_number_of_uid(4242), "4242");
        EXPECT_EQ(group_name_or_number_of_gid(4294967295u), "4294967295");
        EXPECT_EQ(get_user_by_uid_or_die(1000)->pw_gid, 100u);

        EXPECT_EQ(id_from_number_or_name("0", uid_of_user_name_or_die), 0u);
        EXPECT_EQ(id_from_number_or_name("4294967295", uid_of_user_name_or_die), 4294967295u);
        EXPECT_EQ(id_from_number_or_name("007", uid_of_user_name_or_die), 7u);
        EXPECT_EQ(id_from_number_or_name("alice", uid_of_user_name_or_die), 1000u);
        EXPECT_EQ(id_from_number_or_name("wheel", gid_of_group_name_or_die), 10u);
    });
}

TEST(AccountNames, UserLoginShell) {
    EXPECT_PRIVATE_RUN([] {
        write_file("/etc/passwd", "root:x:0:0::/root:/bin/ash\n");
        setenv("SHELL", "/bin/vesh", 1);
        EXPECT_EQ(user_login_shell(), "/bin/vesh");
        setenv("SHELL", "", 1);
        EXPECT_EQ(user_login_shell(), getuid() == 0 ? "/bin/ash" : "/bin/sh");
        replace_file("/etc/passwd", "root:x:0:0::/root:\n");
        EXPECT_EQ(user_login_shell(), "/bin/sh");
    });
}

struct owner_case {
    const char* text;
    owner_ids expected;
    bool known;
};

TEST(OwnerArguments, PairsOfUserAndGroup) {
    const owner_case cases[] = {
        {"alice", {1000, 100}, true},   {"alice:wheel", {1000, 10}, true},
        {"alice:55", {1000, 55}, true}, {"1000", {1000, 100}, true},
        {"1234", {1234, 1234}, true},   {"1234:wheel", {1234, 10}, true},
        {"nosuch", {0, 0}, false},      {"alice:nosuch", {0, 0}, false},
        {"4294967296", {0, 0}, false},  {"1:4294967296", {0, 0}, false},
    };
    EXPECT_PRIVATE_RUN([&] {
        write_account_files();
        for (const owner_case& c : cases) {
            owner_ids ids{99, 99};
            EXPECT_EQ(parse_owner_pair(ids, c.text), c.known) << c.text;
            if (c.known) {
                EXPECT_EQ(ids.uid, c.expected.uid) << c.text;
                EXPECT_EQ(ids.gid, c.expected.gid) << c.text;
            }
        }
    });
}

TEST(OwnerArguments, OwnerSpecifications) {
    const owner_case cases[] = {
        {"alice", {1000, 99}, true},     {":wheel", {99, 10}, true},
        {"alice:", {1000, 100}, true},   {"alice.wheel", {1000, 10}, true},
        {"alice.", {1000, 100}, true},   {".wheel", {99, 10}, true},
        {"a.b:wheel", {1001, 10}, true}, {"1234", {1234, 99}, true},
        {":20", {99, 20}, true},
    };
    EXPECT_PRIVATE_RUN([&] {
        write_account_files();
        for (const owner_case& c : cases) {
            owner_ids ids{99, 99};
            parse_owner_spec_or_die(ids, c.text);
            EXPECT_EQ(ids.uid, c.expected.uid) << c.text;
            EXPECT_EQ(ids.gid, c.expected.gid) << c.text;
        }
    });
}

TEST(IdNameCaches, KeepNamesUntilDropped) {
    EXPECT_PRIVATE_RUN([] {
        write_file("/etc/passwd", "root:x:0:0::/root:/bin/sh\n"
                                  "a_name_that_is_longer_than_the_entry:x:5:5::/:/bin/sh\n");
        write_file("/etc/group", "root:x:0:\n");
        const char* root = uid_to_name_cached(0);
        EXPECT_STREQ(root, "root");
        EXPECT_STREQ(uid_to_name_cached(5), "a_name_that_is_longer_than_");
        EXPECT_STREQ(uid_to_name_cached(4242), "4242");
        EXPECT_STREQ(gid_to_name_cached(0), "root");
        EXPECT_STREQ(gid_to_name_cached(5), "5");

        replace_file("/etc/passwd", "admin:x:0:0::/root:/bin/sh\n");
        for (std::uint32_t uid = 100; uid < 200; ++uid)
            uid_to_name_cached(uid);
        // Earlier texts stay where they were, with the name first seen.
        EXPECT_STREQ(root, "root");
        EXPECT_EQ(uid_to_name_cached(0), root);
        drop_id_name_caches();
        EXPECT_STREQ(uid_to_name_cached(0), "admin");
    });
}

} // namespace
