// Word expansion.

#include "shells/ash/expand.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/accounts/accounts.h"
#include "shells/ash/errors.h"
#include "shells/ash/eval.h"
#include "shells/ash/jobs.h"
#include "shells/ash/variables.h"
#include "shells/common/arithmetic.h"
#include "shells/common/glob_pattern.h"

namespace ash {

int substitution_status = 0;

namespace {

constexpr std::size_t READ_BLOCK = 4096;
constexpr char ESC = static_cast<char>(CTL_ESCAPE);
constexpr char QMARK = static_cast<char>(CTL_QUOTE_MARK);

struct ifs_region {
    std::size_t start;
    std::size_t end;
    bool nul_only;
};

bool is_glob_special(char c) {
    return c == '*' || c == '?' || c == '[' || c == ']' || c == '\\' || c == '!' || c == '-' ||
           c == '^' || c == '~' || c == '=' || c == ':';
}

// The working text: a byte after ESC is literal; QMARK is a zero-width sign
// that a quoted stretch was here (the field exists even when empty).
// The operand of ${name<op>word}: its encoded text and the command
// substitutions it holds.
struct operand_text {
    const char* begin;
    const char* end;
    const substitution* substitutions;
};

struct parameter_reference;

struct expander {
    unsigned flags;
    const substitution* next_substitution;
    std::string buf;
    std::vector<ifs_region> regions;
    // Inside the operand of an unquoted ${x-word}: its unquoted literal text
    // is part of the expansion's result and is split too.
    bool split_literals = false;

    bool splitting() const { return flags & EXP_FULL; }

    // A literal byte that field splitting must see: it joins the region that
    // ends where it goes, or starts one.
    void put_split_literal(char c) {
        const std::size_t at = buf.size();
        buf += c;
        if (!regions.empty() && regions.back().end == at && !regions.back().nul_only)
            regions.back().end = at + 1;
        else
            regions.push_back({at, at + 1, false});
    }

    void put_value(std::string_view value, bool quoted) {
        const std::size_t start = buf.size();
        bool plain = true;
        for (char c : value)
            if (c == 0 || is_ctl(static_cast<unsigned char>(c)) || (quoted && is_glob_special(c))) {
                plain = false;
                break;
            }
        if (plain)
            buf.append(value);
        else
            for (char c : value) {
                if (c == 0)
                    continue;
                if (is_ctl(static_cast<unsigned char>(c)) || (quoted && is_glob_special(c)))
                    buf += ESC;
                buf += c;
            }
        if (!quoted && splitting() && buf.size() > start)
            regions.push_back({start, buf.size(), false});
    }

    // The positional parameters joined by NULs, which split like white space
    // whatever IFS holds (put_value would drop them); quoted, for "$@", each
    // stays a field of its own even when empty.
    void put_positionals_apart(bool quoted) {
        const std::size_t start = buf.size();
        const auto& values = positionals().values;
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i)
                buf += '\0';
            for (char c : values[i]) {
                if (c == 0)
                    continue;
                if (is_ctl(static_cast<unsigned char>(c)) || (quoted && is_glob_special(c)))
                    buf += ESC;
                buf += c;
            }
        }
        if (quoted || buf.size() > start)
            regions.push_back({start, buf.size(), quoted});
    }

    // Expands [p, end) into buf.
    void walk(const char* p, const char* end, bool dq, bool word_start);
    const char* parameter(const char* p, bool dq);
    const char* assign_or_report(const parameter_reference& ref, bool dq, std::string& scratch);
    std::string value_text(const parameter_reference& ref, const char* value);
    void expand_in_place(const operand_text& operand, bool dq);
    std::string apply_operator(unsigned type, std::string text, const operand_text& operand,
                               bool dq);
    const char* arithmetic(const char* p, bool dq);
    void command_substitution(bool dq);
    const char* tilde(const char* p, const char* end);
};

