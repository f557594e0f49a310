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

// Calls body(context) on a stack of its own, mapped with room bytes of
// address space that take memory only as the stack grows, so that deep
// recursion is bounded by the memory there is rather than by the stack
// limit. body must not return or let an exception out; it ends the process.
// Returns false, without calling body, where no such stack can be had (or in
// builds with the address sanitizer, which does not follow switched stacks
// well); the caller then runs body on its own stack.
bool run_on_own_stack(std::size_t room, void (*body)(void*), void* context);

// The room for run_on_own_stack that deep recursion is meant to have: the
// size of the memory, within a quarter of the address space.
std::size_t memory_sized_stack_room();

class stack_guard {
  public:
    struct own_stack_t {};
    static constexpr own_stack_t OWN_STACK{};

    // Takes the caller's frame as the base and allows the stack to grow by
    // up to room bytes below it, raising the soft stack limit toward room
    // when the hard limit allows (the raised limit is kept, and inherited
    // by children, which only lets their stacks grow further). Where the
    // limit stays lower, the bound is the limit less a safety margin.
    explicit stack_guard(std::size_t room);
    // On a stack from run_on_own_stack, whose room the stack limit does not
    // touch: the bound is room less the safety margin.
    stack_guard(std::size_t room, own_stack_t);

    // True once the stack has grown past the bound.
    bool exhausted() const {
        const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        return base_ - here > room_;
    }

  private:
    std::uintptr_t base_;
    std::uintptr_t room_;
};
