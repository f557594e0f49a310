// sed: the stream editor.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "editors/sed/executor.h"
#include "editors/sed/script.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/io/line_reader.h"

// The name, entry function and usage text are registered together. The usage text states promises
// the code below keeps: every -e is compiled before any -f, and a "-" operand closes a run.
KORVANE_COMMAND("sed", sed_entry, bin, drop,
                "[-i[SFX]] [-nrE] [-f FILE]... [-e CMD]... [FILE]...\n"
                "or: sed [-i[SFX]] [-nrE] CMD [FILE]...\n"
                "\n"
                "Edit each line of FILEs (or stdin) with the script CMD\n"
                "\n"
                "\t-e, --expression CMD\tAdd CMD to the script (all -e come before all -f)\n"
                "\t-f, --file FILE\tAdd the lines of FILE to the script ('-' is stdin)\n"
                "\t-i[SFX], --in-place[=SFX]\tEdit each file in place, keeping the old one "
                "as FILE+SFX\n"
                "\t\twhen SFX is given\n"
                "\t-n, --quiet, --silent\tPrint nothing unless the script asks (p, P, s///p, ...)\n"
                "\t-r, -E, --regexp-extended\tUse extended regular expressions\n"
                "\n"
                "A FILE named '-' is stdin, and the files before it end one run:\n"
                "line numbers start again and $ is the last line of each run");

namespace {

constexpr const char* SED_OPTIONS = "^i::rEne:*f:*\0nn";

// Each bit is looked up by its letter in SED_OPTIONS, so the option string can be reordered
// without touching these. r and E have separate bits and sed_entry tests them together.
enum : unsigned {
    OPT_IN_PLACE = option_bit(SED_OPTIONS, 'i'),
    OPT_EXTENDED_R = option_bit(SED_OPTIONS, 'r'),
    OPT_EXTENDED_E = option_bit(SED_OPTIONS, 'E'),
    OPT_QUIET = option_bit(SED_OPTIONS, 'n'),
    OPT_EXPRESSION = option_bit(SED_OPTIONS, 'e'),
    OPT_FILE = option_bit(SED_OPTIONS, 'f'),
};

constexpr std::size_t OUTPUT_BUFFER_SIZE = 64 * 1024;
// Permissions plus the set-id and sticky bits, without the file type: a regular file's 0100644
// becomes 0644.
constexpr mode_t PERMISSION_BITS = 07777;
const char TEMP_SUFFIX[] = "XXXXXX";

// The in-place replacement being written, for the exit hook: a fatal error
// never leaves it behind.
constinit const std::string* in_place_temp_name = nullptr;

// Runs on a fatal exit. An empty name means no replacement is pending, so edit_in_place must clear
// temp_name as soon as the copy is removed or moved.
void remove_sed_temp_file() {
    if (in_place_temp_name && !in_place_temp_name->empty())
        unlink(in_place_temp_name->c_str());
}

// The executor is built from script, so script must stay declared before it: members are
// initialised in declaration order.
struct sed_state {
    sed_script script;
    sed_executor executor{script};
    std::string temp_name;
    int status = EXIT_SUCCESS;
};

// The copy gets the file's permission bits and, where allowed, its owner;
// the mode comes last, as a change of owner may clear set-id bits.
void give_identity_of(int fd, const struct stat& status) {
    // Failure is tolerated, since an ordinary user may not give files away. errno is reset so that
    // no later message reports this error.
    if (fchown(fd, status.st_uid, status.st_gid) != 0)
        errno = 0;
    if (fchmod(fd, status.st_mode & PERMISSION_BITS) != 0)
        errno = 0;
}

void add_script_file(sed_compiler& compiler, const char* name) {
    const input_fd owner(open_input_path_or_die(name));
    line_reader input(owner.get(), owner.is_standard_input() ? STANDARD_INPUT_LABEL : name);
    while (const auto line = input.next())
        compiler.add_command(*line);
    // next() stops the loop at the end of input and on a read error alike; finish() tells them
    // apart, so a script read only in part is never run.
    if (!input.finish())
        fatal_exit();
}

// Writes the edited copy of one file beside it and puts it in the file's
// place only when the whole file was read and the copy is safely on disk;
// otherwise the file stays as it was.
void edit_in_place(sed_state& state, const char* name, const char* suffix) {
    struct stat status;
    // A file that can't be edited only sets the exit status; edit_files_in_place still goes on to
    // the next one.
    if (stat(name, &status) != 0) {
        report_errno_text(name);
        state.status = EXIT_FAILURE;
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        report_error("couldn't edit %s: not a regular file", name);
        state.status = EXIT_FAILURE;
        return;
    }
    // The copy is made in the file's own directory, so the final move stays within one file
    // system.
    state.temp_name = std::string(name) + TEMP_SUFFIX;
    unique_fd fd = make_temp_file_or_die(state.temp_name);
    give_identity_of(fd.get(), status);
    // The stream takes over the descriptor below, but fsync still needs its number.
    const int raw_fd = fd.get();
    unique_stream stream = stream_on_fd_write_or_die(fd.release());
    // Static, because the buffer must outlive the stream using it. Files are edited one at a time
    // and each stream is closed before the next opens, so they can share it.
    static char buffer[OUTPUT_BUFFER_SIZE];
    std::setvbuf(stream.get(), buffer, _IOFBF, sizeof buffer);
    sed_output output{stream.get()};

    // Each file is a run of its own under -i, so addresses start afresh here.
    state.executor.reset_addresses();
    const char* const operands[] = {name};
    const bool all_read = state.executor.run(operands, output);
    flush_sed_output(output);
    // The order matters: the stream's buffer is flushed first, fsync then forces the data to disk,
    // and fclose reports any last error. release() keeps the stream from being closed twice.
    if (fsync(raw_fd) != 0 || std::fclose(stream.release()) != 0)
        fail_sed_write();
    if (!all_read) {
        unlink(state.temp_name.c_str());
        state.temp_name.clear();
        state.status = EXIT_FAILURE;
        return;
    }
    // With suffix ".bak", a.txt first becomes a.txt.bak, then the copy becomes a.txt. The other
    // order would save the edited text as the backup.
    if (suffix)
        move_path_or_die(name, (std::string(name) + suffix).c_str());
    move_path_or_die(state.temp_name.c_str(), name);
    // The temporary name no longer exists, so the exit hook must not try to remove it.
    state.temp_name.clear();
}

// Without -i: a "-" operand is standard input and ends a run with the
// operands before it; the rest make a last run.
void edit_streams(sed_state& state, std::vector<const char*>& operands) {
    // For the operands a - b, the first run holds a and standard input, and run_start moves to 2;
    // the last run holds b. With a "-" at the end nothing is left over, and no empty run is made.
    std::size_t run_start = 0;
    auto run = [&](std::size_t end) {
        state.executor.reset_addresses();
        const std::span<const char* const> run_operands(operands.data() + run_start,
                                                        end - run_start);
        if (!state.executor.run(run_operands, state.script.standard_output))
            state.status = EXIT_FAILURE;
        run_start = end;
    };
    for (std::size_t i = 0; i < operands.size(); ++i) {
        if (std::strcmp(operands[i], "-") == 0) {
            operands[i] = STANDARD_INPUT_LABEL;
            run(i + 1);
        }
    }
    if (run_start < operands.size())
        run(operands.size());
}

// Files the script writes to stay open across all operands and are closed only here, where fclose
// can still reveal a failed write. Standard output is flushed but left open.
void flush_every_output(sed_state& state) {
    flush_sed_output(state.script.standard_output);
    for (sed_output& output : state.script.outputs) {
        flush_sed_output(output);
        if (std::fclose(output.stream) != 0)
            fail_sed_write();
    }
}

constexpr long_option SED_LONG_OPTIONS[] = {
    {"in-place", optional_argument, 'i'},
    {"regexp-extended", no_argument, 'r'},
    {"quiet", no_argument, 'n'},
    {"silent", no_argument, 'n'},
    {"expression", required_argument, 'e'},
    {"file", required_argument, 'f'},
};

// The script from -e and -f, or else from the first operand; returns the operands after it.
char** compile_script(sed_state& state, unsigned options, const option_list& expressions,
                      const option_list& script_files, char** argv) {
    // One compiler takes all the pieces in turn, so finish() may be called only after the last of
    // them.
    sed_compiler compiler(state.script);
    for (const char* text : expressions)
        compiler.add_command_block(text);
    for (const char* name : script_files)
        add_script_file(compiler, name);
    // The option bits decide, not whether any commands were found: after -e or -f, even with an
    // empty script, the first operand is a file.
    if (!(options & (OPT_EXPRESSION | OPT_FILE))) {
        if (!*argv)
            show_usage_and_exit();
        compiler.add_command_block(*argv++);
    }
    compiler.finish();
    return argv;
}

// A terminal sees each line as it is done; anything else gets blocks.
void buffer_standard_output() {
    // Static, since stdout may still be flushed at exit, long after this returns. setvbuf has to
    // come before the first output.
    static char output_buffer[OUTPUT_BUFFER_SIZE];
    if (!isatty(STDOUT_FILENO))
        std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
}

void edit_files_in_place(sed_state& state, const std::vector<const char*>& operands,
                         const char* suffix) {
    if (operands.empty())
        fatal_error("%s requires an argument", "-i");
    for (const char* name : operands) {
        // An empty suffix counts as none, so no backup is kept.
        edit_in_place(state, name, suffix && *suffix ? suffix : nullptr);
        // Checked after edit_in_place returns, so the file in which the script quit is still put
        // in place; later files stay untouched.
        if (state.executor.quit())
            break;
    }
}

} // namespace

