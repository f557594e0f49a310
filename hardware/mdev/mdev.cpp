// mdev: keep /dev in step with the kernel's devices, by the rules of
// /etc/mdev.conf, as the kernel's hotplug program, a scan of /sys/dev or a
// daemon reading kernel events.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <regex.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "hardware/mdev/kernel_events.h"
#include "lib/accounts/accounts.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/directory_walk.h"
#include "lib/files/make_directory.h"
#include "lib/files/permissions.h"
#include "lib/io/io.h"
#include "lib/process/process_scan.h"
#include "lib/process/spawn.h"
#include "lib/text/config_tokenizer.h"
#include "lib/text/regex_compile.h"
#include "lib/text/strings.h"
#include "lib/time/date_time.h"

// Turns device events into nodes, links and commands under /dev. An event comes from the
// environment, from a netlink message that the daemon copies into the environment, or from a
// directory found in the /sys/dev scan; these paths meet in make_device, which tries the rules in
// file order until a matching one says to stop. Rules are parsed on demand and kept in mdev_state,
// so the daemon and the scan reuse them. Node names are relative, so the working directory must be
// /dev whenever rules are applied. One-shot processes put themselves in order through the number
// in mdev.seq.
KORVANE_COMMAND("mdev", mdev_entry, sbin, drop,
                "[-s] | [-df]\n"
                "\n"
                "Create and remove device nodes in /dev by the rules of /etc/mdev.conf\n"
                "\n"
                "\t-s\tScan /sys/dev and create every node\n"
                "\t-d\tDaemon: listen to the kernel's device events\n"
                "\t-f\tWith -d, stay in the foreground\n"
                "\n"
                "Without options mdev handles the one hotplug event in its environment\n"
                "(ACTION, DEVPATH, SUBSYSTEM, DEVNAME, FIRMWARE, SEQNUM).\n"
                "Rule lines: [-][VAR=REGEX;]...DEVREGEX|@MAJ,MIN[-MIN]|$VAR=REGEX\n"
                "USER:GROUP MODE [=PATH|>PATH|!] [@|$|*COMMAND]");

