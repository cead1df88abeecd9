/*
 * Builds responders from small template files and compares the block pages, headers and
 * replacement image they produce byte for byte. A test makes a files object, changes a template or
 * an option if it needs to, and only then calls the factory, because the templates are read while
 * the responder is built. The response values come from params(), which a test may alter, and
 * expand() wraps the whole path for tests that care about one template. The last test works on
 * random pages and compares two template engines with each other.
 */
#include "http/response.h"
#include "response/block_page/page_generator.h"
#include "response/block_page/responder.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <regex>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct files {
    fs::path dir;

    files()
    {
        // The process id keeps parallel runs apart, and the counter separates the objects made
        // within one process, so none of them deletes another's directory.
        static int count = 0;
        dir = fs::temp_directory_path() /
              ("responder_test_" + std::to_string(::getpid()) + "_" + std::to_string(++count));
        fs::create_directories(dir);
        write("page.html", "<p>{{URI}}</p>{{BYPASS}}");
        write("bypass.html", "<form data-required=\"{{BYPASS_TOKEN_REQUIRED}}\">{{URI}}</form>");
        write("image.gif", std::string("GIF89a\x01\x00\x01\x00", 10));
    }
    ~files() { fs::remove_all(dir); }

    // Replaces a file that already exists. The temporary stream closes at the end of the
    // statement, so the content is complete before a responder is built from it. Binary mode keeps
    // the bytes as given.
    void write(const std::string& name, const std::string& content) const
    {
        std::ofstream(dir / name, std::ios::binary) << content;
    }

    br::response_options options() const
    {
        br::response_options o;
        o.product_name = "Halvetra";
        o.product_version = "7.1.0.3141";
        o.blocked_page = (dir / "page.html").string();
        o.bypass_page = (dir / "bypass.html").string();
        o.blocked_image = (dir / "image.gif").string();
        o.hide_result_info = true;
        o.show_debug = false;
        return o;
    }
};

br::response_params params(br::module_type module = br::module_type::adblock)
{
    br::response_params p;
    p.incident_id = 4711;
    p.user_name = "ann";
    p.user_ip = "10.0.0.7";
    p.side = br::check_side::request;
    p.info.module = module;
    p.info.duration = 12;
    p.info.result_text = "easylist";
    p.info.result_details = "||ads.example^";
    p.info.debug_text = "a<b";
    p.uri = "http://ads.example/x";
    p.categories = "adult:gambling";
    return p;
}

std::string page_of(const br::iresponder& r, const br::response_params& p)
{
    return *r.create_blocked_response(p)->body;
}

// Expands one template through a real responder with the bypass off and strips the padding. A page
// of nothing but spaces gives npos + 1 = 0 and so an empty string; spaces at the end of a template
// are lost as well.
std::string expand(const std::string& page_template, const br::response_params& p, bool hide = true,
                   bool debug = false)
{
    files f;
    f.write("page.html", page_template);
    auto o = f.options();
    o.hide_result_info = hide;
    o.show_debug = debug;
    auto r = br::responder_factory::create_responder(L"staff", false, false, o);
    auto body = page_of(*r, p);
    return body.substr(0, body.find_last_not_of(' ') + 1); // without the padding
}

TEST(responder, block_page_status_headers_in_order_and_padding)
{
    files f;
    auto r = br::responder_factory::create_responder(L"staff", false, false, f.options());
    auto response = r->create_blocked_response(params());
    EXPECT_EQ(response->version, "HTTP/1.1");
    EXPECT_EQ(response->status_code, 403u);
    EXPECT_EQ(response->reason, "Forbidden by Halvetra");
    ASSERT_EQ(response->headers.entries.size(), 5u);
    const char* names[] = {"Content-Length", "Content-Type", "X-Halvetra-Version", "X-Halvetra-IID",
                           "X-Halvetra-Timing"};
    const char* values[] = {"513", "text/html; charset=utf-8", "7.1.0.3141", "4711", "12"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(response->headers.entries[i].name, names[i]);
        EXPECT_EQ(response->headers.entries[i].value, values[i]);
    }
    // The text is 3 + 20 + 4 = 27 bytes, so 486 spaces fill it up to 513; {{BYPASS}} adds nothing
    // while the bypass is off.
    EXPECT_EQ(*response->body, "<p>http://ads.example/x</p>" + std::string(513 - 27, ' '));
}

