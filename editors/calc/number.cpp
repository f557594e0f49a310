// The calculator's decimal arithmetic on mantissas of nine-digit limbs.

#include "editors/calc/number.h"

#include <algorithm>
#include <utility>

#include "lib/process/signals.h"

namespace {

// A sum of two limbs and a carry is at most 1999999999 and fits 32 bits; a limb product plus a
// limb and a carry is at most 10^18 - 1 and fits 64. The loops below rely on both bounds.
constexpr std::uint32_t BASE = 1000000000;
constexpr unsigned LIMB_DIGITS = 9;
constexpr std::uint32_t POWERS_OF_TEN[LIMB_DIGITS + 1] = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
// Products of operands that both have more limbs than this split in halves.
constexpr std::size_t KARATSUBA_LIMBS = 48;
// The longest number a power may make.
constexpr std::uint64_t MAX_DIGITS = 4294967294u;

// Polled by the long loops, which then give up and return false; the public operations turn that
// into number_status::interrupted.
bool interrupted() {
    return last_signal_received == SIGINT;
}

// Restores the rule that the top limb is not zero. Comparison by length, digit counts and the
// empty-means-zero test all rest on it.
void trim(calc_limbs& a) {
    while (!a.empty() && a.back() == 0)
        a.pop_back();
}

// Both operands must be trimmed, since a longer one is taken as larger without looking at its
// limbs.
int compare_limbs(const std::uint32_t* a, std::size_t na, const std::uint32_t* b, std::size_t nb) {
    if (na != nb)
        return na < nb ? -1 : 1;
    for (std::size_t i = na; i-- > 0;) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

int mag_compare(const calc_limbs& a, const calc_limbs& b) {
    return compare_limbs(a.data(), a.size(), b.data(), b.size());
}

// r = a + b; r may be either operand.
void mag_add(const calc_limbs& a, const calc_limbs& b, calc_limbs& r) {
    const calc_limbs& longer = a.size() >= b.size() ? a : b;
    const calc_limbs& shorter = a.size() >= b.size() ? b : a;
    const std::size_t n = longer.size(), m = shorter.size();
    // The sum is built apart from r, because r may be a or b. The extra limb takes a last carry
    // and is trimmed off when it is zero.
    calc_limbs out(n + 1);
    std::uint32_t carry = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t s = longer[i] + carry + (i < m ? shorter[i] : 0);
        carry = s >= BASE;
        out[i] = carry ? s - BASE : s;
    }
    out[n] = carry;
    trim(out);
    r = std::move(out);
}

// a -= b in place, where a >= b.
void mag_sub_in_place(calc_limbs& a, const std::uint32_t* b, std::size_t nb) {
    std::uint32_t borrow = 0;
    // Stops as soon as b is used up and nothing is borrowed, so a small b costs little on a long
    // a. If a were below b, the last borrow would be lost and the result wrong. Limbs {0, 1} minus
    // {1} borrow once and give {999999999, 0}, trimmed to one limb.
    for (std::size_t i = 0; i < a.size() && (i < nb || borrow); ++i) {
        std::uint32_t sub = (i < nb ? b[i] : 0) + borrow;
        borrow = a[i] < sub;
        a[i] = borrow ? a[i] + BASE - sub : a[i] - sub;
    }
    trim(a);
}

// a += b in place.
void mag_add_in_place(calc_limbs& a, const std::uint32_t* b, std::size_t nb, std::size_t offset) {
    // The offset counts limbs, so b is added as b * BASE^offset. With an empty b this can leave
    // zero limbs on top, so callers trim afterwards.
    if (a.size() < offset + nb)
        a.resize(offset + nb, 0);
    std::uint32_t carry = 0;
    std::size_t i = 0;
    // Goes on past the end of b while a carry is left, growing a when the carry runs off its top.
    for (; i < nb || carry; ++i) {
        if (offset + i == a.size())
            a.push_back(0);
        std::uint32_t s = a[offset + i] + carry + (i < nb ? b[i] : 0);
        carry = s >= BASE;
        a[offset + i] = carry ? s - BASE : s;
    }
}

// Multiplies the n limbs at p by m in place and returns the carry out.
std::uint32_t mul_small_span(std::uint32_t* p, std::size_t n, std::uint32_t m) {
    // The carry stays below m, so it fits the 32 bits returned. The caller has to store it as a
    // new top limb or know that it is zero.
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t t = std::uint64_t{p[i]} * m + carry;
        p[i] = static_cast<std::uint32_t>(t % BASE);
        carry = t / BASE;
    }
    return static_cast<std::uint32_t>(carry);
}

