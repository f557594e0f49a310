// ftpget and ftpput: fetch or send one file over FTP in passive mode.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"
#include "lib/net/resolver.h"
#include "lib/net/socket_address.h"
#include "lib/text/numbers.h"
#include "net/ftp/passive_reply.h"

KORVANE_COMMAND("ftpget", ftpget_entry, usr_bin, drop,
                "[-cv] [-u USER] [-p PASS] [-P PORT] HOST LOCAL_FILE [REMOTE_FILE]\n"
                "\n"
                "Download a file via FTP\n"
                "\n"
                "\t-c,--continue\t\tContinue a partial download\n"
                "\t-v,--verbose\t\tShow the connection and each command\n"
                "\t-u,--username USER\tLog in as USER (default anonymous)\n"
                "\t-p,--password PASS\tPassword (default quindle)\n"
                "\t-P,--port PORT\t\tPort number or service name (default ftp, 21)\n"
                "\n"
                "LOCAL_FILE defaults to REMOTE_FILE; \"-\" is standard output");

KORVANE_COMMAND("ftpput", ftpget_entry, usr_bin, drop,
                "[-v] [-u USER] [-p PASS] [-P PORT] HOST REMOTE_FILE [LOCAL_FILE]\n"
                "\n"
                "Upload a file via FTP\n"
                "\n"
                "\t-v,--verbose\t\tShow the connection and each command\n"
                "\t-u,--username USER\tLog in as USER (default anonymous)\n"
                "\t-p,--password PASS\tPassword (default quindle)\n"
                "\t-P,--port PORT\t\tPort number or service name (default ftp, 21)\n"
                "\n"
                "REMOTE_FILE defaults to LOCAL_FILE; \"-\" is standard input");

namespace {

constexpr const char* OPTIONS = "^cvu:p:P:\0-2:?3:vv:cc";
enum : std::uint32_t {
    OPT_CONTINUE = option_bit(OPTIONS, 'c'),
    OPT_VERBOSE = option_bit(OPTIONS, 'v'),
};

constexpr std::uint16_t FTP_PORT = 21;
// The longest reply line kept; a longer one is read as several.
constexpr std::size_t REPLY_LINE_MAX = 981;
// The courtesy password of an anonymous login, not a secret.
constexpr const char* ANONYMOUS_PASSWORD = "quindle";

constexpr int REPLY_RESTART_PENDING = 350;
constexpr int REPLY_READY = 220;
constexpr int REPLY_LOGGED_IN = 230;
constexpr int REPLY_NEED_PASSWORD = 331;
constexpr int REPLY_FILE_STATUS = 213;
constexpr int REPLY_PASSIVE = 227;
constexpr int REPLY_EXTENDED_PASSIVE = 229;
constexpr int REPLY_OPENING_DATA = 150;
constexpr int REPLY_DATA_ALREADY_OPEN = 125;
constexpr int REPLY_TRANSFER_COMPLETE = 226;

struct ftp_client {
    address_record server;
    unique_fd control;
    unique_stream replies;
    bool verbose = false;
    // The last reply line read, NUL-terminated.
    char line[REPLY_LINE_MAX + 1] = {};
};

// Ends the program with the last reply line, cut at its first byte that is
// not printable, as what the server said to command (or to nothing).
[[noreturn]] void ftp_client_fail(ftp_client& client, const char* command) {
    char* end = client.line;
    while (*end >= ' ' && *end <= '~')
        ++end;
    *end = '\0';
    fatal_error("unexpected server response%s%s: %s", command ? " to " : "", command ? command : "",
                client.line);
}

bool is_final_reply_line(const char* line) {
    return line[0] >= '0' && line[0] <= '9' && std::strlen(line) > 3 && line[3] == ' ';
}

int read_ftp_reply(ftp_client& client) {
    do {
        if (!std::fgets(client.line, sizeof client.line, client.replies.get())) {
            ftp_client_fail(client, "EOF");
        }
    } while (!is_final_reply_line(client.line));
    const char code[4] = {client.line[0], client.line[1], client.line[2], '\0'};
    return static_cast<int>(text_to_u32_or_die(code));
}

bool holds_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// Sends "COMMAND ARGUMENT" and returns the code of the reply. An argument
// holding CR or LF would add commands of its own, and is refused.
int ftp_client_command(ftp_client& client, const char* command, const char* argument) {
    if (argument && holds_line_break(argument))
        fatal_error("line break in the argument of %s", command);
    if (client.verbose)
        report_info("cmd %s %s", command,
                    !argument                           ? ""
                    : std::strcmp(command, "PASS") == 0 ? "****"
                                                        : argument);
    std::string text = command;
    if (argument) {
        text += ' ';
        text += argument;
    }
    text += "\r\n";
    write_all_or_die(client.control.get(), text.data(), text.size());
    return read_ftp_reply(client);
}

void connect_and_log_in(ftp_client& client, const char* host, std::uint16_t port, const char* user,
                        const char* password) {
    client.server = resolve_address(host, port, RESOLVE_DIE_ON_ERROR);
    if (client.verbose) {
        std::printf("Connecting to %s (%s)\n", host,
                    format_socket_address(client.server->get(), ADDRESS_NUMERIC_HOST)
                        .value_or("?")
                        .c_str());
        std::fflush(stdout);
    }
    client.control = unique_fd(connect_stream_to_address_or_die(*client.server));
    client.replies = stream_on_fd_read_or_die(dup(client.control.get()));
    if (read_ftp_reply(client) != REPLY_READY)
        ftp_client_fail(client, nullptr);
    const int answer = ftp_client_command(client, "USER", user);
    if (answer == REPLY_NEED_PASSWORD) {
        if (ftp_client_command(client, "PASS", password) != REPLY_LOGGED_IN)
            ftp_client_fail(client, "PASS");
    } else if (answer != REPLY_LOGGED_IN) {
        ftp_client_fail(client, "USER");
    }
    ftp_client_command(client, "TYPE I", nullptr);
}

unique_fd open_passive_data(ftp_client& client) {
    int port = -1;
    if (ftp_client_command(client, "EPSV", nullptr) == REPLY_EXTENDED_PASSIVE ||
        ftp_client_command(client, "PASV", nullptr) == REPLY_PASSIVE)
        port = parse_passive_reply(client.line);
    if (port < 0)
        ftp_client_fail(client, "PASV");
    socket_address_record data_address = *client.server;
    set_socket_address_port(data_address.get(), htons(static_cast<std::uint16_t>(port)));
    return unique_fd(connect_stream_to_address_or_die(data_address));
}

// Opens the data connection and asks for remote; gives the local file to
// write, appended to when the server agreed to go on from its end.
unique_fd start_download(ftp_client& client, const char* local, const char* remote, bool continuing,
                         unique_fd& data) {
    data = open_passive_data(client);
    if (ftp_client_command(client, "SIZE", remote) != REPLY_FILE_STATUS)
        continuing = false;
    const bool to_stdout = std::strcmp(local, "-") == 0;
    if (to_stdout)
        continuing = false;
    if (continuing) {
        struct stat info;
        if (stat(local, &info) != 0)
            fatal_errno_text("stat");
        if (info.st_size > 0) {
            const std::string offset = std::to_string(static_cast<unsigned long>(info.st_size));
            continuing =
                ftp_client_command(client, "REST", offset.c_str()) == REPLY_RESTART_PENDING;
        } else {
            continuing = false;
        }
    }
    if (ftp_client_command(client, "RETR", remote) > REPLY_OPENING_DATA)
        ftp_client_fail(client, "RETR");
    if (to_stdout)
        return unique_fd(dup(STDOUT_FILENO));
    return open_path_mode_or_die(local, O_WRONLY | O_CREAT | (continuing ? O_APPEND : O_TRUNC),
                                 0666);
}

unique_fd start_upload(ftp_client& client, const char* local, const char* remote, unique_fd& data) {
    data = open_passive_data(client);
    unique_fd input = std::strcmp(local, "-") == 0 ? unique_fd(dup(STDIN_FILENO))
                                                   : open_path_or_die(local, O_RDONLY);
    const int answer = ftp_client_command(client, "STOR", remote);
    if (answer != REPLY_OPENING_DATA && answer != REPLY_DATA_ALREADY_OPEN)
        ftp_client_fail(client, "STOR");
    return input;
}

} // namespace

