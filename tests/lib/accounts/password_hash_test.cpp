/*
 * Runs the password code against fixed expectations, from raw hashing up to the prompt that checks
 * an account. Hash results are compared with a table that serves twice, once with the plain
 * settings and once with the finished hashes as settings. Work that changes process state or must
 * have its output captured, such as setting a host name, prompting or waiting on a descriptor, is
 * passed to run_in_child, and the parent then judges the exit status and the text. The later
 * groups build passwd entries by hand and lead verify_password to the entry's own field or to a
 * shadow file.
 */
#include "lib/accounts/password_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "tests/lib/forked_child.h"
#include "tests/lib/private_files.h"

namespace {

// One row of the hash table: clear text, the setting that picks method, salt and rounds, and the
// whole string that must come back.
struct hash_case {
    const char* password;
    // May hold more salt than the method uses. With $1$ the salt "saltsaltsalt" comes back as the
    // eight characters "saltsalt", and with $5$ "saltstringsaltstring" comes back as the sixteen
    // of "saltstringsaltst".
    const char* setting;
    const char* expected;
};

// Expected results come from the C library's crypt.
const hash_case PEER_HASHES[] = {
    {"password", "ab", "abJnggxhB/yWI"},
    {"", "ab", "abmF1QH4PEr.E"},
    {"12345678extra", "zZ", "zZYQyo/kK5WTQ"},
    {"password", "$1$saltsalt$", "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/"},
    {"", "$1$$", "$1$$qRPK7m23GJusamGpoGLby/"},
    {"a much longer password that runs past sixteen bytes", "$1$saltsaltsalt",
     "$1$saltsalt$qvZhrR.T770FZMJ3hysr8."},
    {"Hello world!", "$5$saltstring", "$5$saltstring$5B8vYYiY.CVt1RlTTf8KbXBH3hsxY/GNooZaBBGWEc5"},
    {"Hello world!", "$6$saltstring",
     "$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/O817G3uBnIFNjnQJuesI68u4OTLiBFdcbYEdFCoE"
     "OfaS35inz1"},
    {"Hello world!", "$5$rounds=10000$saltstringsaltstring",
     "$5$rounds=10000$saltstringsaltst$3xv.VbSHBb41AL9AvLeujZkZRBAwqFMz2.opqey6IcA"},
    {"", "$6$salt$",
     "$6$salt$r6qPcj2UeIkfklWHvleGJk8OKTInFYR/fxyuwcC656IWiZBpIFZ9.hMRG2ZQnnyMFrKOe461f9iT9Ljn0wJ5"
     "l."},
    {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
     "$5$0123456789abcdefXYZ$", "$5$0123456789abcdef$PtktarChupU2HspS5L2tzUZeyI7SEI/LGbCZCyq.ic5"},
    // Too few rounds are raised to the least, and the result says so.
    {"Hello world!", "$6$rounds=10$roundstoolow",
     "$6$rounds=1000$roundstoolow$VTiyBzzTJoDUzG2edg6tTfnH44buhC6xQa2y1SRnr1w/dVOBbXKE612uZFeIlMG"
     "Z8MgLiap2x5mD5IOra0fN00"},
    {"Hello world!", "$5$rounds=1000$roundstoolow",
     "$5$rounds=1000$roundstoolow$BiO0thfsibXRWnVAhxypb/bDS/8S0KICVgPbqzirYmC"},
    {"pw", "$6$rounds=100$abc",
     "$6$rounds=1000$abc$yxe0KSjmoHd8rpohJgwvF5lnIQ/9t.klcz24a1cca3nWm.PLUmhXgcGgKWCoRFHRHYxXj4SV"
     "EtjCnCAwaFY0V0"},
};

TEST(PasswordHash, MatchesThePeer) {
    for (const auto& c : PEER_HASHES)
        EXPECT_EQ(hash_password(c.password, c.setting), c.expected) << c.setting;
}

// A stored hash used as the setting reproduces itself.
TEST(PasswordHash, StoredHashIsItsOwnSetting) {
    // The setting parser has to stop at the end of the salt and ignore the hash text after it:
    // "abJnggxhB/yWI" must act just like "ab".
    for (const auto& c : PEER_HASHES)
        EXPECT_EQ(hash_password(c.password, c.expected), c.expected) << c.expected;
}

TEST(PasswordHash, SettingEdges) {
    // One salt character: the second salt value is 0 ('.'), the result
    // repeats the first character.
    EXPECT_EQ(hash_password("pw", "a"), std::string("aa") + "hXJwB2XNXxE");
    // rounds= followed by letters: default rounds, the field is salt.
    const std::string letters = hash_password("pw", "$6$rounds=abc$xyz");
    // rfind with position 0 can match only at the start, so a result of 0 means the string begins
    // with this prefix. The salt ends at the next '$', which is why "xyz" does not appear in it.
    EXPECT_EQ(letters.rfind("$6$rounds=abc$", 0), 0u);
    // A SHA-512 result has 512 bits, and at six bits per character that takes 86 characters. With
    // the 14 of "$6$rounds=abc$" the whole string is 100 long.
    EXPECT_EQ(letters.size(), std::strlen("$6$rounds=abc$") + 86);
}

// The salt alphabet runs '.', '/', digits, capitals, small letters. The values checked singly are
// its ends and a seam: the digits fill 2 to 11, so 'A' must be 12, and 'z' is the last at 63.
TEST(PasswordHash, SaltCharacters) {
    for (unsigned v = 0; v < 64; ++v)
        EXPECT_EQ(salt_value_of_char(salt_char_of_value(v)), v);
    EXPECT_EQ(salt_char_of_value(0), '.');
    EXPECT_EQ(salt_char_of_value(11), '9');
    EXPECT_EQ(salt_char_of_value(12), 'A');
    EXPECT_EQ(salt_char_of_value(63), 'z');
    // A character outside the alphabet reads as 0, the value of '.', so the round trip holds just
    // for the 64 characters of the alphabet.
    EXPECT_EQ(salt_value_of_char('!'), 0u);
    // Four characters and a terminator. The zero fill ends the text for EXPECT_STREQ whether or
    // not the calls write a null themselves.
    char out[5] = {};
    // The number splits into the six-bit groups 1, 0, 0, 63. This call writes the highest group
    // first, giving "/..z", and returns the position after the last character written.
    EXPECT_EQ(salt_chars_of_24_bits(out, 0x040000 | 0x3F), out + 4);
    EXPECT_STREQ(out, "/..z");
    // The same number with the lowest group first: 63, 0, 0, 1 gives "z../". The last argument is
    // the number of characters to write.
    EXPECT_EQ(salt_chars_of_number(out, 0x040000 | 0x3F, 4), out + 4);
    EXPECT_STREQ(out, "z../");
}

TEST(PasswordHash, MadeSaltsHaveTheMethodsShape) {
    struct shape {
        const char* method;
        const char* prefix;
        std::size_t salt_length;
    };
    // The last two rows show that the method name is matched without regard to case, and that
    // "Sha" alone selects $5$.
    for (const shape& s : {shape{"des", "", 2}, shape{"md5", "$1$", 8}, shape{"sha256", "$5$", 16},
                           shape{"SHA512", "$6$", 16}, shape{"Sha", "$5$", 16}}) {
        char buffer[SALT_BUFFER_SIZE];
        // The result points into the buffer, just past the method prefix, so salt - buffer is the
        // prefix length: 0 for "des" and 3 for the others. The buffer as a whole is what serves as
        // a setting.
        const char* salt = make_salt_for_method(buffer, s.method);
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(salt - buffer)), s.prefix)
            << s.method;
        EXPECT_EQ(std::strlen(salt), s.salt_length) << s.method;
        // A character outside the alphabet would read as 0 and come back as '.', so the round trip
        // fails for it.
        for (const char* c = salt; *c; ++c)
            EXPECT_EQ(salt_char_of_value(salt_value_of_char(*c)), *c) << s.method;
    }
}

