// dpkg: install, unpack, configure, remove, purge and list Debian packages,
// keeping the package database under /var/lib/dpkg.

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/archive_reader.h"
#include "archive/deb_package.h"
#include "archive/member_filters.h"
#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/crypto/digest.h"
#include "lib/files/make_directory.h"
#include "lib/io/io.h"
#include "lib/io/unique_fd.h"

// Carries out one dpkg action per run: dpkg_entry loads the status file into a dpkg_state, turns
// the operands into package files or names, checks dependencies, acts, and writes the status file
// back. Packages are nodes in one vector, referred to by index, and each name has at most one
// status entry, which points at the version meant. The operands change the wanted states before
// the checks, so these judge the outcome and not the present. The status file is replaced only at
// the end, so an earlier fatal error leaves it as it was.
KORVANE_COMMAND("dpkg", dpkg_entry, usr_bin, drop,
                "[-ilCPru] [-F OPT] PACKAGE...\n"
                "\n"
                "Install, remove and manage Debian packages\n"
                "\n"
                "\t-i,--install\tInstall the package files\n"
                "\t-l,--list\tList the installed packages (that match the pattern given)\n"
                "\t-C,--configure\tConfigure the unpacked packages named\n"
                "\t-P,--purge\tPurge the packages named: remove them with their "
                "configuration files\n"
                "\t-r,--remove\tRemove the packages named, keeping their configuration files\n"
                "\t-u,--unpack\tUnpack the package files, without configuring them\n"
                "\t-F,--force OPT\tOverride a check:\n"
                "\t\tdepends\tIgnore dependency problems (also --force-depends)\n"
                "\t\tconfnew\tReplace changed configuration files (also --force-confnew)\n"
                "\t\tconfold\tKeep the old configuration files (also --force-confold)");