int ftpget_entry(int, char** argv) {
    static constexpr long_option LONG_OPTIONS[] = {
        {"continue", no_argument, 'c'},       {"verbose", no_argument, 'v'},
        {"username", required_argument, 'u'}, {"password", required_argument, 'p'},
        {"port", required_argument, 'P'},
    };
    const char* user = "anonymous";
    const char* password = ANONYMOUS_PASSWORD;
    const char* port_text = "ftp";
    int verbose = 0;
    int continue_count = 0;
    const unsigned options = parse_options_long(argv, OPTIONS, LONG_OPTIONS, &user, &password,
                                                &port_text, &verbose, &continue_count);
    argv += optind;
    const bool download = current_applet_name[3] == 'g';

    ftp_client client;
    client.verbose = options & OPT_VERBOSE;
    const char* host = argv[0];
    const char* first = argv[1];
    const char* second = argv[2] ? argv[2] : first;
    const char* local = download ? first : second;
    const char* remote = download ? second : first;
    if (holds_line_break(user) || holds_line_break(password) || holds_line_break(remote))
        fatal_error("line break in the user name, password or file name");

    connect_and_log_in(client, host, port_of_service(port_text, "tcp", FTP_PORT), user, password);
    unique_fd data;
    unique_fd source;
    unique_fd destination;
    if (download) {
        destination = start_download(client, local, remote, options & OPT_CONTINUE, data);
        source = std::move(data);
    } else {
        source = start_upload(client, local, remote, data);
        destination = std::move(data);
    }
    if (copy_fd_to_eof(source.get(), destination.get()) < 0)
        return EXIT_FAILURE;
    source.reset();
    if (!destination.close())
        fatal_errno_text("close");
    if (read_ftp_reply(client) != REPLY_TRANSFER_COMPLETE)
        ftp_client_fail(client, nullptr);
    ftp_client_command(client, "QUIT", nullptr);
    return EXIT_SUCCESS;
}
