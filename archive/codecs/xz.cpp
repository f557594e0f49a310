// The xz decoder.

#include "archive/codecs/xz.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "archive/codecs/lzma.h"
#include "lib/base/messages.h"
#include "lib/crypto/crc32.h"
#include "lib/io/io.h"
#include "lib/wire/byte_order.h"
#include "lib/wire/byte_reader.h"

namespace {

constexpr std::size_t READ_BUFFER_SIZE = 1 << 17;
constexpr std::size_t STREAM_HEADER_SIZE = 12;
constexpr std::size_t STREAM_FOOTER_SIZE = 12;
constexpr std::array<std::uint8_t, 6> STREAM_MAGIC = {0xFD, '7', 'z', 'X', 'Z', 0};
constexpr std::array<std::uint8_t, 2> FOOTER_MAGIC = {'Y', 'Z'};
constexpr std::size_t CRC32_SIZE = 4;
// The stream flags: a reserved zero byte and the check type.
constexpr std::size_t STREAM_FLAGS_SIZE = 2;
constexpr unsigned CHECK_TYPES = 16;
constexpr unsigned CHECK_CRC32 = 1;
// Indexed by the check type, which check_stream_flags keeps below CHECK_TYPES. Sizes are needed
// even for types whose value is not compared, because the field must still be passed over and its
// length is part of the block's index record.
constexpr std::uint8_t CHECK_SIZES[CHECK_TYPES] = {0,  4,  4,  4,  8,  8,  8,  16,
                                                   16, 16, 32, 32, 32, 64, 64, 64};

constexpr unsigned BLOCK_FILTER_COUNT_MASK = 0x03;
constexpr unsigned BLOCK_RESERVED_FLAGS = 0x3C;
constexpr unsigned BLOCK_HAS_COMPRESSED_SIZE = 0x40;
constexpr unsigned BLOCK_HAS_UNCOMPRESSED_SIZE = 0x80;
constexpr std::uint64_t FILTER_LZMA2 = 0x21;
constexpr unsigned DICTIONARY_PROPERTY_LIMIT = 40;
constexpr std::uint64_t DICTIONARY_LIMIT = 64 << 20;
// Nine groups of 7 bits give at most 63 bits, so no size read from a header can equal this value,
// and a test for "not above it" always passes.
constexpr std::uint64_t SIZE_ABSENT = ~std::uint64_t{0};

constexpr unsigned VLI_BYTES_MAX = 9;
constexpr unsigned VLI_CONTINUES = 0x80;
constexpr unsigned VLI_VALUE_BITS = 0x7F;

// LZMA2 chunk controls.
constexpr unsigned CHUNK_END = 0x00;
constexpr unsigned CHUNK_STORED_RESET = 0x01;
constexpr unsigned CHUNK_STORED = 0x02;
// The LZMA controls from here on are ranges to be compared with >=, since their low five bits
// carry part of the unpacked size. Each higher threshold also implies the resets of the ones below
// it: 0xE0 and up resets the dictionary, takes new properties and restarts the state, while 0xA0
// to 0xBF restarts the state alone.
constexpr unsigned CHUNK_LZMA = 0x80;
constexpr unsigned CHUNK_STATE_RESET = 0xA0;
constexpr unsigned CHUNK_NEW_PROPERTIES = 0xC0;
constexpr unsigned CHUNK_DICTIONARY_RESET = 0xE0;
constexpr unsigned CHUNK_SIZE_HIGH_MASK = 0x1F;
constexpr unsigned LZMA2_CONTEXT_BITS_MAX = 4;
constexpr std::size_t RANGE_START_BYTES = 5;

// Zeros that an exhausted chunk yields, so that the decoder runs out its
// count safely; the exhaustion is noticed after it.
constinit const std::uint8_t ZEROS[64] = {};

enum class failure { NONE, CORRUPT, READ };

// The source descriptor through one large buffer.
struct xz_source {
    int fd = -1;
    // The unread bytes are buffer[next, end). Both start at zero, so the first read goes straight
    // to fill().
    std::size_t next = 0;
    std::size_t end = 0;
    // Set on a read error but not at a plain end of input; xz_decoder::corrupt tells the two apart
    // by it.
    failure failed = failure::NONE;
    std::unique_ptr<std::uint8_t[]> buffer;

