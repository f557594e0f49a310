// Rewriting one entry or member of an account file through a "+" copy.

#include "lib/accounts/account_update.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/base/messages.h"
#include "lib/files/paths.h"
#include "lib/io/unique_fd.h"

namespace {

constexpr int CREATE_ATTEMPTS = 30;
constexpr long CREATE_RETRY_NANOSECONDS = 100'000'000;
constexpr char ACCOUNT_LOCK_FILE[] = "/etc/.pwd.lock";
constexpr int LOCK_ATTEMPTS = 1500;
constexpr long LOCK_RETRY_NANOSECONDS = 10'000'000;
constexpr mode_t TEMPORARY_MODE = 0600;
constexpr mode_t PERMISSION_BITS = 0777;
constexpr std::time_t SECONDS_PER_DAY = 86400;
constexpr char FIELD_SEPARATOR = ':';
constexpr char MEMBER_SEPARATOR = ',';

struct update_request {
    const char* path;
    std::string key;
    const char* name;
    const char* text;
    const char* member;
    account_update mode;
    bool shadow;
    unsigned day;
};

bool has_char(const char* text, char c) {
    return text && std::strchr(text, c);
}

// A newline would add a record; a ":" in a name, member or password, or a
// "," in a member, would shift the fields after it.
bool texts_keep_record_shape(const update_request& request) {
    for (const char* text : {request.name, request.text, request.member}) {
        if (has_char(text, '\n'))
            return false;
    }
    if (has_char(request.name, FIELD_SEPARATOR) || has_char(request.member, FIELD_SEPARATOR) ||
        has_char(request.member, MEMBER_SEPARATOR))
        return false;
    const bool text_is_password = request.mode == account_update::set_password && !request.member;
    return !(text_is_password && has_char(request.text, FIELD_SEPARATOR));
}

// Creates the "+" file exclusively, waiting while another updater holds it.
unique_fd create_temporary_file(const std::string& name) {
    const timespec pause{0, CREATE_RETRY_NANOSECONDS};
    for (int attempt = 1;; ++attempt) {
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, TEMPORARY_MODE);
        if (fd >= 0)
            return unique_fd(fd);
        if (errno != EEXIST || attempt == CREATE_ATTEMPTS)
            break;
        nanosleep(&pause, nullptr);
    }
    report_errno("can't create '%s'", name.c_str());
    return unique_fd();
}

void make_backup(const std::string& path) {
    const std::string backup = path + "-";
    if ((unlink(backup.c_str()) != 0 && errno != ENOENT) || link(path.c_str(), backup.c_str()) != 0)
        report_error("warning: can't create backup copy '%s'", backup.c_str());
}

bool set_write_lock(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_SETLK, &lock) == 0;
}

unsigned current_day_number() {
    const std::time_t day = std::time(nullptr) / SECONDS_PER_DAY;
    return day < 1 ? 1 : static_cast<unsigned>(day);
}

void write_password_line(std::FILE* out, const update_request& request, const char* line) {
    const char* rest = std::strchr(line + request.key.size(), FIELD_SEPARATOR);
    if (request.shadow && rest) {
        const char* after_change = std::strchr(rest + 1, FIELD_SEPARATOR);
        std::fprintf(out, "%s%s:%u%s\n", request.key.c_str(), request.text, request.day,
                     after_change ? after_change : "");
        return;
    }
    std::fprintf(out, "%s%s%s\n", request.key.c_str(), request.text, rest ? rest : "");
}

