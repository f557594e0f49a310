// bzip2 compression. The rotations of a block are ordered by a bucket and
// key sort that is fast on text; a block with long repeats, which would
// stall it, is instead ordered by sorting the suffixes of the block written
// twice with induced sorting, linear in the block whatever its repeats.
// Rotations that compare equal give the same output in either order.

#include "archive/codecs/bzip2.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "archive/codecs/bzip2_format.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/crypto/crc32.h"
#include "lib/io/io.h"

namespace {

// The first run-length step may add up to five bytes after the block was
// found full; the margin keeps the block below level × 100000.
constexpr unsigned BLOCK_MARGIN = 19;
constexpr unsigned LONGEST_RUN = 255;
constexpr unsigned SHORTEST_CODED_RUN = 4;
constexpr std::size_t READ_SIZE = 65536;

constexpr unsigned RUN_A = 0;
constexpr unsigned RUN_B = 1;
constexpr unsigned REFINEMENT_PASSES = 4;
constexpr unsigned LONGEST_CODE = 17;
constexpr unsigned LENGTH_IN_RANGE = 0;
constexpr unsigned LENGTH_OUT_OF_RANGE = 15;

// ---- Suffix sorting by induction. -------------------------------------------

// Types: an S suffix is smaller than the one after it, an L suffix larger.
// The end of the text acts as a sentinel below every symbol.
struct suffix_types {
    std::vector<std::uint8_t> is_s;
    bool is_lms(std::int32_t i) const { return i > 0 && is_s[i] && !is_s[i - 1]; }
};

template <typename Symbol>
void bucket_bounds(const Symbol* text, std::int32_t length, std::int32_t alphabet,
                   std::vector<std::int32_t>& buckets, bool ends) {
    std::fill(buckets.begin(), buckets.end(), 0);
    for (std::int32_t i = 0; i < length; ++i)
        ++buckets[text[i]];
    std::int32_t sum = 0;
    for (std::int32_t c = 0; c < alphabet; ++c) {
        sum += buckets[c];
        buckets[c] = ends ? sum : sum - buckets[c];
    }
}

template <typename Symbol>
void induce(const Symbol* text, std::int32_t* sa, std::int32_t length, std::int32_t alphabet,
            const suffix_types& types, std::vector<std::int32_t>& buckets) {
    bucket_bounds(text, length, alphabet, buckets, false);
    // The last suffix follows the sentinel's: it is the first L suffix placed.
    sa[buckets[text[length - 1]]++] = length - 1;
    for (std::int32_t i = 0; i < length; ++i) {
        const std::int32_t j = sa[i] - 1;
        if (j >= 0 && !types.is_s[j])
            sa[buckets[text[j]]++] = j;
    }
    bucket_bounds(text, length, alphabet, buckets, true);
    for (std::int32_t i = length - 1; i >= 0; --i) {
        const std::int32_t j = sa[i] - 1;
        if (j >= 0 && types.is_s[j])
            sa[--buckets[text[j]]] = j;
    }
}

template <typename Symbol>
bool same_lms_substring(const Symbol* text, std::int32_t length, const suffix_types& types,
                        std::int32_t a, std::int32_t b) {
    for (std::int32_t d = 0;; ++d) {
        if (a + d == length || b + d == length || text[a + d] != text[b + d] ||
            types.is_s[a + d] != types.is_s[b + d])
            return false;
        if (d > 0 && (types.is_lms(a + d) || types.is_lms(b + d)))
            return types.is_lms(a + d) && types.is_lms(b + d);
    }
}

template <typename Symbol>
void sort_suffixes(const Symbol* text, std::int32_t* sa, std::int32_t length,
                   std::int32_t alphabet) {
    if (length == 1) {
        sa[0] = 0;
        return;
    }
    suffix_types types{std::vector<std::uint8_t>(length)};
    types.is_s[length - 1] = 0;
    for (std::int32_t i = length - 2; i >= 0; --i)
        types.is_s[i] = text[i] < text[i + 1] || (text[i] == text[i + 1] && types.is_s[i + 1]);
    std::vector<std::int32_t> buckets(alphabet);

    // Sort the substrings between LMS positions.
    bucket_bounds(text, length, alphabet, buckets, true);
    std::fill(sa, sa + length, -1);
    for (std::int32_t i = 1; i < length; ++i)
        if (types.is_lms(i))
            sa[--buckets[text[i]]] = i;
    induce(text, sa, length, alphabet, types, buckets);

    // Name them in sorted order; equal substrings share a name.
    std::int32_t lms_count = 0;
    for (std::int32_t i = 0; i < length; ++i)
        if (types.is_lms(sa[i]))
            sa[lms_count++] = sa[i];
    std::fill(sa + lms_count, sa + length, -1);
    std::int32_t names = 0;
    std::int32_t previous = -1;
    for (std::int32_t i = 0; i < lms_count; ++i) {
        const std::int32_t position = sa[i];
        if (previous < 0 || !same_lms_substring(text, length, types, position, previous)) {
            ++names;
            previous = position;
        }
        sa[lms_count + position / 2] = names - 1;
    }
    for (std::int32_t i = length - 1, j = length - 1; i >= lms_count; --i)
        if (sa[i] >= 0)
            sa[j--] = sa[i];

    // Order the LMS suffixes: by their names alone, or by sorting the names.
    std::int32_t* reduced = sa + length - lms_count;
    if (names < lms_count) {
        sort_suffixes(reduced, sa, lms_count, names);
    } else {
        for (std::int32_t i = 0; i < lms_count; ++i)
            sa[reduced[i]] = i;
    }

    // Induce the whole order from the sorted LMS suffixes.
    for (std::int32_t i = 1, j = 0; i < length; ++i)
        if (types.is_lms(i))
            reduced[j++] = i;
    for (std::int32_t i = 0; i < lms_count; ++i)
        sa[i] = reduced[sa[i]];
    std::fill(sa + lms_count, sa + length, -1);
    bucket_bounds(text, length, alphabet, buckets, true);
    for (std::int32_t i = lms_count - 1; i >= 0; --i) {
        const std::int32_t j = sa[i];
        sa[i] = -1;
        sa[--buckets[text[j]]] = j;
    }
    induce(text, sa, length, alphabet, types, buckets);
}

// ---- Sorting by the leading bytes. ------------------------------------------

// The usual sort for blocks of text: the rotations are bucketed by their
// first two bytes; a bucket is sorted by the next five bytes at a time, its
// ranges of equal keys again five bytes deeper, and short ranges by direct
// comparison. Once all rotations that begin with one byte are in order, the
// buckets of rotations one byte before them follow by a scan, unsorted.
// The work is bounded; when the budget runs out (long repeats) the caller
// sorts the block by induction instead.
class quick_sorter {
  public:
    quick_sorter(const std::uint8_t* doubled, std::int32_t length, std::int32_t* order)
        : text_(doubled), length_(length), order_(order),
          budget_(static_cast<std::int64_t>(length) * WORK_PER_BYTE) {}

