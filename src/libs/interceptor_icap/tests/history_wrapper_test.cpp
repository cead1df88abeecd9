/*
 * Checks how a finished ICAP transaction becomes a history event, and when no event is written. A
 * transaction supplies a message and a scan result, a recorder passes them to a history_wrapper,
 * and the recording_writer behind it keeps the events in memory for comparison. Tests start from
 * the same blocked GET and change only the fields they are about. The module mask and the hidden
 * policies are fixed when the wrapper is built, so cases that vary them need a new recorder.
 */
#include "history/writer.h"
#include "history_wrapper.h"
#include "http/request.h"
#include "http/response.h"
#include "interceptor_icap/icap_message.h"
#include "scan_result.h"

#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Stands in for the real history store. With fail set it throws before storing, so a failed write
// leaves events unchanged.
class recording_writer : public history::iwriter {
public:
    void write(const history::event& e) override
    {
        if (fail) {
            throw std::bad_alloc();
        }
        events.push_back(e);
    }
    bool fail = false;
    std::vector<history::event> events;
};

// Masks select modules by bit. The same bit value is also what the event carries in its module
// field.
constexpr std::uint64_t categories_bit = 0x400;
constexpr std::uint64_t adblock_bit = 0x4;

std::shared_ptr<http::request> make_request(const std::string& method, const std::string& uri)
{
    auto r = std::make_shared<http::request>();
    r->method = method;
    r->uri = uri;
    r->version = "HTTP/1.1";
    return r;
}

// A REQMOD decided by the categories module under the policy "kids".
struct transaction {
    icap::icap_message message{"test server"};
    icap::scan_result result;

    // User-Agent is added twice with different letter case, so that a test can tell which
    // occurrence is taken and whether header names are compared without case.
    transaction()
    {
        message.header.method = icap::icap_method::reqmod;
        message.header.user_name = "alice";
        message.header.client_ip = "10.0.0.5";
        message.header.client_eui = "00:11:22:33:44:55";
        message.body.request = make_request("GET", "http://example.com/page?q=1");
        auto& h = message.body.request->headers;
        h.add_header({true, "Host", "example.com"});
        h.add_header({true, "user-agent", "curl/7.88"});
        h.add_header({true, "User-Agent", "second"});
        h.add_header({true, "Referer", "http://ref.example/"});
        message.info.categories = 0x10;
        message.info.trusted = true;
        message.info.scan_flags = 63;
        message.info.timing = 7;
        message.info.scan_info.module = br::module_type::categories;
        message.info.scan_info.duration = 3;
        message.info.scan_info.result_text = "blocked";
        message.info.scan_info.result_details = "adult";
        result.verdict = icap::action::generate_artificial_response;
        result.process_type = icap::process_type::headers_only;
        result.policy = L"kids";
        result.member = "10.0.0.0/24";
    }
};

struct recorder {
    // Must stay declared before wrapper: members are initialised in declaration order, and the
    // wrapper's initialiser reads this pointer. The test keeps its own handle to inspect the
    // events afterwards.
    std::shared_ptr<recording_writer> writer = std::make_shared<recording_writer>();
    icap::history_wrapper wrapper;

    explicit recorder(std::uint64_t modules = categories_bit, std::set<std::wstring> hidden = {})
        : wrapper(writer, std::move(hidden), modules)
    {
    }
    // The one event recorded for `t`, or a failure.
    history::event record(const transaction& t)
    {
        // Without clearing, a second call on the same recorder would count the earlier event too
        // and return that one.
        writer->events.clear();
        wrapper.save_history(t.message, t.result);
        EXPECT_EQ(writer->events.size(), 1u);
        // EXPECT_EQ does not leave the function, and front() on an empty vector is undefined, so a
        // default event is returned after a failed count.
        return writer->events.empty() ? history::event{} : writer->events.front();
    }
};

