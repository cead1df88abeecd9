/*
 * Tests the finder from outside, through yt::factory::create and find, over real loopback
 * connections. A stub_peer plays the daemon, closed_port gives the address of one that is down,
 * and capture_logger records the reported errors. The first tests cover replies, timeouts and
 * refused ids; the preseed fixture writes a cache file and asks with the daemon down, so an answer
 * has to come from that file; the last test mixes both sources across threads. Log texts are
 * compared word for word, so rewording a message in the library breaks expectations here.
 */
#include "stub_peer.h"
#include "video_lookup/finder.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using yt_test::stub_peer;

// Keeps the two kinds of report in separate lists, so a test can tell a failed exchange from a
// faulty cache file. The lock is there because lookups on several threads may report at the same
// time.
class capture_logger final : public yt::ilogger {
public:
    void ytapi_error(const char* text) override
    {
        std::lock_guard lock(cs_);
        // The text is copied into a std::string, so the pointer need not outlive the call.
        api_.push_back(text);
    }
    void preseed_file_load_error(const char* text) override
    {
        std::lock_guard lock(cs_);
        preseed_.push_back(text);
    }
    std::vector<std::string> api() const
    {
        // The list is returned as a copy made under the lock; the caller can compare it while
        // other threads go on logging.
        std::lock_guard lock(cs_);
        return api_;
    }
    std::vector<std::string> preseed() const
    {
        std::lock_guard lock(cs_);
        return preseed_;
    }

private:
    mutable std::mutex cs_;
    std::vector<std::string> api_, preseed_;
};

// category and channel are raw JSON, quotes included: "\"22\"" yields a string and "22" a number,
// which is how the tests produce a wrong member type. The title, tags and thumbnails are members
// the parser has to skip.
std::string video_object(const std::string& id, const std::string& category = "\"22\"",
                         const std::string& channel = "\"UC_channel\"")
{
    return R"({"etag":"etag-)" + id + R"(","id":")" + id +
           R"(","kind":"youtube#video","snippet":{"categoryId":)" + category + R"(,"channelId":)" + channel +
           R"(,"title":"A <b> & c","tags":["x","y"],"thumbnails":{"default":{"url":"http://i/1.jpg","width":120,)"
           R"("height":90}}}})";
}

// The id in the envelope and the one inside video are independent, so a test can build an answer
// that carries another video than the one requested.
std::string answer_body(const std::string& id, const std::string& video)
{
    return R"({"response":{"RequestedVideoID":")" + id + R"(","Video":)" + video + "}}\n";
}

// Each header line in headers brings its own "\r\n"; an empty string therefore puts the blank line
// right behind the status line. No length is sent unless a test adds one, and the body ends when
// the stub closes.
std::string http(const std::string& status_line, const std::string& headers, const std::string& body)
{
    return status_line + "\r\n" + headers + "\r\n" + body;
}

std::string json_reply(const std::string& body)
{
    return http("HTTP/1.0 200 OK", "Content-Type: application/json\r\n", body);
}

// Mirrors the constants in video_object, including the "etag-" prefix, so the two have to be
// changed together.
yt::video expected_video(const std::string& id, std::uint32_t category = 22)
{
    return {id, "UC_channel", category, "etag-" + id, "youtube#video"};
}

// The id a request line asks for.
std::string requested_id(const std::string& request)
{
    const std::string prefix = "GET /find/video?v=";
    if (request.rfind(prefix, 0) != 0)
        return {};
    // The id runs from the end of the prefix to the next blank. For "GET /find/video?v=abc
    // HTTP/1.0" the prefix has 18 characters and the blank is at 21, which leaves 3.
    return request.substr(prefix.size(), request.find(' ', prefix.size()) - prefix.size());
}

