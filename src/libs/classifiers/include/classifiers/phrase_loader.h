#pragma once

#include <cstdint>
#include <fstream>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace adult::phrases {

// One list entry: phrases that must all occur, and the weight they add.
struct element {
    std::vector<std::string> phrases;
    std::int32_t weight = 0;
};

class iloader {
public:
    virtual ~iloader() = default;
    // Appends the next entry's phrases to `out` and sets its weight; false
    // once every file is exhausted.
    virtual bool get_next(element& out) = 0;
};

// Reads weighted phrase list files one after another, line by line.
class loader : public iloader {
public:
    struct source {
        std::string path;
        std::shared_ptr<std::ifstream> stream;
    };

    explicit loader(std::list<source> streams);

    // Throws std::runtime_error when a file cannot be read to its end.
    bool get_next(element& out) override;

    // One line: true when it yields an entry into `out`.
    static bool parse(const std::string& line, element& out);

    static bool is_part_empty(const std::string& part) { return part.empty(); }

private:
    std::list<source> streams_;
};

struct loader_factory {
    // Opens every file now, in byte order of the paths.
    static std::shared_ptr<iloader> get_loader(const std::set<std::string>& files);
};

} // namespace adult::phrases
