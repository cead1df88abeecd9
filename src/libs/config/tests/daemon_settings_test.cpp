/*
 * Loads sample configuration trees and checks either the error that stops the load or the settings
 * that come out of it. Failure cases are table rows, each with one edit to the sample, run by
 * expect_failures. The value tests patch or write files in a sample_tree, call load() and read the
 * daemon settings from the storage it returns. The thread-count test also narrows the CPU mask of
 * the calling thread, because that mask decides the default.
 */
#include "config/loader.h"
#include "sample_tree.h"

#include <gtest/gtest.h>
#include <sched.h>

namespace {

using cfg::test::failure_case;
using cfg::test::sample_tree;

// Paths are relative to the root of a sample tree. In the expected messages below, '@' stands
// where that root appears.
const char* domain = "etc/squid/auth_domain.json";
const char* membership = "etc/squid/auth_group_membership.json";
const char* monitor = "etc/traffic/monitor.json";
const char* labels = "etc/squid/auth_labels.json";
const char* hvicap = "etc/trelvik/hvicap.json";

// A row is file, key, new JSON text, expected message. A null key means the whole file, and a null
// text means removal, so two nulls delete the file. The text is raw JSON: "636" patches in a
// number, while "\"389\"" patches in a string, which a port refuses.
TEST(daemon_settings, failures)
{
    // Two braces around 1048576 spaces make 1048578 bytes, two over the limit. The text is
    // otherwise a valid empty object, so only the size check can refuse it. The string must
    // outlive the table, which keeps just its c_str() pointer.
    const std::string big_labels = "{" + std::string(1048576, ' ') + "}";
    // Syntax errors are placed by line and column, with no excerpt of the text. The truncated
    // bind_pass text is 25 characters long, so the parser stops at column 26, one past its end.
    const failure_case rows[] = {
        {domain, nullptr, nullptr,
         "json::object::from_file - file '@/etc/squid/auth_domain.json' does not exist or is not accessible"},
        {domain, "dc2port", nullptr, "json::object::operator - cannot find attribute dc2port"},
        {domain, "dc1port", "\"389\"",
         "json::value - type is not decimal, type - value_string, s_ - 389, d_ - 0, b_ - 0, o_ - "},
        {domain, "dc2port", "636", "loader::load_daemon - dc1port is not the same as dc2port"},
        // The bind password never reaches a message.
        {domain, "bind_pass", "271828",
         "json::value - type is not string, value of bind_pass in file '@/etc/squid/auth_domain.json' "
         "(content not shown)"},
        {domain, "bind_pass", "{\"secret\":\"x\"}",
         "json::value - type is not string, value of bind_pass in file '@/etc/squid/auth_domain.json' "
         "(content not shown)"},
        {domain, nullptr, "{\"bind_pass\": \"hunter2\", ",
         "cannot create object from string file '@/etc/squid/auth_domain.json': syntax error at line 1, "
         "column 26"},
        {membership, "cache_time", nullptr, "json::object::operator - cannot find attribute cache_time"},
        {membership, "timeout", "true",
         "json::value - type is not decimal, type - value_bool, s_ - , d_ - 0, b_ - 1, o_ - "},
        {monitor, "syslog", nullptr, "json::object::operator - cannot find attribute syslog"},
        {monitor, "accesslog", "{\"enable\": true}",
         "json::object::operator - cannot find attribute store_clean"},
        {monitor, "realtime", "{\"enable\": true, \"store_clean\": true}",
         "json::object::operator - cannot find attribute store_adblock"},
        {labels, nullptr, nullptr, "file::reader cannot open file '@/etc/squid/auth_labels.json'"},
        {labels, nullptr, big_labels.c_str(),
         "file::reader file '@/etc/squid/auth_labels.json' is bigger than limit 1048576"},
        {labels, nullptr, "[]", "loader::load_icap - cannot create object from auth_labels.json"},
        {labels, nullptr, "{", "loader::load_icap - cannot create object from auth_labels.json"},
        {labels, "enable", "\"yes\"",
         "loader::load_icap - enable value in auth_labels.json is not a boolean"},
        {labels, "resolve_ip_as_user_name", "1",
         "loader::load_icap - resolve_ip_as_user_name value in auth_labels.json is not a boolean"},
        {labels, "labels", "{}", "loader::load_icap - labels value in auth_labels.json is not an array"},
        {labels, "labels", "[1]", "loader::load_icap - label item in auth_labels.json is not an object"},
        {labels, "labels", R"([{"user_name":"a","user_ip":5}])",
         "loader::load_icap - label.user_ip value in auth_labels.json is not a string"},
        {labels, "labels", R"([{"user_name":"a","user_eui":[]}])",
         "loader::load_icap - label.user_mac value in auth_labels.json is not a string"},
        {labels, "labels", R"([{"user_name":null,"user_ip":"10.0.0.1"}])",
         "loader::load_icap - label.user_name value in auth_labels.json is not a string"},
        {labels, "labels", R"([{"user_name":"","user_ip":"10.0.0.1"}])",
         "loader::load_icap - label.user_name cannot be empty in auth_labels.json"},
        {labels, "labels", R"([{"user_name":"a"}])",
         "loader::load_icap - both label.user_ip and label.user_mac cannot be empty in auth_labels.json"},
        {hvicap, "icap_port", "1344",
         "json::value - type is not string, type - value_decimal, s_ - , d_ - 1344, b_ - 0, o_ - "},
        {hvicap, "icap_debug", nullptr, "json::object::operator - cannot find attribute icap_debug"},
        {hvicap, "icap_threads", "4.5", "json::object::remap_value - cannot remap valueicap_threads"},
    };
    cfg::test::expect_failures(rows);
}

// Both directory controllers take their timeout from one key in the membership file, and the
// transport follows from the port.
TEST(daemon_settings, directory_timeouts_and_transport)
{
    // Zero selects the default of 10, values from 1 to 60 are kept, and anything larger is cut to
    // 60, so 61 and 3600 both give 60.
    const struct {
        const char* timeout;
        std::uint64_t stored;
    } timeouts[] = {{"0", 10}, {"1", 1}, {"45", 45}, {"60", 60}, {"61", 60}, {"3600", 60}};
    for (const auto& t : timeouts) {
        // Each row gets a new tree, so no patch carries over to the next row.
        const sample_tree tree;
        tree.patch(membership, "timeout", t.timeout);
        const auto s = tree.load();
        EXPECT_EQ(s->ldap_options.dc1.timeout, t.stored) << t.timeout;
        EXPECT_EQ(s->ldap_options.dc2.timeout, t.stored) << t.timeout;
    }

    // The standard TLS ports for LDAP, 636 and 3269, give type 2 and a CA file. The plain ports
    // 389 and 3268 give type 0 and an empty CA path.
    const struct {
        const char* port;
        std::int32_t type;
        bool ca_file;
    } ports[] = {{"636", 2, true}, {"3269", 2, true}, {"389", 0, false}, {"3268", 0, false}};
    for (const auto& p : ports) {
        const sample_tree tree;
        // Both ports have to change together, since load_daemon refuses a dc1port that differs
        // from dc2port.
        tree.patch(domain, "dc1port", p.port);
        tree.patch(domain, "dc2port", p.port);
        const auto s = tree.load();
        EXPECT_EQ(s->ldap_options.connection.type, p.type) << p.port;
        EXPECT_EQ(s->ldap_options.connection.ca_file, p.ca_file ? tree.path("etc/ldaps.pem") : "") << p.port;
        EXPECT_EQ(s->ldap_options.dc2.port, std::stoull(p.port));
    }
}

TEST(daemon_settings, activity_modules)
{
    // A disabled section needs no store_ keys. An enabled one has to list them, as the realtime
    // row in the failures test shows by failing on store_adblock.
    const std::string off = R"({"enable": false})";
    const std::string categories_only =
        R"({"enable": true, "store_clean": false, "store_adblock": false, "store_privacy": false,
            "store_adult_heuristics": false, "store_adult_safesearch": false, "store_adult_youtube": false,
            "store_adult_image": false, "store_adult_phrases": false, "store_categories": true,
            "store_http_sanitation": false, "store_content_content_type": false, "store_content_charset": false,
            "store_content_transfer_encoding": false, "store_content_file_name": false,
            "store_content_file_type": false, "store_apps": false, "store_sslbump": false})";
    std::string adblock_only = categories_only;
    // The counts 22 and 24 are the lengths of the searched texts, quotes and value included, so
    // they must change along with those texts. If a text is no longer found, find returns npos and
    // replace throws std::out_of_range.
    adblock_only.replace(adblock_only.find("\"store_adblock\": false"), 22, "\"store_adblock\": true");
    adblock_only.replace(adblock_only.find("\"store_categories\": true"), 24, "\"store_categories\": false");

    // The persistent and realtime sections are combined bit by bit into one mask: 0xE00C00 from
    // categories and 0x04 added by adblock give 0xE00C04.
    const struct {
        std::string persistent, realtime;
        std::uint64_t modules;
    } rows[] = {
        {off, off, 0},
        {categories_only, off, 0xE00C00},
        {categories_only, adblock_only, 0xE00C04}, // the union of enabled sections
    };
    for (const auto& r : rows) {
        const sample_tree tree;
        tree.patch(monitor, "persistent", r.persistent.c_str());
        tree.patch(monitor, "realtime", r.realtime.c_str());
        const auto s = tree.load();
        // The ICAP side and the history side must get the same mask, or one would record what the
        // other does not expect.
        EXPECT_EQ(s->icap_config.modules, r.modules);
        EXPECT_EQ(static_cast<std::uint64_t>(s->history_options.modules), r.modules);
        // With no module enabled the history folder stays empty; otherwise it is var/monitor under
        // the tree.
        EXPECT_EQ(s->history_options.folder, r.modules ? tree.path("var/monitor") : "");
    }
}

