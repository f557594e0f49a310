// ifup, ifdown: configure the interfaces of /etc/network/interfaces, running
// each stanza's method through the shell between its hook commands, and
// remember what is configured in /var/run/ifstate.

#include <algorithm>
#include <arpa/inet.h>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <net/if.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/command.h"
#include "lib/accounts/accounts.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/io/io.h"
#include "lib/process/spawn.h"

// Both applets share one entry point, which parses the interfaces file into a single
// interfaces_definition and passes its targets one by one to change_one. That function consults
// the state file, lets mapping scripts replace the logical name when bringing up, and hands the
// stanzas of that name to change_interface. A method routine expands command templates and is
// called twice: first with an executor that runs nothing, to learn whether the variables are
// there, then for real between the two hook phases. The state file is rewritten last, and not at
// all in a dry run.
KORVANE_COMMAND("ifup", ifdown_entry, sbin, drop,
                "[-anvfm] [-i FILE] IFACE...\n"
                "\n"
                "Bring up the interfaces of the interfaces file\n"
                "\n"
                "\t-a\tAll the interfaces of the file's auto lines\n"
                "\t-i FILE\tThe interfaces file (default /etc/network/interfaces)\n"
                "\t-n\tPrint the commands without running them\n"
                "\t-v\tPrint the commands as they run\n"
                "\t-m\tDo not run the mapping scripts\n"
                "\t-f\tForce: bring up what the state file lists as up already\n"
                "\n"
                "IFACE may be PHYSICAL=LOGICAL: the stanza LOGICAL configures PHYSICAL");
// Registers the same entry function as ifup; ifdown_entry tells the two apart by the applet name
// it was started under.
KORVANE_COMMAND("ifdown", ifdown_entry, sbin, drop,
                "[-anvfm] [-i FILE] IFACE...\n"
                "\n"
                "Take down the interfaces of the interfaces file\n"
                "\n"
                "\t-a\tAll the interfaces of the file's auto lines\n"
                "\t-i FILE\tThe interfaces file (default /etc/network/interfaces)\n"
                "\t-n\tPrint the commands without running them\n"
                "\t-v\tPrint the commands as they run\n"
                "\t-m\tDo not run the mapping scripts\n"
                "\t-f\tForce: take down what the state file does not list");

namespace {

// Both parse_options and the masks below use this string, so a new flag has to be added here
// before option_bit can find it. The letter i has no mask, because its argument arrives through a
// pointer.
constexpr const char* IFUPDOWN_OPTIONS = "anvfmi:";
enum : std::uint32_t {
    OPT_ALL = option_bit(IFUPDOWN_OPTIONS, 'a'),
    OPT_DRY_RUN = option_bit(IFUPDOWN_OPTIONS, 'n'),
    OPT_VERBOSE = option_bit(IFUPDOWN_OPTIONS, 'v'),
    OPT_FORCE = option_bit(IFUPDOWN_OPTIONS, 'f'),
    OPT_NO_MAPPINGS = option_bit(IFUPDOWN_OPTIONS, 'm'),
};

constexpr const char* DEFAULT_INTERFACES = "/etc/network/interfaces";
constexpr const char* STATE_FILE = "/var/run/ifstate";
// Serves as the lock as well as the new contents: whoever manages to create it owns the update
// until it is moved over STATE_FILE.
constexpr const char* STATE_FILE_NEW = "/var/run/ifstate.new";
// The pauses are in microseconds, as usleep takes them: each failed attempt waits 1 ms longer than
// the one before, up to 30 ms.
constexpr useconds_t STATE_LOCK_STEP = 1000;
constexpr useconds_t STATE_LOCK_LONGEST = 30000;
constexpr useconds_t DHCP_STOP_PAUSE = 100000;
// Slot 0 stands for the template itself, so nine optional groups can be nested; a deeper "[[" is
// copied as plain text.
constexpr int GROUP_LEVELS = 10;
constexpr const char* BLANKS = " \t\n";

struct interface_definition;
struct executor;
using method_routine = int (*)(interface_definition&, const executor&);

// Both routines return a positive number on success and 0 on failure. The number can be a count of
// templates, so callers compare it with 0 and not with 1.
struct ifupdown_method {
    const char* name;
    method_routine up;
    method_routine down;
};

struct ifupdown_family {
    const char* name;
    const ifupdown_method* methods;
    std::size_t method_count;
};

struct interface_option {
    std::string name;
    std::string value;
};

// The family and method point into the constant tables below and are not owned. The name is the
// logical one from the file, except while change_one has the physical name in its place. Options
// keep the order of the file, which is the order hook commands run in.
struct interface_definition {
    const ifupdown_family* family;
    const ifupdown_method* method;
    std::string name;
    std::vector<interface_option> options;
};

// The patterns are matched against the logical name; the map entries are fed to the script on its
// standard input, one to a line.
struct mapping_definition {
    std::vector<std::string> patterns;
    std::string script;
    std::vector<std::string> maps;
};

// One object collects the main file and whatever it sources, so the check for a name declared auto
// twice also works across files.
struct interfaces_definition {
    std::vector<std::string> autos;
    std::vector<interface_definition> interfaces;
    std::vector<mapping_definition> mappings;
};

// What runs one expanded command: the real one, or the dry run that only
// checks that every template expands.
struct executor {
    // The shell and environment are borrowed and must outlive the executor. The environment may be
    // null only when check_only is set, since run_command then returns before using it.
    std::uint32_t options;
    bool check_only;
    const std::string* shell;
    const std::vector<std::string>* environment;
};

// ---- Reading the file -------------------------------------------------------

// Cuts the first word off the text; the blanks after it are skipped.
std::string next_word(std::string_view& rest) {
    const std::size_t start = rest.find_first_not_of(BLANKS);
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(BLANKS), rest.size());
    std::string word(rest.substr(0, end));
    rest.remove_prefix(end);
    const std::size_t after = rest.find_first_not_of(BLANKS);
    rest.remove_prefix(after == std::string_view::npos ? rest.size() : after);
    return word;
}

