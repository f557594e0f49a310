// Deflate compression: hash chains over a sliding 64 KiB window, lazy match
// evaluation, and blocks sent stored, with the fixed codes or with codes
// built for the block, whichever is smallest.

#include "archive/codecs/deflate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <unistd.h>

#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/crypto/crc32.h"
#include "lib/io/io.h"
#include "lib/wire/byte_order.h"

namespace {

// Input flows from src_fd through a 64 KiB window into buffered symbols, then as packed bits
// through an output buffer to dst_fd. deflate_state carries everything between the functions:
// window indexes, pending symbols with their frequencies, and unwritten bits. deflate_compress
// inserts each position into the hash indexes, searches for matches and tallies the result. When
// tally_symbol reports a full or well-compressed block, flush_deflate_block prices the encodings
// and sends one. The order is strict: the rolling hash must see every byte once, a tallied block
// must be flushed before more symbols follow, and pending bits must be padded before raw bytes are
// sent.
constexpr unsigned WINDOW_HALF = 32768;
constexpr unsigned WINDOW_MASK = WINDOW_HALF - 1;
constexpr unsigned MIN_MATCH = 3;
constexpr unsigned MAX_MATCH = 258;
// 262 bytes: a match of 258 starting at the current position, plus the bytes that hashing the
// strings behind it reads. As long as input remains, the main loop starts each round with at least
// this many.
constexpr unsigned MIN_LOOKAHEAD = MAX_MATCH + MIN_MATCH + 1;
// 32768 - 262 = 32506. Keeping matches this close means that their source is still in the window
// after a slide.
constexpr unsigned MAX_DISTANCE = WINDOW_HALF - MIN_LOOKAHEAD;
// Past the window's end the match search may read a word beyond a match.
constexpr unsigned WINDOW_PADDING = MAX_MATCH + 16;

// These limits trade compression for speed. From GOOD_MATCH on, the search follows a quarter of
// the chain; from MAX_LAZY_MATCH on, the next position is not searched at all; NICE_MATCH ends a
// search at once.
constexpr unsigned GOOD_MATCH = 8;
constexpr unsigned MAX_LAZY_MATCH = 16;
constexpr unsigned NICE_MATCH = 128;
constexpr unsigned MAX_CHAIN = 128;
// A three-byte match farther back than this is dropped, because its distance code and extra bits
// tend to cost as much as three literals.
constexpr unsigned TOO_FAR = 4096;

constexpr unsigned HASH_BITS = 13;
constexpr unsigned HASH_SIZE = 1u << HASH_BITS;
constexpr unsigned HASH_MASK = HASH_SIZE - 1;
// Three shifts of 5 move a byte 15 bits up, past the 13-bit hash, so the hash depends on the last
// three bytes and on nothing older.
constexpr unsigned HASH_SHIFT = 5;
// Offset 0 doubles as the end of a chain, so a string at the very start of the window is not
// offered as a match.
constexpr std::uint16_t NO_POSITION = 0;
// The finer index adds three bits of the first byte that the hash loses.
constexpr unsigned FINE_BYTE_SHIFT = 3;
// The hash keeps bits 0 to 2 of the first byte and the finer index adds bits 3 to 5. Bits 6 and 7
// are in neither, so candidates still have to be compared byte for byte.
constexpr unsigned FINE_BYTE_MASK = 7;
constexpr unsigned FINE_HASH_SIZE = HASH_SIZE * (FINE_BYTE_MASK + 1);

constexpr unsigned SYMBOL_BUFFER = 8192;
// One below the buffer size: a block ends at 8191 symbols, which also means that the check at
// every 4096 symbols comes once in a block.
constexpr unsigned MAX_SYMBOLS = SYMBOL_BUFFER - 1;
constexpr unsigned BLOCK_CHECK_INTERVAL = 4096;

constexpr unsigned LITERALS = 256;
constexpr unsigned END_OF_BLOCK = 256;
constexpr unsigned LENGTH_CODES = 29;
constexpr unsigned LITLEN_CODES = LITERALS + 1 + LENGTH_CODES; // 286
// Two more than can be sent. The last two symbols still take up code space in the fixed code, so
// they must be present when its codes are assigned.
constexpr unsigned FIXED_LITLEN_CODES = 288;
constexpr unsigned DIST_CODES = 30;
constexpr unsigned CODELEN_CODES = 19;
constexpr unsigned MAX_BITS = MAX_HUFFMAN_BITS;
constexpr unsigned MAX_CODELEN_BITS = 7;
constexpr unsigned REPEAT_PREVIOUS = 16;
constexpr unsigned REPEAT_ZERO_SHORT = 17;
constexpr unsigned REPEAT_ZERO_LONG = 18;
// The largest length that the 16-bit length field of a stored block can hold.
constexpr unsigned STORED_BLOCK_MAX = 65535;

enum block_type : unsigned { BLOCK_STORED = 0, BLOCK_FIXED = 1, BLOCK_DYNAMIC = 2 };

constexpr std::size_t READ_SIZE = 64 * 1024;
constexpr std::size_t OUTPUT_SIZE = 64 * 1024;
constexpr std::uint32_t CRC_START = 0xffffffff;
// ID1 ID2 CM FLG, MTIME, XFL OS.
constexpr std::array<std::uint8_t, 10> GZIP_HEADER = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};