struct strength_case {
    // Null and "" both mean that there is no old password to compare with. The last row accepts
    // the very password that the row before it refuses.
    const char* old_password;
    const char* password;
    const char* verdict; // NULL when accepted
};

TEST(PasswordHash, Strength) {
    static constexpr char HOST[] = "gatehouse";
    // Writable arrays, because the string fields of passwd are plain char pointers.
    char name[] = "kestrel";
    char gecos[] = "Quark";
    passwd account{};
    account.pw_name = name;
    account.pw_gecos = gecos;
    // The order of the checks shows in "quark": it equals the gecos text, yet the verdict is "too
    // short". The name checks ignore case and also look for the reversed text, as "lertsek" is
    // "kestrel" backwards. "aaaab1C#" has four equal characters out of eight, and "qwmbvdgh" is
    // made of small letters alone.
    const strength_case cases[] = {
        {nullptr, nullptr, "too short"},
        {nullptr, "Ab1!x", "too short"},
        {nullptr, "xKESTRELx9", "similar to username"},
        {nullptr, "lertsek#1Z", "similar to username"},
        {nullptr, "quark", "too short"},
        {nullptr, "7%QUARKy", "similar to gecos"},
        {nullptr, "#esuohetag", "similar to hostname"},
        {nullptr, "aaaab1C#", "too many similar characters"},
        {nullptr, "qwmbvdgh", "too weak"},
        {nullptr, "Tq7#mV2&", nullptr},
        {"Tq7#mV2&", "Tq7#mV2&z", "similar to old password"},
        {"", "Tq7#mV2&z", nullptr},
    };
    for (const auto& c : cases) {
        // The host name is the test's own, in a namespace of its own.
        const auto result = run_in_child([&] {
            // Both calls need privileges. The exit status 77 is kept apart from the 0 and 1 of the
            // check itself, so that the parent can tell a missing right from a verdict.
            if (unshare(CLONE_NEWUTS) != 0 || sethostname(HOST, std::strlen(HOST)) != 0)
                return 77;
            return check_password_strength(c.old_password, c.password, account);
        });
        // GTEST_SKIP returns from the test body, so the first refusal ends the loop for the
        // remaining rows as well.
        if (result.status == 77)
            GTEST_SKIP() << "no UTS namespace to set a host name in";
        if (c.verdict) {
            EXPECT_EQ(result.status, 1) << c.verdict;
            EXPECT_EQ(result.out, std::string("Bad password: ") + c.verdict + "\n");
        } else {
            EXPECT_EQ(result.status, 0) << result.out;
            EXPECT_EQ(result.out, "");
        }
    }
}

