// The LZMA decoder and the ".lzma" stream engine.

#include "archive/codecs/lzma.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "lib/base/messages.h"
#include "lib/io/io.h"
#include "lib/wire/byte_order.h"

namespace {

constexpr unsigned PROBABILITY_BITS = 11;
constexpr std::uint16_t PROBABILITY_HALF = 1u << (PROBABILITY_BITS - 1);
constexpr unsigned MOVE_BITS = 5;
// What a probability moves toward after a one, so that the shift of the
// difference rounds as the subtraction of the shifted value does.
constexpr int MOVE_ROUNDING = (1 << MOVE_BITS) - 1;
constexpr std::uint32_t RANGE_TOP = 1u << 24;

constexpr unsigned STATES = 12;
constexpr unsigned LITERAL_STATES = 7;
constexpr unsigned POSITION_STATES_MAX = 16;
constexpr unsigned LENGTH_TO_POSITION_STATES = 4;
constexpr unsigned DISTANCE_SLOT_BITS = 6;
constexpr unsigned DISTANCE_SLOTS = 1u << DISTANCE_SLOT_BITS;
constexpr unsigned FIRST_DIRECT_SLOT = 4;
constexpr unsigned END_MODEL_SLOT = 14;
constexpr unsigned FULL_DISTANCES = 128;
constexpr unsigned ALIGN_BITS = 4;
constexpr unsigned MATCH_LENGTH_MIN = 2;
constexpr unsigned LOW_LENGTH_BITS = 3;
constexpr unsigned MID_LENGTH_BITS = 3;
constexpr unsigned HIGH_LENGTH_BITS = 8;
constexpr unsigned LOW_LENGTHS = 1u << LOW_LENGTH_BITS;
constexpr unsigned LITERAL_CODER_SIZE = 0x300;
constexpr unsigned PROPERTIES_LIMIT = 9 * 5 * 5;
constexpr std::uint32_t END_MARKER_DISTANCE = 0xFFFFFFFF;

// A length coder: two choice bits, then a low, mid or high bit tree.
constexpr unsigned LENGTH_CHOICE = 0;
constexpr unsigned LENGTH_CHOICE2 = 1;
constexpr unsigned LENGTH_LOW = 2;
constexpr unsigned LENGTH_MID = LENGTH_LOW + POSITION_STATES_MAX * LOW_LENGTHS;
constexpr unsigned LENGTH_HIGH = LENGTH_MID + POSITION_STATES_MAX * (1u << MID_LENGTH_BITS);
constexpr unsigned LENGTH_CODER_SIZE = LENGTH_HIGH + (1u << HIGH_LENGTH_BITS);

// The model's layout: the fixed part first, the literal coders last.
constexpr unsigned IS_MATCH = 0;
constexpr unsigned IS_REP = IS_MATCH + STATES * POSITION_STATES_MAX;
constexpr unsigned IS_REP0 = IS_REP + STATES;
constexpr unsigned IS_REP1 = IS_REP0 + STATES;
constexpr unsigned IS_REP2 = IS_REP1 + STATES;
constexpr unsigned IS_REP0_LONG = IS_REP2 + STATES;
constexpr unsigned DISTANCE_SLOT = IS_REP0_LONG + STATES * POSITION_STATES_MAX;
constexpr unsigned DISTANCE_SPECIAL = DISTANCE_SLOT + LENGTH_TO_POSITION_STATES * DISTANCE_SLOTS;
constexpr unsigned ALIGN = DISTANCE_SPECIAL + FULL_DISTANCES - END_MODEL_SLOT;
constexpr unsigned MATCH_LENGTH = ALIGN + (1u << ALIGN_BITS);
constexpr unsigned REP_LENGTH = MATCH_LENGTH + LENGTH_CODER_SIZE;
constexpr unsigned LITERAL = REP_LENGTH + LENGTH_CODER_SIZE;
static_assert(LITERAL == 0x736);

// The header of a ".lzma" file.
struct lzma_file_header {
    std::uint8_t properties;
    le32 dictionary_size;
    le64 uncompressed_size;
};
static_assert(sizeof(lzma_file_header) == 13);

// A ZIP member's prefix: the encoder's version, the length of the properties
// (always 5: the properties byte and the dictionary size), and those.
struct zip_lzma_prefix {
    std::uint8_t version[2];
    le16 properties_size;
    std::uint8_t properties;
    le32 dictionary_size;
};
static_assert(sizeof(zip_lzma_prefix) == 9);
constexpr std::uint16_t ZIP_LZMA_PROPERTIES_SIZE = 5;

// The range coder starts with a zero byte and the first code, big-endian.
struct range_coder_start {
    std::uint8_t zero;
    be32 code;
};
static_assert(sizeof(range_coder_start) == 5);
constexpr std::uint32_t RANGE_FULL = 0xFFFFFFFF;
constexpr std::size_t INPUT_BUFFER_SIZE = 1 << 16;
constexpr std::uint64_t UNKNOWN_SIZE = ~std::uint64_t{0};
// Matches at least this long are moved by memcpy.
constexpr std::size_t LONG_COPY = 64;
// The window starts this small and doubles as output arrives.
constexpr std::size_t FIRST_WINDOW_SIZE = 1 << 16;

unsigned state_after_literal(unsigned state) {
    return state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
}
unsigned state_after_match(unsigned state) {
    return state < LITERAL_STATES ? 7 : 10;
}
unsigned state_after_rep(unsigned state) {
    return state < LITERAL_STATES ? 8 : 11;
}
unsigned state_after_short_rep(unsigned state) {
    return state < LITERAL_STATES ? 9 : 11;
}

// The window's bytes are delivered and the buffer grown, or started over.
bool window_advance(lzma_window& window) {
    if (!lzma_window_flush(window))
        return false;
    if (window.buffer.size() < window.limit) {
        window.buffer.resize(std::min(window.limit, window.buffer.size() * 2));
        return true;
    }
    window.position = 0;
    window.flushed = 0;
    return true;
}

// The range decoder and the window. Their hot fields are held in a local
// set of registers while run() works, handed only to routines that are
// inlined, so that the compiler keeps them out of memory; they go back to
// the decoder, the window and the input on return and around the rare calls
// out.
class lzma_engine {
  public:
    lzma_engine(lzma_decoder& decoder, lzma_window& window, lzma_input& input)
        : decoder_(decoder), window_(window), input_(input),
          probabilities_(decoder.probabilities.data()),
          context_bits_(decoder.properties.literal_context_bits),
          literal_position_mask_((1u << decoder.properties.literal_position_bits) - 1),
          position_mask_((1u << decoder.properties.position_bits) - 1) {}

