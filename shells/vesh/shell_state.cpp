// Variables, options, the recursion guard and the exit path of the second
// shell.

#include "shells/vesh/shell_state.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "lib/base/messages.h"
#include "lib/process/signals.h"
#include "shells/vesh/execute.h"

// Holds the shell's shared state behind one global pointer, along with variable lookup and
// assignment, function locals, the nesting counter and process exit. Nearly every function here
// reads or writes through that pointer, so it must be set before they are called. Reads try the
// variable map first and then a few computed names; writes check the readonly mark, save what a
// local hides, then change the map entry. A frame pushed for locals is undone by the matching pop.
// The recursion guard and the fatal hook both end in the common exit path, except that a child
// leaves the hook directly.
constinit vesh_state* vesh = nullptr;
// A signal handler may only write objects of a type such as volatile sig_atomic_t while the main
// code reads them.
constinit volatile std::sig_atomic_t pending_signals[SIGNAL_SLOTS] = {};
constinit volatile std::sig_atomic_t any_signal_pending = 0;

// The exit taken at the recursion limit, from far down the executor stack:
// the address sanitizer would take it for an unwinding of the whole stack.
#ifdef KORVANE_SANITIZED
#define DEEP_EXIT_PATH __attribute__((no_sanitize("address")))
#else
#define DEEP_EXIT_PATH
#endif

namespace {

constexpr long NANOSECONDS_PER_MICROSECOND = 1000;

// Computed on each read and consulted only after the map has missed, so an assigned variable of
// the same name hides the computed one until it is unset. These values never reach
// build_environment on their own.
std::optional<std::string> dynamic_variable(std::string_view name) {
    if (name == "PPID")
        return std::to_string(vesh->parent_pid);
    if (name == "LINENO")
        return std::to_string(vesh->line_number);
    if (name == "RANDOM")
        return std::to_string(next_random(vesh->random));
    if (name == "EPOCHSECONDS" || name == "EPOCHREALTIME") {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        if (name == "EPOCHSECONDS")
            return std::to_string(static_cast<unsigned long>(now.tv_sec));
        char text[48];
        // The fraction is zero-padded to six digits: 5000000 ns becomes 5000 µs and prints as
        // .005000, not .5000.
        std::snprintf(text, sizeof text, "%lu.%06u", static_cast<unsigned long>(now.tv_sec),
                      static_cast<unsigned>(now.tv_nsec / NANOSECONDS_PER_MICROSECOND));
        return std::string(text);
    }
    return std::nullopt;
}

// The pointer refers to the entry inside the map, so writes through it take effect at once and it
// dangles once that name is erased.
shell_variable* find_mutable(std::string_view name) {
    auto found = vesh->variables.find(std::string(name));
    return found == vesh->variables.end() ? nullptr : &found->second;
}

void report_readonly(std::string_view name) {
    report_error("%.*s: readonly variable", static_cast<int>(name.size()), name.data());
}

// Remembers what the current function's local hides, once per name and frame.
void save_for_local(std::string_view name) {
    // Needs a frame from push_local_frame, as back() on an empty container is undefined.
    auto& frame = vesh->local_frames.back();
    for (const auto& saved : frame)
        if (saved.name == name)
            return;
    // An empty previous records that the name did not exist, which tells pop_local_frame to erase
    // it.
    saved_variable saved{std::string(name), std::nullopt};
    if (const shell_variable* existing = find_mutable(name))
        saved.previous = *existing;
    frame.push_back(std::move(saved));
}

} // namespace

bool is_valid_name(std::string_view name) {
    if (name.empty())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        // Digits count only after the first character: a1 passes, 1a does not.
        if (!letter && !(i > 0 && c >= '0' && c <= '9'))
            return false;
    }
    return true;
}

const shell_variable* find_shell_variable(std::string_view name) {
    return find_mutable(name);
}

std::optional<std::string> get_shell_variable(std::string_view name) {
    if (const shell_variable* variable = find_mutable(name))
        return variable->value;
    return dynamic_variable(name);
}

bool set_shell_variable(std::string_view name, std::string_view value, unsigned flags) {
    shell_variable* variable = find_mutable(name);
    // Checked before anything is saved or changed, so a local cannot hide a readonly variable
    // either.
    if (variable && variable->readonly) {
        report_readonly(name);
        return false;
    }
    // Must come before the write below, or the frame would save the new value.
    if (flags & VARIABLE_LOCAL)
        save_for_local(name);
    if (!variable)
        variable = &vesh->variables[std::string(name)];
    variable->value = value;
    // Without a flag the existing export mark stays, so plain assignment to an exported variable
    // keeps it exported.
    if (flags & VARIABLE_EXPORT)
        variable->exported = true;
    if (flags & VARIABLE_UNEXPORT)
        variable->exported = false;
    if (flags & VARIABLE_READONLY)
        variable->readonly = true;
    if (name == "OPTIND")
        vesh->getopts_offset = 0;
    return true;
}

