// The bzip2 compressor's level comes from its caller alone, in the state's
// setting: the stream header carries it, and the stream unpacks to the input at every level.

#include "archive/codecs/bzip2.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "archive/codecs/bunzip2.h"
#include "lib/base/options.h"
#include "tests/lib/test_files.h"

namespace {

std::string packed_at(const std::string& data, unsigned level) {
    unpack_stream_state state;
    state.src_fd = descriptor_holding(data);
    state.dst_fd = descriptor_holding("");
    state.setting = level;
    EXPECT_GT(bzip2_compress_stream(state), 0);
    std::string packed(lseek(state.dst_fd, 0, SEEK_END), '\0');
    EXPECT_EQ(pread(state.dst_fd, packed.data(), packed.size(), 0),
              static_cast<ssize_t>(packed.size()));
    close(state.src_fd);
    close(state.dst_fd);
    return packed;
}

std::string unpacked(const std::string& packed) {
    unpack_stream_state state;
    state.src_fd = descriptor_holding(packed);
    state.mem_output_limit = 1 << 24;
    EXPECT_GE(unpack_bzip2_stream(state), 0);
    close(state.src_fd);
    return state.mem_output_buffer;
}

TEST(bzip2_compress, the_caller_sets_the_level) {
    // Left over from some command's parse, and none of the codec's business.
    parsed_option_bits = ~0u;
    std::string data;
    for (int i = 0; i < 50000; ++i)
        data += std::to_string(i * 7919 % 1000) + (i % 13 ? " " : "\n");
    const struct {
        unsigned level;
        char digit;
    } rows[] = {{1, '1'}, {2, '2'}, {5, '5'}, {9, '9'}, {0, '9'}, {10, '9'}};
    for (const auto& row : rows) {
        const std::string packed = packed_at(data, row.level);
        EXPECT_EQ(packed.substr(0, 4), std::string("BZh") + row.digit) << row.level;
        EXPECT_EQ(unpacked(packed), data) << row.level;
    }
    parsed_option_bits = 0;
}

} // namespace
