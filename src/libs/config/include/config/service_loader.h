#pragma once

#include "history/graylist_tokens.h"
#include "kernel_service/service_config.h"
#include "policy/policy.h"

#include <list>
#include <set>
#include <string>

namespace cfg {

// Decides from the loaded policies which engine data files the engines load,
// reads the engine settings files and the bypass tokens, and switches off
// policy options whose engine would have no data.
class service_loader {
public:
    service_loader(std::string etc, std::string var, std::string temp);

    void load(std::list<br::policy>& policies, hv::service_config& config) const;

    void load_module_adblock(const std::list<br::policy>& policies, std::set<std::string>& files) const;
    void load_module_privacy(const std::list<br::policy>& policies, std::set<std::string>& files) const;
    void load_module_youtube(const std::list<br::policy>& policies, std::string& comments_file,
                             std::string& suggestions_file, std::string& other_file) const;
    void load_module_adult_phrases(const std::list<br::policy>& policies, std::set<std::string>& files,
                                   bool& count_type) const;
    void load_module_adult_image(const std::list<br::policy>& policies, std::string& classifier_file,
                                 std::string& skin_model_file) const;
    void load_module_categories(const std::list<br::policy>& policies, std::string& database) const;
    void load_module_custom(const std::list<br::policy>& policies, std::set<std::string>& folders) const;
    void load_bypass(const std::list<br::policy>& policies, history::graylist_tokens& tokens) const;

    std::string path_etc;
    std::string path_var;
    std::string path_temp;
};

} // namespace cfg