    bool sort() {
        std::vector<std::int32_t> starts(BUCKETS + 1);
        for (std::int32_t i = 0; i < length_; ++i)
            ++starts[key(i) + 1];
        for (unsigned k = 0; k < BUCKETS; ++k)
            starts[k + 1] += starts[k];
        std::vector<std::int32_t> fill(starts.begin(), starts.end() - 1);
        for (std::int32_t i = 0; i < length_; ++i)
            order_[fill[key(i)]++] = i;
        // The first bytes in order of their share of the block, smallest
        // first: once every rotation starting with byte b is in order, the
        // rotations "x b..." of every x not yet done follow from them.
        std::array<unsigned, 256> firsts{};
        for (unsigned b = 0; b < 256; ++b)
            firsts[b] = b;
        auto first_size = [&](unsigned b) { return starts[(b + 1) << 8] - starts[b << 8]; };
        std::stable_sort(firsts.begin(), firsts.end(),
                         [&](unsigned a, unsigned b) { return first_size(a) < first_size(b); });
        std::vector<bool> sorted(BUCKETS);
        std::array<bool, 256> done{};
        for (const unsigned first : firsts) {
            for (unsigned second = 0; second < 256; ++second) {
                const unsigned k = (first << 8) | second;
                if (second != first && !sorted[k] && starts[k + 1] - starts[k] > 1 &&
                    !sort_range(starts[k], starts[k + 1], 2))
                    return false;
            }
            std::array<std::int32_t, 256> copy_start{};
            std::array<std::int32_t, 256> copy_end{};
            for (unsigned b = 0; b < 256; ++b) {
                copy_start[b] = starts[(b << 8) | first];
                copy_end[b] = starts[((b << 8) | first) + 1] - 1;
            }
            for (std::int32_t i = starts[first << 8]; i < copy_start[first]; ++i) {
                const std::int32_t before = order_[i] == 0 ? length_ - 1 : order_[i] - 1;
                const std::uint8_t b = text_[before];
                if (!done[b])
                    order_[copy_start[b]++] = before;
            }
            for (std::int32_t i = starts[(first + 1) << 8] - 1; i > copy_end[first]; --i) {
                const std::int32_t before = order_[i] == 0 ? length_ - 1 : order_[i] - 1;
                const std::uint8_t b = text_[before];
                if (!done[b])
                    order_[copy_end[b]--] = before;
            }
            for (unsigned b = 0; b < 256; ++b)
                sorted[(b << 8) | first] = true;
            done[first] = true;
        }
        return true;
    }

