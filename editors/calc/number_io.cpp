// Numerals read under the input base, numbers and texts written under the
// output base, long numbers broken over lines with a backslash.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "editors/calc/program.h"

namespace {

// Letters up to Z pass whatever the base, and so do an empty text and a lone point, which
// calc_parse_number reads as zero.
bool valid_numeral(std::string_view text) {
    bool point = false;
    for (char c : text) {
        if (c == '.') {
            if (point)
                return false;
            point = true;
        } else if (!(c >= '0' && c <= '9') && !(c >= 'A' && c <= 'Z')) {
            return false;
        }
    }
    return true;
}

// Expects a character that valid_numeral let through, and not the point: A is 10 and Z is 35.
unsigned digit_value(char c) {
    return c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>(c - 'A' + 10);
}

// Base ten, or a single character: the digits as they stand, where a letter
// counts as 9 except alone, when it has its face value.
void parse_decimal(std::string_view text, calc_number& n) {
    // A lone point does not get here, since calc_parse_number has already taken it for zero.
    if (text.size() == 1) {
        number_from_ulong(n, digit_value(text[0]));
        return;
    }
    const std::size_t point = text.find('.');
    std::string digits;
    digits.reserve(text.size());
    for (char c : text) {
        if (c != '.')
            digits.push_back(c <= '9' ? c : '9');
    }
    number_set_zero(n, 0);
    // Nine digits to a limb, from the lowest.
    for (std::size_t end = digits.size(); end > 0;) {
        const std::size_t begin = end >= 9 ? end - 9 : 0;
        std::uint32_t limb = 0;
        for (std::size_t k = begin; k < end; ++k)
            limb = limb * 10 + static_cast<std::uint32_t>(digits[k] - '0');
        n.limbs.push_back(limb);
        end = begin;
    }
    // Zeros right after the point can fill a whole top limb: .0000000005 gives the limbs {5, 0},
    // and the upper one has to go.
    while (!n.limbs.empty() && n.limbs.back() == 0)
        n.limbs.pop_back();
    // Trailing zeros count, so 1.50 has scale 2.
    n.scale = point == std::string_view::npos ? 0 : text.size() - point - 1;
}

int parse_in_base(calc_program& p, std::string_view text, calc_number& n) {
    const std::uint32_t base = static_cast<std::uint32_t>(p.ibase);
    const std::size_t point = text.find('.');
    calc_number integer;
    // A digit too large for the base counts as the highest one the base has: 19 in base 2 is 1 * 2
    // + 1 = 3.
    for (char c : text.substr(0, point))
        number_mul_add_small(integer, base, std::min(digit_value(c), base - 1));
    if (point == std::string_view::npos) {
        n = std::move(integer);
        return 0;
    }
    const std::string_view fraction_text = text.substr(point + 1);
    calc_number fraction, denominator, quotient;
    // The fraction is read as an integer over base^k for its k digits, and divided out to k
    // decimal places. In base 16, .8 is 8 / 16 = .5, while .08 is 8 / 256, cut to .03.
    number_set_one(denominator);
    for (char c : fraction_text) {
        number_mul_add_small(fraction, base, std::min(digit_value(c), base - 1));
        number_mul_add_small(denominator, base, 0);
    }
    const std::size_t k = fraction_text.size();
    const number_status status = number_div(fraction, denominator, quotient, k);
    // An interrupt has no message, so it returns 1 without going through calc_error.
    if (status != number_status::ok)
        return status == number_status::interrupted
                   ? 1
                   : calc_error(p, "%s", number_status_text(status));
    number_add(integer, quotient, n, k);
    // A fraction too small for its k places becomes zero, which then carries no scale.
    if (number_is_zero(n))
        number_set_zero(n, 0);
    return 0;
}

// Every character of a number passes here: a full line is ended with a
// backslash first. A text printed before the number may already have run
// past the width, and the number is broken at once then.
void put_number_char(calc_program& p, char c) {
    // The last column is kept for the backslash: a line length of 70 holds 69 characters and the
    // backslash.
    if (p.column + 1 >= p.line_length) {
        std::fputs("\\\n", stdout);
        p.column = 0;
    }
    std::putchar(c);
    ++p.column;
}

void print_decimal(calc_program& p, const calc_number& n) {
    const std::string digits = number_mantissa_text(n);
    // No integer digits: the number begins with the point, and zeros fill the gap before the
    // mantissa. A mantissa of 5 at scale 2 prints as .05.
    if (digits.size() <= n.scale) {
        put_number_char(p, '.');
        for (std::size_t i = digits.size(); i < n.scale; ++i)
            put_number_char(p, '0');
        for (char c : digits)
            put_number_char(p, c);
        return;
    }
    const std::size_t integer_digits = digits.size() - n.scale;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // With scale 0 this index is not reached, so an integer gets no point.
        if (i == integer_digits)
            put_number_char(p, '.');
        put_number_char(p, digits[i]);
    }
}

