// cp: copy files and directory trees through the shared copy engine.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h>
#include <string>
#include <sys/stat.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/copy_path.h"
#include "lib/files/make_directory.h"
#include "lib/files/paths.h"
#include "lib/text/strings.h"

// Turns the command line into one flag word and passes each source with it to copy_path. Most
// option bits double as the engine's own flags, so copy_word_of only has to adjust the few that
// differ. With two operands copy_pair runs first and either settles the copy or returns -1, which
// leaves the source to the loop that copies into a directory. That loop goes on after a failed
// source and reports the failure in the exit status.
KORVANE_COMMAND("cp", cp_entry, bin, drop,
                "[-arPLHpfilsTuv] SOURCE... DEST\n"
                "\n"
                "Copy SOURCEs to DEST\n"
                "\n"
                "\t-a\tSame as -dpR\n"
                "\t-R,-r\tRecurse\n"
                "\t-d,-P\tPreserve symlinks (default if -R)\n"
                "\t-L\tFollow all symlinks\n"
                "\t-H\tFollow symlinks on command line\n"
                "\t-p\tPreserve file attributes if possible\n"
                "\t-f\tOverwrite\n"
                "\t-i\tPrompt before overwrite\n"
                "\t-l,-s\tCreate (sym)links\n"
                "\t-T\tRefuse to copy if DEST is a directory\n"
                "\t-u\tCopy only newer files\n"
                "\t-v\tVerbose\n"
                "\t--parents\tUse full source file name under DIRECTORY\n"
                "\t--remove-destination\tRemove DEST before opening it\n"
                "\t--reflink[=WHEN]\tClone the data: always, or auto");