const char* find_operand_end(const char* p, const substitution** subs) {
    int depth = 0;
    int arith = 0;
    for (;; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (!c)
            return p;
        if (c == CTL_ESCAPE) {
            if (p[1])
                ++p;
            continue;
        }
        if (c == CTL_BACKQUOTE) {
            if (subs && *subs)
                *subs = (*subs)->next;
            continue;
        }
        if (c == CTL_ARITH) {
            ++arith;
            continue;
        }
        if (c == CTL_END_ARITH) {
            --arith;
            continue;
        }
        if (c == CTL_VAR) {
            const unsigned type = static_cast<unsigned char>(p[1]) & VSTYPE;
            p += 2;
            while (*p && *p != '=')
                ++p;
            if (type != VSNORMAL && type != VSLENGTH)
                ++depth;
            continue;
        }
        if (c == CTL_END_VAR) {
            if (depth == 0)
                return p;
            --depth;
        }
    }
}

std::string remove_marks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Plain stretches are copied whole.
        std::size_t end = i;
        while (end < text.size() && text[end] != ESC && text[end] != QMARK)
            ++end;
        out.append(text, i, end - i);
        if (end == text.size())
            break;
        if (text[end] == ESC && end + 1 < text.size())
            out += text[end + 1];
        i = end + (text[end] == ESC ? 2 : 1);
    }
    return out;
}

// The text as a pattern for fnmatch: escaped characters behind backslashes.
std::string pattern_of(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ESC) {
            if (i + 1 < text.size()) {
                const char e = text[++i];
                if (e == '*' || e == '?' || e == '[' || e == ']' || e == '\\' || e == '!' ||
                    e == '-' || e == '^')
                    out += '\\';
                out += e;
            }
            continue;
        }
        if (c == QMARK)
            continue;
        out += c;
    }
    return out;
}

const char* lookup_for_arith(void*, const char* name) {
    return lookup_variable(name);
}
void assign_for_arith(void*, const char* name, const char* value) {
    set_variable(name, value);
}

std::int64_t arith_value(const std::string& text) {
    arith_context context{nullptr, lookup_for_arith, assign_for_arith, nullptr, nullptr};
    const std::int64_t v = evaluate_arithmetic(context, text.c_str());
    if (context.error)
        raise_error("%s", context.error);
    return v;
}

std::string positional_joined(char separator, bool has_separator) {
    std::string out;
    const auto& values = positionals().values;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i && has_separator)
            out += separator;
        out += values[i];
    }
    return out;
}

const char* special_value(char name, std::string& scratch) {
    switch (name) {
    case '#': scratch = std::to_string(positionals().values.size()); return scratch.c_str();
    case '?': scratch = std::to_string(g.exit_status); return scratch.c_str();
    case '$': scratch = std::to_string(g.rootpid); return scratch.c_str();
    case '!': {
        const pid_t pid = last_background_pid();
        if (pid < 0)
            return nullptr;
        scratch = std::to_string(pid);
        return scratch.c_str();
    }
    case '-': scratch = option_letters(); return scratch.c_str();
    default: return nullptr;
    }
}

// The value of a valid parameter name, or NULL when it is unset; "" for $@ and
// $* with positional parameters. A value that may change while the operand
// is expanded is copied into scratch.
const char* parameter_value(const std::string& name, std::string& scratch) {
    if (name == "@" || name == "*")
        return positionals().values.empty() ? nullptr : "";
    if (name.size() == 1 && std::strchr("#?$!-", name[0]))
        return special_value(name[0], scratch);
    if (name[0] >= '0' && name[0] <= '9') {
        const unsigned long index = name.size() == 1 ? static_cast<unsigned long>(name[0] - '0')
                                                     : std::strtoul(name.c_str(), nullptr, 10);
        if (index == 0)
            return g.shell_name;
        if (index <= positionals().values.size())
            return positionals().values[index - 1].c_str();
        return nullptr;
    }
    const char* value = lookup_variable(name);
    if (!value)
        return nullptr;
    scratch = value;
    return scratch.c_str();
}

