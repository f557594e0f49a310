// DNS messages: names, queries and the answer section.

#include "lib/net/dns_message.h"

#include <cstdio>
#include <sys/random.h>
#include <unistd.h>

#include "lib/time/date_time.h"
#include "lib/wire/byte_writer.h"

namespace {

// Turns DNS messages into names and records and builds queries and reverse names. Reading goes
// through a byte_reader, and read_dns_name is the common step: dns_answer_records uses it to pass
// the questions and to read each record's owner. A record keeps only the place and length of its
// data, so the message must outlive it until dns_record_data has been used to read that data.
constexpr int MAX_COMPRESSION_JUMPS = 32;
constexpr std::uint8_t DNS_POINTER_BITS = 0xc0;
// The type and class after a question's name, two bytes each.
constexpr std::size_t QUESTION_TAIL_SIZE = 4;
constexpr std::size_t IPV4_BYTES = 4;
constexpr std::uint8_t PRINTABLE_FIRST = 0x21;
constexpr std::uint8_t PRINTABLE_LAST = 0x7e;
// A backslash, three digits and the NUL.
constexpr std::size_t ESCAPED_BYTE_SIZE = 5;

void append_label(std::string& name, std::span<const std::uint8_t> label, dns_name_form form) {
    if (form == dns_name_form::RAW) {
        name.append(label.begin(), label.end());
        return;
    }
    for (const std::uint8_t byte : label) {
        if (byte == '.' || byte == '\\') {
            name += '\\';
            name += static_cast<char>(byte);
        } else if (byte < PRINTABLE_FIRST || byte > PRINTABLE_LAST) {
            char escaped[ESCAPED_BYTE_SIZE];
            // The digits are decimal: a space, byte 32, becomes "\032".
            std::snprintf(escaped, sizeof escaped, "\\%03u", byte);
            name += escaped;
        } else {
            name += static_cast<char>(byte);
        }
    }
}

} // namespace

std::optional<std::string> read_dns_name(byte_reader& reader, dns_name_form form) {
    std::string name;
    // Works on a copy, so that the caller's reader stays where it was when the name is refused
    // before the final seek.
    byte_reader labels = reader;
    std::optional<std::size_t> resume;
    std::size_t wire_length = 0;
    for (int jumps = 0;;) {
        const std::uint8_t length = labels.u8();
        if (!labels.ok())
            return std::nullopt;
        if ((length & DNS_POINTER_BITS) == DNS_POINTER_BITS) {
            const std::uint8_t low = labels.u8();
            // The bound ends a chain of pointers that lead to each other.
            if (!labels.ok() || ++jumps > MAX_COMPRESSION_JUMPS)
                return std::nullopt;
            // Only the first pointer sets this, as the caller's data goes on right behind it,
            // wherever later pointers lead.
            if (!resume)
                resume = labels.offset();
            // The low six bits and the next byte form an offset from the start of the message:
            // 0xc0 0x0c leads to 12, just behind the header.
            labels = reader.at(static_cast<std::size_t>(length & ~DNS_POINTER_BITS) << 8 | low);
            continue;
        }
        // This also refuses a length byte with just one of the two top bits set.
        if (length > DNS_MAX_LABEL_LENGTH)
            return std::nullopt;
        if (length == 0) {
            if (!reader.seek(resume ? *resume : labels.offset()))
                return std::nullopt;
            return name;
        }
        const auto label = labels.bytes(length);
        // Counts each label with its length byte, which is one more than the dotted form: "a.bc"
        // is 2 + 3 = 5 for 4 characters. Escapes added to the text don't count.
        wire_length += length + 1;
        if (!labels.ok() || wire_length > DNS_MAX_NAME_LENGTH + 1)
            return std::nullopt;
        if (!name.empty())
            name += '.';
        append_label(name, label, form);
    }
}

