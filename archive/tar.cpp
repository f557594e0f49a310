// tar: list, extract and create tar archives, optionally compressed.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "archive/archive_reader.h"
#include "archive/codecs/bunzip2.h"
#include "archive/codecs/inflate.h"
#include "archive/codecs/lzma.h"
#include "archive/codecs/xz.h"
#include "archive/decompressor.h"
#include "archive/formats/tar_header.h"
#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/directory_walk.h"
#include "lib/files/paths.h"
#include "lib/io/io.h"
#include "lib/io/line_reader.h"
#include "lib/io/unique_fd.h"
#include "lib/process/spawn.h"
#include "lib/text/numbers.h"
#include "lib/text/strings.h"
#include "lib/wire/tar_block.h"

// Lists, extracts and creates tar archives. tar_entry turns the options into flags, callbacks and
// name lists on one archive_reader, opens the archive, changes directory, and then hands over to
// reading or creating. Reading loops over headers, with a decompressor child on the descriptor
// when one is needed. Creating walks the accept list and sends every header and data byte through
// one buffer in tar_writer_state, optionally into a compressor child that takes over the archive's
// descriptor number. The archive and the name files are opened before -C takes effect, so their
// names belong to the starting directory.
KORVANE_COMMAND("tar", tar_entry, bin, drop,
                "c|x|t [-zjJahmvokO] [-f TARFILE] [-C DIR] [-T FILE] [-X FILE] [LONGOPT]... "
                "[FILE]...\n"
                "\n"
                "Create, extract, or list files from a tar file\n"
                "\n"
                "\tc, --create\tCreate\n"
                "\tx, --extract\tExtract\n"
                "\tt, --list\tList\n"
                "\t-f, --file FILE\tName of TARFILE ('-' for stdin/out)\n"
                "\t-C, --directory DIR\tChange to DIR before operation\n"
                "\t-v, --verbose\tVerbose (with t: long listing)\n"
                "\t-O, --to-stdout\tExtract to stdout\n"
                "\t-m, --touch\tDon't restore mtime\n"
                "\t-o, --no-same-owner\tDon't restore user:group\n"
                "\t-k, --keep-old\tDon't replace existing files\n"
                "\t-p, --same-permissions\tAccepted, no effect\n"
                "\t-h, --dereference\tFollow symlinks\n"
                "\t-z, --gzip\t(De)compress using gzip\n"
                "\t-j, --bzip2\t(De)compress using bzip2\n"
                "\t-J, --xz\t(De)compress using xz\n"
                "\t-a, --auto-compress\t(With c) compress by the TARFILE's ending: gz bz2 xz lzma\n"
                "\t-T, --files-from FILE\tFile with names to include\n"
                "\t-X, --exclude-from FILE\tFile with glob patterns to exclude\n"
                "\t--exclude PATTERN\tGlob pattern to exclude\n"
                "\t--lzma\t(De)compress using lzma\n"
                "\t--strip-components N\tDrop N leading components of names on extraction\n"
                "\t--to-command COMMAND\tPipe each file's data to COMMAND (run by the user's "
                "shell, with TAR_FILENAME and other TAR_ variables set)\n"
                "\t--numeric-owner\tUse uid and gid, not the user and group names\n"
                "\t--no-same-permissions\tDon't restore modes\n"
                "\t--overwrite\tOverwrite existing files in place\n"
                "\t--no-recursion\tDon't descend into directories\n"
                "\t--version\tShow the version");