// The '/' between the pattern and the replacement of ${x/pattern/text} in
// [operand, end), found before expansion; end when there is none.
const char* find_replacement_slash(const char* operand, const char* end) {
    const char* slash = operand;
    bool quoted = false;
    int depth = 0;
    for (; slash < end; ++slash) {
        const auto c = static_cast<unsigned char>(*slash);
        if (c == CTL_ESCAPE) {
            ++slash;
            continue;
        }
        if (c == CTL_QUOTE_MARK)
            quoted = !quoted;
        else if (c == CTL_VAR) {
            const unsigned t = static_cast<unsigned char>(slash[1]) & VSTYPE;
            if (t != VSNORMAL && t != VSLENGTH)
                ++depth;
            slash += 2;
            while (*slash != '=')
                ++slash;
        } else if (c == CTL_END_VAR)
            --depth;
        else if (c == '/' && !quoted && depth == 0)
            break;
    }
    return slash;
}

// ${x:offset:count} of text, with spec the expanded "offset:count".
std::string substring_of(const std::string& text, const std::string& spec) {
    const std::size_t colon_at = spec.find(':');
    const std::int64_t length = static_cast<std::int64_t>(text.size());
    std::int64_t offset = arith_value(spec.substr(0, colon_at));
    if (offset < 0)
        offset += length;
    if (offset < 0)
        offset = 0;
    std::int64_t count = length;
    if (colon_at != std::string::npos) {
        count = arith_value(spec.substr(colon_at + 1));
        if (count < 0)
            count = length - offset + count;
    }
    if (offset >= length || count <= 0)
        return {};
    return text.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(count));
}

// The text a pattern without special characters matches (a backslash
// quotes the byte after it); nullopt for any other pattern.
std::optional<std::string> literal_of(const std::string& pattern) {
    std::string text;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '*' || c == '?' || c == '[')
            return std::nullopt;
        if (c == '\\') {
            if (++i == pattern.size())
                return std::nullopt;
            c = pattern[i];
        }
        text += c;
    }
    return text;
}

// Trims a prefix or suffix matched by pattern.
std::string trim(const std::string& value, const std::string& pattern, unsigned type) {
    const std::size_t n = value.size();
    // A literal matches one prefix or suffix only: no match need be tried.
    if (const auto literal = literal_of(pattern)) {
        const std::size_t k = literal->size();
        if (k > n)
            return value;
        if (type == VSTRIMLEFT || type == VSTRIMLEFTMAX)
            return value.compare(0, k, *literal) == 0 ? value.substr(k) : value;
        if (type == VSTRIMRIGHT || type == VSTRIMRIGHTMAX)
            return value.compare(n - k, k, *literal) == 0 ? value.substr(0, n - k) : value;
    }
    switch (type) {
    case VSTRIMLEFT:
        for (std::size_t i = 0; i <= n; ++i)
            if (pattern_matches(pattern, value.substr(0, i)))
                return value.substr(i);
        break;
    case VSTRIMLEFTMAX:
        for (std::size_t i = n + 1; i-- > 0;)
            if (pattern_matches(pattern, value.substr(0, i)))
                return value.substr(i);
        break;
    case VSTRIMRIGHT:
        for (std::size_t i = n + 1; i-- > 0;)
            if (pattern_matches(pattern, value.substr(i)))
                return value.substr(0, i);
        break;
    case VSTRIMRIGHTMAX:
        for (std::size_t i = 0; i <= n; ++i)
            if (pattern_matches(pattern, value.substr(i)))
                return value.substr(0, i);
        break;
    default: break;
    }
    return value;
}

std::string replace(const std::string& value, const std::string& pattern,
                    const std::string& replacement, bool all) {
    if (pattern.empty())
        return value;
    std::string out;
    std::size_t i = 0;
    const std::size_t n = value.size();
    while (i < n) {
        std::size_t match = std::string::npos;
        for (std::size_t len = n - i + 1; len-- > 0;)
            if (pattern_matches(pattern, value.substr(i, len))) {
                match = len;
                break;
            }
        if (match == std::string::npos || (match == 0)) {
            if (pattern[0] == '*' && match == std::string::npos) {
                out.append(value, i, std::string::npos);
                return out;
            }
            if (match == 0) {
                // An empty match replaces nothing; move on.
                out += value[i++];
                continue;
            }
            out += value[i++];
            continue;
        }
        out += replacement;
        i += match;
        if (!all) {
            out.append(value, i, std::string::npos);
            return out;
        }
    }
    return out;
}

