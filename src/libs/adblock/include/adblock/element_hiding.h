#pragma once
// Element hiding: whether the hiding rules of an ad-block list hide one start
// tag of an HTML page, by the tag's id and class values and the page's host.

#include <cstdint>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zradb::response {

struct document_properties {
    std::string host; // the page's Host header
};

struct html_tag {
    std::string name;
    std::vector<std::string> classes;
    std::vector<std::string> ids;
};

struct additional_info {
    std::vector<std::string> matched_rules; // "<source name>:<selector>" per decision to hide
    std::string details;
};

struct hide_filter {
    std::uint64_t hash = 0;
    std::string selector; // lower case
    std::vector<std::string> domains;
    std::vector<std::string> excluded_domains;
};

using hide_filter_list = std::vector<std::shared_ptr<hide_filter>>;

// Kernels and matchers are read-only once built, so they answer on several
// threads at once without a lock.
class ikernel {
public:
    virtual ~ikernel() = default;
    virtual int analyze(const document_properties& page, const html_tag& tag,
                        additional_info& info) const = 0;
};

class iloader {
public:
    virtual bool get_next(std::string& line) = 0;
    virtual std::string get_source_name() const = 0;
    virtual ~iloader() = default;
};

class imatcher {
public:
    virtual int analyze(const document_properties& page, const html_tag& tag,
                        additional_info& info) const = 0;
    virtual ~imatcher() = default;
};

class kernel_factory {
public:
    static std::shared_ptr<ikernel> get_instance(const std::set<std::string>& files);
};

class loader_factory {
public:
    static std::shared_ptr<iloader> get_loader(const std::string& path);
};

class matcher_factory {
public:
    static std::shared_ptr<imatcher> get_matcher(const std::shared_ptr<iloader>& loader);
};

class hide_filter_parser {
public:
    void parse_id_hiding(const std::string& line, hide_filter_list& list) const;
    void parse_class_hiding(const std::string& line, hide_filter_list& list) const;
    void parse_wl_id_hiding(const std::string& line, hide_filter_list& list) const;
    void parse_wl_class_hiding(const std::string& line, hide_filter_list& list) const;
    void parse_simple_hiding(const std::string& line, hide_filter_list& list,
                             std::string_view separator) const;
    void parse_domains(const std::string& text, std::vector<std::string>& domains,
                       std::vector<std::string>& excluded_domains) const;
};

// True when the text holds a character only a compound selector can hold.
bool is_css_selector(std::string_view text);
// Hash of selectors and looked-up values: h = h * 101 + byte (signed), from 0.
std::uint64_t selector_hash(std::string_view text);
bool compare_hash(const std::shared_ptr<hide_filter>& a, const std::shared_ptr<hide_filter>& b);
struct hide_filter_comparator {
    bool operator()(const std::shared_ptr<hide_filter>& a, const std::shared_ptr<hide_filter>& b) const
    {
        return compare_hash(a, b);
    }
};
// The host is the domain or ends with "." and the domain, letter case ignored.
bool ends_with_domain(std::string_view host, std::string_view domain);

} // namespace zradb::response
