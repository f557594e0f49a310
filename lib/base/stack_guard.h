// A bound on the depth of the C stack for recursive parsers and evaluators:
// endless nesting or recursion is caught with room to spare and ends with a
// message, not with a signal.
//
//     stack_guard guard(STACK_ROOM);
//     ...
//     if (guard.exhausted())
//         fatal_error_text("recursion too deep");
#pragma once

#include <cstddef>
#include <cstdint>

class stack_guard {
  public:
    // Takes the caller's frame as the base and allows the stack to grow by
    // up to room bytes below it, raising the soft stack limit toward room
    // when the hard limit allows (the raised limit is kept, and inherited
    // by children, which only lets their stacks grow further). Where the
    // limit stays lower, the bound is the limit less a safety margin.
    explicit stack_guard(std::size_t room);

    // True once the stack has grown past the bound.
    bool exhausted() const {
        const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        return base_ - here > room_;
    }

  private:
    std::uintptr_t base_;
    std::uintptr_t room_;
};