// The operand expanded on its own, with the extra expansion flags.
expander expand_operand(const operand_text& operand, unsigned extra, bool dq) {
    expander inner{extra, operand.substitutions, {}, {}};
    inner.walk(operand.begin, operand.end, dq, false);
    return inner;
}

// A pattern operand: the double quotes around the whole substitution do not
// quote it, only quotes inside the braces do; it begins with a tilde point.
std::string expand_pattern(const operand_text& operand, const char* end, expander& pat) {
    pat.walk(operand.begin, end, false, true);
    return pattern_of(pat.buf);
}

// A ${...} or $name as the parser encoded it: subtype byte, name, '=',
// operand, CTL_END_VAR.
struct parameter_reference {
    unsigned type;
    bool colon;
    std::string name;
    operand_text operand;
    const char* after; // the text after the reference
    bool all_params() const { return name == "@" || name == "*"; }
};

parameter_reference read_reference(const char* p, const substitution*& next_substitution) {
    parameter_reference ref{};
    const unsigned char subtype = static_cast<unsigned char>(*p++);
    ref.type = subtype & VSTYPE;
    ref.colon = subtype & VAR_COLON;
    const char* name_start = p;
    while (*p != '=')
        ++p;
    ref.name.assign(name_start, p);
    ++p; // '='
    const bool has_operand = ref.type != VSNORMAL && ref.type != VSLENGTH;
    const substitution* operand_subs = next_substitution;
    const char* operand_end = has_operand ? find_operand_end(p, &next_substitution) : p;
    ref.operand = {p, operand_end, operand_subs};
    ref.after = has_operand && *operand_end ? operand_end + 1 : operand_end;
    return ref;
}

void check_reference(const parameter_reference& ref) {
    const std::string& name = ref.name;
    if (ref.type == VSBAD || name.empty() ||
        !(is_valid_name(name.c_str()) || std::all_of(name.begin(), name.end(), ::isdigit) ||
          (name.size() == 1 && std::strchr("@*#?$!-", name[0]))))
        raise_error("syntax error: bad substitution");
}

// Whether the parameter counts as set: with ':' a null value does not.
bool reference_is_set(const parameter_reference& ref, const char* value) {
    if (ref.all_params()) {
        const auto& values = positionals().values;
        return !values.empty() && !(ref.colon && values.size() == 1 && values[0].empty());
    }
    return value && !(ref.colon && !*value);
}

bool is_default_operator(unsigned type) {
    return type == VSMINUS || type == VSPLUS || type == VSASSIGN || type == VSQUESTION;
}

} // namespace

// ${x=word} and ${x?word} of an unset parameter: assigns the word, or reports.
const char* expander::assign_or_report(const parameter_reference& ref, bool dq,
                                       std::string& scratch) {
    std::string text = remove_marks(expand_operand(ref.operand, 0, dq).buf);
    const int length = static_cast<int>(ref.name.size());
    if (ref.type == VSQUESTION) {
        if (text.empty())
            text = std::string("parameter not set") + (ref.colon ? " or null" : "");
        raise_error("%.*s: %s", length, ref.name.c_str(), text.c_str());
    }
    if (!is_valid_name(ref.name.c_str()))
        raise_error("%.*s: bad variable name", length, ref.name.c_str());
    set_variable(ref.name, text.c_str());
    scratch = std::move(text);
    return scratch.c_str();
}

// The value's text for the trimming, replacing and substring operators: $@
// and $* joined by the first character of IFS.
std::string expander::value_text(const parameter_reference& ref, const char* value) {
    if (!ref.all_params())
        return value ? value : "";
    const char* ifs = lookup_variable("IFS");
    return positional_joined(ifs ? ifs[0] : ' ', !ifs || *ifs);
}

