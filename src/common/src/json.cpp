/*
 * Reads, parses, searches and writes JSON, turning the library's exceptions and system failures
 * into Error values. ParseJson and DumpJson catch what the library throws and strip its internal
 * tag from the text. PrettyJsonText and SerializeJson both get their text from DumpJson, one
 * indented and one compact.
 */
#include "common/json.h"

#include "common/files.h"

#include <cerrno>
#include <fcntl.h>
#include <iostream>
#include <unistd.h>

namespace common {

namespace detail {

// Only A to Z are folded, whatever the locale; other bytes, such as those of accented letters,
// must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// An exact key wins over one that differs in case; among several of the latter, the first in
// iteration order is taken. The result points into `object`, so it must not outlive it, and is
// null when no key fits.
const Json* find_member(const Json& object, std::string_view name)
{
    const auto exact = object.find(std::string(name));
    if (exact != object.end())
        return &*exact;
    for (const auto& [key, value] : object.items())
        if (ascii_iequal(key, name))
            return &value;
    return nullptr;
}

const char* kind_name(const Json& value)
{
    if (value.is_number())
        return "number";
    return value.type_name();
}

std::string join_path(const std::string& path, std::string_view name)
{
    // "a" and "b" give "a.b"; at the top level the name stands alone, without a leading dot.
    return path.empty() ? std::string(name) : path + "." + std::string(name);
}

} // namespace detail

namespace {

// nlohmann's texts begin with an internal tag such as
// "[json.exception.parse_error.101] "; the rest reads on its own.
std::string without_tag(const std::string& text)
{
    if (text.rfind("[json.exception.", 0) == 0) {
        const auto end = text.find("] ");
        // Skips the two characters of "] ", so the text starts at the first word of the message.
        if (end != std::string::npos)
            return text.substr(end + 2);
    }
    return text;
}

} // namespace

Result<std::string> ReadWholeFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {{}, SystemError("open", path, errno)};
    std::string text;
    char buffer[65536];
    while (true) {
        // The file is read until a read returns 0, not by a size asked for beforehand, so a file
        // that grows meanwhile is read on to its current end.
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int error_number = errno;
            ::close(fd);
            return {{}, SystemError("read", path, error_number)};
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return {std::move(text), {}};
}

Result<Json> ParseJson(const std::string& text)
{
    try {
        return {Json::parse(text), {}};
    } catch (const Json::exception& e) {
        return {{}, Error(without_tag(e.what()))};
    }
}

Error InFile(const Error& error, const std::string& path)
{
    return Error(error.message() + " in file '" + path + "'");
}

// A negative indent puts everything on one line. The library throws on strings that are not valid
// UTF-8, and that comes back as an error.
Result<std::string> DumpJson(const Json& document, int indent)
{
    try {
        return {document.dump(indent), {}};
    } catch (const Json::exception& e) {
        return {{}, Error(without_tag(e.what()))};
    }
}

// An empty result means failure, since even a null document dumps as "null". The reason goes to
// standard output only.
std::string PrettyJsonText(const Json& document)
{
    auto text = DumpJson(document, 2);
    if (text.error) {
        std::cout << "error: " << text.error.message() << std::endl;
        return {};
    }
    return text.value;
}

Error SerializeJson(const std::string& path, const Json& document)
{
    // Made before the file is opened, because opening empties it: a document that cannot be dumped
    // leaves the old content in place.
    auto text = DumpJson(document, -1);
    if (text.error)
        return text.error;
    auto fd = OpenForWriting(path, 0644, false);
    if (fd.error)
        return fd.error;
    if (auto error = WriteAll(fd.value, text.value, path)) {
        ::close(fd.value);
        return error;
    }
    if (::close(fd.value) != 0)
        return SystemError("close", path, errno);
    return {};
}

} // namespace common
