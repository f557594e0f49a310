// Deflate decoding: table-driven Huffman decoding into a window that keeps
// the last 32 KiB of history ahead of a larger output area, so that matches
// copy without wrapping and output leaves in large pieces.

#include "archive/codecs/inflate.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <unistd.h>
#include <vector>

#include "lib/base/messages.h"
#include "lib/crypto/crc32.h"
#include "lib/io/io.h"
#include "lib/wire/byte_order.h"

namespace {

constexpr std::size_t HISTORY_SIZE = 32768;
constexpr std::size_t OUTPUT_AREA = 256 * 1024;
constexpr std::size_t MAX_MATCH = 258;
// The spare MAX_MATCH lets decode_coded_block test the position once per symbol. A match that
// starts at OUTPUT_LIMIT - 1 and runs 258 bytes ends 257 bytes past the limit, still inside the
// window.
constexpr std::size_t WINDOW_SIZE = HISTORY_SIZE + OUTPUT_AREA + MAX_MATCH;
// Room before the read data, so that the bytes the bit buffer read ahead can
// be put back after the deflate data ends.
constexpr std::size_t INPUT_RESERVE = 8;
// Counts the reserve as well, so a read into an empty buffer fetches at most 65528 bytes.
constexpr std::size_t INPUT_SIZE = 64 * 1024;

constexpr unsigned MAX_CODE_BITS = 15;
// The fixed code assigns lengths to all 288 symbols, though the last two have no length base; a
// dynamic block may send at most 286. The distance alphabet has the same gap between 32 and 30.
constexpr unsigned LITLEN_CODES = 288;
constexpr unsigned DIST_CODES = 32;
constexpr unsigned CODELEN_CODES = 19;
constexpr unsigned MAX_DYNAMIC_LITLEN = 286;
constexpr unsigned MAX_DYNAMIC_DIST = 30;
// Codes up to this long resolve in one lookup, longer ones go through a sub-table. This is the
// largest root size and also sizes the per-slot arrays in build_huffman_tables, so raising another
// root size above it would overrun them.
constexpr unsigned LITLEN_ROOT_BITS = 10;
constexpr unsigned DIST_ROOT_BITS = 8;
// Code length codes are sent as three-bit lengths, so none exceeds 7 bits and this table has no
// sub-tables.
constexpr unsigned CODELEN_ROOT_BITS = 7;
constexpr unsigned END_OF_BLOCK = 256;
constexpr unsigned FIXED_DIST_BITS = 5;

constexpr std::uint16_t GZIP_MAGIC = 0x1f8b;
constexpr std::uint8_t GZIP_METHOD_DEFLATE = 8;
enum : std::uint8_t {
    GZIP_FHCRC = 1 << 1,
    GZIP_FEXTRA = 1 << 2,
    GZIP_FNAME = 1 << 3,
    GZIP_FCOMMENT = 1 << 4,
};

// A member's header after its magic, and its trailer.
struct gzip_header {
    std::uint8_t method;
    std::uint8_t flags;
    le32 mtime;
    std::uint8_t extra_flags;
    std::uint8_t system;
};
// The struct is filled by copying input bytes straight over it, so it must have no padding.
static_assert(sizeof(gzip_header) == 8);

struct gzip_trailer {
    le32 crc;
    le32 size;
};
static_assert(sizeof(gzip_trailer) == 8);

// The running CRC is kept uninverted from this start value; unpack_gzip_stream inverts it when
// comparing with the trailer.
constexpr std::uint32_t CRC_START = 0xffffffff;

// The two-bit field can also hold 3, which inflate_to_output rejects.
enum block_type : unsigned { BLOCK_STORED = 0, BLOCK_FIXED = 1, BLOCK_DYNAMIC = 2 };

// A table entry: bits 0-7 the bits it consumes, bits 8-15 its kind, bits
// 16-31 its value (a literal, a base, or a sub-table's offset).
enum entry_kind : std::uint32_t {
    // 0 to 13: a length or distance base with that many extra bits.
    KIND_END_OF_BLOCK = 15,
    // Lies above 13, the most extra bits a base can have, so a test for a kind over 13 sorts out
    // whatever is not a base.
    KIND_LITERAL = 16,
    // KIND_SUBTABLE + n: a sub-table indexed by n further bits.
    KIND_SUBTABLE = 32,
    // Lies above KIND_SUBTABLE too, so decode_symbol has to exclude it by name. Real sub-table
    // kinds reach at most 32 + 7 = 39, for a 15-bit distance code under an 8-bit root.
    KIND_INVALID = 99,
};
// The literal 65 with an 8-bit code gives 0x411008. The value has 16 bits, which is enough for
// sub-table offsets: 1024 root slots with 32 entries each, plus the root, come to 33792.
constexpr std::uint32_t make_entry(unsigned bits, unsigned kind, unsigned value) {
    return bits | kind << 8 | value << 16;
}
constexpr unsigned entry_bits(std::uint32_t entry) {
    return entry & 0xff;
}
constexpr unsigned entry_kind_of(std::uint32_t entry) {
    return (entry >> 8) & 0xff;
}
constexpr unsigned entry_value(std::uint32_t entry) {
    return entry >> 16;
}
// Consumes no bits, so decode_symbol returns it as a success and the caller must look at the kind.
constexpr std::uint32_t INVALID_ENTRY = make_entry(0, KIND_INVALID, 0);

constexpr std::array<std::uint16_t, 29> LENGTH_BASE = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
// Paired with LENGTH_BASE index by index; the extra bits are added to the base. Index 8 has base
// 11 and one extra bit, so it covers lengths 11 and 12.
constexpr std::array<std::uint8_t, 29> LENGTH_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> DIST_BASE = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> DIST_EXTRA = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                     4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                     9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// A block may send fewer than 19 lengths, and they are assigned in this order. With a count of 5
// they belong to symbols 16, 17, 18, 0 and 8, and the others stay unused.
constexpr std::array<std::uint8_t, CODELEN_CODES> CODELEN_ORDER = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// How the symbols of one alphabet map to entries.
struct alphabet {
    unsigned literal_count; // symbols below this are literals (and end of block at 256)
    std::span<const std::uint16_t> base;
    std::span<const std::uint8_t> extra;
};
constexpr alphabet LITLEN_ALPHABET{END_OF_BLOCK + 1, LENGTH_BASE, LENGTH_EXTRA};
constexpr alphabet DIST_ALPHABET{0, DIST_BASE, DIST_EXTRA};
// Every symbol counts as a literal, so the entry's value is the symbol itself and no bases are
// needed.
constexpr alphabet CODELEN_ALPHABET{CODELEN_CODES, {}, {}};

struct decode_table {
    std::vector<std::uint32_t> entries;
    unsigned root_bits = 0;
};

enum class table_result { COMPLETE, INCOMPLETE, OVERSUBSCRIBED };

// Canonical codes are numbered from their first bit down, but the bit buffer delivers the first
// bit lowest. The three-bit code 110 therefore becomes the table index 011.
unsigned reverse_bits(unsigned code, unsigned length) {
    unsigned result = 0;
    for (unsigned i = 0; i < length; ++i, code >>= 1)
        result = result << 1 | (code & 1);
    return result;
}

// For the literal/length alphabet, 65 is a literal, 256 ends the block, and 265 has index 265 -
// 257 = 8, hence base 11 with one extra bit. Distances have a literal_count of 0 and go straight
// to the bases.
std::uint32_t symbol_entry(const alphabet& symbols, unsigned symbol, unsigned bits) {
    if (symbol < symbols.literal_count) {
        if (symbol < END_OF_BLOCK)
            return make_entry(bits, KIND_LITERAL, symbol);
        return make_entry(bits, KIND_END_OF_BLOCK, 0);
    }
    const unsigned index = symbol - symbols.literal_count;
    // Reached by the symbols that have a code but no meaning: 286 and 287, and distances 30 and
    // 31. They keep their code length, but the kind makes the decoder stop.
    if (index >= symbols.base.size())
        return make_entry(bits, KIND_INVALID, 0);
    return make_entry(bits, symbols.extra[index], symbols.base[index]);
}

// Builds a two-level lookup table for canonical codes of the given lengths.
table_result build_huffman_tables(std::span<const std::uint8_t> lengths, const alphabet& symbols,
                                  unsigned root_bits, decode_table& table) {
    std::array<unsigned, MAX_CODE_BITS + 1> count{};
    for (std::uint8_t length : lengths)
        ++count[length];
    // Length 0 means the symbol is unused, so it must not take up code space.
    count[0] = 0;
    // Counts the codes still free at the current length; each further bit doubles them. Lengths 1,
    // 2, 2 go 1, then 2 - 1 = 1, then 2 - 2 = 0, which is complete. A negative count returns
    // before the table is touched.
    int left = 1;
    unsigned longest = 0;
    for (unsigned bits = 1; bits <= MAX_CODE_BITS; ++bits) {
        left = left * 2 - static_cast<int>(count[bits]);
        if (left < 0)
            return table_result::OVERSUBSCRIBED;
        if (count[bits] != 0)
            longest = bits;
    }
    // A root wider than the longest code would only repeat entries. The minimum of 1 gives an
    // empty set a root of two invalid entries, so that a lookup still has something to read.
    root_bits = std::max(1u, std::min(root_bits, longest));
    table.root_bits = root_bits;
    const unsigned root_size = 1u << root_bits;
    std::array<unsigned, MAX_CODE_BITS + 2> next_code{};
    // Computes the first canonical code of each length. For lengths 1, 2, 2 the two-bit codes
    // start at (0 + 1) << 1 = 2, giving the codes 0, 10 and 11.
    for (unsigned bits = 1; bits < MAX_CODE_BITS; ++bits)
        next_code[bits + 1] = (next_code[bits] + count[bits]) << 1;

    // The longest code below each root slot decides its sub-table's size.
    std::array<std::uint8_t, 1u << LITLEN_ROOT_BITS> sub_longest{};
    std::array<unsigned, MAX_CODE_BITS + 2> code = next_code;
    std::array<std::uint16_t, LITLEN_CODES> symbol_code{};
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
        const unsigned length = lengths[symbol];
        if (length == 0)
            continue;
        symbol_code[symbol] = static_cast<std::uint16_t>(reverse_bits(code[length]++, length));
        if (length > root_bits) {
            // After the reversal the low bits are the ones read first, so they select the root
            // slot that all codes with the same beginning share.
            const unsigned slot = symbol_code[symbol] & (root_size - 1);
            sub_longest[slot] = std::max<std::uint8_t>(sub_longest[slot], length);
        }
    }
    // Sub-tables follow the root in the same vector, in slot order. With a 10-bit root, a slot
    // whose longest code has 12 bits gets 4 entries.
    std::size_t total = root_size;
    std::array<std::uint32_t, 1u << LITLEN_ROOT_BITS> sub_offset{};
    for (unsigned slot = 0; slot < root_size; ++slot) {
        if (sub_longest[slot] != 0) {
            sub_offset[slot] = total;
            total += std::size_t{1} << (sub_longest[slot] - root_bits);
        }
    }
    // Bit patterns that no code covers must decode as invalid, and the vector may still hold the
    // entries of an earlier block.
    table.entries.assign(total, INVALID_ENTRY);
    std::uint32_t* entries = table.entries.data();
    for (unsigned slot = 0; slot < root_size; ++slot) {
        if (sub_longest[slot] != 0)
            entries[slot] = make_entry(root_bits, KIND_SUBTABLE + sub_longest[slot] - root_bits,
                                       sub_offset[slot]);
    }
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
        const unsigned length = lengths[symbol];
        if (length == 0)
            continue;
        const unsigned reversed_code = symbol_code[symbol];
        if (length <= root_bits) {
            const std::uint32_t entry = symbol_entry(symbols, symbol, length);
            // The bits above a short code belong to whatever follows it, so each of their values
            // must lead to the same entry. A 3-bit code in a 10-bit root fills 128 slots, 8 apart.
            for (unsigned index = reversed_code; index < root_size; index += 1u << length)
                entries[index] = entry;
            continue;
        }
        const unsigned slot = reversed_code & (root_size - 1);
        const unsigned sub_bits = sub_longest[slot] - root_bits;
        // The root entry already accounts for the first root_bits, so the sub-table entry records
        // just the remainder. decode_symbol consumes the two parts separately.
        const unsigned own_bits = length - root_bits;
        const std::uint32_t entry = symbol_entry(symbols, symbol, own_bits);
        for (unsigned index = reversed_code >> root_bits; index < (1u << sub_bits);
             index += 1u << own_bits)
            entries[sub_offset[slot] + index] = entry;
    }
    return left == 0 ? table_result::COMPLETE : table_result::INCOMPLETE;
}

