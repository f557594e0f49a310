// setpriv: run a program with other ids, groups or capabilities.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/devices/system_query.h"
#include "lib/io/unique_fd.h"
#include "lib/process/spawn.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("setpriv", setpriv_entry, bin, drop,
                "[OPTIONS] PROG ARGS\n"
                "\n"
                "Run PROG with different privilege settings\n"
                "\n"
                "\t-d,--dump\t\tShow current capabilities\n"
                "\t--nnp,--no-new-privs\tIgnore setuid/setgid bits and file capabilities\n"
                "\t--inh-caps CAP,CAP\tSet inheritable capabilities\n"
                "\t--ambient-caps CAP,CAP\tSet ambient capabilities");

namespace {

constexpr unsigned CAPABILITY_COUNT = 38;

void print_capability_list(const char* title, bool (*is_set)(unsigned, const capability_state&),
                           const capability_state& state) {
    std::fputs(title, stdout);
    bool any = false;
    for (unsigned number = 0; number < CAPABILITY_COUNT; ++number) {
        if (number / 32 >= state.words) {
            std::printf("\nindex: %u u32s: %u capability: %u\n", number / 32, state.words, number);
            fatal_error("unsupported capability");
        }
        if (is_set(number, state)) {
            print_capability_name(any ? "," : "", number);
            any = true;
        }
    }
    if (!any)
        std::fputs("[none]", stdout);
}

bool inheritable(unsigned number, const capability_state& state) {
    return state.data[number / 32].inheritable & (1u << (number % 32));
}

bool ambient(unsigned number, const capability_state&) {
    const int set = prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, number, 0, 0);
    if (set < 0)
        fatal_errno("prctl: %s", "CAP_AMBIENT_IS_SET");
    return set > 0;
}

bool bounding(unsigned number, const capability_state&) {
    const int set = prctl(PR_CAPBSET_READ, number, 0, 0, 0);
    if (set < 0)
        fatal_errno("prctl: %s", "CAPBSET_READ");
    return set > 0;
}

int dump_privileges() {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    getresuid(&ruid, &euid, &suid);
    getresgid(&rgid, &egid, &sgid);
    std::printf("uid: %u\neuid: %u\ngid: %u\negid: %u\n", ruid, euid, rgid, egid);
    std::fputs("Supplementary groups: ", stdout);
    const std::vector<gid_t> groups = get_supplementary_groups();
    for (std::size_t i = 0; i < groups.size(); ++i)
        std::printf(i ? ",%u" : "%u", groups[i]);
    if (groups.empty())
        std::fputs("[none]", stdout);
    const int no_new_privileges = prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0);
    if (no_new_privileges < 0)
        fatal_errno("prctl: %s", "GET_NO_NEW_PRIVS");
    std::printf("\nno_new_privs: %d\n", no_new_privileges);
    capability_state state;
    read_capabilities_or_die(state);
    print_capability_list("Inheritable capabilities: ", inheritable, state);
    print_capability_list("\nAmbient capabilities: ", ambient, state);
    print_capability_list("\nCapability bounding set: ", bounding, state);
    std::putchar('\n');
    return 0;
}

// One "+cap" or "-cap" item: the sign and the capability number.
std::pair<bool, unsigned> parse_capability_item(const char* item, const capability_state& state) {
    if (item[0] != '+' && item[0] != '-')
        fatal_error("invalid capability '%s'", item);
    const char* name = item + 1;
    unsigned number;
    char* end = nullptr;
    if (strncasecmp(name, "cap_", 4) == 0 && name[4] >= '0' && name[4] <= '9') {
        errno = 0;
        number = text_to_u32_checked(name + 4, &end, 10);
        if (errno != 0 || number >= CAPABILITY_COUNT)
            fatal_error("unknown capability '%s'", item);
    } else {
        number = capability_number_or_die(name);
    }
    if (number / 32 >= state.words)
        fatal_error("invalid capability '%s'", item);
    return {item[0] == '+', number};
}

template <typename Action>
void for_each_item(const char* list, Action action) {
    std::string copy(list);
    for (char* item = std::strtok(copy.data(), ","); item; item = std::strtok(nullptr, ","))
        action(item);
}

} // namespace

int setpriv_entry(int, char** argv) {
    static constexpr const char* SETPRIV_OPTIONS = "+d";
    static constexpr long_option LONG_OPTIONS[] = {
        {"dump", no_argument, 'd'},
        {"nnp", no_argument, 128},
        {"no-new-privs", no_argument, 128},
        {"inh-caps", required_argument, 129},
        {"ambient-caps", required_argument, 130},
    };
    enum : unsigned {
        DUMP = option_bit(SETPRIV_OPTIONS, 'd'),
        NNP = option_bit(SETPRIV_OPTIONS, LONG_OPTIONS, 128),
        INHERITABLE = option_bit(SETPRIV_OPTIONS, LONG_OPTIONS, 129),
        AMBIENT = option_bit(SETPRIV_OPTIONS, LONG_OPTIONS, 130),
    };
    const char* inheritable_list = nullptr;
    const char* ambient_list = nullptr;
    const unsigned options =
        parse_options_long(argv, SETPRIV_OPTIONS, LONG_OPTIONS, &inheritable_list, &ambient_list);
    char** program = argv + optind;
    if (options & DUMP) {
        if (*program || options != DUMP)
            show_usage_and_exit();
        return dump_privileges();
    }
    if (options & NNP) {
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            fatal_errno("prctl: %s", "SET_NO_NEW_PRIVS");
    }
    if (inheritable_list) {
        capability_state state;
        read_capabilities_or_die(state);
        for_each_item(inheritable_list, [&](const char* item) {
            const auto [raise, number] = parse_capability_item(item, state);
            std::uint32_t& word = state.data[number / 32].inheritable;
            if (raise)
                word |= 1u << (number % 32);
            else
                word &= ~(1u << (number % 32));
        });
        if (syscall(SYS_capset, &state.header, state.data) != 0)
            fatal_errno("capset");
    }
    if (ambient_list) {
        capability_state state;
        read_capabilities_or_die(state);
        for_each_item(ambient_list, [&](const char* item) {
            const auto [raise, number] = parse_capability_item(item, state);
            if (prctl(PR_CAP_AMBIENT, raise ? PR_CAP_AMBIENT_RAISE : PR_CAP_AMBIENT_LOWER, number,
                      0, 0) != 0)
                report_errno("prctl: %s", "PR_CAP_AMBIENT");
        });
    }
    if (!*program)
        show_usage_and_exit();
    exec_argv_or_die(program);
}
