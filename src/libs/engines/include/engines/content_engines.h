#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

// File-type detection and the string sets of the response checks.
namespace vq::content {

// A type identifier (empty when no type is found) and its score, 0 to 100.
using detection = std::pair<std::string, std::uint32_t>;

class stream_engine {
public:
    // Names the type of `data` from its leading bytes, its words and the
    // (already lower-cased) file name. Never throws; any thread may call it.
    virtual detection analyze(const std::string& file_name, const std::string& data) const = 0;
    virtual ~stream_engine() = default;
};

class exact_engine {
public:
    // The entry equal to `value` with its ASCII letters lowered, or "".
    virtual std::string analyze(const std::string& value) const = 0;
    virtual ~exact_engine() = default;
};

class regex_engine {
public:
    // The text of the first pattern, in byte order, that matches the whole
    // of `value` with its ASCII letters lowered, or "".
    virtual std::string analyze(const std::string& value) const = 0;
    virtual ~regex_engine() = default;
};

struct factory {
    // Reads the whole file-type database at `path`; throws on any fault of it.
    static std::shared_ptr<stream_engine> get_stream_engine(const std::string& path);
    static std::shared_ptr<exact_engine> get_exact_engine(const std::set<std::string>& entries);
    // Entries that do not compile are left out.
    static std::shared_ptr<regex_engine> get_regex_engine(const std::set<std::string>& entries);
};

} // namespace vq::content