    // The next byte, or -1 at the end of the input or after a read error.
    int byte() {
        if (next == end && !fill())
            return -1;
        return buffer[next++];
    }

    // Copies across as many refills as it takes. On false, part of `into` may already be
    // overwritten and those bytes are consumed.
    bool exact(std::uint8_t* into, std::size_t length) {
        while (length > 0) {
            if (next == end && !fill())
                return false;
            const std::size_t run = std::min(length, end - next);
            std::memcpy(into, buffer.get() + next, run);
            next += run;
            into += run;
            length -= run;
        }
        return true;
    }

    // Call it only when next equals end, because the new bytes overwrite the buffer from its
    // start. After a failure next and end are unchanged, so the buffer still counts as empty.
    bool fill() {
        const ssize_t got = read_retry(fd, buffer.get(), READ_BUFFER_SIZE);
        if (got < 0)
            failed = failure::READ;
        if (got <= 0)
            return false;
        next = 0;
        end = static_cast<std::size_t>(got);
        return true;
    }
};

// What the blocks of a stream and its index must agree on.
struct block_sums {
    std::uint64_t count = 0;
    std::uint64_t unpadded = 0;
    std::uint64_t uncompressed = 0;
    // Stands in for the list of records, so that blocks and index can be compared in order without
    // storing either. It is only ever compared with another sum built the same way, so the usual
    // final inversion is left out.
    std::uint32_t crc = 0xFFFFFFFF;

    void add(std::uint64_t unpadded_size, std::uint64_t uncompressed_size) {
        // The record as the index holds it, with each size in full.
        struct {
            le64 unpadded, uncompressed;
        } record;
        // Padding inside the record would put indeterminate bytes into the CRC, and two equal
        // lists could then differ.
        static_assert(sizeof record == 16);
        record.unpadded = unpadded_size;
        record.uncompressed = uncompressed_size;
        std::uint8_t bytes[sizeof record];
        std::memcpy(bytes, &record, sizeof record);
        crc = crc32_update_lsb_first(crc, bytes, crc32_lookup_table);
        ++count;
        unpadded += unpadded_size;
        uncompressed += uncompressed_size;
    }

    bool operator==(const block_sums&) const = default;
};

// The table routine works on the raw register, so the all-ones start and the final inversion are
// done here. Code that keeps a running CRC starts from 0xFFFFFFFF itself and compares the inverted
// value at the end.
std::uint32_t crc32_of(std::span<const std::uint8_t> data) {
    return ~crc32_update_lsb_first(0xFFFFFFFF, data, crc32_lookup_table);
}

struct chunk_input : lzma_input {};

// The flag is what records the overrun: once next points into ZEROS, comparing next with end no
// longer says anything about the chunk, and would even match after 64 zeros were taken.
bool refill_exhausted(lzma_input& input) {
    input.exhausted = true;
    input.next = ZEROS;
    input.end = ZEROS + sizeof ZEROS;
    return false;
}

// Everything that lives through a whole unpacking, across blocks and concatenated streams. The
// window's sink gets this object's address as its context, so it must stay in place while decoding
// runs.
struct xz_decoder {
    unpack_stream_state& state;
    xz_source source;
    failure failed = failure::NONE;
    unsigned check_type = 0;
    // Covers one block's output: decode_block restarts it, deliver extends it, and read_check
    // compares it.
    std::uint32_t check_crc = 0xFFFFFFFF;
    block_sums blocks;
    lzma_window window;
    lzma_decoder lzma;
    std::vector<std::uint8_t> chunk;
    // Output of all streams together, and the result of a successful unpacking; unlike the block
    // sums it is not restarted for each stream.
    std::uint64_t total = 0;

    explicit xz_decoder(unpack_stream_state& s) : state(s) {}

