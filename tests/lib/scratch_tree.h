// A scratch directory for the file-engine tests: each test runs inside a new
// directory under /tmp (the working directory while it runs, removed after),
// with helpers to build small trees and to capture what a call prints.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <stdio_ext.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

class scratch_tree : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvane-tree-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        old_umask_ = umask(022);
        ASSERT_EQ(getcwd(old_directory_, sizeof old_directory_), old_directory_);
        ASSERT_EQ(chdir(root_.c_str()), 0);
    }
    void TearDown() override {
        umask(old_umask_);
        ASSERT_EQ(chdir(old_directory_), 0);
        const std::string remove = "rm -rf '" + root_ + "'";
        ASSERT_EQ(std::system(remove.c_str()), 0);
    }

    static void write_file(const char* path, const std::string& content, mode_t mode = 0644) {
        const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ASSERT_EQ(close(fd), 0);
        ASSERT_EQ(chmod(path, mode), 0);
    }
    static std::string read_file(const char* path) {
        std::string content;
        const int fd = open(path, O_RDONLY);
        if (fd < 0)
            return "<missing>";
        char buffer[4096];
        ssize_t got;
        while ((got = read(fd, buffer, sizeof buffer)) > 0)
            content.append(buffer, got);
        close(fd);
        return content;
    }
    static void make_directory(const char* path, mode_t mode = 0755) {
        ASSERT_EQ(mkdir(path, mode), 0) << path;
    }
    static struct stat status_of(const char* path) {
        struct stat status {};
        EXPECT_EQ(lstat(path, &status), 0) << path;
        return status;
    }
    static bool exists(const char* path) {
        struct stat status;
        return lstat(path, &status) == 0;
    }

    struct output {
        std::string out;
        std::string err;
    };
    // Runs the call with standard output and error going to files, and with
    // standard input reading the given answer text.
    static output capture(const std::function<void()>& call, const std::string& input = "") {
        std::fflush(nullptr);
        FILE* out = std::tmpfile();
        FILE* err = std::tmpfile();
        FILE* in = std::tmpfile();
        std::fputs(input.c_str(), in);
        std::rewind(in);
        const int saved[3] = {dup(0), dup(1), dup(2)};
        dup2(fileno(in), 0);
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        std::clearerr(stdin);
        call();
        std::fflush(nullptr);
        for (int fd = 0; fd < 3; ++fd) {
            dup2(saved[fd], fd);
            close(saved[fd]);
        }
        __fpurge(stdin);
        std::clearerr(stdin);
        output result{contents(out), contents(err)};
        std::fclose(in);
        std::fclose(out);
        std::fclose(err);
        return result;
    }

    std::string root_;

  private:
    static std::string contents(FILE* file) {
        std::string text;
        std::rewind(file);
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            text.append(buffer, got);
        return text;
    }
    mode_t old_umask_ = 022;
    char old_directory_[4096] = {};
};
