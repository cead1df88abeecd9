// Feeds outside text to the parts of the request checks that read it: the
// exclusion lookup and the bypass cookie (header values), and the block
// page's macro expansion (values and a template). Input lines are: Cookie,
// Host, Referer, request target, template. Besides crashes it checks that an
// expanded value never brings markup into the page.
#include "http/request.h"
#include "request/whitelister.h"
#include "response/block_page/page_generator.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::shared_ptr<br::iwhitelister>& compiled()
{
    static const std::shared_ptr<br::iwhitelister> w = [] {
        br::exclusions e;
        e.domains = {{".b.c", 62}, {"x.test", 0}};
        e.request_uris = {{"http://u\\.test/.*", 59}};
        e.ip4_subnets = {{{0x0A000000, 8}, 31}};
        e.ip4_ranges = {{{0x01000000, 0x01FFFFFF}, 15}};
        e.exclude_by_referer = true;
        return br::whitelister_factory::create(e);
    }();
    return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (fields.size() < 4) {
        const auto end = input.find('\n', start);
        if (end == std::string::npos) {
            break;
        }
        fields.push_back(input.substr(start, end - start));
        start = end + 1;
    }
    fields.resize(4);
    const std::string page_template = start <= input.size() ? input.substr(start) : std::string();

    auto request = std::make_shared<http::request>();
    request->method = "GET";
    request->uri = fields[3];
    const char* names[] = {"Cookie", "Host", "Referer"};
    for (int i = 0; i < 3; ++i) {
        if (!fields[static_cast<std::size_t>(i)].empty()) {
            request->headers.set_header(names[i], fields[static_cast<std::size_t>(i)]);
        }
    }
    const br::whitelister w(compiled(), nullptr, br::exclusions{});
    br::whitelister::attributes a;
    w.collect_attributes(request, "user", "10.0.0.1", a);
    if (compiled()->found(a.host, a.referer, a.url) > 63) {
        std::abort();
    }
    compiled()->found(fields[0]);

    br::page_generator page;
    page.set_macro("URI", a.url);
    page.set_macro("TOKEN", a.bypass_token);
    page.set_macro("HOST", a.host);
    const std::string expanded = page.expand(page_template);
    // Only the template's own markup may reach the page.
    std::size_t template_markup = 0, page_markup = 0;
    for (char c : page_template)
        template_markup += (c == '<' || c == '>' || c == '"' || c == '\'') ? 1 : 0;
    for (char c : expanded)
        page_markup += (c == '<' || c == '>' || c == '"' || c == '\'') ? 1 : 0;
    if (page_markup > template_markup) {
        std::abort();
    }
    return 0;
}