// Shorter pages are padded to exactly 513 bytes and longer ones are left alone: 512 gains one
// space, 513 and 600 none. Content-Length has to count the padding.
TEST(responder, padding_edges)
{
    const struct {
        std::size_t template_size;
        std::size_t body_size;
    } rows[] = {{100, 513}, {512, 513}, {513, 513}, {600, 600}};
    for (const auto& row : rows) {
        files f;
        f.write("page.html", std::string(row.template_size, 'x'));
        auto r = br::responder_factory::create_responder(L"staff", false, false, f.options());
        auto response = r->create_blocked_response(params());
        EXPECT_EQ(response->body->size(), row.body_size) << row.template_size;
        EXPECT_EQ(response->body->substr(0, row.template_size), std::string(row.template_size, 'x'));
        std::string length;
        response->headers.get_header("Content-Length", length);
        EXPECT_EQ(length, std::to_string(row.body_size));
    }
}

// Values are escaped once and not scanned for macros. The user name stays the text {{USER_IP}},
// while the template's own {{USER_IP}} becomes the address. An ampersand is escaped even where the
// value already holds an entity.
TEST(responder, every_outside_value_is_escaped_and_never_expanded_again)
{
    auto p = params();
    p.uri = "http://x.example/?q=\"><script>alert(1)</script>&a='b'";
    p.user_name = "{{USER_IP}}"; // a value naming another macro stays text
    p.categories = "{{BYPASS}}";
    p.info.result_text = "<b>";
    p.info.result_details = "&amp;";
    const auto page = expand("{{URI}}|{{USER_NAME}}|{{CATEGORIES}}|{{RESULT_INFO}}|{{USER_IP}}", p);
    EXPECT_EQ(page, "http://x.example/?q=&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;a=&#39;b&#39;"
                    "|{{USER_IP}}|{{BYPASS}}|&lt;b&gt; &amp;amp;|10.0.0.7");
}

TEST(responder, macro_table)
{
    auto p = params();
    // An unknown name such as {{OTHER}} is copied as it stands. In the last piece the first pair
    // of braces opens nothing, the {{URI}} after it still expands, and one closing brace is left
    // over.
    const auto page = expand("{{MODULE}} {{RESULT_ID}} {{DURATION}} {{INCIDENT}} {{POLICY}} {{VERSION}} "
                             "{{CATEGORIES}} {{USER_NAME}} {{USER_IP}} {{DEBUG_INFO}} {{OTHER}} {{ {{URI}}}",
                             p);
    EXPECT_EQ(page, "adblock Blocked 12 4711 staff 7.1.0.3141 adult:gambling ann 10.0.0.7 N/A {{OTHER}} "
                    "{{ http://ads.example/x}");

    p.info.module = static_cast<br::module_type>(3);
    EXPECT_EQ(expand("{{MODULE}}", p), "unknown");

    // Clock and host name vary, so only the form is checked; the server name must not be empty.
    const auto stamp = expand("{{TIMESTAMP}}|{{SERVERNAME}}", p);
    EXPECT_TRUE(
        std::regex_match(stamp, std::regex(R"(\d{4}-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d\d )"
                                           R"(\d\d:\d\d:\d\d\|.+)")))
        << stamp;
}

// With TZ set to UTC and tzset called, the expected strings do not depend on the machine's zone.
// The setting stays in force for tests that run later in the same process; macro_table checks only
// the form of its timestamp.
TEST(responder, timestamp_format)
{
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(br::block_page_timestamp(1709647629), "2024-Mar-05 14:07:09");
    EXPECT_EQ(br::block_page_timestamp(0), "1970-Jan-01 00:00:00");
}

