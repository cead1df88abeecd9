#pragma once

// Each family of report templates lists the types it builds in its own file;
// the registry gathers the lists. A family that is not built yet answers an
// empty list.

#include "reporting/registry.h"

#include <string_view>
#include <utility>
#include <vector>

namespace reporting {

using TemplateTypes = std::vector<std::pair<std::string_view, TemplateMaker>>;

TemplateTypes bandwidthTemplateTypes();  // days and hours
TemplateTypes categoryTemplateTypes();   // categories
TemplateTypes policyTemplateTypes();     // policies
TemplateTypes domainTemplateTypes();     // domains
TemplateTypes userTemplateTypes();       // users
TemplateTypes ipTemplateTypes();         // client addresses
TemplateTypes searchTermTemplateTypes(); // search terms
TemplateTypes videoTemplateTypes();      // videos
TemplateTypes squidTemplateTypes();      // Squid's access log

} // namespace reporting