const char* expander::parameter(const char* p, bool dq) {
    const parameter_reference ref = read_reference(p, next_substitution);
    check_reference(ref);
    std::string scratch;
    const char* value = parameter_value(ref.name, scratch);
    bool set = reference_is_set(ref, value);
    const unsigned type = ref.type;
    if ((type == VSMINUS && !set) || (type == VSPLUS && set)) {
        expand_in_place(ref.operand, dq);
        return ref.after;
    }
    if (type == VSPLUS)
        return ref.after;
    if ((type == VSASSIGN || type == VSQUESTION) && !set) {
        value = assign_or_report(ref, dq, scratch);
        set = true;
    }
    if (!set && g.options[OPT_NOUNSET] && !ref.all_params() && !is_default_operator(type))
        raise_error("%.*s: parameter not set", static_cast<int>(ref.name.size()), ref.name.c_str());
    if (type == VSLENGTH) {
        const std::size_t length = ref.all_params() ? positionals().values.size()
                                   : value          ? std::strlen(value)
                                                    : 0;
        put_value(std::to_string(length), dq);
    } else if (ref.all_params() && splitting() && (!dq || (ref.name == "@" && type == VSNORMAL))) {
        put_positionals_apart(dq);
    } else {
        put_value(apply_operator(type, value_text(ref, value), ref.operand, dq), dq);
    }
    return ref.after;
}

