// Shell variables, local frames and positional parameters.

#include "shells/ash/variables.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <unordered_map>

#include "shells/ash/errors.h"
#include "shells/ash/eval.h"
#include "shells/ash/parser.h"
#include "shells/common/random.h"

namespace ash {

namespace {

// Keeps shell variables in one hash table, along with the frames that restore local ones, the
// positional parameters and the environment handed to programs. init_variables must run first,
// since it allocates the state that the rest works on. set_variable checks the name and the
// read-only flag, runs the hook of a name with side effects, then stores the text, while
// lookup_variable computes names such as LINENO at the moment they are read. A change that touches
// an exported variable marks the environment stale, and program_environment rebuilds it on its
// next call.
enum hook_kind : std::uint8_t {
    HOOK_NONE,
    HOOK_PATH,
    HOOK_OPTIND,
    // From here on the value is computed when read. Lookups test this as hook >= HOOK_RANDOM, so a
    // kind with a plain stored value belongs above this line.
    HOOK_RANDOM,
    HOOK_LINENO,
    HOOK_EPOCHSECONDS,
    HOOK_EPOCHREALTIME,
};

// A record flagged VAR_UNSET differs from a missing one: it holds flags for a name without a
// value, so that the first assignment finds them.
struct variable {
    std::string value;
    unsigned flags = 0;
    hook_kind hook = HOOK_NONE;
    bool fixed = false; // a built-in record, never removed
};

// The is_transparent tag, together with std::equal_to<>, lets find and count take a string_view
// without building a std::string key.
struct name_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One undo entry: a variable as it was before it became local, or the whole option array. When
// existed is false, value and flags carry nothing to restore.
struct saved_local {
    std::string name; // empty for the option set
    bool existed;
    std::string value;
    unsigned flags;
    bool options[OPTION_COUNT];
};

// The environment of programs, built again only after an exported variable
// changed: every change to the table goes through note_change.
struct environment_cache {
    std::vector<std::string> texts;
    std::vector<char*> pointers;
    bool stale = true;
};

struct variable_state {
    std::unordered_map<std::string, variable, name_hash, std::equal_to<>> table;
    std::vector<std::string> foreign_environment;
    environment_cache environment;
    std::vector<std::vector<saved_local>> frames;
    positional_parameters params;
    random_state random = {};
    bool lineno_assigned = false;
};

constinit variable_state* vs = nullptr;

// Called with a variable's flags before and after it changes.
void note_change(unsigned flags) {
    if (flags & VAR_EXPORT)
        vs->environment.stale = true;
}

void check_name(std::string_view name) {
    std::string s(name);
    if (!is_valid_name(s.c_str()))
        raise_error("%.*s: bad variable name", static_cast<int>(name.size()), name.data());
}

// Passes a new value to the state that depends on it; null means the variable is being unset. For
// RANDOM null leaves the generator alone, and "12x" seeds it with 12.
void run_hook(variable& v, const char* value) {
    switch (v.hook) {
    case HOOK_PATH: path_changed(value); break;
    case HOOK_OPTIND: set_getopts_index_from_text(value); break;
    case HOOK_RANDOM:
        if (value)
            seed_random(vs->random, static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10)));
        break;
    default: break;
    }
}