namespace {

// Letters, then the counted -t and -v, then --exclude as a list.
constexpr char TAR_OPTIONS[] = "^txC:f:OopvkchjT:*X:*zJam\0tt:vv:\x87::";

// The bits are derived from the option string, so moving a letter there moves its bit here. The
// order of the letters that take a value must also agree with the pointers passed to
// parse_options_long: C, f, T, X, then the long options.
enum : std::uint32_t {
    OPT_LIST = option_bit(TAR_OPTIONS, 't'),
    OPT_EXTRACT = option_bit(TAR_OPTIONS, 'x'),
    OPT_DIRECTORY = option_bit(TAR_OPTIONS, 'C'),
    OPT_FILE = option_bit(TAR_OPTIONS, 'f'),
    OPT_TO_STDOUT = option_bit(TAR_OPTIONS, 'O'),
    OPT_NO_SAME_OWNER = option_bit(TAR_OPTIONS, 'o'),
    OPT_SAME_PERMISSIONS = option_bit(TAR_OPTIONS, 'p'),
    OPT_VERBOSE = option_bit(TAR_OPTIONS, 'v'),
    OPT_KEEP_OLD = option_bit(TAR_OPTIONS, 'k'),
    OPT_CREATE = option_bit(TAR_OPTIONS, 'c'),
    OPT_DEREFERENCE = option_bit(TAR_OPTIONS, 'h'),
    OPT_BZIP2 = option_bit(TAR_OPTIONS, 'j'),
    OPT_FILES_FROM = option_bit(TAR_OPTIONS, 'T'),
    OPT_EXCLUDE_FROM = option_bit(TAR_OPTIONS, 'X'),
    OPT_GZIP = option_bit(TAR_OPTIONS, 'z'),
    OPT_XZ = option_bit(TAR_OPTIONS, 'J'),
    OPT_AUTO_COMPRESS = option_bit(TAR_OPTIONS, 'a'),
    OPT_TOUCH = option_bit(TAR_OPTIONS, 'm'),
};

// Values from 128 up cannot collide with an ASCII option letter. LONG_EXCLUDE is also written into
// TAR_OPTIONS as \x87, which is 135, so the two must change together.
constexpr std::uint8_t LONG_STRIP_COMPONENTS = 128;
constexpr std::uint8_t LONG_LZMA = 129;
constexpr std::uint8_t LONG_NO_RECURSION = 130;
constexpr std::uint8_t LONG_TO_COMMAND = 131;
constexpr std::uint8_t LONG_NUMERIC_OWNER = 132;
constexpr std::uint8_t LONG_NO_SAME_PERMISSIONS = 133;
constexpr std::uint8_t LONG_OVERWRITE = 134;
constexpr std::uint8_t LONG_EXCLUDE = 135;

constexpr long_option TAR_LONG_OPTIONS[] = {
    {"list", no_argument, 't'},
    {"extract", no_argument, 'x'},
    {"create", no_argument, 'c'},
    {"directory", required_argument, 'C'},
    {"file", required_argument, 'f'},
    {"to-stdout", no_argument, 'O'},
    {"no-same-owner", no_argument, 'o'},
    {"same-permissions", no_argument, 'p'},
    {"verbose", no_argument, 'v'},
    {"keep-old", no_argument, 'k'},
    {"dereference", no_argument, 'h'},
    {"bzip2", no_argument, 'j'},
    {"files-from", required_argument, 'T'},
    {"exclude-from", required_argument, 'X'},
    {"gzip", no_argument, 'z'},
    {"xz", no_argument, 'J'},
    {"auto-compress", no_argument, 'a'},
    {"touch", no_argument, 'm'},
    {"strip-components", required_argument, LONG_STRIP_COMPONENTS},
    {"lzma", no_argument, LONG_LZMA},
    {"no-recursion", no_argument, LONG_NO_RECURSION},
    {"to-command", required_argument, LONG_TO_COMMAND},
    {"numeric-owner", no_argument, LONG_NUMERIC_OWNER},
    {"no-same-permissions", no_argument, LONG_NO_SAME_PERMISSIONS},
    {"overwrite", no_argument, LONG_OVERWRITE},
    {"exclude", required_argument, LONG_EXCLUDE},
};

// Options without a letter get their bit through the long table, so the order of its entries
// matters as well as their values.
enum : std::uint32_t {
    OPT_STRIP_COMPONENTS = option_bit(TAR_OPTIONS, TAR_LONG_OPTIONS, LONG_STRIP_COMPONENTS),
    OPT_LZMA = option_bit(TAR_OPTIONS, TAR_LONG_OPTIONS, LONG_LZMA),
    OPT_NO_RECURSION = option_bit(TAR_OPTIONS, TAR_LONG_OPTIONS, LONG_NO_RECURSION),
    OPT_TO_COMMAND = option_bit(TAR_OPTIONS, TAR_LONG_OPTIONS, LONG_TO_COMMAND),
    OPT_NUMERIC_OWNER = option_bit(TAR_OPTIONS, TAR_LONG_OPTIONS, LONG_NUMERIC_OWNER),
    OPT_NO_SAME_PERMISSIONS = option_bit(TAR_OPTIONS, TAR_LONG_OPTIONS, LONG_NO_SAME_PERMISSIONS),
    OPT_OVERWRITE = option_bit(TAR_OPTIONS, TAR_LONG_OPTIONS, LONG_OVERWRITE),
    OPT_EXCLUDE = option_bit(TAR_OPTIONS, TAR_LONG_OPTIONS, LONG_EXCLUDE),
};

constexpr char TAR_VERSION[] = "tar (korvane) 1.32.0\n";
constexpr mode_t PERMISSION_BITS = 07777;
constexpr std::size_t OUTPUT_BUFFER_SIZE = 64 * 1024;
constexpr std::size_t ID_FIELD_WIDTH = 8;
// One less than the 32 bytes of a ustar name field, so that a long user or group name still ends
// in a NUL.
constexpr std::size_t NAME_TEXT_MAX = 31;
// The largest value of twelve octal digits, which fill the size field with no room for a NUL;
// anything larger is written in base 256.
constexpr std::uint64_t OCTAL_SIZE_MAX = 0xFFFFFFFFFull; // 8^12 - 1
// The top bit of a field's first byte tells a reader that the number is binary, since an octal
// digit never has it set.
constexpr unsigned char BASE256_MARK = 0x80;
constexpr int BYTE_BITS = 8;
constexpr std::size_t CHECKSUM_DIGITS = 7;

enum class compression { NONE, GZIP, BZIP2, LZMA, XZ };

// The pointers refer to argument text or literals and are not owned here. An archive name of "-"
// is the default and stands for standard input or output.
struct tar_options {
    std::uint32_t bits = 0;
    // Counts -t and -v together: "t" gives 1, "tv" gives 2, "xv" gives 1.
    int verbosity = 0;
    const char* directory = nullptr;
    const char* archive_name = "-";
    const char* strip_components = nullptr;
    const char* to_command = nullptr;
    option_list files_from;
    option_list exclude_from;
    option_list excludes;
};

// ---- Command line. --------------------------------------------------------

// "cvf" becomes "-cvf", and "cfz" becomes "-czf": the 'f' goes last so that
// it takes the next argument.
void expand_old_style_word(char** argv) {
    // An empty word or one that already starts with a dash is left to the option parser.
    char* word = argv[1];
    if (!word || word[0] == '\0' || word[0] == '-')
        return;
    std::string expanded = std::string("-") + word;
    // Only the first 'f' is moved. Letters with arguments other than 'f' keep their order, so in
    // "cfC" the C takes the next argument and the f the one after.
    const std::size_t f = expanded.find('f');
    if (f != std::string::npos) {
        expanded.erase(f, 1);
        expanded.push_back('f');
    }
    // The copy is never freed, as the parsed options may point into the argument text for the rest
    // of the run, while the local string ends here.
    argv[1] = strdup_or_die(expanded.c_str());
}

compression chosen_compression(const tar_options& options) {
    const std::uint32_t bits = options.bits;
    // The test order settles conflicts, not the order on the command line: -z with -J gives xz.
    if (bits & OPT_XZ)
        return compression::XZ;
    if (bits & OPT_LZMA)
        return compression::LZMA;
    if (bits & OPT_BZIP2)
        return compression::BZIP2;
    if (bits & OPT_GZIP)
        return compression::GZIP;
    // The suffixes carry no dot, so "a.tar.gz" and "a.tgz" both choose gzip. An explicit option
    // has already returned above and wins over the ending.
    if ((bits & OPT_CREATE) && (bits & OPT_AUTO_COMPRESS)) {
        const char* name = options.archive_name;
        if (match_suffix(name, "gz"))
            return compression::GZIP;
        if (match_suffix(name, "bz2"))
            return compression::BZIP2;
        if (match_suffix(name, "xz"))
            return compression::XZ;
        if (match_suffix(name, "lzma"))
            return compression::LZMA;
    }
    return compression::NONE;
}

void drop_one_trailing_slash(std::string& name) {
    // The size test keeps "/" whole. Only one slash goes, so "dir//" becomes "dir/".
    if (name.size() > 1 && name.back() == '/')
        name.pop_back();
}

// One name a line; a file "-" is the standard input; an unreadable file
// ends the run.
void read_name_list_files(const option_list& files, name_pattern_list& into) {
    for (const char* file : files) {
        auto input = line_reader::open_or_warn(file);
        if (!input)
            fatal_exit();
        while (auto line = input->next()) {
            std::string name(*line);
            drop_one_trailing_slash(name);
            into.add(std::move(name));
        }
        // The end of the input is checked separately, because a read error also ends the loop and
        // a shortened list would select or exclude the wrong members.
        if (!input->finish())
            fatal_exit();
    }
}

// Works on the defaults that tar_entry has already put into reader.flags, so it must run after
// them; several options act by clearing a default.
void apply_flag_options(const tar_options& options, archive_reader& reader) {
    const std::uint32_t bits = options.bits;
    if (bits & OPT_KEEP_OLD)
        reader.flags &= ~UNLINK_OLD;
    if (bits & OPT_NUMERIC_OWNER)
        reader.flags |= NUMERIC_OWNER;
    if (bits & OPT_NO_SAME_OWNER)
        reader.flags |= NO_RESTORE_OWNER;
    if (bits & OPT_NO_SAME_PERMISSIONS)
        reader.flags |= NO_RESTORE_MODE;
    // Existing files must not be unlinked first if they are to be overwritten in place, so one
    // flag is cleared and the other set.
    if (bits & OPT_OVERWRITE) {
        reader.flags &= ~UNLINK_OLD;
        reader.flags |= OVERWRITE_IN_PLACE;
    }
    if (bits & OPT_TOUCH)
        reader.flags &= ~RESTORE_MTIME;
}

void choose_actions(const tar_options& options, archive_reader& reader) {
    // Because -t counts too, a plain "t" prints names and "tv" the long form, while "x" prints
    // nothing.
    if (options.verbosity == 1)
        reader.header_action = list_member_name;
    else if (options.verbosity >= 2)
        reader.header_action = list_member_verbose;
    // Later assignments replace earlier ones: -O wins over writing to disk, and --to-command wins
    // over both.
    if (options.bits & OPT_EXTRACT)
        reader.data_action = extract_member_to_disk;
    if (options.bits & OPT_TO_STDOUT)
        reader.data_action = copy_member_to_stdout;
    if (options.bits & OPT_TO_COMMAND) {
        reader.data_action = pipe_member_to_command;
        reader.to_command = options.to_command;
        reader.to_command_shell = user_login_shell();
        setenv_or_die("TAR_FILETYPE", "f");
        // A command may exit before it has read all its data. With the signal ignored, the write
        // fails with EPIPE instead of killing tar.
        std::signal(SIGPIPE, SIG_IGN);
    }
}

// When creating, the same accept list holds the paths to walk, and the reject list is used by
// is_excluded rather than by the filter.
void fill_name_lists(const tar_options& options, archive_reader& reader, char** operands) {
    for (const char* pattern : options.excludes)
        reader.reject.add(pattern);
    read_name_list_files(options.exclude_from, reader.reject);
    read_name_list_files(options.files_from, reader.accept);
    for (; *operands; ++operands) {
        std::string name(*operands);
        // A pattern is compared with as many components as it has, so "dir/" would not cover
        // "dir/file", whereas "dir" covers it and everything below.
        drop_one_trailing_slash(name);
        reader.accept.add(std::move(name));
    }
    // With both lists empty the reader keeps the filter it was created with.
    if (!reader.accept.empty() || !reader.reject.empty())
        reader.filter = accept_reject_filter;
}

// ---- Listing and extraction. ----------------------------------------------

unpack_engine_fn engine_of(compression kind) {
    switch (kind) {
    case compression::GZIP: return unpack_gzip_stream;
    case compression::BZIP2: return unpack_bzip2_stream;
    case compression::LZMA: return unpack_lzma_stream;
    case compression::XZ: return unpack_xz_stream;
    case compression::NONE: break;
    }
    return nullptr;
}

int read_archive(archive_reader& reader, compression kind) {
    // The child takes its place behind src_fd before the first header is read, so the loop below
    // sees plain tar data.
    if (kind != compression::NONE)
        fork_decompressor(reader.src_fd, false, engine_of(kind));
    // An input without a single readable header ends in failure, even if nothing else went wrong.
    bool any_header = false;
    while (read_tar_header(reader) == 0)
        any_header = true;
    // Made before the name check, which may end the run, so the links of members already extracted
    // are not lost.
    const bool links_made = create_deferred_links(reader);
    for (std::size_t i = 0; i < reader.accept.size(); ++i) {
        // accept_found can be shorter than the accept list, for example when the filter never ran;
        // a missing entry counts as not found.
        const bool found = i < reader.accept_found.size() && reader.accept_found[i];
        // A name that is also excluded as a whole is expected to be absent and is not reported.
        // For "x a b" with --exclude b, only a missing "a" is an error.
        if (!found && reader.reject.find_whole(reader.accept[i]) == name_pattern_list::NONE)
            fatal_error("%s: not found in archive", reader.accept[i].c_str());
    }
    // Reaped after the header loop, so that a decompressor that failed on damaged input still
    // turns the exit status into a failure.
    const bool child_failed = reap_decompressor_children(true);
    return any_header && links_made && !child_failed && !reader.member_failed ? EXIT_SUCCESS
                                                                              : EXIT_FAILURE;
}

// ---- Creation. ------------------------------------------------------------

struct tar_writer_state {
    // The number stays the same for the whole run; once a compressor is started it refers to the
    // pipe instead of the archive file.
    int archive_fd = -1;
    int verbosity = 0;
    bool recurse = true;
    bool follow_links = false;
    const name_pattern_list* excludes = nullptr;
    // The header name under which the first file of each device and inode
    // with more than one link was stored.
    std::unordered_map<file_identity, std::string, file_identity_hash> hard_links;
    // Device and inode of the archive itself, by which add_member keeps it from being stored
    // inside itself.
    file_identity archive_identity{};
    bool failed = false;
    // Bytes not yet written. The put functions flush at OUTPUT_BUFFER_SIZE, so it holds less than
    // that whenever one returns.
    std::vector<unsigned char> output;
    // Names already looked up by id, so a tree of files with one owner costs one account lookup.
    std::unordered_map<std::uint32_t, std::string> user_names;
    std::unordered_map<std::uint32_t, std::string> group_names;
};

void flush_output(tar_writer_state& state) {
    if (state.output.empty())
        return;
    write_all_or_die(state.archive_fd, state.output.data(), state.output.size());
    // clear keeps the allocated memory, so the buffer is reused rather than grown again after each
    // write.
    state.output.clear();
}

void put_bytes(tar_writer_state& state, const void* data, std::size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    state.output.insert(state.output.end(), bytes, bytes + length);
    if (state.output.size() >= OUTPUT_BUFFER_SIZE)
        flush_output(state);
}

void put_zeros(tar_writer_state& state, std::size_t length) {
    state.output.resize(state.output.size() + length, 0);
    if (state.output.size() >= OUTPUT_BUFFER_SIZE)
        flush_output(state);
}

void pad_to_block(tar_writer_state& state, std::uint64_t length) {
    // With 512-byte blocks a length of 1000 needs 24 zeros: 1000 % 512 is 488, and 512 - 488 is
    // 24. The outer remainder turns a full block of padding into none when the length already
    // fits, as for 1024 or 0.
    put_zeros(state, (TAR_BLOCK_SIZE - length % TAR_BLOCK_SIZE) % TAR_BLOCK_SIZE);
}

// width - 1 octal digits and a NUL, or width digits without one when the
// value needs them all. False when it does not fit.
bool put_octal_field(char* field, std::size_t width, std::uint64_t value) {
    char text[32];
    // Pads to width digits. For width 8, mode 0644 becomes "00000644"; the first zero is dropped
    // and "0000644" is stored with its NUL. The value 077777777 fills all eight digits and is
    // stored without one.
    const int length = std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width),
                                     static_cast<unsigned long long>(value));
    // A number with more digits than the field has bytes leaves the field untouched, so
    // put_number_field can choose the other form.
    if (static_cast<std::size_t>(length) > width)
        return false;
    // Either way width bytes: the digits after a dropped zero with their NUL
    // (the checksum's field is blanks, not zeros, before this), or all digits.
    const char* digits = text[0] == '0' ? text + 1 : text;
    std::memcpy(field, digits, width);
    return true;
}