constexpr std::array<std::uint8_t, LENGTH_CODES> LENGTH_EXTRA = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint8_t, DIST_CODES> DIST_EXTRA = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                             4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                             9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// Repeat code 16 has 2 extra bits (3 to 6 times), 17 has 3 (3 to 10 zeros) and 18 has 7 (11 to 138
// zeros).
constexpr std::array<std::uint8_t, CODELEN_CODES> CODELEN_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                   0, 0, 0, 0, 0, 0, 2, 3, 7};
// The order in which the code lengths of the code-length alphabet are sent. Lengths that are
// seldom needed come last, so that build_dynamic_codes can cut them off as trailing zeros.
constexpr std::array<std::uint8_t, CODELEN_CODES> CODELEN_ORDER = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The code tables that follow from the extra-bit tables.
struct code_tables {
    // Indexed by the match length less 3, which is also how tally_symbol stores lengths.
    std::array<std::uint8_t, MAX_MATCH - MIN_MATCH + 1> length_code{};
    std::array<std::uint16_t, LENGTH_CODES> length_base{};
    // The first 256 entries are indexed by the distance less one, the others by that value divided
    // by 128. This works because from code 16 on each code spans a multiple of 128 distances.
    std::array<std::uint8_t, 512> dist_code{};
    std::array<std::uint16_t, DIST_CODES> dist_base{};
};

// Gives each code 2^extra consecutive values, starting where the code before it stopped. It runs
// at compile time, so an index outside a table would fail the build.
constexpr code_tables make_code_tables() {
    code_tables tables;
    unsigned length = 0;
    // Codes 0 to 27 fill all 256 entries. The last entry, for length 258, is then overwritten, so
    // code 27 ends at length 257.
    for (unsigned code = 0; code + 1 < LENGTH_CODES; ++code) {
        tables.length_base[code] = static_cast<std::uint16_t>(length);
        for (unsigned n = 0; n < (1u << LENGTH_EXTRA[code]); ++n)
            tables.length_code[length++] = static_cast<std::uint8_t>(code);
    }
    // Length 258 has a code of its own.
    tables.length_code[MAX_MATCH - MIN_MATCH] = LENGTH_CODES - 1;
    tables.length_base[LENGTH_CODES - 1] = MAX_MATCH - MIN_MATCH;
    unsigned distance = 0;
    unsigned code = 0;
    for (; code < 16; ++code) {
        tables.dist_base[code] = static_cast<std::uint16_t>(distance);
        for (unsigned n = 0; n < (1u << DIST_EXTRA[code]); ++n)
            tables.dist_code[distance++] = static_cast<std::uint8_t>(code);
    }
    // The first 16 codes cover 256 distances, so the count goes on at 256 / 128 = 2. Entries 256
    // and 257 stay unset, and distance_code cannot reach them, as it uses the upper half from 256
    // on.
    distance >>= 7;
    for (; code < DIST_CODES; ++code) {
        tables.dist_base[code] = static_cast<std::uint16_t>(distance << 7);
        for (unsigned n = 0; n < (1u << (DIST_EXTRA[code] - 7)); ++n)
            tables.dist_code[256 + distance++] = static_cast<std::uint8_t>(code);
    }
    return tables;
}

constexpr code_tables CODES = make_code_tables();

// The code of a distance less one.
inline unsigned distance_code(unsigned distance) {
    // For a distance of 300 the argument is 299, 299 >> 7 is 2, and entry 258 holds code 16. Its
    // base is 256, so send_block_symbols sends 43 in 7 extra bits.
    return distance < 256 ? CODES.dist_code[distance] : CODES.dist_code[256 + (distance >> 7)];
}

// A prefix code: the length and the bit-reversed code of each symbol.
template <std::size_t N>
struct prefix_code {
    std::array<std::uint8_t, N> length{};
    std::array<std::uint16_t, N> code{};
};

// Huffman codes go out from their highest bit, while send_bits starts with the lowest. Reversing
// them once here, 110 to 011 for example, lets all fields share send_bits.
unsigned reverse_bits(unsigned code, unsigned length) {
    unsigned result = 0;
    for (unsigned i = 0; i < length; ++i, code >>= 1)
        result = result << 1 | (code & 1);
    return result;
}

// Derives canonical codes from the lengths alone, as a decoder does: shorter codes come first, and
// equal lengths go in symbol order. Lengths 2, 1, 3, 3 give 10, 0, 110, 111. A symbol of length 0
// keeps whatever code it had, which does no harm as it is not sent.
template <std::size_t N>
void assign_huffman_codes(prefix_code<N>& tree) {
    std::array<unsigned, MAX_BITS + 2> count{};
    for (std::uint8_t length : tree.length)
        ++count[length];
    count[0] = 0;
    // The first code of each length. It has one slot beyond MAX_BITS because the loop writes
    // next[bits + 1].
    std::array<unsigned, MAX_BITS + 2> next{};
    for (unsigned bits = 1; bits <= MAX_BITS; ++bits)
        next[bits + 1] = (next[bits] + count[bits]) << 1;
    for (std::size_t symbol = 0; symbol < N; ++symbol) {
        const unsigned length = tree.length[symbol];
        if (length != 0)
            tree.code[symbol] = static_cast<std::uint16_t>(reverse_bits(next[length]++, length));
    }
}

} // namespace

