// The lines of the kernel's log, as klogd splits them.

#include "system/log/kernel_log_lines.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

using sent_lines = std::vector<std::pair<int, std::string>>;

// Feeds the reads one after another, each cut to the room there is, and
// returns what was sent.
sent_lines feed(const std::vector<std::string>& reads) {
    kernel_log_lines lines;
    sent_lines sent;
    const auto send = [&sent](int priority, const char* text) {
        sent.emplace_back(priority, text);
    };
    for (std::string read : reads) {
        while (!read.empty()) {
            const std::size_t piece = std::min(read.size(), lines.room_size());
            std::memcpy(lines.room(), read.data(), piece);
            lines.take(piece, send);
            read.erase(0, piece);
        }
    }
    return sent;
}

TEST(kernel_log_lines, priorities_and_texts) {
    EXPECT_EQ(feed({"<4>warning\n<6>[    1.5] info\nplain\n<12>user\n"}),
              (sent_lines{{4, "warning"}, {6, "[    1.5] info"}, {6, "plain"}, {12, "user"}}));
    // A line of '<' alone has no priority and is sent as text; a priority
    // with nothing after it is not sent, nor is an empty line.
    EXPECT_EQ(feed({"<\n<3>\n\n<3\nx<5>\n"}), (sent_lines{{6, "<"}, {6, "x<5>"}}));
}

TEST(kernel_log_lines, a_line_split_across_reads_is_joined) {
    EXPECT_EQ(feed({"<4>first ha", "lf and", " more\n<5>sec", "ond\n"}),
              (sent_lines{{4, "first half and more"}, {5, "second"}}));
    EXPECT_EQ(feed({"<4>no newline yet"}), sent_lines{});
}

TEST(kernel_log_lines, a_long_line_goes_in_pieces) {
    const std::string long_line(3000, 'k');
    const sent_lines sent = feed({long_line + "\n"});
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].second.size(), 1023u);
    EXPECT_EQ(sent[1].second.size(), 1023u);
    EXPECT_EQ(sent[2].second.size(), 954u);
    for (const auto& [priority, text] : sent)
        EXPECT_EQ(priority, 6);
}

} // namespace