// Declared early because the family tables need the method routines, which are defined after the
// parser.
const ifupdown_family* find_family(const char* name);

// Declared early because the directory reader and this function call each other.
void read_interfaces(const char* path, interfaces_definition& defs);

// Expects exactly a name, a family and a method, as in "iface eth0 inet static". Several stanzas
// may carry the same name, for instance one for inet and one for inet6; change_one applies them
// all.
void add_interface(interfaces_definition& defs, const std::string& line, std::string_view rest) {
    const std::string name = next_word(rest);
    const std::string family_name = next_word(rest);
    const std::string method_name = next_word(rest);
    // Testing the last word is enough: if an earlier one is missing, this one is empty as well.
    if (method_name.empty())
        fatal_error("too few parameters for line \"%s\"", line.c_str());
    if (!rest.empty())
        fatal_error("too many parameters \"%s\"", line.c_str());
    const ifupdown_family* family = find_family(family_name.c_str());
    if (!family)
        fatal_error("unknown address type \"%s\"", family_name.c_str());
    const ifupdown_method* method = nullptr;
    for (std::size_t i = 0; i < family->method_count; ++i) {
        if (method_name == family->methods[i].name)
            method = &family->methods[i];
    }
    if (!method)
        fatal_error("unknown method \"%s\"", method_name.c_str());
    defs.interfaces.push_back({family, method, name, {}});
}

// The value is the rest of the line, not one word, so that a hook keeps its whole command with the
// arguments.
void add_stanza_option(interface_definition& stanza, const std::string& line, std::string word,
                       std::string_view rest) {
    if (rest.empty())
        fatal_error("option with empty value \"%s\"", line.c_str());
    // The aliases are folded here because run_phase looks up "up" in the post-up phase and "down"
    // in the pre-down phase. A line "post-up CMD" is thus stored as "up" and runs in file order
    // with the other up lines.
    if (word == "post-up")
        word = "up";
    else if (word == "pre-down")
        word = "down";
    // Hook commands may be repeated and run one after another. Other options must be unique, since
    // option_value returns the first match and would hide a second one.
    if (word != "up" && word != "down" && word != "pre-up" && word != "post-down") {
        for (const interface_option& option : stanza.options) {
            if (option.name == word)
                fatal_error("duplicate option \"%s\"", line.c_str());
        }
    }
    stanza.options.push_back({word, std::string(rest)});
}

void add_mapping_option(mapping_definition& mapping, const std::string& line,
                        const std::string& word, std::string_view rest) {
    if (word == "script") {
        if (!mapping.script.empty())
            fatal_error("duplicate script in mapping \"%s\"", line.c_str());
        mapping.script = next_word(rest);
    } else if (word == "map") {
        mapping.maps.push_back(next_word(rest));
    } else {
        fatal_error("misplaced option \"%s\"", line.c_str());
    }
}

// Names starting with a dot are skipped, which also leaves out "." and "..". The files are read in
// the order readdir returns them, which is not sorted, so stanzas must not depend on it.
void read_interfaces_directory(const std::string& path, interfaces_definition& defs) {
    const unique_dir directory = opendir_or_die(path.c_str());
    while (const dirent* entry = readdir(directory.get())) {
        if (entry->d_name[0] != '.')
            read_interfaces((path + "/" + entry->d_name).c_str(), defs);
    }
}