  private:
    struct range_entry {
        std::int32_t low, high, depth;
    };
    static constexpr unsigned BUCKETS = 65536;
    static constexpr std::int64_t WORK_PER_BYTE = 16;
    static constexpr std::int32_t SHORT_RANGE = 16;
    // Block positions fit in 24 bits, which leaves five bytes of key.
    static constexpr std::uint64_t START_MASK = 0xFFFFFF;
    static constexpr std::int32_t KEY_BYTES = 5;

    unsigned key(std::int32_t i) const { return (text_[i] << 8) | text_[i + 1]; }
    // The eight bytes from depth on of the rotation at rank i, as one number
    // that orders as they do.
    std::uint64_t at(std::int32_t i, std::int32_t depth) const {
        std::uint64_t word;
        std::memcpy(&word, text_ + order_[i] + depth, sizeof word);
        return __builtin_bswap64(word);
    }

    // Compares two rotations from depth on, eight bytes a step.
    bool less(std::int32_t a, std::int32_t b, std::int32_t depth) {
        const std::uint8_t* x = text_ + a + depth;
        const std::uint8_t* y = text_ + b + depth;
        std::int32_t left = length_ - depth;
        while (left >= 8) {
            std::uint64_t u, v;
            std::memcpy(&u, x, 8);
            std::memcpy(&v, y, 8);
            --budget_;
            if (u != v)
                return __builtin_bswap64(u) < __builtin_bswap64(v);
            x += 8;
            y += 8;
            left -= 8;
        }
        for (; left > 0; --left, ++x, ++y)
            if (*x != *y)
                return *x < *y;
        return false;
    }

    void insertion_sort(std::int32_t low, std::int32_t high, std::int32_t depth) {
        for (std::int32_t i = low + 1; i < high && budget_ >= 0; ++i) {
            const std::int32_t value = order_[i];
            std::int32_t j = i;
            for (; j > low && less(value, order_[j - 1], depth); --j)
                order_[j] = order_[j - 1];
            order_[j] = value;
        }
    }

