// LZO1X compression and checked decompression.
//
// The instruction set: a first byte above 17 is a literal run of (byte - 17);
// then byte 0-15 is a literal run (3 + byte, or longer with zero-run
// extension) when it follows a match without trailing literals, and a short
// match otherwise; 16-31 a far match (16 KiB to 48 KiB back, the end marker
// at exactly 16 KiB), 32-63 a match within 16 KiB, 64-255 a short match of
// 3 to 8 bytes within 2 KiB. The low two bits of a match's last distance byte
// count the literals (0-3) that follow it.

#include "archive/codecs/lzo.h"

#include "lib/wire/byte_order.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

constexpr std::size_t MIN_COMPRESSIBLE = 14;
constexpr std::size_t M2_MAX_LENGTH = 8;
constexpr std::size_t M2_MAX_DISTANCE = 0x0800;
constexpr std::size_t M3_MAX_DISTANCE = 0x4000;
constexpr std::size_t M4_MAX_DISTANCE = 0xBFFF;
constexpr std::size_t M3_SHORT_LENGTH = 33;
constexpr std::size_t M4_SHORT_LENGTH = 9;
constexpr std::uint8_t M2_MARKER = 64;
constexpr std::uint8_t M3_MARKER = 32;
constexpr std::uint8_t M4_MARKER = 16;
constexpr std::size_t FIRST_RUN_MAX = 238;
constexpr std::uint8_t FIRST_RUN_BIAS = 17;
constexpr std::size_t SHORT_RUN_MAX = 18;
constexpr std::size_t MIN_MATCH = 3;
// Bytes at the end of the input that the search leaves to the final literals.
constexpr std::size_t TAIL_MARGIN = 13;
constexpr std::uint8_t END_MARKER[] = {M4_MARKER | 1, 0, 0};

// Literal runs up to this long are copied as whole words, when both sides
// have room for them.
constexpr std::size_t WORD_COPY = 16;

struct encoder {
    std::uint8_t* out;
    std::uint8_t* const start;
    // The end of the room that the caller promised, and of the input.
    std::uint8_t* const end;
    const std::uint8_t* const input_end;
    // Where the count of literals after the last match goes.
    std::uint8_t* literal_bits = nullptr;

    // A count beyond `bias` in zero-run extension: zeros for each 255, then
    // the rest (never zero).
    void extension(std::size_t count) {
        while (count > 255) {
            *out++ = 0;
            count -= 255;
        }
        *out++ = static_cast<std::uint8_t>(count);
    }

    [[gnu::always_inline]] void literals(const std::uint8_t* from, std::size_t count) {
        if (count == 0)
            return;
        if (out == start && count <= FIRST_RUN_MAX) {
            *out++ = static_cast<std::uint8_t>(FIRST_RUN_BIAS + count);
        } else if (count <= 3) {
            *literal_bits |= static_cast<std::uint8_t>(count);
        } else if (count <= SHORT_RUN_MAX) {
            *out++ = static_cast<std::uint8_t>(count - 3);
        } else {
            *out++ = 0;
            extension(count - SHORT_RUN_MAX);
        }
        if (count <= WORD_COPY && end - out >= static_cast<std::ptrdiff_t>(WORD_COPY) &&
            input_end - from >= static_cast<std::ptrdiff_t>(WORD_COPY))
            std::memcpy(out, from, WORD_COPY);
        else
            std::memcpy(out, from, count);
        out += count;
    }

    [[gnu::always_inline]] void match(std::size_t length, std::size_t distance) {
        if (length <= M2_MAX_LENGTH && distance <= M2_MAX_DISTANCE) {
            const std::size_t back = distance - 1;
            literal_bits = out;
            *out++ = static_cast<std::uint8_t>(((length - 1) << 5) | ((back & 7) << 2));
            *out++ = static_cast<std::uint8_t>(back >> 3);
            return;
        }
        std::size_t back;
        if (distance <= M3_MAX_DISTANCE) {
            back = distance - 1;
            if (length <= M3_SHORT_LENGTH) {
                *out++ = static_cast<std::uint8_t>(M3_MARKER | (length - 2));
            } else {
                *out++ = M3_MARKER;
                extension(length - M3_SHORT_LENGTH);
            }
        } else {
            back = distance - M3_MAX_DISTANCE;
            const auto high = static_cast<std::uint8_t>((back & M3_MAX_DISTANCE) >> 11);
            if (length <= M4_SHORT_LENGTH) {
                *out++ = static_cast<std::uint8_t>(M4_MARKER | high | (length - 2));
            } else {
                *out++ = M4_MARKER | high;
                extension(length - M4_SHORT_LENGTH);
            }
            back &= M3_MAX_DISTANCE - 1;
        }
        literal_bits = out;
        *out++ = static_cast<std::uint8_t>((back << 2) & 0xFF);
        *out++ = static_cast<std::uint8_t>(back >> 6);
    }
};

