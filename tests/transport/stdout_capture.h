// Capture of standard output in-process: descriptor 1 points at a temporary
// file from construction until finish(), with stdio flushed on both sides,
// so lines printed through printf and through write(1, ...) both land.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

class stdout_capture
{
  public:
    stdout_capture()
    {
        std::fflush(stdout);
        saved_fd_ = dup(STDOUT_FILENO);
        file_ = std::tmpfile();
        if (saved_fd_ >= 0 && file_ != nullptr) {
            dup2(fileno(file_), STDOUT_FILENO);
        }
    }

    stdout_capture(const stdout_capture &) = delete;
    stdout_capture &operator=(const stdout_capture &) = delete;

    ~stdout_capture() { (void)finish(); }

    // Restore standard output and return what was written meanwhile.
    std::string finish()
    {
        if (!done_) {
            done_ = true;
            std::fflush(stdout);
            if (saved_fd_ >= 0) {
                dup2(saved_fd_, STDOUT_FILENO);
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
    int saved_fd_ = -1;
    std::FILE *file_ = nullptr;
    bool done_ = false;
    std::string text_;
};
