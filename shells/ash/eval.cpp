// The evaluator, command lookup and program execution.

#include "shells/ash/eval.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "shells/ash/aliases.h"
#include "shells/ash/builtins.h"
#include "shells/ash/errors.h"
#include "shells/ash/expand.h"
#include "shells/ash/jobs.h"
#include "shells/ash/redirect.h"
#include "shells/ash/variables.h"

extern char** environ;

namespace ash {

constinit eval_state ev = {};

arena& parse_memory();

namespace {

constexpr int STATUS_NOT_FOUND = 127;
constexpr int STATUS_NOT_EXECUTABLE = 126;
constexpr int STDOUT_ERROR_BIT = 8;
constexpr const char* DEFAULT_PATH = "/bin:/usr/bin";

struct command_record {
    command_kind kind = COMMAND_UNKNOWN;
    std::string path;
    std::shared_ptr<function_body> function;
    const builtin_row* builtin = nullptr;
    bool recheck = false;
};

struct name_hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct command_table {
    std::unordered_map<std::string, command_record, name_hash, std::equal_to<>> entries;
};

constinit command_table* ct = nullptr;

constexpr std::size_t SHORT_ARGUMENT_COUNT = 15;

// Entries that the search path decided: programs, and the builtins that are
// not regular, found at a "%builtin" entry after a directory (the table holds
// no other builtin). A change of PATH drops them; cd makes them checked again.
bool is_path_entry(const command_record& r) {
    return r.kind == COMMAND_PROGRAM || r.kind == COMMAND_BUILTIN;
}

command_table& commands() {
    if (!ct)
        ct = new command_table;
    return *ct;
}

// Restores the redirection frames opened below it when it ends, normally or
// by an exception (a forked child never runs it: it leaves by _exit).
struct redirection_scope {
    std::size_t depth = redirection_depth();
    bool keep = false;
    ~redirection_scope() {
        if (keep) {
            while (redirection_depth() > depth)
                close_redirection_frame(true);
        } else {
            close_redirection_frames_to(depth);
        }
    }
};

// Walks PATH: the first executable regular file "dir/name", else the first
// regular one (whose execution then reports the denial). error: the error to
// report when there is none.
bool search_path(const char* name, const char* path, std::string& found, int& error) {
    error = ENOENT;
    std::string not_executable;
    const char* p = path ? path : "";
    for (;;) {
        const char* colon = std::strchr(p, ':');
        std::string dir(p, colon ? colon : p + std::strlen(p));
        const bool option = dir.find('%') != std::string::npos;
        if (!option) {
            std::string candidate = dir.empty() ? std::string(name) : dir + "/" + name;
            struct stat st;
            if (stat(candidate.c_str(), &st) == 0) {
                if (S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
                    found = std::move(candidate);
                    return true;
                }
                if (S_ISREG(st.st_mode) && not_executable.empty())
                    not_executable = std::move(candidate);
                error = EACCES;
            } else if (errno != ENOENT && errno != ENOTDIR) {
                error = errno;
            }
        }
        if (!colon)
            break;
        p = colon + 1;
    }
    if (not_executable.empty())
        return false;
    found = std::move(not_executable);
    return true;
}

enum path_answer { PATH_NONE, PATH_BUILTIN, PATH_FUNCTION };

// Walks a path whose entries may carry "%builtin" (the builtin's place in the
// search) or "%func" (a file defining the function, read into this shell).
// Plain entries before such a place are searched by search_path afterwards,
// so this only answers for the option entries reached first.
path_answer search_path_with_options(const char* name, const char* path, const builtin_row* row,
                                     int flags, std::string& found, int& error) {
    for (const char* p = path;;) {
        const char* colon = std::strchr(p, ':');
        const std::string entry(p, colon ? colon : p + std::strlen(p));
        const std::size_t percent = entry.find('%');
        const std::string dir = entry.substr(0, percent);
        const std::string option = percent == std::string::npos ? "" : entry.substr(percent + 1);
        const std::string candidate = dir.empty() ? std::string(name) : dir + "/" + name;
        struct stat st;
        if (option.rfind("builtin", 0) == 0) {
            if (row)
                return PATH_BUILTIN;
        } else if (option.rfind("func", 0) == 0) {
            if (!(flags & LOOKUP_NO_FUNCTIONS) && stat(candidate.c_str(), &st) == 0 &&
                S_ISREG(st.st_mode)) {
                std::string dot = ".";
                std::string file = candidate;
                char* argv[] = {dot.data(), file.data(), nullptr};
                dot_builtin(2, argv);
                auto it = commands().entries.find(std::string_view(name));
                if (it == commands().entries.end() || it->second.kind != COMMAND_FUNCTION)
                    raise_error("%s not defined in %s", name, candidate.c_str());
                return PATH_FUNCTION;
            }
        } else if (option.empty() && stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            found = candidate;
            return PATH_NONE; // a plain entry comes first: search_path finds it
        }
        if (!colon)
            break;
        p = colon + 1;
    }
    (void)error;
    return PATH_NONE;
}

// The trace of a simple command, written where the trace descriptor pointed
// before the command's own redirections.
void trace_command(const std::vector<std::string>& assignments,
                   const std::vector<std::string>& args, std::size_t redirection_depth) {
    const char* ps4 = lookup_variable("PS4");
    std::string line = ps4 ? expand_prompt_string(ps4) : std::string();
    bool first = true;
    auto add = [&](const std::string& text) {
        if (!first)
            line += ' ';
        first = false;
        const bool plain = !text.empty() && text.find_first_of(" \t\n'\"\\$`*?[]#~=%|&;<>(){}!") ==
                                                std::string::npos;
        if (plain)
            line += text;
        else
            append_single_quoted(line, text);
    };
    for (const std::string& a : assignments) {
        const std::size_t eq = a.find('=');
        if (!first)
            line += ' ';
        first = false;
        line.append(a, 0, eq + 1);
        append_single_quoted(line, a.substr(eq + 1));
    }
    for (const std::string& a : args)
        add(a);
    line += '\n';
    const int fd = fd_before_frames(trace_fd(), redirection_depth);
    std::fflush(stderr);
    ssize_t unused = write(fd, line.data(), line.size());
    (void)unused;
}

int loop_skip() {
    if (ev.skip == SKIP_BREAK || ev.skip == SKIP_CONTINUE) {
        const std::uint8_t kind = ev.skip;
        if (--ev.skip_count > 0)
            return SKIP_BREAK;
        ev.skip = 0;
        return kind;
    }
    return ev.skip;
}

int evaluate_loop(const node* n, int flags) {
    ++ev.loop_depth;
    int status = 0;
    try {
        for (;;) {
            const int test = evaluate_tree(n->left, EVAL_TESTED);
            int skip = loop_skip();
            if (skip == SKIP_FUNCTION || skip == SKIP_FUNCTION_DEFAULT) {
                status = test;
                break;
            }
            if (skip == SKIP_BREAK)
                break;
            if (skip != SKIP_CONTINUE) {
                if (n->kind == NODE_WHILE ? test != 0 : test == 0)
                    break;
            }
            if (skip == SKIP_CONTINUE)
                continue;
            status = evaluate_tree(n->right, flags & EVAL_TESTED);
            skip = loop_skip();
            if (skip != 0 && skip != SKIP_CONTINUE)
                break;
        }
    } catch (...) {
        --ev.loop_depth;
        throw;
    }
    --ev.loop_depth;
    return status;
}

int evaluate_for(const node* n, int flags) {
    g.current_line = n->line;
    std::vector<std::string> items;
    for (const word* w = n->words; w; w = w->next)
        expand_word_fields(w, EXP_FULL | EXP_TILDE, items);
    ++ev.loop_depth;
    int status = 0;
    try {
        for (const std::string& item : items) {
            set_variable(n->name, item.c_str());
            status = evaluate_tree(n->right, flags & EVAL_TESTED);
            const int skip = loop_skip();
            if (skip != 0 && skip != SKIP_CONTINUE)
                break;
        }
    } catch (...) {
        --ev.loop_depth;
        throw;
    }
    --ev.loop_depth;
    return status;
}

int evaluate_case(const node* n, int flags) {
    g.current_line = n->line;
    const std::string subject = expand_word_string(n->words, EXP_TILDE);
    for (const case_item* item = n->items; item && !ev.skip; item = item->next)
        for (const word* p = item->patterns; p; p = p->next) {
            const std::string pattern = expand_word_string(p, EXP_TILDE | EXP_PATTERN);
            if (pattern_matches(pattern, subject))
                return item->body ? evaluate_tree(item->body, flags) : 0;
        }
    return 0;
}

int evaluate_subshell(const node* n, int flags) {
    g.current_line = n->line;
    const bool background = n->kind == NODE_BACKGROUND;
    if (!background && (flags & EVAL_EXIT) && !ev.trap_ever_set) {
        perform_redirections(n->redirections, false);
        return evaluate_tree(n->left, flags);
    }
    shell_job* job = make_job(1);
    const pid_t pid = fork_shell(job, n, background ? FORK_BACKGROUND : FORK_FOREGROUND);
    if (pid == 0) {
        run_child([&] {
            perform_redirections(n->redirections, false);
            evaluate_tree(n->left, (flags | EVAL_EXIT) & (background ? ~EVAL_TESTED : ~0));
        });
    }
    if (background)
        return 0;
    return wait_for_job(job);
}

bool first_word_is_name(const node* cmd) {
    return cmd->kind == NODE_COMMAND && cmd->words && is_valid_name(cmd->words->text);
}

int evaluate_pipe(const node* n, int flags) {
    int count = 0;
    for (const pipe_cell* c = n->commands; c; c = c->next)
        ++count;
    shell_job* job = make_job(count);
    int previous = -1;
    for (const pipe_cell* c = n->commands; c; c = c->next) {
        if (first_word_is_name(c->command))
            find_command(c->command->words->text, LOOKUP_NO_FUNCTIONS * 0, lookup_variable("PATH"));
        int fds[2] = {-1, -1};
        if (c->next && pipe(fds) != 0) {
            if (previous >= 0)
                close(previous);
            raise_error("can't create pipe: %s", std::strerror(errno));
        }
        const pid_t pid =
            fork_shell(job, c->command, n->background ? FORK_BACKGROUND : FORK_FOREGROUND);
        if (pid == 0) {
            if (fds[0] >= 0)
                close(fds[0]);
            if (previous > 0) {
                dup2(previous, 0);
                close(previous);
            }
            if (fds[1] > 1) {
                dup2(fds[1], 1);
                close(fds[1]);
            }
            run_child([&] { evaluate_tree(c->command, EVAL_EXIT); });
        }
        if (previous >= 0)
            close(previous);
        if (fds[1] >= 0)
            close(fds[1]);
        previous = fds[0];
    }
    if (n->background)
        return 0;
    (void)flags;
    return wait_for_job(job);
}

// special: whether the command counts as a special builtin (the first
// builtin of its words decides, so "command ." does not).
int run_builtin(const builtin_row* row, std::vector<std::string>& args, int flags, bool special) {
    const char* saved_name = g.command_name;
    const std::size_t locals = local_frame_depth();
    const std::size_t redirections = redirection_depth();
    g.command_name = args[0].c_str();
    int status;
    try {
        if (!row->run) {
            // eval
            std::string text;
            if (args.size() == 2)
                text = args[1];
            else
                for (std::size_t i = 1; i < args.size(); ++i) {
                    if (i > 1)
                        text += ' ';
                    text += args[i];
                }
            status = args.size() > 1 ? evaluate_string(text, flags & EVAL_TESTED) : 0;
        } else {
            // Most builtins take a few words: their vector stays on the stack.
            char* few[SHORT_ARGUMENT_COUNT + 1];
            std::vector<char*> many;
            char** argv = few;
            if (args.size() > SHORT_ARGUMENT_COUNT) {
                many.resize(args.size() + 1);
                argv = many.data();
            }
            for (std::size_t i = 0; i < args.size(); ++i)
                argv[i] = args[i].data();
            argv[args.size()] = nullptr;
            status = row->run(static_cast<int>(args.size()), argv);
        }
    } catch (shell_exception& e) {
        g.command_name = saved_name;
        flush_all();
        if (e.type == EXCEPTION_ERROR && !special) {
            close_local_frames_to(locals);
            close_redirection_frames_to(redirections);
            return g.exit_status;
        }
        throw;
    }
    g.command_name = saved_name;
    // Most builtins leave nothing buffered: no flush (and its lock) then.
    if (__fpending(stderr))
        std::fflush(stderr);
    if ((__fpending(stdout) && std::fflush(stdout) != 0) || std::ferror(stdout)) {
        status |= STDOUT_ERROR_BIT;
        std::clearerr(stdout);
    }
    return status;
}

struct positional_restore {
    positional_parameters saved;
    int line_base;
    ~positional_restore() {
        positionals() = std::move(saved);
        g.function_line_base = line_base;
        --ev.function_depth;
    }
};

int call_function(std::shared_ptr<function_body> body, std::vector<std::string>& args, int flags) {
    const char* saved_name = g.command_name;
    int status;
    {
        positional_restore restore{std::move(positionals()), g.function_line_base};
        ++ev.function_depth;
        // The words after the name become the parameters: args is used up.
        args.erase(args.begin());
        positionals() = positional_parameters{};
        positionals().values = std::move(args);
        g.function_line_base = body->line;
        open_local_frame();
        status = evaluate_tree(body->tree, flags & EVAL_TESTED);
        close_local_frame();
    }
    g.command_name = saved_name;
    ev.skip &= ~(SKIP_FUNCTION | SKIP_FUNCTION_DEFAULT);
    return status;
}

// A program run as a foreground job of the top shell, through
// spawn_program: everything the child needs is made here first.
int spawn_and_wait(const std::string& path, std::vector<std::string>& args, const node* n) {
    static char shell_name[] = "ash";
    std::string script = path;
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(shell_name);
    argv.push_back(script.data());
    for (std::size_t i = 1; i < args.size(); ++i)
        argv.push_back(args[i].data());
    argv.push_back(nullptr);
    std::vector<char*> program_argv;
    program_argv.reserve(args.size() + 1);
    for (std::string& a : args)
        program_argv.push_back(a.data());
    program_argv.push_back(nullptr);
    spawn_request request{path.c_str(), program_argv.data(), argv.data(), program_environment(), 0};
    shell_job* job = make_job(1);
    spawn_program(job, n, request);
    if (const int error = request.exec_error)
        print_error("%s: %s", args[0].c_str(),
                    error == ENOENT || error == ENOTDIR ? "not found" : std::strerror(error));
    return wait_for_job(job);
}

// The words of a simple command, expanded, with what the first builtin
// among them decided on the way.
struct command_words {
    std::vector<std::string> args;
    const builtin_row* first_builtin = nullptr;
    command_entry entry{COMMAND_UNKNOWN, nullptr, {}, nullptr};
    bool have_entry = false;
    bool looked_up = false;
    const char* path;
    std::size_t command_word_index = 0; // the word that names the command (after "command")
};

// The options of "command" from args[i] on: -p selects the default path.
// Returns the index of the first word after them; stop is set for another
// option, which leaves the lookup to "command" itself.
std::size_t skip_command_options(command_words& words, std::size_t i, bool& stop) {
    stop = false;
    while (i < words.args.size()) {
        const std::string& a = words.args[i];
        if (a == "--")
            return i + 1;
        if (a == "-p") {
            words.path = DEFAULT_PATH;
            ++i;
            continue;
        }
        if (a.size() > 1 && a[0] == '-')
            stop = true;
        break;
    }
    return i;
}

// Expands the words of n in turn: the first builtin decides how the
// remaining words are expanded (assignment-like for export and its kind).
void expand_command_words(const node* n, command_words& words) {
    bool assign_like = false;
    std::size_t count = 0;
    for (const word* w = n->words; w; w = w->next)
        ++count;
    words.args.reserve(count);
    for (const word* w = n->words; w; w = w->next) {
        if (assign_like && is_assignment_word(w->text))
            words.args.push_back(expand_word_string(w, EXP_ASSIGN));
        else
            expand_word_fields(w, EXP_FULL | EXP_TILDE, words.args);
        while (!words.looked_up && words.args.size() > words.command_word_index) {
            const char* name = words.args[words.command_word_index].c_str();
            words.entry = find_command(
                name, LOOKUP_BUILTINS_ONLY | (words.command_word_index ? LOOKUP_NO_FUNCTIONS : 0),
                words.path);
            words.have_entry = true;
            if (words.entry.kind != COMMAND_BUILTIN) {
                words.looked_up = true;
                break;
            }
            if (!words.first_builtin)
                words.first_builtin = words.entry.builtin;
            if (std::strcmp(words.entry.builtin->name, "command") != 0) {
                assign_like = words.entry.builtin->kind & BUILTIN_ASSIGN;
                words.looked_up = true;
                break;
            }
            bool stop;
            const std::size_t i = skip_command_options(words, words.command_word_index + 1, stop);
            if (stop || i >= words.args.size()) {
                if (stop || !w->next)
                    words.looked_up = true;
                break; // otherwise more words to expand first
            }
            words.command_word_index = i;
        }
    }
}

// The assignments of a simple command, expanded and made in turn (a later
// one sees the earlier ones: a=1 b=$a). For a command other than a special
// builtin they are local to it, in a frame closed when the command ends.
struct command_assignments {
    std::vector<std::string> texts;
    bool local_frame = false;
    ~command_assignments() {
        if (local_frame)
            close_local_frame();
    }
};

void make_assignments(const node* n, bool locals, bool exported, command_assignments& made) {
    for (const word* w = n->assignments; w; w = w->next) {
        made.texts.push_back(expand_word_string(w, EXP_ASSIGN));
        const std::string& a = made.texts.back();
        if (locals) {
            if (!made.local_frame) {
                open_local_frame();
                made.local_frame = true;
            }
            make_local(a, VAR_EXPORT);
        } else {
            set_variable_text(a, exported ? unsigned{VAR_EXPORT} : 0U);
        }
    }
}

// In an interactive shell's top level, $_ becomes the last argument once the
// command has run.
struct last_argument_scope {
    std::string text;
    bool set;
    explicit last_argument_scope(const std::vector<std::string>& args)
        : set(ev.function_depth == 0 && interactive()) {
        if (set)
            text = args.back();
    }
    ~last_argument_scope() {
        if (set)
            set_variable("_", text.c_str());
    }
};

// The command the words name: the first lookup stands for a regular builtin
// or a function named by the first word; anything else is looked up again,
// with reporting. "command NAME" leaves NAME and the rest as the arguments.
void find_named_command(command_words& words) {
    const std::size_t index = words.command_word_index;
    command_entry& entry = words.entry;
    const bool found_already =
        words.have_entry && words.looked_up && index == 0 &&
        ((entry.kind == COMMAND_BUILTIN && (entry.builtin->kind & BUILTIN_REGULAR)) ||
         entry.kind == COMMAND_FUNCTION);
    if (!found_already)
        entry = find_command(words.args[index].c_str(),
                             LOOKUP_REPORT | (index ? LOOKUP_NO_FUNCTIONS : 0), words.path);
    if (index)
        words.args.erase(words.args.begin(),
                         words.args.begin() + static_cast<std::ptrdiff_t>(index));
}

// A program: executed in place as the last command of a process, spawned
// from the top shell, or run in a forked child.
int run_program(const command_entry& entry, std::vector<std::string>& args, const node* n,
                int flags) {
    if ((flags & EVAL_EXIT) && !ev.trap_ever_set)
        execute_program(entry.path.c_str(), args, nullptr);
    if (can_spawn_program())
        return spawn_and_wait(entry.path, args, n);
    shell_job* job = make_job(1);
    const pid_t pid = fork_shell(job, n, FORK_FOREGROUND);
    if (pid == 0)
        run_child([&] { execute_program(entry.path.c_str(), args, nullptr); });
    return wait_for_job(job);
}

int evaluate_command(const node* n, int flags) {
    g.current_line = n->line;
    g.error_line = n->line;
    substitution_status = 0;
    command_words words;
    words.path = n->words ? lookup_variable("PATH") : nullptr;
    expand_command_words(n, words);
    std::vector<std::string>& args = words.args;
    const builtin_row* const first_builtin = words.first_builtin;
    const bool special = first_builtin && (first_builtin->kind & BUILTIN_SPECIAL);
    const bool is_exec = first_builtin && first_builtin->run == exec_builtin && args.size() > 1;

    redirection_scope scope;
    if (n->redirections) {
        open_redirection_frame();
        if (const int status = perform_redirections_guarded(n->redirections, true)) {
            if (special)
                raise_exception(EXCEPTION_ERROR);
            return status;
        }
    }
    command_assignments assignments;
    make_assignments(n, !special && !args.empty(), is_exec, assignments);
    if (g.options[OPT_XTRACE])
        trace_command(assignments.texts, args, scope.depth);
    if (args.empty())
        return substitution_status;

    last_argument_scope last_argument(args);
    find_named_command(words);
    const command_entry& entry = words.entry;
    switch (entry.kind) {
    case COMMAND_UNKNOWN:
        flush_all();
        g.exit_status = STATUS_NOT_FOUND;
        if (special)
            raise_exception(EXCEPTION_ERROR);
        return STATUS_NOT_FOUND;
    case COMMAND_BUILTIN:
        // exec keeps its redirections: alone, or replacing the shell.
        if (entry.builtin->run == exec_builtin && (is_exec || args.size() == 1))
            scope.keep = true;
        return run_builtin(entry.builtin, args, flags, special);
    case COMMAND_FUNCTION: return call_function(entry.function, args, flags);
    case COMMAND_PROGRAM: break;
    }
    return run_program(entry, args, n, flags);
}

} // namespace

namespace {

int evaluate_redirected(const node* n, int flags) {
    g.current_line = n->line;
    redirection_scope scope;
    open_redirection_frame();
    const int status = perform_redirections_guarded(n->redirections, true);
    return status ? status : evaluate_tree(n->left, flags & EVAL_TESTED);
}

int evaluate_and_or(const node* n, int flags) {
    const int status = evaluate_tree(n->left, EVAL_TESTED);
    if ((n->kind == NODE_AND) == (status == 0) && !ev.skip)
        return evaluate_tree(n->right, flags);
    return status;
}

int evaluate_if(const node* n, int flags) {
    const int status = evaluate_tree(n->left, EVAL_TESTED);
    if (ev.skip)
        return status;
    if (status == 0)
        return evaluate_tree(n->right, flags);
    return n->third ? evaluate_tree(n->third, flags) : 0;
}

int define_function(const node* n) {
    command_record& record = commands().entries[n->name];
    record = command_record{};
    record.kind = COMMAND_FUNCTION;
    record.function = copy_function_body(n->left, n->line);
    return 0;
}

// Whether a node's failure is one that set -e acts on (a command, not a
// compound one whose own commands were checked).
bool errexit_applies_to(const node* n) {
    return n->kind == NODE_COMMAND || n->kind == NODE_PIPE || n->kind == NODE_SUBSHELL ||
           n->kind == NODE_BACKGROUND;
}

int evaluate_node(const node* n, int flags) {
    switch (n->kind) {
    case NODE_COMMAND: return evaluate_command(n, flags);
    case NODE_PIPE: return evaluate_pipe(n, flags);
    case NODE_SUBSHELL:
    case NODE_BACKGROUND: return evaluate_subshell(n, flags);
    case NODE_REDIRECTED: return evaluate_redirected(n, flags);
    case NODE_AND:
    case NODE_OR: return evaluate_and_or(n, flags);
    case NODE_SEQUENCE: {
        const int status = evaluate_tree(n->left, flags & EVAL_TESTED);
        return ev.skip ? status : evaluate_tree(n->right, flags);
    }
    case NODE_IF: return evaluate_if(n, flags);
    case NODE_WHILE:
    case NODE_UNTIL: return evaluate_loop(n, flags);
    case NODE_FOR: return evaluate_for(n, flags);
    case NODE_CASE: return evaluate_case(n, flags);
    case NODE_FUNCTION_DEF: return define_function(n);
    case NODE_NOT: return evaluate_tree(n->left, EVAL_TESTED) == 0 ? 1 : 0;
    }
    return 0;
}

// After a node: its status, changed jobs, pending traps (a trap's "return"
// gives the function its status), a ^C that came meanwhile, the end of a
// process's last command and set -e.
int finish_node(const node* n, int flags, int status) {
    const bool errexit_applies = errexit_applies_to(n);
    g.exit_status = status;
    if (errexit_applies)
        notify_changed_jobs();
    if (g.pending_signals) {
        run_pending_traps();
        if (ev.skip & SKIP_FUNCTION)
            status = g.exit_status;
    }
    // A ^C that came during the last command ends the shell by the signal,
    // not with the command's status.
    check_interrupt();
    if (flags & EVAL_EXIT) {
        // In a forked child the end would only unwind to run_child, which
        // ends the process this same way: skip the unwinding.
        if (g.subshell_level > 0)
            end_child();
        raise_exception(EXCEPTION_END);
    }
    if (errexit_applies && status != 0 && g.options[OPT_ERREXIT] && !(flags & EVAL_TESTED))
        raise_exception(EXCEPTION_END);
    return status;
}

} // namespace

int evaluate_tree(const node* n, int flags) {
    check_stack_depth();
    if (g.pending_signals)
        run_pending_traps();
    check_interrupt();
    if (!n) {
        g.exit_status = 0;
        return 0;
    }
    return finish_node(n, flags, evaluate_node(n, flags));
}

int evaluate_string(const std::string& text, int flags) {
    if (text.empty())
        return g.exit_status = 0;
    const std::size_t depth = input_depth();
    push_input_string(text);
    arena& memory = parse_memory();
    int status = 0;
    try {
        for (;;) {
            const arena::mark mark = memory.get_mark();
            node* n = parse_next_command(memory, false);
            if (n == PARSE_EOF) {
                memory.release(mark);
                break;
            }
            const bool last = input_at_end();
            if (n)
                status = evaluate_tree(n, last ? flags : flags & ~EVAL_EXIT);
            memory.release(mark);
            if (ev.skip)
                break;
        }
    } catch (...) {
        pop_input_sources_to(depth);
        throw;
    }
    pop_input_sources_to(depth);
    return status;
}

void run_pending_traps() {
    if (ev.skip)
        return;
    const int saved = g.saved_exit_status;
    if (g.saved_exit_status < 0)
        g.saved_exit_status = g.exit_status;
    const int status = g.exit_status;
    for (;;) {
        if (ev.skip)
            break;
        const int sig = take_pending_signal();
        if (!sig)
            break;
        const char* action = trap_action(sig);
        if (!action || !*action)
            continue;
        const std::string copy = action;
        evaluate_string(copy, 0);
        if (ev.skip != SKIP_FUNCTION)
            g.exit_status = status;
    }
    g.saved_exit_status = saved;
}

// --- lookup ---

namespace {

// One call of find_command: the name, the LOOKUP_ flags and the path.
struct lookup {
    const char* name;
    int flags;
    const char* path;
    std::optional<bool> other_path_known;

