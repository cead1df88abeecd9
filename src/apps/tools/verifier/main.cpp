// verifier <ad-block list file>
// Silent and 0 when the file is a usable list, read with the filter's own
// line rules; otherwise one line "<path>: <reason>" on standard error and
// status 1. A wrong command line prints the usage and ends with status 2.

#include "adblock/list_check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

namespace {

constexpr int valid = 0;
constexpr int invalid = 1;
constexpr int usage = 2;

// The whole file, or the system's reason why it cannot be read.
bool read_file(const char* path, std::string& content, std::string& error)
{
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path, "rbe"), std::fclose);
    if (!file) {
        error = std::strerror(errno);
        return false;
    }
    char buffer[1 << 16];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
        content.append(buffer, n);
    if (std::ferror(file.get())) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 || std::string_view(argv[1]).starts_with("-")) {
        std::cerr << "usage: verifier <ad-block list file>\n"
                     "Ends with status 0 when the file is a usable ad-block list, 1 when it is not.\n";
        return usage;
    }
    const char* path = argv[1];
    std::string content, error;
    if (!read_file(path, content, error)) {
        std::cerr << path << ": cannot read the file: " << error << std::endl;
        return invalid;
    }
    const auto result = zradb::check_list(content);
    if (!result.usable()) {
        std::cerr << path << ": " << result.problem << std::endl;
        return invalid;
    }
    return valid;
}
