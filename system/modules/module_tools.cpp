// insmod, rmmod, modprobe and depmod: load and remove kernel modules, with
// their dependencies and aliases found through the tools' own cache,
// "modules.dep.kv", which depmod (or the first modprobe that needs it) builds
// by scanning the module files themselves.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/decompressor.h"
#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/base/options.h"
#include "lib/files/directory_walk.h"
#include "lib/io/io.h"
#include "lib/io/line_reader.h"
#include "system/modules/module_file.h"

KORVANE_COMMAND("depmod", depmod_entry, sbin, drop,
                "[-n] [VERSION]\n"
                "\n"
                "Scan the modules of /lib/modules/VERSION (the running kernel's without it)\n"
                "and write their aliases and dependencies to modules.dep.kv\n"
                "\n"
                "\t-n\tWrite the cache to standard output\n"
                "\t-a -A -e -F FILE -q -r -u\tAccepted and ignored");

KORVANE_COMMAND("insmod", depmod_entry, sbin, drop,
                "FILE [SYMBOL=VALUE]...\n"
                "\n"
                "Load the kernel module FILE with the given parameters");

KORVANE_COMMAND("modprobe", depmod_entry, sbin, drop,
                "[-qr] MODULE [SYMBOL=VALUE]...\n"
                "\n"
                "Load MODULE (a name or an alias) and what it depends on, with the given\n"
                "parameters and those of /etc/modules/MODULE. Options that contain\n"
                "\"blacklist\" keep a module from being loaded\n"
                "\n"
                "\t-r\tRemove the MODULEs and then what they depend on\n"
                "\t-q\tDo not report modules that could not be removed\n"
                "\t-f -s -v -w -b\tAccepted and ignored");

KORVANE_COMMAND("rmmod", depmod_entry, sbin, drop,
                "[-q] MODULE...\n"
                "\n"
                "Remove kernel modules\n"
                "\n"
                "\t-q\tDo not report modules that could not be removed");

