// devmem: read or write one word of physical memory.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/command.h"
#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/text/numbers.h"

KORVANE_COMMAND("devmem", devmem_entry, sbin, drop,
                "ADDRESS [WIDTH [VALUE]]\n"
                "\n"
                "Read or write a word of physical memory\n"
                "\n"
                "\tADDRESS\tIn decimal, octal (0...) or hexadecimal (0x...)\n"
                "\tWIDTH\tIn bits (8, 16, 32, 64) or b, h, w, l (default 32)\n"
                "\tVALUE\tWritten when given, else the word is printed");

namespace {

constexpr unsigned DEFAULT_WIDTH = 32;
constexpr unsigned BITS_PER_BYTE = 8;
constexpr unsigned BITS_PER_DIGIT = 4;

std::uint64_t number_or_usage(const char* text) {
    char* end;
    const std::uint64_t value = text_to_u64_checked(text, &end, 0);
    if (errno)
        show_usage_and_exit();
    return value;
}

unsigned width_in_bits(const char* text) {
    if (!*text)
        return 0;
    if ((*text >= '0' && *text <= '9') || text[1])
        return static_cast<unsigned>(number_or_usage(text));
    static constexpr char LETTERS[] = "bhwl";
    const char* letter = std::strchr(LETTERS, *text | 0x20);
    return letter && *letter ? BITS_PER_BYTE << (letter - LETTERS) : 0;
}

// An address need not be aligned to the width: the word is still moved in
// one access of that width.
typedef std::uint16_t unaligned_u16 __attribute__((aligned(1)));
typedef std::uint32_t unaligned_u32 __attribute__((aligned(1)));
typedef std::uint64_t unaligned_u64 __attribute__((aligned(1)));

} // namespace

int devmem_entry(int, char** argv) {
    if (!argv[1])
        show_usage_and_exit();
    const std::uint64_t address = number_or_usage(argv[1]);
    const unsigned width = argv[2] ? width_in_bits(argv[2]) : DEFAULT_WIDTH;
    if (width != 8 && width != 16 && width != 32 && width != 64)
        fatal_error("bad width");
    const bool writing = argv[2] && argv[3];
    const std::uint64_t value = writing ? number_or_usage(argv[3]) : 0;

    const unique_fd fd = open_path_or_die("/dev/mem", (writing ? O_RDWR : O_RDONLY) | O_SYNC);
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t offset = address & (page - 1);
    // An access that crosses the page's end needs the next page too.
    const std::size_t span = offset + width / BITS_PER_BYTE > page ? 2 * page : page;
    void* map = mmap(nullptr, span, writing ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                     fd.get(), static_cast<off_t>(address - offset));
    if (map == MAP_FAILED)
        fatal_errno("mmap");
    void* at = static_cast<char*>(map) + offset;
    if (writing) {
        switch (width) {
        case 8: *static_cast<volatile std::uint8_t*>(at) = static_cast<std::uint8_t>(value); break;
        case 16:
            *static_cast<volatile unaligned_u16*>(at) = static_cast<unaligned_u16>(value);
            break;
        case 32:
            *static_cast<volatile unaligned_u32*>(at) = static_cast<unaligned_u32>(value);
            break;
        default:
            *static_cast<volatile unaligned_u64*>(at) = static_cast<unaligned_u64>(value);
            break;
        }
    } else {
        std::uint64_t word;
        switch (width) {
        case 8: word = *static_cast<const volatile std::uint8_t*>(at); break;
        case 16: word = *static_cast<const volatile unaligned_u16*>(at); break;
        case 32: word = *static_cast<const volatile unaligned_u32*>(at); break;
        default: word = *static_cast<const volatile unaligned_u64*>(at); break;
        }
        std::printf("0x%0*llX\n", static_cast<int>(width / BITS_PER_DIGIT),
                    static_cast<unsigned long long>(word));
    }
    munmap(map, span);
    return 0;
}