    bool sort_range(std::int32_t low, std::int32_t high, std::int32_t depth) {
        stack_.clear();
        stack_.push_back({low, high, depth});
        while (!stack_.empty()) {
            const range_entry r = stack_.back();
            stack_.pop_back();
            if (budget_ < 0)
                return false;
            if (r.high - r.low < 2 || r.depth >= length_)
                continue;
            if (r.high - r.low <= SHORT_RANGE) {
                insertion_sort(r.low, r.high, r.depth);
                continue;
            }
            budget_ -= static_cast<std::int64_t>(r.high - r.low) *
                       std::bit_width(static_cast<std::uint32_t>(r.high - r.low));
            // The next five bytes of each rotation are fetched once and sorted
            // with its start in the low bits of one number; ranges equal in
            // those bytes go on five bytes deeper.
            keyed_.clear();
            for (std::int32_t i = r.low; i < r.high; ++i)
                keyed_.push_back((at(i, r.depth) & ~START_MASK) |
                                 static_cast<std::uint32_t>(order_[i]));
            std::sort(keyed_.begin(), keyed_.end());
            for (std::int32_t i = r.low, k = 0; i < r.high; ++i, ++k)
                order_[i] = static_cast<std::int32_t>(keyed_[k] & START_MASK);
            for (std::int32_t k = 0, size = r.high - r.low; k < size;) {
                std::int32_t end = k + 1;
                while (end < size && (keyed_[end] ^ keyed_[k]) <= START_MASK)
                    ++end;
                if (end - k > 1)
                    stack_.push_back({r.low + k, r.low + end, r.depth + KEY_BYTES});
                k = end;
            }
        }
        return budget_ >= 0;
    }

    const std::uint8_t* text_;
    std::int32_t length_;
    std::int32_t* order_;
    std::int64_t budget_;
    std::vector<range_entry> stack_;
    std::vector<std::uint64_t> keyed_;
};

// ---- Huffman code lengths. --------------------------------------------------

// Code lengths for the frequencies, none above LONGEST_CODE: while a code is
// too long every weight is halved (plus one) and the tree is built again.
// A symbol that never occurs is given weight 1, as the format needs a code
// for every symbol of the alphabet.
void make_code_lengths(const std::uint32_t* frequencies, unsigned alphabet, std::uint8_t* lengths) {
    std::array<std::uint32_t, BZIP2_MAX_ALPHABET> weights{};
    for (unsigned i = 0; i < alphabet; ++i)
        weights[i] = std::max<std::uint32_t>(frequencies[i], 1);
    std::array<std::uint64_t, 2 * BZIP2_MAX_ALPHABET> node_weight{};
    std::array<unsigned, 2 * BZIP2_MAX_ALPHABET> parent{};
    std::array<unsigned, BZIP2_MAX_ALPHABET> order{};
    for (;;) {
        for (unsigned i = 0; i < alphabet; ++i) {
            order[i] = i;
            node_weight[i] = weights[i];
        }
        std::sort(order.begin(), order.begin() + alphabet, [&](unsigned a, unsigned b) {
            return node_weight[a] != node_weight[b] ? node_weight[a] < node_weight[b] : a < b;
        });
        // Two queues: the sorted leaves, and the inner nodes in the order made
        // (their weights never decrease).
        unsigned leaf = 0;
        unsigned inner_next = alphabet;
        unsigned inner_made = alphabet;
        auto take = [&]() {
            if (leaf < alphabet &&
                (inner_next == inner_made || node_weight[order[leaf]] <= node_weight[inner_next]))
                return order[leaf++];
            return inner_next++;
        };
        for (unsigned merges = 1; merges < alphabet; ++merges) {
            const unsigned a = take();
            const unsigned b = take();
            node_weight[inner_made] = node_weight[a] + node_weight[b];
            parent[a] = parent[b] = inner_made;
            ++inner_made;
        }
        const unsigned root = inner_made - 1;
        std::array<unsigned, 2 * BZIP2_MAX_ALPHABET> depth{};
        for (unsigned node = root; node-- > alphabet;)
            depth[node] = depth[parent[node]] + 1;
        bool too_long = false;
        for (unsigned i = 0; i < alphabet; ++i) {
            const unsigned length = alphabet == 1 ? 1 : depth[parent[i]] + 1;
            lengths[i] = static_cast<std::uint8_t>(length);
            too_long |= length > LONGEST_CODE;
        }
        if (!too_long)
            return;
        for (unsigned i = 0; i < alphabet; ++i)
            weights[i] = weights[i] / 2 + 1;
    }
}

// ---- The compressor. --------------------------------------------------------

class bit_writer {
  public:
    explicit bit_writer(std::vector<std::uint8_t>& out) : out_(out) {}
    void put(unsigned count, std::uint64_t value) {
        buffer_ = (buffer_ << count) | (value & ((std::uint64_t{1} << count) - 1));
        count_ += count;
        while (count_ >= 8) {
            count_ -= 8;
            out_.push_back(static_cast<std::uint8_t>(buffer_ >> count_));
        }
    }
    // Pads the last byte with zero bits.
    void finish() {
        if (count_ > 0)
            put(8 - count_, 0);
    }

