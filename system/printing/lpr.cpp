// lpr: send files to a print queue over the line-printer protocol.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/devices/system_query.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"
#include "lib/net/socket_address.h"
#include "system/printing/lpd_client.h"

KORVANE_COMMAND("lpr", lpr_entry, usr_bin, drop,
                "[-P queue[@host[:port]]] [-U USERNAME] [-Vhm] [-C CLASS] [-J TITLE] [FILE]...\n"
                "\n"
                "Send FILEs (or standard input) to a print queue\n"
                "\n"
                "\t-P QUEUE\tlp service to connect to (else uses $PRINTER)\n"
                "\t-U USERNAME\tSend USERNAME instead of the real user's name\n"
                "\t-V\tVerbose\n"
                "\t-h\tPrint banner page too\n"
                "\t-C CLASS\tClass\n"
                "\t-J TITLE\tTitle\n"
                "\t-m\tSend mail on completion");

namespace {

constexpr std::size_t MAX_SERVER_TEXT = 126;
constexpr std::size_t MAX_JOB_NAME = 31;

void check_lpd_reply(const printer& p, const char* step) {
    char answer = 1;
    if (read_retry(p.connection, &answer, 1) == 1 && answer == 0)
        return;
    // A server that answers with text alone (as ours does) sends no status
    // byte of its own: a printable first byte is the text's first letter.
    char text[MAX_SERVER_TEXT + 2];
    std::size_t length = 0;
    if (static_cast<unsigned char>(answer) >= 0x20)
        text[length++] = answer;
    const ssize_t got = read_retry(p.connection, text + length, MAX_SERVER_TEXT);
    length += got > 0 ? static_cast<std::size_t>(got) : 0;
    report_error("error while %s%s", step, length ? ". Server said:" : "");
    if (length) {
        write_all(STDERR_FILENO, text, length);
        if (text[length - 1] != '\n')
            write_all(STDERR_FILENO, "\n", 1);
    }
    fatal_exit();
}

// A control file value: control characters would start lines of their own.
std::string control_value(const std::string& text, std::size_t limit) {
    std::string value = text.substr(0, limit);
    for (char& c : value) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    }
    return value;
}

// Copies standard input into a temporary file, rewound.
unique_fd spool_standard_input(std::string& path) {
    path = "/tmp/lprXXXXXX";
    unique_fd file = make_temp_file_or_die(path);
    char buffer[65536];
    ssize_t got;
    while ((got = read_retry(STDIN_FILENO, buffer, sizeof buffer)) > 0) {
        if (write_all(file.get(), buffer, static_cast<std::size_t>(got)) != got)
            fatal_errno("write to '%s'", path.c_str());
    }
    if (got < 0)
        fatal_errno("read error");
    lseek(file.get(), 0, SEEK_SET);
    return file;
}

} // namespace

int lpr_entry(int, char** argv) {
    static constexpr const char* LPR_OPTIONS = "P:U:VhC:J:m";
    enum : unsigned {
        QUEUE = option_bit(LPR_OPTIONS, 'P'),
        USER = option_bit(LPR_OPTIONS, 'U'),
        VERBOSE = option_bit(LPR_OPTIONS, 'V'),
        BANNER = option_bit(LPR_OPTIONS, 'h'),
        CLASS = option_bit(LPR_OPTIONS, 'C'),
        JOB = option_bit(LPR_OPTIONS, 'J'),
        MAIL = option_bit(LPR_OPTIONS, 'm')
    };
    const char* queue = nullptr;
    const char* user = nullptr;
    const char* job_class = "";
    const char* job_name = nullptr;
    const unsigned options = parse_options(argv, LPR_OPTIONS, &queue, &user, &job_class, &job_name);
    if (!user)
        user = user_name_of_uid_or_die(getuid());
    const std::string user_name = user;
    const bool verbose = options & VERBOSE;
    printer p = open_printer(queue);
    if (verbose)
        report_error("connected to server");
    unsigned job = static_cast<unsigned>(getpid()) % 1000;
    const std::string host = host_name_alloc();

    send_text(p, "\x02" + p.queue + "\n");
    check_lpd_reply(p, "setting queue");

    for (const char* operand : operands_or_stdin(argv)) {
        std::string temporary;
        unique_fd file;
        const char* shown = operand;
        if (std::strcmp(operand, "-") == 0) {
            file = spool_standard_input(temporary);
            shown = "standard input";
        } else {
            file.reset(open(operand, O_RDONLY | O_CLOEXEC));
            if (!file)
                fatal_errno("can't open '%s'", operand);
        }
        struct stat status;
        fstat(file.get(), &status);
        if (status.st_size == 0) {
            report_error("nothing to print");
            if (!temporary.empty())
                unlink(temporary.c_str());
            continue;
        }
        // One name on the wire and in the control file, cut once.
        char raw_name[64];
        std::snprintf(raw_name, sizeof raw_name, "fA%03u%s", job, host.c_str());
        const std::string name = control_value(raw_name, MAX_JOB_NAME);
        std::string control;
        auto line = [&](char letter, const std::string& value, std::size_t limit) {
            if (!value.empty())
                control += letter + control_value(value, limit) + "\n";
        };
        line('H', host, 32);
        line('P', user_name, 32);
        line('C', job_class, 32);
        line('J', job_name ? job_name : shown, 99);
        line('L', (options & BANNER) ? user_name : "", 32);
        line('M', (options & MAIL) ? user_name : "", 32);
        control += "ld" + name + "\n";

        if (verbose)
            report_error("sending control file");
        send_text(p, "\x02" + std::to_string(control.size()) + " c" + name + "\n");
        check_lpd_reply(p, "sending control file");
        send_text(p, std::string(control.c_str(), control.size() + 1));
        check_lpd_reply(p, "sending control file");

        if (verbose)
            report_error("sending data file");
        send_text(p, "\x03" + std::to_string(status.st_size) + " d" + name + "\n");
        check_lpd_reply(p, "sending data file");
        char buffer[65536];
        off_t sent = 0;
        ssize_t got;
        while ((got = read_retry(file.get(), buffer, sizeof buffer)) > 0) {
            send_text(p, std::string(buffer, static_cast<std::size_t>(got)));
            sent += got;
        }
        if (sent != status.st_size)
            fatal_error("local file changed size?!");
        send_text(p, std::string(1, '\0'));
        check_lpd_reply(p, "sending data file");
        if (!temporary.empty())
            unlink(temporary.c_str());
        if (verbose)
            report_error("job accepted");
        job = (job + 1) % 1000;
    }
    close(p.connection);
    return 0;
}