// Feeds input through a pipe and reads it back as a password.
child_result read_from_pipe(const char* input) {
    // The child holds both ends of the pipe. It writes the whole input before reading, so the
    // input has to fit in the pipe's buffer or the write would block with nobody to drain it.
    return run_in_child([input] {
        int fds[2];
        if (pipe(fds) != 0)
            return 99;
        const ssize_t length = static_cast<ssize_t>(std::strlen(input));
        if (write(fds[1], input, length) != length)
            return 99;
        // Without this the reader would see no end of input, and the "unterminated" and empty
        // cases would be left waiting for more.
        close(fds[1]);
        const auto text = read_password_noecho(fds[0], 0, "Secret: ");
        // The brackets tell an empty password, "[]", from no password at all, "[none]".
        std::printf("[%s]", text ? text->c_str() : "none");
        return 0;
    });
}

TEST(PasswordHash, ReadsOneLine) {
    // Both '\n' and '\r' end the password, and what follows them is left out. The line break after
    // the prompt is printed by the reader, since the user's own is not shown. End of input with
    // nothing read gives none, while a bare newline gives an empty password.
    const struct {
        const char* input;
        const char* shown;
    } cases[] = {
        {"hunter2\nrest\n", "Secret: \n[hunter2]"},
        {"carriage\rreturn", "Secret: \n[carriage]"},
        {"unterminated", "Secret: \n[unterminated]"},
        {"", "Secret: \n[none]"},
        {"\n", "Secret: \n[]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_from_pipe(c.input).out, c.shown) << c.input;
    // Ten characters over the limit: the surplus is dropped and the rest is still returned as a
    // password.
    const std::string long_line(PASSWORD_MAX_LENGTH + 10, 'k');
    EXPECT_EQ(read_from_pipe(long_line.c_str()).out,
              "Secret: \n[" + std::string(PASSWORD_MAX_LENGTH, 'k') + "]");
}

TEST(PasswordHash, TimeOutGivesNone) {
    const auto result = run_in_child([] {
        int fds[2];
        if (pipe(fds) != 0)
            return 99;
        // The write end stays open and unused in this same process, so there is neither data nor
        // an end of input, and just the limit of 1 passed here can end the wait.
        const auto text = read_password_noecho(fds[0], 1, "");
        return text ? 1 : 0;
    });
    EXPECT_EQ(result.status, 0);
}

// On a terminal the typed line is not echoed and the modes come back.
TEST(PasswordHash, TerminalDoesNotEcho) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    // Echo has to be on at the start. The typist below takes its absence as the sign that the
    // reader is ready, and would otherwise type at once.
    ASSERT_TRUE(before.c_lflag & ECHO);
    // A process of its own, because the parent is held up in run_in_child while the reader waits
    // for the line.
    const pid_t typist = fork();
    if (typist == 0) {
        // Types once the reader has switched echo off.
        termios now{};
        // On Linux the master side reports the modes of the terminal pair, so the change made
        // through the slave is visible here. Typing any earlier would let the terminal echo the
        // text and spoil the last check.
        while (tcgetattr(master, &now) == 0 && (now.c_lflag & ECHO))
            usleep(1000);
        // _exit keeps the forked copy from running the test program's own exit handlers and from
        // flushing its inherited buffers a second time.
        _exit(write(master, "typed\n", 6) == 6 ? 0 : 1);
    }
    const auto result = run_in_child([slave] {
        const auto text = read_password_noecho(slave, 0, "");
        return text && *text == "typed" ? 0 : 1;
    });
    int status = 0;
    waitpid(typist, &status, 0);
    EXPECT_EQ(result.status, 0);
    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    // Nothing is expected to be waiting on the master, and a blocking read would then hang the
    // test.
    fcntl(master, F_SETFL, O_NONBLOCK);
    char echoed[64];
    // Either -1 for no data or 0 will do. One byte or more would mean that the typed text was
    // echoed.
    EXPECT_LT(read(master, echoed, sizeof echoed), 1);
    close(master);
    close(slave);
}

} // namespace

