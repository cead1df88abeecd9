/*
 * Checks the parsing of ICAP heads on plain strings, without a connection. icap_header::parse
 * splits a head into the request line, the header maps and derived values such as client address,
 * user name and the Encapsulated list; encapsulated_parser is also tested by itself. Error cases
 * compare the complete exception text, so rewording a message breaks these tests. The last test
 * covers incident numbers and the method codes.
 */
#include "errors.h"
#include "interceptor_icap/icap_message.h"

#include <gtest/gtest.h>

namespace {

using icap::encapsulated_entity;

icap::auth_labels no_labels()
{
    return {};
}

// Two spaces after the method and blanks around a value are accepted, and a line without a colon
// is skipped without an error. X- headers go to x_headers and are absent from headers. The client
// EUI is stored in upper case, so 0a:bc:de becomes 0A:BC:DE.
TEST(icap_header, parses_request_line_and_headers)
{
    auto h = icap::icap_header::parse(no_labels(), "REQMOD  icap://127.0.0.1:1344/reqmod ICAP/1.0\r\n"
                                                   "Host: 127.0.0.1\r\n"
                                                   "Allow: 204\r\n"
                                                   "X-Client-IP:  10.0.0.5 \r\n"
                                                   "X-Client-EUI: 0a:bc:de\r\n"
                                                   "Encapsulated: req-hdr=0, null-body=120\r\n"
                                                   "no colon line\r\n"
                                                   "\r\n");
    EXPECT_EQ(h.method, icap::icap_method::reqmod);
    EXPECT_EQ(h.uri, "icap://127.0.0.1:1344/reqmod");
    EXPECT_EQ(h.version, "ICAP/1.0");
    EXPECT_EQ(h.headers.at("Host"), "127.0.0.1");
    EXPECT_EQ(h.x_headers.at("X-Client-IP"), "10.0.0.5");
    EXPECT_EQ(h.headers.count("X-Client-IP"), 0u);
    EXPECT_EQ(h.client_ip, "10.0.0.5");
    EXPECT_EQ(h.client_eui, "0A:BC:DE");
    ASSERT_EQ(h.encapsulated.size(), 2u);
    EXPECT_EQ(h.encapsulated[1].entity, encapsulated_entity::null_body);
    EXPECT_EQ(h.encapsulated[1].offset, 120);
    EXPECT_TRUE(h.allow_204());
    EXPECT_TRUE(h.keep_connection_alive());
}

// The request line is stricter than the header lines: a blank before the method or after the
// version is refused, the version is required, and method names must be in upper case. A head
// without any line end fails earlier, on the number of lines.
TEST(icap_header, protocol_errors)
{
    struct row {
        const char* head;
        const char* error;
    };
    const row rows[] = {
        {"OPTIONS icap://x/ ICAP/1.0", "icap_header - number of lines in ICAP header is too small"},
        {"\r\n\r\n", "icap_header - cannot parse first line of ICAP header"},
        {"reqmod icap://x/reqmod ICAP/1.0\r\n\r\n", "icap_header - unknown ICAP method found"},
        {"GET icap://x/reqmod ICAP/1.0\r\n\r\n", "icap_header - unknown ICAP method found"},
        {"REQMOD icap://x/reqmod ICAP/1.0 \r\n\r\n", "icap_header - cannot parse first line of ICAP header"},
        {" REQMOD icap://x/reqmod ICAP/1.0\r\n\r\n", "icap_header - cannot parse first line of ICAP header"},
        {"REQMOD icap://x/reqmod\r\n\r\n", "icap_header - cannot parse first line of ICAP header"},
    };
    for (const auto& r : rows) {
        try {
            icap::icap_header::parse(no_labels(), r.head);
            // Reached only when parse accepted the head. An exception of another type is not
            // caught below and fails the test as well.
            ADD_FAILURE() << r.head;
        } catch (const icap::protocol_error& e) {
            EXPECT_STREQ(e.what(), r.error) << r.head;
        }
    }
}

// These comparisons take the whole value and respect case. A list that contains 204 does not count
// as Allow: 204, a lower-case header name is not found, and only "close" in lower case ends the
// connection.
TEST(icap_header, allow_and_connection_are_exact)
{
    auto parse = [](const std::string& extra) {
        return icap::icap_header::parse({}, "OPTIONS icap://x/ ICAP/1.0\r\n" + extra + "\r\n");
    };
    EXPECT_FALSE(parse("Allow: 204, trailers\r\n").allow_204());
    EXPECT_FALSE(parse("allow: 204\r\n").allow_204());
    EXPECT_TRUE(parse("Connection: Close\r\n").keep_connection_alive());
    EXPECT_FALSE(parse("Connection: close\r\n").keep_connection_alive());
}

TEST(icap_header, user_name_sources_and_labels)
{
    icap::auth_labels labels;
    labels.enabled = true;
    // Each item holds the label, then the IP address, then the EUI to match. The EUI is written in
    // upper case because the parser converts the request's value before comparing; that is how
    // aa:bb finds AA:BB below.
    labels.items = {{"by-eui", "", "AA:BB"}, {"by-ip", "10.0.0.7", ""}};
    // Captures labels by reference, so that switching enabled off further down affects the later
    // call.
    auto parse = [&](const std::string& extra) {
        return icap::icap_header::parse(labels, "REQMOD icap://x/reqmod ICAP/1.0\r\n" + extra + "\r\n")
            .user_name;
    };
    // X-Client-Name is preferred over X-Client-Username when both carry a name.
    EXPECT_EQ(parse("X-Client-Name: alice\r\nX-Client-Username: bob\r\n"), "alice");
    EXPECT_EQ(parse("X-Client-Username: bob\r\n"), "bob");
    // Empty X-Client-Name wins over X-Client-Username; a label then decides.
    EXPECT_EQ(parse("X-Client-Name:\r\nX-Client-Username: bob\r\nX-Client-IP: 10.0.0.7\r\n"), "by-ip");
    EXPECT_EQ(parse("X-Client-EUI: aa:bb\r\n"), "by-eui");
    // A label field that is empty never matches a request value that is empty:
    // no X-Client-EUI and no X-Client-IP gives no identity.
    EXPECT_EQ(parse(""), "");
    EXPECT_EQ(parse("X-Client-IP: 10.0.0.8\r\n"), "");
    // The address matches an item, but with labels disabled it must no longer produce a name.
    labels.enabled = false;
    EXPECT_EQ(parse("X-Client-IP: 10.0.0.7\r\n"), "");
}

// A null error marks a value that must parse. Blanks after a comma are optional, an empty item
// between commas is skipped and a plus sign is accepted. A blank before the equals sign becomes
// part of the name, so "req-hdr " is an unknown entity. Offsets may repeat, as in 0 and 0, but
// must not fall, as in 10 and 5.
TEST(encapsulated_parser, table)
{
    using E = encapsulated_entity;
    struct row {
        const char* value;
        std::vector<icap::encapsulated_info> expected;
        const char* error;
    };
    const row rows[] = {
        {"req-hdr=0, null-body=75", {{E::req_hdr, 0}, {E::null_body, 75}}, nullptr},
        {"req-hdr=0,null-body=75", {{E::req_hdr, 0}, {E::null_body, 75}}, nullptr},
        {"req-hdr=0,, res-hdr=10, res-body=+20",
         {{E::req_hdr, 0}, {E::res_hdr, 10}, {E::res_body, 20}},
         nullptr},
        {"req-hdr=0, req-body=0", {{E::req_hdr, 0}, {E::req_body, 0}}, nullptr},
        {"opt-body=0", {{E::opt_body, 0}}, nullptr},
        {"req-hdr = 0", {}, "encapsulated_parser - incorrect entity type found in Encapsulated field"},
        {"req-hdr", {}, "encapsulated_parser - found incorrect name=value in Encapsulated field"},
        {"", {}, "encapsulated_parser - found incorrect name=value in Encapsulated field"},
        {"body=0", {}, "encapsulated_parser - incorrect entity type found in Encapsulated field"},
        {"req-hdr=10, null-body=5",
         {},
         "encapsulated_parser - semantic check failed, offsets must be in acsending order"},
    };
    for (const auto& r : rows) {
        if (r.error) {
            try {
                icap::encapsulated_parser::parse(r.value);
                ADD_FAILURE() << r.value;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), r.error) << r.value;
            }
            continue;
        }
        auto got = icap::encapsulated_parser::parse(r.value);
        // ASSERT ends the test on a size mismatch, which keeps the loop below from indexing past
        // the expected entries.
        ASSERT_EQ(got.size(), r.expected.size()) << r.value;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].entity, r.expected[i].entity) << r.value;
            EXPECT_EQ(got[i].offset, r.expected[i].offset) << r.value;
        }
    }
    // Trailing characters after the number and a number too large for 64 bits are both refused.
    // Only std::exception is required here, so the exact type and text stay open.
    EXPECT_THROW(icap::encapsulated_parser::parse("req-hdr=1x"), std::exception);
    EXPECT_THROW(icap::encapsulated_parser::parse("req-hdr=99999999999999999999"), std::exception);
}

TEST(icap_message, incidents_increase_and_methods_map)
{
    auto a = icap::incident::get_incident();
    auto b = icap::incident::get_incident();
    // Later incidents get larger numbers. Only the order is checked, because the starting value
    // depends on what ran before in the process.
    EXPECT_GT(b, a);
    EXPECT_EQ(icap::convert_to_method("Get"), 1u);
    EXPECT_EQ(icap::convert_to_method("CONNECT"), 8u);
    // A method without a code of its own maps to 0 instead of raising an error.
    EXPECT_EQ(icap::convert_to_method("PATCH"), 0u);
}

} // namespace