TEST(video_finder, exchanges_with_the_daemon)
{
    struct row_case {
        const char* what;
        std::string reply;
        std::optional<yt::video> found; // nullopt: the lookup fails
        // The one line expected in the api log after the first lookup; empty means that nothing
        // may be logged.
        std::string logged;
    };
    // Also the body of several failing rows, so that there the status line or the headers alone
    // cause the failure.
    const std::string ok = answer_body("abc", video_object("abc"));
    const std::string failure = "hvytmgd replied with failure. Status code ";
    const std::string not_json =
        "HTTP response from the server does not seem to be JSON (Content-Type header is missing)";
    // This is the what() text of boost::bad_lexical_cast, passed on unchanged to the log.
    const std::string bad_cast = "bad lexical cast: source type value could not be interpreted as target";
    const auto with_video = [](const std::string& video) { return json_reply(answer_body("abc", video)); };
    // Some rows sit right at a boundary. The 301-byte error text is cut at 256, so its control
    // byte never shows; 4294967296 is one more than 32 bits hold; 1048577 blanks are one byte
    // above the body limit. The status line without a code fails while the number is read, which
    // gives status 0 and an empty message, whereas the HTTX row gets as far as the message and
    // logs its trailing "\r" in escaped form.
    const row_case rows[] = {
        {"200 with JSON", json_reply(ok), expected_video("abc"), ""},
        {"header name and value in any case, with parameters",
         http("HTTP/1.1 200 OK", "Server: stub\r\nCONTENT-type: Application/JSON; charset=UTF-8\r\n", ok),
         expected_video("abc"), ""},
        {"a later content-type line is still tried",
         http("HTTP/1.0 200 OK", "Content-Type: text/plain\r\nX-Content-Type: application/json\r\n", ok),
         expected_video("abc"), ""},
        {"404 with a short text",
         http("HTTP/1.0 404 Not Found", "Content-Type: text/plain\r\n", "Video is not found\n"), std::nullopt,
         failure + "404. Error: Video is not found\\n"},
        {"500 without header lines, a long body quoted in part",
         http("HTTP/1.0 500 Internal Server Error", "", std::string(300, 'x') + "\x01"), std::nullopt,
         failure + "500. Error: " + std::string(256, 'x') + "..."},
        {"200 in plain text", http("HTTP/1.0 200 OK", "Content-Type: text/plain\r\n", ok), std::nullopt,
         not_json},
        {"200 without a content type", http("HTTP/1.0 200 OK", "Content-Length: 3\r\n", ok), std::nullopt,
         not_json},
        {"a status line that is not HTTP", http("HTTX/1.0 200 OK", "", ok), std::nullopt,
         "invalid response from remote endpoint; status: 200, message: OK\\r"},
        {"a status line without a code", http("HTTP/1.0 OK", "", ok), std::nullopt,
         "invalid response from remote endpoint; status: 0, message:"},
        {"closed before a word", "", std::nullopt, "read_until: End of file"},
        {"closed inside the header block", "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n",
         std::nullopt, "read_until: End of file"},
        {"category -1 wraps", with_video(video_object("abc", "\"-1\"")), expected_video("abc", 4294967295u),
         ""},
        {"category +7", with_video(video_object("abc", "\"+7\"")), expected_video("abc", 7), ""},
        {"category of letters", with_video(video_object("abc", "\"2a\"")), std::nullopt, bad_cast},
        {"empty category", with_video(video_object("abc", "\"\"")), std::nullopt, bad_cast},
        {"category above 32 bits", with_video(video_object("abc", "\"4294967296\"")), std::nullopt, bad_cast},
        {"category as a number", with_video(video_object("abc", "22")), std::nullopt,
         "video_parser::parse_snippet - categoryId field is not a string"},
        {"channel as a number", with_video(video_object("abc", "\"22\"", "7")), std::nullopt,
         "video_parser::parse_snippet - channelId field is not a string"},
        {"id as a number", with_video(R"({"id":5})"), std::nullopt,
         "video_parser::parse_video - id field is not a string"},
        {"etag is named before id", with_video(R"({"id":5,"etag":[]})"), std::nullopt,
         "video_parser::parse_video - etag field is not a string"},
        {"kind as null", with_video(R"({"id":"abc","kind":null})"), std::nullopt,
         "video_parser::parse_video - kind field is not a string"},
        {"snippet as a text", with_video(R"({"id":"abc","snippet":"s"})"), std::nullopt,
         "video_parser::parse_response - snippet field is not object"},
        {"Video as an array", json_reply(R"({"response":{"Video":[]}})"), std::nullopt,
         "video_parser::parse_response - video field is not object"},
        {"response as a number", json_reply(R"({"response":1})"), std::nullopt,
         "video_parser::parse - response field is not object"},
        {"body is an array", json_reply("[]"), std::nullopt,
         "video_parser::parse - cannot create object from payload"},
        {"body is not JSON", json_reply("{\"response\":"), std::nullopt,
         "video_parser::parse - cannot create object from payload"},
        {"an empty object is no answer", json_reply("{}"), std::nullopt,
         "video_parser::parse - reply carries no video id"},
        {"an answer for another video", json_reply(answer_body("abc", video_object("other"))), std::nullopt,
         "video_parser::parse - reply is for video 'other' instead of 'abc'"},
        {"a body above 1 MiB", json_reply(std::string(1048577, ' ')), std::nullopt,
         "reply body is bigger than limit 1048576"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Stub, log and finder are new for each row, so no cached video or old message can leak
        // into the next one.
        stub_peer stub(r.reply);
        const auto log = std::make_shared<capture_logger>();
        // The empty path means no cache file, which leaves the stub as the only source of an
        // answer.
        const auto finder = yt::factory::create(stub.port(), "", log);
        yt::video v;
        EXPECT_EQ(finder->find("abc", v), r.found.has_value());
        if (r.found) {
            EXPECT_EQ(v, *r.found);
        }
        // Compared before the second lookup, because a failing row logs its message again then.
        // Comparing whole vectors also catches an extra line.
        EXPECT_EQ(log->api(),
                  r.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.logged});

        // A success is cached; a failure is asked again.
        yt::video again;
        EXPECT_EQ(finder->find("abc", again), r.found.has_value());
        // The stub records a request before it answers, so the count is settled once find returns:
        // one for a cached success, two for a failure.
        EXPECT_EQ(stub.requests().size(), r.found ? 1u : 2u);
        EXPECT_EQ(stub.requests()[0], "GET /find/video?v=abc HTTP/1.0\r\nConnection: close\r\n\r\n");
    }
}