    // Always returns false, so that callers can return it directly. The first failure is kept, so
    // calling it again while the error passes up through several functions changes nothing. A read
    // error in the source takes precedence over corruption, because the short data is then only
    // its consequence.
    bool corrupt() {
        if (failed == failure::NONE)
            failed = source.failed == failure::READ ? failure::READ : failure::CORRUPT;
        return false;
    }
    bool read(std::uint8_t* into, std::size_t length) {
        return source.exact(into, length) || corrupt();
    }
};

// The window's sink. The check is computed here, on delivery, so a block's check is complete only
// after its window has been flushed.
bool deliver(void* context, const std::uint8_t* data, std::size_t length) {
    auto& decoder = *static_cast<xz_decoder*>(context);
    unpack_output_write_or_die(decoder.state, data, length);
    decoder.state.bytes_out += length;
    decoder.total += length;
    if (decoder.check_type == CHECK_CRC32)
        decoder.check_crc =
            crc32_update_lsb_first(decoder.check_crc, {data, length}, crc32_lookup_table);
    return true;
}

// A variable-length integer from memory; false for a bad encoding.
bool parse_vli(std::span<const std::uint8_t> bytes, std::size_t& at, std::uint64_t& value) {
    value = 0;
    for (unsigned i = 0; i < VLI_BYTES_MAX && at < bytes.size(); ++i) {
        const unsigned byte = bytes[at++];
        value |= static_cast<std::uint64_t>(byte & VLI_VALUE_BITS) << (7 * i);
        // A last byte of zero after the first position would be a longer spelling of a smaller
        // number, and is refused. For example, AC 02 gives 0x2C + (2 << 7) = 300, while AC 82 00
        // gives the same value and fails.
        if (!(byte & VLI_CONTINUES))
            return i == 0 || byte != 0;
    }
    return false;
}

bool check_stream_flags(xz_decoder& decoder, const std::uint8_t* flags) {
    if (flags[0] != 0 || flags[1] >= CHECK_TYPES)
        return decoder.corrupt();
    decoder.check_type = flags[1];
    return true;
}

// `header` must hold all twelve bytes, including any that the caller put back because they had
// already been consumed.
bool read_stream_header(xz_decoder& decoder, const std::uint8_t* header) {
    byte_reader reader({header, STREAM_HEADER_SIZE});
    const std::span<const std::uint8_t> magic = reader.bytes(STREAM_MAGIC.size());
    const std::span<const std::uint8_t> flags = reader.bytes(STREAM_FLAGS_SIZE);
    const std::uint32_t flags_crc = reader.le32();
    if (!std::equal(STREAM_MAGIC.begin(), STREAM_MAGIC.end(), magic.begin()))
        return decoder.corrupt();
    if (crc32_of(flags) != flags_crc)
        return decoder.corrupt();
    return check_stream_flags(decoder, flags.data());
}

struct block_header {
    std::uint64_t compressed_size = SIZE_ABSENT;
    std::uint64_t uncompressed_size = SIZE_ABSENT;
    std::size_t dictionary_size = 0;
    std::size_t size = 0;
};

// The header after its first byte, which gave its size.
bool read_block_header(xz_decoder& decoder, unsigned size_byte, block_header& block) {
    // The size byte is 1 to 255 here, since decode_stream takes zero as the start of the index.
    // The header is therefore 8 to 1024 bytes long, which the array just holds.
    block.size = (size_byte + 1) * 4;
    std::uint8_t bytes[1024];
    bytes[0] = static_cast<std::uint8_t>(size_byte);
    if (!decoder.read(bytes + 1, block.size - 1))
        return false;
    const std::size_t crc_at = block.size - CRC32_SIZE;
    if (crc32_of({bytes, crc_at}) != load_le32(bytes + crc_at))
        return decoder.corrupt();
    const std::span<const std::uint8_t> fields(bytes, crc_at);
    byte_reader fixed(fields);
    fixed.skip(1); // the size byte
    const unsigned flags = fixed.u8();
    // The filter count is stored less one, so two zero bits mean exactly one filter. Requiring
    // that leaves LZMA2 as the sole filter, without a chain in front of it.
    if ((flags & (BLOCK_FILTER_COUNT_MASK | BLOCK_RESERVED_FLAGS)) != 0)
        return decoder.corrupt();
    std::size_t at = fixed.offset();
    if ((flags & BLOCK_HAS_COMPRESSED_SIZE) && !parse_vli(fields, at, block.compressed_size))
        return decoder.corrupt();
    if ((flags & BLOCK_HAS_UNCOMPRESSED_SIZE) && !parse_vli(fields, at, block.uncompressed_size))
        return decoder.corrupt();
    std::uint64_t filter = 0;
    std::uint64_t properties_size = 0;
    // The last test makes sure that the property byte lies inside the fields before it is read.
    if (!parse_vli(fields, at, filter) || !parse_vli(fields, at, properties_size) ||
        filter != FILTER_LZMA2 || properties_size != 1 || at >= fields.size())
        return decoder.corrupt();
    const unsigned property = fields[at++];
    if (property >= DICTIONARY_PROPERTY_LIMIT)
        return decoder.corrupt();
    // Sizes alternate between 2 and 3 times a power of two. Property 0 gives 2 << 11 = 4096 bytes,
    // property 28 gives 2 << 25 = 64 MiB, which is still accepted, and property 29 gives 3 << 25 =
    // 96 MiB, which is refused.
    const std::uint64_t dictionary = std::uint64_t{2 | (property & 1)} << (property / 2 + 11);
    if (dictionary > DICTIONARY_LIMIT)
        return decoder.corrupt();
    block.dictionary_size = static_cast<std::size_t>(dictionary);
    if (!std::all_of(fields.begin() + static_cast<std::ptrdiff_t>(at), fields.end(),
                     [](std::uint8_t b) { return b == 0; }))
        return decoder.corrupt();
    return true;
}

// One block's LZMA2 data as it is decoded. Both flags start true, so the first chunk must reset
// the dictionary, and the first LZMA chunk after such a reset must bring properties.
struct lzma2_run {
    const block_header& block;
    bool need_dictionary_reset = true;
    bool need_properties = true;
    // Counts each byte of the LZMA2 data, including controls, size fields and property bytes,
    // because the header's compressed size and the block padding are based on that total.
    std::uint64_t compressed = 0;
    std::uint64_t uncompressed = 0;
};

bool read_chunk_bytes(xz_decoder& decoder, lzma2_run& run, std::size_t length) {
    decoder.chunk.resize(length);
    run.compressed += length;
    return decoder.read(decoder.chunk.data(), length);
}

bool decode_lzma_chunk(xz_decoder& decoder, lzma2_run& run, unsigned control) {
    std::uint8_t sizes[4];
    if (!decoder.read(sizes, sizeof sizes))
        return false;
    run.compressed += sizeof sizes;
    // The low 16 bits of the unpacked size and the packed size, each less one.
    byte_reader fields(sizes);
    // The control's low five bits are bits 16 to 20 of the size. Control 0xE1 with the bytes 00 0F
    // gives 0x10000 + 15 + 1 = 65552; the largest value is 2 MiB. The two be16 calls must stay in
    // this order, as each one advances the reader.
    const std::uint64_t unpacked = ((control & CHUNK_SIZE_HIGH_MASK) << 16) + fields.be16() + 1;
    const std::size_t packed = fields.be16() + 1u;
    if (control >= CHUNK_NEW_PROPERTIES) {
        std::uint8_t byte;
        lzma_properties properties;
        if (!decoder.read(&byte, 1))
            return false;
        ++run.compressed;
        if (!lzma_split_properties(byte, properties) ||
            properties.literal_context_bits + properties.literal_position_bits >
                LZMA2_CONTEXT_BITS_MAX)
            return decoder.corrupt();
        lzma_decoder_reset(decoder.lzma, properties);
        run.need_properties = false;
    } else if (run.need_properties) {
        // Without properties since the last dictionary reset, the model would be missing or belong
        // to earlier data.
        return decoder.corrupt();
    } else if (control >= CHUNK_STATE_RESET) {
        // The argument refers to the decoder's own field, so the reset must not clear the
        // properties before it has read them.
        lzma_decoder_reset(decoder.lzma, decoder.lzma.properties);
    }
    // A packed size below five could not even hold the range decoder's starting bytes.
    if (packed < RANGE_START_BYTES || !read_chunk_bytes(decoder, run, packed))
        return decoder.corrupt();
    chunk_input input;
    input.next = decoder.chunk.data();
    input.end = input.next + packed;
    input.refill = refill_exhausted;
    // The range decoder starts anew in every chunk.
    if (!lzma_range_start(decoder.lzma, input))
        return decoder.corrupt();
    const lzma_result result = lzma_decode(decoder.lzma, decoder.window, input, unpacked);
    // A chunk must end exactly: the promised output produced without an end marker, the range code
    // at zero, each packed byte used and none borrowed from ZEROS, and no match left to run on
    // into the next chunk. lzma_range_finish comes before the input tests because it may still
    // take a byte.
    if (result != lzma_result::LIMIT_REACHED || !lzma_range_finish(decoder.lzma, input) ||
        input.exhausted || input.next != input.end || decoder.lzma.pending_length != 0)
        return decoder.corrupt();
    run.uncompressed += unpacked;
    return true;
}

bool decode_stored_chunk(xz_decoder& decoder, lzma2_run& run) {
    std::uint8_t size[2];
    if (!decoder.read(size, sizeof size))
        return false;
    run.compressed += sizeof size;
    // Stored less one like the LZMA sizes, so a chunk holds 1 to 65536 bytes.
    const std::size_t length = load_be16(size) + 1u;
    if (!read_chunk_bytes(decoder, run, length))
        return false;
    run.uncompressed += length;
    return lzma_window_append(decoder.window, decoder.chunk.data(), length);
}

// Run after each chunk, so that a block which outgrows its header stops early rather than at its
// end marker. Exact equality is left to decode_block.
bool within_block_sizes(const lzma2_run& run) {
    return run.compressed <= run.block.compressed_size &&
           run.uncompressed <= run.block.uncompressed_size;
}

bool decode_lzma2(xz_decoder& decoder, lzma2_run& run) {
    for (;;) {
        const int control = decoder.source.byte();
        if (control < 0)
            return decoder.corrupt();
        ++run.compressed;
        // The flush must come before the block's check is read, since the bytes still in the
        // window have not yet entered the CRC.
        if (control == CHUNK_END)
            return lzma_window_flush(decoder.window) && within_block_sizes(run);
        if (control >= static_cast<int>(CHUNK_DICTIONARY_RESET) || control == CHUNK_STORED_RESET) {
            // The reset forgets what the window holds, so undelivered output has to leave first.
            if (!lzma_window_flush(decoder.window))
                return decoder.corrupt();
            lzma_window_reset(decoder.window, run.block.dictionary_size);
            run.need_dictionary_reset = false;
            // Old properties do not outlast the dictionary. A control of 0xE0 or more satisfies
            // this at once in decode_lzma_chunk; after a stored chunk with reset, the next LZMA
            // chunk must be 0xC0 or above.
            run.need_properties = true;
        } else if (run.need_dictionary_reset) {
            return decoder.corrupt();
        }
        bool decoded;
        if (control >= static_cast<int>(CHUNK_LZMA))
            decoded = decode_lzma_chunk(decoder, run, static_cast<unsigned>(control));
        else if (control <= static_cast<int>(CHUNK_STORED))
            decoded = decode_stored_chunk(decoder, run);
        else
            decoded = false;
        if (!decoded || !within_block_sizes(run))
            return decoder.corrupt();
    }
}

// The whole field is consumed for each check type, to keep the source at the next block; the
// comparison is made for CRC-32. For type 0 the length is zero and nothing is read.
bool read_check(xz_decoder& decoder) {
    std::uint8_t check[64];
    if (!decoder.read(check, CHECK_SIZES[decoder.check_type]))
        return false;
    if (decoder.check_type == CHECK_CRC32 && load_le32(check) != ~decoder.check_crc)
        return decoder.corrupt();
    return true;
}

bool decode_block(xz_decoder& decoder, unsigned size_byte) {
    block_header block;
    if (!read_block_header(decoder, size_byte, block))
        return false;
    lzma2_run run{block};
    decoder.check_crc = 0xFFFFFFFF;
    if (!decode_lzma2(decoder, run))
        return decoder.corrupt();
    if ((block.compressed_size != SIZE_ABSENT && run.compressed != block.compressed_size) ||
        (block.uncompressed_size != SIZE_ABSENT && run.uncompressed != block.uncompressed_size))
        return decoder.corrupt();
    std::uint8_t padding[4];
    // Brings the block to a multiple of four; the header already is one. With 21 compressed bytes,
    // 21 % 4 = 1 and three zeros follow; with 20 the outer % 4 turns 4 into 0.
    const std::size_t padding_size = (4 - run.compressed % 4) % 4;
    if (!decoder.read(padding, padding_size))
        return false;
    if (std::any_of(padding, padding + padding_size, [](std::uint8_t b) { return b != 0; }))
        return decoder.corrupt();
    if (!read_check(decoder))
        return false;
    // The index records this size without the padding, so padding_size must stay out of the sum.
    decoder.blocks.add(block.size + run.compressed + CHECK_SIZES[decoder.check_type],
                       run.uncompressed);
    return true;
}

// The index, read byte by byte with its CRC-32 and size kept.
struct index_reader {
    xz_decoder& decoder;
    std::uint32_t crc = 0xFFFFFFFF;
    std::uint64_t size = 0;

