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

// The range decoder and the window with their hot fields in locals, written
// back only around the rare calls out.
class lzma_engine {
  public:
    lzma_engine(lzma_decoder& decoder, lzma_window& window, lzma_input& input)
        : decoder_(decoder), window_(window), input_(input), range_(decoder.range),
          code_(decoder.code), next_(input.next), end_(input.end), buffer_(window.buffer.data()),
          size_(window.buffer.size()), position_(window.position), filled_(window.filled),
          state_(decoder.state), probabilities_(decoder.probabilities.data()),
          context_bits_(decoder.properties.literal_context_bits),
          literal_position_mask_((1u << decoder.properties.literal_position_bits) - 1) {}

    ~lzma_engine() {
        decoder_.state = state_;
        decoder_.range = range_;
        decoder_.code = code_;
        input_.next = next_;
        input_.end = end_;
        store_window();
    }

    lzma_result run(std::uint64_t count);

  private:
    // The input after `next` ran out at the end of the span.
    const std::uint8_t* refill(const std::uint8_t* next) {
        input_.next = next;
        input_.refill(input_);
        end_ = input_.end;
        return input_.next;
    }

    std::uint8_t next_byte() {
        if (next_ == end_) [[unlikely]]
            next_ = refill(next_);
        return *next_++;
    }

    void normalise() {
        if (range_ < RANGE_TOP) {
            range_ <<= 8;
            code_ = (code_ << 8) | next_byte();
        }
    }

    unsigned bit(std::uint16_t& probability) {
        normalise();
        const std::uint32_t bound = (range_ >> PROBABILITY_BITS) * probability;
        if (code_ < bound) {
            range_ = bound;
            probability += ((1u << PROBABILITY_BITS) - probability) >> MOVE_BITS;
            return 0;
        }
        range_ -= bound;
        code_ -= bound;
        probability -= probability >> MOVE_BITS;
        return 1;
    }

    // The range decoder's registers while a literal or a bit tree is decoded.
    struct coder_registers {
        std::uint32_t range;
        std::uint32_t code;
        const std::uint8_t* next;
    };

    // A bit of a literal or a bit tree. Those are close to random, so the
    // choice is made without a branch, which would be mispredicted about
    // every other time.
    // The probability moves toward the top after a zero and toward 31 after
    // a one, which rounds as the plain update does.
    unsigned tree_bit(coder_registers& coder, std::uint16_t& probability) {
        if (coder.range < RANGE_TOP) {
            coder.range <<= 8;
            if (coder.next == end_) [[unlikely]]
                coder.next = refill(coder.next);
            coder.code = (coder.code << 8) | *coder.next++;
        }
        const std::uint32_t bound = (coder.range >> PROBABILITY_BITS) * probability;
        const unsigned one = coder.code >= bound;
        const std::uint32_t mask = 0u - one;
        coder.range = one ? coder.range - bound : bound;
        coder.code -= bound & mask;
        const int target = static_cast<int>(((1u << PROBABILITY_BITS) & ~mask) | (31 & mask));
        probability = static_cast<std::uint16_t>(
            probability + ((target - static_cast<int>(probability)) >> MOVE_BITS));
        return one;
    }

    // The members live in memory: reading them back after each store would
    // lengthen every step of a symbol, so its bits are decoded in locals.
    coder_registers load_registers() const { return {range_, code_, next_}; }
    void store_registers(const coder_registers& local) {
        range_ = local.range;
        code_ = local.code;
        next_ = local.next;
    }

    // A bit tree of a fixed depth, unrolled: the loop's end would be one
    // more branch to foresee for every symbol.
    template <unsigned BITS>
    unsigned tree(std::uint16_t* probabilities) {
        coder_registers local = load_registers();
        unsigned symbol = 1;
#pragma GCC unroll 8
        for (unsigned i = 0; i < BITS; ++i)
            symbol = (symbol << 1) | tree_bit(local, probabilities[symbol]);
        store_registers(local);
        return symbol - (1u << BITS);
    }

    // A bit tree whose bits come lowest first; unrolled when its depth is fixed.
    template <unsigned FIXED_BITS = 0>
    unsigned reverse_tree(std::uint16_t* probabilities, unsigned bits = FIXED_BITS) {
        coder_registers local = load_registers();
        unsigned symbol = 1;
        unsigned value = 0;
#pragma GCC unroll 4
        for (unsigned i = 0; i < (FIXED_BITS ? FIXED_BITS : bits); ++i) {
            const unsigned b = tree_bit(local, probabilities[symbol]);
            symbol = (symbol << 1) | b;
            value |= b << i;
        }
        store_registers(local);
        return value;
    }

