/*
 * Checks the download rules on made-up responses: size, content type, charset and file name from
 * the headers, and file type from the first bytes. A rule that hits writes its module and result
 * text into the object record, and the verdict 1 comes with a block page; a response that passes
 * has verdict 2. A fake stream engine stands in for the type detector and counts its calls, which
 * shows when the detector is skipped. The choice of a file name from headers and URL is tested on
 * its own through get_filename.
 */
#include "response/content.h"
#include "response_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace response_test;

struct content_case : ::testing::Test {
    temp_dir dir;
    br::services_ex services;
    std::shared_ptr<fake_stream_engine> stream = std::make_shared<fake_stream_engine>();

    content_case()
    {
        services.responder = make_responder(dir);
        services.content_engine = stream;
        // Other data is reported as "text", a type the rules do not list, so a detection by itself
        // does not block.
        stream->detect = [](const std::string&, const std::string& data) {
            return data.rfind("MZ", 0) == 0 ? vq::content::detection{"exe", 100}
                                            : vq::content::detection{"text", 40};
        };
    }

    // Gives each caller its own copy with the five rules switched on; tests clear a field to take
    // one rule out of play.
    br::rule_files rules() const
    {
        br::rule_files r;
        r.max_file_size = 1000000;
        r.content_types = {"application/pdf"};
        r.charsets = {"utf-8"};
        // The pattern itself, not the file name, becomes the result text of a hit. It matches
        // Setup.EXE, so case does not count.
        r.file_names = {".*\\.exe"};
        r.file_types = {"exe"};
        return r;
    }
};

// The length is read leniently: "  +2000000x" counts as 2000000 and is over the limit, while "abc"
// holds no number and passes. A length of -1 or one too large for 64 bits is blocked like any
// other excess, so an odd value does not get round the limit. The limit itself, 1000000, still
// passes. The result text keeps the header as it was sent, blanks included.
TEST_F(content_case, header_rules)
{
    const struct {
        const char* name;
        std::uint32_t status;
        std::vector<std::pair<std::string, std::string>> headers;
        bool only_charset; // the policy blocks the UTF-8 charset only
        std::int32_t verdict;
        br::module_type module;
        const char* result_text;
    } rows[] = {
        {"at the limit", 200, {{"Content-Length", "1000000"}}, false, 2, br::module_type::none, ""},
        {"one over", 200, {{"Content-Length", "1000001"}}, false, 1, br::module_type::filesize, "1000001"},
        {"minus one", 200, {{"Content-Length", "-1"}}, false, 1, br::module_type::filesize, "-1"},
        {"blanks and sign",
         200,
         {{"Content-Length", "  +2000000x"}},
         false,
         1,
         br::module_type::filesize,
         "  +2000000x"},
        {"not a number", 200, {{"Content-Length", "abc"}}, false, 2, br::module_type::none, ""},
        {"largest 64-bit value",
         200,
         {{"Content-Length", "18446744073709551615"}},
         false,
         1,
         br::module_type::filesize,
         "18446744073709551615"},
        {"one past 64 bits",
         200,
         {{"Content-Length", "18446744073709551616"}},
         false,
         1,
         br::module_type::filesize,
         "18446744073709551616"},
        {"far past 64 bits",
         200,
         {{"Content-Length", "100000000000000000000000"}},
         false,
         1,
         br::module_type::filesize,
         "100000000000000000000000"},
        // 200 to 299 all run the rules, so a Range request cannot escape them.
        {"partial content",
         206,
         {{"Content-Length", "5000000"}},
         false,
         1,
         br::module_type::filesize,
         "5000000"},
        {"not modified", 304, {{"Content-Length", "5000000"}}, false, 2, br::module_type::none, ""},
        {"not found", 404, {{"Content-Length", "5000000"}}, false, 2, br::module_type::none, ""},
        {"pdf in capitals",
         200,
         {{"Content-Type", "APPLICATION/PDF; charset=UTF-8"}},
         false,
         1,
         br::module_type::content_type,
         "application/pdf"},
        {"charset only blocked",
         200,
         {{"Content-Type", "APPLICATION/PDF; charset=UTF-8"}},
         true,
         1,
         br::module_type::charset,
         "utf-8"},
        {"plain page",
         200,
         {{"Content-Type", "text/html; charset=iso-8859-1"}},
         false,
         2,
         br::module_type::none,
         ""},
        {"attachment name",
         200,
         {{"Content-Disposition", "attachment; filename=\"Setup.EXE\""}},
         false,
         1,
         br::module_type::filename,
         ".*\\.exe"},
    };
    for (const auto& row : rows) {
        auto r = rules();
        // The PDF response breaks both the content type and the charset rule, and content type is
        // the one reported. The charset rule shows only once the content types are cleared.
        if (row.only_charset) {
            r.content_types.clear();
        }
        const br::content check(r, services);
        br::object_info record;
        // The category has no part in these rules; it is set so that its name can be looked for in
        // the block page.
        record.categories = 0x800000; // gambling
        const auto result = check.process_response_headers(get("dl.test", "/f"),
                                                           make_response(row.status, row.headers), record);
        EXPECT_EQ(br::number(result.verdict), row.verdict) << row.name;
        EXPECT_EQ(record.scan_info.module, row.module) << row.name;
        EXPECT_EQ(record.scan_info.result_text, row.result_text) << row.name;
        if (row.verdict == 1) {
            ASSERT_TRUE(result.response) << row.name;
            // The block page has its own status, also where the blocked response was a 206.
            EXPECT_EQ(result.response->status_code, 403u);
            EXPECT_NE(page_text(result).find("|http://dl.test/f|"), std::string::npos) << row.name;
            EXPECT_NE(page_text(result).find("|gambling|"), std::string::npos) << row.name;
        } else {
            EXPECT_FALSE(result.response) << row.name;
        }
    }
}

