#pragma once
// The front of the ad-block and privacy lists: which list kind blocks a
// request, and which hides an element of an HTML page.

#include "adblock/element_hiding.h"
#include "adblock/http_message.h"

#include <bitset>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace zradb {

// Bit i stands for kind i, in this order.
enum list_kind : std::size_t {
    adblock_kind = 0,
    privacy_kind = 1,
    yt_comments_kind = 2,
    yt_suggestions_kind = 3,
    yt_other_kind = 4,
};
using list_kinds = std::bitset<5>;

struct config {
    std::string temp_folder;
    std::set<std::string> adblock_files;
    std::set<std::string> privacy_files;
    std::string yt_comments_file;
    std::string yt_suggestions_file;
    std::string yt_other_file;
};

// Scanners are read-only once built; scans may run on several threads at once.
class url_scanner {
public:
    // The source name of the blocking list and the blocking filter's text (at
    // most 64 bytes) of the first enabled kind that blocks; both empty when
    // none does. `matched` gets that kind's bit only.
    virtual std::pair<std::string, std::string> scan(const list_kinds& enabled, const http_message& message,
                                                     list_kinds& matched) = 0;
    virtual ~url_scanner() = default;
};

class tag_scanner {
public:
    // 1 when an enabled kind hides the element (its rule appended to `info`,
    // its bit set in `matched`), else 0.
    virtual std::int32_t scan(const list_kinds& enabled, const response::document_properties& page,
                              const response::html_tag& tag, response::additional_info& info,
                              list_kinds& matched) = 0;
    virtual ~tag_scanner() = default;
};

class scanner_factory {
public:
    static std::shared_ptr<url_scanner> get_url_scanner(const config& settings);
    static std::shared_ptr<tag_scanner> get_tag_scanner(const config& settings);
};

} // namespace zradb
