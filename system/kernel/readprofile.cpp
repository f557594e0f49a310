// readprofile: turn the kernel's profile of sampled program counters into
// ticks per function, with the kernel's symbol map; or reset the profile or
// set its multiplier.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/io/line_reader.h"
#include "lib/text/numbers.h"

// Reads the whole profile into memory as 32-bit words, the first being the sampling step and the
// rest one counter per step of kernel text, then walks the symbol map once beside it. A symbol's
// counters can be summed only when the address of the next one is known, so profile_pass carries
// the current symbol and a bucket cursor from one map line to the next. This needs a map sorted by
// address. Setting the multiplier or resetting only writes to the kernel and touches neither the
// counters in memory nor the map.
KORVANE_COMMAND("readprofile", readprofile_entry, usr_sbin, drop,
                "[OPTIONS]\n"
                "\n"
                "\t-m mapfile\t(Default: /boot/System.map)\n"
                "\t-p profile\t(Default: /proc/profile)\n"
                "\t-M NUM\t\tSet the profiling multiplier to NUM\n"
                "\t-i\t\tPrint only info about the sampling step\n"
                "\t-v\t\tVerbose\n"
                "\t-a\t\tPrint all symbols, even if count is 0\n"
                "\t-b\t\tPrint individual histogram-bin counts\n"
                "\t-s\t\tPrint individual counters within functions\n"
                "\t-r\t\tReset all the counters (root only)\n"
                "\t-n\t\tDisable byte order auto-detection");

namespace {

// The values of M, m and p are stored through the pointers given to parse_options in the order of
// these letters, so a change here must be matched by the call in readprofile_entry.
constexpr const char* READPROFILE_OPTIONS = "M:+m:p:nabsirv";
enum : std::uint32_t {
    OPT_MULTIPLIER = option_bit(READPROFILE_OPTIONS, 'M'),
    OPT_MAP = option_bit(READPROFILE_OPTIONS, 'm'),
    OPT_PROFILE = option_bit(READPROFILE_OPTIONS, 'p'),
    OPT_NATIVE_ORDER = option_bit(READPROFILE_OPTIONS, 'n'),
    OPT_ALL = option_bit(READPROFILE_OPTIONS, 'a'),
    OPT_BUCKETS = option_bit(READPROFILE_OPTIONS, 'b'),
    OPT_STEPS = option_bit(READPROFILE_OPTIONS, 's'),
    OPT_INFO = option_bit(READPROFILE_OPTIONS, 'i'),
    OPT_RESET = option_bit(READPROFILE_OPTIONS, 'r'),
    OPT_VERBOSE = option_bit(READPROFILE_OPTIONS, 'v'),
};

constexpr const char* KERNEL_PROFILE = "/proc/profile";
constexpr const char* DEFAULT_MAP = "/boot/System.map";
constexpr const char* TEXT_START_SYMBOL = "_stext";
// The map's lines, names and type tokens are kept in fields of these sizes
// with their NUL.
constexpr std::size_t MAP_LINE_SIZE = 128;
constexpr std::size_t NAME_SIZE = 128;
constexpr std::size_t TYPE_SIZE = 8;
constexpr std::uint32_t HALF_MASK = 0xFFFF;
constexpr unsigned HALF_BITS = 16;

struct map_symbol {
    unsigned long long address = 0;
    char type[TYPE_SIZE] = {};
    char name[NAME_SIZE] = {};
};

// words[0] is the sampling step and words[1] onwards are the counters, after any byte swap by
// read_profile. step stays 0 until the entry function copies it from there. line_number serves
// only the message about a wrong map line.
struct profile_state {
    std::uint32_t options = 0;
    const char* map_name = DEFAULT_MAP;
    std::vector<std::uint32_t> words;
    std::uint32_t step = 0;
    unsigned line_number = 0;
};

// Copies a token into a field, cut to fit.
void copy_token(char* field, std::size_t size, std::string_view token) {
    // One byte is held back for the NUL, so size must be at least 1: the type field of 8 keeps 7
    // characters.
    const std::size_t length = std::min(token.size(), size - 1);
    std::memcpy(field, token.data(), length);
    field[length] = '\0';
}

// Takes one token off the front of rest and leaves there what follows, so repeated calls yield the
// fields in order. When only blanks are left it returns an empty view, which read_symbol uses to
// detect a missing field.
std::string_view next_token(std::string_view& rest) {
    const std::size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    // npos is the largest size_t, so min turns "no blank found" into the length of the rest, and
    // the last token runs to the end of the line.
    const std::size_t end = std::min(rest.find_first_of(" \t"), rest.size());
    const std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end);
    return token;
}

