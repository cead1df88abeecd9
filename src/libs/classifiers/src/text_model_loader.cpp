/*
 * Turns model files into entries of words, value, weight and type. The factory opens the files in
 * the order of the set, each read into memory as a whole and unscrambled on request, and the
 * loader then hands out entries one stream after another. Lines that do not parse are skipped
 * silently, while a file that cannot be read stops loading with an exception.
 */
#include "classifiers/text_model_loader.h"

#include "list_line.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace text_classifier {

namespace {

using classifier_lines::trimmed;

// A number as "%f" reads it, times 10000 in single precision, truncated
// toward zero; results beyond 32 bits are held at the nearest bound.
bool read_scaled(const std::string& piece, std::int32_t& out)
{
    float number = 0;
    // Text after the number is ignored: "0.5x" becomes 5000.
    if (std::sscanf(trimmed(piece).c_str(), "%f", &number) != 1) {
        return false;
    }
    const float scaled = number * 10000.0f;
    // NaN fails both comparisons below and would reach the cast, so it is tested first. The upper
    // bound is 2 to the power 31 because a float cannot hold INT32_MAX exactly.
    if (std::isnan(scaled)) {
        out = 0;
    } else if (scaled >= 2147483648.0f) {
        out = INT32_MAX;
    } else if (scaled <= -2147483648.0f) {
        out = INT32_MIN;
    } else {
        out = static_cast<std::int32_t>(scaled);
    }
    return true;
}

bool read_type(const std::string& piece, std::int32_t& out)
{
    std::string t = trimmed(piece);
    for (char& c : t) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    if (t == "SS") {
        out = 0;
    } else if (t == "S") {
        out = 1;
    } else if (t == "W") {
        out = 2;
    } else if (t == "N") {
        out = 3;
    } else {
        return false;
    }
    return true;
}

} // namespace

loader::loader(std::list<std::shared_ptr<std::istream>> streams) : streams_(std::move(streams)) {}

// Reads from the end, as the number of words varies. The pieces free, money, 1, 0.5, S give two
// words, value 10000, weight 5000 and type 1. At least one word is required.
bool loader::parse(const std::string& line, element& out)
{
    const std::vector<std::string> pieces = classifier_lines::pieces(line);
    const std::size_t n = pieces.size();
    if (n < 4) {
        return false;
    }
    if (!read_type(pieces[n - 1], out.type) || !read_scaled(pieces[n - 2], out.weight) ||
        !read_scaled(pieces[n - 3], out.value)) {
        return false;
    }
    // Words are added after all checks, so a rejected line leaves none behind in out.
    out.words.insert(out.words.end(), pieces.begin(), pieces.end() - 3);
    return true;
}

bool loader::get_next(element& out)
{
    while (!streams_.empty()) {
        std::istream& in = *streams_.front();
        std::string line;
        std::getline(in, line);
        // A stream that fails before its end is dropped too; otherwise the loop would never
        // finish.
        const bool exhausted = in.eof() || in.fail();
        // A last line without a line feed still counts.
        const bool yielded = !line.empty() && parse(line, out);
        if (exhausted) {
            streams_.pop_front();
        }
        if (yielded) {
            return true;
        }
    }
    return false;
}

// XOR undoes itself, so one call scrambles and a second restores. The key position follows the
// byte index, so the content must be processed whole, from its first byte.
void stream_opener::scramble(std::string& bytes)
{
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(static_cast<unsigned char>(bytes[i]) ^
                                     obfuscation_key[i % obfuscation_key.size()]);
    }
}

std::shared_ptr<std::istream> stream_opener::open(const std::string& path, bool scrambled)
{
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) {
        throw std::runtime_error("text_classifier::stream_opener - cannot read input file: " + path);
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
        content.append(buffer, got);
        // A short read means either the end or an error; ferror tells them apart below.
        if (got < sizeof buffer) {
            break;
        }
    }
    // A directory opens but cannot be read; neither can a failing disk.
    if (std::ferror(file.get()) != 0) {
        throw std::runtime_error("text_classifier::stream_opener - read error in input file: " + path);
    }
    if (scrambled) {
        scramble(content);
    }
    return std::make_shared<std::istringstream>(std::move(content));
}

std::shared_ptr<iloader> loader_factory::get_loader(const std::set<std::string>& files, bool scrambled)
{
    std::list<std::shared_ptr<std::istream>> streams;
    for (const auto& path : files) {
        auto stream = stream_opener::open(path, scrambled);
        if (!stream->good()) {
            throw std::runtime_error("text_classifier loader can not open definition file " + path);
        }
        streams.push_back(std::move(stream));
    }
    return std::make_shared<loader>(std::move(streams));
}

} // namespace text_classifier
