// The CBQ option printer, which no kernel here can be made to answer with,
// fed from recorded attribute bytes; and the class handle texts.

#include "net/ip/traffic_control_print.h"

#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/pkt_sched.h>
#include <string>
#include <vector>

namespace {

// Appends one netlink attribute (host order, padded to 4 bytes).
void add_attribute(std::vector<std::uint8_t>& out, std::uint16_t type, const void* data,
                   std::size_t length) {
    const std::uint16_t head[2] = {static_cast<std::uint16_t>(4 + length), type};
    const auto* head_bytes = reinterpret_cast<const std::uint8_t*>(head);
    out.insert(out.end(), head_bytes, head_bytes + sizeof head);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + length);
    out.resize((out.size() + 3) & ~std::size_t{3});
}

struct printed {
    std::string out;
    std::string err;
};

printed print_cbq(const std::vector<std::uint8_t>& options) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    print_cbq_options(options);
    std::fflush(stdout);
    printed result;
    result.out = testing::internal::GetCapturedStdout();
    result.err = testing::internal::GetCapturedStderr();
    return result;
}

std::vector<std::uint8_t> rate_option(std::uint32_t bytes_per_second) {
    tc_ratespec rate{};
    rate.rate = bytes_per_second;
    std::vector<std::uint8_t> options;
    add_attribute(options, TCA_CBQ_RATE, &rate, sizeof rate);
    return options;
}

TEST(CbqOptions, RateUnits) {
    const struct {
        std::uint32_t bytes_per_second;
        const char* text;
    } cases[] = {
        {125, "rate 1000bit "},         {124999, "rate 999992bit "},   {125000, "rate 1000Kbit "},
        {12500000, "rate 100000Kbit "}, {125000000, "rate 1000Mbit "}, {0, "rate 0bit "},
    };
    for (const auto& row : cases)
        EXPECT_EQ(print_cbq(rate_option(row.bytes_per_second)).out, row.text)
            << row.bytes_per_second;
}

TEST(CbqOptions, LinkSharingAndPriority) {
    std::vector<std::uint8_t> options = rate_option(125000);
    tc_cbq_lssopt lss{};
    lss.flags = TCF_CBQ_LSS_BOUNDED | TCF_CBQ_LSS_ISOLATED;
    add_attribute(options, TCA_CBQ_LSSOPT, &lss, sizeof lss);
    tc_cbq_wrropt wrr{};
    wrr.priority = 8;
    add_attribute(options, TCA_CBQ_WRROPT, &wrr, sizeof wrr);
    EXPECT_EQ(print_cbq(options).out, "rate 1000Kbit (bounded,isolated) prio no-transmit");

    std::vector<std::uint8_t> isolated;
    lss.flags = TCF_CBQ_LSS_ISOLATED;
    add_attribute(isolated, TCA_CBQ_LSSOPT, &lss, sizeof lss);
    wrr.priority = 3;
    add_attribute(isolated, TCA_CBQ_WRROPT, &wrr, sizeof wrr);
    EXPECT_EQ(print_cbq(isolated).out, "(isolated) prio 3");

    std::vector<std::uint8_t> no_flags;
    lss.flags = 0;
    add_attribute(no_flags, TCA_CBQ_LSSOPT, &lss, sizeof lss);
    EXPECT_EQ(print_cbq(no_flags).out, "");
}

TEST(CbqOptions, ShortOptionsAreReportedAndSkipped) {
    const std::uint8_t few[4] = {0xff, 0xff, 0xff, 0xff};
    const struct {
        std::uint16_t type;
        const char* message;
    } cases[] = {
        {TCA_CBQ_RATE, "CBQ: too short rate opt\n"},
        {TCA_CBQ_LSSOPT, "CBQ: too short lss opt\n"},
        {TCA_CBQ_WRROPT, "CBQ: too short wrr opt\n"},
        {TCA_CBQ_FOPT, "CBQ: too short fopt opt\n"},
        {TCA_CBQ_OVL_STRATEGY, "CBQ: too short overlimit strategy 4/8\n"},
    };
    for (const auto& row : cases) {
        std::vector<std::uint8_t> options;
        add_attribute(options, row.type, few, sizeof few);
        const printed result = print_cbq(options);
        EXPECT_EQ(result.out, "") << row.message;
        EXPECT_NE(result.err.find(row.message), std::string::npos) << result.err;
    }
}

TEST(CbqOptions, TruncatedAttributeStopsTheIndex) {
    // An attribute that claims more bytes than there are is not read.
    std::vector<std::uint8_t> options = rate_option(125000);
    options[0] = 200;
    EXPECT_EQ(print_cbq(options).out, "");
}

TEST(ClassHandles, Texts) {
    EXPECT_EQ(format_tc_handle(0), "none");
    EXPECT_EQ(format_tc_handle(0x10), ":10");
    EXPECT_EQ(format_tc_handle(0x10000), "1:");
    EXPECT_EQ(format_tc_handle(0xabcd0010), "abcd:10");
    EXPECT_EQ(format_tc_handle(0xffffffff), "ffff:ffff");
}

} // namespace
