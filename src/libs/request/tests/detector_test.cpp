/*
 * Tests br::detector, which turns the host of a request into a category mask from two sources: a
 * map of recategorised domains and the category database. The host and then its parents are tried
 * in the map, and the database answers where that yields no nonzero mask. The database image is
 * built in memory, so the test needs no file.
 */
#include "check_fixture.h"
#include "checks/detector.h"
#include "dat_writer.h"
#include "engines/category_mapper.h"
#include "engines/dat_engine.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

std::shared_ptr<const categories::dat::iengine> database(const std::vector<catdb::record>& records)
{
    const std::string image = catdb::build_image(records);
    // The image string is local to this function, so its bytes are copied into a shared array that
    // is handed to the connection.
    std::shared_ptr<unsigned char[]> bytes(new unsigned char[image.size()]);
    std::memcpy(bytes.get(), image.data(), image.size());
    return categories::dat::factory::get_engine(
        categories::dat::connection("test.dat", std::move(bytes), image.size()), true);
}

// Gives the mask for a category name, used for both the records and the expected results.
std::uint64_t bit(const char* name)
{
    return categories::mapper().map_subscription(name);
}

TEST(detector, recategorised_domains_before_the_database)
{
    // Categories here differ from those in the map for the same domains, so the resulting mask
    // shows which source answered.
    const auto db = database({{"shop.example", bit("gambling")},
                              {"a.shop.example", bit("games")},
                              {"zero.example", bit("news_media")},
                              {"myshop.example", bit("games")}});
    // Values are signed, hence the casts. The key with capitals must still be found for
    // own.shop.example, so case does not matter on the map's side either.
    const std::map<std::string, std::int64_t> recategorized = {
        {"shop.example", static_cast<std::int64_t>(bit("ecommerce_shopping"))},
        {"Own.Shop.Example", static_cast<std::int64_t>(bit("education_science_research"))},
        {"zero.example", 0},
        {"intranet", static_cast<std::int64_t>(bit("business_services_industry"))},
        {"example",
         static_cast<std::int64_t>(bit("nudity_pornography"))}, // a lone last label is never a candidate
    };
    const br::detector d(db, recategorized);
    const struct {
        const char* host;
        // For a.shop.example the map has no entry of its own, so the parent shop.example supplies
        // ecommerce_shopping, and the games record in the database is not used.
        std::uint64_t mask;
    } rows[] = {
        {"a.shop.example", bit("ecommerce_shopping")}, // parent is recategorised: the database is not asked
        {"own.shop.example",
         bit("education_science_research")}, // the host's own entry wins over its parent's
        {"OWN.shop.EXAMPLE", bit("education_science_research")}, // looked up lower-cased
        {"zero.example", bit("news_media")},                     // mask 0 hands the host to the database
        {"x.zero.example", bit("news_media")},
        {"intranet", bit("business_services_industry")}, // a single label is looked up unchanged
        {"other.example", 0},
        {"myshop.example", bit("games")}, // parents are whole labels: not shop.example's
        {"x.myshop.example", bit("games")},
        {"", 0},
    };
    for (const auto& row : rows) {
        const auto request =
            *row.host ? request_test::get(row.host, "/") : request_test::make_request("GET", "/");
        EXPECT_EQ(d.detect_categories(request), row.mask) << row.host;
    }
    // A null request is accepted and gives an empty mask, just like a request without a host.
    EXPECT_EQ(d.detect_categories(nullptr), 0u);
    EXPECT_EQ(d.detect_categories(request_test::make_request("GET", "/")), 0u);
}

} // namespace
