/*
 * Adds up a header block's bytes twice in one pass, as unsigned and as signed chars, with blanks
 * standing in for the checksum field.
 */
#include "lib/wire/tar_block.h"

#include <cstddef>

namespace {

constexpr std::size_t CHECKSUM_OFFSET = offsetof(tar_header_block, checksum);
constexpr std::uint32_t BLANK_CHECKSUM = ' ' * sizeof(tar_header_block::checksum);

} // namespace

tar_checksums tar_header_checksums(const tar_header_block& block) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&block);
    tar_checksums sums{BLANK_CHECKSUM, static_cast<std::int32_t>(BLANK_CHECKSUM)};
    for (std::size_t i = 0; i < sizeof block; ++i) {
        if (i >= CHECKSUM_OFFSET && i < CHECKSUM_OFFSET + sizeof block.checksum)
            continue;
        sums.unsigned_sum += bytes[i];
        // The sums differ only for bytes from 0x80 up: 0xE9 adds 233 above and -23 here.
        sums.signed_sum += static_cast<signed char>(bytes[i]);
    }
    return sums;
}
