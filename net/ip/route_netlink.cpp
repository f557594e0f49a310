// The route netlink transport of the ip commands and tc.

#include "net/ip/route_netlink.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/uio.h>

#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/terminal/terminal.h"

namespace {

// Sends route netlink requests and matches the kernel's replies to them. route_netlink_open must
// come first, since it learns the port number that is_ours compares. Each request takes the next
// sequence number; a dump request also records it in handle.dump, which the walk then looks for.
// Replies pass through receive_datagram into the handle's single buffer and are split by
// read_next_message, so a message's spans hold only until the next receive. Requests are built in
// netlink_request, and received attributes are indexed without copying.
constexpr socklen_t NETLINK_ADDRESS_SIZE = sizeof(sockaddr_nl);
static_assert(NETLINK_ADDRESS_SIZE == 12);
// The kernel fills a dump's datagrams up to the largest buffer that a
// receive has offered, at most 32 KiB: the receive buffer starts there.
constexpr std::size_t DUMP_DATAGRAM_SIZE = 32768;
// What a checked send looks at: the head of any error replies queued.
constexpr std::size_t CHECKED_SEND_PEEK_SIZE = 1024;

// Rounds up to the netlink alignment of 4: 16 stays 16, and 17 becomes 20.
std::size_t aligned(std::size_t length) {
    return (length + NLMSG_ALIGNTO - 1) & ~std::size_t{NLMSG_ALIGNTO - 1};
}

sockaddr_nl kernel_address() {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return kernel;
}

// Writes the 16 header bytes field by field in the processor's order. The length counts the header
// itself, so it must be known before the body is written.
void write_header(byte_writer& out, std::uint32_t length, std::uint16_t type, std::uint16_t flags,
                  std::uint32_t seq) {
    const auto put16 = [&](std::uint16_t v) {
        std::endian::native == std::endian::little ? out.le16(v) : out.be16(v);
    };
    const auto put32 = [&](std::uint32_t v) {
        std::endian::native == std::endian::little ? out.le32(v) : out.be32(v);
    };
    put32(length);
    put16(type);
    put16(flags);
    put32(seq);
    // The port field; 0 leaves the sender for the kernel to identify.
    put32(0);
}

// The header of the next message, which in moves past (with its padding);
// none when fewer than a header's bytes remain or the length does not fit.
struct next_message {
    netlink_message message;
    bool whole = false;
};

next_message read_next_message(byte_reader& in) {
    next_message next;
    if (in.remaining() < NETLINK_HEADER_SIZE)
        return next;
    // The header is read through a second reader, so that in stays put when the message turns out
    // not to be whole. Callers rely on this to report what remains.
    byte_reader head = in.at(in.offset());
    netlink_message& message = next.message;
    message.length = read_host32(head);
    message.type = read_host16(head);
    message.flags = read_host16(head);
    message.seq = read_host32(head);
    message.port = read_host32(head);
    // The lower bound keeps body() from cutting past the end of the bytes; the upper one rejects a
    // message that the datagram holds only in part.
    if (message.length < NETLINK_HEADER_SIZE || message.length > in.remaining())
        return next;
    message.bytes = in.bytes(message.length);
    // The last message may come without its padding, so the skip is held to the bytes that are
    // left.
    in.skip(std::min(aligned(message.length) - message.length, in.remaining()));
    next.whole = true;
    return next;
}

// The negated error code of an error message, after checking its length:
// false after "ERROR truncated".
bool read_error_code(const netlink_message& message, int& code) {
    // The least size is 36: the header's 16, the error code's 4 and the 16 of the request header
    // that the kernel echoes.
    if (message.length < NETLINK_ERROR_SIZE) {
        report_error_text("ERROR truncated");
        return false;
    }
    byte_reader body(message.body());
    code = static_cast<int>(read_host32(body));
    return true;
}

// A view into the handle's buffer, not a copy. It's empty for a datagram that didn't come from the
// kernel.
struct received_datagram {
    std::span<const std::uint8_t> bytes;
    bool truncated = false;
};

// Receives one datagram into the handle's buffer, grown to its size first.
// False after "EOF on netlink" or a receive error.
bool receive_datagram(route_netlink_handle& handle, received_datagram& out) {
    // Each turn looks at the next datagram's size, makes room and then takes it from the queue.
    // The turn is repeated after an interrupted call or ENOBUFS.
    for (;;) {
        sockaddr_nl sender{};
        if (handle.buffer.size() < DUMP_DATAGRAM_SIZE)
            handle.buffer.resize(DUMP_DATAGRAM_SIZE);
        iovec part{handle.buffer.data(), handle.buffer.size()};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        // MSG_PEEK leaves the datagram queued and MSG_TRUNC returns its full size even when the
        // buffer is smaller, so the buffer can grow before the real receive.
        const ssize_t size = recvmsg(handle.fd.get(), &header, MSG_PEEK | MSG_TRUNC);
        if (size > 0 && static_cast<std::size_t>(size) > handle.buffer.size())
            handle.buffer.resize(static_cast<std::size_t>(size));
        // The resize may have moved the storage, so the pointer and size are taken again.
        part = {handle.buffer.data(), handle.buffer.size()};
        header = {};
        header.msg_name = &sender;
        header.msg_namelen = NETLINK_ADDRESS_SIZE;
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        // A failed peek skips the second receive and shares its error handling, with errno still
        // from the peek.
        const ssize_t count = size < 0 ? size : recvmsg(handle.fd.get(), &header, 0);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            report_errno_text("OVERRUN");
            if (errno == ENOBUFS)
                continue;
            return false;
        }
        if (count == 0) {
            report_error_text("EOF on netlink");
            return false;
        }
        if (header.msg_namelen != NETLINK_ADDRESS_SIZE)
            fatal_error("sender address length == %d", static_cast<int>(header.msg_namelen));
        // A nonzero port means that another process sent this, not the kernel. The empty result
        // makes the callers find no message and receive again.
        if (sender.nl_pid != 0) {
            out = {};
            return true;
        }
        out.bytes =
            std::span<const std::uint8_t>(handle.buffer.data(), static_cast<std::size_t>(count));
        out.truncated = (header.msg_flags & MSG_TRUNC) != 0;
        return true;
    }
}