void put_base256_field(char* field, std::size_t width, std::uint64_t value) {
    std::memset(field, 0, width);
    // Stores the low byte last and works towards the front. For width 8 and the id 16777216, which
    // needs nine octal digits, the bytes are 80 00 00 00 01 00 00 00 in hexadecimal.
    for (std::size_t i = width; i-- > 0 && value != 0; value >>= BYTE_BITS)
        field[i] = static_cast<char>(value & 0xFF);
    field[0] = static_cast<char>(static_cast<unsigned char>(field[0]) | BASE256_MARK);
}

void put_number_field(char* field, std::size_t width, std::uint64_t value) {
    if (!put_octal_field(field, width, value))
        put_base256_field(field, width, value);
}

void copy_field(char* field, std::size_t width, std::string_view text) {
    // Cuts longer text and adds no NUL; shorter text ends in one only because the blocks start out
    // zeroed.
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

void finish_and_write_block(tar_writer_state& state, tar_header_block& block) {
    // The checksum is defined over the block with its own field read as blanks, so this comes
    // before the sum and after every other field is final.
    std::memset(block.checksum, ' ', sizeof block.checksum);
    const tar_checksums sums = tar_header_checksums(block);
    // Seven of the eight bytes are written: six digits and a NUL. The eighth keeps its blank,
    // which is the usual form of this field.
    put_octal_field(block.checksum, CHECKSUM_DIGITS, sums.unsigned_sum);
    put_bytes(state, &block, sizeof block);
}

// Writes a pseudo member whose data is the full name; a reader applies it to the next header, so
// it must come directly before that header's block.
void write_long_name_header(tar_writer_state& state, char typeflag, std::string_view name,
                            bool directory) {
    tar_header_block block{};
    std::memcpy(block.name, TAR_LONG_LINK_NAME, sizeof TAR_LONG_LINK_NAME);
    put_octal_field(block.mode, sizeof block.mode, 0);
    put_octal_field(block.uid, sizeof block.uid, 0);
    put_octal_field(block.gid, sizeof block.gid, 0);
    put_octal_field(block.mtime, sizeof block.mtime, 0);
    // Counts the terminating NUL and a directory's slash, and must equal the bytes sent below, or
    // the reader would lose its place. A 120-character directory name gives 122.
    const std::size_t size = name.size() + 1 + (directory ? 1 : 0);
    put_octal_field(block.size, sizeof block.size, size);
    block.typeflag = typeflag;
    // The literal with its NUL is eight bytes and fills the adjoining magic and version fields in
    // one copy, which is the GNU form of the header.
    std::memcpy(block.magic, "ustar  ", sizeof block.magic + sizeof block.version);
    finish_and_write_block(state, block);
    put_bytes(state, name.data(), name.size());
    if (directory)
        put_bytes(state, "/", 1);
    put_zeros(state, 1);
    pad_to_block(state, size);
}

const std::string& cached_name(std::unordered_map<std::uint32_t, std::string>& cache,
                               std::uint32_t id, std::string (*lookup)(std::uint32_t)) {
    auto found = cache.find(id);
    // References into an unordered_map stay valid when other entries are added, so the returned
    // name can be kept while more ids are cached.
    if (found == cache.end())
        found = cache.emplace(id, lookup(id)).first;
    return found->second;
}

std::string user_text(std::uint32_t uid) {
    return user_name_or_number_of_uid(uid);
}

std::string group_text(std::uint32_t gid) {
    return group_name_or_number_of_gid(gid);
}

// Holds references only, so the name and status must outlive it; add_member keeps both alive
// through the write.
struct member_header {
    const std::string& name;
    const struct stat& status;
    char typeflag;
    std::optional<std::string> link_target;
};

void write_member_header(tar_writer_state& state, const member_header& member) {
    const struct stat& status = member.status;
    const bool directory = member.typeflag == TAR_DIRECTORY;
    // The slash of a directory counts, and so does the field's last byte. With a 100-byte field, a
    // 99-character directory name already gets a long-name header, and so does a 100-character
    // file name.
    const std::size_t written_length = member.name.size() + (directory ? 1 : 0);
    if (written_length >= sizeof tar_header_block::name)
        write_long_name_header(state, TAR_GNU_LONG_NAME, member.name, directory);
    if (member.link_target && member.link_target->size() >= sizeof tar_header_block::linkname)
        write_long_name_header(state, TAR_GNU_LONG_LINK, *member.link_target, false);

    tar_header_block block{};
    // A long name is still stored here, cut to the field, for readers that do not know the
    // long-name header.
    copy_field(block.name, sizeof block.name, member.name);
    if (directory && member.name.size() < sizeof block.name)
        block.name[member.name.size()] = '/';
    put_octal_field(block.mode, sizeof block.mode, status.st_mode & PERMISSION_BITS);
    put_number_field(block.uid, ID_FIELD_WIDTH, status.st_uid);
    put_number_field(block.gid, ID_FIELD_WIDTH, status.st_gid);
    // Only regular files have data after the header. Directories and links carry size 0, as a
    // reader would otherwise skip blocks that were never written.
    if (member.typeflag == TAR_REGULAR) {
        const auto size = static_cast<std::uint64_t>(status.st_size);
        if (size <= OCTAL_SIZE_MAX)
            put_octal_field(block.size, sizeof block.size, size);
        else
            put_base256_field(block.size, sizeof block.size, size);
    } else {
        put_octal_field(block.size, sizeof block.size, 0);
    }
    // The octal field has no sign, so a time before 1970 is stored as 0.
    put_octal_field(block.mtime, sizeof block.mtime,
                    status.st_mtime < 0 ? 0 : static_cast<std::uint64_t>(status.st_mtime));
    block.typeflag = member.typeflag;
    if (member.link_target)
        copy_field(block.linkname, sizeof block.linkname, *member.link_target);
    std::memcpy(block.magic, "ustar  ", sizeof block.magic + sizeof block.version);
    const std::string& user = cached_name(state.user_names, status.st_uid, user_text);
    const std::string& group = cached_name(state.group_names, status.st_gid, group_text);
    copy_field(block.uname, NAME_TEXT_MAX, user);
    copy_field(block.gname, NAME_TEXT_MAX, group);
    // Device numbers mean something only for these two types; in other headers the fields stay
    // zeroed.
    if (member.typeflag == TAR_CHARACTER_DEVICE || member.typeflag == TAR_BLOCK_DEVICE) {
        put_octal_field(block.devmajor, sizeof block.devmajor, major(status.st_rdev));
        put_octal_field(block.devminor, sizeof block.devminor, minor(status.st_rdev));
    }
    finish_and_write_block(state, block);
}

// Copies exactly size bytes of the file into the archive, then the padding.
void write_file_data(tar_writer_state& state, int fd, std::uint64_t size) {
    std::uint64_t left = size;
    while (left > 0) {
        const std::size_t at = state.output.size();
        // Fills the rest of the buffer, but asks for at least one block. After a 512-byte header
        // the room is 65536 - 512 = 65024 bytes, so a 100-byte file is read in one go.
        const std::size_t room = std::max<std::size_t>(
            OUTPUT_BUFFER_SIZE - std::min(at, OUTPUT_BUFFER_SIZE), TAR_BLOCK_SIZE);
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, room));
        state.output.resize(at + want);
        // Reads straight into the buffer's tail, which the resize above made large enough, and so
        // saves a second copy.
        const ssize_t count = read_all(fd, state.output.data() + at, want);
        if (count < 0)
            fatal_errno_text("read error");
        // The header has already promised size bytes, so a file that shrank meanwhile ends the
        // run. Bytes added to a growing file are simply not read.
        if (static_cast<std::size_t>(count) != want)
            fatal_error_text("short read");
        left -= want;
        if (state.output.size() >= OUTPUT_BUFFER_SIZE)
            flush_output(state);
    }
    pad_to_block(state, size);
}

