// The codec of DNS name lists in DHCP options.

#include "net/dhcp/dns_name_list.h"

#include "lib/wire/byte_reader.h"

namespace {

constexpr std::uint8_t POINTER_BITS = 0xc0;
constexpr std::uint16_t POINTER_OFFSET_MASK = 0x3fff;
constexpr unsigned POINTERS_PER_NAME_MAX = 6;
constexpr std::size_t DECODED_TEXT_MAX = 6150;
constexpr std::size_t LABEL_MAX = 63;
constexpr std::size_t ENCODED_NAME_MAX = 254;

// Appends each name of the list and a space to out; false when the data is
// malformed.
bool decode_names(std::span<const std::uint8_t> data, std::string& out) {
    byte_reader reader(data);
    std::optional<std::size_t> resume;
    unsigned pointers = 0;
    bool any_name = false;
    while (reader.has(1)) {
        const std::uint8_t length = reader.u8();
        if (length == 0) {
            if (!out.empty() && out.back() == '.')
                out.back() = ' ';
            else
                out += ' ';
            any_name = true;
            if (resume && !reader.seek(*resume))
                return false;
            resume.reset();
            pointers = 0;
        } else if ((length & POINTER_BITS) == POINTER_BITS) {
            const std::uint16_t offset =
                static_cast<std::uint16_t>((length << 8 | reader.u8()) & POINTER_OFFSET_MASK);
            if (!reader.ok() || ++pointers > POINTERS_PER_NAME_MAX)
                return false;
            if (!resume)
                resume = reader.offset();
            if (!reader.seek(offset) || offset >= data.size())
                return false;
        } else {
            const auto label = reader.bytes(length);
            if (!reader.ok())
                return false;
            out.append(label.begin(), label.end());
            out += '.';
        }
        if (out.size() > DECODED_TEXT_MAX)
            return false;
    }
    // A name cut off before its zero byte leaves the data malformed.
    return any_name && !resume && (out.empty() || out.back() == ' ');
}

} // namespace

std::optional<std::string> decode_dns_name_list(std::span<const std::uint8_t> data,
                                                std::string_view prefix) {
    std::string names;
    if (!decode_names(data, names))
        return std::nullopt;
    names.pop_back();
    std::string out(prefix);
    out += names;
    return out;
}

std::optional<std::vector<std::uint8_t>> encode_dns_name(std::string_view text) {
    if (text.ends_with('.'))
        text.remove_suffix(1);
    std::vector<std::uint8_t> out;
    while (true) {
        const std::size_t dot = text.find('.');
        const std::string_view label = text.substr(0, dot);
        if (label.empty() || label.size() > LABEL_MAX)
            return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(label.size()));
        for (const char c : label)
            out.push_back(static_cast<std::uint8_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
        if (out.size() > ENCODED_NAME_MAX)
            return std::nullopt;
        if (dot == std::string_view::npos)
            break;
        text.remove_prefix(dot + 1);
    }
    out.push_back(0);
    return out;
}
