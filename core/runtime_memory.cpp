// The memory that the C++ run-time asks for: new, and thrown exceptions. Both
// end in "out of memory" when there is none, like every other allocation.
//
// new dies by itself, so that start-up installs no handler (whose variable
// would cost every process a page of its own). The sanitizer build keeps the
// sanitizer's new, which reports a failure itself.
//
// The C++ library's allocator of exceptions keeps an emergency pool for throws
// when memory has run out, and allocates it before main in every process,
// whether it ever throws or not. Here an exception is only an interpreter's
// return point: defining its routines keeps that allocator and its pool out of
// the executable. The layout below is x86-64's; elsewhere the library's
// allocator stays.

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lib/base/checked_calls.h"

#if !defined(KORVANE_SANITIZED)

void* operator new(std::size_t size) {
    return alloc_or_die(size ? size : 1);
}

void* operator new[](std::size_t size) {
    return operator new(size);
}

#endif

#if defined(__x86_64__)

namespace {

// What the C++ ABI of this platform keeps in front of a thrown object (its
// reference count and exception header), and the size of the record of an
// exception rethrown through a std::exception_ptr.
constexpr std::size_t THROWN_HEADER_SIZE = 128;
constexpr std::size_t DEPENDENT_RECORD_SIZE = 112;

// Returns a block of size bytes whose first zeroed bytes are cleared.
char* allocate_cleared_or_die(std::size_t size, std::size_t zeroed) {
    char* block = static_cast<char*>(alloc_or_die(size));
    std::memset(block, 0, zeroed);
    return block;
}

} // namespace

extern "C" void* __cxa_allocate_exception(std::size_t size) noexcept {
    return allocate_cleared_or_die(THROWN_HEADER_SIZE + size, THROWN_HEADER_SIZE) +
           THROWN_HEADER_SIZE;
}

extern "C" void __cxa_free_exception(void* object) noexcept {
    std::free(static_cast<char*>(object) - THROWN_HEADER_SIZE);
}

extern "C" void* __cxa_allocate_dependent_exception() noexcept {
    return allocate_cleared_or_die(DEPENDENT_RECORD_SIZE, DEPENDENT_RECORD_SIZE);
}

extern "C" void __cxa_free_dependent_exception(void* record) noexcept {
    std::free(record);
}

#endif