// Builds a Huffman tree by merging from two queues, then shortens codes that exceed max_bits. It
// needs at least two entries in length, at most MAX_HUFFMAN_SYMBOLS frequencies, and max_bits
// large enough to give every used symbol a code. Symbols of frequency 0 get length 0, except where
// fewer than two are in use.
void huffman_code_lengths(std::span<const std::uint32_t> frequency, unsigned max_bits,
                          std::span<std::uint8_t> length) {
    std::fill(length.begin(), length.end(), std::uint8_t{0});
    std::array<std::uint16_t, MAX_HUFFMAN_SYMBOLS> leaves;
    unsigned used = 0;
    for (unsigned symbol = 0; symbol < frequency.size(); ++symbol) {
        if (frequency[symbol] != 0)
            leaves[used++] = static_cast<std::uint16_t>(symbol);
    }
    // One symbol alone would get a code of no bits. A second symbol is added so that both take one
    // bit and the code is complete: symbol 5 alone is paired with 0, and symbol 0 or an empty
    // table gives 0 and 1.
    if (used < 2) {
        const unsigned first = used == 0 ? 0 : leaves[0];
        length[first] = 1;
        length[first == 0 ? 1 : 0] = 1;
        return;
    }
    // The stable sort keeps equal frequencies in symbol order, so the same input gives the same
    // lengths everywhere.
    std::stable_sort(leaves.begin(), leaves.begin() + used,
                     [&](std::uint16_t a, std::uint16_t b) { return frequency[a] < frequency[b]; });
    // Leaves are nodes 0..used-1 (in sorted order), inner nodes follow.
    std::array<std::uint64_t, 2 * MAX_HUFFMAN_SYMBOLS> weight;
    std::array<std::uint16_t, 2 * MAX_HUFFMAN_SYMBOLS> parent;
    for (unsigned i = 0; i < used; ++i)
        weight[i] = frequency[leaves[i]];
    unsigned next_leaf = 0, next_inner = used, inner_end = used;
    // Merged weights never decrease, so inner nodes are created in sorted order and the smallest
    // free node is at the front of one of the two queues. On a tie the leaf goes first, which
    // keeps the tree shallow.
    auto take_smallest = [&]() {
        if (next_leaf < used &&
            (next_inner == inner_end || weight[next_leaf] <= weight[next_inner]))
            return next_leaf++;
        return next_inner++;
    };
    // A tree with n leaves has 2n - 1 nodes. Until that count is reached, at least two nodes are
    // free to merge.
    while (inner_end < 2 * used - 1) {
        const unsigned first = take_smallest();
        const unsigned second = take_smallest();
        weight[inner_end] = weight[first] + weight[second];
        parent[first] = parent[second] = static_cast<std::uint16_t>(inner_end);
        ++inner_end;
    }
    std::array<std::uint8_t, 2 * MAX_HUFFMAN_SYMBOLS> depth;
    const unsigned root = inner_end - 1;
    depth[root] = 0;
    std::array<unsigned, MAX_BITS + 1> count{};
    // A parent is numbered after its children, so walking down from the root meets every parent's
    // depth before it is needed.
    for (unsigned node = root; node-- > 0;) {
        depth[node] = static_cast<std::uint8_t>(depth[parent[node]] + 1);
        if (node < used)
            ++count[std::min<unsigned>(depth[node], max_bits)];
    }
    // Leaves cut to max_bits over-fill the code space. Counted in units of
    // its smallest share, each step below frees exactly one unit: a leaf of
    // max_bits goes, and a shorter leaf becomes two one level down.
    std::uint32_t space = 0;
    for (unsigned bits = 1; bits <= max_bits; ++bits)
        space += count[bits] << (max_bits - bits);
    // With max_bits 3, depths 1, 2, 3, 4, 4 are cut to 1, 2, 3, 3, 3 and fill 4 + 2 + 3 = 9 of 8
    // units. One step turns them into 1, 3, 3, 3, 3, which fill exactly 8. The number of leaves
    // does not change.
    for (; space > (std::uint32_t{1} << max_bits); --space) {
        --count[max_bits];
        unsigned bits = max_bits - 1;
        while (count[bits] == 0)
            --bits;
        --count[bits];
        count[bits + 1] += 2;
    }
    // The least frequent leaves take the longest codes.
    unsigned leaf = 0;
    // The counts add up to the number of leaves, so this hands out one length per leaf, starting
    // with the rarest.
    for (unsigned bits = max_bits; bits >= 1; --bits) {
        for (unsigned n = count[bits]; n > 0; --n)
            length[leaves[leaf++]] = static_cast<std::uint8_t>(bits);
    }
}

