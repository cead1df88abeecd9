/*
 * Exercises static file serving against a small folder tree that is built anew for each test.
 * Every file gets the same fixed modification time, so that Last-Modified and the conditional
 * headers can be compared with literal dates. The tests call ServeStatic through one helper and
 * look at two things: whether it took the request at all, and what it put into the response. A
 * request it does not take leaves it to the caller to answer.
 */
#include "service/rest_server.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace service {
namespace {

namespace fs = std::filesystem;

// Mon, 02 Jan 2023 03:04:05 GMT
constexpr std::time_t stamp = 1672628645;

// The served root is a subfolder of the test's own folder. That leaves room for a file outside the
// root which requests must not reach.
class StaticFiles : public testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test name keep test processes that run at the same time out of
        // each other's folders.
        base_ = fs::temp_directory_path() / ("hv-static-" + std::to_string(::getpid()) + "-" +
                                             testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was cut short may have left this folder behind, and creating the links again
        // would then fail.
        fs::remove_all(base_);
        root_ = base_ / "public";
        fs::create_directories(root_ / "sub");
        write(root_ / "index.html", "<html>home</html>");
        write(root_ / "sub" / "index.html", "<html>sub</html>");
        write(root_ / "app.js", "let x = 1;");
        // The explicit length of 13 covers the 8 signature bytes and " rest". The name has no
        // extension, so the type image/png can come only from the content.
        write(root_ / "blob", std::string("\x89PNG\r\n\x1a\n rest", 13));
        write(root_ / "notes", "plain words\n");
        write(root_ / "digits.txt", "0123456789");
        write(base_ / "secret", "outside");
        fs::create_directories(root_ / "empty");
        // The three links cover both directions: link-in.js stays within the root and is served,
        // while link-out and dir-out lead outside and are passed on.
        fs::create_symlink(base_ / "secret", root_ / "link-out");
        fs::create_symlink(root_ / "app.js", root_ / "link-in.js");
        fs::create_symlink(base_, root_ / "dir-out");
    }
    void TearDown() override { fs::remove_all(base_); }

    static void write(const fs::path& path, const std::string& text)
    {
        // The stream is a temporary and is closed at the end of this statement. The times must be
        // set after that, or the write would change them again.
        std::ofstream(path, std::ios::binary) << text;
        const timespec times[2] = {{stamp, 0}, {stamp, 0}};
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }

    // Whether the static member answered, and how.
    bool get(const std::string& target, Response& response, http::verb method = http::verb::get,
             std::vector<std::pair<http::field, std::string>> headers = {})
    {
        Request request;
        request.message = Message{method, target, 11};
        for (const auto& [field, value] : headers)
            request.message.set(field, value);
        EXPECT_FALSE(SplitTarget(target, request.path, request.raw_query));
        response = Response{http::status::ok, 11};
        // True means that a response was produced, including 302, 304, 412 and 416; false means
        // that the request was passed on.
        return ServeStatic(root_, request, response);
    }

    fs::path base_;
    fs::path root_;
};

TEST_F(StaticFiles, FilesFoldersAndTypes)
{
    struct Case {
        std::string target;
        unsigned status;
        std::string body;
        std::string type;
    };
    const std::vector<Case> cases = {
        {"/", 200, "<html>home</html>", "text/html; charset=utf-8"},
        {"/index.html", 200, "<html>home</html>", "text/html; charset=utf-8"},
        {"/sub/", 200, "<html>sub</html>", "text/html; charset=utf-8"},
        {"/app.js", 200, "let x = 1;", "text/javascript; charset=utf-8"},
        {"/link-in.js", 200, "let x = 1;", "text/javascript; charset=utf-8"},
        {"/blob", 200, std::string("\x89PNG\r\n\x1a\n rest", 13), "image/png"},
        {"/notes", 200, "plain words\n", "text/plain; charset=utf-8"},
        {"/app.js?v=2", 200, "let x = 1;", "text/javascript; charset=utf-8"},
    };
    for (const auto& c : cases) {
        Response response;
        ASSERT_TRUE(get(c.target, response)) << c.target;
        EXPECT_EQ(response.result_int(), c.status) << c.target;
        // BodyText is used because the response may refer to the file instead of holding its
        // bytes.
        EXPECT_EQ(BodyText(response), c.body) << c.target;
        EXPECT_EQ(response[http::field::content_type], c.type) << c.target;
        EXPECT_EQ(response[http::field::last_modified], "Mon, 02 Jan 2023 03:04:05 GMT");
    }

    Response redirect;
    // The redirect to the folder's slash form is a 302 and drops the query, unlike the router's
    // 301, which keeps it.
    ASSERT_TRUE(get("/sub?x=1", redirect));
    EXPECT_EQ(redirect.result_int(), 302u);
    EXPECT_EQ(redirect[http::field::location], "/sub/");
}

