// rpm: query package files and install their payload; rpm2cpio: write the
// payload, decoded, to standard output.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/archive_reader.h"
#include "archive/decompressor.h"
#include "archive/formats/cpio_format.h"
#include "archive/formats/rpm_header.h"
#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/files/copy_path.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"

// Reads a package's headers, then either prints facts from them or unpacks the payload that
// follows on the same descriptor. A query stops at the headers. Installing and rpm2cpio put a
// decoder on the descriptor and go on reading the same number, which then gives decoded cpio data;
// the decoder is reaped at the end, because its failure shows only there. Installing keeps a fixed
// order: configuration files are saved, members extracted, deferred links made, and owners set
// last, when the files exist.
KORVANE_COMMAND("rpm", rpm_entry, bin, drop,
                "-i PACKAGE.rpm; rpm -qp[ildc] PACKAGE.rpm\n"
                "\n"
                "Manipulate RPM packages\n"
                "\n"
                "Commands:\n"
                "\t-i\tInstall the package's files (a binary package's under /)\n"
                "\t-qp\tQuery the package file: print its name-version-release\n"
                "\t-qpi\tShow the package's information\n"
                "\t-qpl\tList the package's files\n"
                "\t-qpd\tList its documentation files\n"
                "\t-qpc\tList its configuration files");

KORVANE_COMMAND("rpm2cpio", rpm2cpio_entry, usr_bin, drop,
                "[PACKAGE.rpm]\n"
                "\n"
                "Write the package's payload, decompressed, to standard output as a cpio "
                "archive\n"
                "(standard input is read without PACKAGE.rpm)");

