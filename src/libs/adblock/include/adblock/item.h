#pragma once
// The request as filter matching sees it, and the factory that builds it.

#include "adblock/http_message.h"
#include "adblock/tlds.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zradb {

struct item {
    bool script = false;
    bool image = false;
    bool stylesheet = false;
    bool object = false;
    bool xbl = false;
    bool ping = false;
    bool xmlhttprequest = false;
    bool object_subrequest = false;
    bool dtd = false;
    mutable bool subdocument = false;
    mutable bool document = true;
    bool elemhide = false;
    mutable bool third_party = true;
    std::string url;                    // lower case
    mutable std::string domain;         // host of url, lower case
    mutable std::string referer_domain; // host of the referer, lower case

    // The fields that need the URL parser and the registered-domain lookup.
    // An item from item_factory::construct_deferred fills them on the first
    // call of one of these; any other item answers with its fields.
    const std::string& get_domain() const;
    const std::string& get_referer_domain() const;
    bool get_third_party() const;
    bool get_subdocument() const;
    bool get_document() const;

    // Set by construct_deferred; the view and the lookup must outlive the
    // item. Each field above is worked out on its first call.
    mutable const http_message* deferred_message = nullptr;
    mutable const itlds* deferred_tlds = nullptr;

private:
    // The deferred fields not yet worked out.
    enum pending_field : unsigned char {
        pending_domain = 1,
        pending_party = 2,
        pending_subdocument = 4,
        pending_document = 8,
    };
    mutable unsigned char pending_ = 0;
    friend class item_factory;
};

class item_factory {
public:
    item construct(const std::shared_ptr<itlds>& tlds, const http_message& message) const;
    // The same item, with the URL parsing and the party decision put off
    // until filter matching first needs them (most requests never do). The
    // view and the lookup must outlive the item.
    item construct_deferred(const itlds* tlds, const http_message& message) const;

    std::pair<std::string, std::string> parse_domains(const http_message& message) const;
    std::pair<std::string, std::string> parse_referer_domains(const http_message& message) const;
    std::string parse_level2_domain(std::string_view host) const;
    bool is_third_party(const std::shared_ptr<itlds>& tlds, const http_message& message,
                        const item& it) const;

    bool is_script(const http_message& message, std::string_view bare_url) const;
    bool is_image(const http_message& message, std::string_view bare_url) const;
    bool is_stylesheet(const http_message& message, std::string_view bare_url) const;
    bool is_object(const http_message& message, std::string_view bare_url) const;
    bool is_object_subrequest(const http_message& message, std::string_view bare_url) const;
    bool is_subdocument(const http_message& message, std::string_view bare_url, bool third_party) const;
    bool is_document(const http_message& message, std::string_view bare_url, bool third_party) const;
    bool is_xmlhttprequest(const http_message& message) const;
    bool is_xbl(const http_message& message) const;
    bool is_ping(const http_message& message) const;
    bool is_dtd(const http_message& message) const;
    bool is_elemhide(const http_message& message) const;
};

// ASCII A-Z to a-z, every other byte kept.
void to_lower_ascii(std::string& text);

} // namespace zradb