    // Bits of equal chance. The subtraction is undone when it went below
    // zero, which its top bit tells (code stays below twice the halved range).
    std::uint32_t direct_bits(unsigned bits) {
        std::uint32_t value = 0;
        for (unsigned i = 0; i < bits; ++i) {
            normalise();
            range_ >>= 1;
            code_ -= range_;
            const std::uint32_t below = 0u - (code_ >> 31);
            code_ += range_ & below;
            value = (value << 1) + (below + 1);
        }
        return value;
    }

    unsigned length(std::uint16_t* coder, unsigned position_state) {
        if (!bit(coder[LENGTH_CHOICE]))
            return tree<LOW_LENGTH_BITS>(coder + LENGTH_LOW + position_state * LOW_LENGTHS);
        if (!bit(coder[LENGTH_CHOICE2]))
            return LOW_LENGTHS +
                   tree<MID_LENGTH_BITS>(coder + LENGTH_MID + position_state * LOW_LENGTHS);
        return 2 * LOW_LENGTHS + tree<HIGH_LENGTH_BITS>(coder + LENGTH_HIGH);
    }

    std::uint32_t distance(unsigned length_state);

    void store_window() {
        window_.position = position_;
        window_.filled = filled_;
    }

    bool load_window_after(bool done) {
        buffer_ = window_.buffer.data();
        size_ = window_.buffer.size();
        position_ = window_.position;
        return done;
    }

    bool put(std::uint8_t byte) {
        buffer_[position_++] = byte;
        ++filled_;
        if (position_ == size_) [[unlikely]] {
            store_window();
            return load_window_after(window_advance(window_));
        }
        return true;
    }

    // The byte `back` (1 or more) before the current position.
    std::uint8_t byte_back(std::size_t back) const {
        return buffer_[position_ >= back ? position_ - back : position_ + size_ - back];
    }

    bool copy_match(std::uint32_t back, std::uint32_t count);
    bool decode_literal(std::uint64_t& count);
    bool finish_pending_match(std::uint64_t& count);
    bool read_new_match(unsigned position_state, unsigned& match_length);
    bool put_short_rep(std::uint64_t& count);
    void choose_older_rep();
    bool copy_rep0_match(unsigned match_length, std::uint64_t& count);

    lzma_decoder& decoder_;
    lzma_window& window_;
    lzma_input& input_;
    std::uint32_t range_;
    std::uint32_t code_;
    const std::uint8_t* next_;
    const std::uint8_t* end_;
    std::uint8_t* buffer_;
    std::size_t size_;
    std::size_t position_;
    std::uint64_t filled_;
    unsigned state_;
    std::uint16_t* probabilities_;
    unsigned context_bits_;
    unsigned literal_position_mask_;
};

std::uint32_t lzma_engine::distance(unsigned length_state) {
    std::uint16_t* probabilities = probabilities_;
    const unsigned slot =
        tree<DISTANCE_SLOT_BITS>(probabilities + DISTANCE_SLOT + length_state * DISTANCE_SLOTS);
    if (slot < FIRST_DIRECT_SLOT)
        return slot;
    const unsigned bits = (slot >> 1) - 1;
    std::uint32_t value = (2 | (slot & 1)) << bits;
    if (slot < END_MODEL_SLOT)
        return value + reverse_tree(probabilities + DISTANCE_SPECIAL + value - slot - 1, bits);
    value += direct_bits(bits - ALIGN_BITS) << ALIGN_BITS;
    return value + reverse_tree<ALIGN_BITS>(probabilities + ALIGN);
}

bool lzma_engine::copy_match(std::uint32_t back, std::uint32_t count) {
    // Runs that neither wrap nor overlap are moved whole.
    while (count > 0) {
        const std::size_t from = position_ >= back ? position_ - back : position_ + size_ - back;
        std::size_t run = std::min<std::size_t>(count, size_ - position_);
        run = std::min(run, size_ - from);
        std::uint8_t* to = buffer_ + position_;
        const std::uint8_t* source = buffer_ + from;
        if (run >= LONG_COPY && back >= run) {
            std::memcpy(to, source, run);
        } else {
            // Most matches are short: a call costs more than the copy.
            std::size_t i = 0;
            if (back >= sizeof(std::uint64_t)) {
                for (; i + sizeof(std::uint64_t) <= run; i += sizeof(std::uint64_t)) {
                    std::uint64_t word;
                    std::memcpy(&word, source + i, sizeof word);
                    std::memcpy(to + i, &word, sizeof word);
                }
            }
            for (; i < run; ++i)
                to[i] = source[i];
        }
        position_ += run;
        filled_ += run;
        count -= static_cast<std::uint32_t>(run);
        if (position_ == size_) {
            store_window();
            if (!load_window_after(window_advance(window_)))
                return false;
        }
    }
    return true;
}

