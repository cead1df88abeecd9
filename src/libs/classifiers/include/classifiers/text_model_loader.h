#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace text_classifier {

// One entry of a category model.
struct element {
    std::vector<std::string> words; // one word, or several that must stand near each other
    std::int32_t value = 0;         // value times 10000, truncated
    std::int32_t weight = 0;        // weight times 10000, truncated
    std::int32_t type = 0;          // 0 "SS", 1 "S" (strong), 2 "W" (weak), 3 "N"
};

class iloader {
public:
    virtual ~iloader() = default;
    // Fills `out` with the next entry (appending to its words) and returns
    // true; false once every file has been read to its end.
    virtual bool get_next(element& out) = 0;
};

// Reads the model files of one category, held in memory, one after another.
class loader : public iloader {
public:
    explicit loader(std::list<std::shared_ptr<std::istream>> streams);

    bool get_next(element& out) override;

    // One line: true when it is an entry, which is then in `out`.
    static bool parse(const std::string& line, element& out);

private:
    std::list<std::shared_ptr<std::istream>> streams_;
};

struct stream_opener {
    // Model files are stored with every byte XORed with this key, cycled.
    // It only keeps the lists from being read as plain text on disk; it is
    // not a secret and protects nothing.
    static constexpr std::array<unsigned char, 6> obfuscation_key = {0x5a, 0xc3, 0x17, 0x8e, 0x2b, 0xf4};

    // The whole file in memory, unscrambled when `scrambled` is set. Throws
    // std::runtime_error when the file cannot be opened or read.
    static std::shared_ptr<std::istream> open(const std::string& path, bool scrambled);

    // XOR with the key from the file's first byte on; scrambling and
    // unscrambling are the same operation.
    static void scramble(std::string& bytes);
};

struct loader_factory {
    // Opens and reads every file now, in the order of the set.
    static std::shared_ptr<iloader> get_loader(const std::set<std::string>& files, bool scrambled);
};

} // namespace text_classifier