namespace {

template <std::size_t N>
void build_huffman_tree(std::span<const std::uint32_t> frequency, unsigned max_bits,
                        prefix_code<N>& tree) {
    huffman_code_lengths(frequency, max_bits, tree.length);
    assign_huffman_codes(tree);
}

// One step of the code-length alphabet: a length, or a repeat code and its count.
struct codelen_step {
    std::uint8_t code;
    std::uint8_t repeat;
};

struct dynamic_codes {
    prefix_code<LITLEN_CODES> litlen;
    prefix_code<DIST_CODES> dist;
    prefix_code<CODELEN_CODES> codelen;
    // Each step stands for at least one length, so there is room even when nothing repeats.
    std::array<codelen_step, LITLEN_CODES + DIST_CODES> steps;
    unsigned step_count = 0;
    unsigned litlen_count = 0;
    unsigned dist_count = 0;
    unsigned codelen_count = 0;
};

// A position's link in the finer index and its rank in its hash chain,
// modulo 2^16: ranks within one window differ by less than that.
struct fine_link {
    std::uint16_t next;
    std::uint16_t rank;
};

struct deflate_state {
    // The descriptors belong to the caller; this is a reference and must not outlive them.
    unpack_stream_state& stream;
    std::unique_ptr<std::uint8_t[]> window;
    std::unique_ptr<std::uint16_t[]> chain;
    std::unique_ptr<std::uint16_t[]> head;
    // A finer index over the same strings: its chains link only the
    // positions of one hash chain whose first byte agrees too, so the search
    // skips the entries that cannot match. The rank of a position in its
    // hash chain tells how many entries the plain walk would have visited.
    std::unique_ptr<fine_link[]> fine_chain;
    std::unique_ptr<std::uint16_t[]> fine_head;
    std::unique_ptr<std::uint16_t[]> chain_length;
    // position is the window offset of the byte being examined, and lookahead counts the bytes
    // from there that have been read but not yet passed. Their sum is where the next read goes.
    unsigned position = 0;
    unsigned lookahead = 0;
    unsigned match_start = 0;
    // Signed, because a block of long matches can outlast a slide and then begin before the
    // window. A negative value tells flush_deflate_block that the raw bytes are gone.
    long block_start = 0;
    unsigned hash = 0;
    bool input_ended = false;
    bool read_failed = false;
    std::uint32_t crc = CRC_START;
    std::uint64_t input_size = 0;

    // Parallel arrays: a distance of 0 marks a literal whose byte is in symbol. Otherwise symbol
    // holds the match length less 3, so 258 becomes 255 and fits.
    std::array<std::uint8_t, SYMBOL_BUFFER> symbol{};
    std::array<std::uint16_t, SYMBOL_BUFFER> distance{};
    unsigned symbols = 0;
    unsigned distances = 0;
    std::array<std::uint32_t, LITLEN_CODES> litlen_frequency{};
    std::array<std::uint32_t, DIST_CODES> dist_frequency{};

    std::unique_ptr<std::uint8_t[]> output;
    std::size_t output_fill = 0;
    std::uint64_t output_total = 0;
    // Bits wait here from the lowest up. Fewer than 32 remain between calls, so a further value of
    // up to 32 bits cannot overflow it.
    std::uint64_t bit_buffer = 0;
    unsigned bit_count = 0;