const std::uint32_t* reflected_crc_table() {
    return fill_crc32_table(nullptr, false);
}

struct inflate_state {
    unpack_stream_state& stream;
    int src_fd;
    // Compressed bytes that may still be read; negative for no limit.
    std::int64_t to_read;
    std::unique_ptr<std::uint8_t[]> input;
    std::size_t input_pos = INPUT_RESERVE;
    std::size_t input_end = INPUT_RESERVE;
    // Stays set once the input ends, a read fails or the limit is used up, so later calls give up
    // without another read.
    bool input_ended = false;

    // The low bit_count bits are the next ones of the stream, lowest first. Bits above the count
    // may be set, so a reader has to check the count before using what it looked up.
    std::uint64_t bit_buffer = 0;
    unsigned bit_count = 0;

    // Allocated by the first inflate_to_output call and kept for the following members.
    std::unique_ptr<std::uint8_t[]> window{};
    std::size_t window_pos = 0;
    // Bytes from here to window_pos are decoded but not yet delivered; those before it serve as
    // history.
    std::size_t flushed_pos = 0;
    std::uint32_t crc = CRC_START;
    // Restarts with each deflate stream, as does crc, while delivered runs on over all members of
    // a gzip file.
    std::uint64_t bytes_out = 0;
    std::int64_t delivered = 0;

