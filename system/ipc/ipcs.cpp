// ipcs: list the kernel's System V message queues, shared memory segments
// and semaphore arrays, or show one of them whole.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("ipcs", ipcs_entry, usr_bin, drop,
                "[[-smq] -i SHMID] | [[-asmq] [-tcplu]]\n"
                "\n"
                "\t-i ID\tShow specific resource\n"
                "\t-m\tShared memory segments\n"
                "\t-q\tMessage queues\n"
                "\t-s\tSemaphore arrays\n"
                "\t-a\tAll (default)\n"
                "\t-t\tTimes\n"
                "\t-c\tCreators\n"
                "\t-p\tPIDs\n"
                "\t-l\tLimits\n"
                "\t-u\tSummary");

namespace {

constexpr const char* IPCS_OPTIONS = "i:aqsmtcplu";
enum : std::uint32_t {
    OPT_ID = option_bit(IPCS_OPTIONS, 'i'),
    OPT_ALL = option_bit(IPCS_OPTIONS, 'a'),
    OPT_QUEUES = option_bit(IPCS_OPTIONS, 'q'),
    OPT_SEMAPHORES = option_bit(IPCS_OPTIONS, 's'),
    OPT_SHARED_MEMORY = option_bit(IPCS_OPTIONS, 'm'),
    OPT_TIMES = option_bit(IPCS_OPTIONS, 't'),
    OPT_CREATORS = option_bit(IPCS_OPTIONS, 'c'),
    OPT_PIDS = option_bit(IPCS_OPTIONS, 'p'),
    OPT_LIMITS = option_bit(IPCS_OPTIONS, 'l'),
    OPT_STATUS = option_bit(IPCS_OPTIONS, 'u'),
};

// The views, in the order of their banner texts below.
enum ipc_view : std::uint8_t {
    VIEW_DEFAULT,
    VIEW_LIMITS,
    VIEW_STATUS,
    VIEW_CREATORS,
    VIEW_TIMES,
    VIEW_PIDS
};
constexpr unsigned VIEW_COUNT = 6;

// The view options, highest precedence first.
constexpr struct {
    std::uint32_t option;
    ipc_view view;
} VIEW_PRECEDENCE[] = {
    {OPT_STATUS, VIEW_STATUS},     {OPT_LIMITS, VIEW_LIMITS}, {OPT_PIDS, VIEW_PIDS},
    {OPT_CREATORS, VIEW_CREATORS}, {OPT_TIMES, VIEW_TIMES},
};

constexpr const char* MESSAGE_BANNERS[VIEW_COUNT] = {" Queues",
                                                     "s: Limits",
                                                     "s: Status",
                                                     " Queues: Creators/Owners",
                                                     " Queues Send/Recv/Change Times",
                                                     " Queues PIDs"};
constexpr const char* SHARED_MEMORY_BANNERS[VIEW_COUNT] = {
    "Segments",       "Limits", "Status", "Segment Creators/Owners", "Attach/Detach/Change Times",
    "Creator/Last-op"};
constexpr const char* SEMAPHORE_BANNERS[VIEW_COUNT] = {
    "Arrays", "Limits", "Status", "Arrays Creators/Owners", "Operation/Change Times", nullptr};

constexpr const char* CREATORS_HEADER = "%-10s %-10s %-10s %-10s %-10s %-10s\n";
constexpr unsigned PERMISSION_BITS = 0777;
constexpr unsigned SHM_DESTROY_BIT = 0x200;
constexpr unsigned SHM_LOCKED_BIT = 0x400;
constexpr unsigned CTIME_DAY_SKIP = 4; // "Thu " before the month

// The argument of semctl, which the C library leaves to its callers.
union semaphore_argument {
    int value;
    semid_ds* status;
    unsigned short* values;
    seminfo* info;
};

// The text of a time for a table: from the month on, or "Not set".
const char* short_time(std::time_t when) {
    return when ? std::ctime(&when) + CTIME_DAY_SKIP : "Not set";
}

const char* whole_time(std::time_t when) {
    return when ? std::ctime(&when) : "Not set";
}

// The id and the owner's name, or its uid when it has none.
void print_owner(int id, uid_t uid, const char* name_format, const char* number_format) {
    if (const passwd_record* user = find_passwd_by_uid(uid))
        std::printf(name_format, id, user->pw_name);
    else
        std::printf(number_format, id, int(uid));
}

void print_user_column(uid_t uid, const char* end) {
    if (const passwd_record* user = find_passwd_by_uid(uid))
        std::printf(" %-10s", user->pw_name);
    else
        std::printf(" %-10d", int(uid));
    std::fputs(end, stdout);
}

void print_group_column(gid_t gid, const char* end) {
    if (const group_record* group = find_group_by_gid(gid))
        std::printf(" %-10s", group->gr_name);
    else
        std::printf(" %-10d", int(gid));
    std::fputs(end, stdout);
}

void print_ipc_perms(int id, const ipc_perm& perm) {
    std::printf("%-10d %-10o", id, unsigned(perm.mode & PERMISSION_BITS));
    print_user_column(perm.cuid, "");
    print_group_column(perm.cgid, "");
    print_user_column(perm.uid, "");
    print_group_column(perm.gid, "\n");
}

void print_creators_header(const char* id_word) {
    std::printf(CREATORS_HEADER, id_word, "perms", "cuid", "cgid", "uid", "gid");
}

// ---- Message queues. -----------------------------------------------------

void print_message_queue_row(ipc_view view, int id, const msqid_ds& queue) {
    switch (view) {
    case VIEW_CREATORS: print_ipc_perms(id, queue.msg_perm); return;
    case VIEW_TIMES:
        print_owner(id, queue.msg_perm.uid, "%-8d %-10.10s", "%-8d %-10d");
        std::printf(" %-20.16s", short_time(queue.msg_stime));
        std::printf(" %-20.16s", short_time(queue.msg_rtime));
        std::printf(" %-20.16s\n", short_time(queue.msg_ctime));
        return;
    case VIEW_PIDS:
        print_owner(id, queue.msg_perm.uid, "%-8d %-10.10s", "%-8d %-10d");
        std::printf("  %5d     %5d\n", int(queue.msg_lspid), int(queue.msg_lrpid));
        return;
    default:
        std::printf("0x%08x ", unsigned(queue.msg_perm.__key));
        print_owner(id, queue.msg_perm.uid, "%-10d %-10.10s", "%-10d %-10d");
        std::printf(" %-10o %-12ld %-12ld\n", unsigned(queue.msg_perm.mode & PERMISSION_BITS),
                    long(queue.__msg_cbytes), long(queue.msg_qnum));
    }
}

void list_message_queues(ipc_view view) {
    msginfo info{};
    const int highest = msgctl(0, MSG_INFO, reinterpret_cast<msqid_ds*>(&info));
    if (highest < 0) {
        std::printf("kernel not configured for %s\n", "message queues");
        return;
    }
    if (view == VIEW_LIMITS) {
        if (msgctl(0, IPC_INFO, reinterpret_cast<msqid_ds*>(&info)) < 0)
            return;
        std::printf("------ Message%s --------\n", MESSAGE_BANNERS[view]);
        std::printf("max queues system wide = %d\nmax size of message (bytes) = %d\n"
                    "default max size of queue (bytes) = %d\n",
                    info.msgmni, info.msgmax, info.msgmnb);
        return;
    }
    std::printf("------ Message%s --------\n", MESSAGE_BANNERS[view]);
    switch (view) {
    case VIEW_STATUS:
        std::printf("allocated queues = %d\nused headers = %d\nused space = %d bytes\n",
                    info.msgpool, info.msgmap, info.msgtql);
        return;
    case VIEW_CREATORS: print_creators_header("msqid"); break;
    case VIEW_TIMES:
        std::printf("%-8s %-10s %-20s %-20s %-20s\n", "msqid", "owner", "send", "recv", "change");
        break;
    case VIEW_PIDS:
        std::printf("%-10s %-10s %-10s %-10s\n", "msqid", "owner", "lspid", "lrpid");
        break;
    default:
        std::printf("%-10s %-10s %-10s %-10s %-12s %-12s\n", "key", "msqid", "owner", "perms",
                    "used-bytes", "messages");
    }
    for (int index = 0; index <= highest; ++index) {
        msqid_ds queue{};
        const int id = msgctl(index, MSG_STAT, &queue);
        if (id >= 0)
            print_message_queue_row(view, id, queue);
    }
}

// ---- Shared memory. ------------------------------------------------------

void print_shared_memory_row(ipc_view view, int id, const shmid_ds& segment) {
    switch (view) {
    case VIEW_CREATORS: print_ipc_perms(id, segment.shm_perm); return;
    case VIEW_TIMES:
        print_owner(id, segment.shm_perm.uid, "%-10d %-10.10s", "%-10d %-10d");
        std::printf(" %-20.16s", short_time(segment.shm_atime));
        std::printf(" %-20.16s", short_time(segment.shm_dtime));
        std::printf(" %-20.16s\n", short_time(segment.shm_ctime));
        return;
    case VIEW_PIDS:
        print_owner(id, segment.shm_perm.uid, "%-10d %-10.10s", "%-10d %-10d");
        std::printf(" %-10d %-10d\n", int(segment.shm_cpid), int(segment.shm_lpid));
        return;
    default:
        std::printf("0x%08x ", unsigned(segment.shm_perm.__key));
        print_owner(id, segment.shm_perm.uid, "%-10d %-10.10s", "%-10d %-10d");
        std::printf(" %-10o %-10lu %-10ld %-6s %-6s\n",
                    unsigned(segment.shm_perm.mode & PERMISSION_BITS),
                    static_cast<unsigned long>(segment.shm_segsz), long(segment.shm_nattch),
                    segment.shm_perm.mode & SHM_DESTROY_BIT ? "dest" : " ",
                    segment.shm_perm.mode & SHM_LOCKED_BIT ? "locked" : " ");
    }
}

void list_shared_memory(ipc_view view) {
    shm_info status{};
    const int highest = shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds*>(&status));
    if (highest < 0) {
        std::printf("kernel not configured for %s\n", "shared memory");
        return;
    }
    std::printf("------ Shared Memory %s --------\n", SHARED_MEMORY_BANNERS[view]);
    switch (view) {
    case VIEW_LIMITS: {
        shminfo limits{};
        if (shmctl(0, IPC_INFO, reinterpret_cast<shmid_ds*>(&limits)) < 0)
            return;
        std::printf("max number of segments = %lu\nmax seg size (kbytes) = %lu\n"
                    "max total shared memory (pages) = %lu\nmin seg size (bytes) = %lu\n",
                    static_cast<unsigned long>(limits.shmmni),
                    static_cast<unsigned long>(limits.shmmax / 1024),
                    static_cast<unsigned long>(limits.shmall),
                    static_cast<unsigned long>(limits.shmmin));
        return;
    }
    case VIEW_STATUS:
        std::printf(
            "segments allocated %d\npages allocated %lu\npages resident  %lu\npages swapped   %lu\n"
            "Swap performance: %lu attempts\t%lu successes\n",
            status.used_ids, static_cast<unsigned long>(status.shm_tot),
            static_cast<unsigned long>(status.shm_rss), static_cast<unsigned long>(status.shm_swp),
            static_cast<unsigned long>(status.swap_attempts),
            static_cast<unsigned long>(status.swap_successes));
        return;
    case VIEW_CREATORS: print_creators_header("shmid"); break;
    case VIEW_TIMES:
        std::printf("%-10s %-10s %-20s %-20s %-20s\n", "shmid", "owner", "attached", "detached",
                    "changed");
        break;
    case VIEW_PIDS:
        std::printf("%-10s %-10s %-10s %-10s\n", "shmid", "owner", "cpid", "lpid");
        break;
    default:
        std::printf("%-10s %-10s %-10s %-10s %-10s %-10s %-12s\n", "key", "shmid", "owner", "perms",
                    "bytes", "nattch", "status");
    }
    for (int index = 0; index <= highest; ++index) {
        shmid_ds segment{};
        const int id = shmctl(index, SHM_STAT, &segment);
        if (id >= 0)
            print_shared_memory_row(view, id, segment);
    }
}

