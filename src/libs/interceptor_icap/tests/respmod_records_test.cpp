// Every RESPMOD transaction leaves exactly one activity record, made by the
// scan that decided it, with that scan's level and verdict.
#include "capturing_writer.h"
#include "history/event.h"
#include "http/response.h"
#include "icap_fixture.h"
#include "test_processor.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <vector>

namespace {

using step = br::processing_step;

using icap_test::capturing_writer;

const std::string req_head = "GET http://example.test/page HTTP/1.1\r\nHost: example.test\r\n\r\n";
// The Content-Length matches none of the bodies sent below. The expected sizes follow the bytes
// the message holds, not this header.
const std::string res_head = "HTTP/1.1 200 OK\r\nContent-Type: "
                             "text/html\r\nContent-Length: 1234\r\n\r\n";

std::string hex(std::size_t n)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
}

std::string chunk(const std::string& data, const std::string& ext = "")
{
    return hex(data.size()) + ext + "\r\n" + data + "\r\n";
}

// Offsets count from the start of the encapsulated part. The request head is 61 bytes and the
// response head 66, so the line reads req-hdr=0, res-hdr=61, res-body=127. Connection: close makes
// the server end the connection, which is what `exchange` waits for.
std::string head(const std::string& extra, const char* body_entity = "res-body")
{
    return "RESPMOD icap://127.0.0.1/respmod ICAP/1.0\r\nHost: "
           "127.0.0.1\r\nConnection: close\r\n" +
           extra + "Encapsulated: req-hdr=0, res-hdr=" + std::to_string(req_head.size()) + ", " +
           body_entity + "=" + std::to_string(req_head.size() + res_head.size()) + "\r\n\r\n" + req_head +
           res_head;
}

class respmod_records_test : public icap_test::icap_server_fixture {
protected:
    // Every decision names a module that the server stores, so each
    // transaction that is recorded shows up here.
    void start_recording(std::function<br::response_verdict(step)> decide,
                         std::uint64_t max_full_scan = 1048576)
    {
        auto p = std::make_shared<icap_test::test_processor>();
        p->on_response = [decide, this](step s, std::shared_ptr<http::request>,
                                        std::shared_ptr<http::response>, br::object_info& info) {
            info.scan_info.module = br::module_type::apps;
            const br::response_verdict v = decide(s);
            // Only a block carries a response of its own. Its two-byte body is where the size 2 in
            // the blocked rows comes from.
            return br::response_result{v, v == br::response_verdict::block ? icap_test::block_page("no")
                                                                           : nullptr};
        };
        icap::icap_config cfg;
        cfg.server_text = "srv";
        cfg.modules = ~std::uint64_t{0};
        cfg.max_full_scan = max_full_scan;
        start(std::make_shared<icap_test::test_processors>(p), cfg, 2, writer);
    }

    // Sends the parts one after the other, each once the server has answered
    // something to the one before, then reads until the server closes.
    void exchange(const std::vector<std::string>& parts)
    {
        auto s = connect();
        timeval tv{5, 0};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[16384];
        for (std::size_t i = 0; i < parts.size(); ++i) {
            send(s, parts[i]);
            // A later part must not leave before the server has reacted: the rest of a previewed
            // body, for example, may only follow the 100 Continue. One received byte is enough to
            // go on, and whatever is left of that answer is read with the next ones.
            if (i + 1 < parts.size()) {
                ASSERT_GT(::recv(s.native_handle(), buf, sizeof buf, 0), 0) << "no answer to part " << i;
            }
        }
        // Ends when the server closes, and also on an error or after five seconds of silence, so a
        // stuck server cannot hang the test.
        while (::recv(s.native_handle(), buf, sizeof buf, 0) > 0) {
        }
    }

    std::shared_ptr<capturing_writer> writer = std::make_shared<capturing_writer>();
};

// The three fields of a history event that the test compares. The defaulted equality lets whole
// vectors be compared, which checks the number of records together with their content.
struct record {
    std::uint64_t level, verdict, size;
    bool operator==(const record&) const = default;
};

// Lets gtest print a readable record when a comparison fails.
std::ostream& operator<<(std::ostream& os, const record& r)
{
    return os << "{level " << r.level << ", verdict " << r.verdict << ", size " << r.size << "}";
}

