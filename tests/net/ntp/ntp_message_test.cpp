#include "net/ntp/ntp_message.h"

#include <cmath>
#include <gtest/gtest.h>

#include "net/ntp/ntp_peers.h"

namespace {

constexpr double ERA = 4294967296.0;

} // namespace

// Timestamps carry the seconds modulo 2^32; read back near a reference time
// they give the time itself, also when the seconds wrapped in between (the
// first era ends in February 2036).
TEST(NtpTimestamp, ReadNearTheReferenceAcrossTheWrap) {
    const struct {
        double time;
        double near;
    } cases[] = {
        {3976214400.25, 3976214399.0},    // 2026, no wrap
        {ERA - 0.5, ERA + 2.0},           // written before the wrap, read after
        {ERA + 5.75, ERA - 3.0},          // written after the wrap, read before
        {ERA + 1000.125, ERA + 900.0},    // well inside the second era
        {ERA * 2 + 10.5, ERA * 2 - 10.0}, // the next wrap
    };
    for (const auto& c : cases) {
        const ntp_timestamp stamp = ntp_timestamp_of(c.time);
        EXPECT_NEAR(ntp_time_of(stamp, c.near), c.time, 1e-6) << c.time;
    }
    const ntp_timestamp after = ntp_timestamp_of(ERA + 3.0);
    EXPECT_EQ(std::uint32_t(after.seconds), 3u);
    // The fraction is scaled by 2^32 - 1, so one half is 0x7fffffff.
    EXPECT_EQ(std::uint32_t(after.fraction), 0u);
    EXPECT_EQ(std::uint32_t(ntp_timestamp_of(7.5).fraction), 0x7fffffffu);
}

TEST(NtpTimestamp, ShortFieldsAreSixteenSixteen) {
    EXPECT_EQ(ntp_short_field(1.5), 0x00017fffu);
    EXPECT_DOUBLE_EQ(ntp_short_seconds(0x00018000u), 1.5);
    EXPECT_DOUBLE_EQ(ntp_short_seconds(0x00000100u), 1.0 / 256);
}

TEST(NtpTimestamp, MessageSizes) {
    for (std::size_t size = 0; size < 100; ++size)
        EXPECT_EQ(is_ntp_message_size(size), size == 48 || size == 68 || size == 72) << size;
}

TEST(NtpFilter, FastSquareRootIsClose) {
    for (double x : {4e-6, 1e-4, 0.01, 0.25, 2.0, 100.0})
        EXPECT_NEAR(ntp_fast_square_root(x), std::sqrt(x), std::sqrt(x) * 0.002) << x;
}