    // The index's bytes all have to come through here, padding included, or its CRC and size would
    // go wrong.
    bool byte(std::uint8_t& out) {
        const int got = decoder.source.byte();
        if (got < 0)
            return decoder.corrupt();
        out = static_cast<std::uint8_t>(got);
        crc = crc32_update_lsb_first(crc, {&out, 1}, crc32_lookup_table);
        ++size;
        return true;
    }

    // Follows the same encoding rules as parse_vli, but reads from the source, since the length of
    // the index is not known beforehand.
    bool vli(std::uint64_t& value) {
        value = 0;
        for (unsigned i = 0; i < VLI_BYTES_MAX; ++i) {
            std::uint8_t b;
            if (!byte(b))
                return false;
            value |= static_cast<std::uint64_t>(b & VLI_VALUE_BITS) << (7 * i);
            if (!(b & VLI_CONTINUES))
                return (i == 0 || b != 0) || decoder.corrupt();
        }
        return decoder.corrupt();
    }
};

// The index after its indicator byte; gives its size without the CRC field.
bool read_index(xz_decoder& decoder, std::uint64_t& index_size) {
    index_reader index{decoder};
    // decode_stream has already consumed the indicator, a zero byte, but the index's CRC and size
    // include it. It is fed in here from ZEROS and counted as the first byte.
    index.crc = crc32_update_lsb_first(index.crc, std::span<const std::uint8_t>(ZEROS, 1),
                                       crc32_lookup_table);
    index.size = 1;
    std::uint64_t count = 0;
    if (!index.vli(count))
        return false;
    // Checked before the loop, so a false count cannot keep it running.
    if (count != decoder.blocks.count)
        return decoder.corrupt();
    block_sums records;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t unpadded = 0;
        std::uint64_t uncompressed = 0;
        if (!index.vli(unpadded) || !index.vli(uncompressed))
            return false;
        records.add(unpadded, uncompressed);
    }
    while (index.size % 4 != 0) {
        std::uint8_t b;
        if (!index.byte(b))
            return false;
        if (b != 0)
            return decoder.corrupt();
    }
    if (!(records == decoder.blocks))
        return decoder.corrupt();
    // Read directly and not through index_reader, because the CRC does not cover itself and
    // index_size excludes it.
    std::uint8_t stored[CRC32_SIZE];
    if (!decoder.read(stored, sizeof stored))
        return false;
    if (load_le32(stored) != ~index.crc)
        return decoder.corrupt();
    index_size = index.size;
    return true;
}