// Divides a in place by d, which must not be zero, and returns the remainder. It runs from the top
// limb down; as rest is below d, each partial quotient is below BASE. Limbs {0, 1} by 2 leave rest
// 1 at the top, then 1000000000 / 2 = 500000000.
std::uint32_t div_small(calc_limbs& a, std::uint32_t d) {
    std::uint64_t rest = 0;
    for (std::size_t i = a.size(); i-- > 0;) {
        std::uint64_t t = rest * BASE + a[i];
        a[i] = static_cast<std::uint32_t>(t / d);
        rest = t % d;
    }
    trim(a);
    return static_cast<std::uint32_t>(rest);
}

// Adds one shifted row for each limb of b. The result is overwritten from the start, so r must not
// be the storage of a or b; mag_mul passes a fresh vector for this reason.
bool schoolbook_product(const std::uint32_t* a, std::size_t na, const std::uint32_t* b,
                        std::size_t nb, calc_limbs& r) {
    r.assign(na + nb, 0);
    for (std::size_t i = 0; i < nb; ++i) {
        const std::uint64_t digit = b[i];
        if (digit != 0) {
            std::uint64_t carry = 0;
            std::uint32_t* row = r.data() + i;
            for (std::size_t j = 0; j < na; ++j) {
                std::uint64_t t = a[j] * digit + row[j] + carry;
                row[j] = static_cast<std::uint32_t>(t % BASE);
                carry = t / BASE;
            }
            // No earlier row has reached this limb, so the carry is stored rather than added.
            row[na] = static_cast<std::uint32_t>(carry);
        }
        // The flag is checked once in 64 rows to keep the check out of the inner loop.
        if ((i & 63) == 63 && interrupted())
            return false;
    }
    trim(r);
    return true;
}

// Declared ahead because product and karatsuba_product call each other.
bool product(const std::uint32_t* a, std::size_t na, const std::uint32_t* b, std::size_t nb,
             calc_limbs& r);

// Karatsuba: with a = a1 B^m + a0 and b = b1 B^m + b0, the middle term is
// (a1 + a0)(b1 + b0) - a1 b1 - a0 b0.
bool karatsuba_product(const std::uint32_t* a, std::size_t na, const std::uint32_t* b,
                       std::size_t nb, calc_limbs& r) {
    // Both operands are cut at the same limb, half of the longer one rounded up: 100 and 60 limbs
    // are cut at 50.
    const std::size_t m = (std::max(na, nb) + 1) / 2;
    // Clamping the bounds lets an operand shorter than the cut yield an empty high half, which
    // product turns into zero at once. Trimming matters because the low half may end in zero
    // limbs.
    auto part = [](const std::uint32_t* p, std::size_t n, std::size_t from, std::size_t to) {
        calc_limbs out(p + std::min(from, n), p + std::min(to, n));
        trim(out);
        return out;
    };
    calc_limbs a0 = part(a, na, 0, m), a1 = part(a, na, m, na);
    calc_limbs b0 = part(b, nb, 0, m), b1 = part(b, nb, m, nb);
    calc_limbs low, high, middle, sum_a, sum_b;
    if (!product(a0.data(), a0.size(), b0.data(), b0.size(), low) ||
        !product(a1.data(), a1.size(), b1.data(), b1.size(), high))
        return false;
    mag_add(a0, a1, sum_a);
    mag_add(b0, b1, sum_b);
    if (!product(sum_a.data(), sum_a.size(), sum_b.data(), sum_b.size(), middle))
        return false;
    // Neither subtraction can go below zero: the middle product contains both low and high as
    // summands.
    mag_sub_in_place(middle, low.data(), low.size());
    mag_sub_in_place(middle, high.data(), high.size());
    // low is given up only here, after the middle term has been reduced by it.
    r = std::move(low);
    mag_add_in_place(r, middle.data(), middle.size(), m);
    mag_add_in_place(r, high.data(), high.size(), 2 * m);
    trim(r);
    return true;
}

