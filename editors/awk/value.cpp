// awk values and number formats.

#include "editors/awk/value.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

// Converts awk cells between number and text, parses and applies printf-style conversions, and
// keeps array elements in a hash table. A cell has one primary value, and its flags tell whether
// the other form has been worked out yet. The conversions fill that form in on demand, while the
// setters replace the whole flag byte and so drop it. Format specs are split by parse_conversion
// and get their letter back just before snprintf runs. In the table, get makes room before it
// probes, and find and erase return early when there are no elements.
constexpr double TWO_TO_63 = 9223372036854775808.0;
constexpr double TWO_TO_64 = 18446744073709551616.0;
// Widths and precisions beyond this are refused rather than allocated.
constexpr std::size_t MAX_FORMAT_DIGITS = 9;
// The first guess at the output size: with the NUL it holds 63 characters, and longer results are
// formatted a second time.
constexpr std::size_t FORMAT_ROOM = 64;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_integer_letter(char c) {
    // strchr also finds the terminating NUL, so a zero letter has to be refused first.
    return c && std::strchr("diouxX", c);
}

bool is_float_letter(char c) {
    return c && std::strchr("eEfgG", c);
}

void append_integer(std::string& out, std::int64_t value) {
    char digits[24];
    char* end = digits + sizeof digits;
    char* at = end;
    // Negating as unsigned is defined even for the lowest value, whose magnitude 2^63 does not fit
    // in an int64_t.
    std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : value;
    do {
        *--at = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0)
        *--at = '-';
    out.append(at, end);
}

// snprintf into the end of out, sized to fit.
template <typename Value>
void append_printf(std::string& out, const char* format, Value value) {
    const std::size_t base = out.size();
    out.resize(base + FORMAT_ROOM);
    int length = std::snprintf(out.data() + base, FORMAT_ROOM, format, value);
    if (length < 0) {
        out.resize(base);
        return;
    }
    // snprintf returns the length it needed without the NUL, so 64 or more means the text was cut.
    // The retry gives the NUL a byte of its own, which the last resize drops again.
    if (static_cast<std::size_t>(length) >= FORMAT_ROOM) {
        out.resize(base + length + 1);
        std::snprintf(out.data() + base, length + 1, format, value);
    }
    out.resize(base + length);
}

} // namespace

// These are defined here because destroying own_array needs the complete awk_array, which is only
// declared where the header defines the cell.
awk_variable::awk_variable() = default;
awk_variable::~awk_variable() = default;
awk_variable::awk_variable(awk_variable&& other) noexcept
    : text(std::move(other.text)), number(other.number), flags(other.flags), array(other.array),
      own_array(std::move(other.own_array)), link(other.link) {}

awk_variable& awk_variable::operator=(awk_variable&& other) noexcept {
    text = std::move(other.text);
    number = other.number;
    flags = other.flags;
    // A pointer to the cell's own array stays valid, since moving own_array hands over the same
    // heap object.
    array = other.array;
    own_array = std::move(other.own_array);
    link = other.link;
    return *this;
}

// For "%-8.3f" at offset 0, spec becomes "%-8.3", letter 'f' and the result 6. Success always
// returns more than at, so 0 is free to mean failure. Length modifiers are refused, because 'l' or
// 'h' is not an accepted letter.
std::size_t parse_conversion(std::string_view text, std::size_t at, std::string& spec, char& letter,
                             bool* star) {
    std::size_t i = at + 1;
    while (i < text.size() && text[i] && std::strchr("-+ #0", text[i]))
        ++i;
    const auto digits = [&] {
        const std::size_t first = i;
        while (i < text.size() && is_digit(text[i]))
            ++i;
        // An empty run of digits passes too, as width and precision are both optional.
        return i - first <= MAX_FORMAT_DIGITS;
    };
    if (i < text.size() && text[i] == '*') {
        if (star)
            *star = true;
        return 0;
    }
    if (!digits())
        return 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (i < text.size() && text[i] == '*') {
            if (star)
                *star = true;
            return 0;
        }
        if (!digits())
            return 0;
    }
    if (i >= text.size())
        return 0;
    letter = text[i];
    if (!is_integer_letter(letter) && !is_float_letter(letter) && letter != 'c' && letter != 's')
        return 0;
    spec.assign(text.substr(at, i - at));
    return i + 1;
}

