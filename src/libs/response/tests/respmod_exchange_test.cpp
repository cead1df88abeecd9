// The response checks behind the real ICAP server: RESPMOD exchanges on
// loopback, whole bodies sent as fast as the socket takes them.
#include "icap_fixture.h"
#include "response/analyzer_resp.h"
#include "response_fixture.h"
#include "test_processor.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace {

using namespace response_test;

// Lower-case digits with no prefix or padding, as a chunk size line needs: 300 gives "12c".
std::string hex(std::size_t n)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
}

// Cuts the body into chunks of at most piece bytes and ends with the zero chunk. 40000 bytes give
// the sizes 4000, 4000 and 1c40 (16384 + 16384 + 7232). An empty body gives just the zero chunk;
// piece must not be 0, or the loop would never advance.
std::string chunked(const std::string& body, std::size_t piece = 16384)
{
    std::string out;
    for (std::size_t i = 0; i < body.size(); i += piece) {
        const auto part = body.substr(i, piece);
        out += hex(part.size()) + "\r\n" + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// The encapsulated HTTP head and the de-chunked body of an ICAP answer.
struct answer {
    std::string icap_head;
    std::string http_head;
    std::string body;
};

// Finds the blank lines that end the ICAP head and the HTTP head, then undoes the chunking. Fields
// after a missing head stay empty, so a 204 answer without an HTTP part fills icap_head alone.
answer split(const std::string& bytes)
{
    answer a;
    const auto icap_end = bytes.find("\r\n\r\n");
    if (icap_end == std::string::npos) {
        return a;
    }
    a.icap_head = bytes.substr(0, icap_end + 4);
    const auto head_end = bytes.find("\r\n\r\n", icap_end + 4);
    if (head_end == std::string::npos) {
        return a;
    }
    a.http_head = bytes.substr(icap_end + 4, head_end + 4 - icap_end - 4);
    std::size_t at = head_end + 4;
    while (at < bytes.size()) {
        const auto line_end = bytes.find("\r\n", at);
        if (line_end == std::string::npos) {
            break;
        }
        const std::size_t n = std::stoul(bytes.substr(at, line_end - at), nullptr, 16);
        if (n == 0) {
            break;
        }
        a.body += bytes.substr(line_end + 2, n);
        // Steps over both line ends and the data. For a 5-byte chunk at 0 the size line ends at 1,
        // the data starts at 3 and the next size is at 1+2+5+2 = 10. In an answer cut short this
        // runs past the end and the loop stops.
        at = line_end + 2 + n + 2;
    }
    return a;
}

// Adds paragraphs until size is reached, then the closing tags, so the result is a little longer
// than asked. The numbering makes a lost or swapped piece show in a byte comparison.
std::string page_with(std::size_t size, const std::string& inside)
{
    std::string page = "<html><head><title>news</title></head><body>" + inside;
    for (std::size_t i = 0; page.size() < size; ++i) {
        page += "<p>Paragraph " + std::to_string(i) + " of an ordinary page about nothing much.</p>\n";
    }
    return page + "</body></html>";
}

// Puts analyzer_resp behind the ICAP server. SetUp completes services and policy before it builds
// the analyzer from them, and starts the server last. The callback holds a shared pointer, which
// keeps the analyzer alive as long as the callback exists.
class respmod_exchange : public icap_test::icap_server_fixture {
protected:
    temp_dir dir;
    br::services_ex services;
    br::policy policy;
    std::shared_ptr<fake_tag_scanner> lists = std::make_shared<fake_tag_scanner>();

    void SetUp() override
    {
        services.responder = make_responder(dir);
        services.codecs = codecs();
        services.phrases = make_phrases(dir);
        services.tag_scanner = lists;
        lists->words = {"adbox"};
        policy.rule_adult.fulltext_detection_enable = true;
        policy.rule_adult.fulltext_detection_maximum_weight = 35;
        // 1048576 bytes, the same as max_full_scan below. The largest page, 1000 << 10 = 1024000
        // bytes plus a last paragraph and closing tags, fits under both.
        policy.rule_adult.fulltext_detection_maximum_size = 1 << 20;
        policy.rule_files.max_file_size = 2 << 20;
        auto analyzer = std::make_shared<br::analyzer_resp>(policy, services);
        auto processor = std::make_shared<icap_test::test_processor>();
        processor->on_response = [analyzer](br::processing_step step, std::shared_ptr<http::request> request,
                                            std::shared_ptr<http::response> response, br::object_info& info) {
            return analyzer->analyze(step, request, response, info);
        };
        icap::icap_config cfg;
        cfg.max_full_scan = 1 << 20;
        start(std::make_shared<icap_test::test_processors>(processor), cfg);
    }

    // Sends one request and returns the raw answer. response_head must include its final blank
    // line, because the body offset is computed from its length: the request head has 56 bytes, so
    // a 44-byte response head gives res-hdr=56 and res-body=100.
    std::string exchange(const std::string& response_head, const std::string& body, bool allow_204 = true)
    {
        const std::string req_head = "GET http://news.test/story HTTP/1.1\r\nHost: news.test\r\n\r\n";
        const std::string icap =
            "RESPMOD icap://127.0.0.1/respmod ICAP/1.0\r\nHost: 127.0.0.1\r\n" +
            std::string(allow_204 ? "Allow: 204\r\n" : "") +
            "Connection: close\r\nEncapsulated: req-hdr=0, res-hdr=" + std::to_string(req_head.size()) +
            ", res-body=" + std::to_string(req_head.size() + response_head.size()) + "\r\n\r\n" + req_head +
            response_head + chunked(body);
        auto s = connect();
        timeval tv{10, 0};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        send(s, icap);
        std::string out;
        char buf[65536];
        // After "Connection: close" the end of the answer shows as 0 from recv. The 10-second
        // timeout gives a negative result, so a silent server yields a short answer instead of
        // blocking the test.
        while (true) {
            const auto n = ::recv(s.native_handle(), buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
};

TEST_F(respmod_exchange, hidden_ads_come_back_with_the_comment_and_a_new_length)
{
    for (const std::size_t size : {std::size_t{2000}, std::size_t{300} << 10, std::size_t{1000} << 10}) {
        const std::string page = page_with(size, "<div class=\"adbox\">ad</div>");
        const auto a = split(exchange("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                          std::to_string(page.size()) + "\r\n\r\n",
                                      page));
        EXPECT_EQ(a.icap_head.rfind("ICAP/1.0 200 OK\r\n", 0), 0u) << size;
        std::string expected = page;
        // 19 is the length of the whole opening tag. The new one is 22 bytes longer, so the
        // Content-Length that was sent no longer fits.
        expected.replace(expected.find("<div class=\"adbox\">"), 19,
                         "<div class=\"adbox\" style=\"display:none;\">");
        expected += "\r\n<!--\r\n\r\nThis HTML was scanned by Halvetra, matched filters:\r\n\r\n"
                    "\teasylist.txt:adbox\r\n\r\n-->\r\n";
        EXPECT_TRUE(a.body == expected)
            << size << ": " << a.body.size() << " bytes instead of " << expected.size();
        EXPECT_NE(a.http_head.find("Content-Length: " + std::to_string(expected.size()) + "\r\n"),
                  std::string::npos)
            << a.http_head;
        EXPECT_NE(a.http_head.find("Content-Type: text/html; charset="), std::string::npos) << a.http_head;
    }
}

TEST_F(respmod_exchange, plain_pages_pass_byte_identical)
{
    for (const std::size_t size : {std::size_t{2000}, std::size_t{300} << 10, std::size_t{1000} << 10}) {
        const std::string page = page_with(size, "<div class=\"news\">hello</div>");
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";
        // Without "Allow: 204" the page has to be sent back whole. A 204 is then not skipped below
        // but falls through to the 200 check and fails.
        for (const bool allow_204 : {true, false}) {
            const std::string answer = exchange(head, page, allow_204);
            if (allow_204 && answer.rfind("ICAP/1.0 204 No Content\r\n", 0) == 0) {
                continue; // Squid keeps its own copy
            }
            const auto a = split(answer);
            EXPECT_EQ(a.icap_head.rfind("ICAP/1.0 200 OK\r\n", 0), 0u) << size;
            EXPECT_TRUE(a.body == page)
                << size << ": " << a.body.size() << " bytes instead of " << page.size();
        }
    }
}

TEST_F(respmod_exchange, blocks_travel_as_block_pages)
{
    const struct {
        const char* name;
        std::string head;
        std::string body;
        const char* module;
    } rows[] = {
        {"phrases in the page text", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n",
         page_with(100 << 10, "<p>casino poker</p>"), "phrases|"},
        {"download over the size limit",
         "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: 3000000\r\n\r\n",
         std::string(1000, 'z'), "filesize|"},
    };
    // The zip row sends 1000 bytes but declares 3000000, above the limit of 2 << 20 = 2097152, so
    // the block has to rest on the header. The page begins with the module name, which tells the
    // two causes apart.
    for (const auto& row : rows) {
        const auto a = split(exchange(row.head, row.body));
        EXPECT_EQ(a.http_head.rfind("HTTP/1.1 403 Forbidden by Halvetra\r\n", 0), 0u)
            << row.name << a.http_head;
        EXPECT_EQ(a.body.rfind(row.module, 0), 0u) << row.name << ": " << a.body.substr(0, 80);
    }
}

} // namespace