TEST_F(StaticFiles, PassesOnWhatItDoesNotServe)
{
    // "/empty/" has no index.html, and no listing is made for it. "/sub/%2E%2E/index.html" would
    // end at a file inside the root and is still passed on, so a ".." is refused for its form and
    // not only for where it leads.
    for (const std::string target :
         {"/missing", "/reporting/reports", "/empty/", "/link-out", "/dir-out/secret", "/../secret",
          "/sub/../../secret", "/%2e%2e/secret", "/sub/%2E%2E/index.html"}) {
        Response response;
        EXPECT_FALSE(get(target, response)) << target;
    }
    Response response;
    EXPECT_FALSE(get("/app.js", response, http::verb::post));
    EXPECT_TRUE(get("/app.js", response, http::verb::head));
    EXPECT_EQ(BodyText(response), "let x = 1;"); // the writer leaves the body out for HEAD
}

TEST_F(StaticFiles, RangeRequests)
{
    struct Case {
        std::string range;
        unsigned status;
        std::string body;
        std::string content_range;
    };
    // The file has ten bytes, so the last valid position is 9. An end beyond it is cut, as "8-100"
    // becomes 8-9, and a suffix longer than the file gives the whole file with status 206. Several
    // ranges at once are answered with the full file and 200. A start at 10 overlaps nothing and
    // gives 416, with the size in Content-Range.
    const std::vector<Case> cases = {
        {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
        {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=-3", 206, "789", "bytes 7-9/10"},
        {"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
        {"bytes=8-100", 206, "89", "bytes 8-9/10"},
        {"bytes=0-1,4-5", 200, "0123456789", ""},
        {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
        {"bytes=5-2", 416, "invalid range\n", "bytes */10"},
        {"lines=1-2", 416, "invalid range\n", "bytes */10"},
        {"bytes=x-", 416, "invalid range\n", "bytes */10"},
    };
    for (const auto& c : cases) {
        Response response;
        ASSERT_TRUE(get("/digits.txt", response, http::verb::get, {{http::field::range, c.range}}));
        EXPECT_EQ(response.result_int(), c.status) << c.range;
        EXPECT_EQ(BodyText(response), c.body) << c.range;
        // A header that is not set reads as empty, so the row with status 200 also checks that
        // Content-Range is absent.
        EXPECT_EQ(response[http::field::content_range], c.content_range) << c.range;
    }
}

TEST_F(StaticFiles, ConditionalRequests)
{
    // This is the files' fixed time, and the next value is one second earlier, the smallest step
    // an HTTP date can express.
    const std::string same = "Mon, 02 Jan 2023 03:04:05 GMT";
    const std::string before = "Mon, 02 Jan 2023 03:04:04 GMT";
    const std::string after = "Tue, 03 Jan 2023 00:00:00 GMT";
    struct Case {
        std::vector<std::pair<http::field, std::string>> headers;
        unsigned status;
        std::string body;
    };
    // An equal time counts as not modified, and a date that cannot be read is ignored. If-Range
    // works the other way round: unless it matches the file's time, the range is dropped and the
    // whole file is sent, which also happens for an entity tag.
    const std::vector<Case> cases = {
        {{{http::field::if_modified_since, same}}, 304, ""},
        {{{http::field::if_modified_since, after}}, 304, ""},
        {{{http::field::if_modified_since, before}}, 200, "0123456789"},
        {{{http::field::if_modified_since, "not a date"}}, 200, "0123456789"},
        {{{http::field::if_unmodified_since, before}}, 412, ""},
        {{{http::field::if_unmodified_since, same}}, 200, "0123456789"},
        {{{http::field::range, "bytes=0-1"}, {http::field::if_range, same}}, 206, "01"},
        {{{http::field::range, "bytes=0-1"}, {http::field::if_range, before}}, 200, "0123456789"},
        {{{http::field::range, "bytes=0-1"}, {http::field::if_range, "\"etag\""}}, 200, "0123456789"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Response response;
        ASSERT_TRUE(get("/digits.txt", response, http::verb::get, cases[i].headers));
        // Rows are identified by their index, counted from zero, because they have no label.
        EXPECT_EQ(response.result_int(), cases[i].status) << i;
        EXPECT_EQ(BodyText(response), cases[i].body) << i;
    }
}

TEST(PublicFolderTest, UnderTheInstallRoot)
{
    // The public folder lies beside bin, etc and var, not inside one of them.
    EXPECT_EQ(PublicFolder({"/opt/halvetra/bin", "/opt/halvetra/etc", "/opt/halvetra/var", "linux"}),
              fs::path("/opt/halvetra/public"));
}

} // namespace
} // namespace service
