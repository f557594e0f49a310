// man: find manual pages under the manual directories, preferring formatted
// pages, follow ".so" redirections, and show a page through the formatter
// and the pager.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "archive/decompressor.h"
#include "core/command.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/terminal/terminal.h"
#include "lib/text/config_tokenizer.h"

// Builds a list of manual directories and a set of program commands, then looks up the operands
// and shows what it finds. A name goes through show_named_page, which forms candidate paths; an
// operand with a slash goes straight to show_page_with_suffixes, which calls show_page for the
// compressed and plain forms. show_page may follow a redirection by calling back into
// show_page_with_suffixes, and otherwise hands the page to run_pipeline. man_entry fills man_state
// before the first lookup, and the lookups just read it.
KORVANE_COMMAND("man", man_entry, usr_bin, drop,
                "[-aw] [PAGE]...\n"
                "\n"
                "Show manual pages (a PAGE with a '/' is a file)\n"
                "\n"
                "\t-a\tShow every page found, not just the first\n"
                "\t-w\tPrint the paths of the pages instead of showing them\n"
                "Directories come from $MANPATH and the MANPATH lines of /etc/man.conf;\n"
                "$MANPAGER or $PAGER names the pager.");

namespace {

constexpr const char MAN_OPTIONS[] = "^+aw\0-1";
enum : std::uint32_t {
    OPT_ALL = option_bit(MAN_OPTIONS, 'a'),
    OPT_PATHS = option_bit(MAN_OPTIONS, 'w'),
};

constexpr const char* CONFIG_FILES[] = {"/etc/man.config", "/etc/man.conf", "/etc/man_db.conf"};
constexpr const char* DEFAULT_DIRECTORIES[] = {"/usr/man", "/usr/share/man"};
// Tried in this order, so a compressed page wins over a plain one; the empty suffix also lets an
// operand name its file in full.
constexpr const char* PAGE_SUFFIXES[] = {".lzma", ".xz", ".bz2", ".gz", ""};
// Ends a chain of redirections that leads back to itself.
constexpr int MAX_DEPTH = 10;
// A page no longer than this may be a ".so" redirection.
constexpr std::size_t REDIRECTION_MAX_BYTES = 300;
constexpr unsigned NARROW_WIDTH = 10;
constexpr unsigned WIDTH_MARGIN = 2;

struct man_state {
    std::uint32_t options = 0;
    std::string col = "col";
    std::string tbl = "tbl";
    std::string nroff = "nroff -mandoc";
    std::string pager = "less";
    std::string sections = "0p:1:1p:2:3:3p:4:5:6:7:8:9";
    std::vector<std::string> directories;
};

void add_directories(man_state& s, std::string_view list) {
    // /a::/b:/a gives /a and /b: empty parts and repeats are dropped, and a directory keeps its
    // first place.
    while (!list.empty()) {
        const std::size_t colon = std::min(list.find(':'), list.size());
        const std::string_view directory = list.substr(0, colon);
        list.remove_prefix(std::min(colon + 1, list.size()));
        if (directory.empty())
            continue;
        bool known = false;
        for (const std::string& had : s.directories)
            known |= had == directory;
        if (!known)
            s.directories.emplace_back(directory);
    }
}

// "DEFINE pager less -s" sets the pager; other names are left alone.
void redefine_program(man_state& s, const char* value) {
    struct program {
        const char* name;
        std::string man_state::*text;
    };
    static constexpr program PROGRAMS[] = {{"col", &man_state::col},
                                           {"tbl", &man_state::tbl},
                                           {"nroff", &man_state::nroff},
                                           {"pager", &man_state::pager}};
    for (const program& candidate : PROGRAMS) {
        const std::size_t length = std::strlen(candidate.name);
        // The blank after the name is part of the match, so pager less -s sets less -s, while a
        // longer word that begins with pager is passed over.
        if (std::strncmp(value, candidate.name, length) != 0 ||
            (value[length] != ' ' && value[length] != '\t'))
            continue;
        const char* rest = value + length;
        rest += std::strspn(rest, " \t");
        s.*candidate.text = rest;
    }
}

// A configuration file that isn't there is normal, so the null stream passes without a message.
unique_stream open_quietly(const char* path) {
    return unique_stream(std::fopen(path, "re"));
}

void read_configuration(man_state& s) {
    for (const char* path : CONFIG_FILES) {
        auto tokenizer = config_tokenizer_open_with(path, open_quietly);
        if (!tokenizer)
            continue;
        char* tokens[2];
        while (config_tokenizer_read(tokenizer.get(), tokens,
                                     CONFIG_NORMAL | config_token_counts(1, 2), "# \t")) {
            if (!tokens[1])
                continue;
            const std::string_view key = tokens[0];
            if (key == "DEFINE")
                redefine_program(s, tokens[1]);
            else if (key == "MANPATH" || key == "MANDATORY_MANPATH")
                add_directories(s, tokens[1]);
            else if (key == "MANSECT")
                s.sections = tokens[1];
        }
        // The first file that opens is the whole configuration; later names in CONFIG_FILES aren't
        // tried.
        return;
    }
}

unsigned line_length() {
    const unsigned width = terminal_width_of(STDOUT_FILENO);
    // 80 columns give 78; a width of 10 or less is kept, so the unsigned subtraction doesn't wrap.
    return width > NARROW_WIDTH ? width - WIDTH_MARGIN : width;
}

bool show_page_with_suffixes(const man_state& s, const std::string& path, bool is_source,
                             int depth);

// The target of a ".so" page, when the page is one.
std::optional<std::string> redirection_of(const std::string& path) {
    // One byte over the limit is asked for, so that a page longer than 300 bytes shows itself by
    // its size.
    std::size_t size = REDIRECTION_MAX_BYTES + 1;
    const auto text = read_whole_file_decompressed(path.c_str(), &size);
    if (!text || text->size() > REDIRECTION_MAX_BYTES || text->compare(0, 4, ".so ") != 0)
        return std::nullopt;
    std::string_view target = std::string_view(*text).substr(4);
    // A first line of .so man1/ls.1 gives man1/ls.1, without leading blanks or the lines that
    // follow.
    target.remove_prefix(std::min(target.find_first_not_of(" \t"), target.size()));
    return std::string(target.substr(0, target.find('\n')));
}

// Runs the formatter and the pager on the page, which becomes standard input.
void run_pipeline(const man_state& s, const std::string& path, bool is_source) {
    // Frees descriptor 0, which the next open takes as the lowest free one; the commands then
    // inherit the page as their input.
    close(STDIN_FILENO);
    if (open_decompressed(path.c_str(), false) < 0) {
        report_errno("can't open '%s'", path.c_str());
        return;
    }
    std::string command;
    if (is_source) {
        const unsigned length = line_length();
        command = s.tbl + " | " + s.nroff + " -rLL=" + std::to_string(length) +
                  "n -rLT=" + std::to_string(length) + "n 2>&1 | " + s.pager;
    } else {
        command = s.pager;
    }
    // Text still buffered here would otherwise appear after the pager's output.
    std::fflush(stdout);
    // The pipeline's status is not the page's: a page shown is a page found.
    (void)!std::system(command.c_str());
    reap_decompressor_children(false);
}

// True when the page was there and was handled.
bool show_page(const man_state& s, const std::string& path, bool is_source, int depth) {
    if (depth > MAX_DEPTH || access(path.c_str(), R_OK) != 0)
        return false;
    // Comes before the redirection is looked at, so with -w the path printed is that of the .so
    // page itself.
    if (s.options & OPT_PATHS) {
        std::printf("%s\n", path.c_str());
        return true;
    }
    std::string shown = path;
    if (is_source) {
        if (const auto target = redirection_of(path)) {
            // A plain target lies beside the page; one with a slash counts from the directory
            // above: for /usr/man/man1/a.1, b.1 becomes /usr/man/man1/b.1 and man2/b.1 becomes
            // /usr/man/man2/b.1.
            std::string directory = path.substr(0, path.rfind('/'));
            if (target->find('/') != std::string::npos)
                directory = directory.substr(0, directory.rfind('/'));
            shown = directory + "/" + *target;
            if (show_page_with_suffixes(s, shown, true, depth + 1))
                return true;
        }
    }
    run_pipeline(s, shown, is_source);
    return true;
}

bool show_page_with_suffixes(const man_state& s, const std::string& path, bool is_source,
                             int depth) {
    for (const char* suffix : PAGE_SUFFIXES) {
        if (show_page(s, path + suffix, is_source, depth))
            return true;
    }
    return false;
}

// Shows the page of that name from the first section (every section with
// -a) that has it; false when none does.
bool show_named_page(const man_state& s, const char* name) {
    bool found = false;
    for (const std::string& directory : s.directories) {
        std::string_view sections = s.sections;
        while (!sections.empty()) {
            const std::size_t colon = std::min(sections.find(':'), sections.size());
            const std::string section(sections.substr(0, colon));
            sections.remove_prefix(std::min(colon + 1, sections.size()));
            bool shown = false;
            // Formatted pages under cat come first, and a hit there leaves out the source of the
            // same section, with -a too.
            for (const char* kind : {"cat", "man"}) {
                const std::string path =
                    directory + "/" + kind + section + "/" + name + "." + section;
                shown = show_page_with_suffixes(s, path, kind[0] == 'm', 0);
                if (shown)
                    break;
            }
            found |= shown;
            if (shown && !(s.options & OPT_ALL))
                return true;
        }
    }
    return found;
}

} // namespace

