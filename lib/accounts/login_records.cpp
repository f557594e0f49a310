// Login records through the platform's utmp interface.

#include "lib/accounts/login_records.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include "lib/text/strings.h"

namespace {

constexpr mode_t UTMP_MODE = 0664;
constexpr std::size_t ID_SKIPPED_PREFIX = 3;
constexpr std::size_t PTY_ID_TAIL = 3;
constexpr char DEVICE_PREFIX[] = "/dev/";

template <std::size_t size>
void copy_text_field(char (&field)[size], const char* text) {
    std::memset(field, 0, size);
    if (text)
        copy_string_bounded(field, text, size);
}

const char* without_device_prefix(const char* line) {
    if (line && std::strncmp(line, DEVICE_PREFIX, sizeof DEVICE_PREFIX - 1) == 0)
        return line + sizeof DEVICE_PREFIX - 1;
    return line ? line : "";
}

void stamp_time(utmp& record) {
    timeval now;
    gettimeofday(&now, nullptr);
    record.ut_tv.tv_sec = now.tv_sec;
    record.ut_tv.tv_usec = now.tv_usec;
}

void store_record(const utmp& record) {
    setutent();
    pututline(&record);
    endutent();
    updwtmp(_PATH_WTMP, &record);
}

} // namespace

void login_record_id_of_line(const char* line, char (&id)[sizeof(utmp::ut_id)]) {
    std::memset(id, 0, sizeof id);
    const std::size_t length = std::strlen(line);
    const char* part = length > ID_SKIPPED_PREFIX ? line + ID_SKIPPED_PREFIX : line;
    std::size_t part_length = std::strlen(part);
    if (line[0] != 'p') {
        std::memcpy(id, part, std::min(part_length, sizeof id));
        return;
    }
    // Pseudo-terminals from pts/100 on keep the digits that tell them apart.
    if (part_length > PTY_ID_TAIL) {
        part += part_length - PTY_ID_TAIL;
        part_length = PTY_ID_TAIL;
    }
    id[0] = 'p';
    std::memcpy(id + 1, part, part_length);
}

void create_utmp_if_missing() {
    if (access(_PATH_UTMP, R_OK | W_OK) == 0)
        return;
    const int fd = open(_PATH_UTMP, O_WRONLY | O_CREAT | O_CLOEXEC, UTMP_MODE);
    if (fd >= 0)
        close(fd);
}

void write_new_login_record(pid_t pid, short type, const char* line, const char* user,
                            const char* host) {
    utmp record{};
    record.ut_type = type;
    record.ut_pid = pid;
    line = without_device_prefix(line);
    copy_text_field(record.ut_line, line);
    login_record_id_of_line(line, record.ut_id);
    copy_text_field(record.ut_user, user);
    copy_text_field(record.ut_host, host);
    stamp_time(record);
    store_record(record);
}

void update_login_record(pid_t pid, short new_type, const char* line, const char* user,
                         const char* host) {
    utmp record{};
    bool found = false;
    setutent();
    while (const utmp* entry = getutent()) {
        if (entry->ut_pid == pid && entry->ut_type >= INIT_PROCESS &&
            entry->ut_type <= DEAD_PROCESS && entry->ut_id[0]) {
            record = *entry;
            found = true;
            break;
        }
    }
    endutent();
    if (!found) {
        if (new_type != DEAD_PROCESS)
            write_new_login_record(pid, new_type, line, user, host);
        return;
    }
    if (new_type <= record.ut_type)
        std::memset(record.ut_host, 0, sizeof record.ut_host);
    record.ut_type = new_type;
    if (line)
        copy_text_field(record.ut_line, without_device_prefix(line));
    if (user)
        copy_text_field(record.ut_user, user);
    if (host)
        copy_text_field(record.ut_host, host);
    stamp_time(record);
    store_record(record);
}

void mark_login_record_dead(pid_t pid) {
    update_login_record(pid, DEAD_PROCESS, nullptr, nullptr, nullptr);
}