namespace {

constexpr const char* DPKG_OPTIONS = "CilPruF:";

enum : std::uint32_t {
    OPT_CONFIGURE = option_bit(DPKG_OPTIONS, 'C'),
    OPT_INSTALL = option_bit(DPKG_OPTIONS, 'i'),
    OPT_LIST = option_bit(DPKG_OPTIONS, 'l'),
    OPT_PURGE = option_bit(DPKG_OPTIONS, 'P'),
    OPT_REMOVE = option_bit(DPKG_OPTIONS, 'r'),
    OPT_UNPACK = option_bit(DPKG_OPTIONS, 'u'),
    OPT_FORCE = option_bit(DPKG_OPTIONS, 'F'),
    // parse_dpkg_options demands exactly one of these, so later code can test them one after
    // another without caring for combinations.
    OPT_ACTIONS = OPT_CONFIGURE | OPT_INSTALL | OPT_LIST | OPT_PURGE | OPT_REMOVE | OPT_UNPACK,
};

// Values from 128 up lie outside ASCII, so they cannot collide with a short option letter.
constexpr std::uint8_t LONG_FORCE_DEPENDS = 128;
constexpr std::uint8_t LONG_FORCE_CONFNEW = 129;
constexpr std::uint8_t LONG_FORCE_CONFOLD = 130;

constexpr long_option DPKG_LONG_OPTIONS[] = {
    {"configure", no_argument, 'C'},
    {"force", required_argument, 'F'},
    {"install", no_argument, 'i'},
    {"list", no_argument, 'l'},
    {"purge", no_argument, 'P'},
    {"remove", no_argument, 'r'},
    {"unpack", no_argument, 'u'},
    {"force-depends", no_argument, LONG_FORCE_DEPENDS},
    {"force-confnew", no_argument, LONG_FORCE_CONFNEW},
    {"force-confold", no_argument, LONG_FORCE_CONFOLD},
};

enum : std::uint32_t {
    OPT_FORCE_DEPENDS = option_bit(DPKG_OPTIONS, DPKG_LONG_OPTIONS, LONG_FORCE_DEPENDS),
    OPT_FORCE_CONFNEW = option_bit(DPKG_OPTIONS, DPKG_LONG_OPTIONS, LONG_FORCE_CONFNEW),
    OPT_FORCE_CONFOLD = option_bit(DPKG_OPTIONS, DPKG_LONG_OPTIONS, LONG_FORCE_CONFOLD),
};

constexpr char STATUS_FILE[] = "/var/lib/dpkg/status";
// The new database is written here in full and closed before the current one is moved aside.
constexpr char NEW_STATUS_FILE[] = "/var/lib/dpkg/status.udeb";
constexpr char BACKUP_STATUS_FILE[] = "/var/lib/dpkg/status.udeb.bak";
constexpr char INFO_DIRECTORY[] = "/var/lib/dpkg/info";
// Used both to choose what is unpacked into the info directory and what is removed from it.
// "control" is absent because its fields go into the status file instead.
constexpr const char* CONTROL_FILES[] = {"preinst", "postinst", "prerm",     "postrm", "list",
                                         "md5sums", "shlibs",   "conffiles", "config", "templates"};
// 1 MiB; checked against the size in the member's header before memory is allocated.
constexpr std::size_t CONTROL_TEXT_LIMIT = 1 << 20;
constexpr std::size_t MD5_BLOCK = 4096;
constexpr char NEW_SUFFIX[] = ".dpkg-new";

// ---- Versions and dependencies. -------------------------------------------

enum edge_type : unsigned {
    EDGE_PRE_DEPENDS = 1,
    // A group's value is its dependency type plus one. add_split_dependencies adds that one and
    // check_package_depends relies on it, so 1 to 4 must keep their pairing.
    EDGE_PRE_DEPENDS_GROUP = 2,
    EDGE_DEPENDS = 3,
    EDGE_DEPENDS_GROUP = 4,
    EDGE_REPLACES = 5,
    EDGE_PROVIDES = 7,
    EDGE_CONFLICTS = 9,
    EDGE_SUGGESTS = 11,
    EDGE_RECOMMENDS = 13,
    EDGE_ENHANCES = 15,
};

enum relation : unsigned {
    REL_EQUAL = 1,
    REL_LESS = 2,
    REL_LESS_EQUAL = 3,
    REL_GREATER = 4,
    REL_GREATER_EQUAL = 5,
    REL_ANY = 6,
};

struct relation_text {
    const char* text;
    relation value;
};

// "<<" must stand before "<=" and ">>" before ">=": parse_relation takes the first match, and that
// makes a lone '<' or '>' strict.
constexpr relation_text RELATIONS[] = {
    {"=", REL_EQUAL},    {"<<", REL_LESS},          {"<=", REL_LESS_EQUAL},
    {">>", REL_GREATER}, {">=", REL_GREATER_EQUAL},
};

struct dependency_field {
    const char* name;
    edge_type type;
};

constexpr dependency_field DEPENDENCY_FIELDS[] = {
    {"Pre-Depends", EDGE_PRE_DEPENDS}, {"Depends", EDGE_DEPENDS},     {"Replaces", EDGE_REPLACES},
    {"Provides", EDGE_PROVIDES},       {"Conflicts", EDGE_CONFLICTS}, {"Suggests", EDGE_SUGGESTS},
    {"Recommends", EDGE_RECOMMENDS},   {"Enhances", EDGE_ENHANCES},
};

// '~' before everything, even the end; letters by their code; the other
// characters after all letters.
int debian_char_order(int c) {
    if (c == '~')
        return -1;
    // A digit counts like the end of the text, so a run of other characters that stops at a number
    // compares the same as one that stops at the end.
    if (c == 0 || std::isdigit(c))
        return 0;
    if (std::isalpha(c))
        return c;
    // The offset lifts '+' (43) to 299, above 'z' at 122.
    return c + 256;
}

// Walks both texts in turns of non-digits, compared by debian_char_order, and digits, compared as
// numbers. "1.10" against "1.9": the 1 and the dot are equal, then 10 has two digits against one,
// so the result is 1. "1.0~rc1" against "1.0": '~' meets the end, -1 against 0, so it is older.
int compare_version_part(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    const auto at = [](std::string_view text, std::size_t k) {
        return k < text.size() ? static_cast<unsigned char>(text[k]) : 0;
    };
    while (i < a.size() || j < b.size()) {
        // Goes on while either side has a non-digit. With 'a' against the end ("1a" and "1") the
        // difference is 97 - 0, so the longer text is newer.
        while ((i < a.size() && !std::isdigit(at(a, i))) ||
               (j < b.size() && !std::isdigit(at(b, j)))) {
            const int difference = debian_char_order(at(a, i)) - debian_char_order(at(b, j));
            if (difference != 0)
                return difference;
            if (i < a.size())
                ++i;
            if (j < b.size())
                ++j;
        }
        // Leading zeros do not count, so "007" equals "7", and a missing number equals 0.
        while (at(a, i) == '0')
            ++i;
        while (at(b, j) == '0')
            ++j;
        std::size_t a_end = i, b_end = j;
        while (std::isdigit(at(a, a_end)))
            ++a_end;
        while (std::isdigit(at(b, b_end)))
            ++b_end;
        // Without leading zeros the longer run is the larger number, and runs of equal length sort
        // as text. Nothing is converted, so long date-like numbers cannot overflow.
        if (a_end - i != b_end - j)
            return a_end - i < b_end - j ? -1 : 1;
        const int difference = a.substr(i, a_end - i).compare(b.substr(j, b_end - j));
        if (difference != 0)
            return difference;
        i = a_end;
        j = b_end;
    }
    return 0;
}

struct version_parts {
    long epoch = 0;
    std::string_view upstream;
    std::string_view revision;
};

// The epoch ends at the first ':' and the revision starts after the last '-': "1:2.0-3-4" gives 1,
// "2.0-3" and "4". The views point into the caller's text and must not outlive it.
version_parts split_version(std::string_view version) {
    version_parts parts;
    const std::size_t colon = version.find(':');
    if (colon != std::string_view::npos) {
        parts.epoch = std::atol(std::string(version.substr(0, colon)).c_str());
        version.remove_prefix(colon + 1);
    }
    const std::size_t dash = version.rfind('-');
    parts.upstream = version.substr(0, dash);
    if (dash != std::string_view::npos)
        parts.revision = version.substr(dash + 1);
    return parts;
}

// The epoch outranks the rest: "1:0.5" is newer than "9.0". A missing revision is an empty text,
// which equals "0", so "1.0" and "1.0-0" are the same version.
int compare_versions(std::string_view a, std::string_view b) {
    const version_parts x = split_version(a), y = split_version(b);
    if (x.epoch != y.epoch)
        return x.epoch < y.epoch ? -1 : 1;
    const int upstream = compare_version_part(x.upstream, y.upstream);
    return upstream != 0 ? upstream : compare_version_part(x.revision, y.revision);
}

bool version_relation_holds(std::string_view version, relation op, std::string_view reference) {
    // Decided before any comparison, since an edge without a version holds the placeholder "ANY",
    // which is not a version.
    if (op == REL_ANY)
        return true;
    const int order = compare_versions(version, reference);
    switch (op) {
    case REL_EQUAL: return order == 0;
    case REL_LESS: return order < 0;
    case REL_LESS_EQUAL: return order <= 0;
    case REL_GREATER: return order > 0;
    case REL_GREATER_EQUAL: return order >= 0;
    default: return true;
    }
}

struct dependency_edge {
    edge_type type = EDGE_DEPENDS;
    relation op = REL_ANY;
    std::string name = {};
    std::string version = {};
    // A group edge: the number of alternatives that follow it.
    unsigned alternatives = 0;
};

// Newlines count as blanks because a continued field value keeps them inside.
std::string_view trim_blanks(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\n");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

// Only as many characters as both have are compared, so a lone '<' or '>'
// is strict.
relation parse_relation(std::string_view text) {
    for (const relation_text& known : RELATIONS) {
        const std::string_view name = known.text;
        // An empty operator has nothing in common with any entry and so ends in the fatal error
        // below.
        const std::size_t common = std::min(name.size(), text.size());
        if (common > 0 && name.substr(0, common) == text.substr(0, common))
            return known.value;
    }
    fatal_error_text("illegal operator");
}

dependency_edge parse_alternative(std::string_view text, edge_type type) {
    dependency_edge edge;
    edge.type = type;
    text = trim_blanks(text);
    // Either a blank or '(' ends the name, so "b(>= 1)" is read like "b (>= 1)".
    edge.name = std::string(text.substr(0, text.find_first_of(" (")));
    const std::size_t open = text.find('(');
    if (open == std::string_view::npos) {
        edge.version = "ANY";
        return edge;
    }
    std::string_view rest = text.substr(open + 1);
    // find_first_not_of gives npos when nothing else follows; the minimum turns that into the
    // whole length, which remove_prefix needs.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    const std::size_t operator_end = std::min(rest.find_first_not_of("<=>"), rest.size());
    // A version without an operator ("b (1.0)") must be matched exactly.
    if (operator_end == 0 && !rest.empty() && std::isalnum(static_cast<unsigned char>(rest[0])))
        edge.op = REL_EQUAL;
    else
        edge.op = parse_relation(rest.substr(0, operator_end));
    rest.remove_prefix(operator_end);
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    edge.version = std::string(rest.substr(0, rest.find_first_of(" )")));
    return edge;
}

// Appends the edges of one field in their written order. "a | b, c" as Depends becomes four: a
// group named "a | b" with 2 alternatives, then a, b and c. check_package_depends counts on the
// alternatives following their group directly.
void add_split_dependencies(std::vector<dependency_edge>& edges, std::string_view value,
                            edge_type type) {
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        std::string_view item = trim_blanks(value.substr(0, comma));
        value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
        // Empty items, as from a trailing comma, add nothing.
        if (item.empty())
            continue;
        std::vector<std::string_view> alternatives;
        for (std::string_view rest = item;;) {
            const std::size_t bar = rest.find('|');
            alternatives.push_back(rest.substr(0, bar));
            if (bar == std::string_view::npos)
                break;
            rest.remove_prefix(bar + 1);
        }
        // For the other field types '|' merely separates names: each becomes an edge of its own,
        // without a group.
        if ((type == EDGE_PRE_DEPENDS || type == EDGE_DEPENDS) && alternatives.size() > 1) {
            dependency_edge group;
            group.type = static_cast<edge_type>(type + 1);
            // The whole item serves as the name, so the error message can show all alternatives.
            group.name = std::string(item);
            group.alternatives = static_cast<unsigned>(alternatives.size());
            edges.push_back(std::move(group));
        }
        for (std::string_view alternative : alternatives)
            edges.push_back(parse_alternative(alternative, type));
    }
}

// ---- Control fields. ------------------------------------------------------

struct control_field {
    std::string name;
    std::string value;
};

// The fields of one paragraph: a line that starts with a blank continues
// the value before it (its newline and blank stay); a line without ':' is
// passed over, and one at the very start ends the walk; fields without a
// value are dropped.
std::vector<control_field> read_control_fields(std::string_view text) {
    std::vector<control_field> fields;
    bool first_line = true;
    bool in_field = false;
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        const std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            // A continuation under a line that was passed over is dropped with it.
            if (in_field) {
                fields.back().value += '\n';
                fields.back().value += line;
            }
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            if (first_line)
                break;
            in_field = false;
            continue;
        }
        first_line = false;
        fields.push_back({std::string(trim_blanks(line.substr(0, colon))),
                          std::string(trim_blanks(line.substr(colon + 1)))});
        in_field = true;
    }
    // Filtering waits until the end because a field may be empty on its own line and get its value
    // from the continuation lines.
    std::erase_if(fields, [](const control_field& field) {
        return field.name.empty() || trim_blanks(field.value).empty();
    });
    return fields;
}