TEST(video_finder, a_daemon_that_never_answers_costs_a_bounded_wait)
{
    // The stub reads the request and then keeps the connection open in silence, so connect and
    // write succeed and the wait for the status line uses up the 3 seconds of the exchange.
    // Without that limit this test would never end.
    stub_peer stub([](const std::string&) { return stub_peer::behaviour{"", true}; });
    const auto log = std::make_shared<capture_logger>();
    yt::video v;
    EXPECT_FALSE(yt::factory::create(stub.port(), "", log)->find("abc", v));
    EXPECT_EQ(log->api(), std::vector<std::string>{"read_until: Connection timed out"});
}

TEST(video_finder, a_daemon_that_is_down_is_tried_on_every_call)
{
    const auto log = std::make_shared<capture_logger>();
    const auto finder = yt::factory::create(yt_test::closed_port(), "", log);
    yt::video v;
    EXPECT_FALSE(finder->find("abc", v));
    EXPECT_FALSE(finder->find("abc", v));
    // Two equal lines, one for each call, show that the first failure was not remembered.
    EXPECT_EQ(log->api(), std::vector<std::string>(2, "connect: Connection refused"));
}

TEST(video_finder, ids_outside_the_video_alphabet_open_no_connection)
{
    // This stub has a matching answer for whatever id it is asked, so a failed lookup below can
    // only come from the finder's own check.
    stub_peer stub([](const std::string& request) {
        const auto id = requested_id(request);
        return stub_peer::behaviour{json_reply(answer_body(id, video_object(id)))};
    });
    const auto log = std::make_shared<capture_logger>();
    const auto finder = yt::factory::create(stub.port(), "", log);
    // Each pair holds an id and the way the log quotes it. 65 letters are one more than accepted,
    // and the quote is cut at 64 with "..." behind it. The line break shows up escaped, while the
    // UTF-8 bytes of the accented letter stay as they are. The id with a zero byte needs the
    // explicit length 3, since a string built from the bare literal would end after "a".
    const std::pair<std::string, std::string> refused[] = {
        {"", ""},
        {std::string(65, 'a'), std::string(64, 'a') + "..."},
        {"a b", "a b"},
        {"a\r\nX-Injected: 1", "a\\r\\nX-Injected: 1"},
        {"a&v=b", "a&v=b"},
        {"a%20", "a%20"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {std::string("a\0b", 3), "a\\x00b"},
    };
    for (const auto& [id, shown] : refused) {
        yt::video v;
        EXPECT_FALSE(finder->find(id, v)) << shown;
        // The log grows over the whole loop, so only its last entry belongs to this id.
        EXPECT_EQ(log->api().back(), "yt::finder::find - invalid video id '" + shown + "'");
    }
    EXPECT_TRUE(stub.requests().empty());

    // 62 letters plus "-_" make exactly 64 characters, the longest id accepted, and cover both
    // punctuation characters at once.
    const std::string longest = std::string(62, 'Z') + "-_";
    yt::video v;
    EXPECT_TRUE(finder->find(longest, v));
    EXPECT_EQ(v, expected_video(longest));
    ASSERT_EQ(stub.requests().size(), 1u);
    EXPECT_EQ(stub.requests()[0], "GET /find/video?v=" + longest + " HTTP/1.0\r\nConnection: close\r\n\r\n");
}

// Gives each test a directory of its own and a log, and asks a finder whose daemon is down, so
// that a video it knows must have come from the file.
class preseed : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Process id and test name together keep runs that overlap in time from sharing a
        // directory.
        dir_ = std::filesystem::temp_directory_path() /
               ("hv-preseed-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The file name is fixed, so a second call in one test replaces the content under the same
    // path. The temporary stream is closed at the end of its statement, so the text is complete on
    // disk before the path is returned. Binary mode rules out newline translation, which would
    // upset exact sizes.
    std::string write(const std::string& text)
    {
        const auto path = (dir_ / "videos.json").string();
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path;
    }

    // The expiry stands in the element as a member the loader skips; its value has no effect on
    // these tests.
    static std::string entry(const std::string& id, const std::string& category = "\"22\"")
    {
        return R"({"Expires":"2026-12-22T10:00:00.5+01:00","Video":)" + video_object(id, category) + "}";
    }

    // What a finder over `path` with the daemon down knows of `ids`.
    std::vector<std::optional<yt::video>> known(const std::string& path, const std::vector<std::string>& ids)
    {
        // The finder reports into the log member as it is at this moment, so a test that wants a
        // clean log replaces it before calling. Each id missing from the file also adds a connect
        // error to the api list.
        const auto finder = yt::factory::create(yt_test::closed_port(), path, log);
        std::vector<std::optional<yt::video>> out;
        for (const auto& id : ids) {
            yt::video v;
            // nullopt stands for a failed lookup, so the result has one entry per id, in the order
            // asked.
            out.push_back(finder->find(id, v) ? std::optional(v) : std::nullopt);
        }
        return out;
    }

    std::filesystem::path dir_;
    std::shared_ptr<capture_logger> log = std::make_shared<capture_logger>();
};

TEST_F(preseed, seeded_videos_are_found_while_the_daemon_is_down)
{
    const auto path = write("[" + entry("a1") + "," + entry("b2", "\"-1\"") + "]");
    const auto found = known(path, {"a1", "b2"});
    EXPECT_EQ(found[0], expected_video("a1"));
    EXPECT_EQ(found[1], expected_video("b2", 4294967295u));
    // An attempt to connect would have been refused and logged, so an empty list shows that both
    // answers came without one.
    EXPECT_TRUE(log->api().empty());
    EXPECT_TRUE(log->preseed().empty());
}

TEST_F(preseed, a_file_of_exactly_one_mebibyte_is_read_and_one_byte_more_is_not)
{
    std::string text = "[" + entry("a1") + "]";
    // Blanks behind the opening bracket are valid JSON and change nothing but the size; the count
    // is worked out from the length before the insertion, so the text ends up at exactly 1048576
    // bytes.
    text.insert(1, 1048576 - text.size(), ' ');
    ASSERT_EQ(text.size(), 1048576u);
    auto path = write(text);
    EXPECT_TRUE(known(path, {"a1"})[0]);
    EXPECT_TRUE(log->preseed().empty());

    // One more blank makes 1048577 bytes. The content is as valid as before, so the size alone is
    // the reason for refusal, and the file is dropped as a whole.
    text.insert(1, 1, ' ');
    path = write(text);
    EXPECT_FALSE(known(path, {"a1"})[0]);
    EXPECT_EQ(log->preseed(),
              std::vector<std::string>{"file::reader file '" + path + "' is bigger than limit 1048576"});
}

TEST_F(preseed, a_bad_element_keeps_the_ones_before_it)
{
    struct row_case {
        const char* what;
        std::string text;
        // Whether each of the three ids is expected to be found, in the order they are asked for
        // below.
        std::vector<bool> known; // a1, b2, c3
        std::string logged;
    };
    const std::string a = entry("a1"), b = entry("b2"), c = entry("c3");
    // Loading stops at the first bad element, so c3 is lost although it is well formed. In the
    // wrong-type row b2 is lost too, since a record that fails in its snippet is not stored.
    // Elements without an id do not stop the loading, so c3 behind them is found. In the last row
    // a1 is complete, but the array is never closed; the text fails to parse before anything is
    // stored.
    const row_case rows[] = {
        {"third element a number",
         "[" + a + "," + b + ",7," + c + "]",
         {true, true, false},
         "yt::preseed::loader - array item is not an object"},
        {"Video not an object",
         "[" + a + R"(,{"Video":"x"},)" + c + "]",
         {true, false, false},
         "video_parser::parse_response - video field is not object"},
        {"a wrong member type",
         "[" + a + "," + entry("b2", "\"x\"") + "," + c + "]",
         {true, false, false},
         "bad lexical cast: source type value could not be interpreted as target"},
        {"elements without an id are dropped quietly",
         R"([{},{"Video":{}},{"Expires":1},)" + c + "]",
         {false, false, true},
         ""},
        {"an object, not an array",
         "{}",
         {false, false, false},
         "yt::preseed::loader - cannot load array from file @"},
        {"not JSON", "[" + a, {false, false, false}, "yt::preseed::loader - cannot load array from file @"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // A new log for each row, because the fixture's own one would carry messages over from the
        // rows before.
        log = std::make_shared<capture_logger>();
        const auto path = write(r.text);
        const auto found = known(path, {"a1", "b2", "c3"});
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(found[i].has_value(), r.known[i]) << i;
        auto logged = r.logged;
        // "@" in a row stands for the path, which is not known until the file has been written.
        if (const auto at = logged.find('@'); at != std::string::npos)
            logged.replace(at, 1, path);
        EXPECT_EQ(log->preseed(),
                  logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{logged});
    }
}

TEST_F(preseed, the_later_of_two_elements_with_one_id_wins)
{
    // Both elements are valid and differ only in their category, so the category tells which one
    // was kept.
    const auto path = write("[" + entry("a1", "\"1\"") + "," + entry("a1", "\"2\"") + "]");
    EXPECT_EQ(known(path, {"a1"})[0]->category_id, 2u);
}

TEST_F(preseed, construction_fails_only_for_port_zero_or_no_logger)
{
    // This file is never created. Failing to open it is reported to the log but does not stop the
    // construction, so the exceptions below have other causes.
    const auto missing = (dir_ / "none.json").string();
    try {
        yt::factory::create(0, missing, log);
        ADD_FAILURE() << "port 0 accepted";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "finder::constructor - port cannot be zero");
    }
    // The file is read, and its fault reported, before the port is refused.
    EXPECT_EQ(log->preseed(), std::vector<std::string>{"file::reader cannot open file '" + missing + "'"});

    // The port is valid here, which leaves the missing logger as the only reason to throw.
    try {
        yt::factory::create(18891, missing, nullptr);
        ADD_FAILURE() << "null logger accepted";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "yt::cache - constructor cannot use log null");
    }
    EXPECT_NO_THROW(yt::factory::create(18891, "", log));
    // The one entry is still that of the first construction; the empty path added none.
    EXPECT_EQ(log->preseed().size(), 1u) << "an empty path reads nothing";
}

