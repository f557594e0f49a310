// The calculator's arbitrary-precision decimal numbers.
//
// A number is an unsigned integer mantissa, in limbs of nine decimal digits,
// and a scale: the count of its decimal digits that lie after the point. The
// value is the signed mantissa times 10^-scale. A zero has no limbs, is never
// negative and may still carry a scale, which counts in later scale rules.
//
// Every operation truncates, never rounds. The operations take their operands
// read only; the result may be the same record as an operand. They return
// number_status::ok or the reason they failed, and leave a failed result in a
// valid but unspecified state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using calc_limbs = std::vector<std::uint32_t>;

struct calc_number {
    calc_limbs limbs; // least significant first, no zero limb on top
    std::size_t scale = 0;
    bool negative = false;
};

enum class number_status : std::uint8_t {
    ok,
    divide_by_zero,
    not_integer,
    negative,
    overflow,
    too_long,
    interrupted, // the interrupt flag was seen: no message
};

// The message for a failure; none for ok and interrupted.
const char* number_status_text(number_status status);

inline bool number_is_zero(const calc_number& n) {
    return n.limbs.empty();
}

void number_set_zero(calc_number& n, std::size_t scale);
void number_set_one(calc_number& n);
void number_from_ulong(calc_number& n, std::uint64_t value);
// The integer part of n; "negative number" for a negative n, "overflow"
// when it does not fit 64 bits.
number_status number_to_ulong(const calc_number& n, std::uint64_t& value);

// Negative, zero or positive as a is below, equal to or above b.
int number_compare(const calc_number& a, const calc_number& b);

// Drops the lowest places fraction digits (at most the scale).
void number_truncate(calc_number& n, std::size_t places);
// Appends places zero fraction digits.
void number_extend(calc_number& n, std::size_t places);
// Truncates or extends n to exactly scale fraction digits.
void number_rescale(calc_number& n, std::size_t scale);

// The digits of the mantissa, most significant first ("" for zero).
std::string number_mantissa_text(const calc_number& n);
// The count of decimal digits of the mantissa (0 for zero).
std::size_t number_digit_count(const calc_number& n);
// Whether any digit after the point is not zero.
bool number_has_fraction(const calc_number& n);
// Splits n (not negative) into its integer part and its fraction (the
// fraction keeps n's scale).
void number_split_point(const calc_number& n, calc_number& integer, calc_number& fraction);

// The arithmetic, with the scale rules of the calculator language:
//   add, sub: max(a.scale, b.scale); the scale argument is not used
//   mul: min(a.scale + b.scale, max(scale, a.scale, b.scale))
//   div: scale
//   mod: max(scale + b.scale, a.scale)
//   pow: b >= 0: min(a.scale * b, max(scale, a.scale)); b < 0: scale
//   sqrt: max(scale, a.scale)
number_status number_add(const calc_number& a, const calc_number& b, calc_number& c,
                         std::size_t scale);
number_status number_sub(const calc_number& a, const calc_number& b, calc_number& c,
                         std::size_t scale);
number_status number_mul(const calc_number& a, const calc_number& b, calc_number& c,
                         std::size_t scale);
number_status number_div(const calc_number& a, const calc_number& b, calc_number& c,
                         std::size_t scale);
number_status number_mod(const calc_number& a, const calc_number& b, calc_number& c,
                         std::size_t scale);
number_status number_pow(const calc_number& a, const calc_number& b, calc_number& c,
                         std::size_t scale);
// The quotient at scale and the remainder as number_mod gives it; the two
// results must be different records.
number_status number_divmod(const calc_number& a, const calc_number& b, calc_number& quotient,
                            calc_number& remainder, std::size_t scale);
number_status number_sqrt(const calc_number& a, calc_number& c, std::size_t scale);

// Small-integer routines for the conversions: n = n * factor + addend, and
// n /= divisor with the remainder returned (n an integer, not negative).
void number_mul_add_small(calc_number& n, std::uint32_t factor, std::uint32_t addend);
std::uint32_t number_div_small(calc_number& n, std::uint32_t divisor);
