/*
 * Turns the text of blocking-list lines into filters and into the hashes used to index them.
 * parse_expression builds a complete filter: options, anchor flags, and either a plain pattern or
 * a regular expression that regex_cache compiles on first use. parse_expression_info does the
 * lighter job of recording a line's expression, position and window hashes. lookup_window then
 * picks, from the same windows, one that is rare according to window_frequency, so both must cut
 * an expression in the same way.
 */
#include "adblock/filter.h"

#include <algorithm>
#include <boost/regex.hpp>
#include <vector>

namespace zradb {

namespace {

constexpr const char* white_space = " \t\n\v\f\r";

std::string trim(const std::string& text)
{
    auto first = text.find_first_not_of(white_space);
    if (first == std::string::npos)
        return {};
    auto last = text.find_last_not_of(white_space);
    return text.substr(first, last - first + 1);
}

} // namespace

regex_cache::regex_cache() = default;
regex_cache::~regex_cache() = default;

// Compiles on the first call and returns the same object afterwards, or null when the pattern was
// bad. Later calls ignore their arguments, so one cache must serve one pattern and one case
// setting.
const boost::regex* regex_cache::get(const std::string& pattern, bool match_case)
{
    std::call_once(once_, [&] {
        // The exception is caught inside the call because one that escaped would leave once_
        // unset, and every later get would compile the bad pattern again.
        try {
            boost::regex::flag_type flags = boost::regex::perl;
            if (!match_case)
                flags |= boost::regex::icase;
            compiled_ = std::make_unique<boost::regex>(pattern, flags);
        } catch (const std::exception& e) {
            error = e.what();
        }
    });
    return compiled_.get();
}

namespace {

// Anchor bars never occur in a request address the way they are written,
// so windows are cut from the expression without them.
std::string_view without_anchor_bars(std::string_view body)
{
    if (body.starts_with("||"))
        body.remove_prefix(2);
    else if (body.starts_with("|"))
        body.remove_prefix(1);
    // The size test leaves a lone "|" in place, as remove_prefix_suffix does; the two must agree
    // on what counts as an anchor.
    if (body.size() >= 2 && body.ends_with("|"))
        body.remove_suffix(1);
    return body;
}

// Calls visit(token) for every run between "*" and "^" of 8 or more bytes.
template <class F>
void for_each_token(std::string_view body, F&& visit)
{
    std::size_t i = 0;
    while (i < body.size()) {
        while (i < body.size() && (body[i] == '*' || body[i] == '^'))
            ++i;
        std::size_t start = i;
        while (i < body.size() && body[i] != '*' && body[i] != '^')
            ++i;
        if (i - start >= window_size)
            visit(body.substr(start, i - start));
    }
}

} // namespace

// Appends a record holding the hash of every window of every long token. "||example.com^" has the
// one token "example.com", whose 11 bytes give 4 windows. An expression without a long token still
// gets a record, with no hashes.
void add_expression_info(const std::string& expression, std::int64_t position,
                         std::vector<std::shared_ptr<expression_info>>& list)
{
    auto record = std::make_shared<expression_info>();
    record->text = expression;
    record->position = position;
    for_each_token(without_anchor_bars(expression), [&](std::string_view token) {
        std::uint64_t h = window_hash(token.data());
        record->hashes.push_back(h);
        for (std::size_t w = 1; w + window_size <= token.size(); ++w) {
            // Moves the window by one byte: token[w - 1] leaves and the byte at its new end
            // enters, so the cost per window does not depend on its length.
            h = roll_hash(h, token[w - 1], token[w + window_size - 1]);
            record->hashes.push_back(h);
        }
    });
    auto& hashes = record->hashes;
    // unique removes only adjacent repeats, so the sort has to come first.
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    hashes.shrink_to_fit();
    list.push_back(std::move(record));
}

namespace {

// Pieces that nearly every address holds; a window holding one is a poor
// lookup window.
constexpr std::string_view common_pieces[] = {"http", "://",  "www.", ".com", ".net", ".org", ".htm",
                                              ".php", ".js",  "/js/", "/img", "/ima", "/wp-", "/api",
                                              "/ass", "/sta", "cdn.", "?",    "=",    "&"};

} // namespace

// Mixes the hash and keeps the top 18 bits as an index; the shift and the table size of 2^18 must
// change together. Windows that share a slot share a count, so a count may be too high for a
// window.
std::size_t window_frequency::slot(std::uint64_t window)
{
    window ^= window >> 31;
    window *= 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(window >> (64 - 18));
}

window_frequency::window_frequency() : counts_(std::size_t{1} << 18, 0) {}

void window_frequency::add(std::uint64_t window)
{
    auto& count = counts_[slot(window)];
    // Stops at the maximum, since wrapping to 0 would make the most frequent window look like the
    // rarest.
    if (count != UINT16_MAX)
        ++count;
}

std::uint32_t window_frequency::get(std::uint64_t window) const
{
    return counts_[slot(window)];
}

// Returns the window with the lowest score, the earliest one on a tie, or `key` unchanged when the
// expression has no token long enough for a window.
std::uint64_t lookup_window(const std::string& expression, std::uint64_t key,
                            const window_frequency& frequency)
{
    std::uint64_t best = key;
    std::uint64_t best_score = ~std::uint64_t{0};
    for_each_token(without_anchor_bars(expression), [&](std::string_view token) {
        // Windows holding a common piece: those starting from the piece's
        // end minus a window up to its start.
        const std::size_t windows = token.size() - window_size + 1;
        std::vector<bool> common(windows, false);
        for (auto piece : common_pieces) {
            for (auto at = token.find(piece); at != std::string_view::npos; at = token.find(piece, at + 1)) {
                const std::size_t end = at + piece.size();
                // A window at w covers w to w + 7. In "example.com/ads", ".com" starts at 7 and
                // ends at 11, so windows 3 to 7 hold it and windows 0 to 2 stay unmarked.
                const std::size_t first = end > window_size ? end - window_size : 0;
                for (std::size_t w = first; w <= at && w < windows; ++w)
                    common[w] = true;
            }
        }
        std::uint64_t h = window_hash(token.data());
        for (std::size_t w = 0; w < windows; ++w) {
            if (w > 0)
                h = roll_hash(h, token[w - 1], token[w + window_size - 1]);
            // A count of 0 is raised to 1, or the factor below would have no effect on it. A
            // marked window seen once scores 16 and so loses to an unmarked one seen up to 15
            // times.
            std::uint64_t score = std::max<std::uint32_t>(frequency.get(h), 1);
            if (common[w])
                score *= 16;
            if (score < best_score) {
                best = h;
                best_score = score;
            }
        }
    });
    return best;
}

// A name outside this set makes the whole line invalid, so a new option needs an entry here, with
// its "~" form if it has one, as well as a branch in parse_options.
filter_parser::filter_parser(std::string source_name)
    : known_options_{"domain",
                     "image",
                     "~image",
                     "script",
                     "~script",
                     "stylesheet",
                     "~stylesheet",
                     "subdocument",
                     "~subdocument",
                     "object",
                     "~object",
                     "object_subrequest",
                     "~object_subrequest",
                     "object-subrequest",
                     "~object-subrequest",
                     "third-party",
                     "~third-party",
                     "thirdparty",
                     "~thirdparty",
                     "xmlhttprequest",
                     "~xmlhttprequest"},
      source_name_(std::move(source_name))
{
}

// Everything after the first '$' is read as options. Returns false, with nothing added to `list`,
// for an empty line, an empty expression or an unknown option.
bool filter_parser::parse_expression_info(const std::string& line, std::int64_t position,
                                          std::vector<std::shared_ptr<expression_info>>& list) const
{
    if (line.empty())
        return false;
    auto dollar = line.find('$');
    if (dollar == std::string::npos) {
        add_expression_info(line, position, list);
        return true;
    }
    std::string expression = line.substr(0, dollar);
    auto pairs = split_by_comma(line.substr(dollar + 1));
    if (expression.empty() || !options_valid(pairs))
        return false;
    add_expression_info(expression, position, list);
    return true;
}

// Expects a fresh `out`, because flags are only added to it. When an unknown option makes it
// return false, `out` has not been touched yet.
bool filter_parser::parse_expression(const std::string& line, filter& out) const
{
    if (line.empty())
        return false;
    auto dollar = line.find('$');
    std::string pattern;
    if (dollar == std::string::npos) {
        pattern = line;
    } else {
        pattern = line.substr(0, dollar);
        auto pairs = split_by_comma(line.substr(dollar + 1));
        if (!options_valid(pairs))
            return false;
        out.options = parse_options(pairs);
    }
    out.text = normalize(pattern);
    // Decided on the text without outer stars, since a star at either end does not restrict a
    // substring search. "||example.com/ads*" is therefore simple, with the domain flag and the
    // pattern "example.com/ads".
    bool simple_filter = is_simple_expression(out.text);
    bool start = false, end = false, domain = false;
    remove_prefix_suffix(pattern, start, end, domain);
    if (start)
        out.flags |= start_anchor;
    if (end)
        out.flags |= end_anchor;
    if (domain)
        out.flags |= domain_anchor;
    if (simple_filter) {
        auto first = pattern.find_first_not_of('*');
        // Reached when nothing but anchors and stars was there: "|*" leaves "*" once its bar is
        // removed, and the pattern becomes empty.
        if (first == std::string::npos)
            pattern.clear();
        else
            pattern = pattern.substr(first, pattern.find_last_not_of('*') - first + 1);
        out.pattern = std::move(pattern);
        out.flags |= simple;
    } else {
        out.glob = pattern;
        out.pattern = transform_to_posix(pattern, start, end, domain);
        // Only the holder is created here; the expression is compiled when get is first called, so
        // loading a list does not pay for filters that are never tried.
        out.regex = std::make_shared<regex_cache>();
    }
    return true;
}

// "script, domain=a.com|~b.a.com" gives ("script", "") and ("domain", "a.com|~b.a.com"). Only the
// first '=' splits a piece, and pieces without a name are dropped.
filter_parser::option_pairs filter_parser::split_by_comma(const std::string& options) const
{
    option_pairs pairs;
    std::size_t start = 0;
    while (start <= options.size()) {
        auto comma = options.find(',', start);
        if (comma == std::string::npos)
            comma = options.size();
        std::string piece = options.substr(start, comma - start);
        start = comma + 1;
        if (piece.empty())
            continue;
        auto eq = piece.find('=');
        std::string name = trim(piece.substr(0, eq));
        std::string value = eq == std::string::npos ? std::string() : trim(piece.substr(eq + 1));
        if (!name.empty())
            pairs.emplace_back(std::move(name), std::move(value));
    }
    return pairs;
}

bool filter_parser::options_valid(const option_pairs& pairs) const
{
    for (const auto& [name, value] : pairs)
        if (!known_options_.count(name))
            return false;
    return true;
}

// Expects pairs that passed options_valid, so names are not empty and name[0] can be read. Options
// not mentioned keep their defaults, and the last of two contradicting ones wins.
filter_options filter_parser::parse_options(const option_pairs& pairs) const
{
    filter_options options;
    for (const auto& [name, value] : pairs) {
        bool on = name[0] != '~';
        std::string_view bare(name);
        if (!on)
            bare.remove_prefix(1);
        if (bare == "script")
            options.script = on;
        else if (bare == "image")
            options.image = on;
        else if (bare == "stylesheet")
            options.stylesheet = on;
        else if (bare == "object")
            options.object = on;
        else if (bare == "xmlhttprequest")
            options.xmlhttprequest = on;
        else if (bare == "object_subrequest" || bare == "object-subrequest")
            options.object_subrequest = on;
        else if (bare == "subdocument")
            options.subdocument = on;
        else if (bare == "third-party" || bare == "thirdparty")
            options.third_party = on;
        else if (name == "domain")
            parse_domains(value, options.domains, options.excluded_domains);
    }
    return options;
}

// Splits at '|', because the comma already separates options. "a.com|~b.a.com" puts "a.com" in
// `included` and "b.a.com", without its '~', in `excluded`.
void filter_parser::parse_domains(const std::string& value, std::vector<std::string>& included,
                                  std::vector<std::string>& excluded) const
{
    std::size_t start = 0;
    while (start <= value.size()) {
        auto bar = value.find('|', start);
        if (bar == std::string::npos)
            bar = value.size();
        std::string piece = trim(value.substr(start, bar - start));
        start = bar + 1;
        if (piece.empty())
            continue;
        if (piece[0] == '~')
            excluded.push_back(piece.substr(1));
        else
            included.push_back(std::move(piece));
    }
}

std::string filter_parser::normalize(const std::string& text) const
{
    auto first = text.find_first_not_of('*');
    // Text made only of stars is returned whole, so it does not count as simple and becomes the
    // expression ".*" instead of an empty pattern.
    if (first == std::string::npos)
        return text;
    return text.substr(first, text.find_last_not_of('*') - first + 1);
}

bool filter_parser::is_simple_expression(const std::string& text) const
{
    return text.find_first_of("*^") == std::string::npos;
}

// Strips the anchor bars from `text` and sets all three flags whatever they held before. `start`
// and `domain` are never both true.
void filter_parser::remove_prefix_suffix(std::string& text, bool& start, bool& end, bool& domain) const
{
    // The double bar is tested first, since it also begins with a single one.
    if (text.starts_with("||")) {
        domain = true;
        start = false;
        text.erase(0, 2);
    } else if (text.starts_with("|")) {
        start = true;
        domain = false;
        text.erase(0, 1);
    } else {
        start = false;
        domain = false;
    }
    if (text.size() >= 2 && text.back() == '|') {
        end = true;
        text.pop_back();
    } else {
        end = false;
    }
}

// Builds the regular expression from text whose anchor bars are already removed: '*' becomes any
// run, '^' one separator character, and special characters are escaped to stand for themselves.
std::string filter_parser::transform_to_posix(const std::string& text, bool start, bool end,
                                              bool domain) const
{
    std::string out;
    out.reserve(text.size() * 2 + 48);
    if (domain)
        out = "^(?:https?://)?(?:www\\.)?(?:[-a-zA-Z0-9.]+\\.)?";
    else if (start)
        out = "^";
    for (char c : text) {
        switch (c) {
        case '*':
            out += ".*";
            break;
        case '^':
            out += "[^-a-zA-Z0-9.%]";
            break;
        case '$':
        case '(':
        case ')':
        case '+':
        case '.':
        case '?':
        case '[':
        case '\\':
        case '{':
        case '|':
        case '}':
            out += '\\';
            out += c;
            break;
        default:
            out += c;
        }
    }
    if (end)
        out += '$';
    return out;
}

} // namespace zradb
