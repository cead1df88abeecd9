#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace br {

// HTTP request rules.
struct rule_http {
    std::set<std::string> urls;
    std::set<std::string> domains;
    std::set<std::string> methods; // no file fills it
    std::set<std::string> useragents;
};

// Adult text and image settings.
struct rule_adult {
    bool enable_heuristics = false;
    std::int32_t heuristics_maximum_weight = 40;
    std::string heuristics_list;
    bool fulltext_detection_enable = false;
    std::int32_t fulltext_detection_maximum_weight = 50;
    std::uint64_t fulltext_detection_maximum_size = 524288;
    bool fulltext_scan_links = true;
    bool fulltext_scan_javascript = false;
    bool fulltext_scan_css = false;
    bool fulltext_parse_links = false;
    bool enable_image_filtering = false;
    std::string image_temp_folder;
    bool block_iwf = false; // every loaded policy sets it
    bool loaded = false;
    bool trust_allowed_categories = false;
    std::uint64_t trusted_categories = 0;
};

// Category checks.
struct rule_categories {
    std::uint64_t blocked = 0;
    bool block_noncategorized_domains = false;
    bool block_ctiru = false;
};

// Dynamic categorisation by the text classifier.
struct rule_dynamic {
    bool enabled = false;
    bool analyze_request = true;
    bool analyze_response = true;
    bool check_delimiters = true;
    double probability = 0.4;
    std::int32_t token_proximity = 4;
    std::int32_t classify_type = 1;
    std::uint64_t classifiers = 0;
    std::string models_folder;
};

// File and content rules on responses.
struct rule_files {
    std::set<std::string> file_names;
    std::set<std::string> charsets;
    std::set<std::string> file_types;
    std::set<std::string> content_types;
    std::set<std::string> exact_content_types; // no file fills it
    bool use_url_as_filename = true;
    std::uint64_t max_file_size = 0; // 0: no limit
};

// Safe search and the allowed-domains header of hosted apps.
struct rule_apps {
    std::string allowed_domains;
    bool enable_safe_search = false;
    std::wstring safe_search_folder;
};

struct youtube_category {
    bool blocked = false;
    std::uint32_t id = 0;
    std::string name;

    friend bool operator==(const youtube_category&, const youtube_category&) = default;
};

// Video-site rules.
struct rule_youtube {
    std::uint64_t daemon_port = 18891;
    bool verbose = false;
    std::int32_t restrictions = 1; // 0 off, 1 moderate, 2 strict
    bool enable = false;
    std::int32_t action = 0;
    std::set<std::string> allowed_channels;
    std::set<std::string> blocked_channels;
    std::set<std::string> allowed_videos;
    std::set<std::string> blocked_videos;
    std::map<std::uint32_t, youtube_category> blocked_categories;
};

} // namespace br
