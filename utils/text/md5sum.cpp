// md5sum, sha1sum, sha256sum, sha3sum, sha512sum: print or check message
// digests of files. The fourth character of the name chooses the digest.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/crypto/digest.h"
#include "lib/io/io.h"
#include "lib/io/line_reader.h"
#include "lib/io/unique_fd.h"

// All five commands enter through md5sum_entry, which picks the digest from the name it was called
// by and then either prints a digest for each operand or treats each operand as a list to verify.
// Both ways meet in hash_file_to_hex, which streams a file through start_digest, update_digest and
// finish_digest. These three must be called in that order with the same digest_choice, since the
// choice alone tells which member of the shared state union is live. A failed operand does not
// stop those after it unless its list cannot be opened, which is fatal.
KORVANE_COMMAND("md5sum", md5sum_entry, usr_bin, drop,
                "[-c[sw]] [-bt] [FILE]...\n"
                "\n"
                "Print or check MD5 checksums\n"
                "\n"
                "\t-c\tCheck sums against list in FILEs\n"
                "\t-s\tDon't output anything, status code shows success\n"
                "\t-w\tWarn about improperly formatted checksum lines\n"
                "\t-b -t\tAccepted, without effect");
KORVANE_COMMAND("sha1sum", md5sum_entry, usr_bin, drop,
                "[-c[sw]] [-bt] [FILE]...\n"
                "\n"
                "Print or check SHA1 checksums\n"
                "\n"
                "\t-c\tCheck sums against list in FILEs\n"
                "\t-s\tDon't output anything, status code shows success\n"
                "\t-w\tWarn about improperly formatted checksum lines\n"
                "\t-b -t\tAccepted, without effect");
KORVANE_COMMAND("sha256sum", md5sum_entry, usr_bin, drop,
                "[-c[sw]] [-bt] [FILE]...\n"
                "\n"
                "Print or check SHA256 checksums\n"
                "\n"
                "\t-c\tCheck sums against list in FILEs\n"
                "\t-s\tDon't output anything, status code shows success\n"
                "\t-w\tWarn about improperly formatted checksum lines\n"
                "\t-b -t\tAccepted, without effect");
KORVANE_COMMAND("sha512sum", md5sum_entry, usr_bin, drop,
                "[-c[sw]] [-bt] [FILE]...\n"
                "\n"
                "Print or check SHA512 checksums\n"
                "\n"
                "\t-c\tCheck sums against list in FILEs\n"
                "\t-s\tDon't output anything, status code shows success\n"
                "\t-w\tWarn about improperly formatted checksum lines\n"
                "\t-b -t\tAccepted, without effect");
KORVANE_COMMAND("sha3sum", md5sum_entry, usr_bin, drop,
                "[-c[sw]] [-bt] [-a BITS] [FILE]...\n"
                "\n"
                "Print or check SHA3 checksums\n"
                "\n"
                "\t-c\tCheck sums against list in FILEs\n"
                "\t-s\tDon't output anything, status code shows success\n"
                "\t-w\tWarn about improperly formatted checksum lines\n"
                "\t-b -t\tAccepted, without effect\n"
                "\t-a BITS\tDigest width, a multiple of 32 below 800 (224)");