// Writes a fresh value into the record just before it is read. Once VAR_DYNAMIC is gone, or
// lineno_assigned is set for LINENO, the stored text is left as it is.
void refresh_dynamic(std::string_view name, variable& v) {
    char buffer[64];
    switch (v.hook) {
    case HOOK_RANDOM:
        if (!(v.flags & VAR_DYNAMIC))
            return;
        std::snprintf(buffer, sizeof buffer, "%u", next_random(vs->random));
        break;
    case HOOK_LINENO:
        if (vs->lineno_assigned)
            return;
        std::snprintf(buffer, sizeof buffer, "%d",
                      g.current_line - g.function_line_base + (g.function_line_base ? 1 : 0));
        break;
    case HOOK_EPOCHSECONDS:
    case HOOK_EPOCHREALTIME: {
        if (!(v.flags & VAR_DYNAMIC))
            return;
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        // Cuts nanoseconds to microseconds; %06u then keeps the leading zeros, so 5000 ns prints
        // as .000005.
        constexpr long NS_PER_US = 1000;
        if (v.hook == HOOK_EPOCHSECONDS)
            std::snprintf(buffer, sizeof buffer, "%lu", static_cast<unsigned long>(now.tv_sec));
        else
            std::snprintf(buffer, sizeof buffer, "%lu.%06u", static_cast<unsigned long>(now.tv_sec),
                          static_cast<unsigned>(now.tv_nsec / NS_PER_US));
        break;
    }
    default: return;
    }
    (void)name;
    note_change(v.flags);
    v.value = buffer;
    // The dynamic names start out unset. Without this, lookup_variable would still return null
    // after a value was computed.
    v.flags &= ~VAR_UNSET;
}

void add_builtin(const char* name, const char* value, hook_kind hook, unsigned flags = 0) {
    variable v;
    if (value)
        v.value = value;
    else
        flags |= VAR_UNSET;
    v.flags = flags;
    v.hook = hook;
    v.fixed = true;
    vs->table[name] = std::move(v);
}

} // namespace

void init_variables(char** environment) {
    vs = new variable_state;
    add_builtin("IFS", " \t\n", HOOK_NONE);
    add_builtin("MAIL", nullptr, HOOK_NONE);
    add_builtin("MAILPATH", nullptr, HOOK_NONE);
    add_builtin("PATH", "/sbin:/usr/sbin:/bin:/usr/bin", HOOK_PATH);
    add_builtin("PS1", "\\w \\$ ", HOOK_NONE);
    add_builtin("PS2", "> ", HOOK_NONE);
    add_builtin("PS4", "+ ", HOOK_NONE);
    add_builtin("OPTIND", "1", HOOK_OPTIND);
    add_builtin("LINENO", "", HOOK_LINENO);
    add_builtin("RANDOM", nullptr, HOOK_RANDOM, VAR_DYNAMIC);
    add_builtin("EPOCHSECONDS", nullptr, HOOK_EPOCHSECONDS, VAR_DYNAMIC);
    add_builtin("EPOCHREALTIME", nullptr, HOOK_EPOCHREALTIME, VAR_DYNAMIC);
    add_builtin("HISTFILE", nullptr, HOOK_NONE);
    for (char** e = environment; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq)
            continue;
        std::string name(static_cast<const char*>(*e), eq);
        if (!is_valid_name(name.c_str())) {
            vs->foreign_environment.emplace_back(*e);
            continue;
        }
        auto it = vs->table.find(name);
        if (it == vs->table.end()) {
            vs->table[name] = variable{eq + 1, VAR_EXPORT, HOOK_NONE, false};
        } else {
            it->second.value = eq + 1;
            it->second.flags = (it->second.flags & ~(VAR_UNSET | VAR_DYNAMIC)) | VAR_EXPORT;
            if (it->second.hook == HOOK_PATH)
                path_changed(eq + 1);
        }
    }
    // Whatever the environment gave for these two is dropped, so field splitting and getopts start
    // from known values. An export flag set in the loop stays.
    vs->table["IFS"].value = " \t\n";
    vs->table["OPTIND"].value = "1";
    char number[32];
    std::snprintf(number, sizeof number, "%d", static_cast<int>(getppid()));
    set_variable("PPID", number);
    const char* level = lookup_variable("SHLVL");
    // A missing or non-numeric SHLVL counts as 0 and gives 1; an inherited 3 becomes 4.
    std::snprintf(number, sizeof number, "%ld", (level ? std::strtol(level, nullptr, 10) : 0) + 1);
    set_variable("SHLVL", number, VAR_EXPORT);
    if (!lookup_variable("HOSTNAME")) {
        utsname u;
        if (uname(&u) == 0)
            set_variable("HOSTNAME", u.nodename);
    }
    const char* pwd = lookup_variable("PWD");
    struct stat a, b;
    // An inherited PWD is kept only if it is absolute and has the same device and inode as ".".
    // That accepts a path through symbolic links but not an outdated one.
    if (!(pwd && pwd[0] == '/' && stat(pwd, &a) == 0 && stat(".", &b) == 0 &&
          a.st_dev == b.st_dev && a.st_ino == b.st_ino))
        pwd = nullptr;
    init_directory(pwd);
}

