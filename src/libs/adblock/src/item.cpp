/*
 * Turns one http_message into the item that filters are matched against: lower-cased address and
 * hosts, the third-party decision and the request-type flags. construct works everything out at
 * once, while construct_deferred fills only the address and the types that need no party, then
 * marks the rest as pending. Each getter clears its pending bit on the first call, computes from
 * the remembered message and caches the answer. The subdocument and document getters may in turn
 * call the party getter, which also fills the referring host. Both paths share third_party_of, so
 * they decide the party alike.
 */
#include "adblock/item.h"

#include "uri/ascii_case.h"
#include "uri/uri_factory.h"

namespace zradb {

namespace {

bool contains(std::string_view field, std::string_view needle)
{
    return field.find(needle) != std::string_view::npos;
}

bool ends_with(std::string_view bare_url, std::string_view suffix)
{
    return bare_url.ends_with(suffix);
}

// A failed parse gives an empty string, whatever parse_host may have left in its output argument.
std::string host_of(const std::string& text)
{
    std::string host;
    if (!protocol::uri_factory::parse_host(text, host))
        return {};
    return host;
}

// The third-party decision once the referring URL is parsed (or found invalid).
bool third_party_of(const itlds* tlds, const http_message& message, bool referer_valid,
                    const std::string& referer_host)
{
    // Without both hosts there is nothing to compare, so the request counts as first-party. A page
    // opened with no referer can therefore be a document but not a subdocument.
    if (message.host.empty() || message.referer.empty() || !referer_valid)
        return false;
    // Hosts are case-insensitive: fold the request host so "EXAMPLE.test"
    // and a referer on "example.test" count as the same party.
    std::string host = message.host;
    to_lower_ascii(host);
    // One host has one registered domain (or none, and then the same last two labels).
    if (host == referer_host)
        return false;
    // These stay empty when no tlds object is given, which leads to the label comparison below.
    std::string host_domain, referer_domain;
    if (tlds) {
        tlds->get_registered_domain(host, host_domain);
        tlds->get_registered_domain(referer_host, referer_domain);
    }
    // Both registered domains are needed for this comparison. If either is missing, the last two
    // labels decide: "a.example.test" and "b.example.test" both give "example.test" and are the
    // same party.
    if (!host_domain.empty() && !referer_domain.empty())
        return host_domain != referer_domain;
    item_factory f;
    return f.parse_level2_domain(host) != f.parse_level2_domain(referer_host);
}

} // namespace

void to_lower_ascii(std::string& text)
{
    protocol::lower_ascii(text);
}

// The item borrows the message and tlds pointers instead of copying what they point to, so both
// must outlive every first call of a getter, including calls on copies of the item.
item item_factory::construct_deferred(const itlds* tlds, const http_message& message) const
{
    item it;
    try {
        it.url = message.url;
        std::string_view bare(message.url);
        // Cutting the query lets the suffix tests see the path's end: "/app.js?v=2" becomes
        // "/app.js". With no '?', find returns npos and the whole address stays.
        bare = bare.substr(0, bare.find('?'));
        it.script = is_script(message, bare);
        it.image = is_image(message, bare);
        it.stylesheet = is_stylesheet(message, bare);
        it.object = is_object(message, bare);
        it.xmlhttprequest = is_xmlhttprequest(message);
        it.object_subrequest = is_object_subrequest(message, bare);
    } catch (...) {
    }
    to_lower_ascii(it.url);
    it.deferred_message = &message;
    it.deferred_tlds = tlds;
    // Set outside the try block, so the getters still do their work even if a type test above
    // threw.
    it.pending_ =
        item::pending_domain | item::pending_party | item::pending_subdocument | item::pending_document;
    return it;
}

// The URL's host, the referring host and the party are worked out apart:
// a filter naming the party needs only the referring URL parsed, and the
// request types only when the address ends as a page does.
const std::string& item::get_domain() const
{
    if (pending_ & pending_domain) {
        // Cleared before the parse, so a parse that throws is not tried again and the domain keeps
        // its start value.
        pending_ &= ~pending_domain;
        try {
            domain = item_factory().parse_domains(*deferred_message).first;
        } catch (...) {
        }
        // Filter domains are compared with this host byte for byte, so its case must be folded
        // here.
        to_lower_ascii(domain);
    }
    return domain;
}

const std::string& item::get_referer_domain() const
{
    // Called for its side effect: the party decision parses the referring URL and stores
    // referer_domain on the way.
    get_third_party();
    return referer_domain;
}

// Though const, the first call writes both third_party and referer_domain, so one parse of the
// referring URL serves both getters.
bool item::get_third_party() const
{
    if (pending_ & pending_party) {
        pending_ &= ~pending_party;
        const http_message& message = *deferred_message;
        try {
            std::string referer_host;
            bool referer_valid =
                !message.referer.empty() && protocol::uri_factory::parse_host(message.referer, referer_host);
            referer_domain = referer_host;
            third_party = third_party_of(deferred_tlds, message, referer_valid, referer_host);
        } catch (...) {
        }
        to_lower_ascii(referer_domain);
    }
    return third_party;
}

namespace {

std::string_view bare_url(const http_message& message)
{
    std::string_view bare(message.url);
    return bare.substr(0, bare.find('?'));
}

} // namespace

// The first test passes true as the party, so it depends only on the suffix, the subdocument flag
// and the referer. For "/a.png" it fails, && stops there, and the referring URL is not parsed on
// this account.
bool item::get_subdocument() const
{
    if (pending_ & pending_subdocument) {
        pending_ &= ~pending_subdocument;
        item_factory f;
        const auto bare = bare_url(*deferred_message);
        // Only a page address from another party is a subdocument.
        subdocument = f.is_subdocument(*deferred_message, bare, true) &&
                      f.is_subdocument(*deferred_message, bare, get_third_party());
    }
    return subdocument;
}

// Mirrors get_subdocument with false as the assumed party: an address that does not end in ".html"
// or ".htm" is settled without working out the party.
bool item::get_document() const
{
    if (pending_ & pending_document) {
        pending_ &= ~pending_document;
        item_factory f;
        const auto bare = bare_url(*deferred_message);
        // Only a page address of the same party is a document.
        document = f.is_document(*deferred_message, bare, false) &&
                   f.is_document(*deferred_message, bare, get_third_party());
    }
    return document;
}

item item_factory::construct(const std::shared_ptr<itlds>& tlds, const http_message& message) const
{
    item it;
    try {
        it.url = message.url;
        std::string_view bare(message.url);
        bare = bare.substr(0, bare.find('?'));
        it.domain = parse_domains(message).first;
        // The referring URL is parsed once, for its host and the party decision.
        std::string referer_host;
        bool referer_valid =
            !message.referer.empty() && protocol::uri_factory::parse_host(message.referer, referer_host);
        it.referer_domain = referer_host;
        it.script = is_script(message, bare);
        it.image = is_image(message, bare);
        // Must come before the subdocument and document tests below, which take this answer as an
        // argument.
        it.third_party = third_party_of(tlds.get(), message, referer_valid, referer_host);
        it.stylesheet = is_stylesheet(message, bare);
        it.object = is_object(message, bare);
        it.xbl = false;
        it.ping = false;
        it.xmlhttprequest = is_xmlhttprequest(message);
        it.object_subrequest = is_object_subrequest(message, bare);
        it.dtd = false;
        it.subdocument = is_subdocument(message, bare, it.third_party);
        it.document = is_document(message, bare, it.third_party);
        it.elemhide = false;
    } catch (...) {
        // A partly filled item is still usable: what is missing keeps its start value.
    }
    to_lower_ascii(it.url);
    to_lower_ascii(it.domain);
    to_lower_ascii(it.referer_domain);
    return it;
}

// Both members hold the same full host; the callers here use only the first.
std::pair<std::string, std::string> item_factory::parse_domains(const http_message& message) const
{
    std::string host = host_of(message.url);
    return {host, host};
}

std::pair<std::string, std::string> item_factory::parse_referer_domains(const http_message& message) const
{
    std::string host = host_of(message.referer);
    return {host, host};
}

// Keeps the last two labels: in "a.b.example.test" the last dot is at 11 and the one before it at
// 3, so the text from 4 on, "example.test", is returned. A host with fewer than two dots comes
// back whole.
std::string item_factory::parse_level2_domain(std::string_view host) const
{
    auto last = host.rfind('.');
    if (last == std::string_view::npos)
        return std::string(host);
    auto second = host.substr(0, last).rfind('.');
    if (second == std::string_view::npos)
        return std::string(host);
    return std::string(host.substr(second + 1));
}

bool item_factory::is_third_party(const std::shared_ptr<itlds>& tlds, const http_message& message,
                                  const item&) const
{
    if (message.host.empty() || message.referer.empty())
        return false;
    std::string referer_host;
    bool valid = protocol::uri_factory::parse_host(message.referer, referer_host);
    return third_party_of(tlds.get(), message, valid, referer_host);
}

bool item_factory::is_script(const http_message& m, std::string_view bare) const
{
    return contains(m.content_type, "script") || ends_with(bare, ".js");
}

// Either sign is enough: "image/webp" counts by its content type, though ".webp" is not among the
// suffixes.
bool item_factory::is_image(const http_message& m, std::string_view bare) const
{
    return contains(m.content_type, "image/") || ends_with(bare, ".gif") || ends_with(bare, ".png") ||
           ends_with(bare, ".jpg") || ends_with(bare, ".bmp");
}

bool item_factory::is_stylesheet(const http_message& m, std::string_view bare) const
{
    return contains(m.content_type, "stylesheet") || ends_with(bare, ".css");
}

bool item_factory::is_object(const http_message& m, std::string_view bare) const
{
    return ends_with(bare, ".swf") || contains(m.content_type, "application/x-shockwave-flash");
}

bool item_factory::is_object_subrequest(const http_message& m, std::string_view bare) const
{
    if (m.referer.empty())
        return false;
    // A "crossdomain.xml" address counts only if the Accept header also names one of these XML
    // types; otherwise the Flash tests below decide.
    if ((contains(m.accept, "application/xml") || contains(m.accept, "application/xhtml+xml")) &&
        ends_with(bare, "crossdomain.xml"))
        return true;
    return ends_with(bare, ".swf") || contains(m.content_type, "application/x-shockwave-flash");
}

// Needs a third party where is_document needs a first party, so for one party value at most one of
// the two holds.
bool item_factory::is_subdocument(const http_message& m, std::string_view bare, bool third_party) const
{
    return m.subdocument_allowed && (ends_with(bare, ".html") || ends_with(bare, ".htm")) &&
           !m.referer.empty() && third_party;
}

bool item_factory::is_document(const http_message&, std::string_view bare, bool third_party) const
{
    return !third_party && (ends_with(bare, ".html") || ends_with(bare, ".htm"));
}

bool item_factory::is_xmlhttprequest(const http_message& m) const
{
    return m.xml_http_request;
}
// This test and the three after it answer false for every message; construct writes the same false
// into the fields without calling them.
bool item_factory::is_xbl(const http_message&) const
{
    return false;
}
bool item_factory::is_ping(const http_message&) const
{
    return false;
}
bool item_factory::is_dtd(const http_message&) const
{
    return false;
}
bool item_factory::is_elemhide(const http_message&) const
{
    return false;
}

} // namespace zradb