namespace {

// Builds an entry that borrows its strings: the name is static, but the caller's field array must
// outlive the returned passwd.
passwd account_with_field(char* field) {
    static char name[] = "kestrel";
    passwd account{};
    account.pw_name = name;
    account.pw_passwd = field;
    return account;
}

// The three answers of verify_password are 1 for a match, 0 for a refusal and 2 for an account
// that needs no password. A null account is refused whatever is typed.
TEST(PasswordCheck, AgainstThePasswordField) {
    char md5[] = "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/";
    char des[] = "abJnggxhB/yWI";
    char empty[] = "";
    const passwd with_md5 = account_with_field(md5);
    const passwd with_des = account_with_field(des);
    const passwd with_none = account_with_field(empty);
    EXPECT_EQ(verify_password(&with_md5, "password"), 1);
    EXPECT_EQ(verify_password(&with_md5, "Password"), 0);
    EXPECT_EQ(verify_password(&with_des, "password"), 1);
    EXPECT_EQ(verify_password(&with_des, "passwordextra"), 1); // DES reads eight characters
    EXPECT_EQ(verify_password(&with_none, "anything"), 2);
    EXPECT_EQ(verify_password(nullptr, ""), 0);
    EXPECT_EQ(verify_password(nullptr, "Zq"), 0);
}

TEST(PasswordCheck, NoPromptWhenNoPasswordIsNeeded) {
    char empty[] = "";
    const passwd with_none = account_with_field(empty);
    // The answer 2 has to come before any prompt is written, hence the empty output below.
    const auto result =
        run_in_child([&] { return prompt_and_verify_password_default(&with_none); });
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
}

} // namespace

namespace {

// "x" and "*" send the check to the shadow entry; no entry refuses every
// password, also the salt text that stands in for it.
TEST(PasswordCheck, AgainstTheShadowEntry) {
    // The body writes /etc/shadow, so it must stay inside EXPECT_PRIVATE_RUN.
    EXPECT_PRIVATE_RUN([] {
        write_file("/etc/shadow",
                   "kestrel:$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/:19000:0:99999:7:::\n"
                   "open::19000:0:99999:7:::\n",
                   0600);
        char x[] = "x", star[] = "*";
        passwd account = account_with_field(x);
        char buffer[STORED_HASH_BUFFER_SIZE];
        EXPECT_STREQ(stored_password_hash(&account, buffer), "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/");
        EXPECT_EQ(verify_password(&account, "password"), 1);
        account.pw_passwd = star;
        EXPECT_EQ(verify_password(&account, "wrong"), 0);
        char open_name[] = "open", missing_name[] = "missing";
        // pw_passwd is still "*" from here on, so changing the name alone decides which shadow
        // line is used. The line for "open" has an empty hash field and gives 2.
        account.pw_name = open_name;
        EXPECT_EQ(verify_password(&account, "anything"), 2);
        account.pw_name = missing_name;
        // "Zq" is a valid two-character DES setting, but a DES result has thirteen characters, so
        // no password can hash to this text. Typing the text itself must fail too.
        EXPECT_STREQ(stored_password_hash(&account, buffer), "Zq");
        EXPECT_EQ(verify_password(&account, "Zq"), 0);
        EXPECT_EQ(verify_password(&account, ""), 0);
    });
}

TEST(PasswordCheck, NothingReadIsMinusOne) {
    char des[] = "abJnggxhB/yWI";
    const passwd account = account_with_field(des);
    const auto result = run_in_child([&] {
        int fds[2];
        // Standard input becomes a pipe whose write end is closed below, so the prompt meets the
        // end of input at once.
        if (pipe(fds) != 0 || dup2(fds[0], STDIN_FILENO) < 0)
            return 99;
        close(fds[1]);
        // An exit status cannot be negative: -1 would arrive as 255. Adding 10 turns the expected
        // -1 into 9 and keeps it apart from the 99 of a failed setup.
        return prompt_and_verify_password_default(&account) + 10;
    });
    EXPECT_EQ(result.status, 9);
    EXPECT_EQ(result.out, "Password: \n");
}

} // namespace