bool read_stream_footer(xz_decoder& decoder, std::uint64_t index_size) {
    std::uint8_t footer[STREAM_FOOTER_SIZE];
    if (!decoder.read(footer, sizeof footer))
        return false;
    byte_reader reader(footer);
    const std::uint32_t stored_crc = reader.le32();
    // The backward size and the stream flags, which the CRC covers.
    byte_reader covered = reader.sub(sizeof(std::uint32_t) + STREAM_FLAGS_SIZE);
    const std::uint32_t backward_size = covered.le32();
    const std::uint8_t reserved = covered.u8();
    const std::uint8_t check_type = covered.u8();
    const std::span<const std::uint8_t> magic = reader.bytes(FOOTER_MAGIC.size());
    // The footer stores the index's full size, with its CRC, in units of four and less one. As
    // index_size leaves out those four bytes, the two adjustments cancel: an index_size of 8 means
    // 12 bytes in full, and 12 / 4 - 1 = 2 = 8 / 4.
    if (!std::equal(FOOTER_MAGIC.begin(), FOOTER_MAGIC.end(), magic.begin()) ||
        crc32_of(covered.data()) != stored_crc || backward_size != index_size / 4 ||
        reserved != 0 || check_type != decoder.check_type)
        return decoder.corrupt();
    return true;
}