bool is_excluded(const tar_writer_state& state, const char* path, const std::string& name) {
    // FNM_PATHNAME keeps '*' from crossing a '/', and FNM_LEADING_DIR lets a pattern that matches
    // a directory match everything below it.
    constexpr int FLAGS = FNM_PATHNAME | FNM_LEADING_DIR;
    const name_pattern_list& excludes = *state.excludes;
    for (std::size_t i = 0; i < excludes.size(); ++i) {
        const char* pattern = excludes[i].c_str();
        if (pattern[0] == '/') {
            // Matched against the path as it was named, which keeps its '/'.
            if (fnmatch(pattern, path, FLAGS) == 0)
                return true;
            continue;
        }
        // A relative pattern is tried at the start of each component. For proj/build/x the tries
        // are "proj/build/x", "build/x" and "x", so the pattern "build" matches at the second.
        for (const char* rest = name.c_str(); *rest;) {
            if (fnmatch(pattern, rest, FLAGS) == 0)
                return true;
            rest = std::strchr(rest, '/');
            if (!rest)
                break;
            // Runs of slashes are skipped as one, so no try starts with an empty component.
            while (*rest == '/')
                ++rest;
        }
    }
    return false;
}

char typeflag_of(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFREG: return TAR_REGULAR;
    case S_IFLNK: return TAR_SYMLINK;
    case S_IFDIR: return TAR_DIRECTORY;
    case S_IFCHR: return TAR_CHARACTER_DEVICE;
    case S_IFBLK: return TAR_BLOCK_DEVICE;
    case S_IFIFO: return TAR_FIFO;
    // Zero stands for a type that tar cannot store; add_member reports it and fails the member.
    default: return '\0';
    }
}

