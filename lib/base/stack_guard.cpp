// The stack depth bound of recursive parsers and evaluators.

#include "lib/base/stack_guard.h"

#include <sys/resource.h>

namespace {

// What is kept free below the bound for the frames of the routines that
// report the failure (and for the sanitizers' larger frames).
constexpr std::size_t SAFETY_MARGIN = 1 << 20;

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
