// Small fixtures for the library tests: temporary files, descriptors that
// read back given bytes and captured standard error.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

// A file in the temporary directory with the given contents, removed with
// the fixture.
class temp_file {
  public:
    explicit temp_file(std::string_view contents = {}) {
        const char* dir = std::getenv("TMPDIR");
        path_ = std::string(dir ? dir : "/tmp") + "/korvane-test-XXXXXX";
        const int fd = mkstemp(path_.data());
        if (fd >= 0) {
            if (write(fd, contents.data(), contents.size()) < 0)
                path_.clear();
            close(fd);
        }
    }
    temp_file(const temp_file&) = delete;
    temp_file& operator=(const temp_file&) = delete;
    ~temp_file() { unlink(path_.c_str()); }

    const char* path() const { return path_.c_str(); }
    std::string contents() const {
        std::string text;
        if (std::FILE* stream = std::fopen(path_.c_str(), "r")) {
            char chunk[4096];
            std::size_t got;
            while ((got = std::fread(chunk, 1, sizeof chunk, stream)) > 0)
                text.append(chunk, got);
            std::fclose(stream);
        }
        return text;
    }

  private:
    std::string path_;
};

// A descriptor, at offset 0, of an unnamed file holding data.
inline int descriptor_holding(std::string_view data) {
    std::FILE* file = std::tmpfile();
    std::fwrite(data.data(), 1, data.size(), file);
    std::fflush(file);
    const int fd = dup(fileno(file));
    std::fclose(file);
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// Collects what is written to descriptor 2 while it lives.
class stderr_capture {
  public:
    stderr_capture() : saved_(dup(STDERR_FILENO)) {
        std::fflush(stderr);
        const int fd = open(file_.path(), O_WRONLY | O_TRUNC);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    stderr_capture(const stderr_capture&) = delete;
    stderr_capture& operator=(const stderr_capture&) = delete;
    ~stderr_capture() { restore(); }

    // Ends the capture and returns what was written.
    std::string text() {
        restore();
        return file_.contents();
    }

  private:
    void restore() {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    temp_file file_;
    int saved_;
};