// A logical line: physical lines ending in a backslash are joined.
std::optional<std::string> next_logical_line(std::FILE* stream) {
    // The parts are joined without a blank: "up ip route \" followed by "add x" gives "up ip route
    // add x" only because of the blank before the backslash. Joining comes before the comment
    // test, so a comment line ending in a backslash takes the next line with it. A backslash on
    // the last line of the file is dropped.
    std::optional<std::string> line = read_line_alloc_no_newline(stream);
    while (line && !line->empty() && line->back() == '\\') {
        line->pop_back();
        const std::optional<std::string> more = read_line_alloc_no_newline(stream);
        if (!more)
            break;
        *line += *more;
    }
    return line;
}

// Works one logical line at a time; the first word either opens a stanza, names more files to
// read, or is an option of the stanza that is open.
void read_interfaces(const char* path, interfaces_definition& defs) {
    const unique_stream stream = open_stream_read_or_die(path);
    enum class stanza_kind { NONE, INTERFACE, MAPPING } current = stanza_kind::NONE;
    while (const std::optional<std::string> line = next_logical_line(stream.get())) {
        std::string_view rest = *line;
        const std::string word = next_word(rest);
        if (word.empty() || word[0] == '#')
            continue;
        if (word == "mapping") {
            mapping_definition mapping;
            while (!rest.empty())
                mapping.patterns.push_back(next_word(rest));
            defs.mappings.push_back(std::move(mapping));
            current = stanza_kind::MAPPING;
        } else if (word == "iface") {
            add_interface(defs, *line, rest);
            current = stanza_kind::INTERFACE;
        } else if (word == "auto") {
            while (!rest.empty()) {
                std::string name = next_word(rest);
                for (const std::string& known : defs.autos) {
                    if (known == name)
                        fatal_error("interface declared auto twice \"%s\"", line->c_str());
                }
                defs.autos.push_back(std::move(name));
            }
            // An auto line closes the open stanza, so an option that follows it is a fatal error
            // until the next iface or mapping line.
            current = stanza_kind::NONE;
        } else if (word == "source") {
            read_interfaces(next_word(rest).c_str(), defs);
        } else if (word.starts_with("source-dir")) {
            // The prefix test accepts "source-dir" as well as "source-directory". Plain "source"
            // is compared whole before this, and does not get here.
            read_interfaces_directory(next_word(rest), defs);
        } else if (current == stanza_kind::INTERFACE) {
            add_stanza_option(defs.interfaces.back(), *line, word, rest);
        } else if (current == stanza_kind::MAPPING) {
            add_mapping_option(defs.mappings.back(), *line, word, rest);
        } else {
            fatal_error("misplaced option \"%s\"", line->c_str());
        }
    }
    check_stream_error_or_die(stream.get(), path);
}

// ---- Running commands -------------------------------------------------------

