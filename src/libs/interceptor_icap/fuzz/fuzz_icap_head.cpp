// libFuzzer target over the parsers that face Squid's bytes: the ICAP head
// (with the Encapsulated list and the identity labels), the chunk collector
// and the encapsulated HTTP heads.
#include "http/http_parser.h"
#include "interceptor_icap/chunking.h"
#include "interceptor_icap/icap_message.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

// Feeds the same bytes to four parser calls in turn, each in its own try block, so an input that
// one of them refuses still reaches the rest. A std::exception counts as a normal refusal, while a
// trap marks a broken invariant of the chunk code.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    static const icap::auth_labels labels = [] {
        icap::auth_labels l;
        l.enabled = true;
        l.items = {{"by-ip", "10.0.0.1", ""}, {"by-eui", "", "AA:BB:CC"}};
        return l;
    }();
    try {
        auto h = icap::icap_header::parse(labels, input);
        (void)h.allow_204();
        (void)h.keep_connection_alive();
    } catch (const std::exception&) {
    }
    try {
        // The chunks hold iterators into input, so it must stay unchanged until unchunk has copied
        // the payloads.
        auto r = icap::chunking::collector::collect(input);
        auto joined = icap::unchunk(r.chunks);
        if (r.consumed > input.size())
            __builtin_trap();
        // For "5\r\nhello\r\n0\r\n\r\n" the sizes 5 and 0 add up to 5, and the joined text must be
        // 5 bytes long too.
        std::size_t total = 0;
        for (const auto& c : r.chunks)
            total += c.size;
        if (joined->size() != total)
            __builtin_trap();
    } catch (const std::exception&) {
    }
    try {
        if (auto req = http::request_factory::construct(input)) {
            std::string text;
            req->serialize_http_header(text);
            (void)req->get_host();
        }
    } catch (const std::exception&) {
    }
    try {
        if (auto resp = http::response_factory::construct(input)) {
            std::string text;
            resp->serialize_http_header(text);
        }
    } catch (const std::exception&) {
    }
    return 0;
}