// ---- Semaphores. -----------------------------------------------------------

void print_semaphore_row(ipc_view view, int id, const semid_ds& array) {
    switch (view) {
    case VIEW_CREATORS: print_ipc_perms(id, array.sem_perm); return;
    case VIEW_TIMES:
        print_owner(id, array.sem_perm.uid, "%-8d %-10.10s", "%-8d %-10d");
        std::printf("  %-26.24s", whole_time(array.sem_otime));
        std::printf(" %-26.24s\n", whole_time(array.sem_ctime));
        return;
    default:
        std::printf("0x%08x ", unsigned(array.sem_perm.__key));
        print_owner(id, array.sem_perm.uid, "%-10d %-10.9s", "%-10d %-9d");
        std::printf(" %-10o %-10ld\n", unsigned(array.sem_perm.mode & PERMISSION_BITS),
                    long(array.sem_nsems));
    }
}

void list_semaphore_arrays(ipc_view view) {
    seminfo info{};
    semaphore_argument argument{};
    argument.info = &info;
    const int highest = semctl(0, 0, SEM_INFO, argument);
    if (highest < 0) {
        std::printf("kernel not configured for %s\n", "semaphores");
        return;
    }
    if (view == VIEW_PIDS)
        return;
    std::printf("------ Semaphore %s --------\n", SEMAPHORE_BANNERS[view]);
    switch (view) {
    case VIEW_LIMITS:
        if (semctl(0, 0, IPC_INFO, argument) < 0)
            return;
        std::printf("max number of arrays = %d\nmax semaphores per array = %d\n"
                    "max semaphores system wide = %d\nmax ops per semop call = %d\nsemaphore max "
                    "value = %d\n",
                    info.semmni, info.semmsl, info.semmns, info.semopm, info.semvmx);
        return;
    case VIEW_STATUS:
        std::printf("used arrays = %d\nallocated semaphores = %d\n", info.semusz, info.semaem);
        return;
    case VIEW_CREATORS: print_creators_header("semid"); break;
    case VIEW_TIMES:
        std::printf("%-8s %-10s %-26.24s %-26.24s\n", "semid", "owner", "last-op", "last-changed");
        break;
    default:
        std::printf("%-10s %-10s %-10s %-10s %-10s\n", "key", "semid", "owner", "perms", "nsems");
    }
    for (int index = 0; index <= highest; ++index) {
        semid_ds array{};
        semaphore_argument stat_argument{};
        stat_argument.status = &array;
        const int id = semctl(index, 0, SEM_STAT, stat_argument);
        if (id >= 0)
            print_semaphore_row(view, id, array);
    }
}

