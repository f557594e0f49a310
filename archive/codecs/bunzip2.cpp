// The bzip2 decoder.
//
// A block is read whole: its Huffman-coded move-to-front symbols become the
// block-sorted bytes, which the inverse transform links into a chain through
// the upper 24 bits of each block entry. Bytes are then produced on demand by
// following that chain and undoing the final run-length step, each one
// folded into the block's CRC.
//
// Input that ends early does not unwind anything: past the end the bit reader
// hands out zero bits and records the fact, every loop of the block reader is
// bounded without help from the input, and a block read that met the end is
// reported as truncated whatever else it found.

#include "archive/codecs/bunzip2.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

#include "archive/codecs/bzip2_format.h"
#include "lib/base/messages.h"
#include "lib/crypto/crc32.h"
#include "lib/io/io.h"

namespace {

constexpr std::size_t INPUT_BUFFER_SIZE = 4096;
constexpr std::size_t OUTPUT_CHUNK_SIZE = 4096;
constexpr std::size_t MEMORY_CHUNK_SIZE = 1 << 20;

constexpr std::uint16_t BZIP2_SIGNATURE = 0x425a; // "BZ"
constexpr std::uint8_t SIGNATURE_SIZE = 2;
constexpr char SIGNATURE_FIRST = 'B';
constexpr char SIGNATURE_SECOND = 'Z';
constexpr std::uint32_t LEVEL_MARK = 'h';
constexpr std::uint32_t LOWEST_LEVEL = '1';
constexpr std::uint32_t HIGHEST_LEVEL = '9';

constexpr int MAGIC_HALF_BITS = 24;
constexpr int CRC_BITS = 32;
constexpr int ORIGIN_BITS = 24;
constexpr int RANGE_MASK_BITS = 16;
constexpr int RANGE_COUNT = 16;
constexpr int RANGE_SIZE = 16;
constexpr std::uint32_t FIRST_RANGE_BIT = 0x8000;
constexpr int GROUP_COUNT_BITS = 3;
constexpr int SELECTOR_COUNT_BITS = 15;
constexpr int START_LENGTH_BITS = 5;

constexpr int MIN_GROUPS = BZIP2_MIN_TABLES;
constexpr int MAX_GROUPS = BZIP2_MAX_TABLES;
constexpr int MAX_SELECTORS = 1 << SELECTOR_COUNT_BITS;
constexpr int MAX_SYMBOLS = BZIP2_MAX_ALPHABET;
constexpr int MAX_CODE_LENGTH = 20;
constexpr int SYMBOLS_PER_SELECTOR = BZIP2_GROUP_SIZE;
constexpr int SYMBOL_RUNB = 1;
constexpr int BYTE_VALUES = 256;
constexpr int BYTE_BITS = 8;
constexpr std::uint32_t BYTE_MASK = 0xff;

// Four equal bytes in a row are followed by a count of further copies.
constexpr int RUN_COUNTDOWN_START = 5;
constexpr int RUN_COUNTDOWN_AFTER_CHANGE = 4;

// The bit buffer is topped up a byte at a time while a byte still fits.
constexpr int BIT_BUFFER_BITS = 64;

constexpr std::uint32_t CRC_INITIAL = 0xffffffff;
constexpr int CRC_INDEX_SHIFT = 24;
constexpr int CRC_ROTATE_SHIFT = 31;

// Canonical Huffman decoding tables of one coding group, indexed by code
// length: a code of length n read as a max_length-bit value v (padded with
// the bits that follow) is complete when v <= limit[n], and then names
// permute[(v >> (max_length - n)) - base[n]].
struct huffman_group {
    std::int32_t limit[MAX_CODE_LENGTH + 2];
    std::int32_t base[MAX_CODE_LENGTH + 1];
    std::uint16_t permute[MAX_SYMBOLS];
    int min_length;
    int max_length;
};

struct bunzip_state {
    std::uint64_t bits;
    int bit_count;
    bool input_ended;

