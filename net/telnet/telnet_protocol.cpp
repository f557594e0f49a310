#include "net/telnet/telnet_protocol.h"

#include <algorithm>

#include "lib/wire/byte_reader.h"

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
    // A command: IAC, its byte, and for a sub-negotiation the option and
    // (for the window size) two 16-bit values.
    byte_reader command_bytes(data.subspan(1));
    const std::uint8_t command = command_bytes.u8();
    if (!command_bytes.ok())
        return {INCOMPLETE, 0};
    if (command == TELNET_IAC)
        return {BYTE_FF, 2};
    if (command == TELNET_AYT)
        return {ARE_YOU_THERE, 2};
    if (command >= TELNET_SE && command < TELNET_SB)
        return {SKIP, 2};
    const std::uint8_t option = command_bytes.u8();
    if (!command_bytes.ok())
        return {INCOMPLETE, 0};
    if (command == TELNET_SB && option == TELNET_OPTION_NAWS) {
        client_input_step step{WINDOW_SIZE, 7};
        step.columns = command_bytes.be16();
        step.rows = command_bytes.be16();
        return command_bytes.ok() ? step : client_input_step{INCOMPLETE, 0};
    }
    return {SKIP, 3};
}
