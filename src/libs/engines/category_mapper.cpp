/*
 * Translates category names to bits of a 64-bit mask and back, using one constant table whose
 * position i belongs to bit i + 1. All directions rely on that offset, so inserting or moving a
 * name changes the meaning of masks already stored. Nothing here keeps state between calls.
 */
#include "engines/category_mapper.h"

#include <array>
#include <string_view>

namespace categories {

namespace {

// Index i holds the name of bit i + 1; the list is in ascending byte order.
constexpr std::array<std::string_view, 53> names_by_bit = {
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

} // namespace

const char* mapper::name_of(int bit)
{
    // Rejects 0 and 54 upwards before the subtraction; bit 0 would otherwise become a huge index.
    if (bit < first_bit || bit > last_bit) {
        return nullptr;
    }
    // data() ends in a zero byte only because each view covers a whole string literal.
    return names_by_bit[static_cast<std::size_t>(bit - 1)].data();
}

std::uint64_t mapper::map_subscription(const std::string& name) const
{
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    for (std::size_t i = 0; i < names_by_bit.size(); ++i) {
        if (names_by_bit[i] == folded) {
            // "Gambling" folds to "gambling" at i = 22 and gives bit 23, 0x800000. The 64-bit one
            // is needed, as shifts go up to 53.
            return std::uint64_t{1} << (i + 1);
        }
    }
    return 0;
}

// Names already in the set stay, and mask bits outside 1 to 53 are ignored.
void mapper::unmap_subscription(std::uint64_t mask, std::set<std::string>& names) const
{
    for (int bit = first_bit; bit <= last_bit; ++bit) {
        if (mask & (std::uint64_t{1} << bit)) {
            names.emplace(names_by_bit[static_cast<std::size_t>(bit - 1)]);
        }
    }
}

void mapper::serialize(std::uint64_t mask, std::string& out) const
{
    // The set sorts the names, so bits 13 and 2 give "advertising:dating"; a zero mask gives an
    // empty string.
    std::set<std::string> names;
    unmap_subscription(mask, names);
    out.clear();
    for (const auto& name : names) {
        if (!out.empty()) {
            out += ':';
        }
        out += name;
    }
}

} // namespace categories
