/*
 * Checks how a monitoring event turns its stored numbers and strings into texts, flag maps,
 * category lists and a domain. Every case builds a fresh event through with(), sets the fields it
 * is about and compares the result of a Parse method or of GetTld with values written out by hand.
 * The domain cases also capture the log, since an unusable URL shows there as well.
 */
#include "monitoring/event.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

using monitoring::MonitoringEvent;

// Starts from a default event on each call, so a field that change leaves alone keeps its default.
// Returning by value lets a test call a Parse method straight on the result.
MonitoringEvent with(auto change)
{
    MonitoringEvent e;
    change(e);
    return e;
}

TEST(EventCodes, BecomeTheirTexts)
{
    struct Case {
        std::int64_t code;
        const char* message;
        const char* level;
        const char* verdict;
        const char* method;
    };
    // One code runs through four tables that end at different places: 4 is already unknown as a
    // message but still "body" as a level and "DELETE" as a method. Codes outside a table, such as
    // 9 and -1, fall back, and the verdict's fallback is "pass", not an unknown text.
    const Case cases[] = {
        {0, "UNKNOWN", "unknown", "pass", "UNKNOWN"},  {1, "OPTIONS", "headers", "adapt", "GET"},
        {2, "request", "partial", "block", "POST"},    {3, "response", "limited", "rescan", "HEAD"},
        {4, "UNKNOWN", "body", "pass", "DELETE"},      {5, "UNKNOWN", "unknown", "pass", "OPTIONS"},
        {6, "UNKNOWN", "unknown", "pass", "PUT"},      {7, "UNKNOWN", "unknown", "pass", "TRACE"},
        {8, "UNKNOWN", "unknown", "pass", "CONNECT"},  {9, "UNKNOWN", "unknown", "pass", "UNKNOWN"},
        {-1, "UNKNOWN", "unknown", "pass", "UNKNOWN"},
    };
    for (const auto& c : cases) {
        const auto e = with([&](MonitoringEvent& m) { m.Message = m.Level = m.Verdict = m.Method = c.code; });
        EXPECT_EQ(e.ParseMessage(), c.message) << c.code;
        EXPECT_EQ(e.ParseLevel(), c.level) << c.code;
        EXPECT_EQ(e.ParseVerdict(), c.verdict) << c.code;
        EXPECT_EQ(e.ParseMethod(), c.method) << c.code;
    }
}

TEST(EventCodes, ModulesByTheirIds)
{
    // The named ids are single bits, up to 8388608 or 1 << 23, but the lookup goes by the exact
    // number: 3 contains the bit of "clean" and is still unknown.
    const std::pair<std::int64_t, const char*> cases[] = {
        {2, "clean"},
        {32, "unused1"},
        {1024, "categories"},
        {2048, "custom"},
        {262144, "content_file_size"},
        {8388608, "durozed"},
        {1, "unknown"},
        {0, "unknown"},
        {3, "unknown"},
        {16777216, "unknown"},
    };
    for (const auto& [id, name] : cases)
        EXPECT_EQ(with([&](MonitoringEvent& m) { m.Module = id; }).ParseModule(), name) << id;
}

TEST(EventCodes, ContentTypeStopsAtTheFirstSemicolon)
{
    // The cut does not trim: " text/plain ;a;b" keeps the space on both sides of the type.
    const std::pair<const char*, const char*> cases[] = {
        {"text/html; charset=utf-8", "text/html"},
        {"text/html", "text/html"},
        {" text/plain ;a;b", " text/plain "},
        {"", ""},
        {";x", ""},
    };
    for (const auto& [type, expected] : cases)
        EXPECT_EQ(with([&](MonitoringEvent& m) { m.Content_type = type; }).ParseContentType(), expected);
}

TEST(EventFlags, ReadTheWritersBits)
{
    using Flags = std::map<std::string, bool>;
    // The whole map is compared, so a missing or extra key fails a case just as a wrong value
    // does.
    const auto flags = [](std::int64_t bits) {
        return with([&](MonitoringEvent& m) { m.Flags = bits; }).ParseFlags();
    };
    EXPECT_EQ(flags(0), (Flags{{"adult", false},
                               {"categories", false},
                               {"custom", false},
                               {"file", false},
                               {"adblock", false},
                               {"privacy", false},
                               {"http", false}}));
    // The writer's bits: adult 1, categories 2, file 4, adblock 8, privacy 16, http 32.
    EXPECT_EQ(flags(5), (Flags{{"adult", true},
                               {"categories", false},
                               {"custom", false},
                               {"file", true},
                               {"adblock", false},
                               {"privacy", false},
                               {"http", false}}));
    EXPECT_EQ(flags(8 | 32), (Flags{{"adult", false},
                                    {"categories", false},
                                    {"custom", false},
                                    {"file", false},
                                    {"adblock", true},
                                    {"privacy", false},
                                    {"http", true}}));
    // 63 sets the six known bits at once, and 64 and 128 must add nothing, not even "custom".
    EXPECT_EQ(flags(63 | 64 | 128), (Flags{{"adult", true},
                                           {"categories", true},
                                           {"custom", false},
                                           {"file", true},
                                           {"adblock", true},
                                           {"privacy", true},
                                           {"http", true}}));
}