awk_number_format parse_number_format(std::string_view text) {
    awk_number_format format;
    format.source = text;
    std::string* part = &format.prefix;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '%') {
            *part += text[i++];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '%') {
            *part += '%';
            i += 2;
            continue;
        }
        char letter = 0;
        const std::size_t next = parse_conversion(text, i, format.conversion, letter, nullptr);
        // Once a conversion has been taken, part points at the suffix, so a second one makes the
        // format invalid. So does %c or %s, which parse_conversion itself accepts.
        if (next == 0 || part != &format.prefix ||
            (!is_integer_letter(letter) && !is_float_letter(letter))) {
            format.letter = 0;
            return format;
        }
        format.letter = letter;
        part = &format.suffix;
        i = next;
    }
    return format;
}

void append_formatted_number(std::string& out, std::string_view spec, char letter, double number) {
    std::string format(spec);
    if (is_float_letter(letter)) {
        format += letter;
        append_printf(out, format.c_str(), number);
        return;
    }
    const bool is_signed = letter == 'd' || letter == 'i';
    // The range test comes first because casting a double outside the target type's range is
    // undefined. With "%d", 2^64 takes this branch and prints 18446744073709551616 through "%.0f";
    // NaN and infinities go the same way.
    if (std::isnan(number) || std::isinf(number) || number < -TWO_TO_63 ||
        number >= (is_signed ? TWO_TO_63 : TWO_TO_64)) {
        // Beyond 64 bits the integer is written from the double itself.
        const std::size_t dot = format.find('.');
        if (dot != std::string::npos)
            format.resize(dot);
        format += ".0f";
        append_printf(out, format.c_str(), std::trunc(number));
        return;
    }
    format += "ll";
    format += letter;
    if (is_signed) {
        append_printf(out, format.c_str(), static_cast<long long>(number));
    } else {
        // A negative number goes through the signed type so that it wraps: -1 under %u prints
        // 18446744073709551615.
        const auto value = number < 0
                               ? static_cast<unsigned long long>(static_cast<long long>(number))
                               : static_cast<unsigned long long>(number);
        append_printf(out, format.c_str(), value);
    }
}

void awk_format_number(std::string& out, double number, const awk_number_format& format) {
    // Integral values skip the format, so 1000000 does not turn into 1e+06 under "%.6g", and
    // negative zero prints as 0. NaN fails both comparisons and goes to the format.
    if (number > -TWO_TO_63 && number < TWO_TO_63) {
        const auto integer = static_cast<std::int64_t>(number);
        if (static_cast<double>(integer) == number) {
            append_integer(out, integer);
            return;
        }
    }
    out += format.prefix;
    append_formatted_number(out, format.conversion, format.letter, number);
    out += format.suffix;
}

double awk_parse_number(const char* text, const char** end) {
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X' || is_digit(text[1]))) {
        char* stop;
        errno = 0;
        const unsigned long long value = std::strtoull(text, &stop, 0);
        const bool hex = text[1] == 'x' || text[1] == 'X';
        // "0x1F" gives 31 and "017" gives 15. "08" and "017.5" are left for the decimal path,
        // because the octal scan stops at a digit or a point; they read as 8 and 17.5.
        if ((hex && stop > text + 2) || (!hex && !is_digit(*stop) && *stop != '.')) {
            *end = stop;
            return static_cast<double>(value);
        }
        if (hex) {
            *end = text + 1;
            return 0;
        }
    }
    const char* at = text;
    while (is_blank(*at))
        ++at;
    const char* digits = at;
    if (*digits == '+' || *digits == '-')
        ++digits;
    // strtod would also accept words such as "inf" and "nan"; requiring a digit, or a point
    // followed by one, keeps them text.
    if (!is_digit(*digits) && !(*digits == '.' && is_digit(digits[1]))) {
        *end = text;
        return 0;
    }
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        // Hex floating point is not awk's: the number is the zero.
        *end = digits + 1;
        return 0;
    }
    char* stop;
    const double value = std::strtod(at, &stop);
    *end = stop;
    return value;
}

