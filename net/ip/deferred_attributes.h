// Attributes gathered while a request's words are read, before its family
// header is complete; appended to the request once it is.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "net/ip/route_netlink.h"

class deferred_attributes {
  public:
    void add(std::uint16_t type, std::span<const std::uint8_t> data) {
        items_.push_back({type, std::vector<std::uint8_t>(data.begin(), data.end())});
    }
    void add_u32(std::uint16_t type, std::uint32_t value) {
        std::uint8_t bytes[sizeof value];
        std::memcpy(bytes, &value, sizeof value);
        add(type, bytes);
    }
    // The text with its terminating NUL.
    void add_text(std::uint16_t type, std::string_view text) {
        std::vector<std::uint8_t> bytes(text.begin(), text.end());
        bytes.push_back(0);
        items_.push_back({type, std::move(bytes)});
    }
    // Appends every attribute in the order given; false when one did not fit.
    bool append_to(netlink_request& request) const {
        bool all = true;
        for (const item& attribute : items_)
            all &= request.append_attribute(attribute.type, attribute.data);
        return all;
    }

  private:
    struct item {
        std::uint16_t type;
        std::vector<std::uint8_t> data;
    };
    std::vector<item> items_;
};
