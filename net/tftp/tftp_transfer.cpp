// The TFTP transfer engine.

#include "net/tftp/tftp_transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lib/base/checked_calls.h"
#include "lib/base/messages.h"
#include "lib/io/io.h"
#include "lib/terminal/progress_line.h"
#include "lib/wire/byte_order.h"
#include "lib/wire/byte_reader.h"
#include "lib/wire/byte_writer.h"

namespace {

constexpr int SEND_ATTEMPTS = 12;
constexpr int FIRST_WAIT_MS = 100;
constexpr int LONGEST_WAIT_MS = 2000;
// Room that the client's options need after the name and mode.
constexpr std::size_t OPTIONS_ROOM = 45;
constexpr const char* OCTET_MODE = "octet";
// The file is read and written in pieces of this size at least.
constexpr std::size_t FILE_BUFFER_SIZE = 64 * 1024;

constexpr const char* ERROR_TEXTS[] = {
    "",
    "file not found",
    "access violation",
    "disk full",
    "bad operation",
    "unknown transfer id",
    "file already exists",
    "no such user",
    "bad option",
};

void add_text(byte_writer& packet, std::string_view text) {
    packet.bytes(text);
    packet.u8(0);
}

struct engine {
    explicit engine(tftp_transfer_setup& transfer) : setup(transfer) {}