    decode_table litlen{};
    decode_table dist{};
    // The fixed tables never change, so they are built at the first fixed block and kept apart
    // from those each dynamic block rebuilds.
    decode_table fixed_litlen{};
    decode_table fixed_dist{};
    decode_table codelen{};
    // The text inflate_to_output reports on failure. Steps that detect bad data set it or rely on
    // the value set before them; take_bits and decode_symbol replace it when the input runs out.
    const char* error_message = "corrupted data";
    bool output_failed = false;
};

// Reads more input after what is buffered; false at the end or on failure.
bool read_more_input(inflate_state& state) {
    if (state.input_ended)
        return false;
    // An empty buffer restarts just after the reserve. A buffer filled to its end slides its
    // unread bytes down to make room. Otherwise new data is appended, so unread bytes stay
    // contiguous, as peek_input_record needs.
    if (state.input_pos == state.input_end) {
        state.input_pos = state.input_end = INPUT_RESERVE;
    } else if (state.input_end == INPUT_SIZE) {
        const std::size_t unread = state.input_end - state.input_pos;
        std::memmove(state.input.get() + INPUT_RESERVE, state.input.get() + state.input_pos,
                     unread);
        state.input_pos = INPUT_RESERVE;
        state.input_end = INPUT_RESERVE + unread;
    }
    // The limit keeps the read from going beyond the compressed data in the descriptor. With 100
    // bytes left to read and 60000 of room, it asks for 100; with none left, the input counts as
    // ended.
    std::size_t room = INPUT_SIZE - state.input_end;
    if (state.to_read >= 0 && static_cast<std::uint64_t>(state.to_read) < room)
        room = state.to_read;
    if (room == 0) {
        state.input_ended = true;
        return false;
    }
    const ssize_t got = read_retry(state.src_fd, state.input.get() + state.input_end, room);
    if (got <= 0) {
        if (got < 0)
            report_errno_text("read error");
        state.input_ended = true;
        return false;
    }
    state.input_end += got;
    if (state.to_read >= 0)
        state.to_read -= got;
    return true;
}

