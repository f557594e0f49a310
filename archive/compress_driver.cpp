// The compressor commands' file driver.

#include "archive/compress_driver.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/codecs/lzma.h"
#include "archive/decompressor.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"

namespace {

// Runs a compression or decompression routine over the operands and replaces each source file with
// its result. process_operand fills an operand_run through open_input and then open_output, runs
// the routine between the two descriptors, and only afterwards settles times, report and removal
// of the source. A null run.name is the shared sign that no file is being replaced, so those later
// steps are skipped. While a named output is written, two globals and the fatal-exit hook allow
// its removal, so only one guarded run can be active at a time.
constexpr mode_t PERMISSION_BITS = 07777;
constexpr int PERCENT = 100;
// The output's mode: the input's permission bits, without a set-id bit whose
// owner or group would change to ours.
mode_t output_mode(const struct stat& input) {
    // The mask drops the file type that st_mode also carries. A file of mode 04755 owned by
    // another user becomes 0755.
    mode_t mode = input.st_mode & PERMISSION_BITS;
    if (input.st_uid != geteuid())
        mode &= ~S_ISUID;
    if (input.st_gid != getegid())
        mode &= ~S_ISGID;
    return mode;
}

// 25 bytes from 100 give 75, and 1 from 3 gives 100 - 33 = 67, as the division rounds down. Empty
// data gives 0 without dividing, and data that grew from 100 to 150 is raised from -50 to 0 before
// the cast.
unsigned saved_percent(std::int64_t compressed, std::int64_t uncompressed) {
    if (uncompressed <= 0)
        return 0;
    const std::int64_t percent = PERCENT - compressed * PERCENT / uncompressed;
    return percent < 0 ? 0 : static_cast<unsigned>(percent);
}

struct operand_run {
    const stream_driver& driver;
    const char* name = nullptr; // none for the standard input
    // The input's name, kept when the output is the standard output.
    const char* input_name = nullptr;
    // Owns only a descriptor opened for this operand and stays empty for the standard input; the
    // input field holds the number to use in either case.
    unique_fd input_owner{};
    int input = STDIN_FILENO;
    struct stat input_stat {};
    std::optional<std::string> output_name{};
    unique_fd output_owner{};
    int output = STDOUT_FILENO;
    // The decoder's, kept from one operand to the next.
    unpack_buffers* buffers = nullptr;
};

bool open_input(operand_run& run) {
    if (!run.name)
        return true;
    run.input_name = run.name;
    if (stat(run.name, &run.input_stat) != 0) {
        report_errno_text(run.name);
        return false;
    }
    run.input_owner = open_path_or_warn(run.name, O_RDONLY);
    if (!run.input_owner)
        return false;
    run.input = run.input_owner.get();
    // The mode given to the output is that of the file opened.
    fstat_or_die(run.input, &run.input_stat, run.name);
    return true;
}

// A test run wins over standard output, which wins over a new file. The first two clear run.name,
// so the source is neither reported as replaced nor deleted.
bool open_output(operand_run& run) {
    const std::uint32_t options = run.driver.options;
    if (options & DRIVER_TEST) {
        run.output_owner = open_path_or_die("/dev/null", O_WRONLY);
        run.output = run.output_owner.get();
        run.name = nullptr;
        return true;
    }
    if ((options & DRIVER_TO_STDOUT) || !run.name) {
        run.name = nullptr;
        return true;
    }
    run.output_name = run.driver.output_name(run.name, run.driver.suffix);
    if (!run.output_name) {
        report_error("%s: unknown suffix - ignored", run.name);
        return false;
    }
    // O_EXCL refuses an existing output, so forcing removes it first. The unlink needs no check: a
    // missing file does no harm, and one left in place makes the open fail.
    if (options & DRIVER_FORCE)
        unlink(run.output_name->c_str());
    run.output_owner = open_path_mode_or_warn(run.output_name->c_str(), O_WRONLY | O_CREAT | O_EXCL,
                                              output_mode(run.input_stat));
    if (!run.output_owner)
        return false;
    run.output = run.output_owner.get();
    return true;
}

std::int64_t run_routine(operand_run& run, unpack_stream_state& state) {
    // Clearing has to come before the fields are filled, or it would wipe them.
    unpack_stream_state_clear(state);
    state.buffers = run.buffers;
    state.src_fd = run.input;
    state.dst_fd = run.output;
    state.setting = run.driver.setting;
    unpack_engine_fn routine = run.driver.routine;
    // LZMA data has no signature: a named file is told by its ending.
    if ((run.driver.options & DRIVER_ANY_FORMAT) && run.input_name &&
        std::string_view(run.input_name).ends_with(".lzma")) {
        routine = unpack_lzma_stream;
    } else if (run.driver.options & DRIVER_ANY_FORMAT) {
        // Detection reads from the descriptor the engine will use, so signature_skipped is handed
        // on; otherwise the xz engine, for one, would look for its signature again.
        const auto detected = detect_compression_by_magic(state.src_fd, true);
        state.signature_skipped = detected->signature_skipped;
        routine = detected->engine;
    }
    return routine(state);
}

void report_replaced(const operand_run& run, std::int64_t result) {
    const std::int64_t input_size = run.input_stat.st_size;
    // The arguments swap with the direction, so packing 1000 bytes into 250 and unpacking 250 into
    // 1000 both report 75%.
    const unsigned percent = run.driver.compresses ? saved_percent(result, input_size)
                                                   : saved_percent(input_size, result);
    std::fprintf(stderr, "%s: %u%% - replaced with %s\n", run.name, percent,
                 run.output_name->c_str());
}

// The output being written, removed when the routine ends the program.
constinit const char* output_to_remove = nullptr;
using exit_hook_fn = void (*)();
// The hook installed before ours, called after the unlink and put back once the routine returns.
constinit exit_hook_fn hook_before_output = nullptr;

void remove_output_on_fatal_exit() {
    unlink(output_to_remove);
    if (hook_before_output)
        hook_before_output();
}

// Runs the routine with the output file removed should it end the program.
std::int64_t run_guarded(operand_run& run, unpack_stream_state& state) {
    // Standard output has no owner, and a test run owns /dev/null but has no output_name, so
    // neither is ever unlinked.
    if (!run.output_owner || run.driver.output_kept_on_fatal_error || !run.output_name)
        return run_routine(run, state);
    // The name is set before our hook is installed and cleared after the old one is back, so the
    // hook never meets a null path.
    output_to_remove = run.output_name->c_str();
    hook_before_output = fatal_exit_hook;
    fatal_exit_hook = remove_output_on_fatal_exit;
    const std::int64_t result = run_routine(run, state);
    fatal_exit_hook = hook_before_output;
    output_to_remove = nullptr;
    return result;
}

bool process_operand(const stream_driver& driver, const char* name, unpack_buffers& buffers) {
    operand_run run{driver};
    run.buffers = &buffers;
    if (name && std::strcmp(name, "-") != 0)
        run.name = name;
    if (!open_input(run))
        return false;
    // Tested before open_output, so that stopping here leaves no empty output file behind.
    if (!(driver.options & DRIVER_FORCE) && isatty(run.input))
        fatal_error_text("compressed data not read from terminal, use -f to force it");
    if (!open_output(run))
        return false;

    unpack_stream_state state;
    const std::int64_t result = run_guarded(run, state);
    if (run.output_owner) {
        // A stream_mtime of zero leaves the new file's own times alone.
        if (result >= 0 && run.name && state.stream_mtime != 0) {
            const struct timespec times[2] = {{state.stream_mtime, 0}, {state.stream_mtime, 0}};
            futimens(run.output, times);
        }
        // Some write errors surface only at close, so this has to succeed before the source is
        // removed below.
        close_or_die(run.output_owner.release());
    }
    if (result < 0) {
        if (run.name)
            unlink_or_die(run.output_name->c_str());
        return false;
    }
    if (!run.name)
        return true;
    if (driver.options & DRIVER_VERBOSE)
        report_replaced(run, result);
    if (!(driver.options & DRIVER_KEEP))
        unlink_or_die(run.name);
    return true;
}

// The position of the suffix's dot when name ends in "." and suffix.
std::optional<std::size_t> suffix_position(std::string_view name, std::string_view suffix) {
    // Only the text after the last dot counts: "a.tar.gz" with suffix "gz" gives position 5, and a
    // suffix containing a dot itself would never match.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || name.substr(dot + 1) != suffix)
        return std::nullopt;
    return dot;
}

} // namespace