// Gives the first field of that name. The pointer refers into the vector and is valid only as long
// as that is unchanged; the value is never blank for fields from read_control_fields.
const std::string* field_value(const std::vector<control_field>& fields, std::string_view name) {
    for (const control_field& field : fields) {
        if (field.name == name)
            return &field.value;
    }
    return nullptr;
}

// The paragraphs of a status file, without the empty lines between them.
std::vector<std::string_view> split_paragraphs(std::string_view text) {
    // Views into the text given, which the caller must keep alive while using them.
    std::vector<std::string_view> paragraphs;
    while (!text.empty()) {
        const std::size_t start = text.find_first_not_of('\n');
        if (start == std::string_view::npos)
            break;
        text.remove_prefix(start);
        const std::size_t end = text.find("\n\n");
        paragraphs.push_back(text.substr(0, end == std::string_view::npos ? text.size() : end));
        // One of the two newlines is left over; the next round strips it with any further empty
        // lines.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
    for (std::string_view& paragraph : paragraphs) {
        while (paragraph.ends_with('\n'))
            paragraph.remove_suffix(1);
    }
    return paragraphs;
}

// Letters, digits and "+-._", the first a letter or a digit: a name that is
// safe in the info paths and in a command line.
bool valid_package_name(std::string_view name) {
    if (name.empty() || !std::isalnum(static_cast<unsigned char>(name[0])))
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("+-._", c);
    });
}

// A package name becomes part of the info paths, and those are run as shell commands by
// run_package_script_or_die. Names from the command line and from package files therefore pass
// here first.
void check_package_name(std::string_view name) {
    if (!valid_package_name(name))
        fatal_error("invalid package name '%.*s'", static_cast<int>(name.size()), name.data());
}

// ---- The database. --------------------------------------------------------

struct package_node {
    std::string name;
    std::string version;
    // In field order, each group directly before its alternatives.
    std::vector<dependency_edge> edges;
};

// The three words of a Status field, for example "install ok installed", with the index of the
// package node they apply to. Replacing a version moves that index to the new node.
struct status_entry {
    std::size_t package;
    std::string want;
    std::string flag;
    std::string state;
    std::string text() const { return want + " " + flag + " " + state; }
};

struct deb_operand {
    // Kept in full until the end of the run, when control_paragraph makes the status paragraph
    // from it.
    std::string control_text;
    std::string file;
    std::size_t package = 0;
    // The version this one replaces, when it was installed.
    std::string replaced_version;
};

struct dpkg_state {
    std::uint32_t options = 0;
    // Append-only: statuses, providers, operands and packages_by_name all hold indices into it.
    // Appending may move the nodes, so a reference to one must not be kept across add_package.
    std::vector<package_node> packages;
    std::unordered_map<std::string, std::vector<std::size_t>> packages_by_name;
    // From a name in a Provides field to the packages that provide it.
    std::unordered_map<std::string, std::vector<std::size_t>> providers;
    // Sorted by name, which gives the listing its order. Entries stay in place when others are
    // added.
    std::map<std::string, status_entry> statuses;
    std::vector<deb_operand> operands;
    // The names given to -C, -P and -r.
    std::vector<std::string> names;
    // Configuration files and the sums of the installed ones.
    std::unordered_set<std::string> config_list;
};

// Gives the first node, in order of adding, whose version fits. It says nothing about whether that
// package is installed: nodes also come from package files and from status paragraphs of removed
// packages.
std::optional<std::size_t> find_package(const dpkg_state& state, const std::string& name,
                                        relation op, std::string_view version) {
    const auto found = state.packages_by_name.find(name);
    if (found == state.packages_by_name.end())
        return std::nullopt;
    for (const std::size_t index : found->second) {
        if (version_relation_holds(state.packages[index].version, op, version))
            return index;
    }
    return std::nullopt;
}

// Versions are matched by compare_versions, so "1.0" and "1.0-0" share one node, which keeps the
// spelling that came first.
std::size_t add_package(dpkg_state& state, const std::string& name, const std::string& version) {
    if (const auto known = find_package(state, name, REL_EQUAL, version))
        return *known;
    state.packages.push_back({name, version, {}});
    const std::size_t index = state.packages.size() - 1;
    state.packages_by_name[name].push_back(index);
    return index;
}

