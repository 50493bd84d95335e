// Capture of standard output (or error) in-process: descriptor 1 (or 2)
// points at a temporary file from construction until finish(), with stdio
// flushed on both sides, so lines printed through printf and through
// write(1, ...) both land.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

class stream_capture
{
  public:
    stream_capture(std::FILE *stream, int fd) : stream_(stream), fd_(fd)
    {
        std::fflush(stream_);
        saved_fd_ = dup(fd_);
        file_ = std::tmpfile();
        if (saved_fd_ >= 0 && file_ != nullptr) {
            dup2(fileno(file_), fd_);
        }
    }

    stream_capture(const stream_capture &) = delete;
    stream_capture &operator=(const stream_capture &) = delete;

    ~stream_capture() { (void)finish(); }

    // Restore the stream and return what was written meanwhile.
    std::string finish()
    {
        if (!done_) {
            done_ = true;
            std::fflush(stream_);
            if (saved_fd_ >= 0) {
                dup2(saved_fd_, fd_);
                close(saved_fd_);
            }
            if (file_ != nullptr) {
                std::rewind(file_);
                char chunk[4096];
                std::size_t n;
                while ((n = std::fread(chunk, 1, sizeof(chunk), file_)) > 0) {
                    text_.append(chunk, n);
                }
                std::fclose(file_);
            }
        }
        return text_;
    }

    std::vector<std::string> lines() { return split_lines(finish()); }

    static std::vector<std::string> split_lines(const std::string &text)
    {
        std::vector<std::string> out;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            out.push_back(line);
        }
        return out;
    }

  private:
    std::FILE *stream_;
    int fd_;
    int saved_fd_ = -1;
    std::FILE *file_ = nullptr;
    bool done_ = false;
    std::string text_;
};

class stdout_capture : public stream_capture
{
  public:
    stdout_capture() : stream_capture(stdout, STDOUT_FILENO) {}
};

class stderr_capture : public stream_capture
{
  public:
    stderr_capture() : stream_capture(stderr, STDERR_FILENO) {}
};
