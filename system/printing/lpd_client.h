// The connection to a line-printer daemon (TCP port 515) that lpr and lpq
// share.

#pragma once

#include <string>

struct printer {
    std::string queue;
    std::string host = "localhost";
    int connection = -1;
};

// Connects to the queue that -P names (QUEUE or QUEUE@HOST), else $PRINTER,
// else "lp" on this machine; dies when the server cannot be reached.
printer open_printer(const char* queue_option);

// Sends text whole, or dies.
void send_text(const printer& p, const std::string& text);