bool lzma_engine::decode_literal(std::uint64_t& count) {
    const unsigned previous = filled_ > 0 ? byte_back(1) : 0;
    std::uint16_t* coder =
        probabilities_ + LITERAL +
        LITERAL_CODER_SIZE * (((filled_ & literal_position_mask_) << context_bits_) +
                              (previous >> (8 - context_bits_)));
    coder_registers local = load_registers();
    unsigned symbol = 1;
    if (state_ >= LITERAL_STATES) {
        // Each bit is read with the matching bit of the byte at the latest
        // distance while the two agree, and plainly after they first differ.
        unsigned match_byte = byte_back(decoder_.rep[0] + 1);
        unsigned offset = 0x100;
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            match_byte <<= 1;
            const unsigned match_bit = match_byte & offset;
            const unsigned b = tree_bit(local, coder[offset + match_bit + symbol]);
            symbol = (symbol << 1) | b;
            offset &= match_bit ^ (b - 1);
        }
    } else {
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i)
            symbol = (symbol << 1) | tree_bit(local, coder[symbol]);
    }
    store_registers(local);
    state_ = state_after_literal(state_);
    --count;
    return put(static_cast<std::uint8_t>(symbol));
}

// Ends the match that the previous call stopped inside.
inline bool lzma_engine::finish_pending_match(std::uint64_t& count) {
    const auto now =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(decoder_.pending_length, count));
    decoder_.pending_length -= now;
    count -= now;
    return copy_match(decoder_.rep[0] + 1, now);
}

// A match with a new distance, which pushes the older ones down; false at
// the end marker.
inline bool lzma_engine::read_new_match(unsigned position_state, unsigned& match_length) {
    std::uint32_t* rep = decoder_.rep;
    match_length = length(probabilities_ + MATCH_LENGTH, position_state);
    const std::uint32_t found = distance(std::min(match_length, LENGTH_TO_POSITION_STATES - 1));
    if (found == END_MARKER_DISTANCE)
        return false;
    rep[3] = rep[2];
    rep[2] = rep[1];
    rep[1] = rep[0];
    rep[0] = found;
    state_ = state_after_match(state_);
    return true;
}

// One byte from the latest distance.
inline bool lzma_engine::put_short_rep(std::uint64_t& count) {
    const std::uint32_t back = decoder_.rep[0];
    if (back >= filled_ || back >= size_)
        return false;
    state_ = state_after_short_rep(state_);
    --count;
    return put(byte_back(back + 1));
}

// Moves the second, third or fourth latest distance to the front.
inline void lzma_engine::choose_older_rep() {
    std::uint32_t* rep = decoder_.rep;
    std::uint32_t chosen;
    if (!bit(probabilities_[IS_REP1 + state_])) {
        chosen = rep[1];
    } else {
        if (!bit(probabilities_[IS_REP2 + state_])) {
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

// Copies as much of a match at the latest distance as the limit allows and
// keeps the rest for the next call.
inline bool lzma_engine::copy_rep0_match(unsigned match_length, std::uint64_t& count) {
    const std::uint32_t back = decoder_.rep[0];
    // A distance reaches no further back than the output so far.
    if (back >= filled_ || back >= size_)
        return false;
    match_length += MATCH_LENGTH_MIN;
    const auto now = static_cast<std::uint32_t>(std::min<std::uint64_t>(match_length, count));
    decoder_.pending_length = match_length - now;
    count -= now;
    return copy_match(back + 1, now);
}

lzma_result lzma_engine::run(std::uint64_t count) {
    if (decoder_.pending_length > 0 && !finish_pending_match(count))
        return lzma_result::CORRUPT;
    std::uint16_t* probabilities = probabilities_;
    const unsigned position_mask = (1u << decoder_.properties.position_bits) - 1;
    while (count > 0) {
        const unsigned position_state = static_cast<unsigned>(filled_) & position_mask;
        if (!bit(probabilities[IS_MATCH + state_ * POSITION_STATES_MAX + position_state])) {
            if (!decode_literal(count))
                return lzma_result::CORRUPT;
            continue;
        }
        unsigned match_length;
        if (!bit(probabilities[IS_REP + state_])) {
            if (!read_new_match(position_state, match_length))
                return lzma_result::END_MARKER;
        } else {
            if (filled_ == 0)
                return lzma_result::CORRUPT;
            if (!bit(probabilities[IS_REP0 + state_])) {
                if (!bit(probabilities[IS_REP0_LONG + state_ * POSITION_STATES_MAX +
                                       position_state])) {
                    if (!put_short_rep(count))
                        return lzma_result::CORRUPT;
                    continue;
                }
            } else {
                choose_older_rep();
            }
            match_length = length(probabilities + REP_LENGTH, position_state);
            state_ = state_after_rep(state_);
        }
        if (!copy_rep0_match(match_length, count))
            return lzma_result::CORRUPT;
    }
    return lzma_result::LIMIT_REACHED;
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