// Reads the next map line into symbol: a hexadecimal address, a type and a
// name. False at the end of the map; a line without the three is fatal.
bool read_symbol(profile_state& state, line_reader& map, map_symbol& symbol) {
    const auto line = map.next();
    if (!line)
        return false;
    ++state.line_number;
    std::string_view rest = line->substr(0, MAP_LINE_SIZE - 1);
    // A copy, because the conversion needs a NUL-terminated string and a view into the line is not
    // one.
    const std::string address(next_token(rest));
    const std::string_view type = next_token(rest);
    const std::string_view name = next_token(rest);
    char* end = nullptr;
    // Cleared first so that an errno left by an earlier call is not taken for a failed conversion.
    errno = 0;
    symbol.address = address.empty() ? 0 : text_to_u64_checked(address.c_str(), &end, 16);
    if (address.empty() || (errno != 0 && errno != EINVAL) || name.empty())
        fatal_error("%s(%i): wrong map line", state.map_name, int(state.line_number));
    copy_token(symbol.type, TYPE_SIZE, type);
    copy_token(symbol.name, NAME_SIZE, name);
    return true;
}

// The length of the write tells the kernel what is meant: sizeof(int) bytes carry a new
// multiplier, while a single byte just clears the counters. With both options given, the
// multiplier is written. The path is fixed, so -p has no effect here.
void write_profile_control(std::uint32_t options, int multiplier) {
    unique_fd profile = open_path_or_die(KERNEL_PROFILE, O_WRONLY);
    if (options & OPT_MULTIPLIER)
        write_all_or_die(profile.get(), &multiplier, sizeof multiplier);
    else
        write_all_or_die(profile.get(), "", 1);
}

void read_profile(profile_state& state, const char* path) {
    std::size_t limit = INT64_MAX;
    const std::string bytes = read_file_alloc_or_die(path, &limit);
    if (bytes.size() < sizeof(std::uint32_t))
        fatal_error("'%s' holds no sampling step", path);
    // The division drops a trailing piece shorter than a word: 10 bytes give 2 words. The size
    // check above guarantees at least one, which later uses of words[0] and words.back() rely on.
    state.words.resize(bytes.size() / sizeof(std::uint32_t));
    std::memcpy(state.words.data(), bytes.data(), state.words.size() * sizeof(std::uint32_t));
    if (state.options & OPT_NATIVE_ORDER)
        return;
    // Counters are mostly small, so in the right byte order their low halves are set more often
    // than their high ones. A count of 5 is 0x00000005 as it should be, but 0x05000000 when
    // reversed.
    std::size_t high = 0, low = 0;
    for (std::size_t i = 1; i < state.words.size(); ++i) {
        high += (state.words[i] >> HALF_BITS) != 0;
        low += (state.words[i] & HALF_MASK) != 0;
    }
    // A tie, as with counters that are all 0, keeps the order as read. The step in words[0] has no
    // vote but is swapped with the rest.
    if (high > low) {
        report_error("assuming reversed byte order, use -n to force native byte order");
        for (std::uint32_t& word : state.words)
            word = __builtin_bswap32(word);
    }
}

// Finds the start of the kernel's text; returns its symbol.
map_symbol find_text_start(profile_state& state, line_reader& map) {
    map_symbol symbol;
    // The lines up to and including the start symbol are used up, so list_profile continues with
    // the symbol after it.
    while (read_symbol(state, map, symbol)) {
        if (std::strcmp(symbol.name, TEXT_START_SYMBOL) == 0 && symbol.address != 0)
            return symbol;
        // An address of 0 gives no base to measure from and ends in the same error as a missing
        // symbol.
        if (std::strcmp(symbol.name, TEXT_START_SYMBOL) == 0)
            break;
    }
    fatal_error("can't find \"%s\" in %s", TEXT_START_SYMBOL, state.map_name);
}

bool is_text_type(const char* type) {
    // The test of type[0] is needed because strchr also finds the terminating NUL, so an empty
    // type would match.
    return type[0] && !type[1] && std::strchr("tTwW", type[0]);
}

bool is_absolute_or_unknown(const char* type) {
    return type[0] && !type[1] && std::strchr("A?", type[0]);
}

// bucket starts at 1 because word 0 is the step. It only moves forward, so no counter is added to
// two symbols.
struct profile_pass {
    unsigned long long text_start = 0;
    map_symbol current;
    std::size_t bucket = 1;
    std::uint64_t total = 0;
};

// Bucket 1 lies at the text start, hence index - 1: with a step of 16 and text at 0x1000, bucket 3
// is at 0x1020. index must be at least 1.
unsigned long long bucket_address(const profile_state& state, const profile_pass& pass,
                                  std::size_t index) {
    return pass.text_start + (index - 1) * (unsigned long long)state.step;
}