    // Whether path is not PATH's value (command -p): nothing found on it is
    // remembered. Asked only when it matters.
    bool other_path() {
        if (!other_path_known) {
            const char* path_value = lookup_variable("PATH");
            other_path_known =
                path != path_value && (!path || !path_value || std::strcmp(path, path_value) != 0);
        }
        return *other_path_known;
    }

    // Enters what the path decided in the table (a function keeps its place).
    void remember(const command_record& found) {
        if (other_path())
            return;
        command_record& r = commands().entries[name];
        if (r.kind != COMMAND_FUNCTION)
            r = found;
    }
};

command_entry entry_of(const command_record& r) {
    command_entry result{r.kind, nullptr, {}, nullptr};
    if (r.kind == COMMAND_FUNCTION)
        result.function = r.function;
    else if (r.kind == COMMAND_PROGRAM)
        result.path = r.path;
    else
        result.builtin = r.builtin;
    return result;
}

// What the table remembers for the name and still holds: a function, a
// program that is still there, or a builtin found at "%builtin".
bool remembered_entry(lookup& l, const command_record& r) {
    if (r.kind == COMMAND_FUNCTION)
        return !(l.flags & LOOKUP_NO_FUNCTIONS);
    if ((l.flags & LOOKUP_BUILTINS_ONLY) || r.recheck || l.other_path())
        return false;
    if (r.kind == COMMAND_PROGRAM)
        return !find_builtin(l.name) && access(r.path.c_str(), X_OK) == 0;
    return r.kind == COMMAND_BUILTIN;
}

// A builtin comes before the path unless it is not regular and the path
// places it with a later "%builtin" entry.
bool builtin_before_path(lookup& l, const builtin_row* row) {
    if (!row)
        return false;
    const char* builtin_entry = l.path ? std::strstr(l.path, "%builtin") : nullptr;
    const bool builtin_later = builtin_entry && builtin_entry != l.path && builtin_entry[-1] == ':';
    return (row->kind & BUILTIN_REGULAR) || l.other_path() || !builtin_later;
}

// The "%builtin" and "%func" entries of the path, reached before any
// directory holding the name.
bool search_path_options(lookup& l, const builtin_row* row, command_entry& result) {
    if (!l.path || !std::strchr(l.path, '%'))
        return false;
    std::string found;
    int error;
    const path_answer answer = search_path_with_options(l.name, l.path, row, l.flags, found, error);
    if (answer == PATH_BUILTIN) {
        command_record r{};
        r.kind = COMMAND_BUILTIN;
        r.builtin = row;
        l.remember(r);
        result = entry_of(r);
        return true;
    }
    if (answer == PATH_FUNCTION) {
        result = entry_of(commands().entries.find(std::string_view(l.name))->second);
        return true;
    }
    return false;
}

// Not found: the shell's handler function, or the message.
void report_not_found(const char* name, const char* path, int error) {
    command_entry handler = find_command("command_not_found_handle", LOOKUP_BUILTINS_ONLY, path);
    if (handler.kind == COMMAND_FUNCTION) {
        std::vector<std::string> args = {"command_not_found_handle", name};
        const int saved = g.exit_status;
        call_function(handler.function, args, 0);
        g.exit_status = saved;
        return;
    }
    g.exit_status = STATUS_NOT_FOUND;
    print_error("%s: %s", name,
                error == ENOENT || error == ENOTDIR ? "not found" : std::strerror(error));
}

} // namespace

command_entry find_command(const char* name, int flags, const char* path) {
    command_entry result{COMMAND_UNKNOWN, nullptr, {}, nullptr};
    if (std::strchr(name, '/')) {
        result.kind = COMMAND_PROGRAM;
        result.path = name;
        return result;
    }
    lookup l{name, flags, path, {}};
    command_table& t = commands();
    auto it = t.entries.find(std::string_view(name));
    if (it != t.entries.end() && remembered_entry(l, it->second))
        return entry_of(it->second);
    const builtin_row* row = find_builtin(name);
    if (builtin_before_path(l, row)) {
        result.kind = COMMAND_BUILTIN;
        result.builtin = row;
        return result;
    }
    if (flags & LOOKUP_BUILTINS_ONLY)
        return result;
    if (search_path_options(l, row, result))
        return result;
    std::string found;
    int error;
    if (search_path(name, path, found, error)) {
        command_record r{};
        r.kind = COMMAND_PROGRAM;
        r.path = found;
        l.remember(r);
        return entry_of(r);
    }
    it = t.entries.find(std::string_view(name));
    if (it != t.entries.end() && is_path_entry(it->second))
        t.entries.erase(it);
    if (flags & LOOKUP_REPORT)
        report_not_found(name, path, error);
    return result;
}

void path_changed(const char*) {
    if (!ct)
        return;
    for (auto it = ct->entries.begin(); it != ct->entries.end();)
        if (is_path_entry(it->second))
            it = ct->entries.erase(it);
        else
            ++it;
}

void directory_changed() {
    if (!ct)
        return;
    for (auto& [name, r] : ct->entries)
        if (is_path_entry(r))
            r.recheck = true;
}

void forget_programs() {
    path_changed(nullptr);
}

bool forget_program(const char* name) {
    if (!ct)
        return true;
    auto it = ct->entries.find(std::string_view(name));
    if (it != ct->entries.end() && is_path_entry(it->second))
        ct->entries.erase(it);
    return find_command(name, LOOKUP_REPORT, lookup_variable("PATH")).kind != COMMAND_UNKNOWN;
}

void print_remembered_programs() {
    if (!ct)
        return;
    for (auto& [name, r] : ct->entries)
        if (r.kind == COMMAND_PROGRAM)
            std::printf("%s%s\n", r.path.c_str(), r.recheck ? "*" : "");
}

bool remove_function(const char* name) {
    if (!ct)
        return false;
    auto it = ct->entries.find(std::string_view(name));
    if (it == ct->entries.end() || it->second.kind != COMMAND_FUNCTION)
        return false;
    ct->entries.erase(it);
    return true;
}

int describe_command(const char* name, const char* path, bool verbose) {
    if (keyword_index(name) >= 0) {
        std::printf(verbose ? "%s is a shell keyword\n" : "%s\n", name);
        return 0;
    }
    if (alias_record* a = find_alias(name)) {
        std::string text;
        append_single_quoted(text, a->value);
        if (verbose)
            std::printf("%s is an alias for %s\n", name, a->value.c_str());
        else
            std::printf("alias %s=%s\n", name, text.c_str());
        return 0;
    }
    command_entry entry = find_command(name, 0, path);
    switch (entry.kind) {
    case COMMAND_PROGRAM:
        if (verbose)
            std::printf("%s is %s\n", name, entry.path.c_str());
        else
            std::printf("%s\n", entry.path.c_str());
        return 0;
    case COMMAND_FUNCTION: std::printf(verbose ? "%s is a function\n" : "%s\n", name); return 0;
    case COMMAND_BUILTIN:
        if (verbose)
            std::printf("%s is a %sshell builtin\n", name,
                        (entry.builtin->kind & BUILTIN_SPECIAL) ? "special " : "");
        else
            std::printf("%s\n", name);
        return 0;
    default:
        if (verbose)
            std::printf("%s: not found\n", name);
        return STATUS_NOT_FOUND;
    }
}

void execute_program(const char* name, std::vector<std::string>& args, const char* path) {
    char** envp = program_environment();
    std::vector<char*> argv;
    argv.push_back(nullptr); // a slot for re-running a script
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    reset_signals_for_exec();
    flush_all();
    std::string found = name;
    if (!std::strchr(name, '/')) {
        int error;
        if (!search_path(name, path ? path : lookup_variable("PATH"), found, error)) {
            g.exit_status = STATUS_NOT_FOUND;
            raise_end("%s: %s", name,
                      error == ENOENT || error == ENOTDIR ? "not found" : std::strerror(error));
        }
    }
    execve(found.c_str(), argv.data() + 1, envp);
    int error = errno;
    if (error == ENOEXEC) {
        static char shell_name[] = "ash";
        argv[0] = shell_name;
        std::string script = found;
        argv[1] = script.data();
        execve("/proc/self/exe", argv.data(), envp);
        error = errno;
    }
    g.exit_status = (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == ELOOP)
                        ? STATUS_NOT_FOUND
                        : STATUS_NOT_EXECUTABLE;
    raise_end("%s: %s", args[0].c_str(),
              error == ENOENT || error == ENOTDIR ? "not found" : std::strerror(error));
}

} // namespace ash