    lzma_result run(std::uint64_t count);

  private:
    struct registers {
        std::uint32_t range;
        std::uint32_t code;
        const std::uint8_t* next;
        const std::uint8_t* end;
        std::uint8_t* buffer;
        std::size_t size;
        std::size_t position;
        std::uint64_t filled;
        unsigned state;
        // What is left of the match being copied.
        std::uint32_t pending;
    };

    registers load() const {
        return {decoder_.range,        decoder_.code,          input_.next,      input_.end,
                window_.buffer.data(), window_.buffer.size(),  window_.position, window_.filled,
                decoder_.state,        decoder_.pending_length};
    }

    void store(const registers& r) {
        decoder_.range = r.range;
        decoder_.code = r.code;
        input_.next = r.next;
        input_.end = r.end;
        window_.position = r.position;
        window_.filled = r.filled;
        decoder_.state = r.state;
        decoder_.pending_length = r.pending;
    }

    void refill(registers& r) {
        input_.next = r.next;
        input_.refill(input_);
        r.next = input_.next;
        r.end = input_.end;
    }

    void normalise(registers& r) {
        if (r.range < RANGE_TOP) {
            r.range <<= 8;
            if (r.next == r.end) [[unlikely]]
                refill(r);
            r.code = (r.code << 8) | *r.next++;
        }
    }

    // A bit that chooses what comes next, so a branch is taken on it anyway.
    unsigned bit(registers& r, std::uint16_t& probability) {
        normalise(r);
        const std::uint32_t bound = (r.range >> PROBABILITY_BITS) * probability;
        if (r.code < bound) {
            r.range = bound;
            probability += ((1u << PROBABILITY_BITS) - probability) >> MOVE_BITS;
            return 0;
        }
        r.range -= bound;
        r.code -= bound;
        probability -= probability >> MOVE_BITS;
        return 1;
    }

    // A bit of a literal or a bit tree. Those are close to random, so the
    // choice is made without a branch, which would be mispredicted about
    // every other time. The probability moves toward the top after a zero
    // and toward MOVE_ROUNDING after a one.
    unsigned tree_bit(registers& r, std::uint16_t& probability) {
        normalise(r);
        const std::uint32_t bound = (r.range >> PROBABILITY_BITS) * probability;
        const unsigned one = r.code >= bound;
        const std::uint32_t mask = 0u - one;
        r.range = one ? r.range - bound : bound;
        r.code -= bound & mask;
        const int target =
            static_cast<int>(((1u << PROBABILITY_BITS) & ~mask) | (MOVE_ROUNDING & mask));
        probability = static_cast<std::uint16_t>(
            probability + ((target - static_cast<int>(probability)) >> MOVE_BITS));
        return one;
    }