namespace {

// The bits below are derived from this string, so moving or inserting a letter shifts them away
// from the engine's values.
constexpr const char* CP_OPTIONS = "^pdRfilsLHarPvuT\0-2:l--s:s--l:Pd:rRd:Rd:apdR";

// cp's option bits are the copy engine's flag word, except that the engine
// reads bit 1 as "follow links".
enum : unsigned {
    OPT_PRESERVE = option_bit(CP_OPTIONS, 'p'),
    OPT_NO_DEREFERENCE = option_bit(CP_OPTIONS, 'd'),
    OPT_RECURSIVE = option_bit(CP_OPTIONS, 'R'),
    OPT_FORCE = option_bit(CP_OPTIONS, 'f'),
    OPT_INTERACTIVE = option_bit(CP_OPTIONS, 'i'),
    OPT_HARD_LINK = option_bit(CP_OPTIONS, 'l'),
    OPT_SYMBOLIC_LINK = option_bit(CP_OPTIONS, 's'),
    OPT_FOLLOW_ALL = option_bit(CP_OPTIONS, 'L'),
    OPT_FOLLOW_OPERANDS = option_bit(CP_OPTIONS, 'H'),
    OPT_ARCHIVE = option_bit(CP_OPTIONS, 'a'),
    OPT_RECURSIVE_LOWER = option_bit(CP_OPTIONS, 'r'),
    OPT_PHYSICAL = option_bit(CP_OPTIONS, 'P'),
    OPT_VERBOSE = option_bit(CP_OPTIONS, 'v'),
    OPT_UPDATE = option_bit(CP_OPTIONS, 'u'),
    OPT_NO_TARGET_DIRECTORY = option_bit(CP_OPTIONS, 'T'),
    OPT_REMOVE_DESTINATION = long_only_option_bit(CP_OPTIONS, 0),
    OPT_PARENTS = long_only_option_bit(CP_OPTIONS, 1),
    OPT_REFLINK = long_only_option_bit(CP_OPTIONS, 2),
    // No option's own: the word "always" of --reflink.
    OPT_REFLINK_ALWAYS = long_only_option_bit(CP_OPTIONS, 3),
};

// copy_word_of passes these bits on untranslated, so a mismatch has to stop the build.
// OPT_NO_DEREFERENCE is absent because its meaning is the reverse of the engine's.
static_assert(unsigned{OPT_PRESERVE} == COPY_PRESERVE &&
              unsigned{OPT_RECURSIVE} == COPY_RECURSIVE &&
              unsigned{OPT_INTERACTIVE} == COPY_INTERACTIVE &&
              unsigned{OPT_HARD_LINK} == COPY_HARD_LINK &&
              unsigned{OPT_SYMBOLIC_LINK} == COPY_SYMBOLIC_LINK &&
              unsigned{OPT_FOLLOW_OPERANDS} == COPY_FOLLOW_OPERAND_LINKS &&
              unsigned{OPT_VERBOSE} == COPY_VERBOSE && unsigned{OPT_UPDATE} == COPY_UPDATE &&
              unsigned{OPT_REMOVE_DESTINATION} == COPY_REMOVE_FIRST &&
              unsigned{OPT_REFLINK} == COPY_CLONE &&
              unsigned{OPT_REFLINK_ALWAYS} == COPY_CLONE_ONLY);

enum : unsigned char {
    // Codes from 128 up cannot collide with an ASCII option letter.
    CODE_REMOVE_DESTINATION = 128,
    CODE_PARENTS,
    CODE_REFLINK,
};

constexpr long_option CP_LONG_OPTIONS[] = {
    {"archive", no_argument, 'a'},
    {"force", no_argument, 'f'},
    {"interactive", no_argument, 'i'},
    {"link", no_argument, 'l'},
    {"dereference", no_argument, 'L'},
    {"no-dereference", no_argument, 'P'},
    {"recursive", no_argument, 'R'},
    {"symbolic-link", no_argument, 's'},
    {"no-target-directory", no_argument, 'T'},
    {"verbose", no_argument, 'v'},
    {"update", no_argument, 'u'},
    {"remove-destination", no_argument, CODE_REMOVE_DESTINATION},
    {"parents", no_argument, CODE_PARENTS},
    {"reflink", optional_argument, CODE_REFLINK},
};

// Each word ends with a null, and the literal's own final null adds the empty word that closes the
// list. The order must match the indexes below.
constexpr char REFLINK_WORDS[] = "always\0auto\0";
enum : int { REFLINK_ALWAYS_WORD = 0, REFLINK_AUTO_WORD = 1 };

// A null word means --reflink came without =WHEN and counts as "always". With "auto" the index is
// 1 and only OPT_REFLINK is set, so cloning is tried but not demanded; an unknown word ends in the
// usage text.
unsigned reflink_bits(const char* word) {
    if (!word)
        return OPT_REFLINK | OPT_REFLINK_ALWAYS;
    switch (packed_list_index(REFLINK_WORDS, word)) {
    case REFLINK_ALWAYS_WORD: return OPT_REFLINK | OPT_REFLINK_ALWAYS;
    case REFLINK_AUTO_WORD: return OPT_REFLINK;
    default: show_usage_and_exit();
    }
}

// The option bits as the copy engine's flag word.
unsigned copy_word_of(unsigned options, const char* reflink_word) {
    // Both clone bits are cleared first, so that the word given to --reflink alone decides them.
    unsigned word = options & ~(OPT_REFLINK | OPT_REFLINK_ALWAYS);
    if (options & OPT_REFLINK)
        word |= reflink_bits(reflink_word);
    // Without -L the shared bit is flipped: set by -d it becomes 0, do not follow, and left clear
    // it becomes 1, follow. With -L it is forced on, whatever -d left there.
    if (options & OPT_FOLLOW_ALL)
        word |= COPY_FOLLOW_LINKS;
    else
        word ^= COPY_FOLLOW_LINKS;
    if (options & OPT_REMOVE_DESTINATION)
        word |= OPT_FORCE;
    return word;
}

bool is_directory_status(const struct stat& status) {
    return S_ISDIR(status.st_mode);
}

// Copies one source into the destination directory; false after a reported failure.
bool copy_into(unsigned word, const char* source, const char* destination) {
    std::string target;
    if (word & OPT_PARENTS) {
        // With --parents, source a/b/c and destination out give out/a/b/c, and out/a/b is created
        // first. Failing to create it ends the whole run, not just this source.
        target = join_path_alloc(destination, source);
        // dirname may write into its argument, so it gets a copy and target stays whole for
        // copy_path.
        std::string leading(target);
        if (make_directory_tree(dirname(leading.data()), -1, MAKE_DIRECTORY_PARENTS) != 0)
            fatal_exit();
    } else {
        // The base name is taken from a writable copy, which leaves the operand in argv untouched.
        std::string last(source);
        target = join_path_alloc(destination, base_name_trimmed(last.data()));
    }
    return copy_path(source, target.c_str(), word) >= 0;
}

// The two-operand forms; returns the status, or -1 to go on with the loop.
int copy_pair(unsigned word, const char* source, const char* destination) {
    struct stat source_status, destination_status;
    // A symbolic link to a directory counts as a directory here only if links are followed; the
    // destination below is examined through its link in either case.
    const int examined =
        word & COPY_FOLLOW_LINKS ? stat(source, &source_status) : lstat(source, &source_status);
    if (examined != 0) {
        report_errno("can't stat '%s'", source);
        return EXIT_FAILURE;
    }
    const bool destination_exists = stat(destination, &destination_status) == 0;
    const bool source_is_directory = is_directory_status(source_status);
    const bool destination_is_directory =
        destination_exists && is_directory_status(destination_status);
    if ((word & OPT_NO_TARGET_DIRECTORY) && !source_is_directory && destination_is_directory)
        fatal_error("'%s' is a directory", destination);
    if ((word & OPT_PARENTS) && !destination_is_directory)
        fatal_error_text("with --parents, the destination must be a directory");
    // The destination is the exact target name for a non-directory going to anything but a
    // directory, for a recursive copy to a name that does not exist yet, and for -T. A file going
    // to an existing directory fits none of these and returns -1.
    if ((!source_is_directory && !destination_is_directory) ||
        ((word & OPT_RECURSIVE) && source_is_directory && !destination_exists) ||
        (word & OPT_NO_TARGET_DIRECTORY))
        return copy_path(source, destination, word) >= 0 ? EXIT_SUCCESS : EXIT_FAILURE;
    return -1;
}

} // namespace

int cp_entry(int argc, char** argv) {
    const char* reflink_word = nullptr;
    const unsigned options = parse_options_long(argv, CP_OPTIONS, CP_LONG_OPTIONS, &reflink_word);
    const unsigned word = copy_word_of(options, reflink_word);
    char** operands = argv + optind;
    const int count = argc - optind;
    const char* destination = operands[count - 1];
    // Only a pair can name its target exactly; with more operands the last one has to serve as a
    // directory, which contradicts -T.
    if (count == 2) {
        const int status = copy_pair(word, operands[0], destination);
        if (status >= 0)
            return status;
    } else if (word & OPT_NO_TARGET_DIRECTORY) {
        fatal_error_text("too many arguments");
    }
    int status = EXIT_SUCCESS;
    for (int i = 0; i < count - 1; ++i) {
        if (!copy_into(word, operands[i], destination))
            status = EXIT_FAILURE;
    }
    return status;
}
