// The stack depth bound of recursive parsers and evaluators.

#include "lib/base/stack_guard.h"

#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <sys/resource.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

// What is kept free below the bound for the frames of the routines that
// report the failure (and for the sanitizers' larger frames).
constexpr std::size_t SAFETY_MARGIN = 1 << 20;

#ifndef KORVANE_SANITIZED
// What run_on_own_stack hands to the routine it starts on the new stack
// (makecontext passes only int arguments); set once, before the switch.
struct own_stack_start {
    void (*body)(void*);
    void* context;
};

constinit own_stack_start pending_start{};

void start_body() {
    pending_start.body(pending_start.context);
    // body ends the process; there is no context to come back to.
    _exit(EXIT_FAILURE);
}
#endif

} // namespace

stack_guard::stack_guard(std::size_t room)
    : base_(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0))), room_(room) {
    rlimit limit{};
    if (getrlimit(RLIMIT_STACK, &limit) != 0)
        limit.rlim_cur = limit.rlim_max = 0;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < room + SAFETY_MARGIN) {
        const rlim_t wanted = room + SAFETY_MARGIN;
        const rlim_t raised =
            limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted : limit.rlim_max;
        if (raised > limit.rlim_cur) {
            rlimit changed = limit;
            changed.rlim_cur = raised;
            if (setrlimit(RLIMIT_STACK, &changed) == 0)
                limit.rlim_cur = raised;
        }
    }
    const std::size_t usable = limit.rlim_cur == RLIM_INFINITY      ? room
                               : limit.rlim_cur > 2 * SAFETY_MARGIN ? limit.rlim_cur - SAFETY_MARGIN
                                                                    : limit.rlim_cur / 2;
    if (usable < room_)
        room_ = usable;
}

stack_guard::stack_guard(std::size_t room, own_stack_t)
    : base_(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0))),
      room_(room > 2 * SAFETY_MARGIN ? room - SAFETY_MARGIN : room / 2) {}

std::size_t memory_sized_stack_room() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0)
        return 0;
    const std::size_t most = SIZE_MAX / 4;
    const auto count = static_cast<std::size_t>(pages);
    const auto size = static_cast<std::size_t>(page_size);
    return count > most / size ? most : count * size;
}

bool run_on_own_stack(std::size_t room, void (*body)(void*), void* context) {
#ifdef KORVANE_SANITIZED
    (void)room, (void)body, (void)context;
    return false;
#else
    if (room == 0)
        return false;
    void* stack = mmap(nullptr, room, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED)
        return false;
    // The lowest page stays unmapped, so that running past the bound faults.
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    if (mprotect(stack, page, PROT_NONE) != 0) {
        munmap(stack, room);
        return false;
    }
    ucontext_t started;
    if (getcontext(&started) == 0) {
        started.uc_stack.ss_sp = stack;
        started.uc_stack.ss_size = room;
        started.uc_link = nullptr;
        pending_start = {body, context};
        makecontext(&started, start_body, 0);
        setcontext(&started);
    }
    munmap(stack, room);
    return false;
#endif
}