// Tops the bit buffer up to at least 56 bits where the input allows. The
// whole-word load leaves copies of the next input bytes above the count,
// which the next refill puts in place again unchanged.
inline void refill_bits(inflate_state& state) {
    // With 20 bits held, (63 - 20) >> 3 = 5 bytes are taken and 20 | 56 = 60 is the new count. The
    // count must be below 64 on entry, since it is also the shift.
    if (state.input_end - state.input_pos >= sizeof(std::uint64_t)) {
        state.bit_buffer |= load_le64(state.input.get() + state.input_pos) << state.bit_count;
        state.input_pos += (63 - state.bit_count) >> 3;
        state.bit_count |= 56;
        return;
    }
    // Near the end of the buffer an eight-byte load would pass the valid data, so bytes are added
    // one at a time, up to 64 bits. It may stop short at the end of the input, so callers check
    // the count again.
    while (state.bit_count <= 56) {
        if (state.input_pos == state.input_end && !read_more_input(state))
            return;
        state.bit_buffer |= std::uint64_t{state.input[state.input_pos++]} << state.bit_count;
        state.bit_count += 8;
    }
}

// Takes count bits; false when the input ended before them.
inline bool take_bits(inflate_state& state, unsigned count, unsigned& value) {
    if (state.bit_count < count) {
        refill_bits(state);
        if (state.bit_count < count) {
            state.error_message = "unexpected end of file";
            return false;
        }
    }
    // A count of 0 is valid and gives 0, which lets callers pass the extra bits of a base that has
    // none.
    value = static_cast<unsigned>(state.bit_buffer & ((std::uint64_t{1} << count) - 1));
    state.bit_buffer >>= count;
    state.bit_count -= count;
    return true;
}

// Looks up the next code; false when the input ended inside it.
[[gnu::always_inline]] inline bool decode_symbol(inflate_state& state, const decode_table& table,
                                                 std::uint32_t& entry) {
    if (state.bit_count < MAX_CODE_BITS)
        refill_bits(state);
    const std::uint32_t* entries = table.entries.data();
    // Near the end of the input this may look up bits beyond the count. That does no harm because
    // the entry's length is compared with the count before anything is consumed.
    entry = entries[state.bit_buffer & ((1u << table.root_bits) - 1)];
    unsigned kind = entry_kind_of(entry);
    if (kind >= KIND_SUBTABLE && kind != KIND_INVALID) {
        const unsigned root = entry_bits(entry);
        const unsigned sub_bits = kind - KIND_SUBTABLE;
        // The entry's value is where the sub-table starts, and the bits after the root index into
        // it. For a 12-bit code under a 10-bit root the root consumes 10 bits here and the new
        // entry the other 2.
        entry = entries[entry_value(entry) + ((state.bit_buffer >> root) & ((1u << sub_bits) - 1))];
        if (state.bit_count < root + entry_bits(entry)) {
            state.error_message = "unexpected end of file";
            return false;
        }
        state.bit_buffer >>= root;
        state.bit_count -= root;
    }
    if (state.bit_count < entry_bits(entry)) {
        state.error_message = "unexpected end of file";
        return false;
    }
    state.bit_buffer >>= entry_bits(entry);
    state.bit_count -= entry_bits(entry);
    return true;
}

// Hands the decoded bytes not yet delivered to the output and keeps the
// last 32 KiB as history.
bool flush_window(inflate_state& state) {
    const std::size_t length = state.window_pos - state.flushed_pos;
    if (length != 0) {
        const std::uint8_t* data = state.window.get() + state.flushed_pos;
        // The CRC and bytes_out must cover each byte once, so they are updated here, where
        // flushed_pos moves on, and not while decoding.
        state.crc = crc32_update_lsb_first(state.crc, {data, length}, reflected_crc_table());
        state.bytes_out += length;
        const std::int64_t written = unpack_output_write(state.stream, data, length);
        if (written < 0) {
            state.output_failed = true;
            return false;
        }
        state.delivered += written;
    }
    // The move changes positions but not the buffer, so a caller may keep its window pointer but
    // must read window_pos again. The two ranges can overlap, hence memmove. A shorter window
    // stays where it is, with all its output as history.
    if (state.window_pos > HISTORY_SIZE) {
        std::memmove(state.window.get(), state.window.get() + state.window_pos - HISTORY_SIZE,
                     HISTORY_SIZE);
        state.window_pos = HISTORY_SIZE;
    }
    state.flushed_pos = state.window_pos;
    return true;
}