// ---- One object. -----------------------------------------------------------

// A failed lookup fails the command.
[[noreturn]] void fail_lookup(const char* call) {
    report_errno("%s", call);
    exit_after_flushing_stdout(EXIT_FAILURE);
}

void show_shared_memory(int id) {
    shmid_ds segment{};
    if (shmctl(id, IPC_STAT, &segment) < 0)
        fail_lookup("shmctl");
    const ipc_perm& perm = segment.shm_perm;
    std::printf("\nShared memory Segment "
                "shmid=%d\nuid=%d\tgid=%d\tcuid=%d\tcgid=%d\nmode=%#o\taccess_perms=%#o\n"
                "bytes=%ld\tlpid=%d\tcpid=%d\tnattch=%ld\n",
                id, int(perm.uid), int(perm.gid), int(perm.cuid), int(perm.cgid),
                unsigned(perm.mode), unsigned(perm.mode & PERMISSION_BITS), long(segment.shm_segsz),
                int(segment.shm_lpid), int(segment.shm_cpid), long(segment.shm_nattch));
    std::printf("att_time=%-26.24s\n", whole_time(segment.shm_atime));
    std::printf("det_time=%-26.24s\n", whole_time(segment.shm_dtime));
    const std::time_t changed = segment.shm_ctime;
    std::printf("change_time=%-26.24s\n\n", std::ctime(&changed));
}

