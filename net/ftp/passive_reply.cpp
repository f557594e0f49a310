// The port of a passive-mode reply.

#include "net/ftp/passive_reply.h"

#include <cstdint>
#include <string>

#include "lib/text/numbers.h"

namespace {

// Peels numbers off the end of the reply: each take_last_field call reads the text after the last
// separator and shortens the view, so that the next call meets the number before it. The third
// character chooses between the comma pair and the bar form.
constexpr std::uint32_t BYTE_MAX = 255;
constexpr std::uint32_t PORT_MAX = 65535;

// The number after the last separator of text, which is cut there; none
// when text holds no separator.
bool take_last_field(std::string_view& text, char separator, std::uint32_t upper,
                     std::uint32_t& value) {
    const std::size_t at = text.rfind(separator);
    if (at == std::string_view::npos)
        return false;
    const std::string field(text.substr(at + 1));
    value = text_to_u32_or_die(field.c_str(), 0, upper);
    text = text.substr(0, at);
    return true;
}

int parse_extended_reply(std::string_view text) {
    const std::size_t last_bar = text.rfind('|');
    if (last_bar == std::string_view::npos)
        return -1;
    // Without this cut the text after the last bar of "(|||5001|)" would be ")" and not the
    // number.
    text = text.substr(0, last_bar);
    std::uint32_t port = 0;
    return take_last_field(text, '|', PORT_MAX, port) ? static_cast<int>(port) : -1;
}

} // namespace

int parse_passive_reply(std::string_view reply) {
    if (reply.size() < 3 || reply[2] != '7')
        return parse_extended_reply(reply);
    const std::size_t close = reply.rfind(')');
    if (close != std::string_view::npos)
        reply = reply.substr(0, close);
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    // The low byte comes off first, from the right: "19,137" gives 19 * 256 + 137 = 5001.
    if (!take_last_field(reply, ',', BYTE_MAX, low) || !take_last_field(reply, ',', BYTE_MAX, high))
        return -1;
    return static_cast<int>(high * 256 + low);
}