  private:
    std::vector<std::uint8_t>& out_;
    std::uint64_t buffer_ = 0;
    unsigned count_ = 0;
};

struct compressor {
    unsigned level;
    std::uint32_t block_limit;
    // The block's bytes are the first block_size.
    std::vector<std::uint8_t> block;
    std::size_t block_size = 0;
    std::array<bool, 256> used{};
    std::uint32_t block_crc = 0xFFFFFFFF;
    std::uint32_t combined_crc = 0;
    const std::uint32_t* crc_table = fill_crc32_table(nullptr, true);
    // The pending run: its byte (256 for none) and length.
    unsigned run_byte = 256;
    unsigned run_length = 0;

    std::vector<std::int32_t> order;
    std::vector<std::uint16_t> symbols;
    std::vector<std::uint8_t> output;
    bit_writer bits{output};

    explicit compressor(unsigned level_digit)
        : level(level_digit), block_limit(level_digit * BZIP2_LEVEL_BYTES - BLOCK_MARGIN) {
        block.resize(level * BZIP2_LEVEL_BYTES);
        const std::uint8_t header[] = {'B', 'Z', 'h', static_cast<std::uint8_t>('0' + level)};
        output.assign(header, header + sizeof header);
    }

    void add_run() {
        if (run_byte == 256)
            return;
        const auto byte = static_cast<std::uint8_t>(run_byte);
        used[byte] = true;
        std::uint8_t* end = block.data() + block_size;
        end[0] = end[1] = end[2] = end[3] = byte;
        if (run_length < SHORTEST_CODED_RUN) {
            block_size += run_length;
        } else {
            const auto count = static_cast<std::uint8_t>(run_length - SHORTEST_CODED_RUN);
            end[4] = count;
            used[count] = true;
            block_size += SHORTEST_CODED_RUN + 1;
        }
        run_byte = 256;
        run_length = 0;
    }

    void add_input(const std::uint8_t* data, std::size_t length) {
        // The bytes from crc_start on belong to the current block.
        std::size_t crc_start = 0;
        for (std::size_t i = 0; i < length; ++i) {
            const unsigned byte = data[i];
            if (byte == run_byte && run_length < LONGEST_RUN) {
                ++run_length;
                continue;
            }
            add_run();
            if (block_size >= block_limit) {
                block_crc =
                    crc32_update_msb_first(block_crc, {data + crc_start, i - crc_start}, crc_table);
                crc_start = i;
                compress_block();
            }
            run_byte = byte;
            run_length = 1;
        }
        block_crc =
            crc32_update_msb_first(block_crc, {data + crc_start, length - crc_start}, crc_table);
    }