int sed_entry(int, char** argv) {
    if (argv[1] && std::strcmp(argv[1], "--version") == 0) {
        std::puts("This is not GNU sed version 4.0");
        return EXIT_SUCCESS;
    }
    const char* suffix = nullptr;
    option_list expressions, script_files;
    int quiet = 0;
    const unsigned options = parse_options_long(argv, SED_OPTIONS, SED_LONG_OPTIONS, &suffix,
                                                &expressions, &script_files, &quiet);
    argv += optind;

    sed_state state;
    state.script.quiet = quiet;
    if (options & (OPT_EXTENDED_R | OPT_EXTENDED_E))
        state.script.regex_flags |= REG_EXTENDED;
    // Set up before the script is compiled, as compiling can already end in a fatal exit.
    // temp_name is still empty then, and the hook does nothing.
    if (options & OPT_IN_PLACE) {
        in_place_temp_name = &state.temp_name;
        fatal_exit_hook = remove_sed_temp_file;
    }
    argv = compile_script(state, options, expressions, script_files, argv);

    buffer_standard_output();
    std::vector<const char*> operands;
    for (; *argv; ++argv)
        operands.push_back(*argv);
    if (options & OPT_IN_PLACE) {
        edit_files_in_place(state, operands, suffix);
    } else {
        if (operands.empty())
            operands.push_back(STANDARD_INPUT_LABEL);
        edit_streams(state, operands);
    }
    flush_every_output(state);
    // state dies on return while the hook stays installed, so the pointer into it has to go first.
    in_place_temp_name = nullptr;
    return state.status;
}
