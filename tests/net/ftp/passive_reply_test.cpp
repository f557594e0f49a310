#include "net/ftp/passive_reply.h"

#include <gtest/gtest.h>

TEST(PassiveReply, PortsOfBothForms) {
    const struct {
        const char* reply;
        int port;
    } cases[] = {
        {"227 Entering Passive Mode (192,168,1,2,4,1)", 1025},
        {"227 Entering Passive Mode (127,0,0,1,255,255).", 65535},
        {"227 =127,0,0,1,0,21", 21},
        {"229 Entering Extended Passive Mode (|||4711|)", 4711},
        {"229 EPSV ok (|||0|)", 0},
        {"229 EPSV ok (|||65535|)", 65535},
        {"227 no separators (1)", -1},
        {"227 one separator (1,2)", -1},
        {"227 nothing", -1},
        {"229 no bars", -1},
        {"229 one bar |5", -1},
        {"22", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_passive_reply(c.reply), c.port) << c.reply;
}

TEST(PassiveReply, NumbersOutOfRangeAreFatal) {
    EXPECT_EXIT(parse_passive_reply("227 (127,0,0,1,256,1)"), testing::ExitedWithCode(1),
                "number 256 is not in 0..255 range");
    EXPECT_EXIT(parse_passive_reply("227 (127,0,0,1,1,x)"), testing::ExitedWithCode(1),
                "invalid number 'x'");
    EXPECT_EXIT(parse_passive_reply("229 (|||65536|)"), testing::ExitedWithCode(1),
                "number 65536 is not in 0..65535 range");
}
