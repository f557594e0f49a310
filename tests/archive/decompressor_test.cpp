// Reading possibly compressed files: in this process into memory, and
// through a decoding child on a descriptor.

#include "archive/decompressor.h"

#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "archive/unpack_stream.h"

namespace {

class temp_file {
  public:
    explicit temp_file(const std::string& content) {
        const int fd = mkstemp(path_);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
    }
    ~temp_file() { unlink(path_); }
    const char* path() const { return path_; }

  private:
    char path_[32] = "/tmp/decompressor_testXXXXXX";
};

// The machine's gzip output for data.
std::string peer_gzip(const std::string& data) {
    const temp_file plain(data);
    const std::string command = std::string("gzip -n -c < ") + plain.path();
    FILE* pipe = popen(command.c_str(), "r");
    std::string packed;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        packed.append(buffer, got);
    pclose(pipe);
    return packed;
}

std::string read_all_of(int fd) {
    std::string data;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
        data.append(buffer, static_cast<std::size_t>(got));
    return data;
}

const std::string TEXT = [] {
    std::string text;
    for (int i = 0; i < 101; ++i)
        text += static_cast<char>('a' + i % 26);
    return text;
}();

TEST(read_whole_file_decompressed, decodes_within_its_limit) {
    const temp_file packed(peer_gzip(TEXT));
    std::size_t size = 101;
    const auto data = read_whole_file_decompressed(packed.path(), &size);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, TEXT);
    EXPECT_EQ(size, 101u);
    size = 100;
    EXPECT_FALSE(read_whole_file_decompressed(packed.path(), &size));
}

TEST(read_whole_file_decompressed, a_failed_engine_gives_nothing) {
    std::string damaged = peer_gzip(TEXT);
    damaged[damaged.size() - 8] ^= 1; // the CRC
    const temp_file packed(damaged);
    EXPECT_FALSE(read_whole_file_decompressed(packed.path(), nullptr));
}

TEST(read_whole_file_decompressed, plain_files_are_read_whole) {
    const temp_file plain(TEXT);
    std::size_t size = 1000;
    const auto data = read_whole_file_decompressed(plain.path(), &size);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, TEXT);
    EXPECT_EQ(size, TEXT.size());
}

TEST(open_decompressed, plain_and_compressed_from_the_first_byte) {
    const temp_file plain("\xFD\x37 not xz at all");
    const int fd = open_decompressed(plain.path(), false);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_all_of(fd), "\xFD\x37 not xz at all");
    close(fd);

    const temp_file packed(peer_gzip(TEXT));
    const int decoded = open_decompressed(packed.path(), false);
    ASSERT_GE(decoded, 0);
    EXPECT_EQ(read_all_of(decoded), TEXT);
    close(decoded);
    EXPECT_FALSE(reap_decompressor_children(true));
    EXPECT_EQ(open_decompressed("/nonexistent/file", false), -1);
}

TEST(open_decompressed, a_failing_child_is_reported_by_the_reaper) {
    std::string damaged = peer_gzip(TEXT);
    damaged[damaged.size() - 8] ^= 1;
    const temp_file packed(damaged);
    const int fd = open_decompressed(packed.path(), false);
    ASSERT_GE(fd, 0);
    read_all_of(fd);
    close(fd);
    EXPECT_TRUE(reap_decompressor_children(true));
}

TEST(check_stream_signature, a_consumed_signature_reads_nothing) {
    unpack_stream_state state;
    state.signature_skipped = 2;
    state.src_fd = -1;
    EXPECT_EQ(check_stream_signature(state, 0x1F8B), 0);
}

} // namespace
