// Binding files to loop block devices ("/dev/loop%u", block major 7), for
// losetup and mount, and describing and detaching them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Binding flags: read-only is ours, every other bit goes to the kernel as
// loop status flags.
enum : unsigned {
    LOOP_BIND_READ_ONLY = 0x1,
    LOOP_BIND_AUTOCLEAR = 0x4, // dropped and retried when the kernel refuses it
    LOOP_BIND_PARTITION_SCAN = 0x8,
};

// The number that "/dev/loop-control" hands out, -1 when it refuses, -2 when
// the control device cannot be opened (then devices are found by scanning).
int allocate_free_loop_number();

// Binds file at offset to device, or when device is empty to the first free
// loop device, whose path is stored into device; a missing "/dev/loop%u" node
// is made (mode 0660). A file that cannot be opened read-write is bound
// read-only. Returns the bound device's descriptor, owned by the caller, or
// -1, or minus the error number when the file cannot be opened; errno is set
// on every failure.
int attach_loop_device(std::string& device, const char* file, std::uint64_t offset, unsigned flags);

// Unbinds the device: 0, -1 when the kernel refuses, 1 when the device cannot
// be opened; errno is set on failure.
int detach_loop_device(const char* device);

// "OFFSET FILE" of a bound device; none, with errno set, when the device
// cannot be opened or is not bound.
std::optional<std::string> describe_loop_device(const char* device);
