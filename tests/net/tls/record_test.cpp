#include "net/tls/record.h"

#include <gtest/gtest.h>

#include "tests/net/tls/test_hex.h"

namespace {

struct scan_case {
    const char* what;
    const char* received;
    record_scan expected;
    const char* content;
};

// A header is five bytes; the content follows; bytes after the record are
// left for the next one.
const scan_case SCAN_CASES[] = {
    {"nothing yet", "", record_scan::NEED_MORE, ""},
    {"part of a header", "160303", record_scan::NEED_MORE, ""},
    {"header without all its content", "1603030004 0102", record_scan::NEED_MORE, ""},
    {"whole record", "1603030004 01020304", record_scan::COMPLETE, "01020304"},
    {"record and the start of another", "1703030002 aabb 1503", record_scan::COMPLETE, "aabb"},
    {"empty content", "1403030000", record_scan::COMPLETE, ""},
    {"older version in the first record", "1603010001 02", record_scan::COMPLETE, "02"},
    {"unknown type", "1803030001 00", record_scan::BAD, ""},
    {"not a TLS version", "1602000001 00", record_scan::BAD, ""},
    {"longest content announced", "1703034800", record_scan::NEED_MORE, ""},
    {"longer than any content", "1703034801", record_scan::BAD, ""},
};

TEST(record, scan) {
    for (const auto& c : SCAN_CASES) {
        SCOPED_TRACE(c.what);
        const auto received = from_hex(c.received);
        tls_record record;
        EXPECT_EQ(scan_record(received, record), c.expected);
        if (c.expected == record_scan::COMPLETE) {
            EXPECT_EQ(to_hex(record.content), c.content);
            EXPECT_EQ(record.header.type, received[0]);
        }
    }
}

TEST(record, additional_data) {
    std::uint8_t out[TLS_ADDITIONAL_DATA_SIZE];
    tls_additional_data(0x0102030405060708, TLS_APPLICATION_DATA, 0x4000, out);
    EXPECT_EQ(to_hex(out), "0102030405060708170303"
                           "4000");
}

} // namespace
