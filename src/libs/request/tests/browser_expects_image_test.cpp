/*
 * Runs one table of request facts through br::browser_expects_image and compares the yes or no it
 * returns. The first row is settled by the Accept header with the heuristics off. The later rows
 * reach a yes only with the heuristics on and a Chrome agent, and only while path, host and Accept
 * header do not speak against an image.
 */
#include "request/browser_expects_image.h"

#include <gtest/gtest.h>

namespace {

TEST(browser_expects_image, table)
{
    const std::string chrome = "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0 Safari/537.36";
    const std::string firefox = "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0";
    const struct {
        const char* uri;
        const char* host;
        const char* accept;
        // Bound to the two strings above, so they have to outlive the table.
        const std::string& agent;
        bool heuristics;
        bool expected;
    } rows[] = {
        {"/a", "x.test", "image/webp,*/*", firefox, false, true}, // the Accept header says so
        {"/a.png", "x.test", "*/*", chrome, false, false},
        {"/a.png?v=1", "x.test", "*/*", chrome, true, true},
        {"/a.JS?v=1", "x.test", "*/*", chrome, true, false},
        {"/a.css", "x.test", "*/*", chrome, true, false},
        {"/a.Swf", "x.test", "*/*", chrome, true, false},
        {"/a?x=.js", "x.test", "*/*", chrome, true, true}, // only the part before "?" counts
        {"/a.png", "x.test", "*/*", firefox, true, false},
        {"/a.png", "x.test", "text/html,*/*", chrome, true, false},
        {"/a.png", "ad.DoubleClick.net", "*/*", chrome, true, false},
        {"/a.png", "i.ytimg.com:443", "*/*", chrome, true, false},
        {"/a.png", "youtube.com", "*/*", chrome, true, false},
        {"/a.png", "notyoutube.com", "*/*", chrome, true, true}, // suffixes stop at label boundaries
    };
    for (const auto& row : rows) {
        EXPECT_EQ(br::browser_expects_image(row.uri, row.host, row.accept, row.agent, row.heuristics),
                  row.expected)
            << row.uri << " " << row.host << " " << row.accept;
    }
}

} // namespace