// Runs one command through the user's shell with exactly the environment of
// the phase; true when it exited with status 0.
bool run_command(const executor& run, const std::string& command) {
    // This test must stay first: the checking executor has a null environment, and the check must
    // not print commands either.
    if (run.check_only)
        return true;
    if (run.options & (OPT_VERBOSE | OPT_DRY_RUN))
        std::printf("%s\n", command.c_str());
    if (run.options & OPT_DRY_RUN)
        return true;
    std::vector<char*> environment;
    // The array borrows the strings of the executor's environment. It is built before the vfork
    // because the child shares the parent's memory and should do no more than exec or exit.
    for (const std::string& entry : *run.environment)
        environment.push_back(const_cast<char*>(entry.c_str()));
    environment.push_back(nullptr);
    char* const argv[] = {const_cast<char*>(run.shell->c_str()), const_cast<char*>("-c"),
                          const_cast<char*>(command.c_str()), nullptr};
    // Pushes out the printed command lines first, so that they appear ahead of the output of the
    // command itself.
    flush_all_streams();
    const pid_t child = vfork();
    if (child < 0)
        return false;
    if (child == 0) {
        execve(argv[0], argv, environment.data());
        // Uses _exit so that the child does not run the parent's exit handlers or flush its
        // streams. The status 127 makes a shell that cannot be executed count as a failed command.
        _exit(127);
    }
    int status = 0;
    return waitpid_retry(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Returns a pointer into the stanza, or null when the option is absent; it stays valid only as
// long as the options are not changed.
const std::string* option_value(const interface_definition& stanza, std::string_view name) {
    for (const interface_option& option : stanza.options) {
        if (option.name == name)
            return &option.value;
    }
    return nullptr;
}

// The prefix length of the stanza's netmask; none for a missing or all-zero
// mask, 4294967295 for one that does not parse or has holes.
std::optional<std::string> netmask_prefix(const interface_definition& stanza) {
    const std::string* text = option_value(stanza, "netmask");
    in_addr mask;
    if (!text)
        return std::nullopt;
    if (!inet_aton(text->c_str(), &mask))
        return "4294967295";
    const std::uint32_t bits = ntohl(mask.s_addr);
    if (bits == 0)
        return std::nullopt;
    const int ones = std::countl_one(bits);
    if (ones < 32 && (bits << ones) != 0)
        return "4294967295";
    return std::to_string(ones);
}

// The interface's name as a shell word: quoted unless it holds only
// letters, digits and "_.:@-", so that a name from the command line cannot
// add commands of its own.
std::string interface_word(const std::string& name) {
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_.:@-", c);
    });
    if (plain)
        return name;
    std::string quoted = "'";
    // A quote inside the name ends the quoting, adds an escaped quote and starts quoting again.
    // The name a'b becomes 'a'\''b', which the shell reads as a single word.
    for (const char c : name)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Names that are computed come before the options of the file. None means the variable is missing,
// and expand_and_run_template then drops the group around it or fails.
std::optional<std::string> template_variable(const interface_definition& stanza,
                                             std::string_view name) {
    // While a method runs, the stanza carries the physical name, so both variables give the device
    // and not the logical name. They always have a value, so a label group is never dropped.
    if (name == "iface" || name == "label")
        return interface_word(stanza.name);
    // Gives the prefix length, while "%netmask%" falls through to the option exactly as written in
    // the file.
    if (name.starts_with("bnmask"))
        return netmask_prefix(stanza);
    const std::string* value = option_value(stanza, name);
    if (!value)
        return std::nullopt;
    if (!name.starts_with("hwaddress"))
        return *value;
    // Drops the first word, the hardware type: "ether 00:11:22:33:44:55" yields
    // "00:11:22:33:44:55".
    std::string_view rest = *value;
    next_word(rest);
    return std::string(rest);
}

// Expands the template with the stanza's options and runs it: 1 for
// success (an empty expansion runs nothing), 0 for failure or a variable
// missing outside an optional group.
int expand_and_run_template(const interface_definition& stanza, const executor& run,
                            std::string_view text) {
    std::string output;
    struct group {
        std::size_t start;
        bool complete;
    };
    // Each entry remembers where its group began in the output and whether its variables were
    // found so far. The first one covers the text outside any group.
    group groups[GROUP_LEVELS] = {{0, true}};
    int level = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool doubled = i + 1 < text.size() && text[i + 1] == c;
        if (c == '[' && doubled && level < GROUP_LEVELS) {
            groups[level++] = {output.size(), true};
            ++i;
        } else if (c == ']' && doubled && level > 1) {
            const group closed = groups[--level];
            // Cutting the output back to where the group began also removes nested groups that
            // were complete. The enclosing group keeps its own state, so a dropped inner group
            // does not spoil it.
            if (!closed.complete)
                output.resize(closed.start);
            ++i;
        } else if (c == '\\') {
            // A backslash copies the next character without its special meaning; at the very end
            // of the template it stands for itself.
            if (i + 1 < text.size())
                ++i;
            output += text[i];
        } else if (c == '%') {
            const std::size_t close = text.find('%', i + 1);
            if (close == std::string_view::npos)
                return 0;
            const std::optional<std::string> value =
                template_variable(stanza, text.substr(i + 1, close - i - 1));
            if (value)
                output += *value;
            else
                groups[level - 1].complete = false;
            i = close;
        } else {
            output += c;
        }
    }
    // Fails if a group was left open or a variable outside the groups was missing. Nothing has
    // been run at this point.
    if (level != 1 || !groups[0].complete)
        return 0;
    if (output.empty())
        return 1;
    return run_command(run, output) ? 1 : 0;
}

// Runs the templates in order: the sum of their results when all succeed.
int run_templates(const interface_definition& stanza, const executor& run,
                  std::initializer_list<std::string_view> templates) {
    int succeeded = 0;
    for (const std::string_view text : templates)
        succeeded += expand_and_run_template(stanza, run, text);
    return succeeded == static_cast<int>(templates.size()) ? succeeded : 0;
}

// ---- Methods ------------------------------------------------------------------

bool interface_exists(const interface_definition& stanza) {
    return if_nametoindex(stanza.name.c_str()) != 0;
}

// Returns 1 and not 0, because 0 would be reported as missing variables by the checking call.
int nothing_to_do(interface_definition&, const executor&) {
    return 1;
}

int wvdial_up(interface_definition& stanza, const executor& run) {
    return run_templates(stanza, run,
                         {"start-stop-daemon --start -x wvdial -p /var/run/wvdial.%iface% -b -m "
                          "--[[ %provider%]]"});
}
int wvdial_down(interface_definition& stanza, const executor& run) {
    return run_templates(stanza, run,
                         {"start-stop-daemon --stop -x wvdial -p /var/run/wvdial.%iface% -s 2"});
}

