// The probe engine: region reads through a shared read-ahead buffer, the
// label and UUID setters, and the order of the probes.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "hardware/volume_id/volume_id.h"
#include "lib/wire/byte_reader.h"

namespace {

// Reads parts of a volume through two buffers held in the probe state, turns raw label and UUID
// bytes into text, and runs the probes in order until one matches or a read error stops them.
// Reads go through read_volume_region, whose pointers last only until a later call refills the
// region buffer or a failure frees both buffers, so a caller must copy what it wants to keep.
// probe_volume drops the buffers when done but leaves label, UUID and type in the state for its
// caller.
void release_buffers(volume_probe_state& state) {
    std::free(state.readahead_buffer);
    std::free(state.region_buffer);
    state.readahead_buffer = nullptr;
    state.region_buffer = nullptr;
    state.readahead_length = 0;
    state.region_length = 0;
    state.region_offset = 0;
}

// Reads length bytes at offset into buffer, retrying short reads.
bool read_at(int fd, std::uint64_t offset, std::uint8_t* buffer, std::size_t length) {
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset))
        return false;
    std::size_t done = 0;
    while (done < length) {
        const ssize_t got = read(fd, buffer + done, length - done);
        if (got < 0 && errno == EINTR)
            continue;
        // End of file counts as failure too, so a caller gets the full length or nothing.
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// A failure near the start sets read_error, which ends the whole probing. One further out costs
// only the probe that asked, since the volume may simply end before that offset. Both buffers are
// freed, so pointers returned earlier are dead as well.
const std::uint8_t* failed_read(volume_probe_state& state, std::uint64_t offset) {
    if (offset < VOLUME_REGION_LIMIT)
        state.read_error = 1;
    release_buffers(state);
    return nullptr;
}

bool is_trimmed_away(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

// The state takes over fd and closes it when freed.
volume_probe_state* new_volume_probe_state(int fd) {
    auto* state = new volume_probe_state;
    state->fd = fd;
    return state;
}

void free_volume_probe_state(volume_probe_state* state) {
    if (!state)
        return;
    if (state->fd >= 0)
        close(state->fd);
    release_buffers(*state);
    delete state;
}

const std::uint8_t* read_volume_region(volume_probe_state& state, std::uint64_t offset,
                                       std::size_t length) {
    // Keeps offset + length from wrapping round to a small end that would pass the checks below.
    if (offset > UINT64_MAX - length)
        return nullptr;
    const std::uint64_t end = offset + length;
    if (end <= VOLUME_READAHEAD_SIZE) {
        if (!state.readahead_buffer) {
            state.readahead_buffer = static_cast<std::uint8_t*>(std::malloc(VOLUME_READAHEAD_SIZE));
            if (!state.readahead_buffer)
                return nullptr;
        }
        // The buffer holds an unbroken run from byte 0. With 512 bytes held, 512 bytes wanted at
        // 1024 need an end of 1536, so bytes 0 to 1535 are read again from the start.
        if (state.readahead_length < end) {
            state.readahead_length = end;
            if (!read_at(state.fd, 0, state.readahead_buffer, end))
                return failed_read(state, 0);
        }
        return state.readahead_buffer + offset;
    }
    if (length > VOLUME_REGION_LIMIT)
        return nullptr;
    // A request lying wholly inside the last region is served without a read.
    if (state.region_buffer && offset >= state.region_offset &&
        end <= state.region_offset + state.region_length)
        return state.region_buffer + (offset - state.region_offset);
    // At least one byte is asked for, because realloc with size 0 may free the block and return
    // null. If it fails, the old region and its bounds stay valid.
    auto* grown =
        static_cast<std::uint8_t*>(std::realloc(state.region_buffer, length ? length : 1));
    if (!grown)
        return nullptr;
    state.region_buffer = grown;
    // The bounds are set before the read; if that fails, failed_read clears them together with the
    // buffer.
    state.region_offset = offset;
    state.region_length = length;
    if (!read_at(state.fd, offset, state.region_buffer, length))
        return failed_read(state, offset);
    return state.region_buffer;
}

// The reader borrows the state's buffer, so it must be used up before the next read. A failed read
// shows as a reader that is not ok().
byte_reader read_volume_bytes(volume_probe_state& state, std::uint64_t offset, std::size_t length) {
    const std::uint8_t* bytes = read_volume_region(state, offset, length);
    if (!bytes) {
        byte_reader failed;
        failed.skip(1); // it has no bytes, so it fails
        return failed;
    }
    return byte_reader(std::span(bytes, length));
}

// All of length must be readable, although only record_size bytes are copied: a 204-byte record
// asked for with length 592 fails on a 300-byte volume. A record larger than length is refused, as
// the copy would run past the region.
bool copy_volume_record(volume_probe_state& state, std::uint64_t offset, std::size_t length,
                        void* record, std::size_t record_size) {
    const std::uint8_t* bytes =
        record_size <= length ? read_volume_region(state, offset, length) : nullptr;
    if (!bytes)
        return false;
    std::memcpy(record, bytes, record_size);
    return true;
}

// The label ends at its first NUL or at the size limit, and then loses trailing blanks, so "DISK"
// padded with spaces becomes "DISK". The first terminator is what lets strlen run on a field that
// has none.
void set_volume_label(volume_probe_state& state, const std::uint8_t* bytes, std::size_t length) {
    if (length > VOLUME_LABEL_SIZE - 1)
        length = VOLUME_LABEL_SIZE - 1;
    std::memcpy(state.label, bytes, length);
    state.label[length] = '\0';
    std::size_t end = std::strlen(state.label);
    while (end > 0 && is_trimmed_away(state.label[end - 1]))
        --end;
    state.label[end] = '\0';
}

// Stops at a zero unit, at the end of the source or at the first character that does not fit; an
// odd last byte is ignored. The result is terminated unless destination_size is 0.
void utf16_to_utf8(char* destination, std::size_t destination_size, const std::uint8_t* source,
                   bool big_endian, std::size_t source_bytes) {
    if (destination_size == 0)
        return;
    std::size_t used = 0;
    byte_reader units(std::span(source, source_bytes));
    while (units.has(2)) {
        const unsigned unit = big_endian ? units.be16() : units.le16();
        if (unit == 0)
            break;
        char encoded[3];
        std::size_t count;
        if (unit < 0x80) {
            encoded[0] = static_cast<char>(unit);
            count = 1;
        } else if (unit < 0x800) {
            // For example, 0x00E9 gives C3 A9.
            encoded[0] = static_cast<char>(0xC0 | unit >> 6);
            encoded[1] = static_cast<char>(0x80 | (unit & 0x3F));
            count = 2;
        } else {
            // For example, 0x20AC gives E2 82 AC.
            encoded[0] = static_cast<char>(0xE0 | unit >> 12);
            encoded[1] = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            encoded[2] = static_cast<char>(0x80 | (unit & 0x3F));
            count = 3;
        }
        // The extra one keeps room for the terminator, and a character is dropped whole rather
        // than cut in the middle.
        if (used + count + 1 > destination_size)
            break;
        std::memcpy(destination + used, encoded, count);
        used += count;
    }
    destination[used] = '\0';
}

void set_volume_label_utf16(volume_probe_state& state, const std::uint8_t* bytes, bool big_endian,
                            std::size_t byte_count) {
    utf16_to_utf8(state.label, VOLUME_LABEL_SIZE, bytes, big_endian, byte_count);
}

void set_volume_uuid(volume_probe_state& state, const std::uint8_t* bytes,
                     volume_uuid_format format) {
    // Indexed by the value of format, so this order must follow the enum's.
    static constexpr std::size_t LENGTHS[] = {4, 8, 16, 36};
    const std::size_t length = LENGTHS[format];
    bool all_zero = true;
    for (std::size_t i = 0; i < length; ++i)
        all_zero = all_zero && bytes[i] == 0;
    // An all-zero field means the volume has no UUID; whatever state.uuid held before stays.
    if (all_zero)
        return;
    char* out = state.uuid;
    switch (format) {
    case VOLUME_UUID_SERIAL32: {
        // A little-endian number, shown as two groups of four digits.
        const std::uint32_t serial = load_le32(bytes);
        // Bytes 78 56 34 12 load as 0x12345678 and print as "1234-5678".
        std::snprintf(out, VOLUME_UUID_SIZE, "%04X-%04X", static_cast<unsigned>(serial >> 16),
                      static_cast<unsigned>(serial & 0xFFFF));
        break;
    }
    case VOLUME_UUID_SERIAL64:
        std::snprintf(out, VOLUME_UUID_SIZE, "%016llX",
                      static_cast<unsigned long long>(load_le64(bytes)));
        break;
    case VOLUME_UUID_STANDARD:
        for (std::size_t i = 0; i < 16; ++i) {
            // Each call writes two digits and a terminator, and the next digit or dash overwrites
            // that terminator. Dashes after bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12, 36
            // characters in all.
            out += std::snprintf(out, 3, "%02x", bytes[i]);
            if (i == 3 || i == 5 || i == 7 || i == 9)
                *out++ = '-';
        }
        break;
    case VOLUME_UUID_TEXT:
        std::memcpy(out, bytes, 36);
        out[36] = '\0';
        break;
    }
}

// Returns -1 only for a read error. A 0 does not mean that a probe matched; the caller must look
// at the type, label and UUID. The order decides when several signatures are present: a RAID or
// LUKS mark wins over a filesystem found later.
int probe_volume(volume_probe_state& state, std::uint64_t device_size) {
    static constexpr volume_probe_fn EARLY[] = {probe_vfat,     probe_exfat, probe_littlefs,
                                                probe_squashfs, probe_xfs,   probe_bcache};
    static constexpr volume_probe_fn LATE[] = {
        probe_swap,    probe_ext,  probe_btrfs, probe_reiserfs, probe_jfs,  probe_udf,
        probe_iso9660, probe_hfs,  probe_f2fs,  probe_nilfs2,   probe_ntfs, probe_cramfs,
        probe_romfs,   probe_sysv, probe_minix, probe_ocfs2,    probe_ubifs};
    auto run = [&] {
        if (device_size != 0 && (probe_raid_member(state, device_size) == 0 || state.read_error))
            return;
        if (probe_luks(state) == 0 || state.read_error)
            return;
        for (volume_probe_fn probe : EARLY) {
            if (probe(state) == 0 || state.read_error)
                return;
        }
        // Fills the read-ahead buffer in one go so that the late probes need few reads of their
        // own. A volume shorter than this window fails here and never reaches them.
        read_volume_region(state, 0, VOLUME_READAHEAD_SIZE);
        if (state.read_error)
            return;
        for (volume_probe_fn probe : LATE) {
            if (probe(state) == 0 || state.read_error)
                return;
        }
    };
    // The lambda lets every early return end up at the release below.
    run();
    release_buffers(state);
    return state.read_error ? -1 : 0;
}