    tftp_transfer_setup& setup;
    std::vector<std::uint8_t> send_buffer;
    std::vector<std::uint8_t> receive_buffer;
    std::size_t send_length = 0;
    bool connected = false;
    // The receiving side's last acknowledged block, or the sending side's
    // last sent one; numbers past 65535 wrap to 0.
    std::uint16_t block = 0;
    bool finished = false;
    // The client's options still await the server's OACK.
    bool awaiting_oack = false;
    // The block size that the options asked for.
    unsigned asked_block_size = TFTP_DEFAULT_BLOCK_SIZE;
    std::uint64_t transferred = 0;
    std::uint64_t total = 0;
    // The file's bytes in bulk: read ahead of the blocks that are sent, and
    // gathered from the blocks received before they are written.
    std::vector<std::uint8_t> file_buffer;
    std::size_t buffer_start = 0;
    std::size_t buffer_end = 0;
    bool file_ended = false;
    // The receive time-out set on the socket, in milliseconds.
    int receive_wait_ms = -1;
    std::optional<progress_line_state> progress;
    // Whether the progress line was last drawn on a terminal without its
    // newline, and the amount it showed.
    bool line_open = false;
    std::uint64_t drawn_bytes = ~std::uint64_t{0};
};

void set_error(engine& e, std::uint16_t code, const char* text) {
    e.setup.pending_error = code;
    e.setup.pending_text = text ? text : "";
}

// An ERROR packet, its text cut to what the buffer holds.
std::size_t build_error(std::vector<std::uint8_t>& buffer, std::uint16_t code, const char* text) {
    byte_writer packet(buffer.size());
    packet.be16(TFTP_ERROR);
    packet.be16(code);
    add_text(packet, std::string_view(text).substr(0, buffer.size() - TFTP_HEADER_SIZE - 1));
    std::memcpy(buffer.data(), packet.data().data(), packet.size());
    return packet.size();
}

// Makes the packet the one to send (and send again); false when it does
// not fit the buffer.
bool take_packet(engine& e, const byte_writer& packet) {
    if (!packet.ok() || packet.size() > e.send_buffer.size())
        return false;
    std::memcpy(e.send_buffer.data(), packet.data().data(), packet.size());
    e.send_length = packet.size();
    return true;
}

void send_packet(engine& e, const std::uint8_t* data, std::size_t length) {
    if (e.connected)
        sendto_or_die(e.setup.socket.get(), data, length, nullptr, 0);
    else
        sendto_or_die(e.setup.socket.get(), data, length, e.setup.peer.get(), e.setup.peer.length);
}

void draw_progress(engine& e) {
    if (!e.progress)
        return;
    const int drawn =
        draw_progress_line(*e.progress, 0, e.transferred, e.transferred > e.total ? 0 : e.total);
    if (drawn >= 0) {
        e.line_open = drawn == 0;
        e.drawn_bytes = e.transferred;
    }
}

// The last amount is shown unless it already was, and a line left open on
// a terminal is ended.
void finish_progress(engine& e) {
    if (!e.progress)
        return;
    if (e.drawn_bytes != e.transferred)
        draw_progress(e);
    if (e.line_open)
        std::fputc('\n', stderr);
    e.progress.reset();
}

void start_progress(engine& e, std::uint64_t total) {
    if (!e.setup.is_client || e.progress)
        return;
    e.total = total;
    e.progress.emplace();
    start_progress_line(*e.progress, e.setup.remote_name ? e.setup.remote_name : "");
}

// Writes the gathered blocks to the file; false when it takes fewer.
bool flush_received(engine& e) {
    const std::size_t length = e.buffer_end;
    e.buffer_end = 0;
    return !length || write_all(e.setup.file.get(), e.file_buffer.data(), length) ==
                          static_cast<ssize_t>(length);
}

// The next count bytes of the file into out, fewer only at its end; -1
// after a read error.
ssize_t take_file_bytes(engine& e, std::uint8_t* out, std::size_t count) {
    while (e.buffer_end - e.buffer_start < count && !e.file_ended) {
        if (e.buffer_start) {
            std::memmove(e.file_buffer.data(), e.file_buffer.data() + e.buffer_start,
                         e.buffer_end - e.buffer_start);
            e.buffer_end -= e.buffer_start;
            e.buffer_start = 0;
        }
        const ssize_t got = read_retry(e.setup.file.get(), e.file_buffer.data() + e.buffer_end,
                                       e.file_buffer.size() - e.buffer_end);
        if (got < 0)
            return -1;
        e.file_ended = got == 0;
        e.buffer_end += static_cast<std::size_t>(got);
    }
    const std::size_t taken = std::min(count, e.buffer_end - e.buffer_start);
    std::memcpy(out, e.file_buffer.data() + e.buffer_start, taken);
    e.buffer_start += taken;
    return static_cast<ssize_t>(taken);
}

// Reports a failure: the pending error is reported and sent to the peer; a
// file that this transfer created is removed.
int fail(engine& e) {
    finish_progress(e);
    // What was received is written all the same, as it would have been
    // block by block.
    if (e.setup.direction == TFTP_RECEIVES && e.setup.file)
        flush_received(e);
    if (e.setup.pending_error) {
        if (!e.setup.pending_text.empty())
            report_error_text(e.setup.pending_text.c_str());
        const char* text = e.setup.pending_text.empty() ? tftp_error_text(*e.setup.pending_error)
                                                        : e.setup.pending_text.c_str();
        std::vector<std::uint8_t> packet(e.send_buffer.size());
        const std::size_t length = build_error(packet, *e.setup.pending_error, text);
        send_packet(e, packet.data(), length);
    }
    if (e.setup.direction == TFTP_RECEIVES && e.setup.created_file && e.setup.local_name &&
        std::strcmp(e.setup.local_name, "-") != 0)
        unlink(e.setup.local_name);
    return 1;
}

void add_option(byte_writer& packet, const char* name, std::uint64_t value) {
    add_text(packet, name);
    add_text(packet, std::to_string(value));
}

// The client's RRQ or WRQ; false after reporting a name that does not fit.
bool build_request(engine& e) {
    byte_writer packet(e.send_buffer.size());
    packet.be16(e.setup.direction == TFTP_RECEIVES ? TFTP_RRQ : TFTP_WRQ);
    add_text(packet, e.setup.remote_name);
    add_text(packet, OCTET_MODE);
    const bool with_options = e.setup.block_size != TFTP_DEFAULT_BLOCK_SIZE || e.setup.want_tsize;
    const std::size_t needed = packet.size() + (with_options ? OPTIONS_ROOM : 0);
    if (needed > e.send_buffer.size()) {
        report_error_text("remote filename is too long");
        return false;
    }
    if (with_options) {
        if (e.setup.block_size != TFTP_DEFAULT_BLOCK_SIZE)
            add_option(packet, "blksize", e.setup.block_size);
        if (e.setup.want_tsize)
            add_option(packet, "tsize", e.setup.direction == TFTP_SENDS ? e.setup.file_size : 0);
        e.awaiting_oack = true;
    }
    return take_packet(e, packet);
}

void build_oack(engine& e) {
    byte_writer packet;
    packet.be16(TFTP_OACK);
    if (e.setup.block_size != TFTP_DEFAULT_BLOCK_SIZE)
        add_option(packet, "blksize", e.setup.block_size);
    if (e.setup.want_tsize)
        add_option(packet, "tsize", e.setup.file_size);
    take_packet(e, packet);
}

// ACK and DATA headers go straight into the buffer: they are the bulk of
// a transfer.
void build_ack(engine& e) {
    store_be<std::uint16_t>(e.send_buffer.data(), TFTP_ACK);
    store_be<std::uint16_t>(e.send_buffer.data() + 2, e.block);
    e.send_length = TFTP_HEADER_SIZE;
}

// The next DATA packet from the file; false after a read error.
bool build_next_data(engine& e) {
    const ssize_t got =
        take_file_bytes(e, e.send_buffer.data() + TFTP_HEADER_SIZE, e.setup.block_size);
    if (got < 0) {
        set_error(e, TFTP_ERROR_UNDEFINED, "read error");
        return false;
    }
    ++e.block;
    store_be<std::uint16_t>(e.send_buffer.data(), TFTP_DATA);
    store_be<std::uint16_t>(e.send_buffer.data() + 2, e.block);
    e.send_length = TFTP_HEADER_SIZE + static_cast<std::size_t>(got);
    e.finished = static_cast<std::size_t>(got) < e.setup.block_size;
    e.transferred += static_cast<std::uint64_t>(got);
    return true;
}

// The client's local file, made on the first block: an existing file is
// overwritten but never counted as made here.
bool open_received_file(engine& e) {
    if (e.setup.file)
        return true;
    if (std::strcmp(e.setup.local_name, "-") == 0) {
        e.setup.file = unique_fd(dup(STDOUT_FILENO));
        return bool(e.setup.file);
    }
    e.setup.file =
        unique_fd(open(e.setup.local_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (e.setup.file) {
        e.setup.created_file = true;
        return true;
    }
    if (errno == EEXIST)
        e.setup.file = unique_fd(open(e.setup.local_name, O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!e.setup.file) {
        report_errno("can't open '%s'", e.setup.local_name);
        return false;
    }
    return true;
}

enum step_result { STEP_IGNORED, STEP_NEXT_PACKET, STEP_DONE, STEP_FAILED };

step_result receive_data(engine& e, byte_reader& packet) {
    if (packet.be16() != static_cast<std::uint16_t>(e.block + 1))
        return STEP_IGNORED;
    const std::size_t length = packet.remaining();
    if (length > e.setup.block_size)
        return STEP_IGNORED;
    if (!open_received_file(e)) {
        set_error(e, TFTP_ERROR_ACCESS, nullptr);
        return STEP_FAILED;
    }
    const auto data = packet.bytes(length);
    e.finished = length < e.setup.block_size;
    if (e.buffer_end + length > e.file_buffer.size() && !flush_received(e)) {
        set_error(e, TFTP_ERROR_DISK_FULL, "write error");
        return STEP_FAILED;
    }
    std::memcpy(e.file_buffer.data() + e.buffer_end, data.data(), length);
    e.buffer_end += length;
    // The last block is written before it is acknowledged.
    if (e.finished && !flush_received(e)) {
        set_error(e, TFTP_ERROR_DISK_FULL, "write error");
        return STEP_FAILED;
    }
    e.transferred += length;
    ++e.block;
    build_ack(e);
    return STEP_NEXT_PACKET;
}

step_result receive_ack(engine& e, byte_reader& packet) {
    if (packet.be16() != e.block)
        return STEP_IGNORED;
    if (e.finished)
        return STEP_DONE;
    return build_next_data(e) ? STEP_NEXT_PACKET : STEP_FAILED;
}

// The first packet once the options are settled: ACK 0 to receive, DATA 1
// to send.
step_result start_data(engine& e) {
    if (e.setup.direction == TFTP_RECEIVES) {
        build_ack(e);
        return STEP_NEXT_PACKET;
    }
    return build_next_data(e) ? STEP_NEXT_PACKET : STEP_FAILED;
}

// The server's OACK: a block size above the one asked does not fit the
// buffers and is refused; without one the default is in force.
step_result receive_oack(engine& e, byte_reader& packet) {
    const auto options = packet.bytes(packet.remaining());
    e.setup.block_size = TFTP_DEFAULT_BLOCK_SIZE;
    if (const auto size = find_tftp_option("blksize", options)) {
        const int accepted = check_blksize(*size, e.asked_block_size);
        if (accepted < 0) {
            set_error(e, TFTP_ERROR_BAD_OPTION, nullptr);
            return STEP_FAILED;
        }
        e.setup.block_size = static_cast<unsigned>(accepted);
    }
    if (e.setup.direction == TFTP_RECEIVES && !e.progress) {
        if (const auto size = find_tftp_option("tsize", options)) {
            const std::string text(*size);
            start_progress(e, std::strtoull(text.c_str(), nullptr, 10));
        }
    }
    return start_data(e);
}

void report_peer_error(byte_reader& packet) {
    const unsigned code = packet.be16();
    const auto rest = packet.bytes(packet.remaining());
    std::string text(reinterpret_cast<const char*>(rest.data()), rest.size());
    text = text.substr(0, text.find('\0'));
    if (text.empty() && code < std::size(ERROR_TEXTS))
        text = ERROR_TEXTS[code];
    report_error("server error: (%u) %s", code, text.c_str());
}

step_result handle_reply(engine& e, std::size_t length) {
    byte_reader packet(std::span(e.receive_buffer.data(), length));
    const std::uint16_t opcode = packet.be16();
    if (opcode == TFTP_ERROR) {
        report_peer_error(packet);
        e.setup.pending_error.reset();
        return STEP_FAILED;
    }
    if (e.awaiting_oack) {
        e.awaiting_oack = false;
        if (opcode == TFTP_OACK)
            return receive_oack(e, packet);
        if (e.setup.block_size != TFTP_DEFAULT_BLOCK_SIZE) {
            report_error_text("falling back to blocksize 512");
            e.setup.block_size = TFTP_DEFAULT_BLOCK_SIZE;
        }
    }
    if (e.setup.direction == TFTP_RECEIVES && opcode == TFTP_DATA)
        return receive_data(e, packet);
    if (e.setup.direction == TFTP_SENDS && opcode == TFTP_ACK)
        return receive_ack(e, packet);
    return STEP_IGNORED;
}

// The next datagram of the peer; the client's first one names the port that
// the server answers from, which is the only one heard from then on.
ssize_t receive_reply(engine& e) {
    if (e.connected)
        return recv(e.setup.socket.get(), e.receive_buffer.data(), e.receive_buffer.size(), 0);
    socket_address_record from;
    socklen_t from_length = sizeof from.address;
    const ssize_t got = recvfrom(e.setup.socket.get(), e.receive_buffer.data(),
                                 e.receive_buffer.size(), 0, from.get(), &from_length);
    if (got >= 0 && e.setup.is_client) {
        from.length = from_length;
        e.setup.peer = from;
        if (connect(e.setup.socket.get(), from.get(), from_length) == 0)
            e.connected = true;
    }
    return got;
}

// The socket's receive time-out: a receive that waits that long fails
// with EAGAIN, which saves a poll before every packet.
void set_receive_wait(engine& e, int wait_ms) {
    if (wait_ms == e.receive_wait_ms)
        return;
    const timeval wait{wait_ms / 1000, (wait_ms % 1000) * 1000};
    if (setsockopt(e.setup.socket.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
        fatal_errno_text("setsockopt");
    e.receive_wait_ms = wait_ms;
}

// Waits for a reply that moves the transfer on; sends the packet again
// after each silence, up to SEND_ATTEMPTS times in all.
step_result await_reply(engine& e) {
    int attempts = SEND_ATTEMPTS;
    int wait_ms = FIRST_WAIT_MS;
    for (;;) {
        set_receive_wait(e, wait_ms);
        const ssize_t got = receive_reply(e);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (--attempts == 0) {
                finish_progress(e);
                report_error_text("timeout");
                return STEP_FAILED;
            }
            wait_ms = std::min(wait_ms * 3 / 2, LONGEST_WAIT_MS);
            send_packet(e, e.send_buffer.data(), e.send_length);
            continue;
        }
        // Errors such as a refusal from the peer's host are ignored, like
        // packets too short to be any.
        if (got < static_cast<ssize_t>(TFTP_HEADER_SIZE))
            continue;
        const step_result result = handle_reply(e, static_cast<std::size_t>(got));
        if (result != STEP_IGNORED)
            return result;
    }
}

// The first packet: the client's request, or the server's OACK, DATA 1 or
// ACK 0.
bool build_first_packet(engine& e) {
    if (e.setup.is_client)
        return build_request(e);
    if (e.setup.options_asked) {
        build_oack(e);
        return true;
    }
    return start_data(e) == STEP_NEXT_PACKET;
}

} // namespace

const char* tftp_error_text(unsigned code) {
    return code < std::size(ERROR_TEXTS) ? ERROR_TEXTS[code] : "";
}

int check_blksize(std::string_view text, unsigned maximum) {
    unsigned value = 0;
    bool valid = !text.empty() && text.size() <= 6;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            valid = false;
            break;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (!valid || value < TFTP_MIN_BLOCK_SIZE || value > maximum) {
        report_error("bad blocksize '%.*s'", static_cast<int>(text.size()), text.data());
        return -1;
    }
    return static_cast<int>(value);
}

std::optional<std::string_view> find_tftp_option(std::string_view name,
                                                 std::span<const std::uint8_t> options) {
    const std::string_view list(reinterpret_cast<const char*>(options.data()), options.size());
    std::size_t at = 0;
    while (at < list.size()) {
        const std::size_t name_end = list.find('\0', at);
        if (name_end == std::string_view::npos)
            return std::nullopt;
        const std::size_t value_end = list.find('\0', name_end + 1);
        if (value_end == std::string_view::npos)
            return std::nullopt;
        const std::string_view option = list.substr(at, name_end - at);
        if (option.size() == name.size() &&
            strncasecmp(option.data(), name.data(), name.size()) == 0)
            return list.substr(name_end + 1, value_end - name_end - 1);
        at = value_end + 1;
    }
    return std::nullopt;
}

int tftp_transfer(tftp_transfer_setup& setup) {
    engine e(setup);
    e.connected = !setup.is_client;
    e.asked_block_size = setup.block_size;
    // Never below the default block: a request or OACK must fit even when
    // the blocks are tiny.
    const std::size_t buffer_size =
        std::max(setup.block_size, TFTP_DEFAULT_BLOCK_SIZE) + TFTP_HEADER_SIZE;
    e.send_buffer.resize(buffer_size);
    e.receive_buffer.resize(buffer_size);
    e.file_buffer.resize(std::max<std::size_t>(FILE_BUFFER_SIZE, setup.block_size));
    if (setup.pending_error)
        return fail(e);
    if (setup.is_client && setup.direction == TFTP_SENDS && setup.file_size)
        start_progress(e, setup.file_size);
    if (!build_first_packet(e))
        return fail(e);
    for (;;) {
        send_packet(e, e.send_buffer.data(), e.send_length);
        draw_progress(e);
        if (setup.direction == TFTP_RECEIVES && e.finished) {
            finish_progress(e);
            return 0;
        }
        switch (await_reply(e)) {
        case STEP_DONE: finish_progress(e); return 0;
        case STEP_FAILED: return fail(e);
        default: break;
        }
    }
}