// The package node of a paragraph's fields; none without Package or Version.
std::optional<std::size_t> fill_package_node(dpkg_state& state,
                                             const std::vector<control_field>& fields) {
    const std::string* name = field_value(fields, "Package");
    const std::string* version = field_value(fields, "Version");
    if (!name || !version)
        return std::nullopt;
    const std::size_t index = add_package(state, *name, *version);
    std::vector<dependency_edge> edges;
    for (const dependency_field& field : DEPENDENCY_FIELDS) {
        if (const std::string* value = field_value(fields, field.name))
            add_split_dependencies(edges, *value, field.type);
    }
    // Reading the same version again lists its index twice, which merely repeats a test in
    // alternative_satisfied.
    for (const dependency_edge& edge : edges) {
        if (edge.type == EDGE_PROVIDES)
            state.providers[edge.name].push_back(index);
    }
    // Assigned, not appended: a package file replaces the dependencies that the status file gave
    // for the same version.
    state.packages[index].edges = std::move(edges);
    return index;
}

// Anything but exactly three words gives no entry, and read_database then leaves the package
// without a status.
std::optional<status_entry> parse_status(std::size_t package, std::string_view text) {
    std::vector<std::string> words;
    for (std::size_t at = 0; at < text.size();) {
        at = text.find_first_not_of(" \t", at);
        if (at == std::string_view::npos)
            break;
        const std::size_t end = std::min(text.find_first_of(" \t", at), text.size());
        words.emplace_back(text.substr(at, end - at));
        at = end;
    }
    if (words.size() != 3)
        return std::nullopt;
    return status_entry{package, words[0], words[1], words[2]};
}

void read_database(dpkg_state& state) {
    const auto text = read_file_alloc(STATUS_FILE);
    if (!text)
        fatal_errno("can't open '%s'", STATUS_FILE);
    for (const std::string_view paragraph : split_paragraphs(*text)) {
        const auto fields = read_control_fields(paragraph);
        const auto package = fill_package_node(state, fields);
        const std::string* status = field_value(fields, "Status");
        // The node has been added by now, so a package without a Status is known by name and
        // version but has no entry in statuses.
        if (!package || !status)
            continue;
        // When a name occurs in several paragraphs, the last one decides its status.
        if (auto entry = parse_status(*package, *status))
            state.statuses.insert_or_assign(state.packages[*package].name, std::move(*entry));
    }
}

// A null pattern, which is what dpkg_entry passes when there is no operand, lists everything.
void list_packages(const dpkg_state& state, const char* pattern) {
    std::printf("    Name           Version\n+++-==============-==============\n");
    for (const auto& [name, entry] : state.statuses) {
        if (pattern && fnmatch(pattern, name.c_str(), 0) != 0)
            continue;
        // The first letter is the wanted state, reduced to 'i' or 'r', the second the start of the
        // current one: "install ok installed" shows as "ii", "deinstall ok config-files" as "rc".
        std::printf("%c%c  %-14s %s\n", entry.want.starts_with('i') ? 'i' : 'r',
                    entry.state.empty() ? ' ' : entry.state[0], name.c_str(),
                    state.packages[entry.package].version.c_str());
    }
}

// ---- Reading package files. -----------------------------------------------

// The inner reader with what dpkg's own filter and actions need.
struct dpkg_inner_reader : archive_reader {
    // Owned by the caller; must be set before read_control_into_memory runs.
    std::string* control_text = nullptr;
    // Put before each member's cleaned name. It may end inside a file name, as in
    // "/var/lib/dpkg/info/NAME.".
    std::string prefix = {};
    // Collects the installed paths for the list file; null when nobody needs them.
    std::vector<std::string>* remembered = nullptr;
    // Must be set when rename_changed_conffile_filter is the filter, which uses it without a test.
    const std::unordered_set<std::string>* config_list = nullptr;
};

// The base part is moved out of a freshly made reader, and the members added here start with their
// defaults.
dpkg_inner_reader new_inner_reader() {
    return dpkg_inner_reader{std::move(*archive_reader_new())};
}

// The cast holds only for readers that came from new_inner_reader, so the filter and actions that
// use it must not be set on a plain archive_reader.
dpkg_inner_reader& as_inner(archive_reader& reader) {
    return static_cast<dpkg_inner_reader&>(reader);
}

void read_control_into_memory(archive_reader& reader) {
    const std::int64_t size = reader.entry.size;
    // The negative case is tested first, since the cast would turn it into a huge number. Exactly
    // 1 MiB still passes.
    if (size < 0 || static_cast<std::uint64_t>(size) > CONTROL_TEXT_LIMIT)
        fatal_error_text("control file too large");
    std::string& text = *as_inner(reader).control_text;
    text.assign(static_cast<std::size_t>(size), '\0');
    archive_read_exact(reader, text.data(), text.size());
}

// Opens the file anew for each part, so every read starts at the beginning of the package.
void read_deb_file_part(const std::string& file, deb_part part, archive_reader& inner,
                        bool missing_ok = false) {
    const unique_fd package = open_path_or_die(file.c_str(), O_RDONLY);
    read_deb_part(package.get(), file.c_str(), part, inner, missing_ok);
}

std::string read_control_text(const std::string& file) {
    std::string text;
    dpkg_inner_reader inner = new_inner_reader();
    inner.control_text = &text;
    // Archives name the member with or without "./", so both spellings are listed.
    inner.accept.add("./control");
    inner.accept.add("control");
    inner.filter = accept_listed_members;
    inner.data_action = read_control_into_memory;
    // Without a control member there is no control text either.
    read_deb_file_part(file, deb_part::CONTROL, inner, true);
    return text;
}

// Leading '/' and "./" and "../" go; an empty rest is not extracted.
std::string_view package_relative(std::string_view name) {
    // Repeats until a round changes nothing, because removing one piece can uncover another:
    // "/.././etc/x" becomes "./etc/x", then "etc/x".
    for (;;) {
        const std::size_t before = name.size();
        name.remove_prefix(std::min(name.find_first_not_of('/'), name.size()));
        if (name.starts_with("./"))
            name.remove_prefix(2);
        else if (name.starts_with("../"))
            name.remove_prefix(3);
        // The archive's entry for its root directory, "./" or ".", ends up empty here or above and
        // is skipped by the caller.
        if (name == "." || name == "..")
            name = {};
        if (name.size() == before)
            return name;
    }
}

void extract_with_prefix(archive_reader& reader) {
    dpkg_inner_reader& inner = as_inner(reader);
    archive_entry_info& entry = reader.entry;
    if (!entry.name) {
        skip_member_data(reader);
        return;
    }
    const std::string_view rest = package_relative(*entry.name);
    // The data of a skipped member still has to be consumed, or the reader would not stand at the
    // next header.
    if (rest.empty()) {
        skip_member_data(reader);
        return;
    }
    // rest points into the old name; the new string is complete before it takes that name's place.
    entry.name = inner.prefix + std::string(rest);
    // A hard link names another member of the archive, so its target needs the same treatment as
    // that member's own name. The target of a symbolic link stays as stored.
    if (is_hard_link(entry))
        entry.link_target = inner.prefix + std::string(package_relative(*entry.link_target));
    extract_member_to_disk(reader);
    // The list must hold the path the package owns, so "/etc/foo.conf.dpkg-new" is remembered as
    // "/etc/foo.conf".
    std::string name = *entry.name;
    if (name.ends_with(NEW_SUFFIX))
        name.resize(name.size() - std::strlen(NEW_SUFFIX));
    if (inner.remembered)
        inner.remembered->push_back(std::move(name));
}