namespace {

// The value's text after the trimming, replacing or substring operator.
std::string expander::apply_operator(unsigned type, std::string text, const operand_text& operand,
                                     bool dq) {
    switch (type) {
    case VSTRIMLEFT:
    case VSTRIMLEFTMAX:
    case VSTRIMRIGHT:
    case VSTRIMRIGHTMAX: {
        expander pat{EXP_PATTERN | EXP_TILDE, operand.substitutions, {}, {}};
        text = trim(text, expand_pattern(operand, operand.end, pat), type);
        break;
    }
    case VSREPLACE:
    case VSREPLACEALL: {
        const char* slash = find_replacement_slash(operand.begin, operand.end);
        expander pat{EXP_PATTERN | EXP_TILDE, operand.substitutions, {}, {}};
        const std::string pattern = expand_pattern(operand, slash, pat);
        std::string replacement;
        if (slash < operand.end) {
            expander rep{0, pat.next_substitution, {}, {}};
            rep.walk(slash + 1, operand.end, dq, false);
            replacement = remove_marks(rep.buf);
        }
        text = replace(text, pattern, replacement, type == VSREPLACEALL);
        break;
    }
    case VSSUBSTR: {
        text = substring_of(text, remove_marks(expand_operand(operand, 0, dq).buf));
        break;
    }
    default: break;
    }
    return text;
}

// The operand of ${x-word} or ${x+word} expanded into the word being built:
// its unquoted parts still split.
void expander::expand_in_place(const operand_text& operand, bool dq) {
    const substitution* saved = next_substitution;
    const bool saved_split = split_literals;
    next_substitution = operand.substitutions;
    split_literals = !dq && splitting();
    walk(operand.begin, operand.end, dq, false);
    split_literals = saved_split;
    next_substitution = saved;
}

const char* expander::arithmetic(const char* p, bool dq) {
    const char* end = p;
    int depth = 0;
    for (; *end; ++end) {
        const auto c = static_cast<unsigned char>(*end);
        if (c == CTL_ESCAPE && end[1]) {
            ++end;
            continue;
        }
        if (c == CTL_ARITH)
            ++depth;
        else if (c == CTL_END_ARITH) {
            if (depth == 0)
                break;
            --depth;
        }
    }
    expander inner{0, next_substitution, {}, {}};
    inner.walk(p, end, true, false);
    next_substitution = inner.next_substitution;
    const std::int64_t v = arith_value(remove_marks(inner.buf));
    put_value(std::to_string(v), dq);
    return *end ? end + 1 : end;
}

void expander::command_substitution(bool dq) {
    const substitution* s = next_substitution;
    if (s)
        next_substitution = s->next;
    if (!s || !s->tree) {
        substitution_status = 0;
        return;
    }
    int fds[2];
    if (pipe(fds) != 0)
        raise_error("can't create pipe: %s", std::strerror(errno));
    const pid_t pid = fork_shell(nullptr, s->tree, FORK_NO_JOB);
    if (pid == 0) {
        close(fds[0]);
        if (fds[1] != 1) {
            dup2(fds[1], 1);
            close(fds[1]);
        }
        g.options[OPT_ERREXIT] = false;
        run_child([&] { evaluate_tree(s->tree, EVAL_EXIT); });
    }
    close(fds[1]);
    std::string out;
    char block[READ_BLOCK];
    for (;;) {
        const ssize_t n = read(fds[0], block, sizeof block);
        if (n > 0) {
            out.append(block, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            if (g.pending_interrupt && g.suppress_interrupts == 0) {
                close(fds[0]);
                raise_interrupt();
            }
            continue;
        }
        break;
    }
    close(fds[0]);
    substitution_status = wait_for_pid(pid);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    put_value(out, dq);
}

const char* expander::tilde(const char* p, const char* end) {
    const char* q = p + 1;
    const bool assign = flags & EXP_ASSIGN;
    while (q < end && *q != '/' && !(assign && *q == ':')) {
        if (is_ctl(static_cast<unsigned char>(*q)))
            return nullptr;
        ++q;
    }
    const std::string user(p + 1, q);
    const char* home;
    if (user.empty()) {
        home = lookup_variable("HOME");
    } else {
        const passwd_record* pw = find_passwd_by_name(user.c_str());
        home = pw ? pw->pw_dir : nullptr;
    }
    if (!home)
        return nullptr;
    const std::string dir = home;
    for (char c : dir) {
        if (is_ctl(static_cast<unsigned char>(c)) || is_glob_special(c))
            buf += ESC;
        buf += c;
    }
    return q;
}

void expander::walk(const char* p, const char* end, bool dq, bool word_start) {
    const bool tilde_ok = flags & (EXP_TILDE | EXP_ASSIGN);
    bool at_tilde_point = word_start && tilde_ok;
    bool seen_equals = false;
    while (p < end && *p) {
        const auto c = static_cast<unsigned char>(*p);
        if (at_tilde_point && c == '~' && !dq) {
            at_tilde_point = false;
            const char* next = tilde(p, end);
            if (next) {
                p = next;
                continue;
            }
        }
        at_tilde_point = false;
        switch (c) {
        case CTL_ESCAPE:
            if (p + 1 < end && p[1]) {
                buf += ESC;
                buf += p[1];
                p += 2;
            } else {
                ++p;
            }
            continue;
        case CTL_QUOTE_MARK:
            // "$@" with no parameters gives no field at all.
            if (!dq && p[1] == static_cast<char>(CTL_VAR) && p[2] == static_cast<char>(VSNORMAL) &&
                p[3] == '@' && p[4] == '=' && p[5] == static_cast<char>(CTL_QUOTE_MARK) &&
                positionals().values.empty() && splitting()) {
                p += 6;
                continue;
            }
            dq = !dq;
            buf += QMARK;
            ++p;
            continue;
        case CTL_VAR: p = parameter(p + 1, dq); continue;
        case CTL_BACKQUOTE:
            command_substitution(dq);
            ++p;
            continue;
        case CTL_ARITH: p = arithmetic(p + 1, dq); continue;
        case CTL_END_VAR:
        case CTL_END_ARITH: ++p; continue;
        default: break;
        }
        if (split_literals && !dq)
            put_split_literal(static_cast<char>(c));
        else
            buf += static_cast<char>(c);
        if ((flags & EXP_ASSIGN) && !dq && (c == ':' || (c == '=' && !seen_equals))) {
            seen_equals = seen_equals || c == '=';
            at_tilde_point = true;
        }
        ++p;
    }
}

bool has_glob_meta(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ESC) {
            ++i;
            continue;
        }
        if (c == '*' || c == '?')
            return true;
        if (c == '[') {
            for (std::size_t j = i + 1; j < text.size(); ++j) {
                if (text[j] == ESC) {
                    ++j;
                    continue;
                }
                if (text[j] == ']')
                    return true;
            }
        }
    }
    return false;
}