    int source_fd;
    const unsigned char* input;
    std::size_t input_length;
    std::size_t input_position;
    std::vector<unsigned char> input_buffer;

    int copies_left;
    std::uint32_t position;
    int run_countdown;
    std::uint32_t block_bytes_left;
    int current;
    bool have_block;
    // Non-zero once the stream has ended or failed; every later read returns it.
    int end_code;
    bool block_crc_failed;

    std::uint32_t header_crc;
    std::uint32_t stream_crc;
    std::uint32_t block_crc;

    std::unique_ptr<std::uint32_t[]> block;
    std::uint32_t block_size;

    std::uint8_t selectors[MAX_SELECTORS];
    huffman_group groups[MAX_GROUPS];
};

// One read from the descriptor into the state's buffer; false at the end of
// the input, on an error, and always for a block in memory.
bool refill_input(bunzip_state& s) {
    if (s.source_fd < 0 || s.input_ended)
        return false;
    s.input_buffer.resize(INPUT_BUFFER_SIZE);
    const ssize_t got = read_retry(s.source_fd, s.input_buffer.data(), s.input_buffer.size());
    if (got < 1)
        return false;
    s.input = s.input_buffer.data();
    s.input_length = got;
    s.input_position = 0;
    return true;
}

// Makes at least count bits available; past the end of the input they are zero.
void need_bits(bunzip_state& s, int count) {
    while (s.bit_count < count) {
        if (s.input_position == s.input_length && !refill_input(s)) {
            s.input_ended = true;
            s.bits <<= BYTE_BITS;
            s.bit_count += BYTE_BITS;
            continue;
        }
        while (s.bit_count <= BIT_BUFFER_BITS - BYTE_BITS && s.input_position < s.input_length) {
            s.bits = (s.bits << BYTE_BITS) | s.input[s.input_position++];
            s.bit_count += BYTE_BITS;
        }
    }
}

inline std::uint32_t peek_bits(bunzip_state& s, int count) {
    if (s.bit_count < count)
        need_bits(s, count);
    return (s.bits >> (s.bit_count - count)) & ((std::uint64_t{1} << count) - 1);
}

// The next count (at most 32) bits, most significant first.
inline std::uint32_t bunzip_get_bits(bunzip_state& s, int count) {
    const std::uint32_t value = peek_bits(s, count);
    s.bit_count -= count;
    return value;
}

// The bytes read from the input but not decoded, in order: the whole bytes
// left in the bit buffer, then the rest of the input buffer.
std::vector<unsigned char> unread_input(const bunzip_state& s) {
    std::vector<unsigned char> bytes;
    for (int shift = s.bit_count / BYTE_BITS * BYTE_BITS - BYTE_BITS; shift >= 0;
         shift -= BYTE_BITS)
        bytes.push_back((s.bits >> shift) & BYTE_MASK);
    bytes.insert(bytes.end(), s.input + s.input_position, s.input + s.input_length);
    return bytes;
}

// Prepares the state for a new stream that begins with the given bytes (then
// continues from the descriptor, when there is one) and reads its header.
// The block buffer is reused when the level is unchanged.
int start_bunzip(bunzip_state& s, int source_fd, std::span<const unsigned char> input) {
    s.bits = 0;
    s.bit_count = 0;
    s.input_ended = false;
    s.source_fd = source_fd;
    if (source_fd >= 0) {
        s.input_buffer.assign(input.begin(), input.end());
        s.input = s.input_buffer.data();
    } else {
        s.input = input.data();
    }
    s.input_length = input.size();
    s.input_position = 0;
    s.copies_left = 0;
    s.block_bytes_left = 0;
    s.have_block = false;
    s.end_code = BUNZIP_OK;
    s.block_crc_failed = false;
    s.stream_crc = 0;

    const std::uint32_t mark = bunzip_get_bits(s, BYTE_BITS);
    const std::uint32_t level = bunzip_get_bits(s, BYTE_BITS);
    if (s.input_ended)
        return BUNZIP_TRUNCATED;
    if (mark != LEVEL_MARK || level < LOWEST_LEVEL || level > HIGHEST_LEVEL)
        return BUNZIP_NOT_BZIP2;
    const std::uint32_t size = (level - LOWEST_LEVEL + 1) * BZIP2_LEVEL_BYTES;
    if (!s.block || s.block_size != size) {
        s.block.reset(new std::uint32_t[size]);
        s.block_size = size;
    }
    return BUNZIP_OK;
}

// The used byte values in order; returns how many there are.
int read_symbol_map(bunzip_state& s, std::uint8_t* symbol_to_byte) {
    const std::uint32_t ranges = bunzip_get_bits(s, RANGE_MASK_BITS);
    int used = 0;
    for (int range = 0; range < RANGE_COUNT; ++range) {
        if (!(ranges & (FIRST_RANGE_BIT >> range)))
            continue;
        const std::uint32_t members = bunzip_get_bits(s, RANGE_MASK_BITS);
        for (int k = 0; k < RANGE_SIZE; ++k) {
            if (members & (FIRST_RANGE_BIT >> k))
                symbol_to_byte[used++] = range * RANGE_SIZE + k;
        }
    }
    return used;
}

int read_selectors(bunzip_state& s, int group_count, int selector_count) {
    std::uint8_t order[MAX_GROUPS];
    for (int g = 0; g < MAX_GROUPS; ++g)
        order[g] = g;
    for (int n = 0; n < selector_count; ++n) {
        int index = 0;
        while (bunzip_get_bits(s, 1)) {
            if (++index >= group_count)
                return BUNZIP_CORRUPT;
        }
        const std::uint8_t group = order[index];
        std::memmove(order + 1, order, index);
        order[0] = group;
        s.selectors[n] = group;
    }
    return BUNZIP_OK;
}

void build_huffman_group(huffman_group& group, const std::uint8_t* lengths, int alphabet_size) {
    int min_length = MAX_CODE_LENGTH;
    int max_length = 1;
    int count_of_length[MAX_CODE_LENGTH + 1] = {};
    for (int symbol = 0; symbol < alphabet_size; ++symbol) {
        min_length = std::min<int>(min_length, lengths[symbol]);
        max_length = std::max<int>(max_length, lengths[symbol]);
        ++count_of_length[lengths[symbol]];
    }
    int next = 0;
    for (int length = min_length; length <= max_length; ++length) {
        for (int symbol = 0; symbol < alphabet_size; ++symbol) {
            if (lengths[symbol] == length)
                group.permute[next++] = symbol;
        }
    }
    std::int32_t code = 0;
    std::int32_t assigned = 0;
    for (int length = min_length; length < max_length; ++length) {
        code += count_of_length[length];
        group.limit[length] = (code << (max_length - length)) - 1;
        code <<= 1;
        assigned += count_of_length[length];
        group.base[length + 1] = code - assigned;
    }
    group.limit[max_length] = code + count_of_length[max_length] - 1;
    group.limit[max_length + 1] = INT32_MAX;
    group.base[min_length] = 0;
    group.min_length = min_length;
    group.max_length = max_length;
}

int read_huffman_groups(bunzip_state& s, int group_count, int alphabet_size) {
    std::uint8_t lengths[MAX_SYMBOLS];
    for (int g = 0; g < group_count; ++g) {
        int length = bunzip_get_bits(s, START_LENGTH_BITS);
        for (int symbol = 0; symbol < alphabet_size; ++symbol) {
            for (;;) {
                if (length < 1 || length > MAX_CODE_LENGTH)
                    return BUNZIP_CORRUPT;
                if (!bunzip_get_bits(s, 1))
                    break;
                length += bunzip_get_bits(s, 1) ? -1 : 1;
            }
            lengths[symbol] = length;
        }
        build_huffman_group(s.groups[g], lengths, alphabet_size);
    }
    return BUNZIP_OK;
}

// The next symbol of the group's code, or -1 for a code that names none.
inline int decode_symbol(bunzip_state& s, const huffman_group& group, int alphabet_size) {
    const int max_length = group.max_length;
    const std::int32_t value = peek_bits(s, max_length);
    int length = group.min_length;
    while (value > group.limit[length])
        ++length;
    if (length > max_length)
        return -1;
    s.bit_count -= length;
    const std::uint32_t index = (value >> (max_length - length)) - group.base[length];
    if (index >= static_cast<std::uint32_t>(alphabet_size))
        return -1;
    return group.permute[index];
}

struct block_symbols {
    std::uint8_t front[BYTE_VALUES];
    std::uint32_t byte_count[BYTE_VALUES];
    std::uint32_t length;
};

// Decodes the block's symbols into the block buffer (one byte in the low
// bits of each entry) and counts each byte value.
int decode_block_symbols(bunzip_state& s, int selector_count, int alphabet_size,
                         block_symbols& out) {
    std::uint32_t* const block = s.block.get();
    const std::uint32_t size = s.block_size;
    const int end_of_block = alphabet_size - 1;
    std::uint32_t count = 0;
    std::uint64_t run = 0;
    std::uint32_t run_weight = 0;
    int selector = 0;
    int left_in_group = 0;
    const huffman_group* group = nullptr;
    std::memset(out.byte_count, 0, sizeof out.byte_count);
    for (;;) {
        if (left_in_group == 0) {
            if (s.input_ended)
                return BUNZIP_TRUNCATED;
            if (selector >= selector_count)
                return BUNZIP_CORRUPT;
            group = &s.groups[s.selectors[selector++]];
            left_in_group = SYMBOLS_PER_SELECTOR;
        }
        --left_in_group;
        const int symbol = decode_symbol(s, *group, alphabet_size);
        if (symbol < 0)
            return BUNZIP_CORRUPT;
        if (symbol <= SYMBOL_RUNB) {
            if (run_weight == 0) {
                run_weight = 1;
                run = 0;
            }
            run += std::uint64_t{run_weight} << symbol;
            if (run_weight < size)
                run_weight <<= 1;
            continue;
        }
        if (run_weight != 0) {
            run_weight = 0;
            if (count + run > size)
                return BUNZIP_CORRUPT;
            const std::uint8_t byte = out.front[0];
            out.byte_count[byte] += run;
            std::fill(block + count, block + count + run, byte);
            count += run;
        }
        if (symbol == end_of_block)
            break;
        if (count >= size)
            return BUNZIP_CORRUPT;
        const int index = symbol - 1;
        const std::uint8_t byte = out.front[index];
        std::memmove(out.front + 1, out.front, index);
        out.front[0] = byte;
        ++out.byte_count[byte];
        block[count++] = byte;
    }
    out.length = count;
    return BUNZIP_OK;
}

// Links each entry of the block to its successor in the upper 24 bits and
// sets the output up at the origin.
int prepare_inverse_transform(bunzip_state& s, block_symbols& symbols, std::uint32_t origin) {
    std::uint32_t* const block = s.block.get();
    std::uint32_t start = 0;
    for (std::uint32_t& count : symbols.byte_count) {
        const std::uint32_t n = count;
        count = start;
        start += n;
    }
    for (std::uint32_t i = 0; i < symbols.length; ++i)
        block[symbols.byte_count[block[i] & BYTE_MASK]++] |= i << BYTE_BITS;
    if (symbols.length != 0) {
        if (origin >= symbols.length)
            return BUNZIP_CORRUPT;
        s.current = block[origin] & BYTE_MASK;
        s.position = block[origin] >> BYTE_BITS;
        s.run_countdown = RUN_COUNTDOWN_START;
    }
    s.block_bytes_left = symbols.length;
    s.block_crc = CRC_INITIAL;
    s.have_block = true;
    return BUNZIP_OK;
}

int read_block_body(bunzip_state& s) {
    if (bunzip_get_bits(s, 1))
        return BUNZIP_RANDOMISED;
    const std::uint32_t origin = bunzip_get_bits(s, ORIGIN_BITS);
    if (origin > s.block_size)
        return BUNZIP_CORRUPT;
    block_symbols symbols;
    const int used = read_symbol_map(s, symbols.front);
    if (used == 0)
        return BUNZIP_CORRUPT;
    const int alphabet_size = used + 2;
    const int group_count = bunzip_get_bits(s, GROUP_COUNT_BITS);
    if (group_count < MIN_GROUPS || group_count > MAX_GROUPS)
        return BUNZIP_CORRUPT;
    const int selector_count = bunzip_get_bits(s, SELECTOR_COUNT_BITS);
    if (selector_count == 0)
        return BUNZIP_CORRUPT;
    int code = read_selectors(s, group_count, selector_count);
    if (code == BUNZIP_OK)
        code = read_huffman_groups(s, group_count, alphabet_size);
    if (code == BUNZIP_OK)
        code = decode_block_symbols(s, selector_count, alphabet_size, symbols);
    if (code == BUNZIP_OK)
        code = prepare_inverse_transform(s, symbols, origin);
    return code;
}

// Reads the next block header and block, or the end-of-stream marker
// (BUNZIP_END, its CRC kept in header_crc).
int bunzip_next_block(bunzip_state& s) {
    const std::uint32_t high = bunzip_get_bits(s, MAGIC_HALF_BITS);
    const std::uint32_t low = bunzip_get_bits(s, MAGIC_HALF_BITS);
    s.header_crc = bunzip_get_bits(s, CRC_BITS);
    const std::uint64_t magic = std::uint64_t{high} << MAGIC_HALF_BITS | low;
    int code;
    if (magic == BZIP2_END_MAGIC)
        code = BUNZIP_END;
    else if (magic != BZIP2_BLOCK_MAGIC)
        code = BUNZIP_NOT_BZIP2;
    else
        code = read_block_body(s);
    return s.input_ended ? BUNZIP_TRUNCATED : code;
}

// Produces bytes of the current block into out; returns how many.
std::size_t produce_block_bytes(bunzip_state& s, unsigned char* out, std::size_t length) {
    const std::uint32_t* const block = s.block.get();
    // The CRC-32 of bzip2, most significant bit first.
    const std::uint32_t* const crc_table = fill_crc32_table(nullptr, true);
    std::uint32_t crc = s.block_crc;
    std::uint32_t position = s.position;
    std::uint32_t left = s.block_bytes_left;
    int current = s.current;
    int countdown = s.run_countdown;
    int copies = s.copies_left;
    std::size_t produced = 0;
    while (produced < length) {
        if (copies == 0) {
            if (left == 0)
                break;
            --left;
            const int previous = current;
            const std::uint32_t entry = block[position];
            current = entry & BYTE_MASK;
            position = entry >> BYTE_BITS;
            if (--countdown == 0) {
                copies = current;
                current = previous;
                countdown = RUN_COUNTDOWN_START;
                continue;
            }
            if (current != previous)
                countdown = RUN_COUNTDOWN_AFTER_CHANGE;
        } else {
            --copies;
        }
        out[produced++] = current;
        crc = (crc << BYTE_BITS) ^ crc_table[(crc >> CRC_INDEX_SHIFT) ^ current];
    }
    s.block_crc = crc;
    s.position = position;
    s.block_bytes_left = left;
    s.current = current;
    s.run_countdown = countdown;
    s.copies_left = copies;
    return produced;
}

// Fills out with decoded bytes. Returns 0 when it was filled; the number of
// bytes left unfilled when the stream ended or failed during this call; and
// on every later call the stream's terminating code: BUNZIP_END after the
// end (or after a block that failed its CRC), else the error.
int bunzip_read(bunzip_state& s, unsigned char* out, std::size_t length) {
    if (s.end_code != BUNZIP_OK)
        return s.end_code;
    std::size_t produced = 0;
    for (;;) {
        produced += produce_block_bytes(s, out + produced, length - produced);
        if (produced == length)
            return 0;
        if (s.have_block) {
            s.block_crc = ~s.block_crc;
            s.stream_crc = ((s.stream_crc << 1) | (s.stream_crc >> CRC_ROTATE_SHIFT)) ^ s.block_crc;
            if (s.block_crc != s.header_crc) {
                s.block_crc_failed = true;
                s.end_code = BUNZIP_END;
                return length - produced;
            }
            s.have_block = false;
        }
        const int code = bunzip_next_block(s);
        if (code != BUNZIP_OK) {
            s.end_code = code;
            return produced != 0 || code == BUNZIP_END ? static_cast<int>(length - produced) : code;
        }
    }
}

// Decodes one stream whose header the state has read, writing its bytes out.
// Returns BUNZIP_END when the stream ended whole, else the code it failed with.
int unpack_one_stream(bunzip_state& s, unpack_stream_state& state, unsigned char* out,
                      std::int64_t& total) {
    for (;;) {
        const int result = bunzip_read(s, out, OUTPUT_CHUNK_SIZE);
        if (result < 0)
            return result;
        const std::size_t produced = OUTPUT_CHUNK_SIZE - result;
        if (produced == 0)
            return BUNZIP_END;
        if (unpack_output_write(state, out, produced) != static_cast<std::int64_t>(produced))
            return BUNZIP_OUTPUT_FAILED;
        total += produced;
        state.bytes_out += produced;
    }
}

// The bytes that follow a stream, topped up to the two of a signature by one read.
std::vector<unsigned char> input_after_stream(const bunzip_state& s, int fd) {
    std::vector<unsigned char> rest = unread_input(s);
    if (rest.size() < SIGNATURE_SIZE) {
        unsigned char more[SIGNATURE_SIZE];
        const ssize_t got = read_retry(fd, more, SIGNATURE_SIZE - rest.size());
        if (got > 0)
            rest.insert(rest.end(), more, more + got);
    }
    return rest;
}

} // namespace