// None when the file cannot be opened or a read fails; the conffile filter then takes it for
// changed. The digest comes as lowercase hex, the form used in md5sums.
std::optional<std::string> md5_of_file(const std::string& path) {
    const unique_fd file(open(path.c_str(), O_RDONLY));
    if (!file)
        return std::nullopt;
    digest64_state digest;
    md5_start(digest);
    std::uint8_t block[MD5_BLOCK];
    ssize_t got;
    while ((got = read_retry(file.get(), block, sizeof block)) > 0)
        digest64_update(digest,
                        std::span<const std::uint8_t>(block, static_cast<std::size_t>(got)));
    if (got < 0)
        return std::nullopt;
    std::uint8_t sum[MD5_DIGEST_SIZE];
    md5_finish(digest, sum);
    std::string hex;
    for (const std::uint8_t byte : sum)
        hex += format_alloc_or_die("%02x", byte);
    return hex;
}

// A configuration file that was changed since it was installed (or that
// the package did not install) is kept; the new one lands beside it.
bool rename_changed_conffile_filter(archive_reader& reader) {
    // Every path returns false, which lets the member through; the filter's one effect is the
    // changed name. It runs before extract_with_prefix, so names still have their archive form.
    const dpkg_inner_reader& inner = as_inner(reader);
    archive_entry_info& entry = reader.entry;
    if (!entry.name || !entry.name->starts_with('.'))
        return false;
    // "./etc/foo.conf" becomes "/etc/foo.conf", the form in which conffiles lists it.
    const std::string path = entry.name->substr(1);
    struct stat status;
    // config_list mixes two kinds of lines: conffile paths and "SUM  path" lines from md5sums. A
    // path that is not listed, or does not exist on disk, is simply installed.
    if (!inner.config_list->contains(path) || lstat(path.c_str(), &status) != 0)
        return false;
    const auto sum = md5_of_file(path);
    // The sums list names without their leading '/'.
    if (sum && (inner.config_list->contains(*sum + "  " + path) ||
                inner.config_list->contains(*sum + "  " + path.substr(1))))
        return false;
    std::printf("Warning: Creating %s as %s%s\n", path.c_str(), path.c_str(), NEW_SUFFIX);
    *entry.name += NEW_SUFFIX;
    return false;
}

// ---- Actions. -------------------------------------------------------------

std::string info_path(const std::string& package, const char* file) {
    return std::string(INFO_DIRECTORY) + "/" + package + "." + file;
}

std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    // A missing file gives an empty list, the normal case for a package without conffiles or
    // md5sums.
    const auto text = read_file_alloc(path.c_str());
    if (!text)
        return lines;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t newline = rest.find('\n');
        const std::string_view line = rest.substr(0, newline);
        if (!line.empty())
            lines.emplace_back(line);
        rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    }
    return lines;
}

void run_package_script_or_die(const std::string& package, const char* script) {
    const std::string path = info_path(package, script);
    // Scripts are optional, so a missing one counts as success.
    if (access(path.c_str(), F_OK) != 0)
        return;
    // Puts the messages printed so far ahead of the script's own output.
    std::fflush(nullptr);
    const int result = std::system(path.c_str());
    // Ends the whole run, so the steps after the script and write_database do not happen.
    if (result != 0)
        fatal_error("%s failed, exit code %d", script, result);
}

// Removes the listed paths, deepest first by repetition, until a round
// removes nothing. A listed directory that is a link here (lib -> usr/lib)
// is left alone.
void remove_listed_paths(const std::vector<std::string>& paths,
                         const std::unordered_set<std::string>& kept) {
    // A directory usually comes before its contents. With "/opt/x" and "/opt/x/a", round one fails
    // on the directory and removes the file, round two removes the directory, and round three
    // finds nothing more and stops.
    std::vector<bool> removed(paths.size(), false);
    for (bool progress = true; progress;) {
        progress = false;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const char* path = paths[i].c_str();
            if (removed[i] || kept.contains(paths[i]))
                continue;
            struct stat status, target;
            if (lstat(path, &status) != 0)
                continue;
            if (S_ISLNK(status.st_mode) && stat(path, &target) == 0 && S_ISDIR(target.st_mode))
                continue;
            // A failure is no error: a directory that still holds files of other packages just
            // stays.
            if ((S_ISDIR(status.st_mode) ? rmdir(path) : unlink(path)) == 0)
                removed[i] = progress = true;
        }
    }
}

void remove_control_files(const std::string& package,
                          std::initializer_list<std::string_view> kept) {
    // Failures of unlink are ignored, since a package seldom has all of these files.
    for (const char* file : CONTROL_FILES) {
        if (std::find(kept.begin(), kept.end(), file) == kept.end())
            (void)!unlink(info_path(package, file).c_str());
    }
}

void remove_package(dpkg_state& state, status_entry& entry, bool announce) {
    const package_node& package = state.packages[entry.package];
    const std::string name = package.name;
    // Silent during a replacement, when entry.package already points at the new version and the
    // message would name the wrong one.
    if (announce)
        std::printf("Removing %s (%s)...\n", name.c_str(), package.version.c_str());
    // Must run before the removals below, which also delete the script itself.
    run_package_script_or_die(name, "prerm");
    const auto conffiles = read_lines(info_path(name, "conffiles"));
    remove_listed_paths(read_lines(info_path(name, "list")),
                        std::unordered_set<std::string>(conffiles.begin(), conffiles.end()));
    // postrm and conffiles survive for a later purge. The rename below turns conffiles into the
    // list, so that purge finds just the configuration files still to be removed.
    remove_control_files(name, {"conffiles", "postrm"});
    (void)!rename(info_path(name, "conffiles").c_str(), info_path(name, "list").c_str());
    entry.state = "config-files";
}

void purge_package(dpkg_state& state, status_entry& entry) {
    const package_node& package = state.packages[entry.package];
    const std::string name = package.name;
    std::printf("Purging %s (%s)...\n", name.c_str(), package.version.c_str());
    // After an earlier remove this script is gone, and the call does nothing.
    run_package_script_or_die(name, "prerm");
    // With nothing kept, the configuration files in the list go as well.
    remove_listed_paths(read_lines(info_path(name, "list")), {});
    // postrm is spared until it has run; the second call then removes it too.
    remove_control_files(name, {"postrm"});
    run_package_script_or_die(name, "postrm");
    remove_control_files(name, {});
    entry.state = "not-installed";
}