bool component_has_meta(const std::string& pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            ++i;
            continue;
        }
        if (pattern[i] == '*' || pattern[i] == '?' || pattern[i] == '[')
            return true;
    }
    return false;
}

void glob_components(const std::string& prefix, const std::vector<std::string>& parts,
                     std::size_t index, std::vector<std::string>& out) {
    if (g.pending_interrupt)
        return;
    if (index == parts.size()) {
        struct stat st;
        if (lstat(prefix.c_str(), &st) == 0)
            out.push_back(prefix);
        return;
    }
    const std::string& part = parts[index];
    const bool last = index + 1 == parts.size();
    // Every part after the first follows a slash of its own: "/a" is the
    // parts "" and "a", and "a//b" keeps both slashes.
    auto join = [&](const std::string& name) { return index == 0 ? name : prefix + "/" + name; };
    if (!component_has_meta(part)) {
        glob_components(join(unquote_glob_pattern(part)), parts, index + 1, out);
        return;
    }
    const char* directory = index == 0 ? "." : prefix.empty() ? "/" : prefix.c_str();
    DIR* dir = opendir(directory);
    if (!dir)
        return;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && part[0] != '.')
            continue;
        if (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])) && part[0] != '.')
            continue;
        if (fnmatch(part.c_str(), name, 0) == 0)
            names.emplace_back(name);
    }
    closedir(dir);
    for (const std::string& name : names) {
        const std::string path = join(name);
        if (last) {
            out.push_back(path);
        } else {
            struct stat st;
            if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                glob_components(path, parts, index + 1, out);
        }
    }
}

void glob_field(std::string& field, std::vector<std::string>& out) {
    if (g.options[OPT_NOGLOB] || !has_glob_meta(field)) {
        if (std::none_of(field.begin(), field.end(), [](char c) { return c == ESC || c == QMARK; }))
            out.push_back(std::move(field));
        else
            out.push_back(remove_marks(field));
        return;
    }
    const std::string pattern = pattern_of(field);
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= pattern.size(); ++i) {
        if (i == pattern.size() || pattern[i] == '/') {
            parts.push_back(pattern.substr(start, i - start));
            start = i + 1;
        } else if (pattern[i] == '\\') {
            ++i;
        }
    }
    // "a//b" and a trailing "/" keep their empty parts as plain slashes.
    std::vector<std::string> matches;
    glob_components(std::string(), parts, 0, matches);
    if (matches.empty()) {
        out.push_back(remove_marks(field));
        return;
    }
    std::sort(matches.begin(), matches.end(), [](const std::string& a, const std::string& b) {
        return std::strcmp(a.c_str(), b.c_str()) < 0;
    });
    for (std::string& m : matches)
        out.push_back(std::move(m));
}