bool is_ours(const route_netlink_handle& handle, const netlink_message& message,
             std::uint32_t seq) {
    // The port alone isn't enough: replies to a deletion and to a dump reach the same socket and
    // differ by sequence number.
    return message.port == handle.local.nl_pid && message.seq == seq;
}

// How a dump walk proceeds after a message or a datagram; DONE comes from NLMSG_DONE alone.
enum class walk_step { GO_ON, DONE, FAILED };

walk_step walk_dump_message(const route_netlink_handle& handle, const netlink_message& message,
                            dump_callback callback, void* data) {
    // Compares with handle.dump rather than handle.seq, because requests queued by the callback
    // raise seq while the dump is still arriving.
    if (!is_ours(handle, message, handle.dump))
        return walk_step::GO_ON;
    if (message.type == NLMSG_DONE)
        return walk_step::DONE;
    if (message.type == NLMSG_ERROR) {
        int code = 0;
        if (read_error_code(message, code)) {
            // The kernel sends the errno negated: a code of -17 becomes 17, EEXIST.
            errno = -code;
            report_errno_text("RTNETLINK answers");
        }
        return walk_step::FAILED;
    }
    return callback(message, data) < 0 ? walk_step::FAILED : walk_step::GO_ON;
}

// One datagram of a dump.
walk_step walk_dump_datagram(route_netlink_handle& handle, dump_callback callback, void* data) {
    received_datagram datagram;
    if (!receive_datagram(handle, datagram))
        return walk_step::FAILED;
    byte_reader in(datagram.bytes);
    // One datagram can hold many messages. The loop stops at the first that isn't whole, and the
    // checks below tell a cut datagram from a malformed one.
    for (next_message next = read_next_message(in); next.whole; next = read_next_message(in)) {
        const walk_step step = walk_dump_message(handle, next.message, callback, data);
        if (step != walk_step::GO_ON)
            return step;
    }
    // A cut tail is reported, but the messages before it have been handled and the walk goes on to
    // the next datagram.
    if (datagram.truncated) {
        report_error_text("message truncated");
        return walk_step::GO_ON;
    }
    if (in.remaining())
        fatal_error("remnant of size %d!", static_cast<int>(in.remaining()));
    return walk_step::GO_ON;
}

