// makemime: build a multipart/mixed MIME message of files, each part in
// base64.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/paths.h"
#include "lib/time/date_time.h"
#include "net/mail/mail_session.h"

KORVANE_COMMAND("makemime", makemime_entry, bin, drop,
                "[-c TYPE] [-C CHARSET] [-o FILE] [-a HEADER]... [FILE]...\n"
                "\n"
                "Build a multipart/mixed MIME message of FILEs (standard input\n"
                "without one), each encoded in base64\n"
                "\n"
                "\t-c TYPE\t\tContent type of the parts (default application/octet-stream)\n"
                "\t-C CHARSET\tCharset of the parts (default us-ascii)\n"
                "\t-o FILE\t\tWrite to FILE\n"
                "\t-a HEADER\tPrint HEADER as a line before the MIME headers\n"
                "\t-e, -N\t\tAccepted and ignored");

namespace {

constexpr const char* MAKEMIME_OPTIONS = "c:e:o:C:N:a:*";

enum : unsigned {
    OPT_OUTPUT = option_bit(MAKEMIME_OPTIONS, 'o'),
};

std::string make_boundary() {
    srandom(static_cast<unsigned>(monotonic_microseconds()));
    const unsigned first = static_cast<unsigned>(rand());
    const unsigned second = static_cast<unsigned>(rand());
    const unsigned third = static_cast<unsigned>(rand());
    return format_alloc_or_die("%u-%u-%u", third, second, first);
}

// A file name inside the quotes of a header parameter.
std::string quoted_text(const char* text) {
    std::string quoted;
    for (const char* c = text; *c; ++c) {
        if (*c == '"' || *c == '\\')
            quoted += '\\';
        quoted += *c;
    }
    return quoted;
}

} // namespace

int makemime_entry(int, char** argv) {
    const char* type = "application/octet-stream";
    const char* ignored = nullptr;
    const char* output = nullptr;
    const char* charset = "us-ascii";
    option_list headers;
    const unsigned options = parse_options(argv, MAKEMIME_OPTIONS, &type, &ignored, &output,
                                           &charset, &ignored, &headers);
    if ((options & OPT_OUTPUT) && !std::freopen(output, "w", stdout))
        fatal_errno("can't open '%s'", output);
    for (const char* header : headers)
        std::printf("%s\n", header);

    const std::string boundary = make_boundary();
    std::printf("Mime-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"%s\"\n",
                boundary.c_str());
    char standard_input[] = "-";
    char* only_stdin[] = {standard_input, nullptr};
    char** files = argv[optind] ? argv + optind : only_stdin;
    for (char** file = files; *file; ++file) {
        std::string name = *file;
        std::printf("\n--%s\nContent-Type: %s; charset=%s\nContent-Disposition: inline; "
                    "filename=\"%s\"\nContent-Transfer-Encoding: base64\n",
                    boundary.c_str(), type, charset,
                    quoted_text(base_name_trimmed(name.data())).c_str());
        encode_base64_file(*file);
    }
    std::printf("\n--%s--\n\n", boundary.c_str());
    return EXIT_SUCCESS;
}