std::int64_t awk_to_integer(double number) {
    if (!std::isfinite(number))
        return 0;
    const double magnitude = std::fabs(number);
    std::uint64_t bits;
    if (magnitude < TWO_TO_63)
        return static_cast<std::int64_t>(number);
    // fmod keeps the low 64 bits of the whole number: 2^63 comes back as the lowest int64_t, and
    // 2^64 as 0.
    bits = static_cast<std::uint64_t>(std::fmod(std::trunc(magnitude), TWO_TO_64));
    return static_cast<std::int64_t>(number < 0 ? 0 - bits : bits);
}

// Settles CELL_USER_INPUT as well as the number: the flag survives only if the whole text reads as
// a number. From input, " 12 " stays numeric, while "12abc" gets the number 12 but loses the flag
// and compares as text.
double awk_text_to_number(awk_variable& cell) {
    cell.flags |= CELL_NUMBER_CACHED;
    if (cell.text.empty()) {
        cell.flags &= ~CELL_USER_INPUT;
        cell.number = 0;
        return 0;
    }
    const char* end;
    cell.number = awk_parse_number(cell.text.c_str(), &end);
    if (cell.flags & CELL_USER_INPUT) {
        const char* const stop = cell.text.data() + cell.text.size();
        if (end == cell.text.c_str()) {
            cell.flags &= ~CELL_USER_INPUT;
        } else {
            // Trailing blanks and backslash-newline pairs do not spoil a number.
            while (end < stop && (is_blank(*end) || (*end == '\\' && end[1] == '\n')))
                end += *end == '\\' ? 2 : 1;
            if (end != stop)
                cell.flags &= ~CELL_USER_INPUT;
        }
    }
    return cell.number;
}

const std::string& awk_to_string(awk_variable& cell, const awk_number_format& convfmt) {
    // Only a number without cached text is formatted; a text cell is returned as it stands. The
    // reference points into the cell, so it lasts only until the cell's text changes.
    if ((cell.flags & (CELL_NUMBER | CELL_TEXT_CACHED)) == CELL_NUMBER) {
        cell.text.clear();
        awk_format_number(cell.text, cell.number, convfmt);
        cell.flags |= CELL_TEXT_CACHED;
    }
    return cell.text;
}

bool awk_is_numeric(awk_variable& cell) {
    // Must run before the flags are read, since this is what clears CELL_USER_INPUT on text that
    // is not a number.
    awk_to_number(cell);
    return (cell.flags & (CELL_NUMBER | CELL_USER_INPUT)) || !(cell.flags & CELL_ASSIGNED);
}

bool awk_is_true(awk_variable& cell) {
    // Input text "0" is therefore false, but a string value "0" is true because it is not empty.
    // An unset cell counts as the number 0 and is false.
    if (awk_is_numeric(cell))
        return cell.number != 0;
    return !cell.text.empty();
}

void awk_set_number(awk_variable& cell, double number) {
    cell.number = number;
    // Old text may remain in the cell, but without CELL_TEXT_CACHED it is formatted afresh before
    // use.
    cell.flags = CELL_NUMBER | CELL_ASSIGNED;
}

void awk_set_string(awk_variable& cell, std::string_view text) {
    cell.text.assign(text);
    cell.flags = CELL_ASSIGNED;
}

void awk_set_user_string(awk_variable& cell, std::string_view text) {
    cell.text.assign(text);
    cell.flags = CELL_ASSIGNED | CELL_USER_INPUT;
}