int ppp_up(interface_definition& stanza, const executor& run) {
    return run_templates(stanza, run, {"pon[[ %provider%]]"});
}
int ppp_down(interface_definition& stanza, const executor& run) {
    return run_templates(stanza, run, {"poff[[ %provider%]]"});
}

// The address and netmask are required, as they stand outside the groups. Without a gateway the
// third template expands to nothing and counts as a success, so the sum is still 3.
int static_up(interface_definition& stanza, const executor& run) {
    return run_templates(
        stanza, run,
        {"ip addr add %address%/%bnmask%[[ broadcast %broadcast%]] dev %iface%"
         "[[ peer %pointopoint%]][[ label %label%]]",
         "ip link set[[ mtu %mtu%]][[ addr %hwaddress%]] %iface% up",
         "[[ip route add default via %gateway% dev %iface%[[ metric %metric%]]]]"});
}
int static_down(interface_definition& stanza, const executor& run) {
    // An interface that is already gone counts as taken down. The 2 equals the number of templates
    // below, which dhcp_down relies on when it adds up its results.
    if (!interface_exists(stanza))
        return 2;
    return run_templates(
        stanza, run, {"ip addr flush dev %iface%[[ label %label%]]", "ip link set %iface% down"});
}

int bootp_up(interface_definition& stanza, const executor& run) {
    return run_templates(stanza, run,
                         {"bootpc[[ --bootfile %bootfile%]] --dev %iface%[[ --server %server%]]"
                          "[[ --hwaddr %hwaddr%]] --returniffail --serverbcast"});
}

// Unlike run_templates, this stops at the first failure: the client is not started on a link that
// could not be brought up.
int dhcp_up(interface_definition& stanza, const executor& run) {
    if (!expand_and_run_template(stanza, run, "ip link set[[ addr %hwaddress%]] %iface% up"))
        return 0;
    return expand_and_run_template(
        stanza, run,
        "varelc -R -n -p /var/run/varelc.%iface%.pid -i %iface%[[ -x hostname:%hostname%]]"
        "[[ -c %client%]][[ -s %script%]][[ %varelc_opts%]]");
}
int dhcp_down(interface_definition& stanza, const executor& run) {
    // A missing pid file makes this command fail, and the method with it, though the addresses are
    // still flushed below.
    int succeeded = expand_and_run_template(stanza, run,
                                            "test -f /var/run/varelc.%iface%.pid && kill `cat "
                                            "/var/run/varelc.%iface%.pid` 2>/dev/null");
    // The kill command only sends a signal and does not wait, so the client gets 0.1 seconds
    // before its addresses are flushed. Without a real command there is nothing to wait for.
    if (!run.check_only && !(run.options & OPT_DRY_RUN))
        usleep(DHCP_STOP_PAUSE);
    succeeded += static_down(stanza, run);
    // One for the kill plus two from static_down; any other sum means that some step failed.
    return succeeded == 3 ? 3 : 0;
}

int loopback_up(interface_definition& stanza, const executor& run) {
    return run_templates(stanza, run,
                         {"ip addr add 127.0.0.1/8 dev %iface%", "ip link set %iface% up"});
}
int loopback_down(interface_definition& stanza, const executor& run) {
    return run_templates(stanza, run, {"ip addr flush dev %iface%", "ip link set %iface% down"});
}

// The netmask goes in as written, so it must be a prefix length such as 64. The default route is
// left out when the stanza has no gateway.
int v4tunnel_up(interface_definition& stanza, const executor& run) {
    return run_templates(
        stanza, run,
        {"ip tunnel add %iface% mode sit remote %endpoint%[[ local %local%]][[ ttl %ttl%]]",
         "ip link set %iface% up", "ip addr add %address%/%netmask% dev %iface%",
         "[[ip route add ::/0 via %gateway% dev %iface%]]"});
}
int v4tunnel_down(interface_definition& stanza, const executor& run) {
    return run_templates(stanza, run, {"ip tunnel del %iface%"});
}

int static6_up(interface_definition& stanza, const executor& run) {
    // The metric belongs to the default route: alone it would be run as a
    // command of its own.
    return run_templates(stanza, run,
                         {"ip addr add %address%/%netmask% dev %iface%[[ label %label%]]",
                          "ip link set[[ mtu %mtu%]][[ addr %hwaddress%]] %iface% up",
                          "[[ip route add ::/0 via %gateway% dev %iface%[[ metric %metric%]]]]"});
}
int static6_down(interface_definition& stanza, const executor& run) {
    // The result matches the single template below, so a vanished interface passes both the
    // checking call and the real one.
    if (!interface_exists(stanza))
        return 1;
    return run_templates(stanza, run, {"ip link set %iface% down"});
}

int loopback6_up(interface_definition& stanza, const executor& run) {
    return run_templates(stanza, run, {"ip addr add ::1 dev %iface%", "ip link set %iface% up"});
}
int loopback6_down(interface_definition& stanza, const executor& run) {
    return run_templates(stanza, run, {"ip link set %iface% down"});
}

