// The route netlink transport that the ip commands and tc share: the
// socket, dump requests and walks, request-and-acknowledgement
// transactions, and requests built with their attributes.
//
// Every reply is read through a byte_reader into a buffer sized to the
// datagram, so a message of any length arrives whole. Netlink's integers
// are in the processor's order.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/netlink.h>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/io/unique_fd.h"
#include "lib/wire/byte_reader.h"
#include "lib/wire/byte_writer.h"

inline constexpr std::size_t NETLINK_HEADER_SIZE = 16;
inline constexpr std::size_t NETLINK_ERROR_SIZE = NETLINK_HEADER_SIZE + 20;
inline constexpr std::size_t NETLINK_ATTRIBUTE_HEADER_SIZE = 4;
inline constexpr std::uint16_t NETLINK_DUMP_FLAGS = NLM_F_REQUEST | NLM_F_ROOT | NLM_F_MATCH;

// The attribute space of each kind of request.
inline constexpr std::size_t ADDRESS_REQUEST_SPACE = 256;
inline constexpr std::size_t LINK_REQUEST_SPACE = 1024;

inline std::uint16_t read_host16(byte_reader& in) {
    return std::endian::native == std::endian::little ? in.le16() : in.be16();
}
inline std::uint32_t read_host32(byte_reader& in) {
    return std::endian::native == std::endian::little ? in.le32() : in.be32();
}

struct route_netlink_handle {
    unique_fd fd;
    sockaddr_nl local{};
    // Sequence numbers of the last request and of the last dump request.
    std::uint32_t seq = 0;
    std::uint32_t dump = 0;
    // Reused for every datagram received.
    std::vector<std::uint8_t> buffer;
};

// One received message: its header and its bytes after the header.
struct netlink_message {
    std::uint32_t length = 0;
    std::uint16_t type = 0;
    std::uint16_t flags = 0;
    std::uint32_t seq = 0;
    std::uint32_t port = 0;
    // The whole message, header included.
    std::span<const std::uint8_t> bytes;
    std::span<const std::uint8_t> body() const { return bytes.subspan(NETLINK_HEADER_SIZE); }
};

// A request being built: the netlink header, the family header and its
// attributes within a bounded attribute space. A failed append (no room)
// leaves the request as it was.
class netlink_request {
  public:
    netlink_request(std::uint16_t type, std::uint16_t flags, std::size_t attribute_space)
        : type_(type), flags_(flags), space_(attribute_space) {}

    std::uint16_t type() const { return type_; }
    std::uint16_t flags() const { return flags_; }
    void add_flags(std::uint16_t flags) { flags_ |= flags; }
    // The family header, which goes before the attributes; it may be set
    // (or set again) at any time before the message is taken.
    template <typename Record>
    void family_header(const Record& header) {
        static_assert(std::is_trivially_copyable_v<Record>);
        family_.resize(sizeof(Record));
        std::memcpy(family_.data(), &header, sizeof(Record));
    }
    bool append_attribute(std::uint16_t type, std::span<const std::uint8_t> data);
    bool append_attribute(std::uint16_t type, std::string_view text) {
        return append_attribute(type,
                                {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
    // The text with its terminating NUL.
    bool append_attribute_text(std::uint16_t type, std::string_view text);
    bool append_attribute_u16(std::uint16_t type, std::uint16_t value);
    bool append_attribute_u32(std::uint16_t type, std::uint32_t value);
    // Opens a nested attribute; its length is filled in by end_nest.
    byte_writer::length_field begin_nest(std::uint16_t type);
    void end_nest(const byte_writer::length_field& nest);

    // The whole message with the given sequence number.
    std::vector<std::uint8_t> message(std::uint32_t seq) const;

  private:
    bool room_for(std::size_t data_length) const;

    std::uint16_t type_;
    std::uint16_t flags_;
    std::size_t space_;
    std::vector<std::uint8_t> family_;
    byte_writer body_;
};

// A series of messages sent together (the flush commands' delete requests).
class netlink_batch {
  public:
    explicit netlink_batch(std::size_t capacity) : capacity_(capacity) {}
    bool empty() const { return bytes_.size() == 0; }
    // False when the message does not fit beside those already queued.
    bool add(std::span<const std::uint8_t> message);
    std::span<const std::uint8_t> bytes() const { return bytes_.data(); }
    void clear() { bytes_ = byte_writer(); }

  private:
    std::size_t capacity_;
    byte_writer bytes_;
};

// Called for each message of a dump; 0 goes on, a negative result ends the
// walk with failure.
using dump_callback = int (*)(const netlink_message& message, void* data);

// Opens and binds the socket; dies on failure.
void route_netlink_open(route_netlink_handle& handle);
// A dump request with a one-byte family body; dies when it cannot be sent.
void route_netlink_request_dump(route_netlink_handle& handle, std::uint8_t family,
                                std::uint16_t type);
// A dump request with the caller's body; the send result (negative on
// failure).
ssize_t route_netlink_send_request(route_netlink_handle& handle, std::uint16_t type,
                                   std::span<const std::uint8_t> body);
// Sends prepared messages and looks, without waiting, for an error reply
// already queued: 0, or -1 with errno.
int route_netlink_send_checked(route_netlink_handle& handle,
                               std::span<const std::uint8_t> messages);
// Receives the replies to the last dump request, calling back for each. A
// failed walk ends the applet with "dump terminated"; a whole one returns 0.
int route_netlink_walk_dump(route_netlink_handle& handle, dump_callback callback, void* data);
template <typename Callable>
int route_netlink_walk_dump(route_netlink_handle& handle, Callable& callable) {
    return route_netlink_walk_dump(
        handle,
        [](const netlink_message& message, void* data) {
            return (*static_cast<Callable*>(data))(message);
        },
        &callable);
}
// Sends one request and waits for its acknowledgement (answer null) or its
// reply, which is copied into answer: 0, or -1 after the report.
int route_netlink_transact(route_netlink_handle& handle, netlink_request& request,
                           std::vector<std::uint8_t>* answer);

// One attribute of a received message: its data, when it was there.
struct netlink_attribute {
    bool present = false;
    std::span<const std::uint8_t> data;
    explicit operator bool() const { return present; }
    // The value of a u32 attribute (0 when it is shorter).
    std::uint32_t u32() const;
    // The text of a string attribute, up to its NUL.
    std::string_view text() const;
};

// Fills table[type] for each attribute with a type below the table's size
// (a later one of a type replaces an earlier). Stray bytes at the end are
// reported.
void index_attributes(std::span<netlink_attribute> table, byte_reader attributes);
