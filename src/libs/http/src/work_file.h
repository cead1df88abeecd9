#pragma once

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>

namespace http::detail {

// Removes the work file on every way out once it has been created.
class work_file {
public:
    explicit work_file(std::string path) : path_(std::move(path)) {}
    work_file(const work_file&) = delete;
    work_file& operator=(const work_file&) = delete;
    ~work_file()
    {
        if (created_)
            ::unlink(path_.c_str());
    }

    // Created exclusively and private to us: a name that already exists is
    // never reused, and the body never becomes readable by other accounts.
    // The file is then used only through this descriptor, never opened again
    // by name, so nothing put in its place meanwhile is ever read.
    int create()
    {
        int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
            created_ = true;
        return fd;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool created_ = false;
};

} // namespace http::detail