const char* lookup_variable(std::string_view name) {
    auto it = vs->table.find(name);
    if (it == vs->table.end())
        return nullptr;
    variable& v = it->second;
    // Reading can have a side effect: a dynamic RANDOM draws its next number here, overwriting the
    // text that an earlier lookup returned.
    if (v.hook >= HOOK_RANDOM)
        refresh_dynamic(name, v);
    if (v.flags & VAR_UNSET)
        return nullptr;
    return v.value.c_str();
}

void set_variable(std::string_view name, const char* value, unsigned flags) {
    check_name(name);
    if (g.options[OPT_ALLEXPORT])
        flags |= VAR_EXPORT;
    auto it = vs->table.find(name);
    if (it == vs->table.end()) {
        if (!value)
            return;
        note_change(flags);
        vs->table.emplace(std::string(name),
                          variable{value, flags & (VAR_EXPORT | VAR_READONLY), HOOK_NONE, false});
        return;
    }
    variable& v = it->second;
    // Tested before the hook and the store, so a refused PATH does not reach path_changed. This
    // relies on raise_error not returning.
    if ((v.flags & VAR_READONLY) && !(v.flags & VAR_DYNAMIC))
        raise_error("%.*s: is read only", static_cast<int>(name.size()), name.data());
    note_change(v.flags | flags);
    if (!(flags & VAR_NO_HOOK))
        run_hook(v, value);
    if (v.hook == HOOK_LINENO)
        vs->lineno_assigned = value != nullptr;
    if (!value) {
        // An exported, read-only or built-in record stays in the table as VAR_UNSET, so that its
        // flags and hook still apply at the next assignment. Any other is erased.
        if (!(v.flags & (VAR_EXPORT | VAR_READONLY)) && !v.fixed &&
            !(flags & (VAR_EXPORT | VAR_READONLY))) {
            vs->table.erase(it);
            return;
        }
        v.value.clear();
        v.flags = (v.flags & ~VAR_DYNAMIC) | VAR_UNSET | (flags & (VAR_EXPORT | VAR_READONLY));
        return;
    }
    // After RANDOM=42 the text is stored, but run_hook has seeded the generator and VAR_DYNAMIC
    // stays, so the next lookup replaces it with a drawn number. A clock name loses the flag and
    // returns the assigned text from then on.
    v.value = value;
    // An assigned RANDOM or EPOCH variable is seeded, not stored.
    if (!(v.hook == HOOK_RANDOM))
        v.flags &= ~VAR_DYNAMIC;
    v.flags = (v.flags & ~VAR_UNSET) | (flags & (VAR_EXPORT | VAR_READONLY));
}

// The first '=' splits, so "a=b=c" sets a to "b=c". The text must contain one; make_local tests
// for it before calling.
void set_variable_text(std::string_view text, unsigned flags) {
    const std::size_t eq = text.find('=');
    const std::string value(text.substr(eq + 1));
    set_variable(text.substr(0, eq), value.c_str(), flags);
}

// Unlike set_variable with null, this also drops the export flag. A built-in record stays but
// loses VAR_DYNAMIC, so an unset RANDOM that is assigned later just holds its text.
void unset_variable(std::string_view name) {
    check_name(name);
    auto it = vs->table.find(name);
    if (it == vs->table.end())
        return;
    variable& v = it->second;
    if (v.flags & VAR_READONLY)
        raise_error("%.*s: is read only", static_cast<int>(name.size()), name.data());
    note_change(v.flags);
    run_hook(v, nullptr);
    if (v.hook == HOOK_LINENO)
        vs->lineno_assigned = false;
    if (v.fixed) {
        v.value.clear();
        v.flags = VAR_UNSET;
        return;
    }
    vs->table.erase(it);
}

