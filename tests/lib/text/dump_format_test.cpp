/*
 * Runs the dump engine over temporary files and compares its output with fixed text or with what
 * the installed hexdump prints. write_input creates the files, run_engine feeds formats and file
 * names through a fresh dump_state into a memory stream, and run_peer gives the same formats to
 * hexdump and reads its output through a pipe. No engine state is carried from one run to the
 * next. The comparison needs hexdump on the search path, and the fixed texts for multi-byte units
 * assume a little-endian machine.
 */
#include "lib/text/dump_format.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX leaves this declaration to the program. Passing it on gives hexdump the same environment,
// including the locale, as the test.
extern char** environ;

namespace {

// The formats of the canonical hex and ASCII display.
const std::vector<std::string> CANONICAL = {
    R"("%08.8_Ax\n")",
    R"("%08.8_ax  " 8/1 "%02x " "  " 8/1 "%02x ")",
    R"("  |" 16/1 "%_p" "|\n")",
};

// A file of the given bytes that is removed with the fixture.
class DumpFormat : public ::testing::Test {
  protected:
    // mkstemp writes the final name over the X characters, so the name must be a writable array.
    // The checks are EXPECT because ASSERT can only be used in functions returning void.
    std::string write_input(const std::string& bytes) {
        char name[] = "/tmp/dump-format-test-XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        inputs.push_back(name);
        return name;
    }
    // Runs even when an ASSERT has left the test body early, so the files created so far are still
    // removed.
    void TearDown() override {
        for (const auto& name : inputs)
            unlink(name.c_str());
    }
    std::vector<std::string> inputs;
};

// The status is 0 when every input could be read and 1 when one failed, even if the others were
// dumped.
struct dump_result {
    std::string output;
    int status;
};

// A length of -1 means no limit. The file names are taken by value because the engine wants
// pointers to writable characters.
dump_result run_engine(const std::vector<std::string>& formats, std::vector<std::string> files,
                       std::int64_t skip = 0, std::int64_t length = -1,
                       dump_duplicate_mode mode = DUMP_BEFORE_FIRST_BLOCK) {
    char* data = nullptr;
    std::size_t size = 0;
    dump_state state;
    state.output = open_memstream(&data, &size);
    state.skip = skip;
    state.length_limit = length;
    state.duplicate_mode = mode;
    for (const auto& format : formats)
        add_dump_format_text(state, format.c_str());
    // The pointers refer into the strings of files, which must not be changed or resized until the
    // dump is done.
    std::vector<char*> names;
    for (auto& file : files)
        names.push_back(file.data());
    const int status = dump_all_files(state, names);
    // open_memstream guarantees data and size only after a flush or close, so the stream is closed
    // before they are read. The buffer then belongs to the caller and is released with free.
    std::fclose(state.output);
    std::string output(data, size);
    std::free(data);
    return {output, status};
}

// What the machine's hexdump prints for the same formats and options.
std::string run_peer(const std::vector<std::string>& formats, const std::vector<std::string>& extra,
                     const std::string& file) {
    std::vector<std::string> words = {"hexdump"};
    for (const auto& format : formats) {
        words.push_back("-e");
        words.push_back(format);
    }
    words.insert(words.end(), extra.begin(), extra.end());
    words.push_back(file);
    // Pointers are taken only once all words are in place; adding another word later could move
    // the strings and leave the pointers dangling.
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid;
    EXPECT_EQ(posix_spawnp(&pid, "hexdump", &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its own write end, or the read loop below would never see the end of
    // the output.
    close(out[1]);
    std::string text;
    char buffer[4096];
    // The output is drained before waiting: a child blocked on a full pipe would never exit, and
    // waitpid would never return.
    for (ssize_t length; (length = read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, length);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    return text;
}

// Consecutive byte values, so bytes_counting(3, 'a') is "abc" and a count of 256 covers every
// value once.
std::string bytes_counting(int count, int first = 0) {
    std::string bytes;
    for (int i = 0; i < count; ++i)
        bytes += static_cast<char>(first + i);
    return bytes;
}

TEST_F(DumpFormat, CanonicalDisplayOfAPartialLine) {
    // Twenty bytes make one full line and one of four. The missing bytes are padded with blanks so
    // that the character column stays aligned, and the closing address is 0x14, which is 20.
    const auto file = write_input("abcdefghijklmnopqrst");
    const auto result = run_engine(CANONICAL, {file});
    EXPECT_EQ(result.output,
              "00000000  61 62 63 64 65 66 67 68  69 6a 6b 6c 6d 6e 6f 70  |abcdefghijklmnop|\n"
              "00000010  71 72 73 74                                       |qrst|\n"
              "00000014\n");
    EXPECT_EQ(result.status, 0);
}

TEST_F(DumpFormat, AgreesWithThePeer) {
    struct row {
        const char* what;
        std::vector<std::string> formats;
        std::string bytes;
        // Options for hexdump alone. The engine gets the same limits through skip and length, so a
        // row must state both alike, as with "-s 5 -n 37" beside 5 and 37.
        std::vector<std::string> options;
        std::int64_t skip;
        std::int64_t length;
    };
    // Three equal blocks of 16 bytes followed by a different one, which gives the collapsing
    // something to hide and a point where printing must resume.
    const std::string repeated = std::string(48, 'z') + bytes_counting(16, 'A');
    // Byte strings containing NUL are built with an explicit length, as the literal alone would
    // end at the first one. In the row with a wider format, 8/2 makes the block 16 bytes, so the
    // /4 unit has to repeat four times to cover it.
    const row rows[] = {
        {"canonical, every byte value", CANONICAL, bytes_counting(256), {}, 0, -1},
        {"repeated blocks collapse", CANONICAL, repeated, {}, 0, -1},
        {"repeats then a different partial block",
         CANONICAL,
         std::string(36, 'a') + "b",
         {},
         0,
         -1},
        {"skip and length", CANONICAL, bytes_counting(100, 32), {"-s", "5", "-n", "37"}, 5, 37},
        {"words fill the block of a wider format",
         {R"("%07.7_ax " 8/2 "%04x " "\n")", R"(/4 "%08x " "\n")"},
         bytes_counting(40),
         {},
         0,
         -1},
        {"octal and decimal shorts",
         {R"("%07.7_Ao\n")", R"("%07.7_ao " 8/2 " %06o" "\n")", R"("%07.7_ad " 8/2 "%6d" "\n")"},
         std::string("\x01\x80\xff\xff\x00\x7f", 6) + bytes_counting(19, 200),
         {},
         0,
         -1},
        {"escaped and named characters",
         {R"(16/1 "%4_c" "\n")", R"(16/1 "%4_u" "\n")"},
         std::string("\0\a\b\f\n\r\t\vA~\x7f\x80\xfe\x1b ", 16) + "x",
         {},
         0,
         -1},
        {"the last repetition drops one trailing blank",
         {R"(4/1 "%02x  " "|\n")", R"(2/2 "%04x\t\n" "|\n")"},
         bytes_counting(12, 'a'),
         {},
         0,
         -1},
        {"floating point",
         {R"(2/8 "%10.3e " "\n")", R"(4/4 "%g " "\n")"},
         std::string("\x00\x00\x00\x00\x00\x00\xf0\x3f\x00\x00\x00\x00\x00\x00\x04\xc0", 16),
         {},
         0,
         -1},
    };
    for (const auto& r : rows) {
        const auto file = write_input(r.bytes);
        const auto ours = run_engine(r.formats, {file}, r.skip, r.length);
        EXPECT_EQ(ours.output, run_peer(r.formats, r.options, file)) << r.what;
        EXPECT_EQ(ours.status, 0) << r.what;
    }
}

TEST_F(DumpFormat, InputsFormOneStream) {
    const auto first = write_input("0123456789");
    const auto second = write_input("abcdefghij");
    // The skip of 12 uses up the ten bytes of the first input and two of the second, so printing
    // starts at "c" with address 0xc.
    const auto result = run_engine({R"("%08_ax " 8/1 "%c" "\n")"}, {first, second}, 12);
    // The first input lies inside the skip; the address counts it.
    EXPECT_EQ(result.output, "0000000c cdefghij\n");
}

TEST_F(DumpFormat, EveryBlockModeAndTheEndAddressOnABoundary) {
    const auto file = write_input(std::string(8, 'q'));
    const auto result =
        run_engine({R"("%_Ax\n")", R"("%_ax " 4/1 "%c" "\n")"}, {file}, 0, -1, DUMP_EVERY_BLOCK);
    // Both equal blocks are printed in this mode, and the end address still appears although the
    // input stops exactly at a block's end.
    EXPECT_EQ(result.output, "0 qqqq\n4 qqqq\n8\n");
}

TEST_F(DumpFormat, AddressesPastFourGibibytes) {
    const auto file = write_input("x");
    std::string text = "x";
    // A sparse file whose one byte lies past 4 GiB.
    FILE* sparse = std::fopen(file.c_str(), "r+");
    // Writing after a seek past the end leaves a hole, so the file takes little disk space. An
    // address cut to 32 bits would print as 10 instead of 100000010.
    ASSERT_EQ(fseeko(sparse, 0x100000010LL, SEEK_SET), 0);
    std::fputs("Z", sparse);
    std::fclose(sparse);
    const auto result =
        run_engine({R"("%_Ax\n")", R"("%_ax " 1/1 "%c" "\n")"}, {file}, 0x100000010LL);
    EXPECT_EQ(result.output, "100000010 Z\n100000011\n");
}

TEST_F(DumpFormat, StringsStopAtTheirByteCount) {
    const auto file = write_input("abcdefgh");
    // Each unit takes three bytes, so a block is six. The second block has two bytes left: the
    // first unit shows "gh" and the second is empty.
    EXPECT_EQ(run_engine({R"(2/3 "[%s]" "\n")"}, {file}).output, "[abc][def]\n[gh][]\n");
    const auto with_nul = write_input(std::string("ab\0cd", 5));
    // A NUL ends what is printed but not what is consumed: the first block is the four bytes "ab",
    // NUL and "c", so the next line starts at "d".
    EXPECT_EQ(run_engine({R"("%.4s|" "\n")"}, {with_nul}).output, "ab|\nd|\n");
}

TEST_F(DumpFormat, UnitsSideBySideAndLongConversions) {
    const auto letters = write_input(bytes_counting(10, 'A'));
    // The last line has two of its four bytes, and four blanks stand in for the two missing pairs
    // of digits.
    EXPECT_EQ(run_engine({R"("%08_ax:"4/1"%02X""\n")"}, {letters}).output,
              "00000000:41424344\n00000004:45464748\n00000008:494A    \n");
    const auto words = write_input(
        std::string("\xff\xff\xff\xff\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 16));
    // The last repetition of a unit loses its trailing blank, so 4030201 from the first unit
    // touches 134678021 from the second. The latter is 0x08070605, the bytes 05 06 07 08 read in
    // little-endian order.
    EXPECT_EQ(run_engine({R"("%08_ax " 2/4 "%lx " 2/4 "%ld " "\n")"}, {words}).output,
              "00000000 ffffffff 4030201134678021 202050057\n");
}

TEST_F(DumpFormat, OneByteDecimalIsUnsigned) {
    const auto file = write_input("\xff\x80");
    // Sign extension would give -1 and -128 here.
    EXPECT_EQ(run_engine({R"(2/1 "%d " "\n")"}, {file}).output, "255 128\n");
}

TEST_F(DumpFormat, FailedInputsSetTheStatus) {
    const auto good = write_input("ok");
    const auto missing = run_engine({R"(2/1 "%c" "\n")"}, {"/nonexistent/input", good});
    EXPECT_EQ(missing.output, "ok\n");
    EXPECT_EQ(missing.status, 1);
    // A directory can be opened but not read as a file. It counts as a failed input, like the
    // missing one, and the next input is still dumped.
    const auto directory = run_engine({R"(2/1 "%c" "\n")"}, {"/", good});
    EXPECT_EQ(directory.output, "ok\n");
    EXPECT_EQ(directory.status, 1);
}

TEST_F(DumpFormat, EmptyFormatsReadNothing) {
    const auto file = write_input("data");
    // A format that consumes no bytes makes a block of size zero, so nothing is read and its text
    // is not printed. Only an end address is still shown, as 0.
    EXPECT_EQ(run_engine({R"("-\n")"}, {file}).output, "");
    EXPECT_EQ(run_engine({R"("%_Ad\n")"}, {file}).output, "0\n");
}

TEST(DumpFormatDeathTest, BadFormatsAreFatal) {
    struct row {
        const char* format;
        const char* message;
    };
    const row rows[] = {
        {R"(16/1 "%02x %02x")", "byte count with multiple conversion characters"},
        {R"(/3 "%x")", "bad byte count for conversion character x"},
        {R"("%q")", "bad conversion character %q"},
        {R"("%_az")", "bad conversion character %_az"},
        {R"("%s")", "%s needs precision or byte count"},
        {R"(4 x)", "bad format \\{4 x\\}"},
        {R"("open)", "bad format"},
        {R"(/ "%x")", "bad format"},
    };
    // Parsing and dumping both run in the child process, so a row passes whichever step rejects
    // the format. The message is a regular expression, hence the escaped braces in one row.
    for (const auto& r : rows) {
        EXPECT_EXIT(
            {
                dump_state state;
                add_dump_format_text(state, r.format);
                dump_all_files(state, {});
            },
            ::testing::ExitedWithCode(1), r.message)
            << r.format;
    }
}

} // namespace
