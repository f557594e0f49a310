// The package headers, read and looked up within their bounds.

#include "archive/formats/rpm_header.h"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/io/io.h"
#include "lib/wire/byte_order.h"
#include "lib/wire/byte_reader.h"

namespace {

// Reads the two headers of an rpm package and answers lookups of the main header's values by tag.
// read_rpm_headers steps over the lead and the signature header, loads and sorts the main index,
// and maps the file so that values are taken from the store in place. rpm_tag_int and
// rpm_tag_string search that index and test the offsets against the store before touching it. The
// strings handed out point into the mapping, so they are valid as long as the rpm_headers object
// lives.
constexpr off_t LEAD_SIZE = 96;
constexpr std::size_t HEADER_INTRO_SIZE = 16;
constexpr std::size_t INDEX_ENTRY_SIZE = 16;
constexpr std::uint32_t HEADER_MAGIC = 0x8EADE801;
constexpr std::size_t SIGNATURE_ALIGNMENT = 8;

// The value types the lookups understand; an entry of another type is treated as absent.
enum rpm_type : std::uint32_t {
    RPM_INT8 = 2,
    RPM_INT16 = 3,
    RPM_INT32 = 4,
    RPM_STRING = 6,
    RPM_STRING_ARRAY = 8,
    RPM_I18N_STRING = 9,
};

// What starts a header: its magic and version, and the sizes of its index and store.
struct header_intro {
    be32 magic;
    std::uint8_t reserved[4];
    be32 count;
    be32 store_size;
};
// The struct is filled straight from the file's bytes, so it must have no padding: four parts of 4
// bytes.
static_assert(sizeof(header_intro) == HEADER_INTRO_SIZE);

struct header_extent {
    std::uint32_t count;
    std::uint32_t store_size;
};

void read_exact_or_short(int fd, void* buffer, std::size_t length) {
    const ssize_t got = read_all(fd, buffer, length);
    if (got < 0)
        fatal_errno_text("read error");
    if (static_cast<std::size_t>(got) != length)
        fatal_error_text("short read");
}

// Used for both headers; it leaves fd at the first index entry.
header_extent read_header_intro(int fd, const char* label) {
    header_intro intro;
    read_exact_or_short(fd, &intro, sizeof intro);
    if (intro.magic != HEADER_MAGIC)
        fatal_error("invalid RPM header magic in '%s'", label);
    return {intro.count, intro.store_size};
}

// The header must lie inside the file: its index and store are not read
// into memory before that is known.
void check_within_file(std::uint64_t end, std::uint64_t file_size) {
    // Equality passes: a package may end right after its headers.
    if (end > file_size)
        fatal_error_text("short read");
}

// The binary search needs the entries sorted by tag. With duplicate tags it finds the one that
// came first in the file, as the sort is stable.
const rpm_index_entry* find_entry(const rpm_headers& headers, std::uint32_t tag) {
    const auto found = std::lower_bound(
        headers.entries.begin(), headers.entries.end(), tag,
        [](const rpm_index_entry& entry, std::uint32_t wanted) { return entry.tag < wanted; });
    if (found == headers.entries.end() || found->tag != tag)
        return nullptr;
    return &*found;
}

const std::uint8_t* store(const rpm_headers& headers) {
    return headers.mapping + headers.store_position;
}

// The strings stored from offset on, at most count of them, each ending
// inside the store.
std::vector<std::string_view> split_strings(const rpm_headers& headers,
                                            const rpm_index_entry& entry) {
    std::vector<std::string_view> strings;
    const char* text = reinterpret_cast<const char*>(store(headers));
    std::size_t at = entry.offset;
    // The count comes from the file, so it limits the loop but is not used to reserve memory. An
    // offset outside the store gives an empty list.
    while (strings.size() < entry.count && at < headers.store_size) {
        const void* end = std::memchr(text + at, '\0', headers.store_size - at);
        if (!end)
            break;
        const std::size_t length = static_cast<const char*>(end) - (text + at);
        strings.emplace_back(text + at, length);
        // With "usr\0bin\0" at offset 0, the first string has length 3 and the next starts at 4;
        // the walk ends at 8.
        at += length + 1;
    }
    return strings;
}

} // namespace

rpm_headers::~rpm_headers() {
    // The mapping is still null when reading failed before it was made.
    if (mapping)
        munmap(const_cast<std::uint8_t*>(mapping), mapping_size);
}