bool is_ifs_white(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

// The fields being cut from an expanded word.
struct field_splitter {
    const std::string& buf;
    std::string ifs;
    std::vector<std::string>& fields;
    std::string current;
    bool started = false;

    void take_literal(std::size_t from, std::size_t to) {
        if (from >= to)
            return;
        current.append(buf, from, to - from);
        started = true;
    }
    // Takes the byte at i into the field, with the byte after it when it is
    // an escape; returns the index of the last byte taken.
    std::size_t take_byte(std::size_t i, std::size_t end) {
        current += buf[i];
        if (buf[i] == ESC && i + 1 < end)
            current += buf[++i];
        started = true;
        return i;
    }
    void end_field() {
        fields.push_back(current);
        current.clear();
        started = false;
    }
    bool is_white_separator(char d) const {
        return d == 0 || (is_ifs_white(d) && ifs.find(d) != std::string::npos);
    }
    bool is_separator(char d) const { return d == 0 || ifs.find(d) != std::string::npos; }
};

// Past the separator at i: the white space after it, and one non-white
// separator (with its white space) after a white one. Returns the index of
// the last byte absorbed.
std::size_t absorb_separators(const field_splitter& s, const ifs_region& r, std::size_t i,
                              bool white) {
    const std::string& buf = s.buf;
    std::size_t j = i + 1;
    while (j < r.end && s.is_white_separator(buf[j]))
        ++j;
    if (white && j < r.end && buf[j] != ESC && s.is_separator(buf[j]) &&
        !s.is_white_separator(buf[j])) {
        ++j;
        while (j < r.end && s.is_white_separator(buf[j]))
            ++j;
    }
    return j - 1;
}

// The parameters of "$@", joined by NUL bytes: each NUL ends a field.
void split_nul_region(field_splitter& s, const ifs_region& r) {
    for (std::size_t i = r.start; i < r.end; ++i) {
        if (s.buf[i] == 0)
            s.end_field();
        else
            i = s.take_byte(i, r.end);
    }
}

void split_region(field_splitter& s, const ifs_region& r) {
    for (std::size_t i = r.start; i < r.end; ++i) {
        const char c = s.buf[i];
        if (c == ESC || !s.is_separator(c)) {
            i = s.take_byte(i, r.end);
            continue;
        }
        const bool white = c == 0 || is_ifs_white(c);
        if (white && !s.started)
            continue;
        s.end_field();
        i = absorb_separators(s, r, i, white);
    }
}

void split_fields(const expander& x, std::vector<std::string>& fields) {
    const char* ifs_value = lookup_variable("IFS");
    field_splitter s{x.buf, ifs_value ? ifs_value : " \t\n", fields, {}, false};
    std::size_t pos = 0;
    bool last_nul_only = false;
    for (const ifs_region& r : x.regions) {
        s.take_literal(pos, r.start);
        last_nul_only = r.nul_only;
        if (r.nul_only)
            split_nul_region(s, r);
        else
            split_region(s, r);
        pos = r.end;
    }
    s.take_literal(pos, x.buf.size());
    if (s.started || last_nul_only)
        fields.push_back(s.current);
}

std::string expand_to_buffer(const word* w, unsigned flags) {
    expander x{flags, w->substitutions, {}, {}};
    x.walk(w->text, w->text + std::strlen(w->text), false, true);
    return std::move(x.buf);
}

} // namespace

bool pattern_matches(const std::string& pattern, const std::string& text) {
    return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

namespace {

// A word of plain bytes (no quoting, substitution, pattern or tilde) expands
// to itself: most words of most commands.
bool is_plain_word(const word* w, unsigned flags) {
    if (w->substitutions)
        return false;
    const char* p = w->text;
    if (*p == '~')
        return false;
    for (; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c >= CTL_ESCAPE || c == '*' || c == '?')
            return false;
        // A '[' globs only with a ']' after it: the command "[" is plain.
        if (c == '[' && std::strchr(p + 1, ']'))
            return false;
        if ((flags & EXP_ASSIGN) && (c == '=' || c == ':') && p[1] == '~')
            return false;
        if ((flags & EXP_PATTERN) && (c == '\\' || c == ']'))
            return false;
    }
    return true;
}

} // namespace

void expand_word_fields(const word* w, unsigned flags, std::vector<std::string>& out) {
    if (is_plain_word(w, flags)) {
        if (*w->text || !(flags & EXP_FULL))
            out.emplace_back(w->text);
        return;
    }
    expander x{flags, w->substitutions, {}, {}};
    x.walk(w->text, w->text + std::strlen(w->text), false, true);
    if (!(flags & EXP_FULL)) {
        out.push_back(remove_marks(x.buf));
        return;
    }
    if (x.regions.empty()) {
        if (x.buf.empty())
            return;
        glob_field(x.buf, out);
        return;
    }
    std::vector<std::string> fields;
    split_fields(x, fields);
    for (std::string& f : fields)
        glob_field(f, out);
}

std::string expand_word_string(const word* w, unsigned flags) {
    if (is_plain_word(w, flags))
        return w->text;
    std::string buf = expand_to_buffer(w, flags & ~EXP_FULL);
    if (flags & EXP_PATTERN)
        return pattern_of(buf);
    return remove_marks(buf);
}

} // namespace ash