TEST(video_finder, concurrent_lookups_answer_as_one_thread_does)
{
    stub_peer stub([](const std::string& request) {
        const auto id = requested_id(request);
        return stub_peer::behaviour{json_reply(answer_body(id, video_object(id)))};
    });
    const auto dir = std::filesystem::temp_directory_path() / ("hv-yt-conc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = (dir / "videos.json").string();
    {
        // The block closes the stream, and so flushes the file, before the finder below reads it.
        std::ofstream out(path);
        out << "[";
        for (int i = 0; i < 50; ++i)
            out << (i ? "," : "") << R"({"Video":)" << video_object("seed" + std::to_string(i)) << "}";
        out << "]";
    }
    const auto log = std::make_shared<capture_logger>();
    const auto finder = yt::factory::create(stub.port(), path, log);
    // 50 ids that the file holds and 20 that only the stub can answer, 70 in all, so cache hits
    // and exchanges with the daemon run side by side.
    std::vector<std::string> ids;
    for (int i = 0; i < 50; ++i)
        ids.push_back("seed" + std::to_string(i));
    for (int i = 0; i < 20; ++i)
        ids.push_back("miss" + std::to_string(i));

    // One list per thread, sized before the threads start. Each thread appends only to its own, so
    // no lock is needed.
    std::vector<std::vector<yt::video>> seen(16);
    {
        // Leaving this block joins the threads, as std::jthread does on destruction; without it
        // the checks below would race with the writers.
        std::vector<std::jthread> threads;
        for (std::size_t t = 0; t < seen.size(); ++t)
            threads.emplace_back([&, t] {
                for (std::size_t k = 0; k < ids.size(); ++k) {
                    // Each thread visits all 70 ids from a different offset: thread 1 starts at 7,
                    // thread 9 at 63, and thread 10 at 70 % 70 = 0 again, together with thread 0.
                    // Some threads thus ask for the same id at about the same time while others
                    // are elsewhere in the list.
                    const auto& id = ids[(k + t * 7) % ids.size()];
                    yt::video v;
                    if (finder->find(id, v))
                        seen[t].push_back(v);
                }
            });
    }
    for (const auto& s : seen) {
        // 70 entries mean that no lookup of this thread failed.
        ASSERT_EQ(s.size(), ids.size());
        // Each expected record follows from its id alone, so mixing up the fields of two videos
        // would show here.
        for (const auto& v : s)
            EXPECT_EQ(v, expected_video(v.video_id));
    }
    EXPECT_TRUE(log->api().empty());
    std::filesystem::remove_all(dir);
}

} // namespace