namespace {

constexpr const char* SHA3SUM_OPTIONS = "^scwbta:+\0s?c:w?c";
// The other sums share the letters before -a.
constexpr const char* MD5SUM_OPTIONS = "^scwbt\0s?c:w?c";

enum : unsigned {
    OPT_SILENT = option_bit(SHA3SUM_OPTIONS, 's'),
    OPT_CHECK = option_bit(SHA3SUM_OPTIONS, 'c'),
    OPT_WARN = option_bit(SHA3SUM_OPTIONS, 'w'),
    // The bits for -b and -t are named just so that the assertion below can compare them; no code
    // path depends on them.
    OPT_BINARY = option_bit(SHA3SUM_OPTIONS, 'b'),
    OPT_TEXT = option_bit(SHA3SUM_OPTIONS, 't'),
    OPT_SHA3_WIDTH = option_bit(SHA3SUM_OPTIONS, 'a'),
};

// md5sum_entry tests the same masks whichever option string was parsed, so the shared letters must
// hold the same positions in both. A letter inserted before the others in one string alone stops
// the build here.
static_assert(option_bit(MD5SUM_OPTIONS, 's') == OPT_SILENT &&
              option_bit(MD5SUM_OPTIONS, 'c') == OPT_CHECK &&
              option_bit(MD5SUM_OPTIONS, 'w') == OPT_WARN &&
              option_bit(MD5SUM_OPTIONS, 'b') == OPT_BINARY &&
              option_bit(MD5SUM_OPTIONS, 't') == OPT_TEXT);

enum class digest_kind : std::uint8_t { MD5, SHA1, SHA256, SHA512, SHA3 };

constexpr int SHA3_DEFAULT_WIDTH = 224;
constexpr int SHA3_WIDTH_STEP = 32;
// -a takes widths below 800 bits, so the widest digest is 768 bits.
constexpr int SHA3_WIDTH_LIMIT = 800;
// 768 / 8 = 96 bytes, the widest SHA3 digest that -a allows; the 64 bytes of SHA512 fit as well.
// Raising SHA3_WIDTH_LIMIT means raising this too, because finish_digest writes into a buffer of
// this size.
constexpr std::size_t LONGEST_DIGEST = 96;
constexpr std::size_t READ_SIZE = 64 * 1024;

struct digest_choice {
    digest_kind kind;
    std::size_t length; // bytes of the digest shown
    // Used for SHA3 only; choose_digest sets it to 0 for the other kinds.
    std::uint32_t sha3_rate;
};

// A line counts as failed when it is malformed, when its file can't be read or when the digests
// differ. Each line adds at most one failure, so failed never exceeds lines.
struct check_counts {
    int lines = 0;
    int failed = 0;
};

// The state of one digest of whichever kind.
union any_digest_state {
    digest64_state digest64;
    sha512_state sha512;
    sha3_state sha3;
};

// MD5, SHA1 and SHA256 share the digest64 member, while SHA512 and SHA3 have their own. Starting a
// digest makes one member live, and the later steps must touch that one only.
void start_digest(any_digest_state& state, const digest_choice& choice) {
    switch (choice.kind) {
    case digest_kind::MD5: md5_start(state.digest64); break;
    case digest_kind::SHA1: sha1_start(state.digest64); break;
    case digest_kind::SHA256: sha256_start(state.digest64); break;
    case digest_kind::SHA512: sha512_start(state.sha512); break;
    case digest_kind::SHA3:
        sha3_start(state.sha3);
        // sha3_start is not told the digest width, so the rate that follows from it is stored
        // here, before any data is absorbed.
        state.sha3.rate = choice.sha3_rate;
        break;
    }
}

void update_digest(any_digest_state& state, const digest_choice& choice,
                   std::span<const std::uint8_t> data) {
    switch (choice.kind) {
    case digest_kind::SHA512: sha512_update(state.sha512, data); break;
    case digest_kind::SHA3: sha3_update(state.sha3, data); break;
    // This covers MD5, SHA1 and SHA256. A new kind with a state of its own needs its own case, or
    // it would be fed through digest64 here.
    default: digest64_update(state.digest64, data); break;
    }
}

void finish_digest(any_digest_state& state, const digest_choice& choice,
                   std::span<std::uint8_t, LONGEST_DIGEST> out) {
    switch (choice.kind) {
    case digest_kind::MD5: md5_finish(state.digest64, out.first<MD5_DIGEST_SIZE>()); break;
    case digest_kind::SHA1:
    case digest_kind::SHA256:
        // Both kinds get a span of SHA256 size. For SHA1 the caller shows only the first
        // choice.length bytes of it.
        sha1_or_sha256_finish(state.digest64, out.first<SHA256_DIGEST_SIZE>());
        break;
    case digest_kind::SHA512: sha512_finish(state.sha512, out.first<SHA512_DIGEST_SIZE>()); break;
    // The other digests have sizes fixed at compile time, but the SHA3 length comes from -a, so
    // the span is cut at run time. choose_digest keeps it within the 96 bytes.
    case digest_kind::SHA3: sha3_finish_into(state.sha3, out.first(choice.length)); break;
    }
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    // The high half of a byte comes first: 0xA7 gives "a7".
    for (const std::uint8_t byte : bytes) {
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 0xF];
    }
    return text;
}

// The digest of a file ("-" is standard input) in lower-case hexadecimal,
// or none after the failure has been reported.
std::optional<std::string> hash_file_to_hex(const char* path, const digest_choice& choice) {
    const command_input input(path);
    if (!input)
        return std::nullopt;
    const int fd = input.fd();
    static std::uint8_t buffer[READ_SIZE];
    any_digest_state state;
    start_digest(state, choice);
    // Only a read of 0 bytes ends the data; a short read is hashed and the loop goes on. After a
    // read error no digest is returned, so one made from part of a file is never shown.
    for (;;) {
        const ssize_t got = read_retry(fd, buffer, sizeof buffer);
        if (got == 0)
            break;
        if (got < 0) {
            report_errno("can't read '%s'", path);
            return std::nullopt;
        }
        update_digest(state, choice, std::span(buffer, static_cast<std::size_t>(got)));
    }
    std::uint8_t digest[LONGEST_DIGEST];
    finish_digest(state, choice, digest);
    // The buffer has room for the longest digest and its tail is not filled for shorter ones, so
    // just choice.length bytes are converted.
    return to_hex(std::span(digest, choice.length));
}

