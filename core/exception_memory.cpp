// The memory of thrown exceptions. The C++ library's own allocator keeps an
// emergency pool for throws when memory has run out, and allocates it before
// main in every process, whether it ever throws or not. Here an exception is
// only an interpreter's return point, and a throw without memory is "out of
// memory" like any other allocation: defining these routines keeps the
// library's allocator and its pool out of the executable. The layout below is
// x86-64's; elsewhere the library's allocator stays.

#if defined(__x86_64__)

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "lib/messages.h"

namespace {

// What the C++ ABI of this platform keeps in front of a thrown object (its
// reference count and exception header), and the size of the record of an
// exception rethrown through a std::exception_ptr.
constexpr std::size_t THROWN_HEADER_SIZE = 128;
constexpr std::size_t DEPENDENT_RECORD_SIZE = 112;

// Returns a block of size bytes whose first zeroed bytes are cleared.
char* allocate_cleared_or_die(std::size_t size, std::size_t zeroed) {
    char* block = static_cast<char*>(std::malloc(size));
    if (!block)
        fatal_error_text("out of memory");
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