bool mark_shell_variable(std::string_view name, unsigned flags) {
    shell_variable* variable = find_mutable(name);
    // Only removing the export mark is refused; a readonly variable can still be exported.
    if (variable && variable->readonly && (flags & VARIABLE_UNEXPORT)) {
        report_readonly(name);
        return false;
    }
    if (!variable)
        variable = &vesh->variables[std::string(name)];
    if (flags & VARIABLE_EXPORT)
        variable->exported = true;
    if (flags & VARIABLE_UNEXPORT)
        variable->exported = false;
    if (flags & VARIABLE_READONLY)
        variable->readonly = true;
    return true;
}

bool unset_shell_variable(std::string_view name) {
    auto found = vesh->variables.find(std::string(name));
    // Unsetting a name that is not in the map counts as success.
    if (found == vesh->variables.end())
        return true;
    if (found->second.readonly) {
        report_error("%.*s: readonly variable", static_cast<int>(name.size()), name.data());
        return false;
    }
    vesh->variables.erase(found);
    return true;
}

void push_local_frame() {
    vesh->local_frames.emplace_back();
}

// Puts back what each local hid, export mark and all.
void pop_local_frame() {
    if (vesh->local_frames.empty())
        fatal_error_text("BUG: nesting underflow");
    auto frame = std::move(vesh->local_frames.back());
    vesh->local_frames.pop_back();
    // Works on the map directly, past the readonly check, so a local made readonly in the function
    // does not block the restore.
    for (auto it = frame.rbegin(); it != frame.rend(); ++it) {
        if (it->previous)
            vesh->variables[it->name] = std::move(*it->previous);
        else
            vesh->variables.erase(it->name);
    }
}

std::vector<std::string> build_environment() {
    std::vector<std::string> entries;
    entries.reserve(vesh->variables.size() + vesh->foreign_environment.size());
    for (const auto& [name, variable] : vesh->variables)
        if (variable.exported)
            entries.push_back(name + "=" + variable.value);
    for (const auto& entry : vesh->foreign_environment)
        entries.push_back(entry);
    return entries;
}

std::string option_letters() {
    std::string letters;
    if (vesh->errexit)
        letters += 'e';
    if (vesh->interactive_letter)
        letters += 'i';
    if (vesh->xtrace)
        letters += 'x';
    if (vesh->flag_c)
        letters += 'c';
    if (vesh->flag_s)
        letters += 's';
    return letters;
}

DEEP_EXIT_PATH void enter_nesting() {
    // The count rises before the test, so a depth equal to RECURSION_LIMIT still runs and the next
    // level exits. Each entry needs its leave_nesting.
    if (++vesh->depth > RECURSION_LIMIT) {
        report_error("fatal recursion (depth %u)", vesh->depth);
        vesh_exit(fatal_exit_code);
    }
}

void leave_nesting() {
    --vesh->depth;
}

// A status of zero or more is an exit code; a negative one is a signal number negated, so -15
// means ending by signal 15.
DEEP_EXIT_PATH void vesh_exit(int status) {
    std::fflush(stdout);
    if (!vesh->exit_trap_ran && vesh->traps[0] && !vesh->traps[0]->empty()) {
        // Set before the action runs, so an exit inside the trap skips this block and ends the
        // process with its own status.
        vesh->exit_trap_ran = true;
        const std::string action = std::move(*vesh->traps[0]);
        vesh->traps[0].reset();
        // Clears control flow left over from the code that was exiting, so the action does not
        // start with a pending return or break.
        vesh->returning = false;
        vesh->abandon = false;
        vesh->break_count = vesh->continue_count = 0;
        const int saved = vesh->last_status;
        // The action sees the exit code as the last status; for a signal it sees the status from
        // before.
        vesh->last_status = status >= 0 ? status : saved;
        run_text(action);
        vesh->last_status = saved;
    }
    vesh->exit_trap_ran = true;
    std::fflush(stdout);
    // _exit skips stdio flushing and atexit handlers, hence the flush above. A signal is reported
    // as STATUS_SIGNAL_BASE plus its number, since subtracting -15 adds 15.
    if (vesh->in_child)
        _exit(status >= 0 ? status & 0xff : STATUS_SIGNAL_BASE - status);
    // Comes before the signal is raised again, which may end the process.
    give_terminal_back();
    if (status < 0)
        reraise_fatal_signal(-status);
    std::exit(status & 0xff);
}

void vesh_fatal_hook() {
    if (vesh->in_child) {
        std::fflush(stdout);
        _exit(fatal_exit_code);
    }
    // Cleared first so that a fatal error during the exit trap does not enter this hook again.
    fatal_exit_hook = nullptr;
    vesh_exit(fatal_exit_code);
}
