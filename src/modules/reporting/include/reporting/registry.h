#pragma once

#include "reporting/engine.h"

#include <map>
#include <string>
#include <string_view>

namespace reporting {

// The settings a template name gives its type: the ordering word that the
// template's initialize reads, and a filter text for every query.
struct TemplatePresets {
    std::string order;
    std::string filter;
};

// Makes a new instance of one template type with its presets set.
using TemplateMaker = std::unique_ptr<reporter> (*)(const TemplatePresets& presets);

// One of the 49 template names.
struct TemplateEntry {
    std::string_view name;
    std::string_view folder;
    std::string_view type;
    TemplatePresets presets;
};

// Every template name, in a fixed order.
const std::vector<TemplateEntry>& templateTable();

// Template name to factory and to folder, filled once on first use and only
// read afterwards. A name whose type is not built yet has a factory whose
// template fails to initialize with "... is not built yet".
const std::map<std::string, reporterFactory>& allTemplates();
const std::map<std::string, std::string>& templateFolders();

// Whether the type behind a template name is built.
bool isTemplateBuilt(const std::string& name);

} // namespace reporting