std::vector<record> records(const std::vector<history::event>& events)
{
    std::vector<record> out;
    for (const auto& e : events)
        out.push_back({e.level, e.verdict, e.size});
    return out;
}

} // namespace

TEST_F(respmod_records_test, each_path_records_once_with_its_deciding_scan)
{
    const std::string body5000(5000, 'x');
    struct row {
        const char* what;
        std::function<br::response_verdict(step)> decide;
        std::vector<std::string> parts;
        // As the rows show, level 1 is a decision on the headers, 2 on the first part of the body,
        // 3 a body that reached the limit, and 4 a full scan. Verdict 0 is unchanged, 1 rewritten
        // and 2 blocked.
        record expected;
        // Stands last with a default so that only the row about the limit has to give it.
        std::uint64_t max_full_scan = 1048576;
    };
    const auto unchanged = [](step) { return br::response_verdict::unchanged; };
    const auto full = [](step s) {
        return s == step::partial_body ? br::response_verdict::need_full_body
                                       : br::response_verdict::unchanged;
    };
    // A block at the full scan needs the partial step to ask for the whole body first, otherwise a
    // passed partial scan would end the scanning.
    const auto block_at = [](step at) {
        return [at](step s) {
            if (s == at)
                return br::response_verdict::block;
            return s == step::partial_body ? br::response_verdict::need_full_body
                                           : br::response_verdict::unchanged;
        };
    };
    // Reports a rewrite without touching the body, so the recorded size stays that of hello, 5.
    const auto rewrite = [](step s) {
        if (s == step::partial_body)
            return br::response_verdict::need_full_body;
        return s == step::full_body ? br::response_verdict::rewritten : br::response_verdict::unchanged;
    };
    // A full preview of 4096 bytes that ends without ieof, so the server knows that more of the
    // body may follow. In the limit row the next 2000 bytes make 6096, which is past 6000. The
    // 3000 bytes after that are relayed and not counted.
    const std::string preview = head("Preview: 4096\r\n") + chunk(std::string(4096, 'p')) + "0\r\n\r\n";
    // The size is that of the body the message holds when it is recorded: the
    // block page's ("no") after a block.
    const std::vector<row> rows = {
        {"headers only", unchanged, {head("", "null-body")}, {1, 0, 0}},
        {"header block", block_at(step::headers), {head("Preview: 4096\r\n")}, {1, 2, 2}},
        {"preview passes", unchanged, {head("Preview: 4096\r\n") + chunk("abc") + "0\r\n\r\n"}, {2, 0, 3}},
        {"preview blocks", block_at(step::partial_body), {preview}, {2, 2, 2}},
        {"whole body in the preview",
         unchanged,
         {head("Preview: 4096\r\n") + chunk("abcd") + "0; ieof\r\n\r\n"},
         {4, 0, 4}},
        {"preview, then the rest", full, {preview, chunk("tail") + "0\r\n\r\n"}, {4, 0, 4100}},
        {"small body without preview", unchanged, {head("") + chunk("hello") + "0\r\n\r\n"}, {4, 0, 5}},
        {"first bytes pass",
         unchanged,
         {head("") + chunk(body5000), chunk("tail") + "0\r\n\r\n"},
         {2, 0, 5000}},
        {"full scan blocks", block_at(step::full_body), {head("") + chunk("hello") + "0\r\n\r\n"}, {4, 2, 2}},
        {"full scan rewrites", rewrite, {head("") + chunk("hello") + "0\r\n\r\n"}, {4, 1, 5}},
        {"limit reached while open",
         full,
         {preview, chunk(std::string(2000, 'b')), chunk(std::string(3000, 'c')) + "0\r\n\r\n"},
         {3, 0, 6096},
         6000},
    };
    for (const auto& r : rows) {
        start_recording(r.decide, r.max_full_scan);
        exchange(r.parts);
        // The same writer serves all rows, so a single expected record also relies on take() not
        // returning those of earlier rows.
        EXPECT_EQ(records(writer->take()), std::vector<record>{r.expected}) << r.what;
        // Stops this row's server before the next one starts. gtest calls TearDown once more after
        // the test body, so it has to bear being repeated.
        TearDown();
    }
}