// Reaching this position triggers a flush before more is decoded; a match may run past it into the
// spare room.
constexpr std::size_t OUTPUT_LIMIT = HISTORY_SIZE + OUTPUT_AREA;

bool copy_stored_block(inflate_state& state) {
    unsigned ignored;
    // Refills add whole bytes, so the count modulo 8 is what remains of the current byte. With 21
    // bits held, 5 are dropped and the length starts at the next byte.
    if (!take_bits(state, state.bit_count & 7, ignored))
        return false;
    unsigned length, complement;
    if (!take_bits(state, 16, length) || !take_bits(state, 16, complement))
        return false;
    // The length is followed by its complement: 5 comes with 0xfffa. A length of 0 is valid and
    // copies nothing.
    if ((length ^ 0xffff) != complement) {
        state.error_message = "corrupted data";
        return false;
    }
    // Whole bytes the bit buffer already holds come first.
    while (length != 0 && state.bit_count >= 8) {
        if (state.window_pos >= OUTPUT_LIMIT && !flush_window(state))
            return false;
        state.window[state.window_pos++] = static_cast<std::uint8_t>(state.bit_buffer);
        state.bit_buffer >>= 8;
        state.bit_count -= 8;
        --length;
    }
    // The buffer may hold copies of the following input bytes above its
    // count; they are stale once the input is read past them.
    if (state.bit_count == 0)
        state.bit_buffer = 0;
    // If data is still owed here, the bit buffer is empty, because it held whole bytes and the
    // loop above drained them. The input position is then exactly the next stored byte.
    while (length != 0) {
        if (state.window_pos >= OUTPUT_LIMIT && !flush_window(state))
            return false;
        if (state.input_pos == state.input_end && !read_more_input(state)) {
            state.error_message = "unexpected end of file";
            return false;
        }
        // None of the three limits is 0 here, thanks to the two checks above, so each round makes
        // progress.
        const std::size_t piece = std::min<std::size_t>(
            {length, state.input_end - state.input_pos, OUTPUT_LIMIT - state.window_pos});
        std::memcpy(state.window.get() + state.window_pos, state.input.get() + state.input_pos,
                    piece);
        state.window_pos += piece;
        state.input_pos += piece;
        length -= piece;
    }
    return true;
}

// Copies a match; the source may overlap the destination.
inline void copy_match(std::uint8_t* window, std::size_t position, unsigned distance,
                       unsigned length) {
    std::uint8_t* to = window + position;
    const std::uint8_t* from = to - distance;
    if (distance >= length) {
        std::memcpy(to, from, length);
        return;
    }
    // At this distance an eight-byte piece does not overlap its own source, though the whole match
    // overlaps. Each piece reads bytes that earlier pieces have already written.
    if (distance >= 8) {
        while (length >= 8) {
            std::memcpy(to, from, 8);
            to += 8;
            from += 8;
            length -= 8;
        }
    }
    // Going forward byte by byte is what repeats a short pattern: distance 1 and length 5 write
    // the last byte five times, and distance 3 after "abc" continues "abcab". It also copies the
    // last bytes of the loop above.
    while (length-- != 0)
        *to++ = *from++;
}

bool decode_coded_block(inflate_state& state, const decode_table& litlen,
                        const decode_table& dist) {
    std::uint8_t* window = state.window.get();
    for (;;) {
        if (state.window_pos >= OUTPUT_LIMIT && !flush_window(state))
            return false;
        std::uint32_t entry;
        // 48 bits cover the longest match: a 15-bit length code with 5 extra bits and a 15-bit
        // distance code with 13. The calls below then seldom need to refill, but still check for
        // themselves.
        if (state.bit_count < 48)
            refill_bits(state);
        if (!decode_symbol(state, litlen, entry))
            return false;
        unsigned kind = entry_kind_of(entry);
        if (kind == KIND_LITERAL) {
            window[state.window_pos++] = static_cast<std::uint8_t>(entry_value(entry));
            continue;
        }
        if (kind == KIND_END_OF_BLOCK)
            return true;
        // From here on the kind is used as the number of extra bits, so invalid entries must be
        // turned away first.
        if (kind > DIST_EXTRA.back()) {
            state.error_message = "corrupted data";
            return false;
        }
        unsigned extra;
        if (!take_bits(state, kind, extra))
            return false;
        const unsigned length = entry_value(entry) + extra;
        if (!decode_symbol(state, dist, entry))
            return false;
        kind = entry_kind_of(entry);
        // The kind is tested before take_bits uses it as a bit count. When take_bits is what
        // failed, its own message is left in place.
        if (kind > DIST_EXTRA.back() || !take_bits(state, kind, extra)) {
            if (kind > DIST_EXTRA.back())
                state.error_message = "corrupted data";
            return false;
        }
        const unsigned distance = entry_value(entry) + extra;
        // Before the first flush that moves data, window_pos is all the output so far; after it,
        // at least 32768 bytes remain. The largest distance is 24577 + 8191 = 32768, so this one
        // test keeps the source inside the window.
        if (distance > state.window_pos) {
            state.error_message = "corrupted data";
            return false;
        }
        copy_match(window, state.window_pos, distance, length);
        state.window_pos += length;
    }
}