std::optional<std::vector<std::uint8_t>> build_dns_query(std::uint16_t id, std::string_view name,
                                                         std::uint16_t type) {
    // A lone "." is the root and must stay.
    if (name.size() > 1 && name.back() == '.')
        name.remove_suffix(1);
    if (name.empty() || name.size() > DNS_MAX_NAME_LENGTH)
        return std::nullopt;
    dns_header header{};
    header.id = id;
    header.flags = DNS_FLAG_RECURSION_DESIRED;
    header.questions = 1;
    // A dotted name of n characters takes n + 2 bytes: "a.bc" becomes 1 a 2 b c 0, which is 6.
    byte_writer query(DNS_HEADER_SIZE + name.size() + 2 + QUESTION_TAIL_SIZE);
    query.record(header);
    if (name != ".") {
        std::size_t start = 0;
        while (start < name.size()) {
            std::size_t dot = name.find('.', start);
            if (dot == std::string_view::npos)
                dot = name.size();
            const std::size_t length = dot - start;
            // An empty label, as in "a..b", would be written as a zero byte and end the name
            // early.
            if (length == 0 || length > DNS_MAX_LABEL_LENGTH)
                return std::nullopt;
            query.u8(static_cast<std::uint8_t>(length));
            query.bytes(name.substr(start, length));
            start = dot + 1;
        }
    }
    // Ends the name; for the root it is the whole name.
    query.u8(0);
    query.be16(type);
    query.be16(DNS_CLASS_IN);
    return query.take();
}

bool dns_answer_records(std::span<const std::uint8_t> message, std::vector<dns_record>& records,
                        dns_name_form form) {
    byte_reader reader(message);
    const auto header = reader.record<dns_header>();
    if (!header)
        return false;
    const std::uint16_t questions = header->questions;
    const std::uint16_t answers = header->answers;
    // The answers have no fixed offset, so each question must be read to find where they begin.
    for (unsigned i = 0; i < questions; ++i) {
        if (!read_dns_name(reader))
            return false;
        reader.skip(QUESTION_TAIL_SIZE);
    }
    for (unsigned i = 0; i < answers && reader.ok(); ++i) {
        dns_record record;
        auto owner = read_dns_name(reader, form);
        if (!owner)
            return false;
        record.owner = std::move(*owner);
        record.type = reader.be16();
        record.record_class = reader.be16();
        record.ttl = reader.be32();
        record.data_length = reader.be16();
        record.data_at = reader.offset();
        if (!reader.skip(record.data_length))
            return false;
        records.push_back(std::move(record));
    }
    return reader.ok();
}

std::uint16_t random_dns_query_id() {
    std::uint16_t id = 0;
    // Without two bytes from the kernel, the clock and the process id are mixed instead.
    if (getrandom(&id, sizeof id, 0) != sizeof id)
        id = static_cast<std::uint16_t>(monotonic_microseconds() ^ static_cast<unsigned>(getpid()));
    return id;
}

byte_reader dns_record_data(std::span<const std::uint8_t> message, const dns_record& record) {
    // Cut only at the end, so offsets still count from the start of the message and compression
    // pointers keep their meaning. The record must come from this same message.
    byte_reader reader(message.first(record.data_at + record.data_length));
    reader.seek(record.data_at);
    return reader;
}

std::string dns_reverse_name(std::span<const std::uint8_t> address) {
    char label[8];
    std::string name;
    if (address.size() == IPV4_BYTES) {
        for (std::size_t i = address.size(); i-- > 0;) {
            std::snprintf(label, sizeof label, "%u.", address[i]);
            name += label;
        }
        return name + "in-addr.arpa";
    }
    for (std::size_t i = address.size(); i-- > 0;) {
        // The low half comes first because the whole name runs backwards: 0xab gives "b.a.".
        std::snprintf(label, sizeof label, "%x.%x.", address[i] & 0xf, address[i] >> 4);
        name += label;
    }
    return name + "ip6.arpa";
}