// The dictionary hash of the four bytes at a position, taken from their
// little-endian word: b0 ^ b1 << 5 ^ b2 << 10 ^ b3 << 16, times 33, shifted
// down by 5 and masked.
template <unsigned BITS>
unsigned hash_of(std::uint32_t word) {
    const std::uint32_t h =
        (word & 0xFF) ^ ((word >> 3) & 0x1FE0) ^ ((word >> 6) & 0x3FC00) ^ ((word >> 8) & 0xFF0000);
    return ((h * 33) >> 5) & ((1u << BITS) - 1);
}

// The position `back` bytes before `here` is taken when it lies in reach and
// its first three bytes agree (all four beyond the short-match distance).
// The bytes are compared in any case (back_to never gives a position before
// the block), so that the test needs no branch.
[[gnu::always_inline]] inline bool match_starts(const std::uint8_t* here, std::size_t back,
                                                std::uint32_t word) {
    const std::uint32_t differ = load_le32(here - back) ^ word;
    const std::uint32_t compared = back > M2_MAX_DISTANCE ? 0xFFFFFFFF : 0x00FFFFFF;
    return (back - 1 < M4_MAX_DISTANCE) & ((differ & compared) == 0);
}

// The length of the match whose first bytes agree, up to `most`.
[[gnu::always_inline]] inline std::size_t match_length(const std::uint8_t* a, const std::uint8_t* b,
                                                       std::size_t most) {
    std::size_t length = MIN_MATCH;
    while (length + 8 <= most) {
        const std::uint64_t differ = load_le64(a + length) ^ load_le64(b + length);
        if (differ != 0)
            return length + static_cast<std::size_t>(std::countr_zero(differ) / 8);
        length += 8;
    }
    while (length < most && a[length] == b[length])
        ++length;
    return length;
}

// The distance to a position that a slot holds (modulo 65536). A slot that
// is stale or was never set gives some nearer position, never one before the
// block, which match_starts then checks like any other.
std::size_t back_to(std::size_t here, std::uint16_t slot) {
    return static_cast<std::uint16_t>(here - slot);
}

template <unsigned BITS, unsigned SECOND_SLOT>
int compress(const std::uint8_t* source, std::size_t length, std::uint8_t* destination,
             std::size_t* destination_length, lzo_work_memory& work) {
    encoder out{destination, destination, destination + lzo1x_room(length), source + length};
    std::size_t literal_start = 0;
    if (length >= MIN_COMPRESSIBLE) {
        work.assign(std::size_t{1} << BITS, 0);
        std::uint16_t* const dictionary = work.data();
        const std::size_t search_end = length - TAIL_MARGIN;
        std::size_t here = 1;
        for (;;) {
            // The search runs to the next position whose probes find a match,
            // in a loop of its own that keeps only what it needs in registers.
            std::size_t back = 0;
            for (; here < search_end; here += 1 + ((here - literal_start) >> 5)) {
                const std::uint8_t* at = source + here;
                const std::uint32_t word = load_le32(at);
                const unsigned slot = hash_of<BITS>(word);
                const unsigned second = (slot & 0x7FF) ^ SECOND_SLOT;
                const std::uint16_t newer = dictionary[slot];
                const std::uint16_t older = dictionary[second];
                const std::size_t newer_back = back_to(here, newer);
                const std::size_t older_back = back_to(here, older);
                // Both probes are made at once: one branch on the pair costs
                // less than a mispredicted one on each.
                const bool newer_matches = match_starts(at, newer_back, word);
                const bool older_matches = match_starts(at, older_back, word);
                dictionary[slot] = static_cast<std::uint16_t>(here);
                // On a miss of the first probe, its position moves to the second slot.
                dictionary[second] = newer_matches ? older : newer;
                if (newer_matches | older_matches) {
                    back = newer_matches ? newer_back : older_back;
                    break;
                }
            }
            if (here >= search_end)
                break;
            const std::uint8_t* at = source + here;
            const std::size_t found = match_length(at - back, at, length - here);
            out.literals(source + literal_start, here - literal_start);
            out.match(found, back);
            here += found;
            literal_start = here;
        }
    }
    out.literals(source + literal_start, length - literal_start);
    std::memcpy(out.out, END_MARKER, sizeof END_MARKER);
    *destination_length = static_cast<std::size_t>(out.out + sizeof END_MARKER - destination);
    return 0;
}

// The checked decoder's cursor over its input and output.
struct decoder {
    const std::uint8_t* in;
    const std::uint8_t* const in_end;
    std::uint8_t* out;
    std::uint8_t* const out_start;
    std::uint8_t* const out_end;
    int failure = LZO_OK;