void build_fixed_tables(inflate_state& state) {
    std::array<std::uint8_t, LITLEN_CODES> lengths{};
    std::fill(lengths.begin(), lengths.begin() + 144, 8);
    std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
    std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
    std::fill(lengths.begin() + 280, lengths.end(), 8);
    // The results need no check: these lengths fill the code space exactly, as do 32 distance
    // codes of 5 bits. The symbols without meaning have to be included, or the codes of others
    // would shift.
    build_huffman_tables(lengths, LITLEN_ALPHABET, LITLEN_ROOT_BITS, state.fixed_litlen);
    std::array<std::uint8_t, DIST_CODES> distances;
    distances.fill(FIXED_DIST_BITS);
    build_huffman_tables(distances, DIST_ALPHABET, DIST_ROOT_BITS, state.fixed_dist);
}

// An incomplete set is accepted only where it is a single code of one bit
// (or, for distances, no code at all).
bool acceptable(table_result result, std::span<const std::uint8_t> lengths, bool allow_empty) {
    if (result == table_result::COMPLETE)
        return true;
    if (result == table_result::OVERSUBSCRIBED)
        return false;
    unsigned used = 0, longest = 0;
    for (std::uint8_t length : lengths) {
        used += length != 0;
        longest = std::max<unsigned>(longest, length);
    }
    // A block that uses a single distance sends one one-bit code, and a block of literals alone
    // may send none. The unassigned patterns decode as invalid entries.
    return (used == 1 && longest == 1) || (used == 0 && allow_empty);
}

// The header of a dynamic block: how many codes of each kind it sends.
struct dynamic_counts {
    unsigned litlen, dist, codelen;
};

constexpr unsigned LITLEN_COUNT_BITS = 5, DIST_COUNT_BITS = 5, CODELEN_COUNT_BITS = 4;
constexpr unsigned LITLEN_COUNT_BASE = 257, DIST_COUNT_BASE = 1, CODELEN_COUNT_BASE = 4;
constexpr unsigned CODELEN_LENGTH_BITS = 3;

// The code length symbols at and above REPEAT_PREVIOUS repeat a length: the
// previous one, or zero, a count of times given in extra bits.
constexpr unsigned REPEAT_PREVIOUS = 16;
struct length_repeat {
    unsigned extra_bits, base;
    bool copies_previous;
};
constexpr std::array<length_repeat, 3> LENGTH_REPEATS = {{
    {2, 3, true},   // 16: the previous length, 3 to 6 times
    {3, 3, false},  // 17: zero, 3 to 10 times
    {7, 11, false}, // 18: zero, 11 to 138 times
}};

inline bool read_dynamic_counts(inflate_state& state, dynamic_counts& counts) {
    if (!take_bits(state, LITLEN_COUNT_BITS, counts.litlen) ||
        !take_bits(state, DIST_COUNT_BITS, counts.dist) ||
        !take_bits(state, CODELEN_COUNT_BITS, counts.codelen))
        return false;
    // The fields hold the counts less their minimum: 29 means 286 literal/length codes. Five bits
    // could also give 287 or 288, which the return below refuses, as it does 31 and 32 distances.
    counts.litlen += LITLEN_COUNT_BASE;
    counts.dist += DIST_COUNT_BASE;
    counts.codelen += CODELEN_COUNT_BASE;
    // Also serves read_codelen_table, which returns false for an incomplete code without setting a
    // text.
    state.error_message = "corrupted data";
    return counts.litlen <= MAX_DYNAMIC_LITLEN && counts.dist <= MAX_DYNAMIC_DIST;
}

// Reads the lengths of the code length code, in their fixed order, and builds its table.
inline bool read_codelen_table(inflate_state& state, unsigned codelen_count) {
    std::array<std::uint8_t, CODELEN_CODES> codelen_lengths{};
    for (unsigned i = 0; i < codelen_count; ++i) {
        unsigned length;
        if (!take_bits(state, CODELEN_LENGTH_BITS, length))
            return false;
        codelen_lengths[CODELEN_ORDER[i]] = static_cast<std::uint8_t>(length);
    }
    // Unlike the other two alphabets, this one must be complete; a single one-bit code is refused.
    return build_huffman_tables(codelen_lengths, CODELEN_ALPHABET, CODELEN_ROOT_BITS,
                                state.codelen) == table_result::COMPLETE;
}