    // A bit tree of a fixed depth, unrolled: the loop's end would be one
    // more branch to foresee for every symbol.
    template <unsigned BITS>
    unsigned tree(registers& r, std::uint16_t* probabilities) {
        unsigned symbol = 1;
#pragma GCC unroll 8
        for (unsigned i = 0; i < BITS; ++i)
            symbol = (symbol << 1) | tree_bit(r, probabilities[symbol]);
        return symbol - (1u << BITS);
    }

    // A bit tree whose bits come lowest first; unrolled when its depth is fixed.
    template <unsigned FIXED_BITS = 0>
    unsigned reverse_tree(registers& r, std::uint16_t* probabilities, unsigned bits = FIXED_BITS) {
        unsigned symbol = 1;
        unsigned value = 0;
#pragma GCC unroll 4
        for (unsigned i = 0; i < (FIXED_BITS ? FIXED_BITS : bits); ++i) {
            const unsigned b = tree_bit(r, probabilities[symbol]);
            symbol = (symbol << 1) | b;
            value |= b << i;
        }
        return value;
    }

    // Bits of equal chance. The subtraction is undone when it went below
    // zero, which its top bit tells (code stays below twice the halved range).
    std::uint32_t direct_bits(registers& r, unsigned bits) {
        std::uint32_t value = 0;
        for (unsigned i = 0; i < bits; ++i) {
            normalise(r);
            r.range >>= 1;
            r.code -= r.range;
            const std::uint32_t below = 0u - (r.code >> 31);
            r.code += r.range & below;
            value = (value << 1) + (below + 1);
        }
        return value;
    }

    unsigned length(registers& r, std::uint16_t* coder, unsigned position_state) {
        if (!bit(r, coder[LENGTH_CHOICE]))
            return tree<LOW_LENGTH_BITS>(r, coder + LENGTH_LOW + position_state * LOW_LENGTHS);
        if (!bit(r, coder[LENGTH_CHOICE2]))
            return LOW_LENGTHS +
                   tree<MID_LENGTH_BITS>(r, coder + LENGTH_MID + position_state * LOW_LENGTHS);
        return 2 * LOW_LENGTHS + tree<HIGH_LENGTH_BITS>(r, coder + LENGTH_HIGH);
    }

    std::uint32_t distance(registers& r, unsigned length_state) {
        const unsigned slot = tree<DISTANCE_SLOT_BITS>(r, probabilities_ + DISTANCE_SLOT +
                                                              length_state * DISTANCE_SLOTS);
        if (slot < FIRST_DIRECT_SLOT)
            return slot;
        const unsigned bits = (slot >> 1) - 1;
        std::uint32_t value = (2 | (slot & 1)) << bits;
        if (slot < END_MODEL_SLOT)
            return value +
                   reverse_tree(r, probabilities_ + DISTANCE_SPECIAL + value - slot - 1, bits);
        value += direct_bits(r, bits - ALIGN_BITS) << ALIGN_BITS;
        return value + reverse_tree<ALIGN_BITS>(r, probabilities_ + ALIGN);
    }

    // The window is full: its bytes are delivered and it grows or wraps.
    bool advance(registers& r) {
        window_.position = r.position;
        window_.filled = r.filled;
        const bool done = window_advance(window_);
        r.buffer = window_.buffer.data();
        r.size = window_.buffer.size();
        r.position = window_.position;
        return done;
    }

    bool put(registers& r, std::uint8_t byte) {
        r.buffer[r.position++] = byte;
        ++r.filled;
        if (r.position == r.size) [[unlikely]]
            return advance(r);
        return true;
    }

    // The byte `back` (1 or more) before the current position.
    static std::uint8_t byte_back(const registers& r, std::size_t back) {
        return r.buffer[r.position >= back ? r.position - back : r.position + r.size - back];
    }

    bool decode_literal(registers& r);
    bool copy_match(registers& r, std::uint32_t back, std::uint32_t count);
    void choose_older_rep(registers& r);
    lzma_result decode(registers& r, std::uint64_t count);

