/*
 * Composes the query text that asks one drill-down level for many groups at once. The scope
 * supplies the source, keys and condition, the level the columns and the way of cutting, and the
 * placeholders stay open for FillQuery.
 */
#include "providers/grouped.h"

namespace reporting {

namespace {

// "<prefix>hv_k0, <prefix>hv_k1, ..."
std::string key_names(const GroupScope& scope, std::string_view prefix)
{
    std::string out;
    for (std::size_t i = 0; i < scope.keys.size(); ++i)
        out += (i ? ", " : "") + std::string(prefix) + "hv_k" + std::to_string(i);
    return out;
}

// "<key0> AS hv_k0, <key1> AS hv_k1, ..."
std::string key_columns(const GroupScope& scope)
{
    std::string out;
    for (std::size_t i = 0; i < scope.keys.size(); ++i)
        out += (i ? ", " : "") + scope.keys[i] + " AS hv_k" + std::to_string(i);
    return out;
}

std::string key_expressions(const GroupScope& scope)
{
    std::string out;
    for (const auto& key : scope.keys)
        out += (out.empty() ? "" : ", ") + key;
    return out;
}

std::string where(const GroupScope& scope)
{
    // The condition is appended as it stands, so it has to bring its own leading " AND", as idsIn
    // gives it.
    return "WHERE date >= '%s' AND date <= '%s'" + scope.condition + " {{EVENT_FILTER}} ";
}

} // namespace

std::string idsIn(std::string_view column, const std::vector<std::int64_t>& ids)
{
    // Ids 3 and 7 of tld_id give " AND tld_id IN (3, 7)".
    std::string out = " AND " + std::string(column) + " IN (";
    for (std::size_t i = 0; i < ids.size(); ++i)
        out += (i ? ", " : "") + std::to_string(ids[i]);
    return out + ")";
}

// A scope needs at least one key, or the select list would begin with a comma.
std::string groupedQuery(const GroupScope& scope, const GroupedLevel& level)
{
    const std::string columns(level.columns), by(level.by);
    // Placeholders in the order first day, last day, ordering.
    if (!level.ranked)
        return "SELECT " + key_columns(scope) + ", " + columns + " " + scope.from + where(scope) +
               "GROUP BY " + key_expressions(scope) + ", " + by + " ORDER BY " + key_names(scope, "") +
               ", %s";
    // The window's ORDER BY stands before the WHERE, so here the ordering is filled first and the
    // days after it, as loadGrouped passes them. With a limit of 10 each group keeps its ranks 1
    // to 10.
    return "SELECT * FROM (SELECT " + key_names(scope, "filtered.") + ", " + columns +
           ", ROW_NUMBER() OVER (PARTITION BY " + key_names(scope, "filtered.") + " ORDER BY %s, " +
           std::string(level.ties) + ") AS hv_rank FROM (SELECT " + key_columns(scope) + ", " +
           std::string(level.inner) + " " + scope.from + where(scope) + "GROUP BY " + key_expressions(scope) +
           ", " + by + ") AS filtered " + std::string(level.joins) +
           ") AS ranked WHERE hv_rank <= {{LMT}} ORDER BY " + key_names(scope, "") + ", hv_rank";
}

} // namespace reporting
