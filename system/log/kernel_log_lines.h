// The lines of the kernel's log as its log call hands them out: each with
// its "<N>" priority, and an unterminated rest kept for the next read.
#pragma once

#include <cstddef>
#include <functional>

class kernel_log_lines {
  public:
    static constexpr std::size_t BUFFER_SIZE = 1024;
    // The most bytes of an unterminated line kept for the next read; a
    // longer one is sent in pieces.
    static constexpr std::size_t LONGEST_KEPT = BUFFER_SIZE - 2;

    using sender = std::function<void(int priority, const char* text)>;

    // Where the next read goes, and how many bytes it may bring.
    char* room() { return buffer_ + kept_; }
    std::size_t room_size() const { return BUFFER_SIZE - 1 - kept_; }

    // Sends every complete line of what the last read brought (got bytes at
    // room()) that has text after its priority; the priority is 6 without
    // one.
    void take(std::size_t got, const sender& send);

  private:
    char buffer_[BUFFER_SIZE] = {};
    std::size_t kept_ = 0;
};
