// tee: copy standard input to standard output and to files.

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"

// Copies each block read from standard input to a list of outputs, with standard output first. The
// list borrows descriptors that a second vector owns, and those stay open until the closing loop
// at the end. An output that fails is dropped while the others go on, and the trouble is
// remembered in the exit status.
KORVANE_COMMAND("tee", tee_entry, usr_bin, drop,
                "[-ai] [FILE]...\n"
                "\n"
                "Copy stdin to each FILE, and also to stdout\n"
                "\n"
                "\t-a\tAppend to the given FILEs, don't overwrite\n"
                "\t-i\tIgnore interrupt signals (SIGINT)");

namespace {

constexpr const char* TEE_OPTIONS = "ia";

enum : unsigned {
    OPT_IGNORE_INTERRUPTS = option_bit(TEE_OPTIONS, 'i'),
    OPT_APPEND = option_bit(TEE_OPTIONS, 'a'),
};

constexpr std::size_t READ_BLOCK = 64 * 1024;
constexpr const char STANDARD_OUTPUT_LABEL[] = "standard output";

// Standard output may appear several times, once for each "-" operand, and each entry keeps its
// own failed mark.
struct tee_output {
    int fd;
    const char* name;
    bool failed;
};

// Writes the piece to every output that has not failed; the first failure
// of each is reported, and it is written to no more.
bool write_to_all(std::vector<tee_output>& outputs, const char* data, std::size_t length) {
    bool all_written = true;
    for (tee_output& output : outputs) {
        if (output.failed)
            continue;
        if (write_all(output.fd, data, length) != static_cast<ssize_t>(length)) {
            report_errno("%s", output.name);
            output.failed = true;
            all_written = false;
        }
    }
    return all_written;
}

} // namespace

int tee_entry(int argc, char** argv) {
    const unsigned options = parse_options(argv, TEE_OPTIONS);
    if (options & OPT_IGNORE_INTERRUPTS)
        signal(SIGINT, SIG_IGN);
    // Append mode puts each write at the file's current end; otherwise existing contents are
    // discarded on opening, before any input is read.
    const int mode = O_WRONLY | O_CREAT | O_CLOEXEC | (options & OPT_APPEND ? O_APPEND : O_TRUNC);
    int status = EXIT_SUCCESS;
    std::vector<unique_fd> owned;
    std::vector<tee_output> outputs{{STDOUT_FILENO, STANDARD_OUTPUT_LABEL, false}};
    for (int i = optind; i < argc; ++i) {
        // Handled before opening, so "-" never creates a file of that name; standard output simply
        // receives the data once more.
        if (argv[i][0] == '-' && argv[i][1] == '\0') {
            outputs.push_back({STDOUT_FILENO, STANDARD_OUTPUT_LABEL, false});
            continue;
        }
        unique_fd fd = open_path_or_warn(argv[i], mode);
        if (!fd) {
            status = EXIT_FAILURE;
            continue;
        }
        outputs.push_back({fd.get(), argv[i], false});
        owned.push_back(std::move(fd));
    }

    static char block[READ_BLOCK];
    // Reading goes on to the end of the input even when all outputs have failed. A block is passed
    // on as soon as a read returns, without waiting for it to fill.
    for (;;) {
        const ssize_t got = read_retry(STDIN_FILENO, block, sizeof block);
        if (got == 0)
            break;
        if (got < 0) {
            report_errno_text(STANDARD_INPUT_LABEL);
            status = EXIT_FAILURE;
            break;
        }
        if (!write_to_all(outputs, block, static_cast<std::size_t>(got)))
            status = EXIT_FAILURE;
    }
    for (unique_fd& fd : owned) {
        // Some file systems report a failed write as late as the close, so its result counts
        // towards the status. Releasing first keeps the owner from closing the same descriptor
        // again.
        if (close(fd.release()) != 0) {
            report_errno_text("close failed");
            status = EXIT_FAILURE;
        }
    }
    exit_after_flushing_stdout(status);
}