int semaphore_value_or_die(int id, int number, int request) {
    const int value = semctl(id, number, request, semaphore_argument{});
    if (value < 0)
        fatal_errno("semctl");
    return value;
}

void show_semaphore_array(int id) {
    semid_ds array{};
    semaphore_argument argument{};
    argument.status = &array;
    if (semctl(id, 0, IPC_STAT, argument) < 0)
        fail_lookup("semctl");
    const ipc_perm& perm = array.sem_perm;
    std::printf("\nSemaphore Array semid=%d\nuid=%d\t gid=%d\t cuid=%d\t cgid=%d\nmode=%#o, "
                "access_perms=%#o\n"
                "nsems = %ld\notime = %-26.24s\n",
                id, int(perm.uid), int(perm.gid), int(perm.cuid), int(perm.cgid),
                unsigned(perm.mode), unsigned(perm.mode & PERMISSION_BITS), long(array.sem_nsems),
                whole_time(array.sem_otime));
    const std::time_t changed = array.sem_ctime;
    std::printf("ctime = %-26.24s\n%-10s %-10s %-10s %-10s %-10s\n", std::ctime(&changed), "semnum",
                "value", "ncount", "zcount", "pid");
    for (unsigned long number = 0; number < array.sem_nsems; ++number) {
        const int k = int(number);
        const int value = semaphore_value_or_die(id, k, GETVAL);
        const int waiting = semaphore_value_or_die(id, k, GETNCNT);
        const int zero_waiting = semaphore_value_or_die(id, k, GETZCNT);
        const int pid = semaphore_value_or_die(id, k, GETPID);
        std::printf("%-10u %-10d %-10d %-10d %-10d\n", unsigned(k), value, waiting, zero_waiting,
                    pid);
    }
    std::putchar('\n');
}