namespace {

// NONE stays only when neither -i nor -q was given, and rpm_entry answers it with the usage text.
enum class rpm_mode { NONE, INSTALL, QUERY };

// The parser sets QUERY_DOCS and QUERY_CONFIGS only together with QUERY_LIST, so query_package
// tests QUERY_LIST alone to learn whether files are to be listed.
enum : unsigned {
    QUERY_INFO = 1u << 0,
    QUERY_PACKAGE = 1u << 1,
    QUERY_LIST = 1u << 2,
    QUERY_DOCS = 1u << 3,
    QUERY_CONFIGS = 1u << 4,
};

constexpr char NONE_TEXT[] = "(none)";
// Counts the terminating NUL; a date that needs more makes strftime return 0, and build_date then
// gives an empty text.
constexpr std::size_t BUILD_DATE_SIZE = 50;
constexpr mode_t SET_ID_BITS = 06000;
constexpr mode_t PERMISSION_BITS = 07777;

// Returns an owning copy, so callers can hand c_str() to printf although a string_view promises no
// terminating NUL.
std::string text_or(std::optional<std::string_view> value, const char* otherwise = NONE_TEXT) {
    return value ? std::string(*value) : std::string(otherwise);
}

// Labels are padded to 12 columns so that the colons line up.
void print_field(const char* label, const std::string& value) {
    std::printf("%-12s: %s\n", label, value.c_str());
}

std::string build_date(const rpm_headers& headers) {
    const std::int64_t when = rpm_tag_int(headers, RPM_TAG_BUILD_TIME, 0);
    // A negative value counts as no build time; 0 is still a valid time and is printed as a date.
    if (when < 0)
        return NONE_TEXT;
    const time_t time = static_cast<time_t>(when);
    struct tm local {};
    localtime_r(&time, &local);
    char text[BUILD_DATE_SIZE];
    if (std::strftime(text, sizeof text, "%a %d %b %Y %T %Z", &local) == 0)
        return "";
    return text;
}

std::string relocations(rpm_headers& headers) {
    std::string prefixes;
    // The tag is an array of unknown length, so the loop asks for index 0, 1, 2 and so on until
    // one has no string. Prefixes /usr and /opt give "/usr /opt"; none at index 0 gives "(not
    // relocatable)".
    for (std::uint32_t index = 0;; ++index) {
        const auto prefix = rpm_tag_string(headers, RPM_TAG_PREFIXES, index);
        if (!prefix)
            break;
        if (!prefixes.empty())
            prefixes += ' ';
        prefixes += *prefix;
    }
    return prefixes.empty() ? "(not relocatable)" : prefixes;
}

// A missing text field prints "(none)", except that Vendor and URL lines are left out altogether
// and a missing description leaves a blank line.
void print_info_block(rpm_headers& headers) {
    print_field("Name", text_or(rpm_tag_string_first(headers, RPM_TAG_NAME)));
    print_field("Version", text_or(rpm_tag_string_first(headers, RPM_TAG_VERSION)));
    print_field("Release", text_or(rpm_tag_string_first(headers, RPM_TAG_RELEASE)));
    print_field("Group", text_or(rpm_tag_string_first(headers, RPM_TAG_GROUP)));
    std::printf("%-12s: %d\n", "Size", static_cast<int>(rpm_tag_int(headers, RPM_TAG_SIZE, 0)));
    print_field("License", text_or(rpm_tag_string_first(headers, RPM_TAG_LICENSE)));
    print_field("Source RPM", text_or(rpm_tag_string_first(headers, RPM_TAG_SOURCE_PACKAGE)));
    print_field("Build Date", build_date(headers));
    print_field("Build Host", text_or(rpm_tag_string_first(headers, RPM_TAG_BUILD_HOST)));
    print_field("Relocations", relocations(headers));
    if (const auto vendor = rpm_tag_string_first(headers, RPM_TAG_VENDOR))
        print_field("Vendor", std::string(*vendor));
    if (const auto url = rpm_tag_string_first(headers, RPM_TAG_URL))
        print_field("URL", std::string(*url));
    print_field("Summary", text_or(rpm_tag_string_first(headers, RPM_TAG_SUMMARY)));
    // The label is spaced by hand to the same 12 columns that print_field uses, since the text
    // starts on the next line.
    std::printf("Description :\n%s\n",
                text_or(rpm_tag_string_first(headers, RPM_TAG_DESCRIPTION), "").c_str());
}

// The file flags a listing asks for; 0 lists every file.
std::uint32_t listed_flags(unsigned query) {
    // The two bits add up: -qpdc gives both flags, and query_package then lists a file that has
    // either one.
    std::uint32_t flags = 0;
    if (query & QUERY_DOCS)
        flags |= RPM_FILE_DOC;
    if (query & QUERY_CONFIGS)
        flags |= RPM_FILE_CONFIG;
    return flags;
}

void query_package(rpm_headers& headers, unsigned query) {
    // The name line is the answer only when neither information nor a list was asked for; -qpil
    // prints the information block and then the files.
    if (query & QUERY_INFO) {
        print_info_block(headers);
    } else if (!(query & QUERY_LIST)) {
        std::printf("%s-%s-%s\n", text_or(rpm_tag_string_first(headers, RPM_TAG_NAME)).c_str(),
                    text_or(rpm_tag_string_first(headers, RPM_TAG_VERSION)).c_str(),
                    text_or(rpm_tag_string_first(headers, RPM_TAG_RELEASE)).c_str());
    }
    if (!(query & QUERY_LIST))
        return;
    const std::uint32_t wanted = listed_flags(query);
    for_each_rpm_file(headers, [&](const std::string& path, std::uint32_t index) {
        const std::int64_t flags = rpm_tag_int(headers, RPM_TAG_FILE_FLAGS, index);
        // With -qpd a file is listed when its flags share the documentation bit. A negative value
        // must be kept from the cast, which would turn -1 into a word with every bit set.
        if (wanted == 0 || (flags > 0 && (static_cast<std::uint32_t>(flags) & wanted) != 0))
            std::printf("%s\n", path.c_str());
    });
}

// ---- Installing. ----------------------------------------------------------

void back_up_config_file(rpm_headers& headers, const std::string& path, std::uint32_t index) {
    const std::int64_t flags = rpm_tag_int(headers, RPM_TAG_FILE_FLAGS, index);
    // The sign is tested first because a negative value such as -1 has the configuration bit set
    // too.
    if (flags < 0 || !(flags & RPM_FILE_CONFIG))
        return;
    struct stat status;
    // lstat looks at the path itself, so a symbolic link, like a missing file, is left as it is.
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return;
    const std::string saved = path + ".rpmorig";
    // The old file goes only after a complete copy, so etc/a.conf survives as etc/a.conf.rpmorig
    // when the packaged one is extracted. If the copy fails, the original stays in place.
    if (copy_path(path.c_str(), saved.c_str(), COPY_PRESERVE) == 0)
        (void)!unlink(path.c_str());
}

// The named owners of a file, or the real ids where a name is unknown. A
// link keeps its target's owner; a file keeps its set-id bits.
void set_file_owner_group(rpm_headers& headers, const std::string& path, std::uint32_t index) {
    // These ids remain in force separately: a known user with an unknown group gets the named uid
    // and the caller's gid.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (const auto user = rpm_tag_string(headers, RPM_TAG_FILE_USER_NAME, index)) {
        // The view is copied into a string to get a terminating NUL; the temporary lives until the
        // lookup has returned.
        if (const passwd_record* record = find_passwd_by_name(std::string(*user).c_str()))
            uid = record->pw_uid;
    }
    if (const auto group = rpm_tag_string(headers, RPM_TAG_FILE_GROUP_NAME, index)) {
        if (const group_record* record = find_group_by_name(std::string(*group).c_str()))
            gid = record->gr_gid;
    }
    // The mode must be read before lchown, because changing the owner can clear the set-id bits
    // that the chmod below puts back. A listed file that is not on disk is passed over.
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
        return;
    (void)!lchown(path.c_str(), uid, gid);
    if (!S_ISLNK(status.st_mode) && (status.st_mode & SET_ID_BITS))
        (void)!chmod(path.c_str(), status.st_mode & PERMISSION_BITS);
}

