/*
 * Checks that names and mask bits 1 to 53 map to each other in both directions, and that
 * serialized output lists the names in byte order. The expected names are spelled out in one test,
 * so that the others may take names from the mapper itself without hiding a wrong table. All tests
 * share one const mapper and pass in their own strings and sets.
 */
#include "engines/category_mapper.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <string>

namespace {

const categories::mapper m;

TEST(category_mapper, maps_names_regardless_of_ascii_case)
{
    struct row {
        const char* name;
        std::uint64_t mask;
    };
    // Case is folded, but nothing is trimmed and a prefix is not enough: "dating " and "datin"
    // both give 0.
    const row rows[] = {
        {"adult_themes_sexuality", std::uint64_t{1} << 1},
        {"dating", std::uint64_t{1} << 13},
        {"Dating", std::uint64_t{1} << 13},
        {"DATING", std::uint64_t{1} << 13},
        {"hate_discrimination_violence", std::uint64_t{1} << 27},
        {"health_medicine_fitness", std::uint64_t{1} << 28},
        {"webmail", std::uint64_t{1} << 53},
        {"dating ", 0},
        {" dating", 0},
        {"", 0},
        {"datin", 0},
        {"unknown", 0},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(m.map_subscription(r.name), r.mask) << '"' << r.name << '"';
    }
}

TEST(category_mapper, every_bit_round_trips_and_names_are_in_byte_order)
{
    std::uint64_t all = 0;
    std::string previous;
    for (int bit = 1; bit <= 53; ++bit) {
        const std::string name = categories::mapper::name_of(bit);
        // The empty start value sorts before the first name. Being strict, the comparison also
        // rules out two equal names.
        EXPECT_LT(previous, name);
        EXPECT_EQ(m.map_subscription(name), std::uint64_t{1} << bit);
        all |= m.map_subscription(name);
        previous = name;
    }
    // The constant is 2^54 - 2, that is bits 1 to 53 set and bit 0 clear.
    EXPECT_EQ(all, 0x3FFFFFFFFFFFFEULL);
    // 0 and 54 are the nearest values outside the range on either side.
    EXPECT_EQ(categories::mapper::name_of(0), nullptr);
    EXPECT_EQ(categories::mapper::name_of(54), nullptr);
}

// The names written out, not read back from the mapper's own table: a name
// mistyped or moved there must fail here.
TEST(category_mapper, names_bits_1_to_53_as_published)
{
    const char* const published[] = {
        "adult_themes_sexuality",
        "advertising",
        "alcohol_tobacco",
        "anime_manga_webcomic",
        "arts_society_culture",
        "automotive",
        "banking_insurance_finance",
        "blogs_personal",
        "business_services_industry",
        "classifieds_auctions",
        "content_delivery_networks",
        "cracks_hacking_illegal",
        "dating",
        "drugs",
        "ecommerce_shopping",
        "education_science_research",
        "entertainment_humor_hobby",
        "expired_parked",
        "fashion_beauty_cosmetics",
        "file_storage",
        "food_dining_restaurants",
        "forums_message_boards",
        "gambling",
        "games",
        "generic_non_categorized",
        "government",
        "hate_discrimination_violence",
        "health_medicine_fitness",
        "jobs_employment_career",
        "messaging_chat",
        "movies",
        "music_radio",
        "network_infrastructure",
        "news_media",
        "nudity_pornography",
        "p2p_file_sharing",
        "photo_sharing",
        "politics",
        "portals",
        "proxy_anonymizer",
        "real_estate_home_interior",
        "religious",
        "search_engines",
        "self_harm",
        "social_networking",
        "software_technology_hardware",
        "sports",
        "television",
        "travel",
        "user_tracking",
        "video_sharing",
        "weapons",
        "webmail",
    };
    // A fatal assertion is needed here: with a shorter list the loop below would read past its
    // end.
    ASSERT_EQ(std::size(published), 53u);
    for (int bit = 1; bit <= 53; ++bit) {
        // Compares the characters, not the pointers, and then the reverse direction with the same
        // spelled-out name.
        EXPECT_STREQ(categories::mapper::name_of(bit), published[bit - 1]) << "bit " << bit;
        EXPECT_EQ(m.map_subscription(published[bit - 1]), std::uint64_t{1} << bit) << published[bit - 1];
    }
}

TEST(category_mapper, serializes_set_bits_joined_by_colons)
{
    // The old content shows that serialize replaces the string instead of appending to it.
    std::string out = "stale";
    m.serialize((std::uint64_t{1} << 1) | (std::uint64_t{1} << 53), out);
    EXPECT_EQ(out, "adult_themes_sexuality:webmail");

    m.serialize(0x3FFFFFFFFFFFFEULL, out);
    std::string expected;
    // The expected text is built in bit order, while serialize follows the order of a set. The two
    // agree only because the table itself is sorted by name.
    for (int bit = 1; bit <= 53; ++bit) {
        expected += (bit > 1 ? ":" : "");
        expected += categories::mapper::name_of(bit);
    }
    EXPECT_EQ(out, expected);

    // Bits without a category give nothing.
    out = "stale";
    // This mask has only bit 0 set, and the one after it only bits 54 to 63, so both miss the
    // range from either side.
    m.serialize(1, out);
    EXPECT_EQ(out, "");
    m.serialize(~std::uint64_t{0} << 54, out);
    EXPECT_EQ(out, "");
}

TEST(category_mapper, unmap_adds_to_the_set_without_duplicates)
{
    // "dating" is also in the mask as bit 13 and must not appear twice; "zzz" is no category and
    // must survive.
    std::set<std::string> names{"dating", "zzz"};
    // Bit 63 makes the signed value negative. The conversion back keeps all bits, and since that
    // bit has no name, only bit 14 adds an entry, "drugs".
    const std::int64_t negative = static_cast<std::int64_t>(
        (std::uint64_t{1} << 63) | (std::uint64_t{1} << 13) | (std::uint64_t{1} << 14));
    m.unmap_subscription(static_cast<std::uint64_t>(negative), names);
    EXPECT_EQ(names, (std::set<std::string>{"dating", "drugs", "zzz"}));
}

} // namespace
