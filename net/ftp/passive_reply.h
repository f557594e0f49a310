// The data port of an FTP server's answer to PASV or EPSV, for the FTP
// clients.
#pragma once

#include <string_view>

// The port of a "227" reply ("(h1,h2,h3,h4,p1,p2)": the last two numbers,
// each 0..255, give p1 * 256 + p2; the text after its last ')' is ignored)
// or of any other reply taken as "229" (the decimal number between its last
// two '|', 0..65535). -1 when the separators are missing; a number out of
// range is fatal.
int parse_passive_reply(std::string_view reply);
