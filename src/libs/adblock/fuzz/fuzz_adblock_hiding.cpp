// Element-hiding lines from the fuzzer: every line but the last is a list
// line; the last is "host|id id|class class" for one start tag.
#include "adblock/element_hiding.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Feeds each input to the hiding matcher as a small list plus one tag. The last line is taken off
// to become the host, ids and classes; the others reach the matcher through the loader, which
// passes on only lines with a hiding separator. The matcher's answer is not checked.
class memory_loader final : public zradb::response::iloader {
public:
    explicit memory_loader(std::vector<std::string> lines) : lines_(std::move(lines)) {}
    bool get_next(std::string& line) override
    {
        while (next_ < lines_.size()) {
            const std::string& l = lines_[next_++];
            // An id exception such as "#@##ad" already contains "##"; only class exceptions like
            // "#@#.ad" need the second test.
            if (l.empty() || (l.find("##") == std::string::npos && l.find("#@#.") == std::string::npos))
                continue;
            line = l;
            return true;
        }
        return false;
    }
    std::string get_source_name() const override { return "fuzz"; }

private:
    std::vector<std::string> lines_;
    std::size_t next_ = 0;
};

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    // A trailing separator adds no empty part: "a|" gives one part, "a||" two, empty text none.
    while (std::getline(in, part, separator))
        parts.push_back(part);
    return parts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto lines = split(std::string(reinterpret_cast<const char*>(data), size), '\n');
    if (lines.empty())
        return 0;
    auto fields = split(lines.back(), '|');
    lines.pop_back();
    // Pads missing fields with empty strings and drops extras, keeping the indexes below in range.
    fields.resize(3);
    auto matcher = zradb::response::matcher_factory::get_matcher(std::make_shared<memory_loader>(lines));
    // The tag takes classes before ids, the reverse of the input line.
    zradb::response::html_tag tag{"div", split(fields[2], ' '), split(fields[1], ' ')};
    zradb::response::additional_info info;
    matcher->analyze({fields[0]}, tag, info);
    return 0;
}
