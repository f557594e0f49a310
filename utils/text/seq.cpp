// seq: print a sequence of numbers.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"

// Prints FIRST, FIRST + INC and so on up to LAST. Since an operand may be negative, seq_entry
// first finds where the operands begin, hides them from the option parser by cutting argv there,
// and puts the pointer back afterwards. read_range then turns one to three operands into values
// and a print format, and the loop runs until passed_last ends it.
KORVANE_COMMAND("seq", seq_entry, usr_bin, drop,
                "[-w] [-s SEP] [FIRST [INC]] LAST\n"
                "\n"
                "Print numbers from FIRST to LAST, in steps of INC.\n"
                "FIRST, INC default to 1.\n"
                "\n"
                "\t-w\tPad to last with leading zeros\n"
                "\t-s SEP\tString separator");

namespace {

constexpr const char* SEQ_OPTIONS = "+ws:";

enum : unsigned {
    OPT_EQUAL_WIDTH = option_bit(SEQ_OPTIONS, 'w'),
    OPT_SEPARATOR = option_bit(SEQ_OPTIONS, 's')
};

constexpr int MAX_OPERANDS = 3;

struct seq_range {
    double first = 1;
    double increment = 1;
    double last = 1;
    int width = 0;
    int precision = 0;
};

// Where the operands begin: the first argument that is no option, or a
// negative number such as "-2", which the option parser would take for a
// letter. The argument of -s is skipped, whatever it looks like.
int first_operand_index(char** argv) {
    int i = 1;
    while (argv[i] && argv[i][0] == '-' && argv[i][1] != '\0') {
        const char* arg = argv[i];
        // The index is that of "--" itself; seq_entry steps over it after parsing.
        if (std::strcmp(arg, "--") == 0)
            return i;
        if ((arg[1] >= '0' && arg[1] <= '9') || arg[1] == '.')
            return i;
        // An s that ends its argument takes the next one as separator: in "-ws : 5" the ":" is
        // passed over and the result is 3. In "-s:" the separator is attached, so nothing more is
        // skipped.
        const char* separator = std::strchr(arg + 1, 's');
        ++i;
        if (separator && separator[1] == '\0' && argv[i])
            ++i;
    }
    return i;
}

// The number's text must be read whole by strtod; else the usage is shown.
double read_number_or_usage(const char* text) {
    char* end = nullptr;
    // strtod does not reset errno on success, so an old ERANGE would condemn a good number.
    errno = 0;
    const double value = std::strtod(text, &end);
    if (errno == ERANGE || end == text || *end != '\0')
        show_usage_and_exit();
    return value;
}

// A minus sign counts as well: "-10.5" gives 3.
int integer_part_length(const char* text) {
    const char* dot = std::strchr(text, '.');
    return dot ? static_cast<int>(dot - text) : static_cast<int>(std::strlen(text));
}

// The dot is counted too: "0.25" gives 3, "5." gives 1 and "5" gives 0.
int fraction_length(const char* text) {
    const char* dot = std::strchr(text, '.');
    return dot ? static_cast<int>(std::strlen(dot)) : 0;
}

// LAST can widen the integer part but has no say in the precision. With -w and 0.5 0.25 10, the
// integer width is 2 and the fraction 3, so the precision is 2, the width 5, and the first number
// prints as 00.50.
seq_range read_range(char** operands, int count, bool equal_width) {
    seq_range range;
    range.last = read_number_or_usage(operands[count - 1]);
    if (count >= 2)
        range.first = read_number_or_usage(operands[0]);
    if (count == 3)
        range.increment = read_number_or_usage(operands[1]);

    int integer_width = 0;
    for (int i = 0; i < count; ++i)
        integer_width = std::max(integer_width, integer_part_length(operands[i]));
    int fraction = 0;
    for (int i = 0; i < count - 1; ++i)
        fraction = std::max(fraction, fraction_length(operands[i]));
    range.precision = fraction > 0 ? fraction - 1 : 0;
    if (equal_width)
        range.width = integer_width + (range.precision > 0 ? fraction : 0);
    return range;
}

int report_lost_output() {
    report_errno_text("standard output");
    std::clearerr(stdout);
    return EXIT_FAILURE;
}

// An increment of 0 counts as upward: FIRST above LAST prints nothing, otherwise the same number
// repeats until output fails.
bool passed_last(const seq_range& range, double value) {
    return range.increment >= 0 ? value > range.last : value < range.last;
}

} // namespace

int seq_entry(int, char** argv) {
    const int operands_at = first_operand_index(argv);
    char* const cut = argv[operands_at];
    argv[operands_at] = nullptr;
    const char* separator = "\n";
    const unsigned options = parse_options(argv, SEQ_OPTIONS, &separator);
    argv[operands_at] = cut;
    int start = optind;
    if (start == operands_at && argv[start] && std::strcmp(argv[start], "--") == 0)
        ++start;
    if (start < operands_at)
        show_usage_and_exit();

    int count = 0;
    while (argv[start + count])
        ++count;
    if (count < 1 || count > MAX_OPERANDS)
        show_usage_and_exit();

    const seq_range range = read_range(argv + start, count, options & OPT_EQUAL_WIDTH);
    const char* before = "";
    bool printed = false;
    for (unsigned long long n = 0;; ++n) {
        // Multiplying by n, not adding step by step, keeps rounding errors from piling up. For 1 2
        // 6 the values are 1, 3 and 5; then 7 is past LAST.
        const double value = range.first + static_cast<double>(n) * range.increment;
        if (passed_last(range, value))
            break;
        if (std::printf("%s%0*.*f", before, range.width, range.precision, value) < 0)
            return report_lost_output();
        // The separator goes before each number but the first, so none trails the last one.
        before = separator;
        printed = true;
    }
    if (printed)
        std::putchar('\n');
    return std::fflush(stdout) == 0 ? EXIT_SUCCESS : report_lost_output();
}