// The suffix parameter is unused, as both endings are fixed here; it is present to match
// output_name_fn.
std::optional<std::string> gz_output_name(const char* input, const char*) {
    const std::string_view name(input);
    if (const auto dot = suffix_position(name, "gz"))
        return std::string(name.substr(0, *dot));
    if (const auto dot = suffix_position(name, "tgz"))
        return std::string(name.substr(0, *dot)) + ".tar";
    return std::nullopt;
}

std::optional<std::string> suffix_output_name(const char* input, const char* suffix) {
    const std::string_view name(input);
    if (const auto dot = suffix_position(name, suffix))
        return std::string(name.substr(0, *dot));
    return std::nullopt;
}

std::optional<std::string> add_suffix_name(const char* input, const char* suffix) {
    return std::string(input) + "." + suffix;
}

int stream_file_driver(const stream_driver& driver, char** operands) {
    bool all_done = true;
    unpack_buffers buffers;
    if (!*operands)
        return process_operand(driver, nullptr, buffers) ? EXIT_SUCCESS : EXIT_FAILURE;
    // The call is made whatever all_done already holds, so one failure changes the exit code but
    // not the handling of later operands.
    for (; *operands; ++operands)
        all_done &= process_operand(driver, *operands, buffers);
    return all_done ? EXIT_SUCCESS : EXIT_FAILURE;
}