// SKIPPED and EXCLUDED differ for directories: below a skipped one the walk goes on, below an
// excluded one it stops. Only FAILED affects the exit status.
enum class added { WRITTEN, SKIPPED, EXCLUDED, FAILED };

added add_member(tar_writer_state& state, const char* path, const struct stat& status) {
    const std::string name(strip_unsafe_prefix(path));
    // Nothing is left when the path consists only of the stripped prefix. No member is written
    // then, but a directory's contents are still walked.
    if (name.empty())
        return added::SKIPPED;
    if (S_ISSOCK(status.st_mode)) {
        report_error("%s: socket ignored", path);
        return added::SKIPPED;
    }
    const file_identity identity{status.st_dev, status.st_ino};
    // The archive may lie in the tree being stored, as with "cf a.tar ."; copying it would feed
    // tar its own output.
    if (identity == state.archive_identity) {
        report_error("%s: file is the archive; skipping", path);
        return added::SKIPPED;
    }
    if (is_excluded(state, path, name))
        return added::EXCLUDED;

    // Directories have several links by nature and are left out, since they cannot be stored as
    // hard links.
    const bool may_be_linked = !S_ISDIR(status.st_mode) && status.st_nlink > 1;
    member_header member{name, status, typeflag_of(status.st_mode), std::nullopt};
    if (may_be_linked) {
        // A later name of the same inode is stored as a link to the first name, with no data; as
        // its type is no longer regular, the file is not even opened.
        if (const auto found = state.hard_links.find(identity); found != state.hard_links.end()) {
            member.typeflag = TAR_HARD_LINK;
            member.link_target = found->second;
        }
    }
    unique_fd file;
    if (member.typeflag == TAR_REGULAR) {
        // Opened before the header is written, so an unreadable file leaves no header without data
        // in the archive.
        file = open_path_or_warn(path, O_RDONLY);
        if (!file)
            return added::FAILED;
    } else if (member.typeflag == TAR_SYMLINK) {
        member.link_target = read_link_or_warn(path);
        if (!member.link_target)
            return added::FAILED;
    } else if (member.typeflag == '\0') {
        report_error("%s: unknown file type", path);
        return added::FAILED;
    }
    write_member_header(state, member);
    if (state.verbosity > 0) {
        // When the archive itself goes to standard output, names printed there would damage it, so
        // they go to standard error.
        std::FILE* out = state.archive_fd == STDOUT_FILENO ? stderr : stdout;
        std::fprintf(out, "%s%s\n", name.c_str(), S_ISDIR(status.st_mode) ? "/" : "");
    }
    if (file) {
        write_file_data(state, file.get(), static_cast<std::uint64_t>(status.st_size));
        file.reset();
    }
    // Only a name whose member was written may be the target of later links.
    if (may_be_linked && member.typeflag != TAR_HARD_LINK)
        state.hard_links.emplace(identity, name);
    return added::WRITTEN;
}

