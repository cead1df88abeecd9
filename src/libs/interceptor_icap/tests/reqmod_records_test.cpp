// Every REQMOD transaction decided on its headers leaves exactly one activity
// record beside its answer, also when the answer is an error made after the
// decision; the answer goes out before the record is made.
#include "capturing_writer.h"
#include "history/event.h"
#include "icap_fixture.h"
#include "test_processor.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

using icap_test::capturing_writer;

// This head is 61 bytes long, so the requests built on it carry "null-body=61". The URL in it is
// the one each record must repeat.
const std::string http_head = "GET http://example.test/page HTTP/1.1\r\nHost: example.test\r\n\r\n";

std::string reqmod(const std::string& extra, const std::string& after = "")
{
    // Connection: close makes the server end the stream after its answer, which
    // exchange_until_close() waits for. null-body places the end of the message right behind
    // http_head, so whatever `after` holds is surplus.
    return "REQMOD icap://127.0.0.1/reqmod ICAP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra +
           "Encapsulated: req-hdr=0, null-body=" + std::to_string(http_head.size()) + "\r\n\r\n" + http_head +
           after;
}

class reqmod_records_test : public icap_test::icap_server_fixture {
protected:
    void start_recording(br::request_verdict verdict, bool with_page)
    {
        auto p = std::make_shared<icap_test::test_processor>();
        // Both values are captured by copy because the callback runs after start_recording() has
        // returned.
        p->on_request = [verdict, with_page](br::processing_step, std::shared_ptr<http::request>,
                                             br::object_info& info) {
            info.scan_info.module = br::module_type::adblock;
            return br::request_result{verdict, with_page ? icap_test::block_page("no") : nullptr};
        };
        icap::icap_config cfg;
        cfg.server_text = "srv";
        // With all 64 bits set, no module is masked out; a mask of 0 would leave nothing recorded.
        cfg.modules = ~std::uint64_t{0};
        start(std::make_shared<icap_test::test_processors>(p), cfg, 2, writer);
    }

    // One writer serves all rows of the test, so a count of 1 in each row needs take() to leave it
    // empty for the next.
    std::shared_ptr<capturing_writer> writer = std::make_shared<capturing_writer>();
};

} // namespace

TEST_F(reqmod_records_test, each_answer_comes_with_one_record_of_the_decision)
{
    struct row {
        const char* what;
        br::request_verdict verdict;
        bool with_page;
        std::string request;
        const char* status; // the answer's first line
        // The number follows the decision, not the status: the 500 for a missing page still
        // records 2, the 400 for surplus bytes still records 0.
        std::uint64_t recorded_verdict;
    };
    const std::vector<row> rows = {
        {"allowed, 204", br::request_verdict::allow, false, reqmod("Allow: 204\r\n"),
         "ICAP/1.0 204 No Content", 0},
        {"allowed, no 204", br::request_verdict::allow, false, reqmod(""), "ICAP/1.0 200 OK", 0},
        {"blocked", br::request_verdict::block, true, reqmod("Allow: 204\r\n"), "ICAP/1.0 200 OK", 2},
        {"blocked without a page", br::request_verdict::block, false, reqmod("Allow: 204\r\n"),
         "ICAP/1.0 500 Internal Server Error", 2},
        {"bytes after the null body", br::request_verdict::allow, false, reqmod("Allow: 204\r\n", "junk"),
         "ICAP/1.0 400 Protocol Error", 0},
    };
    for (const auto& r : rows) {
        // Each row gets its own server. gtest calls TearDown() once more after the test body, so
        // it must bear a second call.
        start_recording(r.verdict, r.with_page);
        const auto answer = exchange_until_close(r.request);
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), r.status) << r.what;
        // The record follows the answer, which may end the stream first: it
        // is complete once the server has stopped.
        TearDown();
        const auto events = writer->take();
        // ASSERT, not EXPECT, because events[0] is read next.
        ASSERT_EQ(events.size(), 1u) << r.what;
        EXPECT_EQ(events[0].level, 1u) << r.what;
        EXPECT_EQ(events[0].verdict, r.recorded_verdict) << r.what;
        EXPECT_EQ(events[0].url, "http://example.test/page") << r.what;
    }
}
