// Lists of DNS names as DHCP options carry them: labels, each a length byte
// and its text, ended by a zero byte, with compression pointers into the
// data of the option.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The prefix followed by the names of the list separated by single spaces;
// none when the data is malformed: a label or pointer past the data, more
// than 6 pointers within one name, an output above 6150 characters, or no
// name at all.
std::optional<std::string> decode_dns_name_list(std::span<const std::uint8_t> data,
                                                std::string_view prefix);
// One name in label form, lower case and without compression; none for an
// empty label, a label above 63 characters or a name above 254 bytes. A
// single trailing dot is accepted.
std::optional<std::vector<std::uint8_t>> encode_dns_name(std::string_view text);
