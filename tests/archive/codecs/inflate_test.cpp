// The deflate decoder fed in small pieces, and the raw stream with its
// compressed-size limit, against data packed by the machine's gzip.

#include "archive/codecs/inflate.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr std::size_t GZIP_HEADER = 10;
constexpr std::size_t GZIP_TRAILER = 8;

std::string sample_data() {
    std::mt19937 generator(3);
    std::string data;
    for (int i = 0; i < 40000; ++i)
        data += "the quick brown fox " + std::to_string(generator() % 1000) + "\n";
    for (int i = 0; i < 100000; ++i)
        data += static_cast<char>(generator());
    return data;
}

// The machine's gzip output for data (without a stored name).
std::string peer_gzip(const std::string& data) {
    char path[] = "/tmp/inflate_testXXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    const std::string command = std::string("gzip -n -c < ") + path;
    FILE* pipe = popen(command.c_str(), "r");
    std::string packed;
    char buffer[65536];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        packed.append(buffer, got);
    EXPECT_EQ(pclose(pipe), 0);
    unlink(path);
    return packed;
}

// A pipe that a child fills piece bytes at a time.
int pipe_feeding(const std::string& data, std::size_t piece) {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    if (fork() == 0) {
        close(ends[0]);
        for (std::size_t at = 0; at < data.size(); at += piece) {
            if (write(ends[1], data.data() + at, std::min(piece, data.size() - at)) < 0)
                _exit(1);
        }
        _exit(0);
    }
    close(ends[1]);
    return ends[0];
}

TEST(inflate, gzip_members_arriving_in_small_pieces) {
    const std::string data = sample_data();
    const std::string packed = peer_gzip(data) + peer_gzip("tail");
    for (std::size_t piece : {1, 7, 4093}) {
        unpack_stream_state state;
        state.src_fd = pipe_feeding(packed, piece);
        state.mem_output_limit = 1 << 30;
        EXPECT_EQ(unpack_gzip_stream(state), static_cast<std::int64_t>(data.size() + 4));
        EXPECT_TRUE(state.mem_output_buffer == data + "tail") << piece;
        close(state.src_fd);
        wait(nullptr);
    }
}

TEST(inflate, raw_stream_reports_crc_and_size_and_stops_at_its_limit) {
    const std::string data = sample_data();
    const std::string packed = peer_gzip(data);
    const std::string raw = packed.substr(GZIP_HEADER, packed.size() - GZIP_HEADER - GZIP_TRAILER);
    // Input after the limit belongs to someone else and must not be read.
    unpack_stream_state state;
    state.src_fd = pipe_feeding(raw + "NEXT", 4096);
    state.bytes_in = raw.size();
    state.mem_output_limit = 1 << 30;
    EXPECT_EQ(inflate_raw_stream(state), static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(state.bytes_out, data.size());
    // The peer's trailer holds the CRC-32, least significant byte first.
    std::uint32_t expected_crc = 0;
    for (int i = 3; i >= 0; --i)
        expected_crc =
            expected_crc << 8 | static_cast<unsigned char>(packed[packed.size() - 8 + i]);
    EXPECT_EQ(~state.crc32, expected_crc);
    char next[4];
    EXPECT_EQ(read(state.src_fd, next, sizeof next), 4);
    EXPECT_EQ(std::string(next, 4), "NEXT");
    close(state.src_fd);
    wait(nullptr);

    unpack_stream_state cut;
    cut.src_fd = pipe_feeding(raw, 4096);
    cut.bytes_in = raw.size() - 100;
    cut.mem_output_limit = 1 << 30;
    testing::internal::CaptureStderr();
    EXPECT_EQ(inflate_raw_stream(cut), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("unexpected end of file"),
              std::string::npos);
    close(cut.src_fd);
    wait(nullptr);
}

} // namespace
