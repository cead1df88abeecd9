/*
 * Reads weighted phrases line by line from a series of files. get_loader() opens the files up
 * front, and get_next() works through them in order, returning the next line that parse() accepts
 * and dropping a file once it is used up. In an accepted line the last piece is the weight and the
 * pieces before it are phrases: "<foo>,<bar><50>" gives foo and bar with weight 50.
 */
#include "classifiers/phrase_loader.h"

#include "list_line.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace adult::phrases {

namespace {

using classifier_lines::trimmed;

// A signed decimal integer at the start of `s`; what follows the digits is
// ignored. Values beyond 32 bits are held at the nearest bound.
bool read_weight(const std::string& s, std::int32_t& weight)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    // At least one digit is needed: "-" and "x5" are refused, "12abc" gives 12.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') {
        return false;
    }
    std::int64_t value = 0;
    // One above the 32-bit maximum, so that -2147483648 can still be reached after negation.
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        // Holding the value at the limit in each step keeps the next multiplication by 10 far from
        // 64-bit overflow.
        value = std::min(value * 10 + (s[i] - '0'), limit);
    }
    value = negative ? -value : value;
    weight = static_cast<std::int32_t>(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    return true;
}

} // namespace

loader::loader(std::list<source> streams) : streams_(std::move(streams)) {}

// Phrases are appended, so the caller passes an empty element. A refused line leaves `out`
// untouched, which lets get_next() go on with the same one.
bool loader::parse(const std::string& line, element& out)
{
    const std::vector<std::string> pieces = classifier_lines::pieces(line);
    if (pieces.size() < 2) {
        return false;
    }
    std::int32_t weight = 0;
    if (!read_weight(trimmed(pieces.back()), weight)) {
        return false;
    }
    out.weight = weight;
    out.phrases.insert(out.phrases.end(), pieces.begin(), pieces.end() - 1);
    return true;
}

bool loader::get_next(element& out)
{
    while (!streams_.empty()) {
        source& front = streams_.front();
        std::string line;
        std::getline(*front.stream, line);
        if (front.stream->bad()) {
            // Copied because pop_front() destroys the source that `front` refers to.
            const std::string path = front.path;
            streams_.pop_front();
            throw std::runtime_error("adultblock loader can not read weighted phrases file " + path);
        }
        const bool exhausted = front.stream->eof() || front.stream->fail();
        // A last line without a line feed still counts.
        const bool yielded = !line.empty() && parse(line, out);
        // Dropped only after its last line was parsed; the next call starts with the following
        // file.
        if (exhausted) {
            streams_.pop_front();
        }
        if (yielded) {
            return true;
        }
    }
    return false;
}

std::shared_ptr<iloader> loader_factory::get_loader(const std::set<std::string>& files)
{
    std::list<loader::source> streams;
    // The set gives each path once, in sorted order, which fixes the order of the entries.
    for (const auto& path : files) {
        auto stream = std::make_shared<std::ifstream>(path, std::ios::binary);
        if (!stream->is_open()) {
            throw std::runtime_error("adultblock loader can not open weighted phrases file " + path);
        }
        streams.push_back({path, std::move(stream)});
    }
    return std::make_shared<loader>(std::move(streams));
}

} // namespace adult::phrases
