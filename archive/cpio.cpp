// cpio: list, extract and create "newc" archives, or copy a tree through one.

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "archive/archive_reader.h"
#include "archive/formats/cpio_format.h"
#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/process/spawn.h"

// Lists, extracts, creates or copies "newc" archives, with the standard streams as the fixed ends
// of the data path. cpio_entry parses the options, puts a file given with -F onto the matching
// stream, and then either hands over to write_newc_archive or reads members from standard input
// until none are left. Pass-through joins both halves: a forked child writes an archive into a
// pipe while the parent extracts it in the target directory. The reader carries the owner override
// for both sides, so it is stored before a writer starts.
KORVANE_COMMAND("cpio", cpio_entry, bin, drop,
                "[-dimuvt0L] [-F FILE] [-R USER[:GROUP]] [-o -H newc] [-p DIR] [EXTR_FILE]...\n"
                "\n"
                "Extract (-i) or list (-t) files from a cpio archive, create (-o) an archive\n"
                "of the names read from stdin, or copy them into DIR (-p)\n"
                "\n"
                "Main operation mode:\n"
                "\t-t, --list\tList\n"
                "\t-i, --extract\tExtract EXTR_FILEs (or all)\n"
                "\t-o, --create\tCreate (requires -H newc)\n"
                "\t-p, --pass-through DIR\tCopy files to DIR\n"
                "Options:\n"
                "\t-H, --format newc\tArchive format\n"
                "\t-d\tMake leading directories\n"
                "\t-m\tRestore mtime\n"
                "\t-v, --verbose\tVerbose: list names (with -t: long listing)\n"
                "\t-u\tOverwrite existing files, newer or not\n"
                "\t-F FILE\tInput (-t,-i,-p) or output (-o) file\n"
                "\t-R, --owner USER[:GROUP]\tSet owner of created files and written headers\n"
                "\t-L\tDereference symlinks\n"
                "\t-0, --null\tNames on stdin end with NUL\n"
                "\t--to-stdout\tExtract to stdout\n"
                "\t--quiet\tDon't print the block count");

namespace {

// A colon marks a letter with an argument. These are F, R and H, and cpio_entry passes its result
// pointers to the parser in that same order.
constexpr const char* CPIO_OPTIONS = "it0uvdmLF:R:oH:p";

enum : std::uint32_t {
    OPT_EXTRACT = option_bit(CPIO_OPTIONS, 'i'),
    OPT_LIST = option_bit(CPIO_OPTIONS, 't'),
    OPT_NULL = option_bit(CPIO_OPTIONS, '0'),
    OPT_UNCONDITIONAL = option_bit(CPIO_OPTIONS, 'u'),
    OPT_VERBOSE = option_bit(CPIO_OPTIONS, 'v'),
    OPT_MAKE_DIRECTORIES = option_bit(CPIO_OPTIONS, 'd'),
    OPT_PRESERVE_MTIME = option_bit(CPIO_OPTIONS, 'm'),
    OPT_DEREFERENCE = option_bit(CPIO_OPTIONS, 'L'),
    OPT_FILE = option_bit(CPIO_OPTIONS, 'F'),
    OPT_OWNER = option_bit(CPIO_OPTIONS, 'R'),
    OPT_CREATE = option_bit(CPIO_OPTIONS, 'o'),
    OPT_FORMAT = option_bit(CPIO_OPTIONS, 'H'),
    OPT_PASS_THROUGH = option_bit(CPIO_OPTIONS, 'p'),
};

// Values above the ASCII range, so a long option without a letter cannot clash with an option
// letter.
constexpr std::uint8_t LONG_QUIET = 128;
constexpr std::uint8_t LONG_TO_STDOUT = 129;

constexpr long_option CPIO_LONG_OPTIONS[] = {
    {"extract", no_argument, 'i'},      {"list", no_argument, 't'},
    {"create", no_argument, 'o'},       {"format", required_argument, 'H'},
    {"pass-through", no_argument, 'p'}, {"owner", required_argument, 'R'},
    {"verbose", no_argument, 'v'},      {"null", no_argument, '0'},
    {"quiet", no_argument, LONG_QUIET}, {"to-stdout", no_argument, LONG_TO_STDOUT},
};

enum : std::uint32_t {
    OPT_QUIET = option_bit(CPIO_OPTIONS, CPIO_LONG_OPTIONS, LONG_QUIET),
    OPT_TO_STDOUT = option_bit(CPIO_OPTIONS, CPIO_LONG_OPTIONS, LONG_TO_STDOUT),
};

constexpr mode_t DESTINATION_MODE = 0777;

struct cpio_options {
    std::uint32_t bits = 0;
    const char* archive_file = nullptr;
    const char* owner = nullptr;
    const char* format = nullptr;
};

// Shared by create and pass-through, so both treat names, links and owners alike.
newc_writer_options writer_options(const cpio_options& options, const archive_reader& reader) {
    newc_writer_options writer;
    writer.null_terminated = options.bits & OPT_NULL;
    writer.follow_links = options.bits & OPT_DEREFERENCE;
    writer.uid = reader.owner_override_uid;
    writer.gid = reader.owner_override_gid;
    return writer;
}

int create_archive(const cpio_options& options, const archive_reader& reader) {
    // Only the first letter of the format is compared. The test precedes the open, so a missing -H
    // does not truncate an existing archive.
    if (!options.format || options.format[0] != 'n')
        show_usage_and_exit();
    if (options.archive_file) {
        const unique_fd file = open_path_or_die(options.archive_file, O_WRONLY | O_CREAT | O_TRUNC);
        dup2_or_die(file.get(), STDOUT_FILENO);
    }
    return write_newc_archive(writer_options(options, reader));
}

// The writing child feeds the pipe that becomes our standard input; we
// extract in DIR.
pid_t start_pass_through(const cpio_options& options, const archive_reader& reader,
                         const char* directory) {
    // The result is ignored because the directory may already exist; if it could not be made,
    // chdir_or_die stops the run below.
    if (options.bits & OPT_MAKE_DIRECTORIES)
        mkdir(directory, DESTINATION_MODE);
    pipe_ends pipe = pipe_or_die();
    // Text still buffered would be copied into the child, where a flush could send it into the
    // pipe ahead of the archive.
    std::fflush(nullptr);
    const pid_t child = fork_or_die();
    if (child == 0) {
        pipe.read.reset();
        dup2_or_die(pipe.write.get(), STDOUT_FILENO);
        pipe.write.reset();
        // _exit keeps the child from running the exit handlers it inherited and from going on into
        // the extraction code.
        _exit(write_newc_archive(writer_options(options, reader)));
    }
    // The parent must drop its write end, or it would never see the end of the pipe.
    pipe.write.reset();
    // Directory and standard input change only after the fork, so the child still reads names from
    // the original input and resolves relative ones in the original directory.
    chdir_or_die(directory);
    dup2_or_die(pipe.read.get(), STDIN_FILENO);
    return child;
}

void set_up_reader(const cpio_options& options, archive_reader& reader, char** operands) {
    if (options.bits & OPT_UNCONDITIONAL)
        reader.flags = (reader.flags & ~EXTRACT_NEWER) | UNLINK_OLD;
    if (options.bits & OPT_MAKE_DIRECTORIES)
        reader.flags |= CREATE_LEADING_DIRS;
    if (options.bits & OPT_PRESERVE_MTIME)
        reader.flags |= RESTORE_MTIME;
    if (options.bits & OPT_EXTRACT)
        reader.data_action =
            (options.bits & OPT_TO_STDOUT) ? copy_member_to_stdout : extract_member_to_disk;
    // Tested after extraction and replacing its data action, so -t together with -i writes no
    // files.
    if (options.bits & OPT_LIST) {
        reader.data_action = skip_member_data;
        reader.header_action =
            (options.bits & OPT_VERBOSE) ? list_member_verbose : list_member_name;
    } else if (options.bits & OPT_VERBOSE) {
        reader.header_action = list_member_name;
    }
    for (; *operands; ++operands)
        reader.accept.add(*operands);
    // Without operands no filter is installed here, so the reader's own stays in force.
    if (!reader.accept.empty())
        reader.filter = accept_listed_members;
}

} // namespace

