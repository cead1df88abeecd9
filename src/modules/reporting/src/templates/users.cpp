#include "templates/families.h"

namespace reporting {

// Not built yet: the registry answers for these names with a template that
// fails to initialize.
TemplateTypes userTemplateTypes()
{
    return {};
}

} // namespace reporting