// The names are what an iface line may give as its method. The bootp method has no stop routine of
// its own and shares static_down.
constexpr ifupdown_method INET_METHODS[] = {
    {"manual", nothing_to_do, nothing_to_do},
    {"wvdial", wvdial_up, wvdial_down},
    {"ppp", ppp_up, ppp_down},
    {"static", static_up, static_down},
    {"bootp", bootp_up, static_down},
    {"dhcp", dhcp_up, dhcp_down},
    {"loopback", loopback_up, loopback_down},
};
constexpr ifupdown_method INET6_METHODS[] = {
    {"v4tunnel", v4tunnel_up, v4tunnel_down},
    {"static", static6_up, static6_down},
    {"manual", nothing_to_do, nothing_to_do},
    {"loopback", loopback6_up, loopback6_down},
};
constexpr ifupdown_method LINK_METHODS[] = {{"none", nothing_to_do, nothing_to_do}};

// Stanzas keep pointers into these tables, which is sound because they are constants that last as
// long as the program. The family name also becomes ADDRFAM in the hooks' environment.
constexpr ifupdown_family FAMILIES[] = {
    {"inet", INET_METHODS, std::size(INET_METHODS)},
    {"inet6", INET6_METHODS, std::size(INET6_METHODS)},
    {"link", LINK_METHODS, std::size(LINK_METHODS)},
};

const ifupdown_family* find_family(const char* name) {
    for (const ifupdown_family& family : FAMILIES) {
        if (std::strcmp(family.name, name) == 0)
            return &family;
    }
    return nullptr;
}

// ---- Phases -----------------------------------------------------------------

struct ifupdown_run {
    std::uint32_t options = 0;
    bool bringing_up = false;
    std::string shell;
    std::optional<std::string> start_path;
    interfaces_definition defs;
};

bool is_hook_option(const std::string& name) {
    return name == "up" || name == "down" || name == "pre-up" || name == "post-down";
}

// IF_NAME for an option: letters upper-cased, digits and '_' kept, the rest dropped.
std::string environment_name(const std::string& option) {
    std::string name = "IF_";
    for (const char c : option) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_')
            name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return name;
}

// Builds the complete environment of the commands: nothing else is inherited from the caller
// except PATH. Hook options are left out, being commands and not settings.
std::vector<std::string> phase_environment(const ifupdown_run& run,
                                           const interface_definition& stanza, const char* mode,
                                           const char* phase) {
    std::vector<std::string> environment;
    for (const interface_option& option : stanza.options) {
        if (!is_hook_option(option.name))
            environment.push_back(environment_name(option.name) + "=" + option.value);
    }
    environment.push_back("IFACE=" + stanza.name);
    environment.push_back(std::string("ADDRFAM=") + stanza.family->name);
    environment.push_back(std::string("METHOD=") + stanza.method->name);
    environment.push_back(std::string("MODE=") + mode);
    environment.push_back(std::string("PHASE=") + phase);
    if (run.start_path)
        environment.push_back("PATH=" + *run.start_path);
    return environment;
}

// The stanza's options of the phase, then the phase's run-parts directory.
bool run_phase(const ifupdown_run& run, const interface_definition& stanza, const char* mode,
               const char* phase, const char* option_name) {
    const std::vector<std::string> environment = phase_environment(run, stanza, mode, phase);
    // Points at the local environment, so the executor must not be used after this function
    // returns.
    const executor real{run.options, false, &run.shell, &environment};
    for (const interface_option& option : stanza.options) {
        // The first hook that fails ends the phase; later hooks and the run-parts directory are
        // then skipped.
        if (option.name == option_name && !run_command(real, option.value))
            return false;
    }
    // The option name also selects the directory: in the pre-down phase the "down" lines are
    // followed by /etc/network/if-down.d.
    return run_command(real, format_alloc_or_die("run-parts /etc/network/if-%s.d", option_name));
}

// 1 when the interface came up or went down, 0 on a failure, -1 when the
// method's templates lack variables.
int change_interface(const ifupdown_run& run, interface_definition& stanza) {
    const method_routine method = run.bringing_up ? stanza.method->up : stanza.method->down;
    const executor check{run.options, true, &run.shell, nullptr};
    // The trial call comes before the hooks, so a stanza with a missing variable is refused before
    // any command has run.
    if (method(stanza, check) == 0)
        return -1;
    const char* mode = run.bringing_up ? "start" : "stop";
    const char* before = run.bringing_up ? "pre-up" : "pre-down";
    // Phase and option names differ in two of the four cases: PHASE=pre-down runs the "down"
    // options, and PHASE=post-up runs the "up" options.
    const char* before_option = run.bringing_up ? "pre-up" : "down";
    const char* after = run.bringing_up ? "post-up" : "post-down";
    const char* after_option = run.bringing_up ? "up" : "post-down";
    if (!run_phase(run, stanza, mode, before, before_option))
        return 0;
    // The method's own commands see the PHASE of the hooks that ran before them, pre-up or
    // pre-down.
    const std::vector<std::string> environment = phase_environment(run, stanza, mode, before);
    const executor real{run.options, false, &run.shell, &environment};
    if (method(stanza, real) == 0)
        return 0;
    return run_phase(run, stanza, mode, after, after_option) ? 1 : 0;
}