// One stream whose header has been read into `header`.
bool decode_stream(xz_decoder& decoder, std::uint8_t* header) {
    if (!read_stream_header(decoder, header))
        return false;
    // Each stream has its own index, so the sums must not carry over from the one before.
    decoder.blocks = {};
    for (;;) {
        const int first = decoder.source.byte();
        if (first < 0)
            return decoder.corrupt();
        if (first == 0)
            break;
        if (!decode_block(decoder, static_cast<unsigned>(first)))
            return false;
    }
    std::uint64_t index_size = 0;
    return read_index(decoder, index_size) && read_stream_footer(decoder, index_size);
}

// After a stream: skips its zero padding; true when another stream starts.
bool next_stream_starts(xz_decoder& decoder) {
    for (;;) {
        const int byte = decoder.source.byte();
        if (byte != 0)
            return byte == STREAM_MAGIC[0];
    }
}

// A larger window than this is given back rather than kept for the next
// stream.
constexpr std::size_t KEPT_WINDOW_LIMIT = 1 << 20;

// A kept input buffer is used without a look at its size, so it must have room for
// READ_BUFFER_SIZE bytes, as the one allocated here has.
void take_buffers(xz_decoder& decoder, unpack_buffers* kept) {
    if (kept && kept->input)
        decoder.source.buffer = std::move(kept->input);
    else
        decoder.source.buffer = std::make_unique_for_overwrite<std::uint8_t[]>(READ_BUFFER_SIZE);
    if (kept) {
        decoder.window.buffer = std::move(kept->window);
        decoder.chunk = std::move(kept->chunk);
        decoder.lzma.probabilities = std::move(kept->probabilities);
    }
}