bool product(const std::uint32_t* a, std::size_t na, const std::uint32_t* b, std::size_t nb,
             calc_limbs& r) {
    if (na == 0 || nb == 0) {
        r.clear();
        return true;
    }
    // Both operands must be long for the split to be used. The halves and their sums are shorter
    // than the longer operand, so the recursion ends in schoolbook_product.
    if (na > KARATSUBA_LIMBS && nb > KARATSUBA_LIMBS)
        return karatsuba_product(a, na, b, nb, r);
    return schoolbook_product(a, na, b, nb, r);
}

// r = a * b; r may be either operand.
bool mag_mul(const calc_limbs& a, const calc_limbs& b, calc_limbs& r) {
    // A separate result lets mag_power square a number into itself.
    calc_limbs out;
    if (!product(a.data(), a.size(), b.data(), b.size(), out))
        return false;
    r = std::move(out);
    return true;
}

// Long division (b not zero); quotient and remainder are optional and must
// not be the operands.
bool mag_divmod(const calc_limbs& a, const calc_limbs& b, calc_limbs* quotient,
                calc_limbs* remainder) {
    // Beyond saving work, this guarantees that a has at least as many limbs as b, so the unsigned
    // a.size() - n below cannot wrap.
    if (mag_compare(a, b) < 0) {
        if (remainder)
            *remainder = a;
        if (quotient)
            quotient->clear();
        return true;
    }
    const std::size_t n = b.size();
    // The general path reads the divisor's second limb from the top, so a single limb has to be
    // handled here.
    if (n == 1) {
        calc_limbs q = a;
        const std::uint32_t rest = div_small(q, b[0]);
        if (remainder)
            *remainder = rest ? calc_limbs{rest} : calc_limbs{};
        if (quotient)
            *quotient = std::move(q);
        return true;
    }
    // Normalised so that the divisor's top limb is at least BASE / 2, which
    // makes the estimate from the top two limbs at most two too large.
    const std::uint32_t d = BASE / (b.back() + 1);
    // Both operands are scaled by d, which leaves the quotient as it is and multiplies the
    // remainder by d.
    calc_limbs u = a;
    // The carry is appended even when it is zero, because the first round reads u[j + n] one limb
    // above a's own top.
    u.push_back(mul_small_span(u.data(), a.size(), d));
    calc_limbs v = b;
    // The carry can be ignored: d * (top limb + 1) is at most BASE, so the scaled divisor still
    // has n limbs. A top limb of 3 gives d = 250000000 and a new top limb of at least 750000000.
    mul_small_span(v.data(), n, d);
    const std::size_t m = a.size() - n;
    calc_limbs q(m + 1, 0);
    const std::uint64_t top = v[n - 1], next = v[n - 2];
    for (std::size_t j = m + 1; j-- > 0;) {
        const std::uint64_t numerator = std::uint64_t{u[j + n]} * BASE + u[j + n - 1];
        std::uint64_t qhat = numerator / top, rhat = numerator % top;
        // Lowers the estimate while the divisor's second limb shows it to be too large. The first
        // test keeps qhat below BASE before the product is formed.
        while (qhat >= BASE || qhat * next > rhat * BASE + u[j + n - 2]) {
            --qhat;
            rhat += top;
            // Once rhat reaches BASE the condition cannot hold any more, and rhat * BASE might not
            // fit 64 bits.
            if (rhat >= BASE)
                break;
        }
        // Subtracts qhat * v from the current window of u in one pass, with the carry of the
        // product and the borrow of the difference kept apart.
        std::uint64_t carry = 0;
        std::int64_t borrow = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t p = qhat * v[i] + carry;
            carry = p / BASE;
            std::int64_t t = std::int64_t{u[i + j]} - static_cast<std::int64_t>(p % BASE) + borrow;
            borrow = t < 0 ? -1 : 0;
            u[i + j] = static_cast<std::uint32_t>(t < 0 ? t + BASE : t);
        }
        const std::int64_t t = std::int64_t{u[j + n]} - static_cast<std::int64_t>(carry) + borrow;
        // A negative top means that qhat was still one too large. One v is added back, and its
        // carry c cancels the borrow in the top limb.
        if (t < 0) {
            --qhat;
            std::uint32_t c = 0;
            for (std::size_t i = 0; i < n; ++i) {
                std::uint32_t s = u[i + j] + v[i] + c;
                c = s >= BASE;
                u[i + j] = c ? s - BASE : s;
            }
            u[j + n] = static_cast<std::uint32_t>((t + BASE + c) % BASE);
        } else {
            u[j + n] = static_cast<std::uint32_t>(t);
        }
        q[j] = static_cast<std::uint32_t>(qhat);
        if ((j & 15) == 0 && interrupted())
            return false;
    }
    // What is left in the low n limbs is the remainder times d, so dividing by d comes out exact.
    if (remainder) {
        u.resize(n);
        trim(u);
        div_small(u, d);
        *remainder = std::move(u);
    }
    if (quotient) {
        trim(q);
        *quotient = std::move(q);
    }
    return true;
}

