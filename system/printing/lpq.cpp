// lpq: show or change a print queue over the line-printer protocol.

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

// Sends one request line to a print daemon and copies whatever comes back to standard output. The
// options choose between deleting jobs, starting the queue and showing it in short or long form.
// The reply is not interpreted, so exit status 0 does not mean that the server did what was asked.
KORVANE_COMMAND("lpq", lpq_entry, usr_bin, drop,
                "[-P queue[@host[:port]]] [-U USERNAME] [-fs] [-d JOBID|USER...]\n"
                "\n"
                "Show a print queue, or change it\n"
                "\n"
                "\t-P QUEUE\tlp service to connect to (else uses $PRINTER)\n"
                "\t-U USERNAME\tSend USERNAME instead of the real user's name\n"
                "\t-d\tDelete the jobs (job numbers or user names) given as operands\n"
                "\t-f\tForce any waiting job to be printed\n"
                "\t-s\tShort display");

int lpq_entry(int, char** argv) {
    static constexpr const char* LPQ_OPTIONS = "P:U:sdf";
    enum : unsigned {
        QUEUE = option_bit(LPQ_OPTIONS, 'P'),
        USER = option_bit(LPQ_OPTIONS, 'U'),
        SHORT = option_bit(LPQ_OPTIONS, 's'),
        DELETE = option_bit(LPQ_OPTIONS, 'd'),
        FORCE = option_bit(LPQ_OPTIONS, 'f')
    };
    const char* queue = nullptr;
    const char* user = nullptr;
    const unsigned options = parse_options(argv, LPQ_OPTIONS, &queue, &user);
    // The name is looked up for every request, although only a delete sends it.
    if (!user)
        user = user_name_of_uid_or_die(getuid());
    const std::string user_name = user;
    printer p = open_printer(queue);
    std::string command;
    // When options are combined, -d wins over -f, and -f over -s.
    if (options & DELETE) {
        // With -d -P lab -U ann 12 bob the request is byte 5, then "lab ann 12 bob" and a newline.
        command = "\x05" + p.queue + " " + user_name;
        for (char** operand = argv + optind; *operand; ++operand)
            command += std::string(" ") + *operand;
        command += "\n";
    } else if (options & FORCE) {
        command = "\x01" + p.queue + "\n";
    } else {
        command = std::string(1, (options & SHORT) ? '\x03' : '\x04') + p.queue + "\n";
    }
    send_text(p, command);
    char buffer[4096];
    ssize_t got;
    // The reply has no length or end mark here, so the loop runs until the server closes the
    // connection or a read fails.
    while ((got = read_retry(p.connection, buffer, sizeof buffer)) > 0)
        write_all(STDOUT_FILENO, buffer, static_cast<std::size_t>(got));
    close(p.connection);
    return 0;
}