// Decodes the literal/length and distance code lengths as one run of `lengths`.
inline bool read_code_lengths(inflate_state& state, std::span<std::uint8_t> lengths) {
    const std::size_t total = lengths.size();
    // The two sets of lengths are not separated, so a repeat may begin in the literal/length part
    // and end among the distances. The split happens afterwards, in read_dynamic_tables.
    for (std::size_t i = 0; i < total;) {
        std::uint32_t entry;
        if (!decode_symbol(state, state.codelen, entry))
            return false;
        const unsigned symbol = entry_value(entry);
        if (entry_kind_of(entry) != KIND_LITERAL) {
            state.error_message = "corrupted data";
            return false;
        }
        if (symbol < REPEAT_PREVIOUS) {
            lengths[i++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        const length_repeat& rule = LENGTH_REPEATS[symbol - REPEAT_PREVIOUS];
        unsigned repeat;
        if (!take_bits(state, rule.extra_bits, repeat))
            return false;
        // Symbol 17 with extra bits 4 stands for 4 + 3 = 7 zero lengths.
        repeat += rule.base;
        const std::uint8_t value = rule.copies_previous && i != 0 ? lengths[i - 1] : 0;
        // Checked before filling, as a repeat of up to 138 could otherwise write beyond the
        // lengths the block announced.
        if (i + repeat > total) {
            state.error_message = "corrupted data";
            return false;
        }
        std::fill_n(lengths.begin() + i, repeat, value);
        i += repeat;
    }
    return true;
}

bool read_dynamic_tables(inflate_state& state) {
    dynamic_counts counts;
    if (!read_dynamic_counts(state, counts) || !read_codelen_table(state, counts.codelen))
        return false;
    // Sized for the largest counts read_dynamic_counts lets through, so the span below fits.
    std::array<std::uint8_t, MAX_DYNAMIC_LITLEN + MAX_DYNAMIC_DIST> lengths{};
    if (!read_code_lengths(state, std::span(lengths.data(), counts.litlen + counts.dist)))
        return false;
    state.error_message = "corrupted data";
    const std::span<const std::uint8_t> litlen_lengths(lengths.data(), counts.litlen);
    const std::span<const std::uint8_t> dist_lengths(lengths.data() + counts.litlen, counts.dist);
    // Without a code for the end of the block, decoding could not finish normally.
    if (litlen_lengths[END_OF_BLOCK] == 0)
        return false;
    return acceptable(build_huffman_tables(litlen_lengths, LITLEN_ALPHABET, LITLEN_ROOT_BITS,
                                           state.litlen),
                      litlen_lengths, false) &&
           acceptable(build_huffman_tables(dist_lengths, DIST_ALPHABET, DIST_ROOT_BITS, state.dist),
                      dist_lengths, true);
}

// Puts the whole bytes the bit buffer read ahead back into the input, so
// that the next reader starts right after the deflate data.
void return_unused_bytes(inflate_state& state) {
    // Drops the unused rest of the last deflate byte. With 21 bits held, 5 go and 2 whole bytes
    // are put back.
    state.bit_buffer >>= state.bit_count & 7;
    state.bit_count &= ~7u;
    const unsigned bytes = state.bit_count / 8;
    // May step back into the reserve in front of the data. The bytes are written again and not
    // merely uncovered, because read_more_input may have overwritten or moved that part of the
    // buffer since they were loaded.
    state.input_pos -= bytes;
    for (unsigned i = 0; i < bytes; ++i) {
        state.input[state.input_pos + i] = static_cast<std::uint8_t>(state.bit_buffer);
        state.bit_buffer >>= 8;
    }
    state.bit_count = 0;
    state.bit_buffer = 0;
}

// Decodes one deflate stream; returns false after reporting the failure
// (a failed output was reported where it happened).
bool inflate_to_output(inflate_state& state) {
    if (!state.window)
        state.window = std::make_unique<std::uint8_t[]>(WINDOW_SIZE);
    // Starting at 0 also discards the history, so a match cannot reach into the previous member's
    // output. The input position is left alone, since the next member may already be buffered.
    state.window_pos = state.flushed_pos = 0;
    state.crc = CRC_START;
    state.bytes_out = 0;
    state.bit_buffer = 0;
    state.bit_count = 0;
    for (bool last = false; !last;) {
        unsigned final_bit, type;
        bool decoded = take_bits(state, 1, final_bit) && take_bits(state, 2, type);
        last = final_bit != 0;
        if (decoded) {
            // Set for the block type 3 branch and for steps that fail without a text of their own.
            state.error_message = "corrupted data";
            if (type == BLOCK_STORED) {
                decoded = copy_stored_block(state);
            } else if (type == BLOCK_FIXED) {
                if (state.fixed_litlen.entries.empty())
                    build_fixed_tables(state);
                decoded = decode_coded_block(state, state.fixed_litlen, state.fixed_dist);
            } else if (type == BLOCK_DYNAMIC) {
                decoded = read_dynamic_tables(state) &&
                          decode_coded_block(state, state.litlen, state.dist);
            } else {
                decoded = false;
            }
        }
        if (!decoded) {
            if (!state.output_failed)
                report_error_text(state.error_message);
            return false;
        }
    }
    // Delivers what the last block left in the window. Only after this do crc and bytes_out cover
    // the whole stream.
    if (!flush_window(state))
        return false;
    // Has to run before the trailer is read, since the bit buffer may have swallowed some or all
    // of its bytes.
    return_unused_bytes(state);
    return true;
}

inflate_state make_state(unpack_stream_state& stream, std::int64_t to_read) {
    inflate_state state{stream, stream.src_fd, to_read, {}};
    state.input = std::make_unique<std::uint8_t[]>(INPUT_SIZE);
    return state;
}

// Makes at least count unread bytes available; false when the input ends first.
bool top_up_input(inflate_state& state, std::size_t count) {
    // One read may bring fewer bytes than asked for, so it repeats. The count must fit in the
    // buffer; the callers ask for small records.
    while (state.input_end - state.input_pos < count) {
        if (!read_more_input(state))
            return false;
    }
    return true;
}

// Skips count bytes of header data, in pieces.
bool skip_input(inflate_state& state, std::size_t count) {
    // An extra field can be up to 65535 bytes, more than the buffer holds, so it is passed over
    // piece by piece and not topped up first.
    while (count != 0) {
        if (state.input_pos == state.input_end && !read_more_input(state))
            return false;
        const std::size_t piece = std::min(count, state.input_end - state.input_pos);
        state.input_pos += piece;
        count -= piece;
    }
    return true;
}

// Moves past the terminating zero byte as well, whatever the length of the string.
bool skip_string(inflate_state& state) {
    for (;;) {
        if (state.input_pos == state.input_end && !read_more_input(state))
            return false;
        if (state.input[state.input_pos++] == 0)
            return true;
    }
}

// Copies the record at the input position; false when the input ends first.
// The take form moves past it.
template <typename Record>
bool peek_input_record(inflate_state& state, Record& record) {
    if (!top_up_input(state, sizeof record))
        return false;
    // Copied, not referenced in place, because the position in the buffer has no particular
    // alignment.
    std::memcpy(&record, state.input.get() + state.input_pos, sizeof record);
    return true;
}

template <typename Record>
bool take_input_record(inflate_state& state, Record& record) {
    if (!peek_input_record(state, record))
        return false;
    state.input_pos += sizeof record;
    return true;
}

// Expects the magic to have been consumed already. The optional parts are present only when
// flagged and must be skipped in this order: extra field, name, comment, header CRC. It reports
// nothing itself; the caller does.
bool read_member_header(inflate_state& state) {
    gzip_header header;
    if (!take_input_record(state, header) || header.method != GZIP_METHOD_DEFLATE)
        return false;
    const std::uint8_t flags = header.flags;
    // Each member overwrites this, so with several members the last one's time remains.
    state.stream.stream_mtime = header.mtime;
    if (flags & GZIP_FEXTRA) {
        le16 extra_length;
        if (!take_input_record(state, extra_length) || !skip_input(state, extra_length))
            return false;
    }
    if ((flags & GZIP_FNAME) && !skip_string(state))
        return false;
    if ((flags & GZIP_FCOMMENT) && !skip_string(state))
        return false;
    return !(flags & GZIP_FHCRC) || skip_input(state, 2);
}

} // namespace

std::int64_t unpack_gzip_stream(unpack_stream_state& stream) {
    if (check_stream_signature(stream, GZIP_MAGIC) != 0)
        return -1;
    inflate_state state = make_state(stream, -1);
    bool whole = true;
    std::uint64_t total_out = 0;
    for (;;) {
        if (!read_member_header(state)) {
            report_error_text("corrupted data");
            return -1;
        }
        if (!inflate_to_output(state))
            return -1;
        // inflate_to_output resets bytes_out for each member, so the total is gathered here.
        total_out += state.bytes_out;
        gzip_trailer trailer;
        if (!take_input_record(state, trailer)) {
            report_error_text("corrupted data");
            return -1;
        }
        if (trailer.crc != ~state.crc) {
            report_error_text("crc error");
            return -1;
        }
        // The trailer holds the size modulo 2^32, so 5 GiB of output is recorded as 1 GiB. A
        // mismatch does not stop the loop: later members are still unpacked, and the result is -1
        // at the end.
        if (trailer.size != static_cast<std::uint32_t>(state.bytes_out)) {
            report_error_text("incorrect length");
            whole = false;
        }
        be16 next_magic;
        // Only looked at, not taken: when the input ends or something other than a member follows,
        // the loop simply ends, and this is no error.
        if (!peek_input_record(state, next_magic) || next_magic != GZIP_MAGIC)
            break;
        state.input_pos += sizeof(be16);
    }
    stream.bytes_out = total_out;
    return whole ? state.delivered : -1;
}

std::int64_t inflate_raw_stream(unpack_stream_state& stream) {
    // bytes_in limits how much is read from the descriptor, so the decoder cannot read ahead past
    // the compressed data.
    inflate_state state = make_state(stream, static_cast<std::int64_t>(stream.bytes_in));
    const bool decoded = inflate_to_output(state);
    // Handed over without the final inversion. It and bytes_out are set on failure too, and then
    // cover just what had been flushed by that point.
    stream.crc32 = state.crc;
    stream.bytes_out = state.bytes_out;
    return decoded ? state.delivered : -1;
}
