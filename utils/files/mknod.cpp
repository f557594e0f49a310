// mkfifo, mknod: make named pipes and device nodes.

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/permissions.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("mkfifo", mkfifo_entry, usr_bin, drop,
                "[-m MODE] NAME...\n"
                "\n"
                "Create named pipe\n"
                "\n"
                "\t-m MODE\tMode (default a=rw)");

KORVANE_COMMAND("mknod", mknod_entry, bin, drop,
                "[-m MODE] NAME TYPE [MAJOR MINOR]\n"
                "\n"
                "Create a special file (block, character, or pipe)\n"
                "\n"
                "\t-m MODE\tCreation mode (default a=rw)\n"
                "TYPE:\n"
                "\tb\tBlock device\n"
                "\tc or u\tCharacter device\n"
                "\tp\tNamed pipe (MAJOR MINOR must be omitted)");

namespace {

constexpr mode_t DEFAULT_NODE_MODE = 0666;
// The kernel's device numbers hold a 12-bit major and a 20-bit minor.
constexpr unsigned MAJOR_MAX = (1u << 12) - 1;
constexpr unsigned MINOR_MAX = (1u << 20) - 1;

// The mode of -m applied to 0666, then a umask of 0 so that it holds
// exactly; 0666 less the umask without -m.
mode_t mode_option_or_default(char** argv) {
    const char* mode_text = nullptr;
    parse_options(argv, "m:", &mode_text);
    if (!mode_text)
        return DEFAULT_NODE_MODE;
    const long mode = parse_mode_text(mode_text, DEFAULT_NODE_MODE);
    if (mode < 0)
        fatal_error("invalid mode '%s'", mode_text);
    umask(0);
    return static_cast<mode_t>(mode);
}

} // namespace

int mkfifo_entry(int, char** argv) {
    const mode_t mode = mode_option_or_default(argv);
    char** operand = argv + optind;
    if (!*operand)
        show_usage_and_exit();
    int status = EXIT_SUCCESS;
    for (; *operand; ++operand) {
        if (mkfifo(*operand, mode) != 0) {
            report_errno_text(*operand);
            status = EXIT_FAILURE;
        }
    }
    return status;
}

int mknod_entry(int, char** argv) {
    mode_t mode = mode_option_or_default(argv);
    char** operand = argv + optind;
    if (!operand[0] || !operand[1] || operand[1][0] == '\0' || operand[1][1] != '\0')
        show_usage_and_exit();
    const char* name = operand[0];
    const char* type = std::strchr("pcub", operand[1][0]);
    if (!type)
        show_usage_and_exit();

    dev_t device = 0;
    if (*type == 'p') {
        if (operand[2])
            show_usage_and_exit();
        mode |= S_IFIFO;
    } else {
        if (!operand[2] || !operand[3] || operand[4])
            show_usage_and_exit();
        mode |= *type == 'b' ? S_IFBLK : S_IFCHR;
        const unsigned major_number =
            static_cast<unsigned>(text_to_u64_or_die(operand[2], 0, MAJOR_MAX));
        const unsigned minor_number =
            static_cast<unsigned>(text_to_u64_or_die(operand[3], 0, MINOR_MAX));
        device = makedev(major_number, minor_number);
    }
    if (mknod(name, mode, device) != 0)
        fatal_errno_text(name);
    return EXIT_SUCCESS;
}