namespace {

constexpr const char* LOADER_OPTIONS = "^qrfsvwb\0-1";
constexpr const char* DEPMOD_OPTIONS = "naAeF:qru";
enum : std::uint32_t {
    OPT_QUIET = option_bit(LOADER_OPTIONS, 'q'),
    OPT_REMOVE = option_bit(LOADER_OPTIONS, 'r'),
    OPT_STDOUT = option_bit(DEPMOD_OPTIONS, 'n'),
};

constexpr const char* MODULES_ROOT = "/lib/modules";
constexpr const char* CACHE_FILE = "modules.dep.kv";
constexpr const char* CACHE_FILE_NEW = "modules.dep.kv.new";
constexpr const char* LOADED_MODULES = "/proc/modules";
constexpr const char* MODULE_OPTIONS_DIRECTORY = "/etc/modules/";
constexpr std::size_t MODULE_IMAGE_LIMIT = 64 * 1024 * 1024;
constexpr int CACHE_POLL_TRIES = 100;
constexpr useconds_t CACHE_POLL_MICROSECONDS = 50 * 1000;
constexpr int LOADED_READ_TRIES = 5;
constexpr useconds_t LOADED_RETRY_MICROSECONDS = 20 * 1000;
constexpr unsigned DELETE_FLAGS = O_NONBLOCK | O_EXCL;

struct module_record {
    std::string path;
    std::string name;
    // Blank-separated alias patterns and "symbol:" names; none until scanned.
    std::optional<std::string> aliases;
    std::string dependencies;
    bool unreadable = false;
};

struct module_tools_state {
    char applet;
    std::uint32_t options = 0;
    std::vector<module_record> records;
    // The first record of each module name.
    std::unordered_map<std::string, std::size_t> by_name;
    bool cache_loaded = false;
    bool cache_written = false;
    // Names being processed, so that a cycle of dependencies ends.
    std::unordered_set<std::string> in_progress;
    // The decoder's, kept from one module file to the next.
    unpack_buffers buffers;
};

const char* module_error_text(int error) {
    switch (error) {
    case ENOENT: return "unknown symbol in module or invalid parameter";
    case ESRCH: return "module has wrong symbol version";
    case ENOEXEC: return "invalid module format";
    case EINVAL: return "invalid parameter";
    default: return std::strerror(error);
    }
}

void add_record(module_tools_state& state, std::string path) {
    module_record record;
    record.name = module_name_of(path, MODULE_NAME_MAX);
    record.path = std::move(path);
    state.by_name.emplace(record.name, state.records.size());
    state.records.push_back(std::move(record));
}

// ---- Scanning module files. ---------------------------------------------

void scan_module_image(module_record& record, unpack_buffers& buffers) {
    std::size_t limit = MODULE_IMAGE_LIMIT;
    errno = 0;
    const auto image = read_whole_file_decompressed(record.path.c_str(), &limit, &buffers);
    record.aliases.emplace();
    record.dependencies.clear();
    if (!image) {
        record.unreadable = true;
        return;
    }
    // One pass for each key; each word is kept once.
    std::string words;
    std::unordered_set<std::string> seen;
    const std::string_view view(*image);
    for (const auto& [key, symbols] : {std::pair{std::string_view("alias="), false},
                                       std::pair{std::string_view("__ksymtab_"), true}}) {
        for (std::size_t at = find_in_image(view, key, 0); at != std::string_view::npos;
             at = find_in_image(view, key, at)) {
            at += key.size();
            std::string_view word = view.substr(at);
            word = word.substr(0, word.find('\0'));
            if (symbols && (word == "gpl" || word == "strings"))
                continue;
            std::string entry = symbols ? "symbol:" + std::string(word) : std::string(word);
            if (!seen.insert(entry).second)
                continue;
            words += entry;
            words += ' ';
        }
    }
    if (!words.empty())
        words.pop_back();
    record.aliases = dashes_to_underscores(words);
    const std::size_t at = find_in_image(view, "depends=", 0);
    if (at != std::string_view::npos) {
        std::string_view value = view.substr(at + std::strlen("depends="));
        value = value.substr(0, value.find('\0'));
        std::string list(value);
        for (char& c : list) {
            if (c == ',')
                c = ' ';
            else if (c == '-')
                c = '_';
        }
        record.dependencies = std::move(list);
    }
}

// ---- The cache. ---------------------------------------------------------

// Loads the records of modules.dep.kv; false when there is none.
bool read_module_cache(module_tools_state& state) {
    const unique_fd file(open(CACHE_FILE, O_RDONLY | O_CLOEXEC));
    if (!file)
        return false;
    state.cache_loaded = true;
    state.records.clear();
    state.by_name.clear();
    line_reader lines(file.get(), CACHE_FILE);
    while (const auto line = lines.next()) {
        if (line->empty())
            continue;
        const std::size_t blank = line->find(' ');
        add_record(state, std::string(line->substr(0, blank)));
        module_record& record = state.records.back();
        record.aliases.emplace(blank == std::string_view::npos ? std::string_view()
                                                               : line->substr(blank + 1));
        if (const auto dependencies = lines.next())
            record.dependencies.assign(*dependencies);
        if (record.dependencies.empty())
            continue;
        if (const auto end = lines.next(); end && !end->empty())
            fatal_error("error in %s at '%.*s'", CACHE_FILE, static_cast<int>(end->size()),
                        end->data());
    }
    return true;
}

std::string cache_text(const module_tools_state& state) {
    std::string text;
    for (const module_record& record : state.records) {
        const std::string& aliases = record.aliases ? *record.aliases : std::string();
        text += record.path;
        if (!aliases.empty()) {
            text += ' ';
            text += aliases;
        }
        text += '\n';
        text += record.dependencies;
        text += record.dependencies.empty() ? "\n" : "\n\n";
    }
    return text;
}

// Where the cache goes: none, standard output, or modules.dep.kv.new, which
// elects one writer among modprobes that race to build it. True when the
// search must start again because another process finished the cache.
bool open_cache_destination(module_tools_state& state, unique_fd& destination, bool& to_stdout) {
    if (state.cache_loaded)
        return false;
    if (state.applet == 'd' && (state.options & OPT_STDOUT)) {
        to_stdout = true;
        return false;
    }
    destination.reset(
        open(CACHE_FILE_NEW, O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_CLOEXEC, 0644));
    if (destination || errno != EEXIST)
        return false;
    for (int tries = 0; tries < CACHE_POLL_TRIES; ++tries) {
        usleep(CACHE_POLL_MICROSECONDS);
        if (read_module_cache(state))
            return true;
    }
    report_error("deleting stale %s", CACHE_FILE_NEW);
    destination = open_path_mode_or_warn(CACHE_FILE_NEW, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    return false;
}

void write_module_cache(module_tools_state& state, unique_fd destination, bool to_stdout) {
    const std::string text = cache_text(state);
    if (to_stdout) {
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
            std::fflush(stdout) != 0)
            report_errno("can't create '%s'", CACHE_FILE);
        else
            state.cache_written = true;
        return;
    }
    const bool written = write_all(destination.get(), text.data(), text.size()) ==
                             static_cast<ssize_t>(text.size()) &&
                         destination.close() && rename(CACHE_FILE_NEW, CACHE_FILE) == 0;
    if (!written) {
        report_errno("can't create '%s'", CACHE_FILE);
        unlink(CACHE_FILE_NEW);
        return;
    }
    state.cache_written = true;
}

bool aliases_match(const std::string& aliases, const char* name) {
    std::string word;
    for (std::size_t at = 0; at < aliases.size();) {
        const std::size_t end = std::min(aliases.find(' ', at), aliases.size());
        word.assign(aliases, at, end - at);
        if (!word.empty() && fnmatch(word.c_str(), name, 0) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

// The records for a module name or alias, in array order.
std::vector<std::size_t> find_modules(module_tools_state& state, const std::string& name) {
    for (;;) {
        if (const auto found = state.by_name.find(name); found != state.by_name.end()) {
            module_record& record = state.records[found->second];
            if (!record.aliases)
                scan_module_image(record, state.buffers);
            return {found->second};
        }
        unique_fd destination;
        bool to_stdout = false;
        if (open_cache_destination(state, destination, to_stdout))
            continue;
        std::vector<std::size_t> matched;
        for (std::size_t i = 0; i < state.records.size(); ++i) {
            module_record& record = state.records[i];
            if (!record.aliases)
                scan_module_image(record, state.buffers);
            if (aliases_match(*record.aliases, name.c_str()))
                matched.push_back(i);
        }
        if (destination || to_stdout)
            write_module_cache(state, std::move(destination), to_stdout);
        return matched;
    }
}

// ---- Loading and removing. ----------------------------------------------

int load_module(const char* path, const std::string& options) {
    const unique_fd file(open(path, O_RDONLY | O_CLOEXEC));
    if (file && syscall(SYS_finit_module, file.get(), options.c_str(), 0) == 0)
        return 0;
    const auto image = read_whole_file_decompressed(path, nullptr);
    if (!image)
        return 1;
    return syscall(SYS_init_module, image->data(), image->size(), options.c_str()) == 0 ? 0 : 1;
}

int remove_module(const module_tools_state& state, const char* text) {
    const std::string name = module_name_of(text, MODULE_NAME_MAX);
    const int result = static_cast<int>(syscall(SYS_delete_module, name.c_str(), DELETE_FLAGS));
    if (result != 0 && !(state.options & OPT_QUIET))
        report_errno("remove '%s'", name.c_str());
    return result;
}

// Whether /proc/modules lists the module as live; one that is still coming
// or going is looked at again a few times.
bool module_is_live(const std::string& name) {
    for (int read = 1; read <= LOADED_READ_TRIES; ++read) {
        const auto text = read_file_alloc(LOADED_MODULES);
        if (!text)
            return false;
        bool listed = false;
        for (std::size_t at = 0; at < text->size();) {
            const std::size_t end = std::min(text->find('\n', at), text->size());
            const std::string_view line(text->data() + at, end - at);
            if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ' ') {
                if (line.find(" Live") != std::string_view::npos)
                    return true;
                listed = true;
            }
            at = end + 1;
        }
        if (!listed)
            return false;
        if (read < LOADED_READ_TRIES)
            usleep(LOADED_RETRY_MICROSECONDS);
    }
    return false;
}

// The caller's options (a text of blank-led words) and /etc/modules/NAME.
std::string load_options(const std::string& name, const std::string& given) {
    std::string options = given.empty() ? std::string() : given.substr(1);
    const std::string path = MODULE_OPTIONS_DIRECTORY + name;
    if (auto extra = read_file_alloc(path.c_str())) {
        for (char& c : *extra) {
            if (c == '\n')
                c = ' ';
        }
        if (!options.empty())
            options += ' ';
        options += *extra;
    }
    return options;
}

bool is_blacklisted(const std::string& options) {
    return options.find("blacklist") != std::string::npos;
}

// The walk without a cache, which loads the module the moment it is found.
struct module_walk {
    module_tools_state& state;
    const std::string& name;
    const std::string& options;
    bool loading;
};

int walk_module_file(const char* path, const struct stat&, void* user_data, int) {
    auto& walk = *static_cast<module_walk*>(user_data);
    const char* slash = std::strrchr(path, '/');
    if (!std::strstr(slash ? slash + 1 : path, ".ko"))
        return 1;
    add_record(walk.state, std::string(path[0] == '.' && path[1] == '/' ? path + 2 : path));
    module_record& record = walk.state.records.back();
    if (record.name != walk.name)
        return 1;
    scan_module_image(record, walk.state.buffers);
    if (walk.loading && !record.unreadable && !is_blacklisted(walk.options) &&
        load_module(record.path.c_str(), walk.options) == 0)
        std::exit(EXIT_SUCCESS);
    return 1;
}

int process_module(module_tools_state& state, std::string name, const std::string& given,
                   bool named);

// Removes the listed modules; false at the first that stays. A dependency
// that stays is still in use (or was never loaded): no failure, and not
// reported.
bool remove_listed(module_tools_state& state, const std::vector<std::size_t>& listed, bool named) {
    const std::uint32_t options = state.options;
    if (!named)
        state.options |= OPT_QUIET;
    bool removed = true;
    for (const std::size_t index : listed) {
        if (remove_module(state, state.records[index].name.c_str()) != 0) {
            removed = false;
            break;
        }
    }
    state.options = options;
    return removed;
}

void process_dependencies(module_tools_state& state, std::size_t index) {
    const std::string dependencies = state.records[index].dependencies;
    for (std::size_t at = 0; at < dependencies.size();) {
        const std::size_t end = std::min(dependencies.find(' ', at), dependencies.size());
        if (end > at)
            process_module(state, dependencies.substr(at, end - at), std::string(), false);
        at = end + 1;
    }
}

int load_listed(module_tools_state& state, const std::vector<std::size_t>& listed,
                const std::string& options) {
    int result = 0;
    for (const std::size_t index : listed) {
        process_dependencies(state, index);
        if (is_blacklisted(options))
            continue;
        const module_record& record = state.records[index];
        if (record.unreadable) {
            result = 1;
        } else if (load_module(record.path.c_str(), options) != 0) {
            // A module that is loaded already is what was asked for, by
            // name or by alias.
            if (errno == EEXIST)
                continue;
            report_error("'%s': %s", record.path.c_str(), module_error_text(errno));
            result = 1;
        }
    }
    return result;
}

// Loads (or with -r removes) a module by name or alias with its
// dependencies. named: an operand, whose failure counts; a dependency that
// stays because it is in use is none.
int process_module(module_tools_state& state, std::string name, const std::string& given,
                   bool named) {
    name = dashes_to_underscores(name);
    if (!state.in_progress.insert(name).second)
        return 0;
    struct leave_guard {
        module_tools_state& state;
        const std::string& name;
        ~leave_guard() { state.in_progress.erase(name); }
    } leave{state, name};

    const bool removing = state.options & OPT_REMOVE;
    const bool loading = state.applet == 'm' && !removing;
    if (loading && module_is_live(name))
        return 0;
    const std::string options = loading ? load_options(name, given) : std::string();
    if (state.records.empty()) {
        module_walk walk{state, name, options, loading};
        walk_directory_tree(".", WALK_RECURSE, walk_module_file, nullptr, &walk, 0);
    }
    const std::vector<std::size_t> listed = find_modules(state, name);
    if (listed.empty()) {
        if (state.applet == 'd' || (removing && !named))
            return 0;
        if (!(removing && (state.options & OPT_QUIET)))
            report_error("module '%s' not found", name.c_str());
        return 1;
    }
    if (removing) {
        if (!remove_listed(state, listed, named))
            return named ? 1 : 0;
        for (const std::size_t index : listed)
            process_dependencies(state, index);
        return 0;
    }
    return loading ? load_listed(state, listed, options) : 0;
}

// " \"WORD\"" for every operand after the first.
std::string quoted_parameters(char** operands) {
    std::string options;
    for (char** operand = operands; *operand; ++operand) {
        options += " \"";
        options += *operand;
        options += '"';
    }
    return options;
}

std::string kernel_release() {
    utsname system{};
    uname(&system);
    return system.release;
}

int depmod_main(module_tools_state& state, char** argv) {
    chdir_or_die(MODULES_ROOT);
    const char* ignored = nullptr;
    state.options = parse_options(argv, DEPMOD_OPTIONS, &ignored);
    char** operands = argv + optind;
    const std::string release = operands[0] ? operands[0] : kernel_release();
    chdir_or_die(release.c_str());
    process_module(state, "/", std::string(), false);
    return state.cache_written ? EXIT_SUCCESS : EXIT_FAILURE;
}

int insmod_main(char** operands) {
    const char* path = operands[0];
    const std::string options = quoted_parameters(operands + 1);
    const auto image = read_whole_file_decompressed(path, nullptr);
    if (!image)
        fatal_errno("can't read '%s'", path);
    const char* parameters = options.empty() ? "" : options.c_str() + 1;
    if (syscall(SYS_init_module, image->data(), image->size(), parameters) != 0)
        fatal_error("can't insert '%s': %s", path, module_error_text(errno));
    return EXIT_SUCCESS;
}

} // namespace

int depmod_entry(int, char** argv) {
    module_tools_state state;
    state.applet = current_applet_name[0];
    if (state.applet == 'd')
        return depmod_main(state, argv);
    if (state.applet == 'm') {
        chdir_or_die(MODULES_ROOT);
        chdir_or_die(kernel_release().c_str());
    }
    state.options = parse_options(argv, LOADER_OPTIONS);
    char** operands = argv + optind;
    if (state.applet == 'i')
        return insmod_main(operands);
    int result = 0;
    if (state.applet == 'r') {
        for (char** operand = operands; *operand; ++operand)
            result |= remove_module(state, *operand) != 0;
        return result;
    }
    read_module_cache(state);
    if (state.options & OPT_REMOVE) {
        for (char** operand = operands; *operand; ++operand)
            result |= process_module(state, *operand, std::string(), true);
        return result;
    }
    return process_module(state, operands[0], quoted_parameters(operands + 1), true);
}
