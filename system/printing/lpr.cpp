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

constexpr const char* LPR_OPTIONS = "P:U:VhC:J:m";
enum : unsigned {
    QUEUE = option_bit(LPR_OPTIONS, 'P'),
    USER = option_bit(LPR_OPTIONS, 'U'),
    VERBOSE = option_bit(LPR_OPTIONS, 'V'),
    BANNER = option_bit(LPR_OPTIONS, 'h'),
    CLASS = option_bit(LPR_OPTIONS, 'C'),
    JOB = option_bit(LPR_OPTIONS, 'J'),
    MAIL = option_bit(LPR_OPTIONS, 'm')
};

constexpr std::size_t MAX_SERVER_TEXT = 126;
constexpr std::size_t MAX_JOB_NAME = 31;
// The longest value of a control file line, and of its title.
constexpr std::size_t MAX_CONTROL_VALUE = 32;
constexpr std::size_t MAX_TITLE = 99;
// Job numbers have three digits.
constexpr unsigned JOB_NUMBERS = 1000;
constexpr std::size_t COPY_BLOCK = 65536;

// The protocol's command codes: a job for a queue, and in it a control or a
// data file.
constexpr char RECEIVE_JOB[] = "\x02";
constexpr char RECEIVE_CONTROL_FILE[] = "\x02";
constexpr char RECEIVE_DATA_FILE[] = "\x03";

constexpr unsigned char FIRST_PRINTABLE = 0x20;
constexpr unsigned char DELETE = 0x7F;

// What every job of the run carries.
struct lpr_settings {
    unsigned options = 0;
    std::string user_name;
    const char* job_class = "";
    const char* job_name = nullptr;
    std::string host;
};

void check_lpd_reply(const printer& p, const char* step) {
    char answer = 1;
    if (read_retry(p.connection, &answer, 1) == 1 && answer == 0)
        return;
    // A server that answers with text alone (as ours does) sends no status
    // byte of its own: a printable first byte is the text's first letter.
    char text[MAX_SERVER_TEXT + 2];
    std::size_t length = 0;
    if (static_cast<unsigned char>(answer) >= FIRST_PRINTABLE)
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
        if (static_cast<unsigned char>(c) < FIRST_PRINTABLE ||
            static_cast<unsigned char>(c) == DELETE)
            c = '?';
    }
    return value;
}

// Copies standard input into a temporary file, rewound.
unique_fd spool_standard_input(std::string& path) {
    path = "/tmp/lprXXXXXX";
    unique_fd file = make_temp_file_or_die(path);
    char buffer[COPY_BLOCK];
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

// Opens a file to print, or spools standard input for "-" into temporary;
// shown is what the job is called when -J gives no title.
unique_fd open_job_input(const char* operand, std::string& temporary, const char*& shown) {
    shown = operand;
    if (std::strcmp(operand, "-") == 0) {
        shown = "standard input";
        return spool_standard_input(temporary);
    }
    unique_fd file(open(operand, O_RDONLY | O_CLOEXEC));
    if (!file)
        fatal_errno("can't open '%s'", operand);
    return file;
}

std::string control_file(const lpr_settings& settings, const std::string& name, const char* shown) {
    std::string control;
    auto line = [&](char letter, const std::string& value, std::size_t limit) {
        if (!value.empty())
            control += letter + control_value(value, limit) + "\n";
    };
    const std::string& user_name = settings.user_name;
    line('H', settings.host, MAX_CONTROL_VALUE);
    line('P', user_name, MAX_CONTROL_VALUE);
    line('C', settings.job_class, MAX_CONTROL_VALUE);
    line('J', settings.job_name ? settings.job_name : shown, MAX_TITLE);
    line('L', (settings.options & BANNER) ? user_name : "", MAX_CONTROL_VALUE);
    line('M', (settings.options & MAIL) ? user_name : "", MAX_CONTROL_VALUE);
    control += "ld" + name + "\n";
    return control;
}

void send_control_file(const printer& p, const std::string& control, const std::string& name) {
    send_text(p, RECEIVE_CONTROL_FILE + std::to_string(control.size()) + " c" + name + "\n");
    check_lpd_reply(p, "sending control file");
    send_text(p, std::string(control.c_str(), control.size() + 1));
    check_lpd_reply(p, "sending control file");
}

// Sends the file, which must still hold size bytes.
void send_data_file(const printer& p, int file, off_t size, const std::string& name) {
    send_text(p, RECEIVE_DATA_FILE + std::to_string(size) + " d" + name + "\n");
    check_lpd_reply(p, "sending data file");
    char buffer[COPY_BLOCK];
    off_t sent = 0;
    ssize_t got;
    while ((got = read_retry(file, buffer, sizeof buffer)) > 0) {
        send_text(p, std::string(buffer, static_cast<std::size_t>(got)));
        sent += got;
    }
    if (sent != size)
        fatal_error("local file changed size?!");
    send_text(p, std::string(1, '\0'));
    check_lpd_reply(p, "sending data file");
}

// Sends one input as job number job; false when it was empty and skipped.
bool print_input(const printer& p, const lpr_settings& settings, const char* operand,
                 unsigned job) {
    const bool verbose = settings.options & VERBOSE;
    std::string temporary;
    const char* shown = nullptr;
    const unique_fd file = open_job_input(operand, temporary, shown);
    struct stat status;
    fstat_or_die(file.get(), &status, shown);
    if (status.st_size == 0) {
        report_error("nothing to print");
        if (!temporary.empty())
            unlink(temporary.c_str());
        return false;
    }
    // One name on the wire and in the control file, cut once.
    char raw_name[64];
    std::snprintf(raw_name, sizeof raw_name, "fA%03u%s", job, settings.host.c_str());
    const std::string name = control_value(raw_name, MAX_JOB_NAME);
    if (verbose)
        report_error("sending control file");
    send_control_file(p, control_file(settings, name, shown), name);
    if (verbose)
        report_error("sending data file");
    send_data_file(p, file.get(), status.st_size, name);
    if (!temporary.empty())
        unlink(temporary.c_str());
    if (verbose)
        report_error("job accepted");
    return true;
}

} // namespace

int lpr_entry(int, char** argv) {
    lpr_settings settings;
    const char* queue = nullptr;
    const char* user = nullptr;
    settings.options =
        parse_options(argv, LPR_OPTIONS, &queue, &user, &settings.job_class, &settings.job_name);
    settings.user_name = user ? user : user_name_of_uid_or_die(getuid());
    printer p = open_printer(queue);
    if (settings.options & VERBOSE)
        report_error("connected to server");
    unsigned job = static_cast<unsigned>(getpid()) % JOB_NUMBERS;
    settings.host = host_name_alloc();

    send_text(p, RECEIVE_JOB + p.queue + "\n");
    check_lpd_reply(p, "setting queue");
    for (const char* operand : operands_or_stdin(argv)) {
        if (print_input(p, settings, operand, job))
            job = (job + 1) % JOB_NUMBERS;
    }
    close(p.connection);
    return 0;
}
