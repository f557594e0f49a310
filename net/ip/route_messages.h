// What the ip commands share in handling the kernel's messages: addresses
// in attributes, and flushes that send each listed object back as a
// deletion.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "net/ip/inet_prefix.h"
#include "net/ip/route_netlink.h"

// The address bytes of a parsed address or prefix.
inline std::span<const std::uint8_t> address_bytes(const ip_prefix_value& prefix) {
    return {reinterpret_cast<const std::uint8_t*>(prefix.data), prefix.bytelen};
}

// An address attribute as a prefix of the family and length; the address
// is zero when the attribute is absent, and cut to the record's size.
inline ip_prefix_value address_of_attribute(const netlink_attribute& attribute, int family,
                                            int bits) {
    ip_prefix_value prefix{};
    prefix.family = static_cast<std::uint8_t>(family);
    prefix.bitlen = static_cast<std::int16_t>(bits);
    prefix.bytelen = static_cast<std::uint8_t>(family == AF_INET6 ? 16 : 4);
    if (attribute)
        std::memcpy(prefix.data, attribute.data.data(),
                    std::min(attribute.data.size(), sizeof prefix.data));
    return prefix;
}

// Queues the message again as a request of the deletion type, sending the
// queue first when it is full; false when that send failed (errno set).
inline bool queue_deletion(route_netlink_handle& handle, netlink_batch& queue,
                           const netlink_message& message, std::uint16_t deletion) {
    byte_writer request(message.length);
    const nlmsghdr header{message.length, deletion, NLM_F_REQUEST, ++handle.seq, 0};
    request.record(header);
    request.bytes(message.body());
    if (queue.add(request.data()))
        return true;
    if (route_netlink_send_checked(handle, queue.bytes()) < 0)
        return false;
    queue.clear();
    return queue.add(request.data());
}