// a * 10^digits.
void mag_shift_up(calc_limbs& a, std::size_t digits) {
    // A zero must stay without limbs; inserting below it would create a number made of zero limbs.
    if (a.empty() || digits == 0)
        return;
    const std::size_t limbs = digits / LIMB_DIGITS;
    // The part below nine digits is multiplied in first, while there are no low zero limbs to run
    // over. Shifting {5} by 11 digits gives {500}, then {0, 500}, which is 5 * 10^11.
    if (const unsigned rest = digits % LIMB_DIGITS) {
        const std::uint32_t carry = mul_small_span(a.data(), a.size(), POWERS_OF_TEN[rest]);
        if (carry)
            a.push_back(carry);
    }
    if (limbs)
        a.insert(a.begin(), limbs, 0);
}

// a / 10^digits, truncated.
void mag_shift_down(calc_limbs& a, std::size_t digits) {
    const std::size_t limbs = digits / LIMB_DIGITS;
    // Also covers an empty a, and all shifts that drop every limb.
    if (limbs >= a.size()) {
        a.clear();
        return;
    }
    a.erase(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(limbs));
    if (const unsigned rest = digits % LIMB_DIGITS)
        div_small(a, POWERS_OF_TEN[rest]);
}

// Lower limbs count for nine digits each and the top one for its own length: {0, 500} has 9 + 3 =
// 12.
std::size_t digit_count(const calc_limbs& a) {
    if (a.empty())
        return 0;
    std::size_t count = (a.size() - 1) * LIMB_DIGITS;
    for (std::uint32_t top = a.back(); top; top /= 10)
        ++count;
    return count;
}

// The mantissa of n as if it had the given (larger or equal) scale.
calc_limbs aligned(const calc_number& n, std::size_t scale) {
    // The difference of scales is unsigned, so a smaller scale than n's own would wrap.
    calc_limbs out = n.limbs;
    mag_shift_up(out, scale - n.scale);
    return out;
}

// Sets the sign last, when it is known whether the result is zero, so that no negative zero
// arises. number_compare depends on this when it decides by sign alone.
void finish(calc_number& n, bool negative) {
    trim(n.limbs);
    n.negative = negative && !n.limbs.empty();
}

