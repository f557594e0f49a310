// Checked number parsing and number formatting.

#include "lib/numbers.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "lib/messages.h"

int text_to_nonnegative_int_or_die(const char* text) {
    if (*text < '0' || *text > '9')
        fatal_error("invalid number '%s'", text);
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*end)
        fatal_error("invalid number '%s'", text);
    if (errno == ERANGE || value > INT_MAX)
        fatal_error("number %s is not in %llu..%llu range", text, 0ULL,
                    static_cast<unsigned long long>(INT_MAX));
    return static_cast<int>(value);
}