// Expects a newly constructed headers object: an earlier mapping would be overwritten without
// being unmapped, and cached strings would still point into it.
void read_rpm_headers(int fd, const char* label, rpm_headers& headers) {
    lseek_or_die(fd, LEAD_SIZE, SEEK_SET);
    struct stat status;
    fstat_or_die(fd, &status, label);
    const auto file_size = static_cast<std::uint64_t>(status.st_size);
    std::uint64_t position = LEAD_SIZE;

    const header_extent signature = read_header_intro(fd, label);
    std::uint64_t store_size = signature.store_size;
    // The signature's store is padded to 8 bytes: a size of 13 takes up 16. The main header's
    // store is used with its size as stated.
    store_size = (store_size + SIGNATURE_ALIGNMENT - 1) / SIGNATURE_ALIGNMENT * SIGNATURE_ALIGNMENT;
    // Computed in 64 bits, where 32-bit counts times 16 cannot overflow.
    position += HEADER_INTRO_SIZE + std::uint64_t{signature.count} * INDEX_ENTRY_SIZE + store_size;
    // Needed before the seek, as seeking past the end of a file succeeds.
    check_within_file(position, file_size);
    lseek_or_die(fd, static_cast<off_t>(position), SEEK_SET);

    const header_extent main = read_header_intro(fd, label);
    position += HEADER_INTRO_SIZE;
    const std::uint64_t index_size = std::uint64_t{main.count} * INDEX_ENTRY_SIZE;
    // Covers index and store together, before a vector of a size taken from the file is allocated.
    check_within_file(position + index_size + main.store_size, file_size);
    std::vector<std::uint8_t> index(static_cast<std::size_t>(index_size));
    read_exact_or_short(fd, index.data(), index.size());
    position += index_size;
    headers.store_position = static_cast<std::size_t>(position);
    headers.store_size = main.store_size;
    position += main.store_size;
    lseek_or_die(fd, static_cast<off_t>(position), SEEK_SET);

    byte_reader entries(index);
    headers.entries.resize(main.count);
    // Braces evaluate their elements from left to right, so the four reads fill tag, type, offset
    // and count in stored order.
    for (rpm_index_entry& entry : headers.entries)
        entry = {entries.be32(), entries.be32(), entries.be32(), entries.be32()};
    // find_entry depends on this order.
    std::stable_sort(
        headers.entries.begin(), headers.entries.end(),
        [](const rpm_index_entry& a, const rpm_index_entry& b) { return a.tag < b.tag; });

    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounds to whole pages beyond the position: with 4096-byte pages, 5000 gives 8192 and 8192
    // gives 12288.
    headers.mapping_size = static_cast<std::size_t>(position) / page * page + page;
    // Mapped from the start of the file because a mapping's offset must be a multiple of the page
    // size; store_position can therefore be a plain file offset.
    void* mapped = mmap(nullptr, headers.mapping_size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED)
        fatal_errno("mmap '%s'", label);
    // Set after the check, so the destructor does not try to unmap MAP_FAILED.
    headers.mapping = static_cast<const std::uint8_t*>(mapped);
}

std::int64_t rpm_tag_int(const rpm_headers& headers, std::uint32_t tag, std::uint32_t index) {
    const rpm_index_entry* entry = find_entry(headers, tag);
    if (!entry || index >= entry->count)
        return -1;
    std::uint64_t width = 0;
    switch (entry->type) {
    case RPM_INT8: width = 1; break;
    case RPM_INT16: width = 2; break;
    case RPM_INT32: width = 4; break;
    default: return -1;
    }
    // In 64 bits, so that a large offset or index cannot wrap round. A 16-bit value at offset 10,
    // index 3, starts at 16 and needs a store of at least 18 bytes.
    const std::uint64_t at = entry->offset + std::uint64_t{index} * width;
    if (at + width > headers.store_size)
        return -1;
    const std::uint8_t* value = store(headers) + at;
    switch (width) {
    // Values are sign-extended, so a stored 32-bit 0xFFFFFFFF comes out as -1 too.
    case 1: return static_cast<std::int8_t>(value[0]);
    case 2: return static_cast<std::int16_t>(load_be16(value));
    default: return static_cast<std::int32_t>(load_be32(value));
    }
}

std::optional<std::string_view> rpm_tag_string(rpm_headers& headers, std::uint32_t tag,
                                               std::uint32_t index) {
    const rpm_index_entry* entry = find_entry(headers, tag);
    if (!entry || index >= entry->count)
        return std::nullopt;
    if (entry->type != RPM_STRING && entry->type != RPM_STRING_ARRAY &&
        entry->type != RPM_I18N_STRING)
        return std::nullopt;
    // A plain string holds one value whatever its count says.
    if (entry->type == RPM_STRING && index != 0)
        return std::nullopt;
    // The array is split at its first lookup and kept by tag, so walking all file names does not
    // scan the store again for each index.
    auto cached = headers.string_arrays.find(tag);
    if (cached == headers.string_arrays.end())
        cached = headers.string_arrays.emplace(tag, split_strings(headers, *entry)).first;
    // The list can be shorter than the entry's count when the strings run out of the store.
    if (index >= cached->second.size())
        return std::nullopt;
    return cached->second[index];
}