// ---- Mappings -------------------------------------------------------------------

// The first line of the mapping script's output, its trailing blanks and
// control characters removed; none when the script fails.
std::optional<std::string> run_mapping(const mapping_definition& mapping,
                                       const std::string& physical) {
    pipe_ends to_script = pipe_or_die();
    pipe_ends from_script = pipe_or_die();
    flush_all_streams();
    const pid_t child = fork_or_die();
    if (child == 0) {
        dup2_or_die(to_script.read.get(), STDIN_FILENO);
        dup2_or_die(from_script.write.get(), STDOUT_FILENO);
        // The child has to close its copy of the writing end, or its own standard input would
        // never reach the end of the file.
        to_script.write.reset();
        from_script.read.reset();
        char* const argv[] = {const_cast<char*>(mapping.script.c_str()),
                              const_cast<char*>(physical.c_str()), nullptr};
        exec_argv_or_die(argv);
    }
    to_script.read.reset();
    // Likewise the parent drops its writing end of the output pipe, as the read below would
    // otherwise wait forever for an end of file.
    from_script.write.reset();
    for (const std::string& map : mapping.maps) {
        const std::string line = map + "\n";
        write_all(to_script.write.get(), line.data(), line.size());
    }
    // Closing the pipe tells the script that there are no more map lines; this must precede
    // reading its output, as a script may read them all before it answers.
    to_script.write.reset();
    const std::optional<std::string> output = read_fd_alloc(from_script.read.get());
    // The wait comes first in the condition so that the child is reaped even if reading its output
    // failed.
    if (wait_exit_code(child) != 0 || !output)
        return std::nullopt;
    std::string name = output->substr(0, output->find('\n'));
    // The range from tab to carriage return covers the control characters 9 to 13, so "home \r"
    // becomes "home".
    while (!name.empty() && (name.back() == ' ' || (name.back() >= '\t' && name.back() <= '\r')))
        name.pop_back();
    return name;
}

std::string apply_mappings(const ifupdown_run& run, const std::string& physical,
                           std::string logical) {
    // Mappings are tried in file order, each against the name the earlier ones produced: if the
    // first turns eth0 into home, the second must match home to apply. A script that fails leaves
    // the name as it was.
    for (const mapping_definition& mapping : run.defs.mappings) {
        const bool applies = std::any_of(
            mapping.patterns.begin(), mapping.patterns.end(), [&](const std::string& pattern) {
                return fnmatch(pattern.c_str(), logical.c_str(), 0) == 0;
            });
        if (!applies)
            continue;
        if (run.options & OPT_VERBOSE)
            std::printf("Running mapping script %s on %s\n", mapping.script.c_str(),
                        logical.c_str());
        if (std::optional<std::string> mapped = run_mapping(mapping, physical))
            logical = std::move(*mapped);
    }
    return logical;
}

// ---- The state file -------------------------------------------------------------

std::vector<std::string> read_state() {
    std::vector<std::string> entries;
    const unique_stream stream = open_stream_read(STATE_FILE);
    if (!stream)
        return entries;
    while (const std::optional<std::string> line = read_line_alloc_no_newline(stream.get()))
        entries.push_back(line->substr(0, line->find_first_of(BLANKS)));
    return entries;
}

bool state_lists(const std::vector<std::string>& entries, const std::string& physical) {
    // The "=" is part of the comparison so that eth1 does not match an entry such as "eth10=lan".
    return std::any_of(entries.begin(), entries.end(),
                       [&](const std::string& entry) { return entry.starts_with(physical + "="); });
}

// Opens the new state file exclusively, waiting a while for another ifup or
// ifdown to finish with it, then taking it over.
unique_fd open_new_state_file() {
    // Makes 31 attempts with pauses of 0 to 30 ms, at most 465 ms in all. O_EXCL lets only one
    // process create the file; EEXIST means another one holds it, and other errors are fatal at
    // once.
    for (useconds_t pause = 0; pause <= STATE_LOCK_LONGEST; pause += STATE_LOCK_STEP) {
        const int fd = open(STATE_FILE_NEW, O_WRONLY | O_CREAT | O_EXCL, DEFAULT_CREATE_MODE);
        if (fd >= 0)
            return unique_fd(fd);
        if (errno != EEXIST)
            fatal_errno("can't open '%s'", STATE_FILE_NEW);
        usleep(pause);
    }
    // Nobody finished in that time, so the file is taken as left behind and emptied; a crashed run
    // would otherwise block all later ones.
    return open_path_or_die(STATE_FILE_NEW, O_WRONLY | O_CREAT | O_TRUNC);
}

