/*
 * Matches a value against a fixed set of entries, by equality or by regular expression, and
 * returns the matching entry or an empty string. The value is folded to ASCII lower case but the
 * entries are not, so an entry with capitals cannot match by equality.
 */
#include "engines/content_engines.h"

#include <boost/regex.hpp>
#include <vector>

namespace vq::content {

namespace {

std::string lowered(const std::string& value)
{
    std::string out = value;
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Both engines are immutable once built, so analyze() takes no lock.
class exact final : public exact_engine {
public:
    explicit exact(const std::set<std::string>& entries) : entries_(entries) {}

    std::string analyze(const std::string& value) const override
    {
        const auto it = entries_.find(lowered(value));
        return it != entries_.end() ? *it : std::string();
    }

private:
    const std::set<std::string> entries_;
};

class regex final : public regex_engine {
public:
    explicit regex(const std::set<std::string>& entries)
    {
        for (const auto& text : entries) {
            try {
                // The source text is kept beside the compiled expression because it is what
                // analyze() returns.
                expressions_.emplace_back(boost::regex(text), text);
            } catch (const std::exception&) {
                // A pattern that does not compile is left out.
            }
        }
    }

    std::string analyze(const std::string& value) const override
    {
        const auto subject = lowered(value);
        // The expressions were added in the set's sorted order, so when several match, the one
        // whose text sorts first wins.
        for (const auto& [expression, text] : expressions_) {
            try {
                // The whole subject has to match: "b.d" accepts "bad" but not "badge".
                if (boost::regex_match(subject, expression))
                    return text;
            } catch (const std::exception&) {
                // Too complex a match for this subject: try the next pattern.
            }
        }
        return {};
    }

private:
    std::vector<std::pair<boost::regex, std::string>> expressions_;
};

} // namespace

std::shared_ptr<exact_engine> factory::get_exact_engine(const std::set<std::string>& entries)
{
    return std::make_shared<exact>(entries);
}

std::shared_ptr<regex_engine> factory::get_regex_engine(const std::set<std::string>& entries)
{
    return std::make_shared<regex>(entries);
}

} // namespace vq::content
