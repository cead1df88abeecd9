/*
 * Opens the database anew for each look-up and turns the mask of a found answer into names through
 * the category mapper.
 */
#include "checker.h"

#include "engines/category_mapper.h"
#include "engines/dat_engine.h"

namespace catcheck {

std::string checker::check(const std::string& definitions, const std::string& domain) const
{
    const auto engine = categories::dat::factory::get_engine(definitions, true);
    const auto answer = engine->analyze(domain);
    std::string names;
    if (answer.found)
        categories::mapper().serialize(answer.mask, names);
    return names;
}

} // namespace catcheck