// |a| + |b| or |a| - |b| with the sign given to a, for add and sub. Only an
// operand with the smaller scale is copied to align it.
void add_signed(const calc_number& a, const calc_number& b, bool b_negative, calc_number& c) {
    const std::size_t scale = std::max(a.scale, b.scale);
    calc_limbs x_aligned, y_aligned;
    const calc_limbs* x = &a.limbs;
    const calc_limbs* y = &b.limbs;
    if (a.scale < scale) {
        x_aligned = aligned(a, scale);
        x = &x_aligned;
    }
    if (b.scale < scale) {
        y_aligned = aligned(b, scale);
        y = &y_aligned;
    }
    calc_number out;
    out.scale = scale;
    // Equal signs add the magnitudes; otherwise the smaller is taken from the larger, whose sign
    // wins. For 1.5 - 2.25 the mantissas are 150 and 225 at scale 2, the difference is 75 and the
    // sign is b's turned one: -.75.
    if (a.negative == b_negative) {
        mag_add(*x, *y, out.limbs);
        finish(out, a.negative);
    } else if (mag_compare(*x, *y) >= 0) {
        out.limbs = *x;
        mag_sub_in_place(out.limbs, y->data(), y->size());
        finish(out, a.negative);
    } else {
        out.limbs = *y;
        mag_sub_in_place(out.limbs, x->data(), x->size());
        finish(out, b_negative);
    }
    c = std::move(out);
}

// The exact integer power of a mantissa by squaring and multiplying.
bool mag_power(const calc_limbs& base, std::uint64_t exponent, calc_limbs& r) {
    calc_limbs result{1}, square = base;
    while (true) {
        // Each set bit of the exponent multiplies in the current square: 5 is binary 101, so the
        // result is base * base^4. An exponent of 0 gives 1.
        if (exponent & 1) {
            if (!mag_mul(result, square, result))
                return false;
        }
        exponent >>= 1;
        // Leaving before the next squaring avoids the largest product, which nothing would use.
        if (exponent == 0)
            break;
        if (!mag_mul(square, square, square))
            return false;
    }
    r = std::move(result);
    return true;
}

// The largest x with x * x <= n, by Newton's iteration from above.
bool mag_isqrt(const calc_limbs& n, calc_limbs& r) {
    // Zero has to leave here: from x = 1 the iteration would step to 0 and then divide by it.
    if (n.empty()) {
        r.clear();
        return true;
    }
    calc_limbs x{1};
    // Ten to half the digit count, rounded up, is above the root, as the iteration needs: 999 has
    // three digits and starts at 100.
    mag_shift_up(x, (digit_count(n) + 1) / 2);
    while (true) {
        calc_limbs q;
        if (!mag_divmod(n, x, &q, nullptr))
            return false;
        mag_add(q, x, q);
        div_small(q, 2);
        // From above, the steps fall until the floor of the root is reached, and the first one
        // that does not fall ends the loop. For 10 they run 10, 5, 3, and then 3 again.
        if (mag_compare(q, x) >= 0)
            break;
        x = std::move(q);
    }
    r = std::move(x);
    return true;
}

} // namespace

const char* number_status_text(number_status status) {
    switch (status) {
    case number_status::divide_by_zero: return "divide by zero";
    case number_status::not_integer: return "not an integer";
    case number_status::negative: return "negative number";
    case number_status::overflow: return "overflow";
    case number_status::too_long: return "number too long: must be [1,4294967294]";
    // Neither has a message, so callers must sort out interrupted before they print the text.
    case number_status::ok:
    case number_status::interrupted: break;
    }
    return nullptr;
}

void number_set_zero(calc_number& n, std::size_t scale) {
    n.limbs.clear();
    n.scale = scale;
    n.negative = false;
}

void number_set_one(calc_number& n) {
    n.limbs.assign(1, 1);
    n.scale = 0;
    n.negative = false;
}

// Splits value into limbs from the lowest: 1234567890123 becomes {567890123, 1234}, and 0 leaves
// no limbs.
void number_from_ulong(calc_number& n, std::uint64_t value) {
    number_set_zero(n, 0);
    for (; value; value /= BASE)
        n.limbs.push_back(static_cast<std::uint32_t>(value % BASE));
}