int add_file_to_archive(const char* path, const struct stat& status, void* user_data, int) {
    auto& state = *static_cast<tar_writer_state*>(user_data);
    const added result = add_member(state, path, status);
    // The failure is only remembered, so the other files are still stored and the run fails at the
    // end.
    if (result == added::FAILED)
        state.failed = true;
    if (!S_ISDIR(status.st_mode))
        return 1;
    if (result == added::EXCLUDED || !state.recurse)
        return WALK_SKIP_CONTENTS;
    return WALK_DESCEND;
}

// The compressor program reads the pipe whose write end takes the archive
// descriptor's place.
pid_t start_compressor_child(int archive_fd, const char* program) {
    pipe_ends pipe = pipe_or_die();
    // If the compressor dies early, tar gets a write error it can report instead of being killed
    // by the signal.
    std::signal(SIGPIPE, SIG_IGN);
    // The vfork child runs in the parent's memory, so its store is seen by the parent; volatile
    // keeps the compiler from assuming the value is still 0.
    volatile int exec_error = 0;
    const pid_t child = vfork();
    if (child < 0)
        fatal_errno_text("vfork");
    if (child == 0) {
        int output = archive_fd;
        // An archive on descriptor 0 would be overwritten by the first dup2, so it is moved to
        // another number beforehand.
        if (output == STDIN_FILENO)
            output = dup(output);
        if (dup2(pipe.read.get(), STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0) {
            exec_error = errno;
            // _exit is needed in a vfork child: exit would run the parent's exit handlers and
            // flush its stdio buffers.
            _exit(EXIT_FAILURE);
        }
        // The compressor must see the end of its input when tar closes its end.
        close(pipe.write.get());
        // Plain close is used rather than the owners' reset, which would change objects that the
        // parent shares and still needs.
        if (pipe.read.get() != STDIN_FILENO)
            close(pipe.read.get());
        execlp(program, program, "-f", static_cast<char*>(nullptr));
        exec_error = errno;
        _exit(EXIT_FAILURE);
    }
    // From here on, everything written to archive_fd goes into the pipe, so the writer code needs
    // no case for compression.
    dup2_or_die(pipe.write.get(), archive_fd);
    // The parent must keep no second write end, or closing archive_fd later would not end the
    // compressor's input. Without the read end, a dead compressor shows up as a write error.
    pipe.write.reset();
    pipe.read.reset();
    // vfork lets the parent continue only after the child has started the program or exited, so
    // the value is final here.
    if (exec_error != 0) {
        errno = exec_error;
        fatal_errno("can't execute '%s'", program);
    }
    return child;
}

const char* compressor_program(compression kind) {
    switch (kind) {
    case compression::GZIP: return "gzip";
    case compression::BZIP2: return "bzip2";
    case compression::LZMA: return "lzma";
    case compression::XZ: return "xz";
    case compression::NONE: break;
    }
    return nullptr;
}

int create_tar_archive(const tar_options& options, archive_reader& reader, compression kind) {
    tar_writer_state state;
    state.archive_fd = reader.src_fd;
    state.verbosity = options.verbosity;
    state.recurse = !(options.bits & OPT_NO_RECURSION);
    state.follow_links = options.bits & OPT_DEREFERENCE;
    state.excludes = &reader.reject;
    struct stat archive_status;
    if (fstat(state.archive_fd, &archive_status) != 0)
        fatal_errno_text("can't stat tar file");
    // Taken before the compressor starts, because afterwards the descriptor is a pipe and would no
    // longer identify the archive file.
    state.archive_identity = {archive_status.st_dev, archive_status.st_ino};
    pid_t compressor = 0;
    if (kind != compression::NONE)
        compressor = start_compressor_child(state.archive_fd, compressor_program(kind));

    const unsigned flags =
        (state.recurse ? WALK_RECURSE : 0u) | (state.follow_links ? WALK_FOLLOW_LINKS : 0u);
    for (std::size_t i = 0; i < reader.accept.size(); ++i) {
        // The same callback serves files and directories. A path that cannot be walked marks the
        // run as failed, and the remaining paths are still stored.
        if (!walk_directory_tree(reader.accept[i].c_str(), flags, add_file_to_archive,
                                 add_file_to_archive, &state, 0))
            state.failed = true;
    }
    // Two zeroed blocks mark the end of a tar archive.
    put_zeros(state, 2 * TAR_BLOCK_SIZE);
    flush_output(state);
    // Must come before the wait: the compressor finishes only when its input ends, so waiting
    // first would block for ever.
    close_or_die(state.archive_fd);
    if (state.failed)
        report_error_text("error exit delayed from previous errors");
    if (compressor > 0) {
        int status;
        if (waitpid_retry(compressor, &status, 0) < 0)
            report_errno_text("waitpid");
        else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            state.failed = true;
    }
    return state.failed ? EXIT_FAILURE : EXIT_SUCCESS;
}

// ---- The archive. ---------------------------------------------------------

// LZMA data has no signature, so an archive read without a compression
// option is decompressed when its name ends in ".lzma".
void open_archive(const tar_options& options, compression kind, archive_reader& reader) {
    const bool create = options.bits & OPT_CREATE;
    if (std::strcmp(options.archive_name, "-") == 0) {
        reader.src_fd = create ? STDOUT_FILENO : STDIN_FILENO;
        return;
    }
    if (!create && kind == compression::NONE && match_suffix(options.archive_name, ".lzma")) {
        reader.src_fd = open_decompressed(options.archive_name, false);
        if (reader.src_fd < 0)
            fatal_errno("can't open '%s'", options.archive_name);
        return;
    }
    const int flags = create ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY;
    // release gives the descriptor up to the reader, as it would otherwise be closed at the end of
    // this statement.
    reader.src_fd = open_path_or_die(options.archive_name, flags).release();
}

std::uint32_t strip_count(const char* text) {
    // The upper bound makes the narrowing cast exact.
    return static_cast<std::uint32_t>(text_to_u64_or_die(text, 0, UINT32_MAX));
}

} // namespace