void show_message_queue(int id) {
    msqid_ds queue{};
    if (msgctl(id, IPC_STAT, &queue) < 0)
        fail_lookup("msgctl");
    const ipc_perm& perm = queue.msg_perm;
    std::printf("\nMessage Queue msqid=%d\nuid=%d\tgid=%d\tcuid=%d\tcgid=%d\tmode=%#o\n"
                "cbytes=%ld\tqbytes=%ld\tqnum=%ld\tlspid=%d\tlrpid=%d\n",
                id, int(perm.uid), int(perm.gid), int(perm.cuid), int(perm.cgid),
                unsigned(perm.mode), long(queue.__msg_cbytes), long(queue.msg_qbytes),
                long(queue.msg_qnum), int(queue.msg_lspid), int(queue.msg_lrpid));
    std::printf("send_time=%-26.24s\n", whole_time(queue.msg_stime));
    std::printf("rcv_time=%-26.24s\n", whole_time(queue.msg_rtime));
    std::printf("change_time=%-26.24s\n\n", whole_time(queue.msg_ctime));
}

ipc_view chosen_view(std::uint32_t options) {
    for (const auto& row : VIEW_PRECEDENCE) {
        if (options & row.option)
            return row.view;
    }
    return VIEW_DEFAULT;
}

} // namespace

int ipcs_entry(int, char** argv) {
    const char* id_text = nullptr;
    std::uint32_t options = parse_options(argv, IPCS_OPTIONS, &id_text);
    if (options & OPT_ID) {
        const int id = text_to_i32_or_die(id_text);
        if (options & OPT_SHARED_MEMORY)
            show_shared_memory(id);
        else if (options & OPT_SEMAPHORES)
            show_semaphore_array(id);
        else if (options & OPT_QUEUES)
            show_message_queue(id);
        else
            show_usage_and_exit();
        exit_after_flushing_stdout(EXIT_SUCCESS);
    }
    if ((options & OPT_ALL) || !(options & (OPT_QUEUES | OPT_SHARED_MEMORY | OPT_SEMAPHORES)))
        options |= OPT_QUEUES | OPT_SHARED_MEMORY | OPT_SEMAPHORES;
    const ipc_view view = chosen_view(options);
    std::putchar('\n');
    if (options & OPT_QUEUES) {
        list_message_queues(view);
        std::putchar('\n');
    }
    if (options & OPT_SHARED_MEMORY) {
        list_shared_memory(view);
        std::putchar('\n');
    }
    if (options & OPT_SEMAPHORES) {
        list_semaphore_arrays(view);
        std::putchar('\n');
    }
    exit_after_flushing_stdout(EXIT_SUCCESS);
}