void print_digit(calc_program& p, unsigned digit, unsigned width, bool first_fraction) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    // Up to base 16 a digit is one character. Above that it is a decimal number of fixed width
    // after a space, so 1234 in base 100 prints as " 12 34"; the first fraction digit has the
    // point in place of the space.
    if (p.obase <= 16) {
        if (first_fraction)
            put_number_char(p, '.');
        put_number_char(p, DIGITS[digit]);
        return;
    }
    put_number_char(p, first_fraction ? '.' : ' ');
    char text[12];
    std::snprintf(text, sizeof text, "%0*u", static_cast<int>(width), digit);
    for (const char* c = text; *c; ++c)
        put_number_char(p, *c);
}

void print_in_base(calc_program& p, const calc_number& n) {
    const std::uint32_t base = static_cast<std::uint32_t>(p.obase);
    unsigned width = 0;
    // The width is that of the largest digit: 2 for base 100, 3 for base 1000.
    for (std::uint32_t v = base - 1; v; v /= 10)
        ++width;
    calc_number integer, fraction;
    number_split_point(n, integer, fraction);
    std::vector<unsigned> digits;
    // Division yields the lowest digit first, so the digits are collected and printed backwards.
    // An integer part of zero prints nothing.
    while (!number_is_zero(integer))
        digits.push_back(number_div_small(integer, base));
    for (std::size_t i = digits.size(); i-- > 0;)
        print_digit(p, digits[i], width, false);
    const std::size_t s = n.scale;
    if (s == 0)
        return;
    // Fraction digits while base^k has at most s decimal digits.
    calc_number power;
    number_set_one(power);
    calc_number limit;
    bool first = true;
    // For .5 in base 2 the powers 1, 2, 4 and 8 have one digit, so four places are printed: .1000.
    while (number_digit_count(power) <= s) {
        // Multiplying by the base moves the next digit before the point; the part after it goes
        // into the next round. As the fraction is below one, the digit is below the base.
        number_mul_add_small(fraction, base, 0);
        calc_number whole, rest;
        number_split_point(fraction, whole, rest);
        std::uint64_t digit = 0;
        number_to_ulong(whole, digit);
        fraction = std::move(rest);
        print_digit(p, static_cast<unsigned>(digit), width, first);
        first = false;
        number_mul_add_small(power, base, 0);
    }
}

} // namespace

int calc_parse_number(calc_program& p, std::string_view text, calc_number& n) {
    if (!valid_numeral(text))
        return calc_error(p, "bad number string");
    // Leading zeros go before the length is looked at, so 0A counts as a lone A and is 10, while
    // 1A in base ten is 19.
    const std::size_t start = std::min(text.find_first_not_of('0'), text.size());
    text.remove_prefix(start);
    if (text.find_first_not_of("0.") == std::string_view::npos) {
        number_set_zero(n, 0);
        return 0;
    }
    // A single character has its face value under any input base: 9 is nine even in base 2.
    if (p.ibase == 10 || text.size() == 1) {
        parse_decimal(text, n);
        return 0;
    }
    return parse_in_base(p, text, n);
}

int calc_constant_value(calc_program& p, calc_function& f, std::size_t index, calc_number& n) {
    // The cache grows along with the constants; a base of 0 marks an entry that has not been
    // parsed.
    if (f.constant_bases.size() < f.constants.size()) {
        f.constant_bases.resize(f.constants.size(), 0);
        f.constant_values.resize(f.constants.size());
    }
    // The same text has another value under another input base, so an entry holds only for the
    // base it was parsed in.
    if (f.constant_bases[index] != p.ibase) {
        if (int status = calc_parse_number(p, f.constants[index], f.constant_values[index]))
            return status;
        // Recorded after success, so a failed parse is not taken for a cached value.
        f.constant_bases[index] = p.ibase;
    }
    n = f.constant_values[index];
    return 0;
}

void calc_print_number(calc_program& p, const calc_number& n, bool newline) {
    if (number_is_zero(n)) {
        put_number_char(p, '0');
    } else {
        if (n.negative) {
            // Written directly, so no line break is put before the sign, but it does count towards
            // the column.
            std::putchar('-');
            ++p.column;
        }
        if (p.obase == 10)
            print_decimal(p, n);
        else
            print_in_base(p, n);
    }
    if (newline) {
        std::putchar('\n');
        p.column = 0;
    }
}

void calc_print_escaped(calc_program& p, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            static constexpr char ESCAPES[] = "nabfrte\\";
            static constexpr char REPLACEMENTS[] = "\n\a\b\f\r\t\\\\";
            // The zero byte is excluded first, because strchr would find it at the end of ESCAPES.
            const char* escape = text[i + 1] ? std::strchr(ESCAPES, text[i + 1]) : nullptr;
            if (escape) {
                // The two tables run in step, so their order must match; e stands for a backslash
                // as well. An unknown escape prints its backslash here and its letter in the next
                // round.
                c = REPLACEMENTS[escape - ESCAPES];
                ++i;
            }
        }
        std::putchar(c);
        p.column = c == '\n' ? 0 : p.column + 1;
    }
}

void calc_print_plain(calc_program& p, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // The column is counted from the last newline, or carried on when there is none: "ab",
    // newline, "cd" leaves it at 2.
    const std::size_t newline = text.rfind('\n');
    p.column =
        newline == std::string_view::npos ? p.column + text.size() : text.size() - newline - 1;
}