TEST_F(content_case, rules_need_the_file_bit_and_a_limit)
{
    br::object_info record;
    // 63 without bit 4 is 59. The length below is far over the limit and would be blocked with the
    // bit set.
    record.scan_flags = 63 & ~std::uint64_t{4};
    const br::content check(rules(), services);
    EXPECT_EQ(br::number(check
                             .process_response_headers(
                                 get("h"), make_response(200, {{"Content-Length", "9999999"}}), record)
                             .verdict),
              2);
    auto no_limit = rules();
    // Zero means no limit, not a limit of nothing: the -1 blocked in the table above passes here.
    no_limit.max_file_size = 0;
    br::object_info fresh;
    EXPECT_EQ(br::number(br::content(no_limit, services)
                             .process_response_headers(get("h"),
                                                       make_response(200, {{"Content-Length", "-1"}}), fresh)
                             .verdict),
              2);
}

// A filename in Content-Disposition wins over the URL and loses its surrounding blanks. The URL
// serves only when allowed, and then for a type that starts with "application/", JSON excepted, or
// for an FTP address. The query is cut off before the last slash is looked for:
// "/dl/setup.exe?x=1/y" gives "setup.exe", where the other order would give "y". A target without
// a slash gives no name.
TEST_F(content_case, file_names)
{
    const struct {
        const char* content_type;
        const char* disposition;
        const char* target;
        bool use_url;
        const char* name;
    } rows[] = {
        {"application/octet-stream", "attachment", "/dl/setup.exe?x=1/y", true, "setup.exe"},
        {"application/octet-stream", "attachment", "/dl/setup.exe?x=1/y", false, ""},
        {"application/json", "", "/api/data.exe", true, ""},
        {"APPLICATION/JSON", "", "/api/data.exe", true, ""}, // not "application/" byte for byte
        {"Application/octet-stream", "", "/a/b.exe", true, ""},
        {"text/plain", "", "/a/readme.txt", true, ""},
        {"text/plain", "", "FTP://files.test/pub/readme.txt", true, "readme.txt"},
        {"application/zip", "inline; filename= report.zip ", "/a/b.exe", true, "report.zip"},
        {"application/zip", "", "noslash", true, ""},
    };
    for (const auto& row : rows) {
        auto response = make_response(200, {{"Content-Type", row.content_type}});
        // An empty entry in the table means that the header is absent, not that it is blank.
        if (*row.disposition) {
            response->headers.set_header("Content-Disposition", row.disposition);
        }
        EXPECT_EQ(br::get_filename(row.use_url, get("h", row.target), response), row.name) << row.target;
    }
    // The request may be null even when the URL is allowed; the name is then empty.
    EXPECT_EQ(br::get_filename(true, nullptr, make_response(200, {{"Content-Type", "application/zip"}})), "");
}

// The detector sees the preview once, and its answer blocks only if the type is on the list: "exe"
// is, "text" is not.
TEST_F(content_case, file_type_on_the_first_bytes)
{
    const br::content check(rules(), services);
    const struct {
        const char* body;
        std::int32_t verdict;
        int detections;
    } rows[] = {
        {"MZ\x90", 1, 1}, {"plain words", 2, 1}, {"", 2, 0}, // an empty preview is not looked at
    };
    for (const auto& row : rows) {
        // The counter belongs to the fixture and would add up over the rows.
        stream->calls = 0;
        br::object_info record;
        const auto response = make_response(200, {{"Content-Type", "application/x-msdownload"}}, row.body);
        const auto result = check.process_response_partial_body(get("h", "/get/Tool.EXE"), response, record);
        EXPECT_EQ(br::number(result.verdict), row.verdict) << row.body;
        EXPECT_EQ(stream->calls, row.detections) << row.body;
        if (row.verdict == 1) {
            // The detector is given the last part of the URL path in lower case, here from
            // "/get/Tool.EXE".
            EXPECT_EQ(stream->last_name, "tool.exe");
            EXPECT_EQ(record.scan_info.module, br::module_type::filetype);
            EXPECT_EQ(record.scan_info.result_text, "exe");
            // The details hold the number that came with the detection, written as text.
            EXPECT_EQ(record.scan_info.result_details, "100");
        }
    }
    // No blocked file type: the detector is never asked.
    auto r = rules();
    r.file_types.clear();
    stream->calls = 0;
    br::object_info record;
    EXPECT_EQ(br::number(br::content(r, services)
                             .process_response_partial_body(get("h"), make_response(200, {}, "MZ"), record)
                             .verdict),
              2);
    // The body would be detected as exe, so a count of zero shows that the empty list is noticed
    // before the detector is called.
    EXPECT_EQ(stream->calls, 0);
}

} // namespace
