/*
 * Appends a connection's raw traffic to disk, received and sent bytes in separate files. The
 * constructor draws one UUID and takes number 0, and each reset() moves on to the next number, so
 * the files of one dumper share the UUID. A save opens, appends and closes, so no descriptor is
 * held between calls.
 */
#include "dumper.h"

#include <boost/filesystem/path.hpp>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace icap {

std::string random_uuid()
{
    // One generator per thread, seeded on first use, so concurrent callers need no lock.
    thread_local std::mt19937 gen{std::random_device{}()};
    std::uniform_int_distribution<unsigned> byte(0, 255);
    unsigned char b[16];
    for (auto& x : b)
        x = static_cast<unsigned char>(byte(gen));
    // Keeps the low four bits and forces the high ones: 0xff becomes 0x4f.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40); // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80); // RFC 4122 variant
    static const char hex[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            s.push_back('-');
        s.push_back(hex[b[i] >> 4]);
        s.push_back(hex[b[i] & 0xf]);
    }
    return s;
}

dumper::dumper(std::wstring folder) : folder_(std::move(folder))
{
    auto u = random_uuid();
    uuid_.assign(u.begin(), u.end());
    current_ = generate_path(folder_, uuid_, 0);
    // Holds the number the next reset() will take, always one past the one in current_.
    counter_ = 1;
}

std::wstring dumper::generate_path(const std::wstring& folder, const std::wstring& uuid, std::uint64_t n)
{
    boost::filesystem::path p(folder);
    p /= uuid + L"." + std::to_wstring(n);
    return p.wstring();
}

void dumper::append(const char* suffix, const char* bytes, std::size_t count) const
{
    std::string path;
    path.reserve(current_.size() + 10);
    for (wchar_t c : current_)
        path.push_back(static_cast<char>(c & 0xff));
    path += suffix;
    // Dumps hold cookies and credentials in the clear: owner-only files.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A file that cannot be opened loses the dump only; the caller is not told.
    if (fd < 0)
        return;
    // write() may take fewer bytes than asked, so the rest is retried from where it stopped.
    while (count > 0) {
        ssize_t n = ::write(fd, bytes, count);
        if (n <= 0)
            break;
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void dumper::save_recieved(const char* bytes, std::size_t count)
{
    append(".received", bytes, count);
}
void dumper::save_sent(const char* bytes, std::size_t count)
{
    append(".sent", bytes, count);
}

void dumper::reset()
{
    current_ = generate_path(folder_, uuid_, counter_);
    ++counter_;
}

} // namespace icap