void add_lines(std::unordered_set<std::string>& list, const std::vector<std::string>& lines) {
    list.insert(lines.begin(), lines.end());
}

void write_file_list(const std::string& package, const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names)
        text += name + "\n";
    const std::string path = info_path(package, "list");
    // Written beside the list and moved over it, so a failed write leaves the previous list
    // intact.
    const std::string temporary = path + ".new";
    unique_fd file = open_path_mode_or_die(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    write_all_or_die(file.get(), text.data(), text.size());
    // Some write errors show up only at close, so its result is checked before the move.
    if (!file.close())
        fatal_errno("can't write '%s'", temporary.c_str());
    move_path_or_die(temporary.c_str(), path.c_str());
}

void unpack_control_files(const std::string& name, const std::string& file) {
    dpkg_inner_reader inner = new_inner_reader();
    for (const char* control : CONTROL_FILES)
        inner.accept.add(std::string("./") + control);
    inner.filter = accept_listed_members;
    inner.flags = UNLINK_OLD;
    // Ends in "NAME.", so the member "./postinst" lands as "/var/lib/dpkg/info/NAME.postinst".
    inner.prefix = info_path(name, "");
    inner.data_action = extract_with_prefix;
    (void)make_directory_tree(INFO_DIRECTORY, -1, MAKE_DIRECTORY_PARENTS);
    read_deb_file_part(file, deb_part::CONTROL, inner);
    if (!create_deferred_links(inner))
        fatal_error("'%s': links of the package were refused", file.c_str());
}

void unpack_data_files(dpkg_state& state, const std::string& name, const std::string& file) {
    // Filled by extract_with_prefix through remembered and written out after the whole archive has
    // been extracted.
    std::vector<std::string> names;
    dpkg_inner_reader inner = new_inner_reader();
    inner.flags = UNLINK_OLD;
    inner.config_list = &state.config_list;
    inner.filter = rename_changed_conffile_filter;
    inner.prefix = "/";
    inner.remembered = &names;
    inner.data_action = extract_with_prefix;
    read_deb_file_part(file, deb_part::DATA, inner);
    if (!create_deferred_links(inner))
        fatal_error("'%s': links of the package were refused", file.c_str());
    write_file_list(name, names);
}

void unpack_package(dpkg_state& state, deb_operand& operand) {
    const std::string name = state.packages[operand.package].name;
    // take_package_files made sure that each operand's name has an entry, so at() finds it.
    status_entry& entry = state.statuses.at(name);
    // Shared by all operands, so the lines of the package before must go.
    state.config_list.clear();
    // Still the state from before this run: take_package_files changes want and flag of a known
    // package, not state.
    if (entry.state == "installed") {
        std::printf("Preparing to replace %s %s (using %s)...\n", name.c_str(),
                    operand.replaced_version.c_str(), operand.file.c_str());
        // Must come before remove_package, which deletes md5sums. With confold the sums stay out,
        // no file matches one, and even an unchanged configuration file is kept.
        if (!(state.options & OPT_FORCE_CONFOLD))
            add_lines(state.config_list, read_lines(info_path(name, "md5sums")));
        remove_package(state, entry, false);
    } else {
        std::printf("Unpacking %s (from %s)...\n", name.c_str(), operand.file.c_str());
    }
    // The control files go first because the new preinst has to be on disk to run, and the new
    // conffiles list is needed just below.
    unpack_control_files(name, operand.file);
    run_package_script_or_die(name, "preinst");
    // With confnew the paths stay out of config_list, so the filter renames nothing and the new
    // files replace the old.
    if (!(state.options & OPT_FORCE_CONFNEW))
        add_lines(state.config_list, read_lines(info_path(name, "conffiles")));
    unpack_data_files(state, name, operand.file);
    entry.want = "install";
    entry.state = "unpacked";
}

void configure_package(dpkg_state& state, status_entry& entry) {
    const package_node& package = state.packages[entry.package];
    std::printf("Setting up %s (%s)...\n", package.name.c_str(), package.version.c_str());
    // The state changes after this call, so a failing postinst does not leave the package marked
    // as installed.
    run_package_script_or_die(package.name, "postinst");
    entry.want = "install";
    entry.state = "installed";
}

// ---- Operands and dependency checks. --------------------------------------

void take_package_files(dpkg_state& state, char** operands) {
    for (; *operands; ++operands) {
        deb_operand operand;
        operand.file = *operands;
        operand.control_text = read_control_text(operand.file);
        // Covers a package without a control archive, without a control member, or with an empty
        // one.
        if (operand.control_text.empty())
            fatal_error_text("can't extract control file");
        const auto fields = read_control_fields(operand.control_text);
        // A missing name is not fatal here: fill_package_node then gives none, and the file is
        // reported and passed over.
        const std::string* name = field_value(fields, "Package");
        if (name)
            check_package_name(*name);
        const auto package = fill_package_node(state, fields);
        if (!package) {
            report_error("invalid control file in %s", operand.file.c_str());
            continue;
        }
        operand.package = *package;
        const auto known = state.statuses.find(*name);
        if (known == state.statuses.end()) {
            // "reinstreq" marks work of this run: write_database looks for it to find packages
            // that need a new paragraph, and sets it to "ok".
            state.statuses.emplace(*name,
                                   status_entry{*package, "install", "reinstreq", "not-installed"});
        } else {
            // Taken before the next line points the entry at the new version.
            operand.replaced_version = state.packages[known->second.package].version;
            known->second.package = *package;
            known->second.want = "install";
            known->second.flag = "reinstreq";
        }
        state.operands.push_back(std::move(operand));
    }
    // Also reached when files were given but each was passed over as invalid.
    if (state.operands.empty())
        fatal_error_text("no package files specified");
}

void take_package_names(dpkg_state& state, char** operands) {
    for (; *operands; ++operands) {
        const std::string name = *operands;
        check_package_name(name);
        const auto entry = state.statuses.find(name);
        if (!find_package(state, name, REL_ANY, "") || entry == state.statuses.end())
            fatal_error("package %s is uninstalled or unknown", name.c_str());
        const std::string& word = entry->second.state;
        // want changes now, before check_dependencies, so that packages depending on this one are
        // seen to lose it.
        if (state.options & OPT_REMOVE) {
            if (word == "not-installed" || word == "config-files")
                fatal_error("%s is already removed", name.c_str());
            entry->second.want = "deinstall";
        } else if (state.options & OPT_PURGE) {
            // A package in "config-files" can still be purged, though it cannot be removed again.
            if (word == "not-installed")
                fatal_error("%s is already purged", name.c_str());
            entry->second.want = "purge";
        }
        state.names.push_back(name);
    }
    if (state.names.empty())
        fatal_error_text("no package files specified");
}