// Hiding affects the first three modules listed, while adblock shows its result even with hide
// set. The hidden text moves into an HTML comment, so it can still be read in the page source.
TEST(responder, result_info_hidden_only_for_text_modules)
{
    const struct {
        br::module_type module;
        bool hide;
        const char* expected;
    } rows[] = {
        {br::module_type::phrases, true,
         "HIDDEN (but visible in page source) <!--easylist ||ads.example^-->"},
        {br::module_type::heuristics, true,
         "HIDDEN (but visible in page source) <!--easylist ||ads.example^-->"},
        {br::module_type::dynamic_categories, true,
         "HIDDEN (but visible in page source) <!--easylist ||ads.example^-->"},
        {br::module_type::adblock, true, "easylist ||ads.example^"},
        {br::module_type::phrases, false, "easylist ||ads.example^"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(expand("{{RESULT_INFO}}", params(row.module), row.hide), row.expected);
    }
}

TEST(responder, debug_info)
{
    EXPECT_EQ(expand("{{DEBUG_INFO}}", params(), true, false), "N/A");
    EXPECT_EQ(expand("{{DEBUG_INFO}}", params(), true, true), "<pre id='pre_debug_info'>a&lt;b</pre>");
}

TEST(responder, bypass_fragment)
{
    files f;
    // The second flag asks for a token but the first leaves the bypass off, so no form may appear.
    auto off = br::responder_factory::create_responder(L"staff", false, true, f.options());
    EXPECT_EQ(page_of(*off, params()).substr(0, 27), "<p>http://ads.example/x</p>");
    EXPECT_EQ(page_of(*off, params()).find("form"), std::string::npos);

    auto p = params();
    p.uri = "http://a.example/<x>";
    // The fragment has its own {{URI}}, and the address must come out escaped exactly once in both
    // places: the finished fragment goes into the page as HTML, not as a value to escape.
    for (bool required : {true, false}) {
        auto on = br::responder_factory::create_responder(L"staff", true, required, f.options());
        const auto page = page_of(*on, p);
        EXPECT_EQ(page.substr(0, page.find_last_not_of(' ') + 1),
                  std::string("<p>http://a.example/&lt;x&gt;</p><form data-required=\"") +
                      (required ? "true" : "false") + "\">http://a.example/&lt;x&gt;</form>");
    }

    // With an empty fragment the text ends after 27 bytes, so character 28 is already padding. A
    // missing fragment file is accepted too, unlike a missing page or image in build_failures.
    f.write("bypass.html", "");
    auto empty = br::responder_factory::create_responder(L"staff", true, false, f.options());
    EXPECT_EQ(page_of(*empty, params()).substr(0, 28), "<p>http://ads.example/x</p> ");
    fs::remove(f.dir / "bypass.html");
    EXPECT_NO_THROW(br::responder_factory::create_responder(L"staff", true, false, f.options()));
}

// Each wide character is cut to its low byte: U+0141 becomes 0x41, the letter A, and U+00E9
// becomes 0xE9.
TEST(responder, policy_name_reduced_to_bytes)
{
    files f;
    f.write("page.html", "{{POLICY}}");
    auto r =
        br::responder_factory::create_responder(std::wstring(L"a\u0141b\u00e9"), false, false, f.options());
    const auto page = page_of(*r, params());
    // The literal is split because a "b" straight after \x41 would be read as another hex digit.
    EXPECT_EQ(page.substr(0, 4), std::string("a\x41"
                                             "b\xe9",
                                             4));
}

// Unlike the block page this is a 200, puts the type before the length and carries no extra
// headers. A length of 10 shows that the NUL bytes in the file are kept.
TEST(responder, replacement_image)
{
    files f;
    auto r = br::responder_factory::create_responder(L"staff", false, false, f.options());
    auto image = r->create_replace_image_response(params());
    EXPECT_EQ(image->version, "HTTP/1.1");
    EXPECT_EQ(image->status_code, 200u);
    EXPECT_EQ(image->reason, "OK Replacement Image by Halvetra");
    EXPECT_EQ(*image->body, std::string("GIF89a\x01\x00\x01\x00", 10));
    ASSERT_EQ(image->headers.entries.size(), 2u);
    EXPECT_EQ(image->headers.entries[0].name, "Content-Type");
    EXPECT_EQ(image->headers.entries[0].value, "image/gif");
    EXPECT_EQ(image->headers.entries[1].name, "Content-Length");
    EXPECT_EQ(image->headers.entries[1].value, "10");
    EXPECT_EQ(r->create_redirect_response(params()), nullptr);
}

// Each row spoils one thing in a working setup. Empty settings are reported by the factory, absent
// or empty files by the responder itself; a missing page reads the same as an empty one, while the
// image has a message for each case.
TEST(responder, build_failures)
{
    const struct {
        const char* what;
        void (*change)(br::response_options&, std::wstring&, const files&);
        const char* message;
    } rows[] = {
        {"policy", [](br::response_options&, std::wstring& n, const files&) { n.clear(); },
         "responder_factory::create_responder - the policy name is empty"},
        {"product", [](br::response_options& o, std::wstring&, const files&) { o.product_name.clear(); },
         "responder_factory::create_responder - the product name is empty"},
        {"version", [](br::response_options& o, std::wstring&, const files&) { o.product_version.clear(); },
         "responder_factory::create_responder - the version is empty"},
        {"page path", [](br::response_options& o, std::wstring&, const files&) { o.blocked_page.clear(); },
         "responder_factory::create_responder - the path to HTML file to be used for blocking is empty"},
        {"bypass path", [](br::response_options& o, std::wstring&, const files&) { o.bypass_page.clear(); },
         "responder_factory::create_responder - the path to HTML file with bypass partials is empty"},
        {"image path", [](br::response_options& o, std::wstring&, const files&) { o.blocked_image.clear(); },
         "responder_factory::create_responder - the path to transparent image file to be used for blocking "
         "is empty"},
        {"page missing",
         [](br::response_options& o, std::wstring&, const files& f) {
             o.blocked_page = (f.dir / "none").string();
         },
         "responder::responder - text for blocked response is empty"},
        {"page empty", [](br::response_options&, std::wstring&, const files& f) { f.write("page.html", ""); },
         "responder::responder - text for blocked response is empty"},
        {"image missing",
         [](br::response_options& o, std::wstring&, const files& f) {
             o.blocked_image = (f.dir / "none").string();
         },
         "responder::responder - image name for blocked response is empty"},
        {"image empty",
         [](br::response_options&, std::wstring&, const files& f) { f.write("image.gif", ""); },
         "responder::responder - image contents for blocked response is empty"},
    };
    for (const auto& row : rows) {
        // New files for each row, since some rows overwrite them.
        files fresh;
        auto o = fresh.options();
        std::wstring name = L"staff";
        row.change(o, name, fresh);
        try {
            br::responder_factory::create_responder(name, true, false, o);
            ADD_FAILURE() << row.what << ": no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), row.message) << row.what;
        }
    }
}

// The pre-split page against the macro map, over pages made of placeholders,
// stray braces and text, with fixed values that look like placeholders.
TEST(page_template, same_bytes_as_page_generator)
{
    const std::string fixed = "{{B}}&<";
    // Each macro has a name, an index into values and optionally a fixed text, which wins over the
    // index: C names index 0 but yields fixed. Only a pointer is passed, so fixed must outlive the
    // template. The empty name stands for {{}}.
    const std::vector<br::page_template::macro> macros = {{"A", 0}, {"B", 1}, {"C", 0, &fixed}, {"", 2}};
    const std::string values[] = {"{{B}}", "v&b", ""};
    br::page_generator reference;
    reference.set_direct("A", values[0]);
    reference.set_direct("B", values[1]);
    reference.set_direct("C", fixed);
    reference.set_direct("", values[2]);

    // Whole placeholders mixed with halves and bare names, so that joined pieces can form new
    // ones, such as "{{", "A" and "}}". D has no macro.
    const char* bits[] = {"{{", "}}", "{",     "}",     "A",    "B",        "C",
                          "D",  "x",  "{{A}}", "{{C}}", "{{}}", "{{{{B}}}}"};
    // The constant seed repeats the same pages on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 rng(5);
    for (int round = 0; round < 20000; ++round) {
        std::string page;
        for (int n = std::uniform_int_distribution<int>(0, 12)(rng); n > 0; --n) {
            page += bits[std::uniform_int_distribution<std::size_t>(0, std::size(bits) - 1)(rng)];
        }
        // The prefix shows that expand appends to out instead of replacing it.
        std::string out = "kept ";
        br::page_template(page, macros).expand(values, out);
        ASSERT_EQ(out, "kept " + reference.expand(page)) << page;
    }
}

} // namespace