namespace {

constexpr const char* MDEV_OPTIONS = "sdf";
enum : std::uint32_t {
    OPT_SCAN = option_bit(MDEV_OPTIONS, 's'),
    OPT_DAEMON = option_bit(MDEV_OPTIONS, 'd'),
    OPT_FOREGROUND = option_bit(MDEV_OPTIONS, 'f'),
};

constexpr const char* RULES_FILE = "/etc/mdev.conf";
constexpr const char* FIRMWARE_DIRECTORY = "/lib/firmware";
constexpr const char* SEQUENCE_FILE = "mdev.seq";
constexpr const char* LOG_FILE = "mdev.log";
constexpr mode_t DEFAULT_NODE_MODE = 0660;
constexpr std::size_t SYSFS_PATH_MAX = 4096;
constexpr std::size_t ATTRIBUTE_MAX = 127;
constexpr std::size_t SCAN_PATH_MAX = 4067;
constexpr int SCAN_DEPTH_LIMIT = 3;
constexpr int MATCH_GROUPS = 10;
constexpr int VERBOSE_TRACE = 2;
constexpr std::size_t DAEMON_MESSAGE_MAX = 2047;
constexpr std::size_t DAEMON_VARIABLES_MAX = 32;
// 62 waits of 32 ms let an event wait about 1.98 seconds for its turn, wake-ups by signal not
// counted, before it goes ahead regardless.
constexpr int SEQUENCE_TRIES = 62;
constexpr long SEQUENCE_WAIT_NS = 32 * 1000 * 1000;
constexpr std::size_t SEQUENCE_TEXT_MAX = 25;
constexpr int LOADING_ATTEMPTS = 30;

// OP_OTHER stands for the actions besides add and remove, such as change. It neither makes nor
// removes a node, and the commands it can start are those marked '*'.
enum operation : int { OP_ADD = 0, OP_REMOVE = 1, OP_OTHER = 255 };

// A compiled extended expression that frees itself.
struct compiled_regex {
    regex_t expression{};
    // Set after a successful compilation. It guards regfree and also tells rule_matches whether
    // there is a pattern at all.
    bool compiled = false;
    compiled_regex() = default;
    // A copy would share the memory behind regex_t and free it twice, so rules and conditions are
    // held through unique_ptr.
    compiled_regex(const compiled_regex&) = delete;
    compiled_regex& operator=(const compiled_regex&) = delete;
    ~compiled_regex() {
        if (compiled)
            regfree(&expression);
    }
    void compile(const char* pattern) {
        compile_regex_or_die(expression, pattern, REG_EXTENDED);
        compiled = true;
    }
};

struct mdev_env_condition {
    std::string variable;
    compiled_regex match;
};

// The initial values double as the default rule: no conditions, no numbers and no pattern, so it
// matches any device, gives it mode 0660 and owner 0:0, and ends the matching because
// keep_matching is false.
struct mdev_rule {
    bool keep_matching = false;
    mode_t mode = DEFAULT_NODE_MODE;
    // -1 means that the rule does not select by device number; 0 or more makes rule_matches
    // compare numbers and ignore the pattern.
    int major = -1;
    int minor_first = 0;
    int minor_last = 0;
    owner_ids owner{0, 0};
    std::optional<std::string> match_variable;
    std::optional<std::string> node_action;
    std::optional<std::string> command;
    compiled_regex match;
    std::vector<std::unique_ptr<mdev_env_condition>> conditions;
};

struct mdev_state {
    int verbosity = 0;
    std::string subsystem;
    std::unique_ptr<config_tokenizer> rules_file;
    bool rules_opened = false;
    // Rules parsed so far, in file order; the default rule ends them once
    // the file is read to its end.
    std::vector<std::unique_ptr<mdev_rule>> rules;
    bool rules_complete = false;
    dev_t root_device = 0;
    bool root_known = false;
    bool daemon = false;
    // current_applet_name points into this string once the log is open, so the state must stay
    // alive and the string unchanged while messages can still be printed.
    std::string applet_prefix;
};

// A device as make_device sees it.
struct device_event {
    std::string name;
    int major = -1;
    int minor = 0;
    mode_t type = S_IFCHR;
};

void trace(const mdev_state& state, int level, const char* format, ...) KORVANE_PRINTF(3, 4);
void trace(const mdev_state& state, int level, const char* format, ...) {
    if (state.verbosity < level)
        return;
    va_list args;
    va_start(args, format);
    emit_diagnostic(format, args, nullptr);
    va_end(args);
}

const char* mdev_time_text(char (&buffer)[16]) {
    timeval now{};
    gettimeofday(&now, nullptr);
    const std::time_t seconds = now.tv_sec;
    char* end = format_time_of_day(buffer, sizeof buffer, &seconds);
    // The fraction takes seven characters and the NUL one, which leaves eight of the sixteen for
    // the time of day.
    std::snprintf(end, sizeof buffer - static_cast<std::size_t>(end - buffer), ".%06u",
                  static_cast<unsigned>(now.tv_usec));
    return buffer;
}

// The mask is raised so that new directories are not writable for group and others, then put back
// to 0, the value mdev_entry sets and on which mknod relies for the full mode of a node.
void make_parent_directories(const std::string& directory) {
    umask(022);
    make_directory_tree(directory.c_str(), 0755, MAKE_DIRECTORY_PARENTS);
    umask(0);
}

// ---- The rules file. ------------------------------------------------------

// Field 1: the "-", the conditions and the matcher. False after reporting.
bool parse_rule_selector(mdev_rule& rule, char* text, int line) {
    if (*text == '-') {
        rule.keep_matching = true;
        ++text;
    }
    // Takes conditions off the front as long as the text has the form NAME=REGEX;. In
    // "SUBSYSTEM=usb;ACTION=add;.*" two are removed and ".*" is left as the device pattern. Text
    // without a '=' right after an identifier, or without a later ';', belongs to the matcher.
    for (;;) {
        char* equals = std::strchr(text, '=');
        if (!equals || end_of_identifier(text) != equals || equals == text)
            break;
        char* semicolon = std::strchr(equals + 1, ';');
        if (!semicolon)
            break;
        auto condition = std::make_unique<mdev_env_condition>();
        condition->variable.assign(text, equals);
        *semicolon = '\0';
        condition->match.compile(equals + 1);
        rule.conditions.push_back(std::move(condition));
        text = semicolon + 1;
    }
    if (*text == '@') {
        unsigned major = 0, first = 0, last = 0;
        const int found = std::sscanf(text, "@%u,%u-%u", &major, &first, &last);
        if (found < 1) {
            report_error("bad @maj,min on line %d", line);
            return false;
        }
        rule.major = static_cast<int>(major);
        rule.minor_first = static_cast<int>(first);
        // "@8,0-15" covers minors 0 to 15 and "@8,3" just minor 3. With "@8" alone first keeps its
        // 0, so the rule stands for minor 0.
        rule.minor_last = static_cast<int>(found < 3 ? first : last);
        return true;
    }
    if (*text == '$') {
        char* equals = std::strchr(text + 1, '=');
        if (!equals) {
            report_error("bad $envvar=regex on line %d", line);
            return false;
        }
        // Stores the name without the '$'; what follows the '=' becomes the pattern, matched
        // against that variable's value instead of the device name.
        rule.match_variable.emplace(text + 1, equals);
        text = equals + 1;
    }
    rule.match.compile(text);
    return true;
}

// Field 4: the node action and the command. False after reporting.
bool parse_rule_action(mdev_rule& rule, char* text, int line) {
    // The test for an empty text is needed because strchr also finds the terminating NUL. In
    // ">disk/%1 @cmd" the node action is ">disk/%1", and text moves on to "@cmd".
    if (*text && std::strchr(">=!", *text)) {
        const std::size_t word = std::strcspn(text, " \t");
        rule.node_action.emplace(text, word);
        text += word;
        text += std::strspn(text, " \t");
    }
    if (!*text)
        return true;
    if (!std::strchr("$@*", *text)) {
        report_error("bad line %u", static_cast<unsigned>(line));
        return false;
    }
    // The marker stays in front of the stored command, and apply_rule looks at it to decide for
    // which operations the command runs.
    rule.command.emplace(text);
    return true;
}

// The next rule of the file, or none at its end (the file is then closed).
std::unique_ptr<mdev_rule> read_next_rule(mdev_state& state) {
    // Three fields are required and a fourth is optional. The fourth takes the rest of the line,
    // so a command keeps its spaces.
    constexpr std::uint32_t flags = CONFIG_COLLAPSE_DELIMITERS | CONFIG_TRIM_LINE |
                                    CONFIG_REST_IN_LAST_TOKEN | config_token_counts(3, 4);
    char* tokens[4];
    while (config_tokenizer_read(state.rules_file.get(), tokens, flags, "# \t") > 0) {
        const int line = state.rules_file->line_number;
        // A fresh rule for each line means that whatever a rejected line had already filled in is
        // dropped with it, and reading goes on with the next line.
        auto rule = std::make_unique<mdev_rule>();
        if (!parse_rule_selector(*rule, tokens[0], line))
            continue;
        if (!parse_owner_pair(rule->owner, tokens[1])) {
            report_error("unknown user/group '%s' on line %d", tokens[1], line);
            continue;
        }
        const long mode = parse_mode_text(tokens[2], DEFAULT_NODE_MODE, false);
        if (mode < 0) {
            report_error("bad mode '%s' on line %d", tokens[2], line);
            continue;
        }
        rule->mode = static_cast<mode_t>(mode);
        if (tokens[3] && !parse_rule_action(*rule, tokens[3], line))
            continue;
        return rule;
    }
    state.rules_file.reset();
    return nullptr;
}

// The rule at index, reading the file lazily as far as matching needs; the
// last is the default rule, which matches every device.
const mdev_rule& rule_at(mdev_state& state, std::size_t index) {
    if (!state.rules_opened) {
        // A flag of its own is needed because rules_file is null both before the opening and after
        // the last line; without it the file would be opened again.
        state.rules_opened = true;
        state.rules_file = config_tokenizer_open_with(RULES_FILE, open_stream_read);
    }
    // Parses up to the rule asked for and no further. When no rule is left, a default one is
    // appended and ends the list. The rules sit behind unique_ptr, so a reference handed out
    // earlier stays valid while the vector grows.
    while (index >= state.rules.size()) {
        auto rule = state.rules_file ? read_next_rule(state) : nullptr;
        if (!rule) {
            state.rules_complete = true;
            state.rules.push_back(std::make_unique<mdev_rule>());
            break;
        }
        state.rules.push_back(std::move(rule));
    }
    return *state.rules[std::min(index, state.rules.size() - 1)];
}

int current_rule_line(const mdev_state& state) {
    return state.rules_file ? state.rules_file->line_number : -1;
}

// ---- Applying the rules to one device. ----------------------------------

bool conditions_hold(const mdev_rule& rule) {
    // The conditions are joined by "and"; an unset variable fails its condition even if the
    // pattern would accept an empty text. The match may lie anywhere in the value, unlike the
    // device pattern, which must cover its whole subject.
    for (const auto& condition : rule.conditions) {
        const char* value = std::getenv(condition->variable.c_str());
        if (!value || regexec(&condition->match.expression, value, 0, nullptr, 0) != 0)
            return false;
    }
    return true;
}

bool rule_matches(const mdev_rule& rule, const device_event& device, regmatch_t* groups) {
    if (!conditions_hold(rule))
        return false;
    // A match by number leaves the groups at -1, so a "%1" in the node path of such a rule stays
    // as it is.
    if (rule.major >= 0)
        return device.major == rule.major && rule.minor_first <= device.minor &&
               device.minor <= rule.minor_last;
    const char* subject = device.name.c_str();
    if (rule.match_variable) {
        subject = std::getenv(rule.match_variable->c_str());
        if (!subject)
            return false;
    }
    // No pattern is compiled in the default rule, which therefore accepts the device here.
    if (!rule.match.compiled)
        return true;
    // The match must span the whole subject: "sd[a-z]" matches "sda" but not "sda1", where it
    // would end at 3 of 4 characters.
    return regexec(&rule.match.expression, subject, MATCH_GROUPS, groups, 0) == 0 &&
           groups[0].rm_so == 0 && groups[0].rm_eo == static_cast<regoff_t>(std::strlen(subject));
}

// The path of a "=" or ">" action with its "%N" replaced by match groups.
std::string expand_node_path(const char* path, const char* subject, const regmatch_t* groups) {
    std::string out;
    for (; *path; ++path) {
        // %0 is the whole match and %1 to %9 are the groups. With the pattern "sd([a-z])([0-9])"
        // and the device sda1, "disk/%1/%2" becomes "disk/a/1". A group that took no part in the
        // match leaves its "%N" in the path.
        if (*path == '%' && path[1] >= '0' && path[1] <= '9') {
            const regmatch_t& group = groups[path[1] - '0'];
            if (group.rm_so >= 0) {
                out.append(subject + group.rm_so,
                           static_cast<std::size_t>(group.rm_eo - group.rm_so));
                ++path;
                continue;
            }
        }
        out += *path;
    }
    return out;
}

void run_rule_command(const mdev_state& state, const char* command, const std::string& node) {
    // The command finds the node's path, relative to /dev, in MDEV. It is removed afterwards so
    // that it does not linger in the environment of later events.
    setenv_or_die("MDEV", node.c_str());
    trace(state, 1, "running: %s", command);
    if (std::system(command) == -1)
        report_errno("can't run '%s'", command);
    unsetenv("MDEV");
}

void create_node(mdev_state& state, const mdev_rule& rule, const device_event& device,
                 const std::string& node, bool link_device_name) {
    const std::size_t slash = node.rfind('/');
    if (slash != std::string::npos)
        make_parent_directories(node.substr(0, slash));
    const mode_t mode = rule.mode | device.type;
    trace(state, 1, "mknod %s (%d,%d) %o %u:%u", node.c_str(), device.major, device.minor,
          static_cast<unsigned>(mode), static_cast<unsigned>(rule.owner.uid),
          static_cast<unsigned>(rule.owner.gid));
    const dev_t number =
        makedev(static_cast<unsigned>(device.major), static_cast<unsigned>(device.minor));
    // An existing node is accepted, since a scan may meet nodes that are already there; the mode
    // and owner set next bring it in line with the rule in that case as well.
    if (mknod(node.c_str(), mode, number) != 0 && errno != EEXIST)
        report_errno("can't create '%s'", node.c_str());
    (void)!chmod(node.c_str(), rule.mode);
    (void)!chown(node.c_str(), rule.owner.uid, rule.owner.gid);
    // The root device is known after scan_sys_dev has looked it up, so a one-shot hotplug event
    // makes no "root" link.
    if (state.root_known && number == state.root_device)
        (void)!symlink(node.c_str(), "root");
    if (link_device_name) {
        trace(state, 1, "symlink: %s", device.name.c_str());
        (void)!symlink(node.c_str(), device.name.c_str());
    }
}

void remove_node(const mdev_state& state, const device_event& device, const std::string& node,
                 bool link_device_name) {
    if (link_device_name) {
        trace(state, 1, "unlink: %s", device.name.c_str());
        unlink(device.name.c_str());
    }
    trace(state, 1, "unlink: %s", node.c_str());
    unlink(node.c_str());
}

// One rule's effect; false when matching must stop.
bool apply_rule(mdev_state& state, const mdev_rule& rule, const device_event& device, int op,
                const regmatch_t* groups) {
    std::string node = device.name;
    const char action = rule.node_action ? (*rule.node_action)[0] : '\0';
    if (action == '=' || action == '>') {
        // The groups are offsets into the text that was matched, so the subject chosen here must
        // be the same one rule_matches used.
        const char* subject =
            rule.match_variable ? std::getenv(rule.match_variable->c_str()) : device.name.c_str();
        node = expand_node_path(rule.node_action->c_str() + 1, subject ? subject : "", groups);
        const std::size_t slash = node.rfind('/');
        if (slash != std::string::npos) {
            make_parent_directories(node.substr(0, slash));
            // A path that ends in '/' names a directory, and the device keeps its name in it:
            // "=usb/" for sdb gives "usb/sdb".
            if (slash + 1 == node.size())
                node += device.name;
        }
    }
    const char* command = nullptr;
    if (rule.command) {
        const char marker = (*rule.command)[0];
        // '@' runs on add, '$' on remove and '*' on either as well as on other actions. The marker
        // itself is not part of the command.
        if ((marker == '@' && op == OP_ADD) || (marker == '$' && op == OP_REMOVE) || marker == '*')
            command = rule.command->c_str() + 1;
    }
    const bool makes_nodes = action != '!';
    // A device without a number, whose major is still -1, gets no node, but the command of its
    // rule runs all the same.
    if (op == OP_ADD && device.major >= 0 && makes_nodes)
        create_node(state, rule, device, node, action == '>');
    // The command stands between creation and removal, so on add it finds the node already made
    // and on remove still present.
    if (command)
        run_rule_command(state, command, node);
    if (op == OP_REMOVE && makes_nodes)
        remove_node(state, device, node, action == '>');
    return rule.keep_matching;
}

// The text of a sysfs attribute behind the path (at most 127 bytes).
std::optional<std::string> read_attribute(const std::string& directory, const char* name) {
    char text[ATTRIBUTE_MAX + 1];
    const std::string path = directory + name;
    const ssize_t length = read_file_into_buffer(path.c_str(), text, ATTRIBUTE_MAX);
    if (length < 0)
        return std::nullopt;
    return std::string(text, static_cast<std::size_t>(length));
}

std::string device_name_of(const std::string& sysfs_path) {
    if (const auto uevent = read_attribute(sysfs_path, "/uevent")) {
        // The newline put in front lets a DEVNAME on the first line be found by the same search,
        // and keeps a longer variable name that ends in DEVNAME from matching.
        const std::string text = "\n" + *uevent;
        const std::size_t at = text.find("\nDEVNAME=");
        if (at != std::string::npos) {
            const std::size_t start = at + std::strlen("\nDEVNAME=");
            // From "MAJOR=8\nDEVNAME=sda1\n" this cuts out "sda1". Without a closing newline the
            // count becomes large and substr stops at the end of the text.
            return text.substr(start, text.find('\n', start) - start);
        }
    }
    return sysfs_path.substr(sysfs_path.rfind('/') + 1);
}

void make_device(mdev_state& state, const char* name, const std::string& sysfs_path, int op) {
    device_event device;
    // The numbers are read from sysfs for additions; otherwise, or when the attribute is absent or
    // malformed, major stays -1 and no node is made.
    if (op == OP_ADD) {
        if (const auto numbers = read_attribute(sysfs_path, "/dev")) {
            unsigned major = 0, minor = 0;
            if (std::sscanf(numbers->c_str(), "%u:%u", &major, &minor) == 2) {
                device.major = static_cast<int>(major);
                device.minor = static_cast<int>(minor);
                trace(state, 1, "dev %u,%u", major, minor);
            }
        }
    }
    device.name = name ? name : device_name_of(sysfs_path);
    // The node is a character device unless the path or the subsystem says block, as in
    // "/sys/dev/block/8:0".
    if (sysfs_path.find("/block/") != std::string::npos || state.subsystem.starts_with("block"))
        device.type = S_IFBLK;
    regmatch_t groups[MATCH_GROUPS];
    // The loop needs no upper limit: the list ends in the default rule, which matches and makes
    // apply_rule return false.
    for (std::size_t index = 0;; ++index) {
        const mdev_rule& rule = rule_at(state, index);
        // Cleared for each rule so that offsets of an earlier match cannot end up in the path of a
        // rule that sets no groups.
        for (regmatch_t& group : groups)
            group.rm_so = group.rm_eo = -1;
        if (!rule_matches(rule, device, groups))
            continue;
        trace(state, VERBOSE_TRACE, "rule matched, line %d", current_rule_line(state));
        if (!apply_rule(state, rule, device, op, groups))
            return;
    }
}

// ---- Firmware. ------------------------------------------------------------

bool write_text(int fd, const char* text) {
    const std::size_t length = std::strlen(text);
    return write_retry(fd, text, length) == static_cast<ssize_t>(length);
}

// Feeds the requested file to the kernel. False when the device's directory
// is gone (fatal unless in daemon mode).
bool load_firmware(const mdev_state& state, const char* firmware, const std::string& sysfs_path) {
    unique_fd image;
    // The image is opened while the working directory is the firmware directory, before the change
    // to the device's directory; the descriptor stays usable after that change.
    if (chdir(FIRMWARE_DIRECTORY) == 0)
        image.reset(open(firmware, O_RDONLY | O_CLOEXEC));
    if (chdir(sysfs_path.c_str()) != 0) {
        if (!state.daemon)
            fatal_errno("can't change directory to '%s'", sysfs_path.c_str());
        report_errno("can't change directory to '%s'", sysfs_path.c_str());
        chdir_or_die("/dev");
        return false;
    }
    unique_fd loading;
    for (int attempt = 1; attempt <= LOADING_ATTEMPTS; ++attempt) {
        loading.reset(open("loading", O_WRONLY | O_CLOEXEC));
        // Waits a second between attempts for the kernel to offer the file, at most 29 seconds in
        // all; leaving on the last attempt avoids a pointless final sleep.
        if (loading || attempt == LOADING_ATTEMPTS)
            break;
        sleep(1);
    }
    if (loading) {
        // The kernel's protocol for this file is "1" to start, "0" when the data is complete and
        // "-1" to give up. A missing image is answered with "-1", so the driver need not wait for
        // a timeout.
        if (!image) {
            write_text(loading.get(), "-1");
        } else if (write_text(loading.get(), "1")) {
            const unique_fd data(open("data", O_WRONLY | O_CLOEXEC));
            if (data) {
                const std::int64_t copied = copy_fd_data(image.get(), data.get(), 0);
                write_text(loading.get(), copied > 0 ? "0" : "-1");
            }
        }
    }
    // Later relative names, among them device nodes and mdev.seq, depend on being back in /dev.
    chdir_or_die("/dev");
    return true;
}

// ---- Hotplug events and their order. ------------------------------------

// Waits until mdev.seq holds this event's number; returns the file when this
// process owns it (and must advance it), else an empty holder.
unique_fd wait_for_sequence(const mdev_state& state, const char* seqnum_text) {
    const unsigned seqnum = static_cast<unsigned>(std::strtoul(seqnum_text, nullptr, 10));
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    // With SIGCHLD blocked, a wake-up sent between reading the file and waiting stays pending, and
    // sigtimedwait picks it up; unblocked, it would be lost and cost a full wait.
    sigprocmask(SIG_BLOCK, &child, nullptr);
    unique_fd sequence;
    int tries = SEQUENCE_TRIES;
    bool first_pass = true;
    char time_text[16];
    for (;;) {
        if (!sequence)
            sequence.reset(open(SEQUENCE_FILE, O_RDWR | O_CLOEXEC));
        // Without an mdev.seq there is no ordering: the event proceeds at once, and the empty
        // holder keeps the caller from advancing anything.
        if (!sequence)
            break;
        char text[SEQUENCE_TEXT_MAX + 1] = {};
        if (pread(sequence.get(), text, SEQUENCE_TEXT_MAX, 0) < 0) {
            sequence.reset();
            break;
        }
        // An empty file, or one that starts with a newline, asks for ordering without a starting
        // point, so this event writes its own number and counts as the first.
        if (text[0] == '\0' || text[0] == '\n') {
            (void)!write_retry(sequence.get(), seqnum_text, std::strlen(seqnum_text));
            lseek(sequence.get(), 0, SEEK_SET);
            trace(state, VERBOSE_TRACE, "first seq written");
            break;
        }
        const unsigned in_file = static_cast<unsigned>(std::strtoul(text, nullptr, 10));
        if (in_file == seqnum)
            break;
        // The sequence has already moved past this event. It is handled without waiting, and
        // giving up the file keeps the number from being set back.
        if (in_file > seqnum) {
            sequence.reset();
            break;
        }
        drop_trailing_newline(text);
        if (first_pass)
            trace(state, VERBOSE_TRACE, "%s mdev.seq='%s', need '%u'", mdev_time_text(time_text),
                  text, seqnum);
        first_pass = false;
        const timespec wait{0, SEQUENCE_WAIT_NS};
        // A signal leads straight back to rereading the file and costs no try; a wait that ran out
        // does.
        if (sigtimedwait(&child, nullptr, &wait) > 0)
            continue;
        if (--tries == 0) {
            trace(state, 1, "%s mdev.seq='%s'", "timed out", text);
            // After the timeout the file is still returned, so the caller moves the number past
            // this event and later ones are not held up by the missing predecessor.
            break;
        }
    }
    sigprocmask(SIG_UNBLOCK, &child, nullptr);
    return sequence;
}

void advance_sequence(const unique_fd& sequence, const char* seqnum_text) {
    // With 41 as this event's number the file becomes 42. It is written in place over the old
    // number.
    const std::string next = std::to_string(std::strtoul(seqnum_text, nullptr, 10) + 1);
    (void)!pwrite(sequence.get(), next.c_str(), next.size(), 0);
    const pid_t self = getpid();
    process_snapshot* scan = nullptr;
    while ((scan = scan_next_process(scan, PSCAN_ARGV0)) != nullptr) {
        if (static_cast<pid_t>(scan->pid) == self || !scan->command_line)
            continue;
        const std::string& argv0 = *scan->command_line;
        const char* base = std::strrchr(argv0.c_str(), '/');
        // The name is compared without its directory, so "/sbin/mdev" counts too. SIGCHLD wakes
        // the waiting processes to reread the file and is ignored by default, so one that is not
        // waiting is not disturbed.
        if (std::strcmp(base ? base + 1 : argv0.c_str(), "mdev") == 0)
            kill(static_cast<pid_t>(scan->pid), SIGCHLD);
    }
}

void open_mdev_log(mdev_state& state, const char* seqnum, pid_t pid) {
    // Opened without O_CREAT: logging takes place when mdev.log already exists in /dev, and its
    // presence is what raises the verbosity.
    const int log = open(LOG_FILE, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (log < 0)
        return;
    // Standard error now leads to the log. The duplicate lacks the close-on-exec flag, so the
    // output of rule commands to standard error lands there as well.
    dup2(log, STDERR_FILENO);
    close(log);
    state.verbosity = VERBOSE_TRACE;
    state.applet_prefix = std::string(current_applet_name) + "[" +
                          (seqnum ? std::string(seqnum) : std::to_string(pid)) + "]";
    current_applet_name = state.applet_prefix.c_str();
}

// One event from the environment; own_pid 0 is the daemon. False when the
// event could not be handled (in daemon mode it is skipped).
bool handle_hotplug_event(mdev_state& state, pid_t own_pid) {
    const char* name = std::getenv("DEVNAME");
    const char* subsystem = std::getenv("SUBSYSTEM");
    const char* action = std::getenv("ACTION");
    const char* devpath = std::getenv("DEVPATH");
    const char* firmware = std::getenv("FIRMWARE");
    const char* seqnum = std::getenv("SEQNUM");
    // These two variables are the minimum for an event. A one-shot call without them is a usage
    // mistake, while the daemon passes over the message and carries on.
    if (!action || !devpath) {
        if (own_pid != 0)
            show_usage_and_exit();
        return false;
    }
    state.subsystem = subsystem ? subsystem : "";
    const int op = std::strcmp(action, "add") == 0      ? OP_ADD
                   : std::strcmp(action, "remove") == 0 ? OP_REMOVE
                                                        : OP_OTHER;
    unique_fd sequence;
    // Ordering concerns separate processes started at the same time; the daemon reads its events
    // one after another and needs no sequence file.
    if (own_pid != 0) {
        open_mdev_log(state, seqnum, own_pid);
        if (seqnum)
            sequence = wait_for_sequence(state, seqnum);
    }
    char time_text[16];
    trace(state, 1, "%s ACTION:%s SEQNUM:%s SUBSYSTEM:%s DEVNAME:%s DEVPATH:%s%s%s",
          mdev_time_text(time_text), action, seqnum ? seqnum : "(null)",
          subsystem ? subsystem : "(null)", name ? name : "(null)", devpath, firmware ? " FW:" : "",
          firmware ? firmware : "");
    const std::string sysfs_path = "/sys" + std::string(devpath);
    if (sysfs_path.size() > SYSFS_PATH_MAX) {
        report_error("path too long: %s", devpath);
        return false;
    }
    bool handled = true;
    // A removal that names firmware is a leftover of a firmware request, not of a device node, so
    // the rules are not applied to it.
    if (op == OP_REMOVE) {
        if (!firmware)
            make_device(state, name, sysfs_path, OP_REMOVE);
    } else {
        make_device(state, name, sysfs_path, op);
        if (op == OP_ADD && firmware)
            handled = load_firmware(state, firmware, sysfs_path);
    }
    if (sequence)
        advance_sequence(sequence, seqnum);
    return handled;
}

// ---- The scan and the daemon. ----------------------------------------------

int limit_scan_depth(const char*, const struct stat&, void*, int depth) {
    // The walk follows links, and sysfs directories contain links that lead back into the device
    // tree, so without a limit the scan would wander far beyond /sys/dev.
    return depth < SCAN_DEPTH_LIMIT ? WALK_DESCEND : WALK_SKIP_CONTENTS;
}

int scan_sys_dev_file(const char* path, const struct stat&, void* user_data, int) {
    auto& state = *static_cast<mdev_state*>(user_data);
    const std::size_t length = std::strlen(path);
    // The length is tested before the comparison, as path + length - 4 would otherwise point
    // before the text. "/sys/dev/block/8:0/dev" passes and leaves "/sys/dev/block/8:0" as the
    // directory.
    if (length > SCAN_PATH_MAX || length < 4 || std::strcmp(path + length - 4, "/dev") != 0)
        return 1;
    const std::string directory(path, length - 4);
    char target[SYSFS_PATH_MAX];
    const std::string link = directory + "/subsystem";
    const ssize_t target_length = readlink(link.c_str(), target, sizeof target - 1);
    if (target_length >= 0) {
        // readlink does not terminate its result; one byte of the buffer was held back for this.
        // The last part of the link is the subsystem: "../../class/tty" gives "tty".
        target[target_length] = '\0';
        const char* base = std::strrchr(target, '/');
        state.subsystem = base ? base + 1 : target;
        setenv_or_die("SUBSYSTEM", state.subsystem.c_str());
    }
    make_device(state, nullptr, directory, OP_ADD);
    return 1;
}

void scan_sys_dev(mdev_state& state) {
    struct stat root {};
    stat_or_die("/", &root);
    // The device number of the file system at "/" lets create_node recognise the matching block
    // device and add the "root" link.
    state.root_device = root.st_dev;
    state.root_known = true;
    // The scan presents what it finds as additions, so rule conditions and commands see the same
    // ACTION as for a hotplug event.
    setenv_or_die("ACTION", "add");
    walk_directory_tree("/sys/dev", WALK_RECURSE | WALK_FOLLOW_LINKS, scan_sys_dev_file,
                        limit_scan_depth, &state, 0);
}

// The message's "NAME=value" strings (the first, ACTION@DEVPATH, has no such
// form), at most 32.
std::vector<std::string> event_assignments(const char* message, std::size_t length) {
    std::vector<std::string> assignments;
    for (std::size_t at = 0; at < length && assignments.size() < DAEMON_VARIABLES_MAX;) {
        const char* text = message + at;
        const std::size_t size = strnlen(text, length - at);
        const char* end = end_of_identifier(text);
        // In "add@/devices/x" the identifier ends at '@' and not at '=', so that string is
        // skipped, while "ACTION=add" is kept.
        if (end != text && *end == '=')
            assignments.emplace_back(text, size);
        // Steps over the string and the NUL behind it; strnlen keeps the last string within the
        // message.
        at += size + 1;
    }
    return assignments;
}

[[noreturn]] void read_uevent_messages(mdev_state& state, int socket_fd) {
    char message[DAEMON_MESSAGE_MAX + 1];
    for (;;) {
        const auto length = receive_kernel_event(socket_fd, message, DAEMON_MESSAGE_MAX);
        if (!length)
            continue;
        // The extra byte of the buffer is for this NUL: a message can fill the rest, and
        // end_of_identifier would otherwise run past an unterminated last string.
        message[*length] = '\0';
        const auto assignments = event_assignments(message, *length);
        for (const std::string& assignment : assignments) {
            const std::size_t equals = assignment.find('=');
            setenv_or_die(assignment.substr(0, equals).c_str(), assignment.c_str() + equals + 1);
        }
        handle_hotplug_event(state, 0);
        // Removes what this event had set, so that a variable missing from the next event is seen
        // as unset and not with an old value.
        for (auto it = assignments.rbegin(); it != assignments.rend(); ++it)
            unset_env_assignment(it->c_str());
    }
}

} // namespace

int mdev_entry(int, char** argv) {
    // With descriptors 0 to 2 occupied, the log file cannot be opened as descriptor 2, where
    // open_mdev_log would close it again right after duplicating it.
    ensure_standard_fds_open();
    umask(0);
    chdir_or_die("/dev");
    const std::uint32_t options = parse_options(argv, MDEV_OPTIONS);
    mdev_state state;
    if (options & OPT_DAEMON) {
        state.daemon = true;
        // The socket is opened before the scan so that devices appearing meanwhile queue up as
        // events and are not missed between the two steps.
        const int socket_fd = open_kernel_event_socket();
        scan_sys_dev(state);
        // Each event brings its own; an event lacking one must not take the
        // scan's, or one without ACTION would be handled as an addition.
        unsetenv("ACTION");
        unsetenv("SUBSYSTEM");
        if (!(options & OPT_FOREGROUND))
            become_daemon(0);
        // Called after become_daemon, so the pid in the message prefix is that of the process that
        // goes on running.
        open_mdev_log(state, nullptr, getpid());
        read_uevent_messages(state, socket_fd);
    }
    if (options & OPT_SCAN) {
        scan_sys_dev(state);
        return EXIT_SUCCESS;
    }
    // A non-zero pid marks the one-shot case, in which missing variables are a usage error and
    // mdev.seq is honoured.
    handle_hotplug_event(state, getpid());
    char time_text[16];
    trace(state, 1, "%s exiting", mdev_time_text(time_text));
    return EXIT_SUCCESS;
}