int cpio_entry(int, char** argv) {
    auto reader = archive_reader_new();
    reader->flags = EXTRACT_NEWER;
    cpio_options options;
    options.bits = parse_options_long(argv, CPIO_OPTIONS, CPIO_LONG_OPTIONS, &options.archive_file,
                                      &options.owner, &options.format);
    char** operands = argv + optind;
    if (options.owner) {
        // Both ids start as "no override", so a part that parsing leaves untouched keeps that
        // meaning.
        owner_ids ids{static_cast<uid_t>(NO_OWNER_OVERRIDE), static_cast<gid_t>(NO_OWNER_OVERRIDE)};
        parse_owner_pair_or_die(ids, options.owner);
        reader->owner_override_uid = ids.uid;
        reader->owner_override_gid = ids.gid;
    }
    // With -o the file is the output, and create_archive opens it. With -p it supplies the names,
    // so it must be in place before the child is forked.
    if (options.archive_file && !(options.bits & OPT_CREATE)) {
        const unique_fd file = open_path_or_die(options.archive_file, O_RDONLY);
        dup2_or_die(file.get(), STDIN_FILENO);
    }
    pid_t writer = 0;
    if (options.bits & OPT_PASS_THROUGH) {
        if (!*operands)
            show_usage_and_exit();
        // DIR is taken off the operands; any that remain select members, as with -i. The bit set
        // next sends the parent down the extraction path.
        writer = start_pass_through(options, *reader, *operands++);
        options.bits |= OPT_EXTRACT;
    }
    if (options.bits & OPT_CREATE)
        return create_archive(options, *reader);
    if (!(options.bits & (OPT_EXTRACT | OPT_LIST)))
        show_usage_and_exit();
    set_up_reader(options, *reader, operands);

    reader->src_fd = STDIN_FILENO;
    while (read_cpio_header(*reader) == 0) {
    }
    // The call stands left of the &&, so deferred links are attempted even when a member has
    // failed.
    bool succeeded = create_deferred_links(*reader) && !reader->member_failed;
    // Waiting comes after reading, because a child with more data than the pipe holds cannot
    // finish until it is read.
    if (writer > 0 && wait_exit_code(writer) != 0) {
        report_error_text("the copy was cut short");
        succeeded = false;
    }
    if (reader->cpio_blocks != 0 && !(options.bits & OPT_QUIET)) {
        // Flushing first keeps listed names ahead of the count when both streams go to the same
        // place.
        std::fflush(stdout);
        std::fprintf(stderr, "%lu blocks\n", static_cast<unsigned long>(reader->cpio_blocks));
    }
    return succeeded ? EXIT_SUCCESS : EXIT_FAILURE;
}