// Leaves the decoder without its buffers, so no decoding may follow. A window above the limit
// stays with the decoder and is freed along with it.
void keep_buffers(xz_decoder& decoder, unpack_buffers* kept) {
    if (!kept)
        return;
    kept->input = std::move(decoder.source.buffer);
    if (decoder.window.buffer.capacity() <= KEPT_WINDOW_LIMIT)
        kept->window = std::move(decoder.window.buffer);
    kept->chunk = std::move(decoder.chunk);
    kept->probabilities = std::move(decoder.lzma.probabilities);
}

} // namespace

std::int64_t unpack_xz_stream(unpack_stream_state& state) {
    // The table is shared and built on first use; it must exist before the header's CRC is
    // computed.
    if (!crc32_lookup_table)
        init_crc32_lookup_table();
    auto decoder = std::make_unique<xz_decoder>(state);
    take_buffers(*decoder, state.buffers);
    decoder->source.fd = state.src_fd;
    decoder->window.sink = deliver;
    decoder->window.context = decoder.get();

    std::uint8_t header[STREAM_HEADER_SIZE];
    std::size_t have = 0;
    if (state.signature_skipped != 0) {
        // When the caller has already consumed the signature, the six bytes are filled in again,
        // so that read_stream_header sees a complete header and only the other six are read.
        std::copy(STREAM_MAGIC.begin(), STREAM_MAGIC.end(), header);
        have = STREAM_MAGIC.size();
    }
    bool ok = decoder->read(header + have, sizeof header - have) && decode_stream(*decoder, header);
    while (ok && next_stream_starts(*decoder)) {
        header[0] = STREAM_MAGIC[0];
        ok = decoder->read(header + 1, sizeof header - 1) && decode_stream(*decoder, header);
    }
    // A read error after a complete stream looks like the end of the input to next_stream_starts;
    // this turns it into a failure.
    if (ok && decoder->source.failed == failure::READ)
        decoder->corrupt();
    keep_buffers(*decoder, state.buffers);
    if (decoder->failed == failure::READ) {
        report_errno_text("read error");
        return -1;
    }
    if (decoder->failed != failure::NONE) {
        report_error_text("corrupted data");
        return -1;
    }
    return static_cast<std::int64_t>(decoder->total);
}
