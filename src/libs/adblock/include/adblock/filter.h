#pragma once
// One request filter of an ad-block list, and its index record.

#include <atomic>
#include <boost/logic/tribool.hpp>
#include <boost/regex_fwd.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zradb {

enum filter_flag : std::uint32_t {
    simple = 1,
    start_anchor = 2,
    end_anchor = 4,
    domain_anchor = 8,
};

struct filter_options {
    bool match_case = false;
    boost::logic::tribool script{boost::logic::indeterminate};
    boost::logic::tribool image{boost::logic::indeterminate};
    boost::logic::tribool stylesheet{boost::logic::indeterminate};
    boost::logic::tribool object{boost::logic::indeterminate};
    boost::logic::tribool xmlhttprequest{boost::logic::indeterminate};
    boost::logic::tribool object_subrequest{boost::logic::indeterminate};
    boost::logic::tribool subdocument{boost::logic::indeterminate};
    boost::logic::tribool document{boost::logic::indeterminate};
    boost::logic::tribool elemhide{boost::logic::indeterminate};
    boost::logic::tribool third_party{boost::logic::indeterminate};
    std::vector<std::string> domains;
    std::vector<std::string> excluded_domains;
};

// The compiled regular expression of a filter, made on first use and shared
// by copies of the filter. Safe to use from several threads.
class regex_cache {
public:
    regex_cache();
    ~regex_cache();
    // The compiled expression, or null when it does not compile (the error
    // text is then in `error`).
    const boost::regex* get(const std::string& pattern, bool match_case);
    std::string error;
    // Set once the filter's first failure was logged.
    std::atomic<bool> reported{false};

private:
    std::once_flag once_;
    std::unique_ptr<boost::regex> compiled_;
};

struct filter {
    std::string pattern; // plain needle (simple) or the regular expression
    std::uint32_t flags = 0;
    std::string text; // normalised expression, reported on a match
    filter_options options;
    std::shared_ptr<regex_cache> regex;
    // The expression with its anchor bars removed: what the matcher walks
    // instead of running the regular expression (same answers).
    std::string glob;
};

struct expression_info {
    std::string text;
    std::vector<std::uint64_t> hashes; // distinct, in ascending order
    std::int64_t position = 0;
};

struct set_size_comparator {
    bool operator()(const std::shared_ptr<expression_info>& a,
                    const std::shared_ptr<expression_info>& b) const
    {
        return a->hashes.size() < b->hashes.size();
    }
};

// Window hashes over 8 bytes, base 127, bytes taken as signed.
constexpr std::uint64_t window_size = 8;
constexpr std::uint64_t pow127_7 = 532875860165503ULL;
inline std::uint64_t byte_value(char c)
{
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(c)));
}
inline std::uint64_t window_hash(const char* p)
{
    std::uint64_t h = 0;
    for (std::uint64_t i = 0; i < window_size; ++i)
        h = h * 127 + byte_value(p[i]);
    return h;
}
inline std::uint64_t roll_hash(std::uint64_t h, char out, char in)
{
    return (h - byte_value(out) * pow127_7) * 127 + byte_value(in);
}

void add_expression_info(const std::string& expression, std::int64_t position,
                         std::vector<std::shared_ptr<expression_info>>& list);

// How many filters of a list hold each window, roughly: counts per slot of
// a fixed table, so that windows sharing a slot add up.
class window_frequency {
public:
    window_frequency();
    void add(std::uint64_t window);
    std::uint32_t get(std::uint64_t window) const;

private:
    static std::size_t slot(std::uint64_t window);
    std::vector<std::uint16_t> counts_;
};

// The window of the expression its filter is looked up by: one that few
// filters of its list hold and that ordinary addresses are unlikely to
// hold. Returns `key` when the expression has no window.
std::uint64_t lookup_window(const std::string& expression, std::uint64_t key,
                            const window_frequency& frequency);

class filter_parser {
public:
    using option_pairs = std::vector<std::pair<std::string, std::string>>;

    explicit filter_parser(std::string source_name);

    bool parse_expression_info(const std::string& line, std::int64_t position,
                               std::vector<std::shared_ptr<expression_info>>& list) const;
    bool parse_expression(const std::string& line, filter& out) const;

    option_pairs split_by_comma(const std::string& options) const;
    bool options_valid(const option_pairs& pairs) const;
    filter_options parse_options(const option_pairs& pairs) const;
    void parse_domains(const std::string& value, std::vector<std::string>& included,
                       std::vector<std::string>& excluded) const;
    std::string normalize(const std::string& text) const;
    bool is_simple_expression(const std::string& text) const;
    void remove_prefix_suffix(std::string& text, bool& start, bool& end, bool& domain) const;
    std::string transform_to_posix(const std::string& text, bool start, bool end, bool domain) const;

    const std::string& get_source_name() const { return source_name_; }

private:
    std::set<std::string> known_options_;
    std::string source_name_;
};

} // namespace zradb
