// ipcrm: remove System V message queues, shared memory segments and
// semaphore arrays by id or by key.

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <iterator>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/io/io.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("ipcrm", ipcrm_entry, usr_bin, drop,
                "[-MQS key] [-mqs id]\n"
                "\n"
                "Upper-case options MQS remove an object by key value.\n"
                "Lower-case options remove an object by shmid value.\n"
                "\t-mM\tRemove memory segment after last detach\n"
                "\t-qQ\tRemove message queue\n"
                "\t-sS\tRemove semaphore\n"
                "\n"
                "The older form names the kind and the ids:\n"
                "\tipcrm shm|msg|sem ID...");

namespace {

// The scan ends at the first operand, before any object it would name.
constexpr const char* IPCRM_OPTIONS = "+q:m:s:Q:M:S:";
constexpr std::uint64_t MAX_ID = INT32_MAX;
constexpr std::uint64_t MAX_KEY = UINT32_MAX;
constexpr int MAX_STATUS = 255;

enum ipc_kind : std::uint8_t { IPC_KIND_QUEUE, IPC_KIND_MEMORY, IPC_KIND_SEMAPHORE };

// The kinds by the words of the older form and the letters of the newer.
constexpr struct {
    const char* word;
    char letter;
} KINDS[] = {{"msg", 'q'}, {"shm", 'm'}, {"sem", 's'}};

// The kind of a lower-case option letter; -1 for none.
int kind_of_letter(int letter) {
    for (unsigned kind = 0; kind < std::size(KINDS); ++kind) {
        if (KINDS[kind].letter == letter)
            return int(kind);
    }
    return -1;
}

int remove_by_id(ipc_kind kind, int id) {
    switch (kind) {
    case IPC_KIND_QUEUE: return msgctl(id, IPC_RMID, nullptr);
    case IPC_KIND_MEMORY: return shmctl(id, IPC_RMID, nullptr);
    default: return semctl(id, 0, IPC_RMID, 0);
    }
}

int id_of_key(ipc_kind kind, key_t key) {
    switch (kind) {
    case IPC_KIND_QUEUE: return msgget(key, 0);
    case IPC_KIND_MEMORY: return shmget(key, 0, 0);
    default: return semget(key, 0, 0);
    }
}

const char* lookup_failure(int error) {
    switch (error) {
    case EIDRM: return "already removed";
    case ENOENT: return "invalid";
    case EACCES: return "permission denied for";
    default: return "unknown error in";
    }
}

const char* removal_failure(int error) {
    switch (error) {
    case EIDRM: return "already removed";
    case EINVAL: return "invalid";
    case EPERM:
    case EACCES: return "permission denied for";
    default: return "unknown error in";
    }
}

// The older form: "shm", "msg" or "sem" and the ids; any failure fails the
// command.
[[noreturn]] void remove_listed_ids(ipc_kind kind, char** ids) {
    if (!*ids)
        show_usage_and_exit();
    bool failed = false;
    for (; *ids; ++ids) {
        errno = 0;
        const std::uint64_t id = text_to_u64_checked(*ids, nullptr, 10);
        if (errno || id > MAX_ID) {
            report_error("invalid id: %s", *ids);
            failed = true;
        } else if (remove_by_id(kind, int(id)) != 0) {
            report_errno("can't remove id %s", *ids);
            failed = true;
        }
    }
    if (failed)
        exit_after_flushing_stdout(EXIT_FAILURE);
    std::puts("resource(s) deleted");
    exit_after_flushing_stdout(EXIT_SUCCESS);
}

// One option of the newer form; returns whether it failed. A number that
// does not fit an id or a key removes nothing: cut to 32 bits it would name
// another object.
bool remove_one(ipc_kind kind, bool by_key, const char* text) {
    const char* word = by_key ? "key" : "id";
    const std::uint64_t number = text_to_u64_or_die(text, 0, UINT64_MAX, nullptr, by_key ? 0 : 10);
    if (number > (by_key ? MAX_KEY : MAX_ID)) {
        report_error("%s %s (%s)", "invalid", word, text);
        return true;
    }
    int id = int(number);
    if (by_key) {
        if (number == 0) {
            report_error("illegal key (%s)", text);
            return true;
        }
        id = id_of_key(kind, static_cast<key_t>(static_cast<std::uint32_t>(number)));
        if (id < 0) {
            report_error("%s %s (%s)", lookup_failure(errno), word, text);
            return true;
        }
    }
    if (remove_by_id(kind, id) != 0) {
        report_error("%s %s (%s)", removal_failure(errno), word, text);
        return true;
    }
    return false;
}

} // namespace

int ipcrm_entry(int argc, char** argv) {
    if (argc < 2)
        return EXIT_SUCCESS;
    for (unsigned kind = 0; kind < std::size(KINDS); ++kind) {
        if (std::strcmp(argv[1], KINDS[kind].word) == 0)
            remove_listed_ids(ipc_kind(kind), argv + 2);
    }
    int failures = 0;
    optind = 0;
    for (int letter; (letter = getopt(argc, argv, IPCRM_OPTIONS)) != -1;) {
        const int kind = kind_of_letter(std::tolower(letter));
        if (kind < 0)
            show_usage_and_exit();
        if (remove_one(ipc_kind(kind), std::isupper(letter), optarg) && failures < MAX_STATUS)
            ++failures;
    }
    if (optind < argc)
        show_usage_and_exit();
    return failures;
}
