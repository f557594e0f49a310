// Owners for descriptors, C library streams and directory streams: each
// closes what it holds when it goes out of scope, unless the holder was
// released.
#pragma once

#include <cstdio>
#include <dirent.h>
#include <unistd.h>
#include <utility>

// Holds one resource per object and gives it back in the destructor through reset(). The three
// classes share one pattern: copying is deleted, a move takes the resource with release(), which
// leaves the source empty, and reset() closes the old resource before it stores the new one. An
// empty holder has -1 or a null pointer and closes nothing.
class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        // The source is emptied before reset() runs, so assigning an object to itself closes
        // nothing and keeps the descriptor.
        reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    // Closes the descriptor and reports whether the close succeeded.
    bool close() {
        // Given up before the close, so that the destructor can't close the same number again,
        // even when the close fails. An empty holder counts as success.
        const int fd = release();
        return fd < 0 || ::close(fd) == 0;
    }

  private:
    int fd_ = -1;
};

// A C library stream; standard input, output and error are never closed.
class unique_stream {
  public:
    unique_stream() = default;
    explicit unique_stream(std::FILE* stream) : stream_(stream) {}
    unique_stream(unique_stream&& other) noexcept : stream_(other.release()) {}
    unique_stream& operator=(unique_stream&& other) noexcept {
        reset(other.release());
        return *this;
    }
    unique_stream(const unique_stream&) = delete;
    unique_stream& operator=(const unique_stream&) = delete;
    ~unique_stream() { reset(); }

    std::FILE* get() const { return stream_; }
    explicit operator bool() const { return stream_ != nullptr; }
    std::FILE* release() { return std::exchange(stream_, nullptr); }
    void reset(std::FILE* stream = nullptr) {
        // The result of fclose is dropped, so a caller that must know whether the last buffered
        // bytes were written has to flush the stream first.
        if (stream_ && !is_standard(stream_))
            std::fclose(stream_);
        stream_ = stream;
    }

  private:
    static bool is_standard(std::FILE* stream) {
        return stream == stdin || stream == stdout || stream == stderr;
    }
    std::FILE* stream_ = nullptr;
};

// A directory stream.
class unique_dir {
  public:
    unique_dir() = default;
    explicit unique_dir(DIR* dir) : dir_(dir) {}
    unique_dir(unique_dir&& other) noexcept : dir_(other.release()) {}
    unique_dir& operator=(unique_dir&& other) noexcept {
        reset(other.release());
        return *this;
    }
    unique_dir(const unique_dir&) = delete;
    unique_dir& operator=(const unique_dir&) = delete;
    ~unique_dir() { reset(); }

    DIR* get() const { return dir_; }
    explicit operator bool() const { return dir_ != nullptr; }
    DIR* release() { return std::exchange(dir_, nullptr); }
    void reset(DIR* dir = nullptr) {
        // closedir also closes the descriptor under the stream.
        if (dir_)
            ::closedir(dir_);
        dir_ = dir;
    }

  private:
    DIR* dir_ = nullptr;
};
