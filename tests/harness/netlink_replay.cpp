// Runs a command whose route netlink sockets talk to a file instead of the
// kernel, for the fuzzer of the ip commands' reply readers.
//
//     netlink_replay -w FILE COMMAND [ARGUMENTS]   record the kernel's replies
//     netlink_replay FILE COMMAND [ARGUMENTS]      play FILE's replies back
//
// A seccomp filter hands the command's sends and receives to this program.
// Recording lets the kernel answer and writes each datagram that the command
// takes off a route netlink socket to FILE; playing back swallows what the
// command sends and answers each receive with the next datagram of FILE, as
// the kernel would (the sender is the kernel, MSG_PEEK leaves the datagram,
// MSG_TRUNC gives its whole length). When FILE is used up a receive that
// would wait sees the end of the socket; one that may not wait sees EAGAIN.
//
// FILE holds the datagrams one after the other, each after its length as 4
// bytes, most significant first. In a recorded message a sequence number
// equal to the last request's and a port equal to the socket's are written
// as 0; playing back puts the command's own in their place, so that the
// replies are taken as answers, while any other value is left for the
// command to reject.
//
// The status is the command's, or 128 plus the signal that ended it.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The descriptor number where the command's side keeps the filter's
// listener until this program has taken a copy of it.
constexpr int LISTENER_FD = 100;
constexpr std::size_t HEADER_SIZE = 16;
constexpr std::size_t LARGEST_DATAGRAM = 1 << 20;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "netlink_replay: %s: %s\n", what, std::strerror(errno));
    std::exit(125);
}

using datagram = std::vector<std::uint8_t>;

struct replay {
    pid_t child = -1;
    int pidfd = -1;
    bool recording = false;
    FILE* record = nullptr;
    std::deque<datagram> replies;
    // The sequence number of the last request sent on a route netlink
    // socket, and that socket's port.
    std::uint32_t seq = 0;
    std::uint32_t port = 0;
};

std::uint32_t get32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void put32(std::uint8_t* p, std::uint32_t v) {
    std::memcpy(p, &v, 4);
}

std::deque<datagram> read_replies(const char* path) {
    FILE* in = std::fopen(path, "rb");
    if (!in)
        die(path);
    std::deque<datagram> replies;
    for (;;) {
        std::uint8_t length[4];
        if (std::fread(length, 1, 4, in) != 4)
            break;
        std::size_t size = std::size_t{length[0]} << 24 | std::size_t{length[1]} << 16 |
                           std::size_t{length[2]} << 8 | length[3];
        size = std::min(size, LARGEST_DATAGRAM);
        datagram data(size);
        data.resize(std::fread(data.data(), 1, size, in));
        replies.push_back(std::move(data));
    }
    std::fclose(in);
    return replies;
}

// Replaces the sequence number and port of each whole message: from to to
// where they equal from.
void fix_messages(datagram& data, std::uint32_t seq_from, std::uint32_t seq_to,
                  std::uint32_t port_from, std::uint32_t port_to) {
    std::size_t at = 0;
    while (data.size() - at >= HEADER_SIZE) {
        const std::uint32_t length = get32(&data[at]);
        if (length < HEADER_SIZE || length > data.size() - at)
            break;
        if (get32(&data[at + 8]) == seq_from)
            put32(&data[at + 8], seq_to);
        if (get32(&data[at + 12]) == port_from)
            put32(&data[at + 12], port_to);
        at += (length + 3) & ~3u;
    }
}