    bool need(std::size_t count) {
        if (static_cast<std::size_t>(in_end - in) >= count)
            return true;
        failure = LZO_INPUT_OVERRUN;
        return false;
    }
    // A count with zero-run extension beyond `base`.
    bool extended(std::size_t& count, std::size_t base) {
        while (need(1) && *in == 0) {
            count += 255;
            ++in;
            if (count > static_cast<std::size_t>(out_end - out_start)) {
                failure = LZO_OUTPUT_OVERRUN;
                return false;
            }
        }
        if (!need(1))
            return false;
        count += base + *in++;
        return true;
    }
    bool copy_literals(std::size_t count) {
        if (!need(count))
            return false;
        if (static_cast<std::size_t>(out_end - out) < count) {
            failure = LZO_OUTPUT_OVERRUN;
            return false;
        }
        std::memcpy(out, in, count);
        out += count;
        in += count;
        return true;
    }
    bool copy_match(std::size_t distance, std::size_t count) {
        if (distance > static_cast<std::size_t>(out - out_start)) {
            failure = LZO_LOOKBEHIND_OVERRUN;
            return false;
        }
        if (static_cast<std::size_t>(out_end - out) < count) {
            failure = LZO_OUTPUT_OVERRUN;
            return false;
        }
        const std::uint8_t* from = out - distance;
        std::size_t i = 0;
        // Eight bytes at a time when each word's source was written before it.
        if (distance >= sizeof(std::uint64_t)) {
            for (; i + sizeof(std::uint64_t) <= count; i += sizeof(std::uint64_t))
                std::memcpy(out + i, from + i, sizeof(std::uint64_t));
        }
        for (; i < count; ++i)
            out[i] = from[i];
        out += count;
        return true;
    }
};

// Decodes one match instruction `op`; sets `end` at the end marker. after_run
// tells that a literal run of four or more came just before.
bool decode_match(decoder& d, unsigned op, bool after_run, bool& end) {
    std::size_t count;
    std::size_t distance;
    if (op >= M2_MARKER) {
        if (!d.need(1))
            return false;
        distance = 1 + ((op >> 2) & 7) + (std::size_t{*d.in++} << 3);
        count = (op >> 5) + 1;
    } else if (op >= M3_MARKER) {
        count = op & 31;
        if (count == 0 && !d.extended(count, 31))
            return false;
        count += 2;
        if (!d.need(2))
            return false;
        distance = 1 + ((d.in[0] | (std::size_t{d.in[1]} << 8)) >> 2);
        d.in += 2;
    } else if (op >= M4_MARKER) {
        distance = (op & 8) << 11;
        count = op & 7;
        if (count == 0 && !d.extended(count, 7))
            return false;
        count += 2;
        if (!d.need(2))
            return false;
        distance += (d.in[0] | (std::size_t{d.in[1]} << 8)) >> 2;
        d.in += 2;
        if (distance == 0) {
            end = true;
            return true;
        }
        distance += M3_MAX_DISTANCE;
    } else {
        if (!d.need(1))
            return false;
        distance = 1 + (op >> 2) + (std::size_t{*d.in++} << 2) + (after_run ? M2_MAX_DISTANCE : 0);
        count = after_run ? 3 : 2;
    }
    return d.copy_match(distance, count);
}

} // namespace

int lzo1x_compress_d14(const std::uint8_t* source, std::size_t length, std::uint8_t* destination,
                       std::size_t* destination_length, lzo_work_memory& work) {
    return compress<14, 0x201F>(source, length, destination, destination_length, work);
}

int lzo1x_compress_d15(const std::uint8_t* source, std::size_t length, std::uint8_t* destination,
                       std::size_t* destination_length, lzo_work_memory& work) {
    return compress<15, 0x401F>(source, length, destination, destination_length, work);
}

int lzo1x_decode_checked(const std::uint8_t* source, std::size_t length, std::uint8_t* destination,
                         std::size_t* destination_length) {
    decoder d{source, source + length, destination, destination, destination + *destination_length};
    const auto finish = [&](int result) {
        *destination_length = static_cast<std::size_t>(d.out - destination);
        return result;
    };
    // After a literal run the next byte is a match; after a match, a byte
    // below 16 is a literal run unless the match said literals follow.
    bool after_run = false;
    std::size_t trailing = 0;
    if (d.need(1) && *d.in > FIRST_RUN_BIAS) {
        const std::size_t count = *d.in++ - FIRST_RUN_BIAS;
        if (!d.copy_literals(count))
            return finish(d.failure);
        after_run = count >= 4;
        trailing = count < 4 ? count : 0;
        if (trailing)
            after_run = false;
    }
    bool expect_match = d.out != destination;
    for (;;) {
        if (!d.need(1))
            return finish(d.failure == LZO_INPUT_OVERRUN ? LZO_END_MISSING : d.failure);
        const unsigned op = *d.in++;
        if (!expect_match && op < M4_MARKER) {
            std::size_t count = op;
            if (count == 0 && !d.extended(count, 15))
                return finish(d.failure);
            if (!d.copy_literals(count + 3))
                return finish(d.failure);
            after_run = true;
            expect_match = true;
            continue;
        }
        bool end = false;
        if (!decode_match(d, op, after_run && op < M4_MARKER, end))
            return finish(d.failure);
        if (end) {
            if (d.in != d.in_end)
                return finish(d.in < d.in_end ? LZO_INPUT_LEFT_OVER : LZO_INPUT_OVERRUN);
            return finish(LZO_OK);
        }
        after_run = false;
        trailing = d.in[-2] & 3;
        if (trailing) {
            if (!d.copy_literals(trailing))
                return finish(d.failure);
            expect_match = true;
        } else {
            expect_match = false;
        }
    }
}