void awk_copy_variable(awk_variable& destination, const awk_variable& source) {
    if (&destination == &source)
        return;
    destination.number = source.number;
    destination.flags = source.flags | CELL_ASSIGNED;
    // The text of a number that was never formatted is stale, so it is not worth copying.
    if (!(source.flags & CELL_NUMBER) || (source.flags & CELL_TEXT_CACHED))
        destination.text.assign(source.text);
    // Copying an unset cell leaves the destination unset, so it still compares as a number.
    if (!(source.flags & CELL_ASSIGNED))
        destination.flags &= ~CELL_ASSIGNED;
}

void awk_clear_variable(awk_variable& cell) {
    cell.text.clear();
    cell.number = 0;
    // The result is an assigned empty string, which unlike an unset cell does not compare as a
    // number.
    cell.flags = CELL_ASSIGNED;
}

namespace {

// Must be a power of two, as probing masks the hash with the table size less one; doubling keeps
// it so.
constexpr std::size_t FIRST_ARRAY_SLOTS = 16;

} // namespace

// Linear probing that returns the key's slot or, if the key is absent, the slot where it should
// go. The table must have at least one free slot, or the loop would not end; get ensures this by
// keeping a quarter free.
std::size_t awk_array::position(std::string_view key, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t free = SIZE_MAX;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const slot& s = slots_[i];
        switch (s.state) {
        case slot_state::used:
            if (s.hash == hash && s.key == key)
                return i;
            break;
        case slot_state::deleted:
            // The first deleted slot is remembered for reuse, but the search goes on because the
            // key may lie further along.
            if (free == SIZE_MAX)
                free = i;
            break;
        case slot_state::free: return free == SIZE_MAX ? i : free;
        }
    }
}

awk_variable* awk_array::find(std::string_view key) {
    if (count_ == 0)
        return nullptr;
    slot& s = slots_[position(key, std::hash<std::string_view>{}(key))];
    return s.state == slot_state::used && s.key == key ? &s.value : nullptr;
}

awk_variable& awk_array::get(std::string_view key) {
    // Deleted slots count here, since they lengthen probes too. With 16 slots, 12 may be in use
    // before the next call grows the table; an empty table grows at once.
    if ((used_ + 1) * 4 > slots_.size() * 3)
        grow();
    const std::uint64_t hash = std::hash<std::string_view>{}(key);
    slot& s = slots_[position(key, hash)];
    if (s.state == slot_state::used)
        return s.value;
    // A reused deleted slot is already counted in used_.
    if (s.state == slot_state::free)
        ++used_;
    s.state = slot_state::used;
    s.hash = hash;
    s.key.assign(key);
    ++count_;
    return s.value;
}

void awk_array::erase(std::string_view key) {
    if (count_ == 0)
        return;
    slot& s = slots_[position(key, std::hash<std::string_view>{}(key))];
    if (s.state != slot_state::used || s.key != key)
        return;
    // Marking the slot free instead would end the probe early for keys stored beyond it.
    s.state = slot_state::deleted;
    s.key.clear();
    s.value = awk_variable();
    --count_;
}

void awk_array::clear() {
    slots_.clear();
    count_ = used_ = 0;
}

void awk_array::grow() {
    // With 16 slots, 5 elements and 7 deleted slots are rehashed at the same size, while 12
    // elements move to 32 slots.
    std::size_t size = slots_.empty() ? FIRST_ARRAY_SLOTS : slots_.size();
    // Deleted slots are dropped; the table doubles only when full of elements.
    if ((count_ + 1) * 2 > size)
        size *= 2;
    std::vector<slot> old(size);
    old.swap(slots_);
    used_ = count_;
    const std::size_t mask = slots_.size() - 1;
    for (slot& s : old) {
        if (s.state != slot_state::used)
            continue;
        std::size_t i = s.hash & mask;
        // Keys are distinct and the new table has no deleted slots, so the first unused slot will
        // do without comparing keys.
        while (slots_[i].state == slot_state::used)
            i = (i + 1) & mask;
        slot& moved = slots_[i];
        moved.hash = s.hash;
        moved.state = slot_state::used;
        moved.key = std::move(s.key);
        moved.value = std::move(s.value);
    }
}