number_status number_to_ulong(const calc_number& n, std::uint64_t& value) {
    // Tested before the fraction is dropped, so -0.5 is refused too.
    if (n.negative)
        return number_status::negative;
    calc_limbs integer = n.limbs;
    mag_shift_down(integer, n.scale);
    std::uint64_t out = 0;
    for (std::size_t i = integer.size(); i-- > 0;) {
        // Tested before multiplying, so out itself cannot wrap. On failure value is left
        // untouched.
        if (out > (UINT64_MAX - integer[i]) / BASE)
            return number_status::overflow;
        out = out * BASE + integer[i];
    }
    value = out;
    return number_status::ok;
}

int number_compare(const calc_number& a, const calc_number& b) {
    if (&a == &b)
        return 0;
    // Enough to decide, since a zero has no minus sign.
    if (a.negative != b.negative)
        return a.negative ? -1 : 1;
    const std::size_t scale = std::max(a.scale, b.scale);
    int magnitude;
    if (a.scale == b.scale)
        magnitude = mag_compare(a.limbs, b.limbs);
    else
        magnitude = mag_compare(aligned(a, scale), aligned(b, scale));
    // Of two negative numbers the one with the larger magnitude is the smaller.
    return a.negative ? -magnitude : magnitude;
}

void number_truncate(calc_number& n, std::size_t places) {
    // Without the limit the unsigned scale would wrap below zero.
    places = std::min(places, n.scale);
    mag_shift_down(n.limbs, places);
    n.scale -= places;
    // The digits dropped may have been the last nonzero ones: -0.4 cut to no places becomes a
    // plain zero.
    finish(n, n.negative);
}

void number_extend(calc_number& n, std::size_t places) {
    // A zero keeps its empty mantissa, but its scale still grows.
    mag_shift_up(n.limbs, places);
    n.scale += places;
}

void number_rescale(calc_number& n, std::size_t scale) {
    if (n.scale > scale)
        number_truncate(n, n.scale - scale);
    else
        number_extend(n, scale - n.scale);
}

std::string number_mantissa_text(const calc_number& n) {
    std::string text;
    if (n.limbs.empty())
        return text;
    // The top limb is written without leading zeros and the others are filled to nine digits: {5,
    // 12} gives 12000000005.
    text = std::to_string(n.limbs.back());
    char limb[LIMB_DIGITS + 1];
    for (std::size_t i = n.limbs.size() - 1; i-- > 0;) {
        std::uint32_t v = n.limbs[i];
        for (unsigned k = LIMB_DIGITS; k-- > 0; v /= 10)
            limb[k] = static_cast<char>('0' + v % 10);
        text.append(limb, LIMB_DIGITS);
    }
    return text;
}

std::size_t number_digit_count(const calc_number& n) {
    return digit_count(n.limbs);
}

bool number_has_fraction(const calc_number& n) {
    if (n.scale == 0 || n.limbs.empty())
        return false;
    // These limbs lie wholly after the point; the next one may hold digits from both sides of it.
    // With scale 11, one limb is checked whole and then the low two digits of the second.
    const std::size_t whole = n.scale / LIMB_DIGITS;
    for (std::size_t i = 0; i < whole && i < n.limbs.size(); ++i) {
        if (n.limbs[i])
            return true;
    }
    const unsigned rest = n.scale % LIMB_DIGITS;
    return rest && whole < n.limbs.size() && n.limbs[whole] % POWERS_OF_TEN[rest] != 0;
}

void number_split_point(const calc_number& n, calc_number& integer, calc_number& fraction) {
    // The fraction is what remains after the integer part is shifted back and subtracted: 1275 at
    // scale 2 gives 12, then 1200, then 75. The sign of n is ignored, which print_in_base uses
    // after the minus has been written.
    calc_limbs whole = n.limbs;
    mag_shift_down(whole, n.scale);
    calc_limbs back = whole;
    mag_shift_up(back, n.scale);
    calc_limbs rest = n.limbs;
    mag_sub_in_place(rest, back.data(), back.size());
    fraction.limbs = std::move(rest);
    fraction.scale = n.scale;
    fraction.negative = false;
    integer.limbs = std::move(whole);
    integer.scale = 0;
    integer.negative = false;
}