int man_entry(int, char** argv) {
    man_state s;
    s.options = parse_options(argv, MAN_OPTIONS);
    // Read before the configuration, so the directories of $MANPATH are searched first.
    if (const char* manpath = std::getenv("MANPATH"))
        add_directories(s, manpath);
    read_configuration(s);
    if (s.directories.empty()) {
        for (const char* directory : DEFAULT_DIRECTORIES)
            s.directories.emplace_back(directory);
    }
    // MANPAGER beats PAGER, and either replaces a pager from the configuration.
    if (const char* pager =
            std::getenv("MANPAGER") ? std::getenv("MANPAGER") : std::getenv("PAGER"))
        s.pager = pager;
    // Comes last because output that isn't a terminal overrides the chosen pager. GROFF_NO_SGR
    // makes groff mark bold by overstriking instead of escape sequences, and col -b takes the
    // overstriking out.
    if (!isatty(STDOUT_FILENO)) {
        setenv("GROFF_NO_SGR", "1", 1);
        s.pager = s.col + " -b -p -x";
    }

    int status = EXIT_SUCCESS;
    for (char** operand = argv + optind; *operand; ++operand) {
        const bool shown = std::strchr(*operand, '/')
                               ? show_page_with_suffixes(s, *operand, true, 0)
                               : show_named_page(s, *operand);
        if (!shown) {
            report_error("no manual entry for '%s'", *operand);
            status = EXIT_FAILURE;
        }
    }
    return status;
}