TEST(daemon_settings, icap_and_labels)
{
    const sample_tree tree;
    tree.patch(hvicap, "icap_debug", "true");
    // The patch text is JSON, so a string value carries its own quotes.
    tree.patch(hvicap, "icap_address", "\"0.0.0.0\"");
    // An empty object is accepted and equals a default-constructed auth_labels, so its keys are
    // optional. The file itself is not: the failures test removes it and the load stops.
    tree.write(labels, "{}");
    const auto s = tree.load();
    // Turning on icap_debug points the dump folder at var/temp. The setting is a wide string,
    // hence the conversion through path.
    EXPECT_EQ(s->icap_config.dump_folder, std::filesystem::path(tree.path("var/temp")).wstring());
    EXPECT_EQ(s->icap_config.address, "0.0.0.0");
    EXPECT_EQ(s->icap_config.labels, icap::auth_labels{});
}

} // namespace

namespace {

// Runs `body` with the calling thread allowed on `cores` only, then restores its mask.
template <class Body>
void with_affinity(const cpu_set_t& cores, Body body)
{
    cpu_set_t saved;
    // Pid 0 means the calling thread. ASSERT_EQ returns from this helper alone, so if a mask
    // cannot be read or set the body is skipped while the calling test goes on. It also requires
    // the helper to return void.
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    ASSERT_EQ(::sched_setaffinity(0, sizeof cores, &cores), 0);
    body();
    ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
}

TEST(daemon_settings, worker_threads_default_to_the_cores_the_daemon_may_use)
{
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    // Finds the lowest core this thread may use. Core 0 may be outside the allowed set, for
    // instance in a container, and pinning to it would then fail. The loop ends because a running
    // thread has at least one allowed core.
    int first = 0;
    while (!CPU_ISSET(first, &all))
        ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);

    const sample_tree absent;
    absent.patch(hvicap, "icap_threads", nullptr);
    // The default is the number of cores in the thread's mask, not the number in the machine.
    EXPECT_EQ(absent.load()->icap_config.threads, static_cast<std::uint64_t>(CPU_COUNT(&all)));
    // The same tree is loaded again under a one-core mask, which shows that the count is taken at
    // each load and not remembered from the first.
    with_affinity(one, [&] { EXPECT_EQ(absent.load()->icap_config.threads, 1u); });

    // A value given is kept, whatever the cores.
    const sample_tree given;
    given.patch(hvicap, "icap_threads", "3");
    with_affinity(one, [&] { EXPECT_EQ(given.load()->icap_config.threads, 3u); });
}

} // namespace