void update_state(const std::string& physical, const std::string& logical, bool configured) {
    // The lock file has to be opened before the state is read, or a change made by another process
    // in between would be lost.
    const unique_fd fd = open_new_state_file();
    std::vector<std::string> entries = read_state();
    const auto listed = std::find_if(entries.begin(), entries.end(), [&](const std::string& e) {
        return e.starts_with(physical + "=");
    });
    // An entry for the same device is replaced in place, so each device is added only once and the
    // order is kept.
    if (configured && listed != entries.end())
        *listed = physical + "=" + logical;
    else if (configured)
        entries.push_back(physical + "=" + logical);
    else if (listed != entries.end())
        entries.erase(listed);
    std::string text;
    for (const std::string& entry : entries)
        text += entry + "\n";
    write_all_or_die(fd.get(), text.data(), text.size());
    // The move both installs the new list and removes the lock name, which lets the next waiting
    // process go on.
    move_path_or_die(STATE_FILE_NEW, STATE_FILE);
}

// ---- Each interface -----------------------------------------------------------

// False when the interface failed.
bool change_one(ifupdown_run& run, const char* argument) {
    const std::string_view text = argument;
    const std::size_t equals = text.find('=');
    // Without an "=" both names are the whole argument. With "eth0=home" the device is eth0 and
    // the stanzas named home configure it.
    const std::string physical(text.substr(0, equals));
    std::string logical(equals == std::string_view::npos ? text : text.substr(equals + 1));

    if (!(run.options & OPT_FORCE)) {
        const bool listed = state_lists(read_state(), physical);
        if (run.bringing_up && listed) {
            report_error("interface %s already configured", physical.c_str());
            // Being in the wanted state already is reported but is not a failure, so repeating the
            // command does not change the exit status.
            return true;
        }
        if (!run.bringing_up && !listed) {
            report_error("interface %s not configured", physical.c_str());
            return true;
        }
    }
    if (run.bringing_up && !(run.options & OPT_NO_MAPPINGS))
        logical = apply_mappings(run, physical, logical);

    bool found = false;
    bool succeeded = true;
    // Goes through all stanzas of the name, and goes on after one fails, so that inet and inet6
    // stanzas are both applied.
    for (interface_definition& stanza : run.defs.interfaces) {
        if (stanza.name != logical)
            continue;
        found = true;
        // The templates and IFACE must see the device name. The logical name is put back
        // afterwards, because another target may use the same stanza.
        stanza.name = physical;
        const int result = change_interface(run, stanza);
        stanza.name = logical;
        if (result == -1)
            report_error("don't have all variables for %s/%s", logical.c_str(),
                         stanza.family->name);
        succeeded &= result == 1;
    }
    if (!found && !(run.options & OPT_FORCE)) {
        report_error("ignoring unknown interface %s", logical.c_str());
        return false;
    }
    // The entry is kept only if all stanzas came up; a failed ifup removes an existing one. The
    // ifdown applet removes the entry whether or not its commands succeeded.
    if (!(run.options & OPT_DRY_RUN))
        update_state(physical, logical, run.bringing_up && succeeded);
    return succeeded;
}

} // namespace

int ifdown_entry(int, char** argv) {
    ifupdown_run run;
    const char* interfaces_file = DEFAULT_INTERFACES;
    run.options = parse_options(argv, IFUPDOWN_OPTIONS, &interfaces_file);
    argv += optind;
    // The third letter decides: "ifup" has a "u" there and "ifdown" a "d".
    run.bringing_up = current_applet_name[2] == 'u';
    // Shows the usage if neither -a nor a name was given, and also if both were; exactly one of
    // them is needed.
    if (!(run.options & OPT_ALL) == !*argv)
        show_usage_and_exit();
    if (const char* path = std::getenv("PATH"))
        run.start_path = path;
    run.shell = user_login_shell();
    read_interfaces(interfaces_file, run.defs);

    std::vector<std::string> targets;
    if (run.options & OPT_ALL)
        targets = run.defs.autos;
    else
        targets.emplace_back(argv[0]);
    bool all_succeeded = true;
    // A failing target does not stop the others; it only turns the exit status into a failure.
    for (const std::string& target : targets)
        all_succeeded &= change_one(run, target.c_str());
    return all_succeeded ? EXIT_SUCCESS : EXIT_FAILURE;
}
