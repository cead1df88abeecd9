#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace icap {

// Copies a connection's raw traffic into files, one pair per transaction.
class idumper {
public:
    virtual ~idumper() = default;
    virtual void save_recieved(const char* bytes, std::size_t count) = 0;
    virtual void save_sent(const char* bytes, std::size_t count) = 0;
    virtual void reset() = 0; // next transaction gets the next pair of files
};

class null_dumper : public idumper {
public:
    void save_recieved(const char*, std::size_t) override {}
    void save_sent(const char*, std::size_t) override {}
    void reset() override {}
};

// Files <folder>/<uuid>.<n>.received and .sent, created with mode 0600
// because they hold cookies and credentials in the clear.
class dumper : public idumper {
public:
    explicit dumper(std::wstring folder);
    void save_recieved(const char* bytes, std::size_t count) override;
    void save_sent(const char* bytes, std::size_t count) override;
    void reset() override;

    static std::wstring generate_path(const std::wstring& folder, const std::wstring& uuid, std::uint64_t n);
    const std::wstring& current() const { return current_; }

private:
    void append(const char* suffix, const char* bytes, std::size_t count) const;

    std::wstring folder_;
    std::wstring uuid_;
    std::wstring current_;
    std::uint64_t counter_ = 0;
};

// A random version-4 UUID in its 36-character lower-case form.
std::string random_uuid();

} // namespace icap
