#pragma once

#include "history/graylist_tokens.h"

#include <cstdint>
#include <set>
#include <string>

namespace hv {

// Settings of the engines shared by all policies. An empty text or set
// means that the engine is not configured.
struct service_config {
    std::string temp_dir;
    std::set<std::string> adblock_files;
    std::set<std::string> privacy_files;
    std::string yt_comments_file;
    std::string yt_suggestions_file;
    std::string yt_other_file;
    std::string categories_db;
    std::set<std::string> custom_dirs;
    std::set<std::string> content_dbs; // only the first is used
    std::set<std::string> phrases_files;
    std::string image_classifier_file;
    std::string image_skin_model_file;
    std::set<std::string> iwf_files;
    std::set<std::string> ctiru_files;
    history::graylist_tokens bypass_tokens;
    bool phrases_count_type = false;
    std::uint64_t ytgd_port = 18891;
    std::string yt_seed_file;

    friend bool operator==(const service_config&, const service_config&) = default;
};

} // namespace hv