std::int64_t unpack_bzip2_stream(unpack_stream_state& state) {
    if (check_stream_signature(state, BZIP2_SIGNATURE) != 0)
        return -1;
    auto decoder = std::make_unique<bunzip_state>();
    auto out = std::make_unique<unsigned char[]>(OUTPUT_CHUNK_SIZE);
    std::vector<unsigned char> carried;
    std::int64_t total = 0;
    for (;;) {
        int code = start_bunzip(*decoder, state.src_fd, carried);
        if (code == BUNZIP_OK)
            code = unpack_one_stream(*decoder, state, out.get(), total);
        if (code != BUNZIP_END) {
            if (code != BUNZIP_OUTPUT_FAILED)
                report_error("bunzip error %d", code);
            return code;
        }
        if (decoder->block_crc_failed || decoder->header_crc != decoder->stream_crc) {
            report_error_text("CRC error");
            return -1;
        }
        carried = input_after_stream(*decoder, state.src_fd);
        if (carried.size() < SIGNATURE_SIZE || carried[0] != SIGNATURE_FIRST ||
            carried[1] != SIGNATURE_SECOND)
            return total;
        carried.erase(carried.begin(), carried.begin() + SIGNATURE_SIZE);
    }
}

std::optional<std::string> bunzip2_from_memory(std::span<const unsigned char> packed,
                                               std::size_t unpacked_length) {
    auto decoder = std::make_unique<bunzip_state>();
    if (start_bunzip(*decoder, -1, packed) != BUNZIP_OK)
        return std::nullopt;
    std::string text(unpacked_length, '\0');
    auto* const data = reinterpret_cast<unsigned char*>(text.data());
    std::size_t done = 0;
    while (done < unpacked_length) {
        const std::size_t want = std::min(unpacked_length - done, MEMORY_CHUNK_SIZE);
        const int result = bunzip_read(*decoder, data + done, want);
        if (result < 0)
            break;
        done += want - result;
        if (result != 0)
            break;
    }
    return text;
}
