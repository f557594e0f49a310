/*
 * Draws two random UUIDs and checks the version 4 nibble and binary 10 variant bits of the first,
 * and that both differ.
 */
#include "lib/crypto/uuid.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(Uuid, VersionAndVariantAreSet) {
    std::uint8_t first[UUID_BYTES];
    std::uint8_t second[UUID_BYTES];
    make_random_uuid_bytes(first);
    make_random_uuid_bytes(second);
    EXPECT_EQ(first[6] >> 4, 4);
    EXPECT_EQ(first[8] >> 6, 2);
    EXPECT_NE(std::string(first, first + UUID_BYTES), std::string(second, second + UUID_BYTES));
}

} // namespace