    prefix_code<FIXED_LITLEN_CODES> fixed_litlen;
    prefix_code<DIST_CODES> fixed_dist;
    dynamic_codes dynamic;
};

void flush_output(deflate_state& state) {
    write_all_or_die(state.stream.dst_fd, state.output.get(), state.output_fill);
    state.output_total += state.output_fill;
    state.output_fill = 0;
}

// The value must have no bits set at or above length, or they would corrupt the field after it. A
// length of 0 with value 0 adds nothing, so codes without extra bits need no special case.
inline void send_bits(deflate_state& state, unsigned value, unsigned length) {
    state.bit_buffer |= std::uint64_t{value} << state.bit_count;
    state.bit_count += length;
    if (state.bit_count >= 32) {
        if (state.output_fill + sizeof(std::uint32_t) > OUTPUT_SIZE)
            flush_output(state);
        store_le<std::uint32_t>(state.output.get() + state.output_fill,
                                static_cast<std::uint32_t>(state.bit_buffer));
        state.output_fill += sizeof(std::uint32_t);
        state.bit_buffer >>= 32;
        state.bit_count -= 32;
    }
}

// Copies past the bit buffer, so flush_bit_buffer must come first when bits are pending; otherwise
// these bytes would overtake them.
void send_bytes(deflate_state& state, const std::uint8_t* data, std::size_t length) {
    while (length != 0) {
        if (state.output_fill == OUTPUT_SIZE)
            flush_output(state);
        const std::size_t piece = std::min(length, OUTPUT_SIZE - state.output_fill);
        std::memcpy(state.output.get() + state.output_fill, data, piece);
        state.output_fill += piece;
        data += piece;
        length -= piece;
    }
}

// Pads the pending bits to a byte boundary and writes them.
void flush_bit_buffer(deflate_state& state) {
    // Ten pending bits give two bytes, the second with six zero bits on top.
    while (state.bit_count > 0) {
        const std::uint8_t byte = static_cast<std::uint8_t>(state.bit_buffer);
        send_bytes(state, &byte, 1);
        state.bit_buffer >>= 8;
        state.bit_count = state.bit_count > 8 ? state.bit_count - 8 : 0;
    }
    state.bit_buffer = 0;
}

// Reads into the window; false at the end of input or after a read error.
bool read_deflate_input(deflate_state& state, std::uint8_t* into, std::size_t room) {
    const ssize_t got = read_retry(state.stream.src_fd, into, std::min(room, READ_SIZE));
    if (got <= 0) {
        if (got < 0) {
            report_errno_text("read error");
            state.read_failed = true;
        }
        // An error also ends the input, so the compressor runs out normally and
        // gzip_compress_stream turns read_failed into -1 at the end.
        state.input_ended = true;
        return false;
    }
    state.crc = crc32_update_lsb_first(state.crc, {into, static_cast<std::size_t>(got)},
                                       fill_crc32_table(nullptr, false));
    state.input_size += got;
    state.lookahead += got;
    return true;
}

// Drops the older half of the window and moves every stored offset down with it. Offsets that fell
// into the dropped half become NO_POSITION, which cuts the chains there.
void slide_window(deflate_state& state) {
    std::memcpy(state.window.get(), state.window.get() + WINDOW_HALF, WINDOW_HALF);
    // A match found at the position before may still be waiting to be tallied. If its start wraps
    // below zero, the unsigned subtraction that yields the distance still comes out right.
    state.match_start -= WINDOW_HALF;
    state.position -= WINDOW_HALF;
    state.block_start -= WINDOW_HALF;
    auto slide = [](std::uint16_t& entry) {
        entry =
            entry >= WINDOW_HALF ? static_cast<std::uint16_t>(entry - WINDOW_HALF) : NO_POSITION;
    };
    std::for_each(state.head.get(), state.head.get() + HASH_SIZE, slide);
    std::for_each(state.chain.get(), state.chain.get() + WINDOW_HALF, slide);
    std::for_each(state.fine_head.get(), state.fine_head.get() + FINE_HASH_SIZE, slide);
    // Ranks stay as they are, because longest_match uses just the difference between two of them.
    std::for_each(state.fine_chain.get(), state.fine_chain.get() + WINDOW_HALF,
                  [&](fine_link& link) { slide(link.next); });
}

void fill_deflate_window(deflate_state& state) {
    while (state.lookahead < MIN_LOOKAHEAD && !state.input_ended) {
        // Sliding at 65274 leaves the position at 32506 or more, so all allowed distances remain
        // reachable. Below that, position plus at most 261 bytes of lookahead leaves room for the
        // next read.
        if (state.position >= WINDOW_HALF + MAX_DISTANCE)
            slide_window(state);
        const unsigned end = state.position + state.lookahead;
        read_deflate_input(state, state.window.get() + end, 2 * WINDOW_HALF - end);
    }
}

inline void update_hash(unsigned& hash, std::uint8_t byte) {
    hash = ((hash << HASH_SHIFT) ^ byte) & HASH_MASK;
}

// Inserts the string at position and returns the previous head of its chain.
inline unsigned insert_string(deflate_state& state, unsigned position) {
    update_hash(state.hash, state.window[position + MIN_MATCH - 1]);
    const unsigned slot = position & WINDOW_MASK;
    const unsigned previous = state.head[state.hash];
    state.chain[slot] = static_cast<std::uint16_t>(previous);
    state.head[state.hash] = static_cast<std::uint16_t>(position);
    const unsigned fine =
        state.hash | ((state.window[position] >> FINE_BYTE_SHIFT) & FINE_BYTE_MASK) << HASH_BITS;
    // The finer chain and the rank are written together, so the rank counts the entries of the
    // whole hash chain, not just of the finer one. It wraps at 2^16.
    state.fine_chain[slot] = {state.fine_head[fine], ++state.chain_length[state.hash]};
    state.fine_head[fine] = static_cast<std::uint16_t>(position);
    return previous;
}

// The number of equal bytes at a and b, at most MAX_MATCH.
[[gnu::noinline]] unsigned match_length_at(const std::uint8_t* a, const std::uint8_t* b) {
    unsigned length = 0;
    while (length < MAX_MATCH) {
        // Compares eight bytes at a time. In little-endian order the first differing byte holds
        // the lowest set bit, so 16 trailing zero bits mean two more equal bytes. The last round
        // starts at 256 and reads six bytes past the longest match, hence the cap and the window
        // padding.
        const std::uint64_t difference = load_le64(a + length) ^ load_le64(b + length);
        if (difference != 0)
            return std::min(MAX_MATCH, length + (std::countr_zero(difference) >> 3));
        length += 8;
    }
    return MAX_MATCH;
}

// Walks the hash chain from head, at most MAX_CHAIN entries (a quarter of
// that after a good match), for the longest match longer than
// previous_length. Only the entries whose first byte agrees are looked at;
// the others are counted.
unsigned longest_match(deflate_state& state, unsigned head, unsigned previous_length) {
    const unsigned chain_limit = previous_length >= GOOD_MATCH ? MAX_CHAIN / 4 : MAX_CHAIN;
    const std::uint8_t* const window = state.window.get();
    const fine_link* const fine_chain = state.fine_chain.get();
    const std::uint8_t* const scan = window + state.position;
    unsigned best = previous_length;
    const unsigned limit = state.position > MAX_DISTANCE ? state.position - MAX_DISTANCE : 0;
    const std::uint16_t head_rank = fine_chain[head & WINDOW_MASK].rank;
    // The two bytes that end the best match so far are compared first, then
    // the two that start it.
    const std::uint16_t scan_start = load_le16(scan);
    // A longer match must agree in the bytes at best - 1 and best, so this one comparison rejects
    // most candidates. best is at least 2 here, which keeps the offset positive.
    std::uint16_t scan_end = load_le16(scan + best - 1);
    unsigned candidate = fine_chain[state.position & WINDOW_MASK].next;
    // The caller has checked the head's distance, so the head may lie exactly at the limit; other
    // candidates must be nearer. The test also catches NO_POSITION, as limit is at least 0 and
    // head is not 0.
    if (candidate != head && candidate <= limit)
        return best;
    for (;;) {
        const fine_link link = fine_chain[candidate & WINDOW_MASK];
        // With a head of rank 500, a candidate of rank 372 has 128 entries before it on the plain
        // chain, so a full search stops there. The 16-bit cast keeps the difference right after a
        // wrap: 3 - 65530 gives 9.
        if (static_cast<std::uint16_t>(head_rank - link.rank) >= chain_limit)
            return best;
        const std::uint8_t* match = window + candidate;
        if (load_le16(match + best - 1) == scan_end && load_le16(match) == scan_start) {
            const unsigned length = match_length_at(scan, match);
            if (length > best) {
                state.match_start = candidate;
                best = length;
                if (length >= NICE_MATCH)
                    return best;
                scan_end = load_le16(scan + best - 1);
            }
        }
        candidate = link.next;
        if (candidate <= limit)
            return best;
    }
}

// Records a literal (distance 0) or a match; true when the block should end.
inline bool tally_symbol(deflate_state& state, unsigned distance, unsigned symbol) {
    state.symbol[state.symbols] = static_cast<std::uint8_t>(symbol);
    state.distance[state.symbols] = static_cast<std::uint16_t>(distance);
    ++state.symbols;
    if (distance == 0) {
        ++state.litlen_frequency[symbol];
    } else {
        ++state.distances;
        ++state.litlen_frequency[LITERALS + 1 + CODES.length_code[symbol]];
        ++state.dist_frequency[distance_code(distance - 1)];
    }
    // Ends a block early when it compresses well, so that the next one gets codes fitted to its
    // own data. The estimate takes 8 bits per symbol plus the distance bits; fewer than half the
    // symbols may be matches, and the estimate must be under half the bytes covered.
    if (state.symbols % BLOCK_CHECK_INTERVAL == 0) {
        std::uint64_t estimate = std::uint64_t{state.symbols} * 8;
        for (unsigned code = 0; code < DIST_CODES; ++code)
            estimate += std::uint64_t{state.dist_frequency[code]} * (5 + DIST_EXTRA[code]);
        estimate /= 8;
        const std::uint64_t block_bytes = state.position - state.block_start;
        if (state.distances < state.symbols / 2 && estimate < block_bytes / 2)
            return true;
    }
    // The caller must flush when this is true, or the next symbols would run past the arrays.
    return state.symbols == MAX_SYMBOLS || state.distances == SYMBOL_BUFFER;
}

template <std::size_t L, std::size_t D>
void send_block_symbols(deflate_state& state, const prefix_code<L>& litlen,
                        const prefix_code<D>& dist) {
    for (unsigned i = 0; i < state.symbols; ++i) {
        const unsigned symbol = state.symbol[i];
        const unsigned distance = state.distance[i];
        if (distance == 0) {
            send_bits(state, litlen.code[symbol], litlen.length[symbol]);
            continue;
        }
        const unsigned code = CODES.length_code[symbol];
        send_bits(state, litlen.code[LITERALS + 1 + code], litlen.length[LITERALS + 1 + code]);
        // A match of 14 bytes is stored as 11, which is code 9 with base 10, so symbol 266 is
        // followed by a single extra bit of 1.
        send_bits(state, symbol - CODES.length_base[code], LENGTH_EXTRA[code]);
        const unsigned dcode = distance_code(distance - 1);
        send_bits(state, dist.code[dcode], dist.length[dcode]);
        send_bits(state, distance - 1 - CODES.dist_base[dcode], DIST_EXTRA[dcode]);
    }
    send_bits(state, litlen.code[END_OF_BLOCK], litlen.length[END_OF_BLOCK]);
}

// Run-length codes the lengths with the repeat codes 16, 17 and 18.
unsigned scan_code_lengths(std::span<const std::uint8_t> lengths, codelen_step* steps) {
    unsigned count = 0;
    for (std::size_t i = 0; i < lengths.size();) {
        const std::uint8_t length = lengths[i];
        std::size_t run = 1;
        while (i + run < lengths.size() && lengths[i + run] == length)
            ++run;
        i += run;
        if (length == 0) {
            while (run >= 11) {
                const std::size_t piece = std::min<std::size_t>(run, 138);
                steps[count++] = {REPEAT_ZERO_LONG, static_cast<std::uint8_t>(piece)};
                run -= piece;
            }
            if (run >= 3) {
                steps[count++] = {REPEAT_ZERO_SHORT, static_cast<std::uint8_t>(run)};
                run = 0;
            }
        } else {
            steps[count++] = {length, 1};
            --run;
            while (run >= 3) {
                const std::size_t piece = std::min<std::size_t>(run, 6);
                steps[count++] = {REPEAT_PREVIOUS, static_cast<std::uint8_t>(piece)};
                run -= piece;
            }
        }
        // Runs too short for a repeat code are written out one by one.
        while (run-- > 0)
            steps[count++] = {length, 1};
    }
    return count;
}

constexpr unsigned repeat_base(unsigned code) {
    return code == REPEAT_ZERO_LONG ? 11 : 3;
}

// The loop follows frequency, not the tree, so the 288-entry fixed code can be priced with the 286
// counted symbols. Symbols below first_extra, the literals and the block end, have no extra bits.
template <std::size_t N>
std::uint64_t coded_bits(const prefix_code<N>& tree, std::span<const std::uint32_t> frequency,
                         std::span<const std::uint8_t> extra, unsigned first_extra) {
    std::uint64_t bits = 0;
    for (unsigned symbol = 0; symbol < frequency.size(); ++symbol) {
        const unsigned extra_bits = symbol >= first_extra ? extra[symbol - first_extra] : 0;
        bits += std::uint64_t{frequency[symbol]} * (tree.length[symbol] + extra_bits);
    }
    return bits;
}

void send_stored_block(deflate_state& state, const std::uint8_t* data, std::size_t length,
                       bool last) {
    // The body runs at least once, so an empty block still produces a header. A length of 65536
    // becomes pieces of 65535 and 1, with the final flag on the second alone.
    do {
        const std::size_t piece = std::min<std::size_t>(length, STORED_BLOCK_MAX);
        const bool final_piece = last && piece == length;
        send_bits(state, BLOCK_STORED << 1 | unsigned{final_piece}, 3);
        // The length fields start on a byte boundary, so the three header bits are padded out
        // before send_bytes.
        flush_bit_buffer(state);
        std::uint8_t header[4];
        store_le<std::uint16_t>(header, static_cast<std::uint16_t>(piece));
        store_le<std::uint16_t>(header + 2, static_cast<std::uint16_t>(~piece));
        send_bytes(state, header, sizeof header);
        send_bytes(state, data, piece);
        data += piece;
        length -= piece;
    } while (length != 0);
}

// Builds the block's own codes and returns their cost in bits, header included.
std::uint64_t build_dynamic_codes(deflate_state& state, dynamic_codes& codes) {
    build_huffman_tree(std::span<const std::uint32_t>(state.litlen_frequency), MAX_BITS,
                       codes.litlen);
    build_huffman_tree(std::span<const std::uint32_t>(state.dist_frequency), MAX_BITS, codes.dist);
    // Trailing unused symbols are cut, down to the smallest counts the header can express: 257, 1
    // and, further on, 4.
    codes.litlen_count = LITLEN_CODES;
    while (codes.litlen_count > LITERALS + 1 && codes.litlen.length[codes.litlen_count - 1] == 0)
        --codes.litlen_count;
    codes.dist_count = DIST_CODES;
    while (codes.dist_count > 1 && codes.dist.length[codes.dist_count - 1] == 0)
        --codes.dist_count;
    // Repeats do not run from one alphabet into the other.
    codes.step_count =
        scan_code_lengths({codes.litlen.length.data(), codes.litlen_count}, codes.steps.data());
    codes.step_count += scan_code_lengths({codes.dist.length.data(), codes.dist_count},
                                          codes.steps.data() + codes.step_count);
    std::array<std::uint32_t, CODELEN_CODES> codelen_frequency{};
    for (unsigned i = 0; i < codes.step_count; ++i)
        ++codelen_frequency[codes.steps[i].code];
    build_huffman_tree(std::span<const std::uint32_t>(codelen_frequency), MAX_CODELEN_BITS,
                       codes.codelen);
    codes.codelen_count = CODELEN_CODES;
    while (codes.codelen_count > 4 &&
           codes.codelen.length[CODELEN_ORDER[codes.codelen_count - 1]] == 0)
        --codes.codelen_count;
    return coded_bits(codes.litlen, state.litlen_frequency, LENGTH_EXTRA, LITERALS + 1) +
           coded_bits(codes.dist, state.dist_frequency, DIST_EXTRA, 0) +
           coded_bits(codes.codelen, codelen_frequency, CODELEN_EXTRA, 0) + 5 + 5 + 4 +
           3 * codes.codelen_count;
}

void send_dynamic_header(deflate_state& state, const dynamic_codes& codes) {
    send_bits(state, codes.litlen_count - (LITERALS + 1), 5);
    send_bits(state, codes.dist_count - 1, 5);
    send_bits(state, codes.codelen_count - 4, 4);
    for (unsigned i = 0; i < codes.codelen_count; ++i)
        send_bits(state, codes.codelen.length[CODELEN_ORDER[i]], 3);
    for (unsigned i = 0; i < codes.step_count; ++i) {
        const codelen_step step = codes.steps[i];
        send_bits(state, codes.codelen.code[step.code], codes.codelen.length[step.code]);
        // The repeat count is sent less its smallest value: a run of 138 zeros goes out as 127 in
        // 7 bits.
        if (step.code >= REPEAT_PREVIOUS)
            send_bits(state, step.repeat - repeat_base(step.code), CODELEN_EXTRA[step.code]);
    }
}

// Sends what was tallied since block_start and resets the tallies. position must be just past the
// last tallied byte, since a stored block copies exactly that range.
void flush_deflate_block(deflate_state& state, bool last) {
    ++state.litlen_frequency[END_OF_BLOCK];
    dynamic_codes& codes = state.dynamic;
    // The 3 is the block header and the 7 rounds up to whole bytes. An empty block in the fixed
    // codes has 7 + 3 bits, and (10 + 7) / 8 gives 2.
    const std::uint64_t dynamic_bytes = (build_dynamic_codes(state, codes) + 3 + 7) / 8;
    const std::uint64_t fixed_bytes =
        (coded_bits(state.fixed_litlen, state.litlen_frequency, LENGTH_EXTRA, LITERALS + 1) +
         coded_bits(state.fixed_dist, state.dist_frequency, DIST_EXTRA, 0) + 3 + 7) /
        8;
    const std::uint64_t best = std::min(dynamic_bytes, fixed_bytes);
    const std::size_t block_length = state.position - state.block_start;
    // The 4 stands for the two length fields. Stored wins a tie, being the cheapest to decode, but
    // needs the block's start to be still in the window.
    if (state.block_start >= 0 && block_length + 4 <= best) {
        send_stored_block(state, state.window.get() + state.block_start, block_length, last);
    } else if (fixed_bytes <= dynamic_bytes) {
        send_bits(state, BLOCK_FIXED << 1 | unsigned{last}, 3);
        send_block_symbols(state, state.fixed_litlen, state.fixed_dist);
    } else {
        send_bits(state, BLOCK_DYNAMIC << 1 | unsigned{last}, 3);
        send_dynamic_header(state, codes);
        send_block_symbols(state, codes.litlen, codes.dist);
    }
    state.symbols = state.distances = 0;
    state.litlen_frequency.fill(0);
    state.dist_frequency.fill(0);
    state.block_start = state.position;
    // Blocks follow each other without padding; after the last one the stream must end on a byte
    // boundary so that the trailer can follow.
    if (last)
        flush_bit_buffer(state);
}

void build_fixed_codes(deflate_state& state) {
    auto& lengths = state.fixed_litlen.length;
    std::fill(lengths.begin(), lengths.begin() + 144, 8);
    std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
    std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
    // This range includes the two symbols that are not sent. With them there are 152 codes of 8
    // bits, and the 9-bit codes start at (48 + 152) × 2 = 400; without them they would start at
    // 396 and no decoder would agree.
    std::fill(lengths.begin() + 280, lengths.end(), 8);
    assign_huffman_codes(state.fixed_litlen);
    state.fixed_dist.length.fill(5);
    assign_huffman_codes(state.fixed_dist);
}

// Lazy evaluation: a match is taken only when the next position does not
// start a longer one.
void deflate_compress(deflate_state& state) {
    // A length of 2 stands for no match, here and wherever it is reset below.
    unsigned match_length = MIN_MATCH - 1;
    bool match_available = false;
    while (state.lookahead != 0) {
        const unsigned head = insert_string(state, state.position);
        const unsigned previous_length = match_length;
        const unsigned previous_start = state.match_start;
        match_length = MIN_MATCH - 1;
        if (head != NO_POSITION && previous_length < MAX_LAZY_MATCH &&
            state.position - head <= MAX_DISTANCE) {
            // Bytes past the lookahead are leftovers or padding that may happen to agree, so the
            // length is cut to the real input.
            match_length = std::min(longest_match(state, head, previous_length), state.lookahead);
            if (match_length == MIN_MATCH && state.position - state.match_start > TOO_FAR)
                match_length = MIN_MATCH - 1;
        }
        // The match found one position back is at least as good, so it is taken. It starts at
        // position - 1, which is why the distance is measured from there.
        if (previous_length >= MIN_MATCH && match_length <= previous_length) {
            const bool flush = tally_symbol(state, state.position - 1 - previous_start,
                                            previous_length - MIN_MATCH);
            // The first byte of the match was counted off in the round before. For length 5 this
            // takes off 4, inserts the next three positions, as the current one is already in, and
            // steps past the match.
            state.lookahead -= previous_length - 1;
            for (unsigned n = previous_length - 2; n > 0; --n)
                insert_string(state, ++state.position);
            ++state.position;
            match_available = false;
            match_length = MIN_MATCH - 1;
            // The flush waits until position has passed the whole match, so that the block ends
            // where its symbols do.
            if (flush)
                flush_deflate_block(state, false);
        } else if (match_available) {
            // The byte before turns out to be a literal, as this position has a longer match or
            // neither has one. The flush comes before the step forward: the block ends at
            // position, and the byte there stays pending for the next one.
            if (tally_symbol(state, 0, state.window[state.position - 1])) {
                flush_deflate_block(state, false);
            }
            ++state.position;
            --state.lookahead;
        } else {
            match_available = true;
            ++state.position;
            --state.lookahead;
        }
        if (state.lookahead < MIN_LOOKAHEAD)
            fill_deflate_window(state);
    }
    // The last byte may still be pending when the input runs out. The result is ignored because
    // the final flush follows anyway.
    if (match_available)
        tally_symbol(state, 0, state.window[state.position - 1]);
    flush_deflate_block(state, true);
}

} // namespace