number_status number_add(const calc_number& a, const calc_number& b, calc_number& c, std::size_t) {
    add_signed(a, b, b.negative, c);
    return number_status::ok;
}

number_status number_sub(const calc_number& a, const calc_number& b, calc_number& c, std::size_t) {
    // Subtraction is addition with b's sign turned over; a zero b is passed on as positive.
    add_signed(a, b, !b.negative && !number_is_zero(b), c);
    return number_status::ok;
}

number_status number_mul(const calc_number& a, const calc_number& b, calc_number& c,
                         std::size_t scale) {
    const std::size_t full = a.scale + b.scale;
    // The product is computed exactly and cut afterwards. For 1.25 * 1.5 at scale 0, full is 3 and
    // wanted is 2, so 1.875 becomes 1.87.
    const std::size_t wanted = std::min(full, std::max({scale, a.scale, b.scale}));
    calc_number out;
    if (!mag_mul(a.limbs, b.limbs, out.limbs))
        return number_status::interrupted;
    out.scale = full;
    finish(out, a.negative != b.negative);
    number_truncate(out, full - wanted);
    c = std::move(out);
    return number_status::ok;
}

number_status number_div(const calc_number& a, const calc_number& b, calc_number& c,
                         std::size_t scale) {
    if (number_is_zero(b))
        return number_status::divide_by_zero;
    // a / b * 10^scale = A * 10^(scale + b.scale - a.scale) / B, truncated.
    calc_limbs numerator = a.limbs, denominator = b.limbs;
    const std::size_t up = scale + b.scale;
    // The shift goes to whichever side keeps it from being negative. 1 / 3 at scale 2 divides 100
    // by 3 and gives .33; 1.2345 / 5 at scale 1 divides 12345 by 5000 and gives .2.
    if (up >= a.scale)
        mag_shift_up(numerator, up - a.scale);
    else
        mag_shift_up(denominator, a.scale - up);
    calc_number out;
    if (!mag_divmod(numerator, denominator, &out.limbs, nullptr))
        return number_status::interrupted;
    out.scale = scale;
    finish(out, a.negative != b.negative);
    c = std::move(out);
    return number_status::ok;
}

number_status number_divmod(const calc_number& a, const calc_number& b, calc_number& quotient,
                            calc_number& remainder, std::size_t scale) {
    if (number_is_zero(b))
        return number_status::divide_by_zero;
    const std::size_t remainder_scale = std::max(scale + b.scale, a.scale);
    if (number_is_zero(a)) {
        number_set_zero(quotient, scale);
        number_set_zero(remainder, remainder_scale);
        return number_status::ok;
    }
    // Results are collected in locals, because quotient or remainder may be the same record as a
    // or b, which are still read below.
    calc_number q, product_qb, rest;
    number_status status = number_div(a, b, q, scale);
    if (status != number_status::ok)
        return status;
    // Nothing is cut off in either case: the product has scale + b.scale places at most, and
    // remainder_scale is no smaller.
    status = number_mul(q, b, product_qb, scale ? remainder_scale : 0);
    if (status != number_status::ok)
        return status;
    // The truncated quotient gives the remainder the sign of a: -7 by 2 at scale 0 has quotient -3
    // and remainder -1. 7.5 by 2 leaves 1.5. number_sub cannot fail, so its status is not looked
    // at.
    number_sub(a, product_qb, rest, 0);
    const bool negative = rest.negative;
    number_rescale(rest, remainder_scale);
    finish(rest, negative);
    quotient = std::move(q);
    remainder = std::move(rest);
    return number_status::ok;
}

number_status number_mod(const calc_number& a, const calc_number& b, calc_number& c,
                         std::size_t scale) {
    calc_number quotient;
    return number_divmod(a, b, quotient, c, scale);
}