// Writes the line without the member in its last field; true when the
// member was there.
bool write_line_without_member(std::FILE* out, std::string_view line, std::string_view member) {
    const std::size_t last_separator = line.rfind(FIELD_SEPARATOR);
    if (last_separator == std::string_view::npos) {
        std::fprintf(out, "%.*s\n", static_cast<int>(line.size()), line.data());
        return false;
    }
    const std::size_t list_start = last_separator + 1;
    std::string kept(line.substr(0, list_start));
    std::string_view list = line.substr(list_start);
    bool removed = false;
    bool first = true;
    for (;;) {
        const std::size_t comma = list.find(MEMBER_SEPARATOR);
        const std::string_view item = list.substr(0, comma);
        if (item == member) {
            removed = true;
        } else {
            if (!first)
                kept += MEMBER_SEPARATOR;
            kept += item;
            first = false;
        }
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    std::fprintf(out, "%s\n", kept.c_str());
    return removed;
}

void write_line_with_member(std::FILE* out, const char* line, std::size_t length,
                            const char* member) {
    const bool list_empty = length && line[length - 1] == FIELD_SEPARATOR;
    std::fprintf(out, "%s%s%s\n", line, list_empty ? "" : ",", member);
}

// Applies the request to one line; returns the number of lines changed.
int rewrite_line(std::FILE* out, const update_request& request, const char* line,
                 std::size_t length) {
    const bool is_entry =
        request.name && std::strncmp(line, request.key.c_str(), request.key.size()) == 0;
    if (!request.member) {
        if (!is_entry) {
            std::fprintf(out, "%s\n", line);
            return 0;
        }
        if (request.mode != account_update::set_password)
            return 0;
        write_password_line(out, request, line);
        return 1;
    }
    if (request.name && !is_entry) {
        std::fprintf(out, "%s\n", line);
        return 0;
    }
    if (request.name && request.mode == account_update::add) {
        write_line_with_member(out, line, length, request.member);
        return 1;
    }
    return write_line_without_member(out, std::string_view(line, length), request.member) ? 1 : 0;
}

int rewrite_account_lines(std::FILE* in, std::FILE* out, const update_request& request) {
    char* line = nullptr;
    std::size_t capacity = 0;
    int changed = 0;
    ssize_t got;
    while ((got = getline(&line, &capacity, in)) >= 0) {
        std::size_t length = got;
        if (length && line[length - 1] == '\n')
            line[--length] = '\0';
        changed += rewrite_line(out, request, line, length);
    }
    std::free(line);
    return changed;
}

int finish_when_unchanged(std::FILE* out, const update_request& request) {
    if (!request.member) {
        if (request.mode != account_update::add)
            return 0;
        std::fprintf(out, "%s%s\n", request.key.c_str(), request.text ? request.text : "");
        return 1;
    }
    if (request.name && request.mode == account_update::add)
        report_error("can't find %s in %s", request.name, request.path);
    else
        report_error("can't find %s in %s", request.member, request.path);
    return 0;
}

// Flushes, syncs and closes the new file and moves it into place; false,
// with errno, when any of it, or reading the old file, failed.
bool put_new_file_in_place(std::FILE* in, std::FILE* out, const std::string& temporary,
                           const char* path) {
    bool good = std::fflush(out) == 0 && !std::ferror(out) && fsync(fileno(out)) == 0;
    good = std::fclose(out) == 0 && good;
    if (good && std::ferror(in))
        good = false;
    if (!good && errno == 0)
        errno = EIO;
    return good && rename(temporary.c_str(), path) == 0;
}

int update_open_account_file(const update_request& request, unique_fd& temporary_fd,
                             const std::string& temporary) {
    unique_stream in(std::fopen(request.path, "r+e"));
    if (!in) {
        const bool missing_shadow = request.shadow && errno == ENOENT;
        if (!missing_shadow)
            report_errno("%s", request.path);
        return missing_shadow ? 0 : -1;
    }
    const int in_fd = fileno(in.get());
    // The new file takes the old one's mode and owner, or is not used.
    struct stat st;
    if (fstat(in_fd, &st) != 0 || fchmod(temporary_fd.get(), st.st_mode & PERMISSION_BITS) != 0 ||
        fchown(temporary_fd.get(), st.st_uid, st.st_gid) != 0) {
        report_errno("%s", temporary.c_str());
        return -1;
    }
    std::FILE* out = fdopen(temporary_fd.get(), "w");
    if (!out) {
        report_errno("%s", temporary.c_str());
        return -1;
    }
    temporary_fd.release();

    make_backup(request.path);
    if (!set_write_lock(in_fd, F_WRLCK))
        report_error("warning: can't lock '%s'", request.path);

    // A failed read or write leaves its error here for the report.
    errno = 0;
    int changed = rewrite_account_lines(in.get(), out, request);
    if (changed == 0)
        changed = finish_when_unchanged(out, request);
    set_write_lock(in_fd, F_UNLCK);
    if (!put_new_file_in_place(in.get(), out, temporary, request.path)) {
        report_errno("%s", request.path);
        return -1;
    }
    return changed;
}

} // namespace

int update_account_file(account_update mode, const char* path, const char* name, const char* text,
                        const char* member) {
    update_request request{path,   std::string(name ? name : "") + FIELD_SEPARATOR,
                           name,   text,
                           member, mode,
                           false,  current_day_number()};
    if (!texts_keep_record_shape(request)) {
        report_error("%s: invalid character in entry", path);
        return -1;
    }
    const std::optional<std::string> resolved = follow_symlink_chain(path);
    if (!resolved) {
        report_errno("%s", path);
        return -1;
    }
    request.path = resolved->c_str();
    request.shadow = std::strstr(request.path, "shadow") != nullptr;

    // The "+" file is ours before the account file is read, so an updater
    // that had to wait copies what the previous one wrote.
    const std::string temporary = *resolved + "+";
    unique_fd temporary_fd = create_temporary_file(temporary);
    if (!temporary_fd)
        return -1;
    const int changed = update_open_account_file(request, temporary_fd, temporary);
    if (changed < 0 || temporary_fd) {
        temporary_fd.reset();
        unlink(temporary.c_str());
    }
    return changed;
}

unique_fd lock_account_files() {
    unique_fd fd(
        open(ACCOUNT_LOCK_FILE, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, TEMPORARY_MODE));
    if (!fd) {
        report_errno("can't open '%s'", ACCOUNT_LOCK_FILE);
        return fd;
    }
    const timespec pause{0, LOCK_RETRY_NANOSECONDS};
    for (int attempt = 1;; ++attempt) {
        if (set_write_lock(fd.get(), F_WRLCK))
            return fd;
        if ((errno != EACCES && errno != EAGAIN) || attempt == LOCK_ATTEMPTS)
            break;
        nanosleep(&pause, nullptr);
    }
    report_errno("can't lock '%s'", ACCOUNT_LOCK_FILE);
    return unique_fd();
}