std::int64_t gzip_compress_stream(unpack_stream_state& stream) {
    // The state holds large arrays, so it lives on the heap.
    auto state = std::make_unique<deflate_state>(stream);
    state->window = std::make_unique<std::uint8_t[]>(2 * WINDOW_HALF + WINDOW_PADDING);
    state->chain = std::make_unique<std::uint16_t[]>(WINDOW_HALF);
    state->head = std::make_unique<std::uint16_t[]>(HASH_SIZE);
    state->fine_chain = std::make_unique<fine_link[]>(WINDOW_HALF);
    state->fine_head = std::make_unique<std::uint16_t[]>(FINE_HASH_SIZE);
    state->chain_length = std::make_unique<std::uint16_t[]>(HASH_SIZE);
    state->output = std::make_unique<std::uint8_t[]>(OUTPUT_SIZE);
    build_fixed_codes(*state);
    send_bytes(*state, GZIP_HEADER.data(), GZIP_HEADER.size());
    read_deflate_input(*state, state->window.get(), 2 * WINDOW_HALF);
    fill_deflate_window(*state);
    // Primes the hash with two bytes, so the first insert_string completes it with the third. With
    // less input there is no string to match.
    if (state->lookahead >= 2) {
        update_hash(state->hash, state->window[0]);
        update_hash(state->hash, state->window[1]);
    }
    deflate_compress(*state);
    // The buffered rest is dropped without a trailer, though output flushed earlier is already in
    // dst_fd.
    if (state->read_failed)
        return -1;
    std::uint8_t trailer[8];
    // The running CRC is kept uninverted between reads and inverted once here. The size is stored
    // modulo 2^32, so 5 GiB of input is recorded as 1 GiB.
    store_le<std::uint32_t>(trailer, ~state->crc);
    store_le<std::uint32_t>(trailer + 4, static_cast<std::uint32_t>(state->input_size));
    send_bytes(*state, trailer, sizeof trailer);
    flush_output(*state);
    return static_cast<std::int64_t>(state->output_total);
}
