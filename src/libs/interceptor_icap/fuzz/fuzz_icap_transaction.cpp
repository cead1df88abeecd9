// libFuzzer target over whole ICAP transactions: the bytes run through the
// connection states over a memory channel, head, preview, chunks and answers,
// with the engine's verdicts and the read sizes taken from the input.
//
// Input: byte 0 picks the verdicts, byte 1 caps the bytes of one read (0: no
// cap), byte 2 picks a small full-scan limit when odd; the rest is the
// peer's bytes, in turns separated by "|turn|" (each pushed once the
// connection waits).
#include "../tests/memory_transaction.h"
#include "../tests/test_processor.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

std::shared_ptr<icap_test::test_processors> engine(std::uint8_t mode)
{
    auto p = std::make_shared<icap_test::test_processor>();
    const auto request = static_cast<br::request_verdict>(mode & 3u);
    const std::uint8_t partial = (mode >> 2) & 3u;
    const std::uint8_t full = (mode >> 4) & 3u;
    const bool block_headers = mode & 0x40u;
    p->on_request = [request](br::processing_step, std::shared_ptr<http::request> r, br::object_info&) {
        if (request == br::request_verdict::block)
            return br::request_result{request, icap_test::block_page("no")};
        if (request == br::request_verdict::adapted)
            r->headers.set_header("X-Adapted", "yes");
        return br::request_result{
            request == br::request_verdict::adapted ? request : br::request_verdict::allow, nullptr};
    };
    p->on_response = [=](br::processing_step s, std::shared_ptr<http::request>,
                         std::shared_ptr<http::response> r, br::object_info&) {
        std::uint8_t pick = 2; // unchanged
        if (s == br::processing_step::headers)
            pick = block_headers ? 1 : 2;
        else if (s == br::processing_step::partial_body)
            pick = partial;
        else if (s == br::processing_step::full_body)
            pick = full == 3 ? 2 : full;
        const auto v = static_cast<br::response_verdict>(pick);
        if (v == br::response_verdict::block)
            return br::response_result{v, icap_test::block_page("blocked")};
        if (v == br::response_verdict::rewritten && r && r->body)
            r->body->append("<!-- seen -->");
        return br::response_result{v, nullptr};
    };
    return std::make_shared<icap_test::test_processors>(p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data) + 3, size - 3);
    std::vector<std::string> turns;
    const std::string separator = "|turn|";
    for (std::size_t from = 0;;) {
        const auto at = input.find(separator, from);
        turns.push_back(input.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos)
            break;
        from = at + separator.size();
    }
    auto cfg = icap_test::memory_config();
    if (data[2] & 1u)
        cfg.max_full_scan = 6000;
    const std::size_t max_read = data[1] == 0 ? static_cast<std::size_t>(-1) : data[1];
    icap_test::run_transaction(engine(data[0]), turns, {}, max_read, cfg);
    return 0;
}