bool read_memory(pid_t pid, std::uint64_t address, void* out, std::size_t size) {
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}
bool write_memory(pid_t pid, std::uint64_t address, const void* data, std::size_t size) {
    iovec local{const_cast<void*>(data), size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return process_vm_writev(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// The port of the route netlink socket that the command has as fd, or -1
// when fd is something else.
long long route_socket_port(pid_t pid, std::uint64_t fd) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%llu", pid, static_cast<unsigned long long>(fd));
    char target[64] = {};
    if (readlink(path, target, sizeof target - 1) < 0)
        return -1;
    unsigned long long inode = 0;
    if (std::sscanf(target, "socket:[%llu]", &inode) != 1)
        return -1;
    std::snprintf(path, sizeof path, "/proc/%d/net/netlink", pid);
    FILE* table = std::fopen(path, "r");
    if (!table)
        return -1;
    char line[256];
    long long port = -1;
    while (std::fgets(line, sizeof line, table)) {
        unsigned long long socket = 0, row_inode = 0;
        int protocol = 0;
        unsigned int row_port = 0;
        if (std::sscanf(line, "%llx %d %u %*x %*d %*d %*d %*d %*d %llu", &socket, &protocol,
                        &row_port, &row_inode) == 4 &&
            row_inode == inode) {
            if (protocol == NETLINK_ROUTE)
                port = row_port;
            break;
        }
    }
    std::fclose(table);
    return port;
}

// The buffers of a send or receive in the command's memory.
struct transfer {
    std::vector<iovec> parts;
    std::uint64_t name = 0;        // where the sender's address goes
    std::uint64_t name_length = 0; // where its length goes (a socklen_t)
    std::uint64_t message = 0;     // the msghdr of recvmsg, for its flags
    int flags = 0;
};

bool read_transfer(pid_t pid, const seccomp_data& call, transfer& out) {
    const auto* a = call.args;
    if (call.nr == SYS_write || call.nr == SYS_sendto || call.nr == SYS_recvfrom) {
        out.parts = {{reinterpret_cast<void*>(a[1]), static_cast<std::size_t>(a[2])}};
        if (call.nr != SYS_write)
            out.flags = static_cast<int>(a[3]);
        if (call.nr == SYS_recvfrom) {
            out.name = a[4];
            out.name_length = a[5];
        }
        return true;
    }
    msghdr header;
    if (!read_memory(pid, a[1], &header, sizeof header))
        return false;
    out.flags = static_cast<int>(a[2]);
    out.message = a[1];
    out.name = reinterpret_cast<std::uint64_t>(header.msg_name);
    out.name_length = header.msg_name ? a[1] + offsetof(msghdr, msg_namelen) : 0;
    const std::size_t count = std::min<std::size_t>(header.msg_iovlen, 64);
    out.parts.resize(count);
    return count == 0 || read_memory(pid, reinterpret_cast<std::uint64_t>(header.msg_iov),
                                     out.parts.data(), count * sizeof(iovec));
}

// Notes the sequence number of a request; the whole length of the send.
std::size_t note_request(replay& s, pid_t pid, const transfer& t) {
    std::size_t total = 0;
    for (const iovec& part : t.parts)
        total += part.iov_len;
    std::uint8_t head[HEADER_SIZE];
    if (!t.parts.empty() && t.parts[0].iov_len >= HEADER_SIZE &&
        read_memory(pid, reinterpret_cast<std::uint64_t>(t.parts[0].iov_base), head, sizeof head))
        s.seq = get32(head + 8);
    return total;
}

// Fills the command's buffers with data as a receive of the kernel's: the
// result of the call.
long long deliver(pid_t pid, const transfer& t, const datagram& data) {
    std::size_t copied = 0;
    for (const iovec& part : t.parts) {
        const std::size_t n = std::min(part.iov_len, data.size() - copied);
        if (n && !write_memory(pid, reinterpret_cast<std::uint64_t>(part.iov_base),
                               data.data() + copied, n))
            return -EFAULT;
        copied += n;
    }
    if (t.name && t.name_length) {
        socklen_t room = 0;
        if (!read_memory(pid, t.name_length, &room, sizeof room))
            return -EFAULT;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        write_memory(pid, t.name, &kernel, std::min<std::size_t>(room, sizeof kernel));
        const socklen_t size = sizeof kernel;
        write_memory(pid, t.name_length, &size, sizeof size);
    }
    const bool truncated = copied < data.size();
    if (t.message) {
        const int flags = truncated ? MSG_TRUNC : 0;
        write_memory(pid, t.message + offsetof(msghdr, msg_flags), &flags, sizeof flags);
    }
    return static_cast<long long>(truncated && (t.flags & MSG_TRUNC) ? data.size() : copied);
}

// The next datagram of a receive, from the kernel (recording) or from the
// file; an empty optional result is given as the call's error.
long long receive(replay& s, int socket, const transfer& t) {
    const bool peek = (t.flags & MSG_PEEK) != 0;
    if (!s.recording) {
        if (s.replies.empty())
            return t.flags & MSG_DONTWAIT ? -EAGAIN : 0;
        datagram data = s.replies.front();
        fix_messages(data, 0, s.seq, 0, s.port);
        const long long result = deliver(s.child, t, data);
        if (!peek)
            s.replies.pop_front();
        return result;
    }
    const int wait = t.flags & MSG_DONTWAIT;
    const ssize_t size = recv(socket, nullptr, 0, MSG_PEEK | MSG_TRUNC | wait);
    if (size < 0)
        return -errno;
    datagram data(static_cast<std::size_t>(size));
    const ssize_t count = recv(socket, data.data(), data.size(), wait | (peek ? MSG_PEEK : 0));
    if (count < 0)
        return -errno;
    data.resize(static_cast<std::size_t>(count));
    if (!peek) {
        datagram stored = data;
        fix_messages(stored, s.seq, 0, s.port, 0);
        const std::uint8_t length[4] = {static_cast<std::uint8_t>(stored.size() >> 24),
                                        static_cast<std::uint8_t>(stored.size() >> 16),
                                        static_cast<std::uint8_t>(stored.size() >> 8),
                                        static_cast<std::uint8_t>(stored.size())};
        std::fwrite(length, 1, 4, s.record);
        std::fwrite(stored.data(), 1, stored.size(), s.record);
    }
    return deliver(s.child, t, data);
}

// Answers one trapped call: the response to send back.
seccomp_notif_resp answer(replay& s, const seccomp_notif& call) {
    seccomp_notif_resp response{};
    response.id = call.id;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    const long long port = route_socket_port(static_cast<pid_t>(call.pid), call.data.args[0]);
    transfer t;
    if (port < 0 || !read_transfer(static_cast<pid_t>(call.pid), call.data, t))
        return response;
    s.port = static_cast<std::uint32_t>(port);
    const bool sending =
        call.data.nr == SYS_write || call.data.nr == SYS_sendto || call.data.nr == SYS_sendmsg;
    if (sending) {
        const std::size_t length = note_request(s, static_cast<pid_t>(call.pid), t);
        if (s.recording)
            return response;
        response.flags = 0;
        response.val = static_cast<long long>(length);
        return response;
    }
    int socket = -1;
    if (s.recording) {
        socket = static_cast<int>(
            syscall(SYS_pidfd_getfd, s.pidfd, static_cast<int>(call.data.args[0]), 0));
        if (socket < 0)
            die("pidfd_getfd");
    }
    const long long result = receive(s, socket, t);
    if (socket >= 0)
        close(socket);
    response.flags = 0;
    if (result < 0)
        response.error = static_cast<int>(result);
    else
        response.val = result;
    return response;
}

// The filter of the command's side: its sends and receives on descriptors
// above 2 come to this program.
int install_filter() {
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    const std::uint32_t calls[] = {SYS_write, SYS_sendto, SYS_sendmsg, SYS_recvfrom, SYS_recvmsg};
    const std::uint8_t count = sizeof calls / sizeof calls[0];
    for (std::uint8_t i = 0; i < count; ++i)
        program.push_back(
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, calls[i], static_cast<std::uint8_t>(count - i), 0));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    // The descriptor (the low half of the first argument) decides.
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 2, 1, 0));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        die("no new privileges");
    const int listener = static_cast<int>(
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
    if (listener < 0)
        die("seccomp");
    return listener;
}