    lzma_decoder& decoder_;
    lzma_window& window_;
    lzma_input& input_;
    std::uint16_t* const probabilities_;
    const unsigned context_bits_;
    const unsigned literal_position_mask_;
    const unsigned position_mask_;
};

inline bool lzma_engine::decode_literal(registers& r) {
    const unsigned previous = r.filled > 0 ? byte_back(r, 1) : 0;
    std::uint16_t* coder =
        probabilities_ + LITERAL +
        LITERAL_CODER_SIZE * (((r.filled & literal_position_mask_) << context_bits_) +
                              (previous >> (8 - context_bits_)));
    unsigned symbol = 1;
    if (r.state >= LITERAL_STATES) {
        // Each bit is read with the matching bit of the byte at the latest
        // distance while the two agree, and plainly after they first differ.
        unsigned match_byte = byte_back(r, decoder_.rep[0] + 1);
        unsigned offset = 0x100;
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            match_byte <<= 1;
            const unsigned match_bit = match_byte & offset;
            const unsigned b = tree_bit(r, coder[offset + match_bit + symbol]);
            symbol = (symbol << 1) | b;
            offset &= match_bit ^ (b - 1);
        }
    } else {
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i)
            symbol = (symbol << 1) | tree_bit(r, coder[symbol]);
    }
    r.state = state_after_literal(r.state);
    return put(r, static_cast<std::uint8_t>(symbol));
}

void copy_word(std::uint8_t* to, const std::uint8_t* from) {
    std::uint64_t word;
    std::memcpy(&word, from, sizeof word);
    std::memcpy(to, &word, sizeof word);
}

inline bool lzma_engine::copy_match(registers& r, std::uint32_t back, std::uint32_t count) {
    // Runs that neither wrap nor overlap are moved whole.
    while (count > 0) {
        const bool behind = r.position >= back;
        const std::size_t from = behind ? r.position - back : r.position + r.size - back;
        std::size_t run = std::min<std::size_t>(count, r.size - r.position);
        run = std::min(run, r.size - from);
        std::uint8_t* to = r.buffer + r.position;
        const std::uint8_t* source = r.buffer + from;
        // A source past the wrap lies ahead of the position, as close as the
        // distance is to the window's size.
        const std::size_t apart = behind ? back : r.size - back;
        if (run >= LONG_COPY && apart >= run) {
            std::memcpy(to, source, run);
        } else if (back == 1) {
            // A run of one byte, as in the zeros that pad a section.
            std::memset(to, *source, run);
        } else if (back >= sizeof(std::uint64_t) && r.filled == r.position &&
                   r.size - r.position - run >= sizeof(std::uint64_t)) {
            // Before the window first wraps, the bytes past the position hold
            // nothing yet, so the last word may run over the end of the match.
            for (std::size_t i = 0; i < run; i += sizeof(std::uint64_t))
                copy_word(to + i, source + i);
        } else {
            // Most matches are short: a call costs more than the copy.
            std::size_t i = 0;
            if (back >= sizeof(std::uint64_t)) {
                for (; i + sizeof(std::uint64_t) <= run; i += sizeof(std::uint64_t))
                    copy_word(to + i, source + i);
            }
            for (; i < run; ++i)
                to[i] = source[i];
        }
        r.position += run;
        r.filled += run;
        count -= static_cast<std::uint32_t>(run);
        if (r.position == r.size && !advance(r))
            return false;
    }
    return true;
}

// Moves the second, third or fourth latest distance to the front.
inline void lzma_engine::choose_older_rep(registers& r) {
    std::uint32_t* rep = decoder_.rep;
    std::uint32_t chosen;
    if (!bit(r, probabilities_[IS_REP1 + r.state])) {
        chosen = rep[1];
    } else {
        if (!bit(r, probabilities_[IS_REP2 + r.state])) {
            chosen = rep[2];
        } else {
            chosen = rep[3];
            rep[3] = rep[2];
        }
        rep[2] = rep[1];
    }
    rep[1] = rep[0];
    rep[0] = chosen;
}

