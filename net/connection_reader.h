// Reading a connection: bounded lines of a text protocol (HTTP headers, FTP
// replies) and the bytes that follow them, from one buffer, so that a body
// read after the headers begins with what was buffered with them.
#pragma once

#include <csignal>
#include <cstddef>
#include <optional>
#include <string_view>
#include <sys/types.h>
#include <vector>

class connection_reader {
  public:
    // Reads fd, which stays the caller's. A read that a signal interrupts is
    // repeated unless *stop is set then; the read then fails with EINTR.
    connection_reader(int fd, const volatile std::sig_atomic_t* stop);

    // The next line without its "\n" (a "\r" before it stays), or its first
    // limit bytes when it is longer; valid until the next call. None at the
    // end of input before any byte, or after a read error (errno set).
    std::optional<std::string_view> read_line(std::size_t limit);
    // Whether the line last handed out ended with its newline.
    bool ended_with_newline() const { return ended_with_newline_; }
    // Up to length bytes: those still buffered, else one read of the
    // descriptor (which may fail with EAGAIN when it is non-blocking).
    ssize_t read_some(char* destination, std::size_t length);

  private:
    ssize_t fill();

    int fd_;
    const volatile std::sig_atomic_t* stop_;
    std::vector<char> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool ended_with_newline_ = false;
};