int wait_status(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            die("waitpid");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

int main(int argc, char** argv) {
    replay s;
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "-w") == 0) {
        s.recording = true;
        first = 2;
    }
    if (argc < first + 2) {
        std::fprintf(stderr, "usage: netlink_replay [-w] FILE COMMAND [ARGUMENTS]\n");
        return 125;
    }
    const char* file = argv[first];
    if (s.recording) {
        s.record = std::fopen(file, "wb");
        if (!s.record)
            die(file);
    } else {
        s.replies = read_replies(file);
    }
    s.child = fork();
    if (s.child < 0)
        die("fork");
    if (s.child == 0) {
        const int listener = install_filter();
        if (dup2(listener, LISTENER_FD) < 0)
            die("dup2");
        // This program takes its copy of the listener while the child is
        // stopped.
        raise(SIGSTOP);
        close(LISTENER_FD);
        close(listener);
        execvp(argv[first + 1], argv + first + 1);
        std::fprintf(stderr, "netlink_replay: %s: %s\n", argv[first + 1], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    if (waitpid(s.child, &status, WUNTRACED) < 0 || !WIFSTOPPED(status))
        return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
    s.pidfd = static_cast<int>(syscall(SYS_pidfd_open, s.child, 0));
    if (s.pidfd < 0)
        die("pidfd_open");
    const int listener = static_cast<int>(syscall(SYS_pidfd_getfd, s.pidfd, LISTENER_FD, 0));
    if (listener < 0)
        die("pidfd_getfd");
    kill(s.child, SIGCONT);
    for (;;) {
        pollfd ready{listener, POLLIN, 0};
        if (poll(&ready, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            die("poll");
        }
        if (!(ready.revents & POLLIN))
            break;
        seccomp_notif call{};
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) < 0) {
            if (errno == EINTR || errno == ENOENT)
                continue;
            die("receiving a call");
        }
        seccomp_notif_resp response = answer(s, call);
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response) < 0 && errno != ENOENT)
            die("answering a call");
    }
    if (s.record)
        std::fclose(s.record);
    return wait_status(s.child);
}
