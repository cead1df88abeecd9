#pragma once

// The category names of the definitions, one per bit of a category mask. The
// filter's category mapper and the management daemon's event reader share it.
#include <array>
#include <string_view>

namespace categories {

// Index i holds the name of bit i + 1; the list is in ascending byte order.
inline constexpr std::array<std::string_view, 53> names_by_bit = {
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

} // namespace categories
