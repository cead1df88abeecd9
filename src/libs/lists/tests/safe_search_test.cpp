/*
 * Checks the rewriting of search URLs, where a provider's suffix is appended if both the host and
 * a query pattern of that provider match. Providers are subfolders with the files host, query and
 * suffix; the fixture writes them to a temporary directory, loader_factory reads them and the
 * engine is built from the result. analyze changes the URL in place and returns the provider's
 * name, or returns an empty string and leaves the URL alone.
 */
#include "lists/safe_search.h"
#include "lists_writer.h"

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ss = adult::safe_search;
using lists_fixture::provider;

// Each test gets its own directory, named after the process id and a counter, and TearDown deletes
// it with all its contents.
class safe_search : public ::testing::Test {
protected:
    void SetUp() override
    {
        static std::atomic<int> counter{0};
        dir_ = fs::temp_directory_path() /
               ("safe_search_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Always uses the subfolder "safesearch", so a test can put further files there before calling
    // this.
    std::shared_ptr<ss::iengine> engine_of(const std::vector<provider>& providers)
    {
        lists_fixture::write_safe_search(dir_ / "safesearch", providers);
        return ss::factory::get_engine(ss::loader_factory::get_loader(dir_ / "safesearch"));
    }

    // Runs the loader alone, without an engine, and reduces the outcome to the exception's text or
    // "loaded".
    std::string load_error(const fs::path& folder)
    {
        try {
            ss::loader_factory::get_loader(folder);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "loaded";
    }

    fs::path dir_;
};

// A line is cut at "#" first and trimmed afterwards, so "&safe=a # the smaller" loses the blank
// before the sign too. Lines left empty are dropped, and the two spellings of search.test become
// one entry. Carriage returns vanish even inside a line: "x\r\ry" gives "xy".
TEST_F(safe_search, line_format)
{
    lists_fixture::write_file(dir_ / "p" / "host",
                              "# hosts of the provider\n\n  search.test \t\r\nsearch.test#dup\n");
    lists_fixture::write_file(dir_ / "p" / "suffix", "&safe=b\r\n&safe=a # the smaller\nx\r\ry\n");
    EXPECT_EQ(ss::loader::load(dir_ / "p", "host"), (std::set<std::string>{"search.test"}));
    EXPECT_EQ(ss::loader::load(dir_ / "p", "suffix"), (std::set<std::string>{"&safe=a", "&safe=b", "xy"}));
}

TEST_F(safe_search, loading_errors)
{
    lists_fixture::write_safe_search(dir_ / "comments_only", {{"p", "# none\n", "q=\n", "&s=1\n"}});
    // The empty braces leave the query file out. The valid provider "good" does not save the load;
    // one incomplete provider makes it fail.
    lists_fixture::write_safe_search(dir_ / "no_query",
                                     {{"good", "a.test", "q=", "&s=1"}, {"p", "b.test", {}, "&s=1"}});
    // The suffix file exists but holds only a blank line and a comment, which counts as empty and
    // not as a file that cannot be opened.
    lists_fixture::write_safe_search(dir_ / "empty_suffix", {{"p", "a.test", "q=", "  \n#x\n"}});

    EXPECT_EQ(load_error(""), "zrpc::safe_search::loader - folder name is empty");
    EXPECT_EQ(load_error(dir_ / "absent"), "zrpc::safe_search::loader - folder " +
                                               (dir_ / "absent").string() +
                                               " does not exist or is not accessible");
    EXPECT_EQ(load_error(dir_ / "comments_only"),
              "zrpc::safe_search::loader - hosts, queries or suffix are empty");
    EXPECT_EQ(load_error(dir_ / "empty_suffix"),
              "zrpc::safe_search::loader - hosts, queries or suffix are empty");
    EXPECT_EQ(load_error(dir_ / "no_query"),
              "zrpc::safe_search::load - cannot open file " + (dir_ / "no_query" / "p" / "query").string());
    EXPECT_THROW(ss::loader::load(dir_ / "gone", "host"), std::runtime_error);
}

// A README next to the provider folders must not be taken for a provider. With none found, the
// engine is still built and answers nothing.
TEST_F(safe_search, plain_files_are_ignored_and_no_provider_changes_nothing)
{
    lists_fixture::write_file(dir_ / "safesearch" / "README", "not a provider");
    const auto engine = engine_of({});
    std::string url = "/search?q=1";
    EXPECT_EQ(engine->analyze("www.search.test", url), "");
    EXPECT_EQ(url, "/search?q=1");
}

// The patterns of a provider count only for its own hosts, so other.test is not rewritten for
// "/search?q=1". The dot in a host is literal, as "searchXtest" shows. The suffix is added without
// looking at what is there: "/search?q=1&safe=active" ends up with "&safe=active" twice.
TEST_F(safe_search, rewrites_searches_of_matching_hosts)
{
    const auto engine = engine_of({{"engine", "Search.TEST\n", "/search?\nq=\n", "&safe=active\n"},
                                   {"other", "other.test\n", "/find\n", "&strict=1\n"}});
    struct row {
        std::string host;
        std::string url;
        std::string provider; // empty: not rewritten
    };
    const std::vector<row> rows = {
        {"www.search.test", "/search?q=cats", "engine"}, // origin form
        {"www.search.test", "HTTPS://www.search.test/search?q=x", "engine"},
        {"www.search.test", "http://www.search.test/images?q=x", "engine"}, // any query pattern
        {"WWW.SEARCH.TEST", "/search?q=x", "engine"},                       // hosts compared in lower case
        {"search.test", "/search?q=x", "engine"},                           // the domain itself
        {"search.test.example", "/search?x", ""},                           // domains match whole labels:
        {"notsearch.test", "/search?q=x", ""},                              // neither a longer label
        {"search.test.evil.example", "/search?q=x", ""},                    // nor a name that goes on
        {"xsearch.test", "/search?q=x", ""},
        {"www.search.test", "/search?q=1&safe=active", "engine"}, // appended again
        {"www.search.test", "/images?x=1", ""},                   // no query pattern
        {"searchXtest", "/search?q=1", ""},
        {"other.test", "/find/me", "other"},
        {"other.test", "/search?q=1", ""},
        {"", "/search?q=1", ""},
        {"www.search.test", "", ""},
        {"www.search.test", "http://[bad/search?q=1", ""}, // rejected by the URL parser
    };
    for (const auto& r : rows) {
        // A copy, because analyze edits its argument and the row is still needed for the expected
        // text.
        std::string url = r.url;
        EXPECT_EQ(engine->analyze(r.host, url), r.provider) << r.host << " " << r.url;
        EXPECT_EQ(url, r.provider.empty() ? r.url
                                          : r.url + (r.provider == "engine" ? "&safe=active" : "&strict=1"))
            << r.host << " " << r.url;
    }
}

// Both providers match, and the one whose name sorts first wins although it is given second. Only
// its suffix is added.
TEST_F(safe_search, providers_are_tried_in_name_order)
{
    const auto engine =
        engine_of({{"zeta", "search.test", "q=", "&z=1"}, {"alpha", "search.test", "q=", "&a=1"}});
    std::string url = "/s?q=1";
    EXPECT_EQ(engine->analyze("search.test", url), "alpha");
    EXPECT_EQ(url, "/s?q=1&a=1");
}

TEST_F(safe_search, paths_outside_ascii_are_kept_as_bytes)
{
    // The byte \xFF cannot occur in valid UTF-8, so the path works only if it is passed on without
    // decoding.
    const fs::path folder = dir_ / "s\xC3\xBC\xFF";
    // The literal is split because the "c" would otherwise be read as part of the \xBC escape.
    lists_fixture::write_safe_search(folder, {{"b\xC3\xBC"
                                               "cher",
                                               "search.test", "q=", "&s=1"}});
    const auto engine = ss::factory::get_engine(ss::loader_factory::get_loader(folder));
    std::string url = "/?q=1";
    EXPECT_EQ(engine->analyze("search.test", url), "b\xC3\xBC"
                                                   "cher");
    EXPECT_EQ(url, "/?q=1&s=1");
}

TEST(safe_search_schema, prefix_test_ignores_case)
{
    EXPECT_TRUE(ss::engine::is_prefixed_with_schema("HTTPS://a"));
    EXPECT_TRUE(ss::engine::is_prefixed_with_schema("ftp://a"));
    EXPECT_TRUE(ss::engine::is_prefixed_with_schema("Http://"));
    EXPECT_FALSE(ss::engine::is_prefixed_with_schema("http:/a"));
    EXPECT_FALSE(ss::engine::is_prefixed_with_schema("ws://a"));
}

} // namespace