digest_choice choose_digest(const char* name, int sha3_width) {
    // Index 3 is the first place where all the names differ: 's' in "md5sum", then '1', '2' and
    // '5' in the SHA names. "sha3sum" has '3' there and falls through to the SHA3 code below.
    switch (name[3]) {
    case 's': return {digest_kind::MD5, MD5_DIGEST_SIZE, 0};
    case '1': return {digest_kind::SHA1, SHA1_DIGEST_SIZE, 0};
    case '2': return {digest_kind::SHA256, SHA256_DIGEST_SIZE, 0};
    case '5': return {digest_kind::SHA512, SHA512_DIGEST_SIZE, 0};
    default: break;
    }
    // SHA3 sets aside twice the digest width from its 1600-bit state, so a width of 800 would
    // leave no room to absorb input. The widest accepted value, 768, leaves 64 bits.
    if (sha3_width <= 0 || sha3_width >= SHA3_WIDTH_LIMIT || sha3_width % SHA3_WIDTH_STEP != 0)
        fatal_error("bad -a%u", static_cast<unsigned>(sha3_width));
    const auto width = static_cast<std::uint32_t>(sha3_width);
    // width / 4 is twice the digest length in bytes. The default 224 gives a length of 28 and a
    // rate of 200 - 56 = 144 bytes.
    return {digest_kind::SHA3, width / 8, static_cast<std::uint32_t>(SHA3_STATE_SIZE) - width / 4};
}

// Checks one line of a list: "DIGEST  NAME" or "DIGEST *NAME".
void check_list_line(std::string_view line, const digest_choice& choice, unsigned options,
                     check_counts& counts) {
    std::size_t split = line.find("  ");
    if (split == std::string_view::npos)
        split = line.find(" *");
    if (split == std::string_view::npos) {
        ++counts.failed;
        if (options & OPT_WARN)
            report_error_text("invalid format");
        return;
    }
    const std::string_view expected = line.substr(0, split);
    // Both separators are two characters long, hence split + 2. The copy into a string supplies
    // the terminating NUL that c_str() needs and a view into the line lacks.
    const std::string name(line.substr(split + 2));
    const auto actual = hash_file_to_hex(name.c_str(), choice);
    // A file that could not be read has no digest and so counts as a mismatch; it gets a FAILED
    // line after the error already reported.
    const bool matches = actual && *actual == expected;
    if (!matches)
        ++counts.failed;
    if (!(options & OPT_SILENT))
        std::printf(matches ? "%s: OK\n" : "%s: FAILED\n", name.c_str());
}

// Returns false when any line failed, the list could not be read to its end
// or it had no lines.
bool check_list(const char* list_name, const digest_choice& choice, unsigned options) {
    const input_fd owned(open_input_path_or_die(list_name));
    const int fd = owned.get();
    line_reader list(fd, list_name);
    check_counts counts;
    while (const auto line = list.next()) {
        ++counts.lines;
        check_list_line(*line, choice, options, counts);
    }
    // Lines after a read error were never checked.
    if (!list.finish())
        return false;
    if (counts.failed > 0 && !(options & OPT_SILENT))
        report_error("WARNING: %d of %d computed checksums did NOT match", counts.failed,
                     counts.lines);
    // A list without lines has no failures either, so it needs this test to keep it from counting
    // as a success.
    if (counts.lines == 0) {
        report_error("%s: no checksum lines found", list_name);
        return false;
    }
    return counts.failed == 0;
}

} // namespace

int md5sum_entry(int, char** argv) {
    int sha3_width = SHA3_DEFAULT_WIDTH;
    // Only sha3sum accepts -a. For the other names sha3_width keeps its default, which
    // choose_digest does not look at.
    const bool is_sha3 = current_applet_name[3] == '3';
    const unsigned options = is_sha3 ? parse_options(argv, SHA3SUM_OPTIONS, &sha3_width)
                                     : parse_options(argv, MD5SUM_OPTIONS);
    const digest_choice choice = choose_digest(current_applet_name, sha3_width);

    bool all_good = true;
    for (const char* operand : operands_or_stdin(argv)) {
        if (options & OPT_CHECK) {
            all_good &= check_list(operand, choice, options);
            continue;
        }
        const auto digest = hash_file_to_hex(operand, choice);
        if (digest)
            std::printf("%s  %s\n", digest->c_str(), operand);
        else
            all_good = false;
    }
    return all_good ? EXIT_SUCCESS : EXIT_FAILURE;
}