// Every match is copied at the top of the loop, as much of it as the limit
// allows; the rest waits for the next call.
inline lzma_result lzma_engine::decode(registers& r, std::uint64_t count) {
    std::uint16_t* probabilities = probabilities_;
    std::uint32_t* rep = decoder_.rep;
    for (;;) {
        if (r.pending > 0) {
            const auto now = static_cast<std::uint32_t>(std::min<std::uint64_t>(r.pending, count));
            r.pending -= now;
            count -= now;
            if (!copy_match(r, rep[0] + 1, now))
                return lzma_result::CORRUPT;
        }
        if (count == 0)
            return lzma_result::LIMIT_REACHED;
        const unsigned position_state = static_cast<unsigned>(r.filled) & position_mask_;
        if (!bit(r, probabilities[IS_MATCH + r.state * POSITION_STATES_MAX + position_state])) {
            --count;
            if (!decode_literal(r))
                return lzma_result::CORRUPT;
            continue;
        }
        const bool is_rep = bit(r, probabilities[IS_REP + r.state]);
        std::uint16_t* length_coder = probabilities + MATCH_LENGTH;
        if (is_rep) {
            if (r.filled == 0)
                return lzma_result::CORRUPT;
            if (!bit(r, probabilities[IS_REP0 + r.state])) {
                if (!bit(r, probabilities[IS_REP0_LONG + r.state * POSITION_STATES_MAX +
                                          position_state])) {
                    // One byte from the latest distance.
                    if (rep[0] >= r.filled || rep[0] >= r.size)
                        return lzma_result::CORRUPT;
                    r.state = state_after_short_rep(r.state);
                    --count;
                    if (!put(r, byte_back(r, rep[0] + 1)))
                        return lzma_result::CORRUPT;
                    continue;
                }
            } else {
                choose_older_rep(r);
            }
            length_coder = probabilities + REP_LENGTH;
        }
        const unsigned match_length = length(r, length_coder, position_state);
        if (is_rep) {
            r.state = state_after_rep(r.state);
        } else {
            // A new distance, which pushes the older ones down.
            const std::uint32_t found =
                distance(r, std::min(match_length, LENGTH_TO_POSITION_STATES - 1));
            if (found == END_MARKER_DISTANCE)
                return lzma_result::END_MARKER;
            rep[3] = rep[2];
            rep[2] = rep[1];
            rep[1] = rep[0];
            rep[0] = found;
            r.state = state_after_match(r.state);
        }
        // A distance reaches no further back than the output so far.
        if (rep[0] >= r.filled || rep[0] >= r.size)
            return lzma_result::CORRUPT;
        r.pending = match_length + MATCH_LENGTH_MIN;
    }
}

lzma_result lzma_engine::run(std::uint64_t count) {
    registers r = load();
    const lzma_result result = decode(r, count);
    store(r);
    return result;
}

// The ".lzma" engine's input: the source descriptor through a 64 KiB buffer.
struct lzma_file_input : lzma_input {
    int fd = -1;
    std::uint8_t buffer[INPUT_BUFFER_SIZE];
};

bool refill_from_file(lzma_input& input) {
    auto& file = static_cast<lzma_file_input&>(input);
    const ssize_t got = read_retry(file.fd, file.buffer, sizeof file.buffer);
    if (got <= 0)
        fatal_error_text("unexpected EOF");
    file.next = file.buffer;
    file.end = file.buffer + got;
    return true;
}

bool write_to_state(void* context, const std::uint8_t* data, std::size_t length) {
    auto& state = *static_cast<unpack_stream_state*>(context);
    if (unpack_output_write(state, data, length) != static_cast<std::int64_t>(length))
        return false;
    state.bytes_out += length;
    return true;
}

struct lzma_header {
    lzma_properties properties;
    std::uint32_t dictionary_size = 0;
    std::uint64_t uncompressed_size = 0;
};

std::optional<lzma_header> read_lzma_header(int fd) {
    lzma_file_header file;
    if (read_all(fd, &file, sizeof file) != static_cast<ssize_t>(sizeof file))
        return std::nullopt;
    lzma_header header;
    if (!lzma_split_properties(file.properties, header.properties))
        return std::nullopt;
    header.dictionary_size = std::max<std::uint32_t>(file.dictionary_size, 1);
    header.uncompressed_size = file.uncompressed_size;
    return header;
}

} // namespace

void lzma_window_reset(lzma_window& window, std::size_t limit) {
    window.limit = limit;
    if (window.buffer.size() > limit)
        window.buffer.resize(limit);
    if (window.buffer.empty())
        window.buffer.resize(std::min(limit, FIRST_WINDOW_SIZE));
    window.position = 0;
    window.flushed = 0;
    window.filled = 0;
}

bool lzma_window_flush(lzma_window& window) {
    if (window.failed)
        return false;
    if (window.position > window.flushed &&
        !window.sink(window.context, window.buffer.data() + window.flushed,
                     window.position - window.flushed)) {
        window.failed = true;
        return false;
    }
    window.flushed = window.position;
    return true;
}