// Puts a decoder on the payload: LZMA by the header's word (it has no
// signature), the others by their signature.
void start_payload_decoder(rpm_headers& headers, int fd) {
    // Both branches keep the descriptor number, so callers read decoded data from the fd they
    // passed in.
    const auto compressor = rpm_tag_string_first(headers, RPM_TAG_PAYLOAD_COMPRESSOR);
    if (compressor && *compressor == "lzma")
        start_lzma_decompressor(fd);
    else
        start_decompressor_by_magic(fd, true);
}

// Reads what the decoder still sends, so that it ends, and collects it;
// false when it failed.
bool finish_payload_decoder(int fd) {
    // The cpio reader may stop before the decoder has sent everything. Leaving then could block
    // the decoder on a full pipe or end it with a write error, which would count as a failed
    // package.
    char buffer[64 * 1024];
    while (read_retry(fd, buffer, sizeof buffer) > 0) {
    }
    // The reaping call returns true for a failed child, hence the negation.
    return !reap_decompressor_children(true);
}

unique_fd open_package(int start_directory, const char* name) {
    // With AT_FDCWD the name is taken from the current directory; otherwise a relative name is
    // taken from start_directory, wherever the process has moved since.
    unique_fd file(openat(start_directory, name, O_RDONLY));
    if (!file)
        fatal_errno("can't open '%s'", name);
    return file;
}