    void compress_block();
    void finish() {
        add_run();
        compress_block();
        bits.put(24, BZIP2_END_MAGIC >> 24);
        bits.put(24, BZIP2_END_MAGIC & 0xFFFFFF);
        bits.put(32, combined_crc);
        bits.finish();
    }

    std::int32_t sort_block();
    unsigned generate_mtf(std::array<std::uint32_t, BZIP2_MAX_ALPHABET>& freq, unsigned& in_use);
    void send_mtf_values(unsigned alphabet,
                         const std::array<std::uint32_t, BZIP2_MAX_ALPHABET>& freq);
};

std::int32_t compressor::sort_block() {
    const auto length = static_cast<std::int32_t>(block_size);
    // Word reads of the sort may run up to eight bytes past the copy.
    std::vector<std::uint8_t> doubled(2 * block_size + 8);
    std::memcpy(doubled.data(), block.data(), block_size);
    std::memcpy(doubled.data() + block_size, block.data(), block_size);
    order.resize(block_size);
    if (!quick_sorter(doubled.data(), length, order.data()).sort()) {
        std::vector<std::int32_t> suffixes(2 * block_size);
        sort_suffixes(doubled.data(), suffixes.data(), 2 * length, 256);
        std::size_t rank = 0;
        for (const std::int32_t start : suffixes)
            if (start < length)
                order[rank++] = start;
    }
    return static_cast<std::int32_t>(std::find(order.begin(), order.end(), 0) - order.begin());
}

unsigned compressor::generate_mtf(std::array<std::uint32_t, BZIP2_MAX_ALPHABET>& freq,
                                  unsigned& in_use) {
    std::array<std::uint8_t, 256> rank_of{};
    in_use = 0;
    for (unsigned c = 0; c < 256; ++c)
        if (used[c])
            rank_of[c] = static_cast<std::uint8_t>(in_use++);
    std::array<std::uint8_t, 256> list{};
    for (unsigned i = 0; i < in_use; ++i)
        list[i] = static_cast<std::uint8_t>(i);
    const unsigned end_of_block = in_use + 1;
    symbols.clear();
    freq.fill(0);
    std::uint32_t zeros = 0;
    auto flush_zeros = [&]() {
        if (zeros == 0)
            return;
        // Bijective base 2: RUNA is digit 1, RUNB digit 2.
        std::uint32_t value = zeros - 1;
        for (;;) {
            const unsigned symbol = (value & 1) ? RUN_B : RUN_A;
            symbols.push_back(static_cast<std::uint16_t>(symbol));
            ++freq[symbol];
            if (value < 2)
                break;
            value = (value - 2) / 2;
        }
        zeros = 0;
    };
    const std::size_t length = block_size;
    for (std::size_t i = 0; i < length; ++i) {
        const std::size_t start = static_cast<std::size_t>(order[i]);
        const std::uint8_t wanted = rank_of[block[start == 0 ? length - 1 : start - 1]];
        if (list[0] == wanted) {
            ++zeros;
            continue;
        }
        flush_zeros();
        unsigned position = 1;
        std::uint8_t carried = list[0];
        while (list[position] != wanted) {
            std::swap(carried, list[position]);
            ++position;
        }
        list[position] = carried;
        list[0] = wanted;
        symbols.push_back(static_cast<std::uint16_t>(position + 1));
        ++freq[position + 1];
    }
    flush_zeros();
    symbols.push_back(static_cast<std::uint16_t>(end_of_block));
    ++freq[end_of_block];
    return in_use + 2;
}

void compressor::send_mtf_values(unsigned alphabet,
                                 const std::array<std::uint32_t, BZIP2_MAX_ALPHABET>& freq) {
    const std::size_t count = symbols.size();
    const unsigned tables = count < 200    ? 2
                            : count < 600  ? 3
                            : count < 1200 ? 4
                            : count < 2400 ? 5
                                           : 6;
    std::array<std::array<std::uint8_t, BZIP2_MAX_ALPHABET>, BZIP2_MAX_TABLES> lengths{};

    // Initial tables: ranges of the alphabet of about equal frequency.
    {
        std::size_t remaining = count;
        unsigned low = 0;
        for (unsigned left = tables; left > 0; --left) {
            const std::size_t target = remaining / left;
            unsigned high = low;
            std::size_t sum = 0;
            while (sum < target && high < alphabet) {
                sum += freq[high];
                ++high;
            }
            if (high > low + 1 && left != tables && left != 1 && ((tables - left) % 2 == 1)) {
                --high;
                sum -= freq[high];
            }
            if (left == 1)
                high = alphabet;
            auto& table = lengths[tables - left];
            for (unsigned s = 0; s < alphabet; ++s)
                table[s] = (s >= low && s < high) ? LENGTH_IN_RANGE : LENGTH_OUT_OF_RANGE;
            low = high;
            remaining -= std::min(remaining, sum);
        }
    }

    const std::size_t groups = (count + BZIP2_GROUP_SIZE - 1) / BZIP2_GROUP_SIZE;
    std::vector<std::uint8_t> selectors(groups);
    for (unsigned pass = 0; pass < REFINEMENT_PASSES; ++pass) {
        std::array<std::array<std::uint32_t, BZIP2_MAX_ALPHABET>, BZIP2_MAX_TABLES> counts{};
        // Each symbol's lengths in all tables, 16 bits apiece, so that a
        // group's cost in every table takes two sums; a group's total stays
        // below 50 × 17.
        std::array<std::array<std::uint64_t, 2>, BZIP2_MAX_ALPHABET> packed{};
        for (unsigned symbol = 0; symbol < alphabet; ++symbol)
            for (unsigned t = 0; t < tables; ++t)
                packed[symbol][t / 4] |= std::uint64_t{lengths[t][symbol]} << (16 * (t % 4));
        for (std::size_t g = 0; g < groups; ++g) {
            const std::size_t first = g * BZIP2_GROUP_SIZE;
            const std::size_t last = std::min(count, first + BZIP2_GROUP_SIZE);
            std::uint64_t low_sum = 0;
            std::uint64_t high_sum = 0;
            for (std::size_t i = first; i < last; ++i) {
                low_sum += packed[symbols[i]][0];
                high_sum += packed[symbols[i]][1];
            }
            std::array<unsigned, BZIP2_MAX_TABLES> cost{};
            for (unsigned t = 0; t < BZIP2_MAX_TABLES; ++t)
                cost[t] =
                    static_cast<std::uint16_t>((t < 4 ? low_sum : high_sum) >> (16 * (t % 4)));
            unsigned best = 0;
            for (unsigned t = 1; t < tables; ++t)
                if (cost[t] < cost[best])
                    best = t;
            selectors[g] = static_cast<std::uint8_t>(best);
            for (std::size_t i = first; i < last; ++i)
                ++counts[best][symbols[i]];
        }
        for (unsigned t = 0; t < tables; ++t)
            make_code_lengths(counts[t].data(), alphabet, lengths[t].data());
    }

    // Canonical codes per table.
    std::array<std::array<std::uint32_t, BZIP2_MAX_ALPHABET>, BZIP2_MAX_TABLES> codes{};
    for (unsigned t = 0; t < tables; ++t) {
        std::uint32_t code = 0;
        for (unsigned length = 1; length <= LONGEST_CODE; ++length) {
            for (unsigned s = 0; s < alphabet; ++s)
                if (lengths[t][s] == length)
                    codes[t][s] = code++;
            code <<= 1;
        }
    }

    // The symbol map: which sixteens are used, then the bytes of each.
    unsigned sixteens = 0;
    for (unsigned i = 0; i < 16; ++i)
        for (unsigned j = 0; j < 16; ++j)
            if (used[i * 16 + j])
                sixteens |= 0x8000u >> i;
    bits.put(16, sixteens);
    for (unsigned i = 0; i < 16; ++i) {
        if (!(sixteens & (0x8000u >> i)))
            continue;
        unsigned map = 0;
        for (unsigned j = 0; j < 16; ++j)
            if (used[i * 16 + j])
                map |= 0x8000u >> j;
        bits.put(16, map);
    }

    bits.put(3, tables);
    bits.put(15, groups);
    std::array<std::uint8_t, BZIP2_MAX_TABLES> recent{0, 1, 2, 3, 4, 5};
    for (const std::uint8_t selector : selectors) {
        unsigned position = 0;
        while (recent[position] != selector)
            ++position;
        std::rotate(recent.begin(), recent.begin() + position, recent.begin() + position + 1);
        bits.put(position + 1, ((1u << position) - 1) << 1);
    }

    for (unsigned t = 0; t < tables; ++t) {
        unsigned current = lengths[t][0];
        bits.put(5, current);
        for (unsigned s = 0; s < alphabet; ++s) {
            for (; current < lengths[t][s]; ++current)
                bits.put(2, 2);
            for (; current > lengths[t][s]; --current)
                bits.put(2, 3);
            bits.put(1, 0);
        }
    }

    for (std::size_t g = 0; g < groups; ++g) {
        const unsigned t = selectors[g];
        const std::size_t last = std::min(count, (g + 1) * BZIP2_GROUP_SIZE);
        for (std::size_t i = g * BZIP2_GROUP_SIZE; i < last; ++i)
            bits.put(lengths[t][symbols[i]], codes[t][symbols[i]]);
    }
}

void compressor::compress_block() {
    if (block_size == 0)
        return;
    const std::uint32_t crc = ~block_crc;
    block_crc = 0xFFFFFFFF;
    combined_crc = ((combined_crc << 1) | (combined_crc >> 31)) ^ crc;
    const std::int32_t origin = sort_block();
    bits.put(24, BZIP2_BLOCK_MAGIC >> 24);
    bits.put(24, BZIP2_BLOCK_MAGIC & 0xFFFFFF);
    bits.put(32, crc);
    bits.put(1, 0);
    bits.put(24, static_cast<std::uint32_t>(origin));
    std::array<std::uint32_t, BZIP2_MAX_ALPHABET> freq{};
    unsigned in_use = 0;
    const unsigned alphabet = generate_mtf(freq, in_use);
    send_mtf_values(alphabet, freq);
    block_size = 0;
    used.fill(false);
}

bool write_output(int fd, std::vector<std::uint8_t>& output, std::int64_t& total) {
    if (output.empty())
        return true;
    errno = 0;
    const ssize_t written = write_all(fd, output.data(), output.size());
    if (written < 0) {
        report_errno_text("write error");
        return false;
    }
    if (static_cast<std::size_t>(written) != output.size()) {
        errno = 0;
        report_errno_text("short write");
        return false;
    }
    total += written;
    output.clear();
    return true;
}

} // namespace

std::int64_t bzip2_compress_stream(unpack_stream_state& state) {
    unsigned level = state.setting;
    if (level < BZIP2_MIN_LEVEL || level > BZIP2_MAX_LEVEL)
        level = BZIP2_MAX_LEVEL;
    auto work = std::make_unique<compressor>(level);
    std::vector<std::uint8_t> input(READ_SIZE);
    std::int64_t total = 0;
    for (;;) {
        const ssize_t got = read_all(state.src_fd, input.data(), input.size());
        if (got < 0) {
            report_errno_text("read error");
            return -1;
        }
        if (got == 0)
            break;
        work->add_input(input.data(), static_cast<std::size_t>(got));
        if (!write_output(state.dst_fd, work->output, total))
            return -1;
    }
    work->finish();
    if (!write_output(state.dst_fd, work->output, total))
        return -1;
    return total;
}