ssize_t send_to_kernel(const route_netlink_handle& handle, std::span<const std::uint8_t> bytes) {
    sockaddr_nl kernel = kernel_address();
    // iovec has no const form; sendmsg only reads from it.
    iovec part{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr header{};
    header.msg_name = &kernel;
    header.msg_namelen = NETLINK_ADDRESS_SIZE;
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    return sendmsg(handle.fd.get(), &header, 0);
}

// How a transaction proceeds after a message: GO_ON keeps waiting for the one that answers the
// request.
enum class reply_step { GO_ON, ANSWERED, FAILED };

reply_step take_reply(const route_netlink_handle& handle, const netlink_message& message,
                      std::uint32_t seq, std::vector<std::uint8_t>* answer) {
    if (!is_ours(handle, message, seq))
        return reply_step::GO_ON;
    if (message.type == NLMSG_ERROR) {
        int code = 0;
        if (!read_error_code(message, code))
            return reply_step::FAILED;
        errno = -code;
        // An error message with code 0 is the acknowledgement. It ends the wait even when the
        // caller asked for a reply, and is then copied as the answer.
        if (code == 0) {
            if (answer)
                answer->assign(message.bytes.begin(), message.bytes.end());
            return reply_step::ANSWERED;
        }
        report_errno_text("RTNETLINK answers");
        return reply_step::FAILED;
    }
    // The message must be copied in full, since its bytes lie in the receive buffer.
    if (answer) {
        answer->assign(message.bytes.begin(), message.bytes.end());
        return reply_step::ANSWERED;
    }
    // Without an answer to fill, only the acknowledgement ends the transaction, so another message
    // type is reported and the wait continues.
    report_error_text("unexpected reply!");
    return reply_step::GO_ON;
}

} // namespace

// Counts the padding before the attribute and its 4 header bytes. With 10 bytes in the body and 8
// of data, 12 + 4 + 8 = 24 must fit in the space.
bool netlink_request::room_for(std::size_t data_length) const {
    return aligned(body_.size()) + NETLINK_ATTRIBUTE_HEADER_SIZE + data_length <= space_;
}

bool netlink_request::append_attribute(std::uint16_t type, std::span<const std::uint8_t> data) {
    if (!room_for(data.size()))
        return false;
    body_.align(NLMSG_ALIGNTO);
    // The length starts at its own field and so includes the attribute header: 5 bytes of data
    // give a length of 9.
    const auto length =
        body_.begin_length(2, std::endian::native, byte_writer::length_start::AT_FIELD);
    std::endian::native == std::endian::little ? body_.le16(type) : body_.be16(type);
    body_.bytes(data);
    // Closed before the padding is added, because the length must not count it; the body then goes
    // on to a multiple of 4.
    body_.end_length(length);
    body_.align(NLMSG_ALIGNTO);
    return true;
}

bool netlink_request::append_attribute_text(std::uint16_t type, std::string_view text) {
    std::vector<std::uint8_t> data(text.begin(), text.end());
    data.push_back(0);
    return append_attribute(type, data);
}

bool netlink_request::append_attribute_u16(std::uint16_t type, std::uint16_t value) {
    std::uint8_t data[sizeof value];
    // Copied as it lies in memory, which keeps the processor's byte order; a value meant for the
    // network's order must be converted by the caller.
    std::memcpy(data, &value, sizeof value);
    return append_attribute(type, data);
}

bool netlink_request::append_attribute_u32(std::uint16_t type, std::uint32_t value) {
    std::uint8_t data[sizeof value];
    std::memcpy(data, &value, sizeof value);
    return append_attribute(type, data);
}

// Writes just the attribute header. Attributes appended before end_nest go to the same body and so
// fall inside the nest, whose length then covers them and their padding.
byte_writer::length_field netlink_request::begin_nest(std::uint16_t type) {
    body_.align(NLMSG_ALIGNTO);
    const auto length =
        body_.begin_length(2, std::endian::native, byte_writer::length_start::AT_FIELD);
    std::endian::native == std::endian::little ? body_.le16(type) : body_.be16(type);
    return length;
}

void netlink_request::end_nest(const byte_writer::length_field& nest) {
    body_.end_length(nest);
}