TEST(EventCategories, NamesByBitAndUnproductiveOnes)
{
    const auto event = [](std::uint64_t mask) {
        return with([&](MonitoringEvent& m) { m.Categories = mask; });
    };
    EXPECT_EQ(event(0).ParseCategories(), std::vector<std::string>{});
    EXPECT_FALSE(event(0).ParseUnproductive());
    EXPECT_EQ(event(2).ParseCategories(), std::vector<std::string>{"adult_themes_sexuality"});
    EXPECT_TRUE(event(2).ParseUnproductive());
    EXPECT_EQ(event(4).ParseCategories(), std::vector<std::string>{"advertising"});
    EXPECT_FALSE(event(4).ParseUnproductive());
    EXPECT_EQ(event(std::uint64_t{1} << 53).ParseCategories(), std::vector<std::string>{"webmail"});
    // Bit 0 and bits 54 to 63 name nothing.
    EXPECT_EQ(event(1 | (std::uint64_t{0x3FF} << 54)).ParseCategories(), std::vector<std::string>{});
    // The mask holds bits 35, 13 and 2, and the names come out in rising bit order, not in the
    // order written here.
    EXPECT_EQ(event((std::uint64_t{1} << 35) | (std::uint64_t{1} << 13) | 4).ParseCategories(),
              (std::vector<std::string>{"advertising", "dating", "nudity_pornography"}));
    EXPECT_EQ(event(~std::uint64_t{0}).ParseCategories().size(), 53u);

    // Each bit is set alone, so one unproductive category is enough. Bits 2, 34 and 53 have names
    // but do not count.
    const std::pair<int, bool> unproductive[] = {{1, true},  {3, true},  {12, true},  {13, true}, {14, true},
                                                 {17, true}, {23, true}, {24, true},  {35, true}, {36, true},
                                                 {40, true}, {2, false}, {34, false}, {53, false}};
    for (const auto& [bit, expected] : unproductive)
        EXPECT_EQ(event(std::uint64_t{1} << bit).ParseUnproductive(), expected) << bit;
}

TEST(EventOffensive, BlocksButNotAdblockOrPrivacy)
{
    // Verdict 2, which ParseVerdict calls "block", is needed, and modules 4 and 8 cancel it.
    // Module 0 has no name and still counts, so a known module is not required.
    const std::tuple<std::int64_t, std::int64_t, bool> cases[] = {
        {2, 1024, true}, {2, 4, false}, {2, 8, false}, {1, 1024, false}, {0, 1024, false}, {2, 0, true},
    };
    for (const auto& [verdict, module, expected] : cases)
        EXPECT_EQ(with([&](MonitoringEvent& m) {
                      m.Verdict = verdict;
                      m.Module = module;
                  }).ParseOffensive(),
                  expected)
            << verdict << " " << module;
}

TEST(EventTld, RegisteredDomainOfTheHost)
{
    monitoring_test::CapturedLog log;
    struct Case {
        const char* url;
        const char* host; // the event's Host header
        const char* tld;
    };
    const Case cases[] = {
        {"http://www.bbc.co.uk/news", "", "bbc.co.uk"},
        {"http://a.b.example.com:8080/", "", "example.com"},
        {"https://WWW.Example.COM/", "", "example.com"},
        {"http://foo.github.io/", "", "foo.github.io"},
        {"http://10.1.2.3/x", "", "10.1.2.3"},
        {"http://10.1.2.3:8080/x", "", "10.1.2.3"},
        {"http://[2001:db8::1]:8443/x", "", "[2001:db8::1]"},
        {"http://[2001:db8::1]/x", "", "[2001:db8::1]"},
        {"http://intranet/x", "", "intranet"},
        {"http://co.uk/", "", "co.uk"},
        {"http://example.unknowntld/", "", "example.unknowntld"},
        {"/relative/only", "", ""},
        {"http://bad host/", "www.fallback.example.org", "example.org"},
        {"http://x/%zz", "2001:db8::5", "2001:db8::5"},
    };
    for (const auto& c : cases) {
        const auto e = with([&](MonitoringEvent& m) {
            m.Url = c.url;
            m.Host = c.host;
        });
        EXPECT_EQ(e.GetTld(c.url), c.tld) << c.url;
    }
    EXPECT_TRUE(log.contains("INFO IPv6 address with port as host, returning full ip '[2001:db8::1]'."));
    EXPECT_TRUE(
        log.contains("INFO Cannot parse url 'http://bad host/', reason 'parse \"http://bad host/\": "
                     "invalid character \" \" in host name', taking host 'www.fallback.example.org'."));
}

} // namespace