// None when the name's entry belongs to another version. After 2.0 was taken to replace 1.0, the
// node of 1.0 has no status, so a dependency on "= 1.0" fails.
const status_entry* status_of_package(const dpkg_state& state, std::size_t package) {
    const auto found = state.statuses.find(state.packages[package].name);
    if (found == state.statuses.end() || found->second.package != package)
        return nullptr;
    return &found->second;
}

// A Pre-Depends needs its target installed, a Depends only wanted.
bool package_satisfies(const dpkg_state& state, std::size_t package, edge_type type) {
    const status_entry* entry = status_of_package(state, package);
    if (!entry)
        return false;
    return type == EDGE_PRE_DEPENDS ? entry->state == "installed" : entry->want == "install";
}

// Tries packages of that name first, with the version test, and then those providing it, where the
// name alone counts.
bool alternative_satisfied(const dpkg_state& state, const dependency_edge& edge) {
    const auto found = state.packages_by_name.find(edge.name);
    if (found != state.packages_by_name.end()) {
        for (const std::size_t index : found->second) {
            if (version_relation_holds(state.packages[index].version, edge.op, edge.version) &&
                package_satisfies(state, index, edge.type))
                return true;
        }
    }
    const auto providers = state.providers.find(edge.name);
    if (providers == state.providers.end())
        return false;
    return std::any_of(providers->second.begin(), providers->second.end(), [&](std::size_t index) {
        return package_satisfies(state, index, edge.type);
    });
}

std::string describe_status(const dpkg_state& state, const std::string& name) {
    const auto found = state.statuses.find(name);
    if (found == state.statuses.end())
        return "is not installed or flagged to be installed";
    const status_entry& entry = found->second;
    // want differs from "install" here when the package is about to go, which explains why
    // removing it was refused.
    if (entry.state == "installed") {
        if (entry.want == "install")
            return "is installed";
        if (entry.want == "deinstall")
            return "is marked to be removed";
        if (entry.want == "purge")
            return "is marked to be purged";
    }
    if (entry.want == "unknown")
        return "is in an indeterminate state";
    // Reached for a Pre-Depends whose target is wanted but not yet installed, or for one being
    // installed in a version that does not fit.
    if (entry.want == "install")
        return "is marked to be installed";
    return "is not installed or flagged to be installed";
}

// Looks at the conflicts declared by the packages being installed, not at those that installed
// packages declare against them.
void check_conflicts(const dpkg_state& state) {
    for (const deb_operand& operand : state.operands) {
        const package_node& package = state.packages[operand.package];
        const status_entry* own = status_of_package(state, operand.package);
        // A package already installed had its conflicts checked when it came in.
        if (own && own->state == "installed")
            continue;
        for (const dependency_edge& edge : package.edges) {
            if (edge.type != EDGE_CONFLICTS)
                continue;
            const auto match = find_package(state, edge.name, edge.op, edge.version);
            if (!match)
                continue;
            // A package merely known, or left with its configuration files, is no conflict; it has
            // to be wanted.
            const status_entry* entry = status_of_package(state, *match);
            if (entry && entry->want == "install")
                fatal_error("package %s conflicts with %s", package.name.c_str(),
                            edge.name.c_str());
        }
    }
}

// Walks the edges with i at a group or a single dependency. For "a | b, c" it starts at the group
// (0), tries edges 1 and 2, goes on to c at 3, and ends at 4. The first unsatisfied one is fatal.
void check_package_depends(const dpkg_state& state, const package_node& package) {
    const auto& edges = package.edges;
    for (std::size_t i = 0; i < edges.size();) {
        const dependency_edge& head = edges[i];
        std::size_t first = i, count = 1;
        edge_type group_type;
        if (head.type == EDGE_PRE_DEPENDS_GROUP || head.type == EDGE_DEPENDS_GROUP) {
            first = i + 1;
            count = head.alternatives;
            group_type = head.type;
        } else if (head.type == EDGE_PRE_DEPENDS || head.type == EDGE_DEPENDS) {
            // A single dependency is treated as a group of one, so the loop below serves both
            // cases.
            group_type = static_cast<edge_type>(head.type + 1);
        } else {
            ++i;
            continue;
        }
        bool satisfied = false;
        for (std::size_t k = first; k < first + count && k < edges.size(); ++k) {
            // Guards the layout made by add_split_dependencies: an alternative must have the type
            // of its group minus one.
            if (edges[k].type != group_type - 1)
                fatal_error("fatal error, package dependencies corrupt: %d != %d - 1",
                            edges[k].type, group_type);
            if (alternative_satisfied(state, edges[k])) {
                satisfied = true;
                break;
            }
        }
        if (!satisfied) {
            const char* pre = group_type == EDGE_PRE_DEPENDS_GROUP ? "pre-" : "";
            // With several alternatives there is no single status to describe, so the message
            // shows the whole item.
            if (count > 1)
                fatal_error("package %s %sdepends on %s, which %s", package.name.c_str(), pre,
                            head.name.c_str(), "cannot be satisfied");
            fatal_error("package %s %sdepends on %s, which %s", package.name.c_str(), pre,
                        head.name.c_str(), describe_status(state, head.name).c_str());
        }
        // Steps past all alternatives, including those not tried after one was satisfied.
        i = first + count;
    }
}

void check_dependencies(dpkg_state& state) {
    for (const deb_operand& operand : state.operands) {
        for (const dependency_edge& edge : state.packages[operand.package].edges) {
            if (edge.type == EDGE_PROVIDES && !state.packages_by_name.contains(edge.name))
                add_package(state, edge.name, edge.version);
        }
    }
    check_conflicts(state);
    // Covers every wanted package, not just the operands: removing b is refused here when an
    // installed a depends on it.
    for (const auto& [name, entry] : state.statuses) {
        if (entry.want == "install")
            check_package_depends(state, state.packages[entry.package]);
    }
}

// ---- Writing the database. ------------------------------------------------

std::string fields_with_status(const std::vector<control_field>& fields,
                               const std::string& status) {
    // Keeps the fields in order and changes Status where it stands, or adds it at the end.
    // Continued values still hold their newlines and blanks, so they come out as valid
    // continuation lines.
    std::string text;
    bool status_written = false;
    for (const control_field& field : fields) {
        const bool is_status = field.name == "Status";
        text += field.name + ": " + (is_status ? status : field.value) + "\n";
        status_written |= is_status;
    }
    if (!status_written)
        text += "Status: " + status + "\n";
    return text;
}