void add_variable_flags(std::string_view name, unsigned flags) {
    check_name(name);
    auto it = vs->table.find(name);
    if (it == vs->table.end()) {
        // An unknown name is recorded as unset, so the flags wait for its first value. The
        // environment is not marked stale because unset variables are left out of it.
        vs->table.emplace(std::string(name), variable{"", flags | VAR_UNSET, HOOK_NONE, false});
        return;
    }
    note_change(it->second.flags | flags);
    it->second.flags |= flags;
}

void remove_variable_flags(std::string_view name, unsigned flags) {
    auto it = vs->table.find(name);
    if (it == vs->table.end())
        return;
    note_change(it->second.flags);
    it->second.flags &= ~flags;
}

char** program_environment() {
    environment_cache& cache = vs->environment;
    if (!cache.stale)
        return cache.pointers.data();
    cache.texts.clear();
    bool changes_when_read = false;
    for (auto& [name, v] : vs->table)
        if ((v.flags & VAR_EXPORT) && !(v.flags & VAR_UNSET)) {
            if (v.hook >= HOOK_RANDOM) {
                // Gives the program a current value. The refresh itself marks the cache stale
                // through note_change, which is why the stale flag is settled at the very end.
                refresh_dynamic(name, v);
                changes_when_read = true;
            }
            std::string& e = cache.texts.emplace_back();
            e.reserve(name.size() + 1 + v.value.size());
            e.append(name).append(1, '=').append(v.value);
        }
    for (const std::string& e : vs->foreign_environment) {
        const std::string_view name(e.data(), e.find('='));
        if (!vs->table.count(name))
            cache.texts.push_back(e);
    }
    cache.pointers.clear();
    // Taken only once texts is complete: growing the vector moves its strings, and a short string
    // may keep its characters inside the object, so earlier pointers would dangle.
    for (std::string& e : cache.texts)
        cache.pointers.push_back(e.data());
    cache.pointers.push_back(nullptr);
    // An exported RANDOM, LINENO or clock gives a new value to every program.
    cache.stale = changes_when_read;
    return cache.pointers.data();
}

// Alternates between runs of quotes and runs of other characters: it's becomes 'it'"'"'s'. An
// empty value gives '' so that a word remains.
void append_single_quoted(std::string& out, std::string_view value) {
    if (value.empty()) {
        out += "''";
        return;
    }
    std::size_t i = 0;
    while (i < value.size()) {
        std::size_t j = i;
        if (value[i] == '\'') {
            while (j < value.size() && value[j] == '\'')
                ++j;
            out += '"';
            out.append(value.substr(i, j - i));
            out += '"';
        } else {
            while (j < value.size() && value[j] != '\'')
                ++j;
            out += '\'';
            out.append(value.substr(i, j - i));
            out += '\'';
        }
        i = j;
    }
}

// Names are collected and sorted first because the hash table has no order. A selected variable
// without a value is printed as its bare name, without '='.
void show_variables(const char* prefix, unsigned on, unsigned off) {
    std::vector<std::string> names;
    for (auto& [name, v] : vs->table)
        if ((v.flags & on) == on && !(v.flags & off))
            names.push_back(name);
    std::sort(names.begin(), names.end());
    std::string line;
    for (const std::string& name : names) {
        const char* value = lookup_variable(name);
        line.clear();
        if (*prefix) {
            line += prefix;
            line += ' ';
        }
        line += name;
        if (value) {
            line += '=';
            append_single_quoted(line, value);
        }
        line += '\n';
        std::fputs(line.c_str(), stdout);
    }
}

void open_local_frame() {
    vs->frames.emplace_back();
}

bool in_local_frame() {
    return !vs->frames.empty();
}

std::size_t local_frame_depth() {
    return vs->frames.size();
}

