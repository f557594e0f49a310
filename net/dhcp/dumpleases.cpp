// dumpleases: lists the leases of vareld's lease file.

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/text/visible_text.h"
#include "net/dhcp/lease_file.h"

KORVANE_COMMAND("dumpleases", dumpleases_entry, usr_bin, drop,
                "[-r|-a] [-d] [-f LEASEFILE]\n"
                "\n"
                "Display the DHCP leases granted by vareld\n"
                "\n"
                "\t-f,--file FILE\tLease file (default /var/lib/misc/vareld.leases)\n"
                "\t-r,--remaining\tShow the time left (the default)\n"
                "\t-a,--absolute\tShow the time of expiry\n"
                "\t-d,--decimal\tShow the time in seconds");

namespace {

constexpr const char* OPTIONS = "^arf:d\0=0:a--r:r--a";
enum : std::uint32_t {
    OPT_ABSOLUTE = option_bit(OPTIONS, 'a'),
    OPT_DECIMAL = option_bit(OPTIONS, 'd'),
};
constexpr long_option LONG_OPTIONS[] = {
    {"absolute", no_argument, 'a'},
    {"remaining", no_argument, 'r'},
    {"file", required_argument, 'f'},
    {"decimal", no_argument, 'd'},
};

constexpr std::uint64_t SECONDS_PER_DAY = 86400;
constexpr int HOST_NAME_COLUMNS = 19;

void print_expiry(std::uint32_t options, std::int64_t expires, std::int64_t now) {
    if (expires <= now) {
        std::puts("expired");
        return;
    }
    const auto left = static_cast<std::uint64_t>(expires - now);
    if (options & OPT_DECIMAL) {
        std::printf("%llu\n",
                    static_cast<unsigned long long>(options & OPT_ABSOLUTE ? expires : left));
    } else if (options & OPT_ABSOLUTE) {
        const std::time_t when = static_cast<std::time_t>(expires);
        std::fputs(std::ctime(&when), stdout);
    } else {
        const std::uint64_t days = left / SECONDS_PER_DAY;
        const std::uint64_t rest = left % SECONDS_PER_DAY;
        if (days)
            std::printf("%u days ", unsigned(days));
        std::printf("%02u:%02u:%02u\n", unsigned(rest / 3600), unsigned(rest / 60 % 60),
                    unsigned(rest % 60));
    }
}

void print_record(std::uint32_t options, const lease_file_record& record, std::int64_t written,
                  std::int64_t now) {
    std::printf("%02x", record.mac[0]);
    for (std::size_t i = 1; i < LEASE_HARDWARE_SIZE; ++i)
        std::printf(":%02x", record.mac[i]);
    in_addr address{htonl(record.address)};
    const std::string name(record.host_name, strnlen(record.host_name, LEASE_HOST_NAME_SIZE));
    std::printf(" %-16s%-*.*s ", inet_ntoa(address), HOST_NAME_COLUMNS, HOST_NAME_COLUMNS,
                printable_copy(name.c_str()));
    print_expiry(options, written + std::int64_t(std::uint32_t(record.remaining)), now);
}

} // namespace

int dumpleases_entry(int, char** argv) {
    const char* path = DEFAULT_LEASE_FILE;
    const std::uint32_t options = parse_options_long(argv, OPTIONS, LONG_OPTIONS, &path);
    const unique_fd fd = open_path_or_die(path, O_RDONLY);
    std::printf("Mac %-14sIP %-13sHost %-15sExpires %s\n", "Address", "Address", "Name",
                options & OPT_ABSOLUTE ? "at" : "in");
    lease_file_header header;
    if (read_all(fd.get(), &header, sizeof header) != ssize_t(sizeof header))
        fatal_error_text("short read");
    const std::int64_t now = std::time(nullptr);
    std::int64_t written = static_cast<std::int64_t>(std::uint64_t(header.written));
    if (written > now)
        written = now;
    lease_file_record record;
    while (read_all(fd.get(), &record, sizeof record) == ssize_t(sizeof record))
        print_record(options, record, written, now);
    return EXIT_SUCCESS;
}
