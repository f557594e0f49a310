// The bzip2 decoder against the machine's bzip2: what the peer packs we must
// unpack to the same bytes, and what the peer rejects we must reject too.

#include "archive/codecs/bunzip2.h"

#include "lib/base/messages.h"
#include "tests/lib/test_files.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char* PEER = "bzip2";

std::string message(const std::string& text) {
    return std::string(current_applet_name) + ": " + text + "\n";
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(generator());
    return data;
}

// Runs of every length from 1 to 300 and long stretches of one byte, which
// exercise both run-length steps and the run symbols.
std::string repetitive_bytes() {
    std::string data;
    for (int length = 1; length <= 300; ++length)
        data.append(length, static_cast<char>('a' + length % 7));
    data.append(1 << 20, 'z');
    for (int i = 0; i < 20000; ++i)
        data += "abcabcabd"[i % 9];
    return data;
}

std::string read_all(int fd) {
    lseek(fd, 0, SEEK_SET);
    std::string data;
    char buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        data.append(buffer, got);
    return data;
}

struct peer_result {
    int status;
    std::string output;
};

// Runs the peer with the arguments on the input.
peer_result run_peer(const std::string& arguments, const std::string& input) {
    const int in = descriptor_holding(input);
    const int out = descriptor_holding("");
    const pid_t child = fork();
    if (child == 0) {
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        const std::string command = std::string(PEER) + " " + arguments;
        execlp("sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    peer_result result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_all(out)};
    close(in);
    close(out);
    return result;
}

std::string peer_compress(const std::string& data, int level = 9) {
    const peer_result result = run_peer("-c -" + std::to_string(level), data);
    EXPECT_EQ(result.status, 0) << "the peer could not compress";
    return result.output;
}

struct our_result {
    std::int64_t status;
    std::string output;
    std::string messages;
};

// Runs the stream engine on the input, the output going to a file.
our_result run_decoder(const std::string& input, std::int8_t signature_skipped = 0) {
    unpack_stream_state state;
    state.src_fd = descriptor_holding(input);
    state.dst_fd = descriptor_holding("");
    state.signature_skipped = signature_skipped;
    testing::internal::CaptureStderr();
    const std::int64_t status = unpack_bzip2_stream(state);
    const std::string messages = testing::internal::GetCapturedStderr();
    our_result result{status, read_all(state.dst_fd), messages};
    close(state.src_fd);
    close(state.dst_fd);
    return result;
}

struct round_trip {
    const char* what;
    std::string data;
    int level;
};

class bunzip2_peer_output : public testing::TestWithParam<round_trip> {};

TEST_P(bunzip2_peer_output, decodes_to_the_original) {
    const round_trip& row = GetParam();
    const our_result result = run_decoder(peer_compress(row.data, row.level));
    EXPECT_EQ(result.messages, "");
    EXPECT_EQ(result.status, static_cast<std::int64_t>(row.data.size()));
    EXPECT_TRUE(result.output == row.data) << "the output differs";
}

INSTANTIATE_TEST_SUITE_P(
    bunzip2, bunzip2_peer_output,
    testing::Values(round_trip{"empty", "", 9}, round_trip{"one_byte", "x", 9},
                    round_trip{"random_many_blocks", random_bytes(750000, 1), 1},
                    round_trip{"random_level_9", random_bytes(1000000, 2), 9},
                    round_trip{"repetitive", repetitive_bytes(), 2},
                    round_trip{"all_byte_values",
                               std::string(random_bytes(256, 3)) + std::string(200000, '\0'), 5}),
    [](const testing::TestParamInfo<round_trip>& row) { return std::string(row.param.what); });

TEST(bunzip2, concatenated_streams_decode_to_the_concatenation) {
    const std::string first = random_bytes(5000, 4);
    const std::string second = repetitive_bytes();
    const std::string packed = peer_compress(first) + peer_compress(second, 1);
    for (const std::string& after :
         {std::string(), std::string("garbage after"), std::string("B")}) {
        const our_result result = run_decoder(packed + after);
        EXPECT_EQ(result.messages, "");
        EXPECT_EQ(result.status, static_cast<std::int64_t>(first.size() + second.size()));
        EXPECT_TRUE(result.output == first + second);
    }
}

TEST(bunzip2, reads_from_a_pipe_in_small_pieces) {
    const std::string data = random_bytes(300000, 5) + repetitive_bytes();
    const std::string packed = peer_compress(data, 1) + peer_compress("tail");
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const pid_t writer = fork();
    if (writer == 0) {
        close(ends[0]);
        for (std::size_t at = 0; at < packed.size(); at += 7) {
            if (write(ends[1], packed.data() + at, std::min<std::size_t>(7, packed.size() - at)) <
                0)
                _exit(1);
        }
        _exit(0);
    }
    close(ends[1]);
    unpack_stream_state state;
    state.src_fd = ends[0];
    state.dst_fd = descriptor_holding("");
    EXPECT_EQ(unpack_bzip2_stream(state), static_cast<std::int64_t>(data.size() + 4));
    EXPECT_TRUE(read_all(state.dst_fd) == data + "tail");
    EXPECT_EQ(state.bytes_out, data.size() + 4);
    waitpid(writer, nullptr, 0);
    close(ends[0]);
    close(state.dst_fd);
}

struct damage {
    const char* what;
    std::size_t offset;
    unsigned char value;
    const char* message;
    std::int64_t status;
};

class bunzip2_damaged : public testing::TestWithParam<damage> {};

// Offsets in a stream: "BZh9", then the 48-bit block magic, the block CRC and
// the randomised bit.
TEST_P(bunzip2_damaged, fails_with_the_right_code) {
    const damage& row = GetParam();
    std::string packed = peer_compress(random_bytes(20000, 6));
    packed[row.offset] = static_cast<char>(row.value);
    const our_result result = run_decoder(packed);
    EXPECT_EQ(result.messages, message(row.message));
    EXPECT_EQ(result.status, row.status);
    EXPECT_NE(run_peer("-dc", packed).status, 0) << "the peer accepts it";
}

INSTANTIATE_TEST_SUITE_P(bunzip2, bunzip2_damaged,
                         testing::Values(damage{"level_zero", 3, '0', "bunzip error -2", -2},
                                         damage{"level_letter", 3, 'a', "bunzip error -2", -2},
                                         damage{"no_level_mark", 2, 'H', "bunzip error -2", -2},
                                         damage{"block_magic", 4, 0x00, "bunzip error -2", -2},
                                         damage{"block_crc", 10, 0x00, "CRC error", -1},
                                         damage{"signature", 0, 'X', "invalid magic", -1}),
                         [](const testing::TestParamInfo<damage>& row) {
                             return std::string(row.param.what);
                         });

TEST(bunzip2, randomised_block_is_refused) {
    std::string packed = peer_compress(random_bytes(20000, 6));
    packed[14] = static_cast<char>(packed[14] | 0x80);
    const our_result result = run_decoder(packed);
    EXPECT_EQ(result.messages, message("bunzip error -7"));
    EXPECT_EQ(result.status, -7);
}

TEST(bunzip2, truncated_stream_is_reported_as_such) {
    const std::string packed = peer_compress(random_bytes(50000, 7));
    for (std::size_t keep :
         {std::size_t{3}, std::size_t{4}, std::size_t{12}, packed.size() / 2, packed.size() - 1}) {
        const our_result result = run_decoder(packed.substr(0, keep));
        EXPECT_EQ(result.messages, message("bunzip error -3")) << "keeping " << keep;
        EXPECT_EQ(result.status, -3);
    }
}

// The block of a stream whose CRC fails has been written, as have the
// streams before it; nothing after it is.
TEST(bunzip2, block_crc_failure_keeps_what_came_before) {
    const std::string first = random_bytes(10000, 8);
    const std::string second = repetitive_bytes().substr(0, 60000);
    std::string bad = peer_compress(second);
    bad[10] ^= 0x01;
    const our_result result = run_decoder(peer_compress(first) + bad + peer_compress("later"));
    EXPECT_EQ(result.messages, message("CRC error"));
    EXPECT_EQ(result.status, -1);
    EXPECT_TRUE(result.output == first + second);
}

// Every single-byte change of a small stream: where the peer rejects the
// result we must too, and where it accepts we must give the same bytes.
// Under the sanitizers this also proves that no damage reads out of bounds.
TEST(bunzip2, damaged_streams_agree_with_the_peer) {
    const std::string original = repetitive_bytes().substr(0, 3000) + random_bytes(500, 9);
    const std::string packed = peer_compress(original);
    std::mt19937 generator(10);
    int disagreements = 0;
    for (std::size_t offset = 4; offset < packed.size(); ++offset) {
        std::string damaged = packed;
        damaged[offset] = static_cast<char>(damaged[offset] ^ (1 + generator() % 255));
        const our_result ours = run_decoder(damaged);
        const peer_result peer = run_peer("-dc", damaged);
        const bool same = peer.status == 0 ? ours.status >= 0 && ours.output == peer.output
                                           : ours.status < 0 && !ours.messages.empty();
        if (!same) {
            ++disagreements;
            ADD_FAILURE() << "offset " << offset << ": ours " << ours.status << " " << ours.messages
                          << ", peer " << peer.status;
        }
    }
    EXPECT_EQ(disagreements, 0);
}

TEST(bunzip2, a_consumed_signature_is_not_read_again) {
    const std::string packed = peer_compress("hello\n");
    const our_result result = run_decoder(packed.substr(2), 2);
    EXPECT_EQ(result.status, 6);
    EXPECT_EQ(result.output, "hello\n");
}

TEST(bunzip2, memory_output_stops_at_its_limit) {
    for (const std::size_t size : {100, 101}) {
        unpack_stream_state state;
        const std::string data = random_bytes(size, 11);
        state.src_fd = descriptor_holding(peer_compress(data));
        state.mem_output_limit = 100;
        testing::internal::CaptureStderr();
        const std::int64_t status = unpack_bzip2_stream(state);
        const std::string messages = testing::internal::GetCapturedStderr();
        if (size == 100) {
            EXPECT_EQ(status, 100);
            EXPECT_EQ(state.mem_output_buffer, data);
            EXPECT_EQ(state.mem_output_buffer.c_str()[100], '\0');
        } else {
            EXPECT_EQ(messages, message("buffer 100 too small"));
            EXPECT_EQ(status, BUNZIP_OUTPUT_FAILED);
            EXPECT_TRUE(state.mem_output_buffer.empty());
        }
        close(state.src_fd);
    }
}

TEST(bunzip2, failed_write_is_reported_once) {
    unpack_stream_state state;
    state.src_fd = descriptor_holding(peer_compress(random_bytes(10000, 12)));
    state.dst_fd = open("/dev/full", O_WRONLY);
    testing::internal::CaptureStderr();
    EXPECT_EQ(unpack_bzip2_stream(state), BUNZIP_OUTPUT_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), message("write: No space left on device"));
    close(state.src_fd);
    close(state.dst_fd);
}

std::span<const unsigned char> bytes_of(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

TEST(bunzip2_from_memory, unpacks_a_stream_without_its_signature) {
    const std::string data = repetitive_bytes();
    const std::string packed = peer_compress(data).substr(2);
    const std::optional<std::string> text = bunzip2_from_memory(bytes_of(packed), data.size());
    ASSERT_TRUE(text);
    EXPECT_TRUE(*text == data);
}

TEST(bunzip2_from_memory, short_data_still_gives_the_stated_size) {
    const std::string data = random_bytes(200000, 13);
    const std::string packed = peer_compress(data, 1).substr(2);
    for (const std::string& input : {packed.substr(0, 2), packed.substr(0, packed.size() / 2)}) {
        const std::optional<std::string> text = bunzip2_from_memory(bytes_of(input), data.size());
        ASSERT_TRUE(text);
        EXPECT_EQ(text->size(), data.size());
    }
    // Half the input holds the first 100000-byte block whole.
    const auto half = bunzip2_from_memory(bytes_of(packed.substr(0, packed.size() / 2)), 1000);
    EXPECT_TRUE(*half == data.substr(0, 1000));
}

TEST(bunzip2_from_memory, a_bad_header_gives_none) {
    for (const std::string& input :
         {std::string("h0"), std::string("x9"), std::string("h"), std::string()}) {
        EXPECT_FALSE(bunzip2_from_memory(bytes_of(input), 10)) << input;
    }
}

} // namespace