number_status number_pow(const calc_number& a, const calc_number& b, calc_number& c,
                         std::size_t scale) {
    if (number_has_fraction(b))
        return number_status::not_integer;
    // Tested before the zero base, so 0 ^ 0 is 1.
    if (number_is_zero(b)) {
        number_set_one(c);
        return number_status::ok;
    }
    if (number_is_zero(a)) {
        // Zero to a negative power is a division by zero like any other.
        if (b.negative)
            return number_status::divide_by_zero;
        number_set_zero(c, scale);
        return number_status::ok;
    }
    // number_to_ulong refuses negative numbers, so it gets a copy without the sign.
    calc_number magnitude = b;
    magnitude.negative = false;
    std::uint64_t exponent;
    if (number_to_ulong(magnitude, exponent) != number_status::ok)
        return number_status::overflow;
    calc_number out;
    std::size_t wanted = scale;
    if (!b.negative) {
        // Formed in 128 bits, as the product of two 64-bit values may not fit 64. For 1.5 ^ 2 at
        // scale 0, full is 2 and wanted is 1, so 2.25 is cut to 2.2.
        const unsigned __int128 full = static_cast<unsigned __int128>(a.scale) * exponent;
        wanted = full < std::max(scale, a.scale) ? static_cast<std::size_t>(full)
                                                 : std::max(scale, a.scale);
    }
    // An upper bound on the length of the result, checked before any multiplying is done.
    if (static_cast<unsigned __int128>(number_digit_count(a)) * exponent > MAX_DIGITS)
        return number_status::too_long;
    if (!mag_power(a.limbs, exponent, out.limbs))
        return number_status::interrupted;
    out.scale = a.scale * static_cast<std::size_t>(exponent);
    finish(out, a.negative && (exponent & 1));
    if (b.negative) {
        calc_number one;
        number_set_one(one);
        // The exact power is inverted once: 2 ^ -2 at scale 2 is 100 / 4, or .25. Here out is both
        // operand and result, which number_div allows by working on copies.
        number_status status = number_div(one, out, out, scale);
        if (status != number_status::ok)
            return status;
    } else {
        number_truncate(out, out.scale - wanted);
    }
    if (number_is_zero(out))
        number_set_zero(out, wanted);
    c = std::move(out);
    return number_status::ok;
}

number_status number_sqrt(const calc_number& a, calc_number& c, std::size_t scale) {
    if (number_is_zero(a)) {
        number_set_zero(c, scale);
        return number_status::ok;
    }
    if (a.negative)
        return number_status::negative;
    const std::size_t wanted = std::max(scale, a.scale);
    // floor(sqrt(A * 10^-s) * 10^w) = isqrt(A * 10^(2w - s)).
    calc_limbs square = a.limbs;
    // wanted is at least a.scale, so the shift cannot wrap. The root of 2 at scale 3 is the
    // integer root of 2000000, 1414, read as 1.414.
    mag_shift_up(square, 2 * wanted - a.scale);
    calc_number out;
    if (!mag_isqrt(square, out.limbs))
        return number_status::interrupted;
    out.scale = wanted;
    c = std::move(out);
    return number_status::ok;
}

// The scale is left alone, so print_in_base can also use this on a fraction. An empty n works:
// there is nothing to multiply, and the addend becomes the first limb.
void number_mul_add_small(calc_number& n, std::uint32_t factor, std::uint32_t addend) {
    const std::uint32_t carry = mul_small_span(n.limbs.data(), n.limbs.size(), factor);
    if (carry)
        n.limbs.push_back(carry);
    if (addend) {
        const std::uint32_t add[1] = {addend};
        mag_add_in_place(n.limbs, add, 1, 0);
    }
    trim(n.limbs);
}

std::uint32_t number_div_small(calc_number& n, std::uint32_t divisor) {
    const std::uint32_t rest = div_small(n.limbs, divisor);
    // The quotient may have become zero, and then must lose its sign.
    finish(n, n.negative);
    return rest;
}