bool lzma_window_append(lzma_window& window, const std::uint8_t* data, std::size_t length) {
    while (length > 0) {
        const std::size_t run = std::min(length, window.buffer.size() - window.position);
        std::memcpy(window.buffer.data() + window.position, data, run);
        window.position += run;
        window.filled += run;
        data += run;
        length -= run;
        if (window.position == window.buffer.size() && !window_advance(window))
            return false;
    }
    return true;
}

bool lzma_split_properties(unsigned byte, lzma_properties& properties) {
    if (byte >= PROPERTIES_LIMIT)
        return false;
    properties.literal_context_bits = byte % 9;
    properties.literal_position_bits = (byte / 9) % 5;
    properties.position_bits = byte / 45;
    return true;
}

void lzma_decoder_reset(lzma_decoder& decoder, const lzma_properties& properties) {
    decoder.properties = properties;
    const std::size_t literals =
        LITERAL_CODER_SIZE << (properties.literal_context_bits + properties.literal_position_bits);
    decoder.probabilities.assign(LITERAL + literals, PROBABILITY_HALF);
    decoder.state = 0;
    std::fill(std::begin(decoder.rep), std::end(decoder.rep), 0);
    decoder.pending_length = 0;
}

bool lzma_range_start(lzma_decoder& decoder, lzma_input& input) {
    std::uint8_t bytes[sizeof(range_coder_start)];
    for (auto& byte : bytes) {
        if (input.next == input.end)
            input.refill(input);
        byte = *input.next++;
    }
    range_coder_start start;
    std::memcpy(&start, bytes, sizeof start);
    decoder.range = RANGE_FULL;
    decoder.code = start.code;
    return start.zero == 0 && !input.exhausted;
}

bool lzma_range_finish(lzma_decoder& decoder, lzma_input& input) {
    if (decoder.range < RANGE_TOP) {
        if (input.next == input.end)
            input.refill(input);
        decoder.range <<= 8;
        decoder.code = (decoder.code << 8) | *input.next++;
    }
    return decoder.code == 0;
}

lzma_result lzma_decode(lzma_decoder& decoder, lzma_window& window, lzma_input& input,
                        std::uint64_t count) {
    lzma_engine engine(decoder, window, input);
    return engine.run(count);
}

namespace {

// Decodes the range-coded data that follows a header; the bytes written, or
// -1 after "corrupted data".
std::int64_t decode_lzma_body(unpack_stream_state& state, const lzma_header& header) {
    const bool size_known = header.uncompressed_size != UNKNOWN_SIZE;
    lzma_window window;
    window.sink = write_to_state;
    window.context = &state;
    std::uint64_t limit = header.dictionary_size;
    if (size_known)
        limit = std::min(limit, std::max<std::uint64_t>(header.uncompressed_size, 1));
    lzma_window_reset(window, static_cast<std::size_t>(limit));

    auto input = std::make_unique<lzma_file_input>();
    input->fd = state.src_fd;
    input->next = input->end = input->buffer;
    input->refill = refill_from_file;
    lzma_decoder decoder;
    lzma_decoder_reset(decoder, header.properties);
    const std::uint64_t before = state.bytes_out;
    const bool started = lzma_range_start(decoder, *input);
    if (!started ||
        lzma_decode(decoder, window, *input, header.uncompressed_size) == lzma_result::CORRUPT ||
        !lzma_window_flush(window)) {
        report_error_text("corrupted data");
        return -1;
    }
    return static_cast<std::int64_t>(state.bytes_out - before);
}

} // namespace

std::int64_t unpack_lzma_stream(unpack_stream_state& state) {
    const auto header = read_lzma_header(state.src_fd);
    if (!header) {
        report_error_text("bad lzma header");
        return -1;
    }
    return decode_lzma_body(state, *header);
}

std::int64_t unpack_zip_lzma_member(unpack_stream_state& state, std::uint64_t uncompressed_size) {
    zip_lzma_prefix prefix;
    lzma_header header;
    if (read_all(state.src_fd, &prefix, sizeof prefix) != static_cast<ssize_t>(sizeof prefix) ||
        prefix.properties_size != ZIP_LZMA_PROPERTIES_SIZE ||
        !lzma_split_properties(prefix.properties, header.properties)) {
        report_error_text("bad lzma header");
        return -1;
    }
    header.dictionary_size = std::max<std::uint32_t>(prefix.dictionary_size, 1);
    header.uncompressed_size = uncompressed_size;
    return decode_lzma_body(state, header);
}
