// whois: ask whois servers about names, following the referrals that their
// answers carry.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/net/socket_address.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("whois", whois_entry, usr_bin, drop,
                "[-i] [-h SERVER] [-p PORT] NAME...\n"
                "\n"
                "Query WHOIS info about NAME\n"
                "\n"
                "\t-i\tShow the answers of the servers that referred to another\n"
                "\t-h,-p\tServer and port to ask first (default whois.iana.org:43)\n"
                "\n"
                "Referrals are followed to servers not yet asked, for at most 8 hops");

namespace {

constexpr const char* OPTIONS = "^ih:p:\0-1";
enum : std::uint32_t {
    OPT_INTERMEDIATE = option_bit(OPTIONS, 'i'),
};

constexpr const char* DEFAULT_SERVER = "whois.iana.org";
constexpr int WHOIS_PORT = 43;
constexpr std::uint32_t LARGEST_PORT = 65535;
// Each read takes at most this many bytes with the terminator.
constexpr int LINE_PIECE_SIZE = 2048;
constexpr std::size_t LONGEST_ANSWER = 32767;
// A chain of referrals longer than this is not followed further.
constexpr std::size_t MOST_HOPS = 8;
constexpr const char* DOMAIN_PREFIX = "domain ";

struct whois_session {
    std::uint32_t options = 0;
    // The servers asked about the current name, in order.
    std::vector<std::string> asked;
};

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The line lower-cased and trimmed of white space at both ends.
std::string folded(std::string_view line) {
    const std::size_t start = line.find_first_not_of(" \t\r\n\v\f");
    if (start == std::string_view::npos)
        return {};
    const std::size_t end = line.find_last_not_of(" \t\r\n\v\f");
    std::string text(line.substr(start, end - start + 1));
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

struct answer_scan {
    std::string answer;
    bool domain_seen = false;
    std::optional<std::string> referral;
};

// Matches one line against the referral rules: the "whois server:" (or
// "whois:") line after the first "domain:" or "domain name:" line.
void match_line(answer_scan& scan, std::string_view line) {
    if (scan.referral)
        return;
    const std::string text = folded(line);
    if (!scan.domain_seen) {
        scan.domain_seen = starts_with(text, "domain:") || starts_with(text, "domain name:");
        return;
    }
    for (const std::string_view key : {"whois server:", "whois:"}) {
        if (starts_with(text, key)) {
            // A key with no server after it names nothing to ask.
            const std::size_t start = text.find_first_not_of(" \t", key.size());
            if (start != std::string::npos)
                scan.referral = text.substr(start);
            return;
        }
    }
}

// Sends the query and reads the answer, line by line, up to its end or past
// the longest answer kept.
answer_scan read_answer(const char* server, int port, const std::string& query) {
    const int fd = connect_stream_to_host_or_die(server, static_cast<std::uint16_t>(port));
    std::FILE* stream = fdopen(fd, "r+");
    if (!stream)
        fatal_errno_text("fdopen");
    const std::string request = query + "\r\n";
    write_all_or_die(fd, request.data(), request.size());
    answer_scan scan;
    char piece[LINE_PIECE_SIZE];
    while (scan.answer.size() <= LONGEST_ANSWER && std::fgets(piece, sizeof piece, stream)) {
        std::string_view line(piece);
        line = line.substr(0, line.find_first_of("\r\n"));
        scan.answer.append(line);
        scan.answer += '\n';
        match_line(scan, line);
    }
    std::fclose(stream);
    return scan;
}

bool already_asked(const whois_session& session, const std::string& server) {
    for (const std::string& asked : session.asked) {
        if (strcasecmp(asked.c_str(), server.c_str()) == 0)
            return true;
    }
    return false;
}

// Asks one server about the name; returns the server to ask next. A
// referral to a server that was asked already, or beyond the last hop, is
// dropped: the answer is printed instead.
std::optional<std::string> whois_query(whois_session& session, const char* server, int port,
                                       const char* name) {
    std::string prefix;
    answer_scan scan;
    for (;;) {
        std::printf("[Querying %s:%d '%s%s']\n", server, port, prefix.c_str(), name);
        std::fflush(stdout);
        scan = read_answer(server, port, prefix + name);
        if (scan.domain_seen || !prefix.empty())
            break;
        prefix = DOMAIN_PREFIX;
    }
    session.asked.emplace_back(server);
    if (scan.referral &&
        (already_asked(session, *scan.referral) || session.asked.size() >= MOST_HOPS))
        scan.referral.reset();
    if (scan.referral && !(session.options & OPT_INTERMEDIATE))
        return scan.referral;
    std::printf("[%s]\n%s", server, scan.answer.c_str());
    return scan.referral;
}

} // namespace

int whois_entry(int, char** argv) {
    const char* server = DEFAULT_SERVER;
    const char* port_text = nullptr;
    whois_session session;
    session.options = parse_options(argv, OPTIONS, &server, &port_text);
    const int port =
        port_text ? static_cast<int>(text_to_u32_or_die(port_text, 0, LARGEST_PORT)) : WHOIS_PORT;
    for (char** name = argv + optind; *name; ++name) {
        session.asked.clear();
        auto referral = whois_query(session, server, port, *name);
        while (referral) {
            std::printf("[Redirected to %s]\n", referral->c_str());
            const std::string next = std::move(*referral);
            referral = whois_query(session, next.c_str(), WHOIS_PORT, *name);
        }
    }
    return EXIT_SUCCESS;
}
