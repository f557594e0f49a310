// Decoding an FTP command line.

#include "net/ftp/ftp_command.h"

namespace {

constexpr char TELNET_IAC = '\xff';

void remove_telnet_escapes(std::string& line) {
    const std::size_t first = line.find(TELNET_IAC);
    if (first == std::string::npos)
        return;
    std::size_t out = first;
    for (std::size_t in = first; in < line.size(); ++in) {
        char c = line[in];
        if (c == TELNET_IAC) {
            ++in;
            if (in == line.size() || line[in] != TELNET_IAC)
                continue;
        } else if (c == '\0') {
            c = '\n';
        }
        line[out++] = c;
    }
    line.resize(out);
}

} // namespace

ftp_command decode_ftp_command(std::string& line) {
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    remove_telnet_escapes(line);
    ftp_command command;
    const std::string_view text = line;
    const std::size_t space = text.find(' ');
    command.code = ftp_command_code(text.substr(0, space));
    if (space != std::string_view::npos) {
        command.has_argument = true;
        command.argument = text.substr(space + 1);
    }
    return command;
}