int tar_entry(int, char** argv) {
    // Recognised only as the first argument and before any parsing, since the long option table
    // has no entry for it.
    if (argv[1] && std::strcmp(argv[1], "--version") == 0) {
        write_text_stdout(TAR_VERSION);
        return EXIT_SUCCESS;
    }
    expand_old_style_word(argv);
    auto reader = archive_reader_new();
    // These defaults must be set before the options are applied, because -k, -m and --overwrite
    // clear some of them.
    reader->flags = RESTORE_MTIME | CREATE_LEADING_DIRS | UNLINK_OLD;
    // Anyone but root runs as if --no-same-permissions had been given.
    if (getuid() != 0)
        reader->flags |= NO_RESTORE_MODE;

    tar_options options;
    // Both counters point at the same variable, which is how -t and -v come to be counted
    // together.
    options.bits = parse_options_long(
        argv, TAR_OPTIONS, TAR_LONG_OPTIONS, &options.directory, &options.archive_name,
        &options.files_from, &options.exclude_from, &options.strip_components, &options.to_command,
        &options.excludes, &options.verbosity, &options.verbosity);
    const std::uint32_t modes = options.bits & (OPT_LIST | OPT_EXTRACT | OPT_CREATE);
    // Subtracting 1 clears the lowest set bit in the conjunction, so a remainder means that two
    // modes were given, as in "cx". None at all is refused too.
    if (modes == 0 || (modes & (modes - 1)) != 0)
        show_usage_and_exit();
    if (options.strip_components)
        reader->strip_components = strip_count(options.strip_components);
    apply_flag_options(options, *reader);
    choose_actions(options, *reader);
    fill_name_lists(options, *reader, argv + optind);
    const bool create = options.bits & OPT_CREATE;
    // There is nothing to walk without names. The check comes before open_archive, so a mistaken
    // command does not truncate an existing archive.
    if (create && reader->accept.empty())
        fatal_error_text("empty archive");

    const compression kind = chosen_compression(options);
    if (!create && kind != compression::NONE)
        engine_of(kind);
    open_archive(options, kind, *reader);
    // Done after opening, so in "-C dir -f a.tar" the archive is found in the starting directory,
    // while members are read or written under dir.
    if (options.directory)
        chdir_or_die(options.directory);
    if (create)
        return create_tar_archive(options, *reader, kind);
    return read_archive(*reader, kind);
}
