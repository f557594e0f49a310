// factor: print the prime factors of numbers.
//
// Small factors are found by trial division; what remains after that is
// tested for primality (Miller-Rabin with bases that decide every 64-bit
// number) and split with Pollard's rho, so that a large prime costs no more
// than a small one.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/io/io.h"
#include "lib/io/line_reader.h"
#include "lib/text/numbers.h"
#include "lib/text/strings.h"

KORVANE_COMMAND("factor", factor_entry, usr_bin, drop,
                "[NUMBER]...\n"
                "\n"
                "Print prime factors; without NUMBERs, of the words of standard input");

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

// Trial division covers every factor below this; a rest below its square
// is therefore prime.
constexpr u64 TRIAL_LIMIT = 1 << 12;

u64 multiply_mod(u64 a, u64 b, u64 modulus) {
    return static_cast<u64>(static_cast<u128>(a) * b % modulus);
}

u64 power_mod(u64 base, u64 exponent, u64 modulus) {
    u64 result = 1;
    base %= modulus;
    for (; exponent; exponent >>= 1) {
        if (exponent & 1)
            result = multiply_mod(result, base, modulus);
        base = multiply_mod(base, base, modulus);
    }
    return result;
}

// For an odd number above TRIAL_LIMIT; these twelve bases decide every
// number below 2^64.
bool is_prime(u64 n) {
    constexpr u64 BASES[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
    u64 odd = n - 1;
    unsigned twos = 0;
    while ((odd & 1) == 0) {
        odd >>= 1;
        ++twos;
    }
    for (const u64 base : BASES) {
        u64 x = power_mod(base, odd, n);
        if (x == 1 || x == n - 1)
            continue;
        bool composite = true;
        for (unsigned i = 1; i < twos && composite; ++i) {
            x = multiply_mod(x, x, n);
            composite = x != n - 1;
        }
        if (composite)
            return false;
    }
    return true;
}

u64 greatest_common_divisor(u64 a, u64 b) {
    while (b) {
        a %= b;
        std::swap(a, b);
    }
    return a;
}

// A proper divisor of the odd composite n (Brent's form of Pollard's rho).
u64 find_divisor(u64 n) {
    for (u64 increment = 1;; ++increment) {
        auto step = [&](u64 x) { return (multiply_mod(x, x, n) + increment) % n; };
        u64 slow = 2, fast = 2, divisor = 1;
        while (divisor == 1) {
            slow = step(slow);
            fast = step(step(fast));
            divisor = greatest_common_divisor(slow > fast ? slow - fast : fast - slow, n);
        }
        if (divisor != n)
            return divisor;
    }
}

// The prime factors of n, which has no factor below TRIAL_LIMIT.
void split_large(u64 n, std::vector<u64>& factors) {
    if (n == 1)
        return;
    if (n / TRIAL_LIMIT < TRIAL_LIMIT || is_prime(n)) {
        factors.push_back(n);
        return;
    }
    const u64 divisor = find_divisor(n);
    split_large(divisor, factors);
    split_large(n / divisor, factors);
}

void print_factors(u64 n) {
    std::vector<u64> factors;
    u64 rest = n;
    if (rest > 3) {
        for (u64 candidate = 2; candidate < TRIAL_LIMIT && candidate * candidate <= rest;
             candidate += candidate == 2 ? 1 : 2) {
            while (rest % candidate == 0) {
                factors.push_back(candidate);
                rest /= candidate;
            }
        }
        if (rest > 1 && rest < TRIAL_LIMIT * TRIAL_LIMIT)
            factors.push_back(rest);
        else
            split_large(rest, factors);
    } else if (rest > 1) {
        factors.push_back(rest);
    }
    std::sort(factors.begin(), factors.end());
    const unsigned long long shown = n;
    std::printf("%llu:", shown);
    for (const u64 factor : factors)
        std::printf(" %llu", static_cast<unsigned long long>(factor));
    std::putchar('\n');
}

void factor_word(const char* word) {
    const char* text = skip_blanks(word);
    if (*text == '+')
        ++text;
    const u64 n = text_to_u64_checked(text, nullptr, 10);
    if (errno)
        show_usage_and_exit();
    print_factors(n);
}

// Every blank-separated word of every line is a number.
bool factor_standard_input() {
    line_reader input(STDIN_FILENO, STANDARD_INPUT_LABEL);
    std::string word;
    while (auto line = input.next()) {
        std::string_view rest = *line;
        for (;;) {
            std::size_t start = 0;
            while (start < rest.size() && is_blank_char(rest[start]))
                ++start;
            if (start == rest.size())
                break;
            std::size_t end = start;
            while (end < rest.size() && !is_blank_char(rest[end]))
                ++end;
            word.assign(rest.substr(start, end - start));
            factor_word(word.c_str());
            rest.remove_prefix(end);
        }
    }
    return input.finish();
}

} // namespace

int factor_entry(int, char** argv) {
    if (!argv[1])
        return factor_standard_input() ? EXIT_SUCCESS : EXIT_FAILURE;
    for (char** operand = argv + 1; *operand; ++operand)
        factor_word(*operand);
    return EXIT_SUCCESS;
}
