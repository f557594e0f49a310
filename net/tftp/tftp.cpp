// tftp: fetch or send one file over TFTP.

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/net/resolver.h"
#include "lib/net/socket_address.h"
#include "net/tftp/tftp_transfer.h"

KORVANE_COMMAND("tftp", tftp_entry, usr_bin, drop,
                "-g|-p [-l FILE] [-r FILE] [-b SIZE] [-m MODE] HOST [PORT]\n"
                "\n"
                "Transfer a file from or to a TFTP server\n"
                "\n"
                "\t-l FILE\tLocal FILE (\"-\": standard input or output)\n"
                "\t-r FILE\tRemote FILE\n"
                "\t-g\tGet the file\n"
                "\t-p\tPut the file\n"
                "\t-b SIZE\tTransfer blocks of SIZE octets (24 to 65464, default 512)\n"
                "\t-m MODE\tAccepted and ignored: transfers are always octet\n"
                "\n"
                "Without -r the remote name is the local one; without -l the local name is\n"
                "the last part of the remote one. \"-c get FILE\" and \"-c put FILE\" stand\n"
                "for -g -r FILE and -p -r FILE");

namespace {

constexpr const char* OPTIONS = "^gpl:r:b:m:\0-1:?2:g:p:g--p:p--g";
enum : std::uint32_t {
    OPT_GET = option_bit(OPTIONS, 'g'),
};

constexpr std::uint16_t TFTP_PORT = 69;

// "-c get FILE" (any first word with a dash and a 'c') is "-g -r FILE".
void rewrite_command_word(char** argv) {
    static char get_option[] = "-g";
    static char put_option[] = "-p";
    static char remote_option[] = "-r";
    for (char** word = argv + 1; *word; ++word) {
        if ((*word)[0] != '-' || !std::strchr(*word, 'c'))
            continue;
        if (!word[1])
            return;
        if (std::strcmp(word[1], "get") == 0)
            *word = get_option;
        else if (std::strcmp(word[1], "put") == 0)
            *word = put_option;
        else
            return;
        word[1] = remote_option;
        return;
    }
}

const char* last_component(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// The local file that a put reads, with its size when it is a regular file.
unique_fd open_source(tftp_transfer_setup& setup) {
    unique_fd file = std::strcmp(setup.local_name, "-") == 0
                         ? unique_fd(dup(STDIN_FILENO))
                         : open_path_or_die(setup.local_name, O_RDONLY);
    struct stat info;
    if (fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode))
        setup.file_size = static_cast<std::uint64_t>(info.st_size);
    return file;
}

} // namespace

int tftp_entry(int, char** argv) {
    rewrite_command_word(argv);
    const char* local = nullptr;
    const char* remote = nullptr;
    const char* block_text = "512";
    const char* mode = nullptr;
    const unsigned options = parse_options(argv, OPTIONS, &local, &remote, &block_text, &mode);
    argv += optind;
    if (!remote)
        remote = local;
    if (!remote)
        show_usage_and_exit();
    if (!local)
        local = last_component(remote);
    const int block_size = check_blksize(block_text, TFTP_MAX_BLOCK_SIZE);
    if (block_size < 0)
        return EXIT_FAILURE;

    tftp_transfer_setup setup;
    setup.is_client = true;
    setup.direction = options & OPT_GET ? TFTP_RECEIVES : TFTP_SENDS;
    setup.local_name = local;
    setup.remote_name = remote;
    setup.want_tsize = true;
    setup.block_size = static_cast<unsigned>(block_size);
    const address_record server =
        resolve_address(argv[0], port_of_service(argv[1], "udp", TFTP_PORT), RESOLVE_DIE_ON_ERROR);
    setup.peer = *server;
    if (setup.direction == TFTP_SENDS)
        setup.file = open_source(setup);
    setup.socket = socket_or_die(server->family(), SOCK_DGRAM, 0);
    enable_address_reuse(setup.socket.get());
    return tftp_transfer(setup);
}