TEST(history_wrapper, reqmod_record)
{
    recorder r;
    transaction t;
    // Taken before the call, so the event's time cannot be earlier once both are cut to whole
    // seconds. Five seconds of slack allow for a slow machine.
    const auto before = std::chrono::system_clock::now();
    const history::event e = r.record(t);

    const auto ts = static_cast<std::int64_t>(e.timestamp);
    EXPECT_GE(ts, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
    EXPECT_LE(ts, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count() + 5);
    EXPECT_EQ(e.iid, static_cast<std::uint64_t>(t.message.incident));
    // The event stores plain numbers: 2 for REQMOD here and 3 for RESPMOD in a later test, level 1
    // for headers_only, verdict 2 for generate_artificial_response and method 1 for GET.
    EXPECT_EQ(e.message, 2u);
    EXPECT_EQ(e.timing, 7u);
    EXPECT_EQ(e.flags, 63u);
    EXPECT_EQ(e.categories, 0x10u);
    EXPECT_EQ(e.trusted, 1u);
    EXPECT_EQ(e.user_ip, "10.0.0.5");
    EXPECT_EQ(e.user_eui, "00:11:22:33:44:55");
    EXPECT_EQ(e.user_name, "alice");
    EXPECT_EQ(e.policy, "kids");
    EXPECT_EQ(e.member, "10.0.0.0/24");
    EXPECT_EQ(e.module, categories_bit);
    EXPECT_EQ(e.param1, "blocked");
    EXPECT_EQ(e.param2, "adult");
    EXPECT_EQ(e.mtime, 3u);
    EXPECT_EQ(e.level, 1u);
    EXPECT_EQ(e.verdict, 2u);
    EXPECT_EQ(e.method, 1u);
    EXPECT_EQ(e.url, "http://example.com/page?q=1");
    EXPECT_EQ(e.host, "example.com");
    EXPECT_EQ(e.user_agent, "curl/7.88") << "first occurrence, name in any case";
    EXPECT_EQ(e.referer, "http://ref.example/");
    EXPECT_EQ(e.size, 0u);
    EXPECT_EQ(e.size_approx, 0u);
    EXPECT_EQ(e.content_type, "");
    EXPECT_LT(e.duration, 60'000u);
}

// An event needs a deciding module whose bit is in the mask and a policy that is not hidden.
// Hidden names are compared exactly, so hiding "hidden" still records "Hidden". The last two rows
// use nearly full and full masks to show that module none and module value 0 are not recorded even
// then.
TEST(history_wrapper, which_transactions_are_recorded)
{
    struct row {
        const char* what;
        std::uint64_t modules;
        br::module_type module;
        std::wstring policy;
        bool recorded;
    };
    const row rows[] = {
        {"module in the mask", categories_bit, br::module_type::categories, L"kids", true},
        {"module outside the mask", adblock_bit, br::module_type::categories, L"kids", false},
        {"empty mask", 0, br::module_type::categories, L"kids", false},
        {"hidden policy", categories_bit, br::module_type::categories, L"hidden", false},
        {"hidden names match case", categories_bit, br::module_type::categories, L"Hidden", true},
        {"no module decided", ~std::uint64_t{0} & ~std::uint64_t{2}, br::module_type::none, L"kids", false},
        {"module bit 0", ~std::uint64_t{0}, static_cast<br::module_type>(0), L"kids", false},
    };
    for (const auto& row : rows) {
        recorder r(row.modules, {L"hidden"});
        transaction t;
        t.message.info.scan_info.module = row.module;
        t.result.policy = row.policy;
        // Passed and blocked transactions must be treated alike, so each row runs with both
        // verdicts.
        for (const auto verdict :
             {icap::action::pass_unmodified, icap::action::generate_artificial_response}) {
            // The two passes share one writer, and each must be counted on its own.
            r.writer->events.clear();
            t.result.verdict = verdict;
            r.wrapper.save_history(t.message, t.result);
            EXPECT_EQ(r.writer->events.size(), row.recorded ? 1u : 0u) << row.what;
        }
    }

    icap::history_wrapper without_writer(nullptr, {}, categories_bit);
    transaction t;
    without_writer.save_history(t.message, t.result); // nothing to do, no failure
}

// size counts the body bytes actually held, 3 for "abc". size_approx is the announced
// Content-Length, and it is filled only when just the headers were processed and a body exists;
// for a full body it stays 0. The number is read leniently: leading blanks and a plus sign are
// accepted and reading stops at the first non-digit, so "  +77xyz" gives 77, while "abc" and "-5"
// give 0.
TEST(history_wrapper, respmod_sizes_and_content_type)
{
    struct row {
        const char* what;
        icap::process_type level;
        std::string content_length;
        bool has_body;
        std::uint64_t size;
        std::uint64_t size_approx;
        const char* content_type;
    };
    const row rows[] = {
        {"headers only with a body held", icap::process_type::headers_only, "1234", true, 3, 1234,
         "text/html"},
        {"full body", icap::process_type::full_body, "1234", true, 3, 0, "text/html"},
        {"no response body", icap::process_type::headers_only, "1234", false, 0, 0, ""},
        {"leading blanks and a sign", icap::process_type::headers_only, "  +77xyz", true, 3, 77, "text/html"},
        {"not a number", icap::process_type::headers_only, "abc", true, 3, 0, "text/html"},
        {"negative", icap::process_type::headers_only, "-5", true, 3, 0, "text/html"},
        {"absent", icap::process_type::headers_only, "", true, 3, 0, "text/html"},
    };
    for (const auto& row : rows) {
        recorder r;
        transaction t;
        t.message.header.method = icap::icap_method::respmod;
        t.result.process_type = row.level;
        auto resp = std::make_shared<http::response>();
        resp->status_code = 200;
        resp->headers.add_header({true, "Content-Type", "text/html"});
        if (!row.content_length.empty()) {
            resp->headers.add_header({true, "Content-Length", row.content_length});
        }
        if (row.has_body) {
            resp->body = std::make_shared<std::string>("abc");
        }
        t.message.body.response = resp;
        // A decoy: if the size were taken from the request instead of the response, size_approx
        // would show 999.
        t.message.body.request->headers.add_header({true, "Content-Length", "999"});
        const auto e = r.record(t);
        EXPECT_EQ(e.message, 3u) << row.what;
        EXPECT_EQ(e.level, static_cast<std::uint64_t>(row.level)) << row.what;
        EXPECT_EQ(e.size, row.size) << row.what;
        EXPECT_EQ(e.size_approx, row.size_approx) << row.what;
        EXPECT_EQ(e.content_type, row.content_type) << row.what;
        EXPECT_EQ(e.url, "http://example.com/page?q=1") << "request fields are kept for RESPMOD";
    }
}

// For REQMOD the sizes come from the request: 5 bytes held and 4096 announced. Switching to
// full_body drops the announced size.
TEST(history_wrapper, reqmod_sizes)
{
    recorder r;
    transaction t;
    t.message.body.request->headers.add_header({true, "Content-Length", "4096"});
    t.message.body.request->body = std::make_shared<std::string>("hello");
    auto e = r.record(t);
    EXPECT_EQ(e.size, 5u);
    EXPECT_EQ(e.size_approx, 4096u);

    t.result.process_type = icap::process_type::full_body;
    e = r.record(t);
    EXPECT_EQ(e.size_approx, 0u);

    // A message without a request still produces an event; its request fields fall back to 0 and
    // empty text.
    t.message.body.request.reset();
    e = r.record(t);
    EXPECT_EQ(e.size, 0u);
    EXPECT_EQ(e.method, 0u);
    EXPECT_EQ(e.url, "");
}

// Method words are matched without regard to case, and words outside the table are stored as 0.
TEST(history_wrapper, methods)
{
    const std::pair<const char*, std::uint64_t> rows[] = {
        {"Get", 1}, {"POST", 2},  {"head", 3},    {"DELETE", 4}, {"OPTIONS", 5},
        {"PUT", 6}, {"TRACE", 7}, {"CONNECT", 8}, {"PATCH", 0},  {"", 0},
    };
    recorder r;
    for (const auto& [word, number] : rows) {
        transaction t;
        t.message.body.request->method = word;
        EXPECT_EQ(r.record(t).method, number) << word;
    }
}

// Durations are in milliseconds and capped at one hour: a start two hours ago would be 7,200,000
// and is stored as 3,600,000.
TEST(history_wrapper, duration_is_capped_and_never_negative)
{
    recorder r;
    transaction t;
    t.message.created_steady = std::chrono::steady_clock::now() - 2h;
    EXPECT_EQ(r.record(t).duration, 3'600'000u);

    t.message.created_steady = std::chrono::steady_clock::now() - 1500ms;
    const auto d = r.record(t).duration;
    // Only the lower bound is tight, since the time spent in the test itself adds to the 1500 ms.
    EXPECT_GE(d, 1500u);
    EXPECT_LT(d, 60'000u);

    // A start in the future gives 0 and not a negative difference.
    t.message.created_steady = std::chrono::steady_clock::now() + 1h;
    EXPECT_EQ(r.record(t).duration, 0u);

    // A wall-clock jump (DST, a time correction) does not change a duration.
    t.message.created = std::chrono::system_clock::now() - 2h;
    // created now lies two hours back while the steady start is current. A duration taken from
    // created would reach the cap and fail the next check.
    t.message.created_steady = std::chrono::steady_clock::now();
    EXPECT_LT(r.record(t).duration, 60'000u);
}

// Each wide character is cut to its low byte: U+0141 becomes 0x41, the letter A, and U+00E9
// becomes the single byte 0xE9. The result is therefore not UTF-8.
TEST(history_wrapper, wide_policy_names_keep_their_low_bytes)
{
    recorder r;
    transaction t;
    t.result.policy = L"p\u0141\u00e9";
    EXPECT_EQ(r.record(t).policy, "pA\xe9");
}

// save_history swallows a writer's exception so that a history failure cannot disturb the
// transaction, while save_record lets it through. The last check also proves that this transaction
// does reach the writer.
TEST(history_wrapper, a_failing_writer_costs_only_the_event)
{
    recorder r;
    transaction t;
    r.writer->fail = true;
    EXPECT_NO_THROW(r.wrapper.save_history(t.message, t.result));
    EXPECT_TRUE(r.writer->events.empty());
    EXPECT_THROW(r.wrapper.save_record(t.message, t.result), std::bad_alloc);
}

} // namespace