// Puts the pieces together without changing the request, so it can be taken again under another
// sequence number.
std::vector<std::uint8_t> netlink_request::message(std::uint32_t seq) const {
    const std::size_t family_size = aligned(family_.size());
    // The family header is counted with its padding, to match the align below: a record of 1 byte
    // takes 4, and the total is 16 + 4 + the attributes.
    const std::size_t length = NETLINK_HEADER_SIZE + family_size + body_.size();
    byte_writer out(length);
    write_header(out, static_cast<std::uint32_t>(length), type_, flags_, seq);
    out.bytes(family_);
    out.align(NLMSG_ALIGNTO);
    out.bytes(body_.data());
    return out.take();
}

bool netlink_batch::add(std::span<const std::uint8_t> message) {
    // The padded size is what must fit, and an exact fit is accepted. On false the queue is
    // unchanged, so the caller can send it, clear it and add again.
    if (bytes_.size() + aligned(message.size()) > capacity_)
        return false;
    bytes_.bytes(message);
    bytes_.align(NLMSG_ALIGNTO);
    return true;
}

void route_netlink_open(route_netlink_handle& handle) {
    handle = {};
    handle.fd = socket_or_die(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    handle.local.nl_family = AF_NETLINK;
    // The address is bound with port 0, which asks the kernel to choose one; get_socket_name then
    // reads the choice back into handle.local for is_ours.
    bind_or_die(handle.fd.get(), reinterpret_cast<const sockaddr*>(&handle.local),
                NETLINK_ADDRESS_SIZE);
    get_socket_name(handle.fd.get(), reinterpret_cast<sockaddr*>(&handle.local),
                    NETLINK_ADDRESS_SIZE);
    // Numbering starts from the clock, and each request raises seq before using it.
    handle.seq = handle.dump = static_cast<std::uint32_t>(std::time(nullptr));
}

void route_netlink_request_dump(route_netlink_handle& handle, std::uint8_t family,
                                std::uint16_t type) {
    // Recorded in both counters: seq goes on with later requests, while dump keeps the number that
    // the walk must match.
    handle.dump = ++handle.seq;
    byte_writer out(NETLINK_HEADER_SIZE + 4);
    write_header(out, NETLINK_HEADER_SIZE + 4, type, NETLINK_DUMP_FLAGS, handle.seq);
    out.u8(family);
    // Pads the one family byte to 4, giving the 20 bytes announced in the header.
    out.zeros(3);
    write_all_or_die(handle.fd.get(), out.data().data(), out.size());
}

ssize_t route_netlink_send_request(route_netlink_handle& handle, std::uint16_t type,
                                   std::span<const std::uint8_t> body) {
    handle.dump = ++handle.seq;
    byte_writer out(NETLINK_HEADER_SIZE + body.size());
    write_header(out, static_cast<std::uint32_t>(NETLINK_HEADER_SIZE + body.size()), type,
                 NETLINK_DUMP_FLAGS, handle.seq);
    out.bytes(body);
    return send_to_kernel(handle, out.data());
}

int route_netlink_send_checked(route_netlink_handle& handle,
                               std::span<const std::uint8_t> messages) {
    if (send_to_kernel(handle, messages) < 0)
        return -1;
    // Peeking leaves the datagram queued. During a flush it may belong to the dump still being
    // walked, which must receive it later.
    std::vector<std::uint8_t> peeked(CHECKED_SEND_PEEK_SIZE);
    const ssize_t count =
        recv(handle.fd.get(), peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
    // Nothing queued means no error so far, not that the kernel has confirmed the messages.
    if (count < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    byte_reader in(std::span<const std::uint8_t>(peeked.data(), static_cast<std::size_t>(count)));
    for (next_message next = read_next_message(in); next.whole; next = read_next_message(in)) {
        if (next.message.type != NLMSG_ERROR)
            continue;
        int code = 0;
        if (!read_error_code(next.message, code))
            return -1;
        errno = -code;
        return -1;
    }
    return 0;
}

int route_netlink_walk_dump(route_netlink_handle& handle, dump_callback callback, void* data) {
    for (;;) {
        // GO_ON covers a datagram with nothing for this dump as well, so the loop ends only at
        // NLMSG_DONE or on failure.
        const walk_step step = walk_dump_datagram(handle, callback, data);
        if (step == walk_step::DONE)
            return 0;
        if (step == walk_step::FAILED)
            fatal_error_text("dump terminated");
    }
}

int route_netlink_transact(route_netlink_handle& handle, netlink_request& request,
                           std::vector<std::uint8_t>* answer) {
    // Only seq moves, so a transaction made between a dump request and its walk leaves the number
    // that the walk looks for.
    const std::uint32_t seq = ++handle.seq;
    // A request that succeeds without data brings no reply unless it asks for one; without this
    // flag the loop below would wait for an answer that doesn't come.
    if (!answer)
        request.add_flags(NLM_F_ACK);
    if (send_to_kernel(handle, request.message(seq)) < 0) {
        report_errno_text("can't talk to rtnetlink");
        return -1;
    }
    for (;;) {
        received_datagram datagram;
        if (!receive_datagram(handle, datagram))
            return -1;
        byte_reader in(datagram.bytes);
        while (in.remaining()) {
            const next_message next = read_next_message(in);
            if (!next.whole) {
                if (datagram.truncated) {
                    report_error_text("truncated message");
                    return -1;
                }
                // A message that isn't whole leaves the reader at its start, so its claimed length
                // can be read again for the report.
                byte_reader head = in.at(in.offset());
                fatal_error("malformed message: len=%d!", static_cast<int>(read_host32(head)));
            }
            const reply_step step = take_reply(handle, next.message, seq, answer);
            // The rest of the datagram is dropped once the request is answered or has failed.
            if (step != reply_step::GO_ON)
                return step == reply_step::ANSWERED ? 0 : -1;
        }
        if (datagram.truncated)
            report_error_text("message truncated");
    }
}

std::uint32_t netlink_attribute::u32() const {
    byte_reader in(data);
    const std::uint32_t value = read_host32(in);
    // A short attribute puts the reader in its failed state, and the partial value is replaced by
    // 0.
    return in.ok() ? value : 0;
}

std::string_view netlink_attribute::text() const {
    if (data.empty())
        return {};
    const char* start = reinterpret_cast<const char*>(data.data());
    const void* end = std::memchr(start, 0, data.size());
    // The NUL may be absent; the text then runs to the end of the data. The view points into the
    // received message and doesn't outlive it.
    return std::string_view(start, end ? static_cast<const char*>(end) - start : data.size());
}

void index_attributes(std::span<netlink_attribute> table, byte_reader attributes) {
    // The same table may serve message after message, so entries left from an earlier one are
    // cleared first.
    for (netlink_attribute& entry : table)
        entry = {};
    while (attributes.remaining() >= NETLINK_ATTRIBUTE_HEADER_SIZE) {
        byte_reader head = attributes.at(attributes.offset());
        const std::uint16_t length = read_host16(head);
        // The mask drops the flag bits at the top of the type, such as the one for nested
        // attributes: 0x8005 becomes 5.
        const std::uint16_t type = read_host16(head) & NLA_TYPE_MASK;
        // A length below the header's 4 would let the loop stand still, at 0 for ever; one beyond
        // the remaining bytes would read past the message.
        if (length < NETLINK_ATTRIBUTE_HEADER_SIZE || length > attributes.remaining())
            break;
        byte_reader attribute = attributes.sub(length);
        attribute.skip(NETLINK_ATTRIBUTE_HEADER_SIZE);
        // Types that the caller's table has no slot for are passed over, so attributes of a newer
        // kernel do no harm.
        if (type < table.size())
            table[type] = {true, attribute.bytes(attribute.remaining())};
        // The step goes to the next multiple of 4, so a length of 9 skips 3 more bytes, held to
        // what is left when the last attribute has no padding.
        attributes.skip(std::min(aligned(length) - length, attributes.remaining()));
    }
    // Reached with bytes left either after a bad length or when fewer than 4 remain. The entries
    // filled so far stay usable.
    if (attributes.remaining()) {
        byte_reader head = attributes.at(attributes.offset());
        const int next_length = read_host16(head);
        report_error("deficit %d, rta_len=%d!", static_cast<int>(attributes.remaining()),
                     next_length);
    }
}