// Sums the current symbol's buckets up to `address` (the next symbol's) and
// prints its line.
void finish_symbol(const profile_state& state, profile_pass& pass, unsigned long long address) {
    const std::uint32_t options = state.options;
    // An exclusive bound. With a step of 16 and the next symbol 64 bytes past the text start it is
    // 4, so the loop stops after bucket 3 and the next symbol resumes at 4.
    const unsigned long long end_bucket = (address - pass.text_start) / state.step;
    std::uint32_t ticks = 0;
    bool named = false;
    for (; pass.bucket < end_bucket; ++pass.bucket) {
        // Keeps the index inside words when the map places symbols beyond the last counter. An
        // address below the text start wraps to a huge end bucket and ends here too.
        if (pass.bucket >= state.words.size())
            fatal_error("profile address out of range. Wrong map file?");
        const std::uint32_t count = state.words[pass.bucket];
        ticks += count;
        if ((options & OPT_BUCKETS) && (count || (options & OPT_ALL))) {
            if (!named)
                std::printf("%s:\n", pass.current.name);
            named = true;
            std::printf("\t%llx\t%u\n", bucket_address(state, pass, pass.bucket), count);
        }
    }
    // Two symbols at one address give a length of 0; the test below then skips the line, even with
    // -a, and so avoids a division by zero.
    const std::uint32_t length = static_cast<std::uint32_t>(address - pass.current.address);
    if (options & OPT_BUCKETS) {
        if (ticks || (options & OPT_VERBOSE))
            std::printf("  total\t\t\t\t%u\n", ticks);
    } else if ((ticks || (options & OPT_ALL)) && length) {
        if (options & OPT_VERBOSE)
            std::printf("%016llx %-40s %6u %8.4f\n", pass.current.address, pass.current.name, ticks,
                        double(ticks) / length);
        else
            std::printf("%6u %-40s %8.4f\n", ticks, pass.current.name, double(ticks) / length);
        if (options & OPT_STEPS) {
            // The cursor has already passed this symbol's buckets, so the first one is worked out
            // again from the symbol's address.
            for (unsigned long long k = (pass.current.address - pass.text_start) / state.step + 1;
                 k < end_bucket; ++k) {
                if (k >= state.words.size())
                    fatal_error("profile address out of range. Wrong map file?");
                const unsigned long long at = bucket_address(state, pass, k);
                std::printf("\t%#llx\t%s+%#llx\t%u\n", at, pass.current.name,
                            at - pass.current.address, state.words[k]);
            }
        }
    }
    pass.total += ticks;
}

void list_profile(profile_state& state, line_reader& map) {
    profile_pass pass;
    pass.current = find_text_start(state, map);
    pass.text_start = pass.current.address;
    map_symbol symbol;
    while (read_symbol(state, map, symbol)) {
        // Such symbols are passed over only until the first tick is counted; later they end the
        // listing like any other type that is not text.
        if (pass.total == 0 && is_absolute_or_unknown(symbol.type))
            continue;
        if (!is_text_type(symbol.type))
            break;
        // The symbol just read only supplies the end of the one before it, so the last text symbol
        // gets no line of its own.
        finish_symbol(state, pass, symbol.address);
        pass.current = symbol;
    }
    // Stays 0 when no symbol followed the start, and the ratio is then set to 0 instead of
    // dividing.
    const unsigned long long span = pass.current.address - pass.text_start;
    const double ratio = span ? double(pass.total) / double(span) : 0.0;
    // The kernel puts samples from outside the profiled text into the last counter.
    std::printf("%6u *unknown*\n", state.words.back());
    if (state.options & OPT_VERBOSE)
        std::printf("%016x %-40s %6u %8.4f\n", 0u, "total", unsigned(pass.total), ratio);
    else
        std::printf("%6u %-40s %8.4f\n", unsigned(pass.total), "total", ratio);
}

} // namespace

int readprofile_entry(int, char** argv) {
    profile_state state;
    int multiplier = 0;
    const char* profile_path = KERNEL_PROFILE;
    state.options =
        parse_options(argv, READPROFILE_OPTIONS, &multiplier, &state.map_name, &profile_path);
    if (state.options & (OPT_MULTIPLIER | OPT_RESET)) {
        write_profile_control(state.options, multiplier);
        return EXIT_SUCCESS;
    }
    read_profile(state, profile_path);
    state.step = state.words[0];
    // Answered before the step is checked and the map is opened, so -i needs no map file and can
    // show a step of 0.
    if (state.options & OPT_INFO) {
        std::printf("Sampling_step: %u\n", state.step);
        return EXIT_SUCCESS;
    }
    // finish_symbol divides by the step.
    if (state.step == 0)
        fatal_error("'%s' has a sampling step of 0", profile_path);
    unique_fd map_fd = open_path_or_die(state.map_name, O_RDONLY);
    line_reader map(map_fd.get(), state.map_name);
    list_profile(state, map);
    if (!map.finish())
        fatal_exit();
    return EXIT_SUCCESS;
}
