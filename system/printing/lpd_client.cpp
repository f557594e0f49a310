// The connection to a line-printer daemon that lpr and lpq share.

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

namespace {

// Turns a queue option into an open connection and sends command text over it. The caller gets
// back one struct with queue, host and descriptor already settled, and passes it to every later
// send.
constexpr std::uint16_t LPD_PORT = 515;

} // namespace

printer open_printer(const char* queue_option) {
    printer p;
    const char* queue = queue_option;
    if (!queue)
        queue = std::getenv("PRINTER");
    // An empty string falls back to "lp" just as a missing one does, but an empty option still
    // keeps $PRINTER from being read.
    p.queue = queue && *queue ? queue : "lp";
    const std::size_t at = p.queue.find('@');
    if (at != std::string::npos) {
        // The host must be copied before the erase cuts it off: "lab@mars" becomes queue "lab" and
        // host "mars".
        p.host = p.queue.substr(at + 1);
        p.queue.erase(at);
    }
    p.connection = connect_stream_to_host_or_die(p.host.c_str(), LPD_PORT);
    return p;
}

void send_text(const printer& p, const std::string& text) {
    if (write_all(p.connection, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        fatal_errno("write");
}
