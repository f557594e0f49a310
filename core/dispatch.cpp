// The multi-call dispatcher: start-up, lookup, the "--help" rule, the set-uid
// policy, the entry call and the exit with the entry's status.

#include "core/dispatch.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <unistd.h>

#include "core/applet_tables.h"
#include "core/suid_config.h"
#include "core/usage.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/startup_data.h"
#include "lib/files/paths.h"

KORVANE_STARTUP_DATA constinit std::uint32_t cached_real_uid = 0;

// Only a fault lets an exception escape (they are an interpreter's return
// point), and the library's default handler for one, which names its type,
// would bring a whole demangler into the executable: abort plainly instead.
namespace __gnu_cxx {
void __verbose_terminate_handler() {
    std::abort();
}
} // namespace __gnu_cxx

namespace {

constexpr int APPLET_NOT_FOUND_STATUS = 127;
constexpr std::uint8_t EXIT_STATUS_MASK = 0xff;
// The allocator hands memory back early and maps large blocks of their own.
constexpr int ALLOCATOR_TRIM_THRESHOLD = 8192;
constexpr int ALLOCATOR_MMAP_THRESHOLD = 32512;

// The vector a start without any argument runs with: the product command,
// which then reads no further than its own terminator.
constinit char product_name_text[] = "korvane";
constinit char* product_only_vector[] = {product_name_text, nullptr};

// The names whose "--help" runs the applet instead of printing the usage.
bool runs_despite_help(const char* name) {
    return std::strcmp(name, "test") == 0 || std::strcmp(name, "true") == 0 ||
           std::strcmp(name, "false") == 0;
}

void apply_suid_class(int applet) {
    switch (suid_class_of(applet)) {
    case SUID_MUST_BE_SUID:
        if (geteuid() != 0)
            fatal_error_text("must be suid to work properly");
        break;
    case SUID_KEEP: break;
    case SUID_DROP:
        setgid_or_die(getgid());
        setuid_or_die(getuid());
        break;
    }
}

// Standard output is flushed here rather than by exit, so that a write that
// failed, now or earlier, turns success into failure.
std::uint8_t flush_standard_output_into(int status) {
    const std::uint8_t code = status & EXIT_STATUS_MASK;
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return code;
    report_errno_text("standard output");
    return code == EXIT_SUCCESS ? EXIT_FAILURE : code;
}

} // namespace

const char* applet_name_of(int applet) {
    const char* name = applet_name_table;
    for (int n = 0; n < applet; ++n)
        name += std::strlen(name) + 1;
    return name;
}

int find_applet_index(const char* name) {
    int block = 0;
    for (int k = APPLET_SAMPLE_COUNT; k >= 1; --k) {
        if (std::strcmp(applet_name_table + applet_name_samples[k - 1], name) <= 0) {
            block = k;
            break;
        }
    }
    const int first = applet_block_start(block);
    const int end = applet_block_start(block + 1);
    const char* candidate =
        block ? applet_name_table + applet_name_samples[block - 1] : applet_name_table;
    for (int applet = first; applet < end; ++applet) {
        if (std::strcmp(candidate, name) == 0)
            return applet;
        candidate += std::strlen(candidate) + 1;
    }
    return -1;
}

void run_applet_by_index(int applet, const char* name, char** argv) {
    int argc = 0;
    while (argv[argc])
        ++argc;
    current_applet_name = name;
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0 && !runs_despite_help(name)) {
        fatal_exit_code = EXIT_SUCCESS;
        show_usage_and_exit();
    }
    if (cached_real_uid != 0) {
        if (!apply_suid_config_entry(applet))
            apply_suid_class(applet);
        free_suid_config();
    }
    const int status = applet_entry_table[applet](argc, argv);
    fatal_exit_code = flush_standard_output_into(status);
    fatal_exit();
}

void run_applet_by_name(const char* name, char** argv) {
    if (std::strncmp(name, PRODUCT_NAME, std::strlen(PRODUCT_NAME)) == 0)
        run_product_command(name, argv);
    const int applet = find_applet_index(name);
    if (applet >= 0)
        run_applet_by_index(applet, name, argv);
    write_text_stderr(name);
    write_text_stderr(": applet not found\n");
    std::exit(APPLET_NOT_FOUND_STATUS);
}

void program_main(int, char** argv) {
    mallopt(M_TRIM_THRESHOLD, ALLOCATOR_TRIM_THRESHOLD);
    mallopt(M_MMAP_THRESHOLD, ALLOCATOR_MMAP_THRESHOLD);
    init_process_globals(PRODUCT_NAME);
    if (!argv[0])
        argv = product_only_vector;
    const char* name = argv[0];
    if (*name == '-')
        ++name;
    current_applet_name = base_name_of(name);
    cached_real_uid = getuid();
    if (cached_real_uid != 0)
        read_suid_config();
    run_applet_by_name(current_applet_name, argv);
}