void close_local_frames_to(std::size_t depth) {
    while (vs->frames.size() > depth)
        close_local_frame();
}

void close_local_frame() {
    // A frame must be open. It leaves the stack before anything is restored, so hooks run below
    // already find the outer frame on top.
    std::vector<saved_local> frame = std::move(vs->frames.back());
    vs->frames.pop_back();
    // Newest entry first: "-" can be saved twice in one frame, and the older option set has to
    // win.
    for (auto it = frame.rbegin(); it != frame.rend(); ++it) {
        if (it->name.empty()) {
            std::memcpy(g.options, it->options, sizeof g.options);
            apply_option_change();
            continue;
        }
        auto found = vs->table.find(it->name);
        note_change(it->flags);
        if (found != vs->table.end())
            note_change(found->second.flags);
        if (!it->existed) {
            if (found != vs->table.end()) {
                if (found->second.fixed) {
                    found->second.value.clear();
                    found->second.flags = VAR_UNSET;
                } else {
                    vs->table.erase(found);
                }
            }
            continue;
        }
        if (found == vs->table.end())
            found = vs->table.emplace(it->name, variable{}).first;
        variable& v = found->second;
        // The record is written directly, so a variable made read-only in the function can still
        // be restored, and flags gained there vanish. The hook comes first because the next
        // statement moves the text away.
        run_hook(v, (it->flags & VAR_UNSET) ? nullptr : it->value.c_str());
        v.value = std::move(it->value);
        v.flags = it->flags;
    }
}

void make_local(std::string_view text, unsigned flags) {
    std::vector<saved_local>& frame = vs->frames.back();
    if (text == "-") {
        saved_local s{};
        std::memcpy(s.options, g.options, sizeof g.options);
        frame.push_back(std::move(s));
        return;
    }
    const std::size_t eq = text.find('=');
    const std::string_view name = text.substr(0, eq);
    check_name(name);
    // A name already local in this frame keeps its first saved state; saving again would record
    // the local value as the outer one.
    for (const saved_local& s : frame)
        if (s.name == name) {
            if (eq != std::string_view::npos)
                set_variable_text(text, flags);
            return;
        }
    saved_local s{};
    s.name = std::string(name);
    auto it = vs->table.find(name);
    s.existed = it != vs->table.end();
    if (s.existed) {
        s.value = it->second.value;
        s.flags = it->second.flags;
    }
    frame.push_back(std::move(s));
    if (eq != std::string_view::npos) {
        set_variable_text(text, flags);
    } else if (it != vs->table.end()) {
        if (it->second.flags & VAR_READONLY)
            raise_error("%.*s: is read only", static_cast<int>(name.size()), name.data());
        note_change(it->second.flags | flags);
        it->second.value.clear();
        // A bare name hides the outer value by reading as unset, but keeps the flags, so an
        // exported variable is exported again once assigned.
        it->second.flags = (it->second.flags | VAR_UNSET | flags) & ~VAR_DYNAMIC;
    } else if (flags) {
        add_variable_flags(name, flags);
    }
}

positional_parameters& positionals() {
    return vs->params;
}

void set_positionals(std::vector<std::string> values) {
    vs->params.values = std::move(values);
    vs->params.optind = 1;
    vs->params.optoff = -1;
}

// Only digits are accepted: "3" gives 3, while null, empty text, other characters and 0 give 1.
// Each call also resets optoff, as set_positionals does.
void set_getopts_index_from_text(const char* text) {
    int index = 1;
    if (text && *text && std::strspn(text, "0123456789") == std::strlen(text))
        index = std::atoi(text);
    vs->params.optind = index == 0 ? 1 : index;
    vs->params.optoff = -1;
}

// Walks option_table from its end, so letters come out in reverse table order; options without a
// letter are left out.
std::string option_letters() {
    std::string out;
    for (int i = OPTION_COUNT - 1; i >= 0; --i)
        if (g.options[i] && option_table[i].letter)
            out += option_table[i].letter;
    return out;
}

random_state& shell_random() {
    return vs->random;
}

} // namespace ash
