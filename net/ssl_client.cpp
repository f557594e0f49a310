// ssl_client: a TLS connection between standard input/output and a server.

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/net/socket_address.h"
#include "net/tls/tls_client.h"

KORVANE_COMMAND("ssl_client", ssl_client_entry, usr_bin, drop,
                "[-e] -s FD [-r FD] [-n NAME] | [-e] [-n NAME] HOST[:PORT]\n"
                "\n"
                "Run a TLS 1.2 session between standard input/output and a server,\n"
                "checking its certificate chain against the trusted certificates\n"
                "(SSL_CERT_FILE, else /etc/ssl/certs/ca-certificates.crt, and SSL_CERT_DIR)\n"
                "\n"
                "\t-e\tEnd as soon as standard input ends\n"
                "\t-s FD\tDescriptor already connected to the server: records are\n"
                "\t\twritten to it, and read from it unless -r is given\n"
                "\t-r FD\tDescriptor the records are read from\n"
                "\t-n NAME\tServer name to send and to check the certificate against\n"
                "\t\t(default: the HOST; with -s or -r and no -n, no name is checked)\n"
                "\tHOST[:PORT]\tServer to connect to (port 443 by default)");

namespace {

enum : unsigned { OPT_END_WITH_INPUT = 1 << 0, OPT_OUT_FD = 1 << 1, OPT_IN_FD = 1 << 2 };

constexpr std::uint16_t HTTPS_PORT = 443;

// The host part of "HOST", "HOST:PORT" or "[ADDRESS]:PORT".
std::string host_part(const char* operand) {
    const char* end;
    if (operand[0] == '[' && (end = std::strchr(operand, ']')))
        return std::string(operand + 1, end);
    const char* colon = std::strchr(operand, ':');
    if (colon && !std::strchr(colon + 1, ':'))
        return std::string(operand, colon);
    return operand;
}

} // namespace

int ssl_client_entry(int, char** argv) {
    tls_state state;
    state.verify_peer = 1;
    int out_fd = 0, in_fd = 0;
    const char* name = nullptr;
    const unsigned options = parse_options(argv, "es:+r:+n:", &out_fd, &in_fd, &name);
    state.out_fd = out_fd;
    state.in_fd = options & OPT_IN_FD ? in_fd : out_fd;

    std::string host;
    if (!(options & (OPT_OUT_FD | OPT_IN_FD))) {
        const char* operand = argv[optind];
        if (!operand)
            show_usage_and_exit();
        state.out_fd = state.in_fd = connect_stream_to_host_or_die(operand, HTTPS_PORT);
        host = host_part(operand);
        if (!name)
            name = host.c_str();
    }
    tls_handshake(state, name);
    tls_run_copy_loop(state, options & OPT_END_WITH_INPUT ? TLS_COPY_STOP_AT_INPUT_END : 0u);
    return EXIT_SUCCESS;
}