bool install_package(int start_directory, const char* name) {
    // An earlier package in the same run may have left the process in "/"; going back gives each
    // package the same starting point.
    fchdir_or_die(start_directory);
    unique_fd file = open_package(start_directory, name);
    rpm_headers headers;
    read_rpm_headers(file.get(), name, headers);
    // This must come before extraction, which would otherwise replace the user's edited files
    // before they were saved.
    for_each_rpm_file(headers, [&](const std::string& path, std::uint32_t index) {
        back_up_config_file(headers, path, index);
    });
    // A package that names its source package is a binary one and unpacks under "/"; one without
    // the tag unpacks in the start directory.
    if (rpm_tag_string_first(headers, RPM_TAG_SOURCE_PACKAGE))
        chdir_or_die("/");

    auto reader = archive_reader_new();
    reader->flags = RESTORE_MTIME | CREATE_LEADING_DIRS | REPLACE_VIA_TEMP;
    reader->data_action = extract_member_to_disk;
    // The reader only borrows the descriptor; file keeps ownership and closes it on return.
    reader->src_fd = file.get();
    start_payload_decoder(headers, file.get());
    while (read_cpio_header(*reader) == 0) {
    }
    bool succeeded = finish_payload_decoder(file.get());
    // The &= steps do not short-circuit, so links are still made and owners still set after a
    // failure, and the result remembers it.
    succeeded &= create_deferred_links(*reader);
    succeeded &= !reader->member_failed;
    for_each_rpm_file(headers, [&](const std::string& path, std::uint32_t index) {
        set_file_owner_group(headers, path, index);
    });
    return succeeded;
}

} // namespace

int rpm_entry(int argc, char** argv) {
    rpm_mode mode = rpm_mode::NONE;
    unsigned query = 0;
    bool any_option = false;
    // getopt's own messages are turned off; an unknown letter gets the usage text through the
    // default case.
    opterr = 0;
    int letter;
    while ((letter = getopt(argc, argv, "iqpldc")) != -1) {
        switch (letter) {
        case 'i':
            // The meaning of -i depends on what came before: "-qpi" asks for information, "-i"
            // alone installs.
            if (mode == rpm_mode::QUERY)
                query |= QUERY_INFO;
            else
                mode = rpm_mode::INSTALL;
            break;
        case 'q':
            // -q must be the first option, so "-qp" works while "-pq" and "-iq" end in the usage
            // text.
            if (any_option)
                show_usage_and_exit();
            mode = rpm_mode::QUERY;
            break;
        case 'p': query |= QUERY_PACKAGE; break;
        case 'l': query |= QUERY_LIST; break;
        case 'd': query |= QUERY_LIST | QUERY_DOCS; break;
        case 'c': query |= QUERY_LIST | QUERY_CONFIGS; break;
        default: show_usage_and_exit();
        }
        any_option = true;
    }
    char** operands = argv + optind;
    if (!*operands || mode == rpm_mode::NONE ||
        (mode == rpm_mode::QUERY && !(query & QUERY_PACKAGE)))
        show_usage_and_exit();

    bool succeeded = true;
    if (mode == rpm_mode::INSTALL) {
        // Held open for the whole run, since install_package may change to "/" and the remaining
        // operands are still relative to this directory.
        const unique_fd start_directory(open(".", O_RDONLY | O_DIRECTORY));
        if (!start_directory)
            fatal_errno_text("can't open '.'");
        // A package that fails to unpack does not stop the later ones; it only turns the exit
        // status into a failure.
        for (; *operands; ++operands)
            succeeded &= install_package(start_directory.get(), *operands);
        return succeeded ? EXIT_SUCCESS : EXIT_FAILURE;
    }
    for (; *operands; ++operands) {
        unique_fd file = open_package(AT_FDCWD, *operands);
        rpm_headers headers;
        read_rpm_headers(file.get(), *operands, headers);
        query_package(headers, query);
    }
    return EXIT_SUCCESS;
}

int rpm2cpio_entry(int, char** argv) {
    const char* name = argv[1];
    // Declared outside the branch so that an opened package stays open until the copy is done; for
    // standard input it stays empty and nothing is closed.
    unique_fd file;
    int fd = STDIN_FILENO;
    if (name) {
        file = open_package(AT_FDCWD, name);
        fd = file.get();
    }
    rpm_headers headers;
    read_rpm_headers(fd, name ? name : "standard input", headers);
    start_payload_decoder(headers, fd);
    if (copy_fd_to_eof(fd, STDOUT_FILENO) < 0)
        fatal_error_text("error unpacking");
    // The copy can reach end of file normally although the decoder gave up early, so its exit
    // status decides the result.
    return reap_decompressor_children(true) ? EXIT_FAILURE : EXIT_SUCCESS;
}