std::string control_paragraph(const deb_operand& operand, const std::string& status) {
    std::string text;
    for (const control_field& field : read_control_fields(operand.control_text)) {
        // A Status in the package's own control text is left out, so the paragraph has exactly
        // one. Unlike fields_with_status, the result already ends with the empty line.
        if (field.name != "Status")
            text += field.name + ": " + field.value + "\n";
    }
    return text + "Status: " + status + "\n\n";
}

const deb_operand* operand_named(const dpkg_state& state, const std::string& name) {
    for (const deb_operand& operand : state.operands) {
        if (state.packages[operand.package].name == name)
            return &operand;
    }
    return nullptr;
}

std::string updated_paragraph(dpkg_state& state, std::string_view paragraph,
                              const std::vector<control_field>& fields, status_entry& entry,
                              const std::string& name) {
    // Chooses the new paragraph by the state reached. A package taken from a file gets its
    // paragraph from that file's control text, so fields of the replaced version do not linger;
    // one configured by name keeps its old fields.
    if (entry.state == "installed" || entry.state == "unpacked") {
        entry.flag = "ok";
        if (const deb_operand* operand = operand_named(state, name))
            return control_paragraph(*operand, entry.text());
        // A changed status must stem from an operand. If the name is in neither list, there is
        // nothing to explain the change, and the old database stays in place.
        if (std::find(state.names.begin(), state.names.end(), name) == state.names.end())
            fatal_error("ALERT: cannot find a control file, your status file may be broken, "
                        "status may be incorrect for %s",
                        name.c_str());
        return fields_with_status(fields, entry.text()) + "\n";
    }
    if (entry.state == "not-installed") {
        // A purged package shrinks to a stub of name, status and, where present, Priority and
        // Section.
        std::string text = "Package: " + name + "\nStatus: " + entry.text() + "\n";
        for (const char* kept : {"Priority", "Section"}) {
            if (const std::string* value = field_value(fields, kept))
                text += std::string(kept) + ": " + *value + "\n";
        }
        return text + "\n";
    }
    if (entry.state == "config-files")
        return fields_with_status(fields, entry.text()) + "\n";
    return std::string(paragraph) + "\n\n";
}

void write_database(dpkg_state& state) {
    // Must live as long as the paragraphs below, which are views into it.
    const std::string old_text = read_file_alloc(STATUS_FILE).value_or("");
    std::string text;
    std::unordered_set<std::string> written;
    for (const std::string_view paragraph : split_paragraphs(old_text)) {
        const auto fields = read_control_fields(paragraph);
        const std::string* name = field_value(fields, "Package");
        if (!name)
            continue;
        written.insert(*name);
        const auto entry = state.statuses.find(*name);
        const std::string* old_status = field_value(fields, "Status");
        // Unchanged paragraphs are copied as they were. A reinstalled package does not stop here:
        // its flag is still "reinstreq", so its text differs from an old "install ok installed".
        if (entry == state.statuses.end() || (old_status && *old_status == entry->second.text())) {
            text += std::string(paragraph) + "\n\n";
            continue;
        }
        text += updated_paragraph(state, paragraph, fields, entry->second, *name);
    }
    for (const deb_operand& operand : state.operands) {
        const std::string& name = state.packages[operand.package].name;
        status_entry& entry = state.statuses.at(name);
        // Adds the packages that had no paragraph yet. Those updated above are in written already,
        // and so is a name given by two operands once the first has been added.
        if (written.contains(name) || entry.flag != "reinstreq")
            continue;
        entry.flag = "ok";
        text += control_paragraph(operand, entry.text());
        written.insert(name);
    }
    unique_fd file = open_path_mode_or_die(NEW_STATUS_FILE, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    write_all_or_die(file.get(), text.data(), text.size());
    if (!file.close())
        fatal_errno("can't write '%s'", NEW_STATUS_FILE);
    // The old file becomes the backup only after the new one is complete. Having no old file is
    // accepted with a message; any other failure stops here.
    if (rename(STATUS_FILE, BACKUP_STATUS_FILE) != 0) {
        if (errno != ENOENT)
            fatal_errno_text("can't create backup status file");
        report_error_text("no status file found, creating new one");
    }
    move_path_or_die(NEW_STATUS_FILE, STATUS_FILE);
}

void run_actions(dpkg_state& state) {
    if (state.options & (OPT_INSTALL | OPT_UNPACK)) {
        // All packages are unpacked before the first is configured, so a postinst can use files
        // from the other packages of the same run.
        for (deb_operand& operand : state.operands)
            unpack_package(state, operand);
        if (state.options & OPT_INSTALL) {
            for (const deb_operand& operand : state.operands)
                configure_package(state, state.statuses.at(state.packages[operand.package].name));
        }
        return;
    }
    for (const std::string& name : state.names) {
        // take_package_names refused names without an entry, so at() finds each one.
        status_entry& entry = state.statuses.at(name);
        if (state.options & OPT_REMOVE)
            remove_package(state, entry, true);
        else if (state.options & OPT_PURGE)
            purge_package(state, entry);
        else
            configure_package(state, entry);
    }
}

std::uint32_t parse_dpkg_options(char** argv) {
    const char* force = nullptr;
    std::uint32_t options = parse_options_long(argv, DPKG_OPTIONS, DPKG_LONG_OPTIONS, &force);
    // No action at all and two actions at once both end in the usage text.
    if (std::popcount(options & OPT_ACTIONS) != 1)
        show_usage_and_exit();
    if (force) {
        // "-F depends" sets the same bit as "--force-depends", so the rest of the code tests one
        // bit for both spellings.
        const std::string_view word = force;
        if (word == "depends")
            options |= OPT_FORCE_DEPENDS;
        else if (word == "confnew")
            options |= OPT_FORCE_CONFNEW;
        else if (word == "confold")
            options |= OPT_FORCE_CONFOLD;
        else
            show_usage_and_exit();
    }
    return options;
}

} // namespace

int dpkg_entry(int, char** argv) {
    dpkg_state state;
    state.options = parse_dpkg_options(argv);
    // optind is where option parsing stopped, so this is the null-terminated list of operands.
    char** operands = argv + optind;
    read_database(state);
    // Listing ends here and writes nothing; its operand is a pattern and need not be a valid
    // package name.
    if (state.options & OPT_LIST) {
        list_packages(state, operands[0]);
        return EXIT_SUCCESS;
    }
    if (state.options & (OPT_INSTALL | OPT_UNPACK))
        take_package_files(state, operands);
    else
        take_package_names(state, operands);
    // Forcing depends skips the check for conflicts too, since both run from check_dependencies.
    if (!(state.options & OPT_FORCE_DEPENDS))
        check_dependencies(state);
    run_actions(state);
    // Comes last because the actions set the states that are written here.
    write_database(state);
    return EXIT_SUCCESS;
}
