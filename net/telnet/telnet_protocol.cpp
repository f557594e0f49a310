#include "net/telnet/telnet_protocol.h"

#include <algorithm>

client_input_step next_client_input(std::span<const std::uint8_t> data, bool after_cr) {
    using enum client_input_kind;
    if (after_cr && (data[0] == '\n' || data[0] == '\0'))
        return {SKIP, 1};
    if (data[0] != TELNET_IAC) {
        const auto stop = std::find_if(data.begin(), data.end(), [](std::uint8_t byte) {
            return byte == TELNET_IAC || byte == '\r';
        });
        const std::size_t length =
            static_cast<std::size_t>(stop - data.begin()) + (stop != data.end() && *stop == '\r');
        return {TEXT, length};
    }
    if (data.size() < 2)
        return {INCOMPLETE, 0};
    const std::uint8_t command = data[1];
    if (command == TELNET_IAC)
        return {BYTE_FF, 2};
    if (command == TELNET_AYT)
        return {ARE_YOU_THERE, 2};
    if (command >= TELNET_SE && command < TELNET_SB)
        return {SKIP, 2};
    if (data.size() < 3)
        return {INCOMPLETE, 0};
    if (command == TELNET_SB && data[2] == TELNET_OPTION_NAWS) {
        if (data.size() < 7)
            return {INCOMPLETE, 0};
        client_input_step step{WINDOW_SIZE, 7};
        step.columns = static_cast<std::uint16_t>(data[3] << 8 | data[4]);
        step.rows = static_cast<std::uint16_t>(data[5] << 8 | data[6]);
        return step;
    }
    return {SKIP, 3};
}
