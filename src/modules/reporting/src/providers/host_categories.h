#pragma once

// The derived table `hostToCategory` (host, category) of the category
// queries: one row per distinct category slot of a host.

namespace reporting {

// Every filled slot of every host, and one row with a NULL category for each
// host whose eight slots are all empty: such a host alone is "without a
// category". A host that leaves some slots empty does not count there too.
#define HV_ALL_HOST_CATEGORIES                                                                               \
    "(SELECT id AS host, category1 AS category FROM monitor_host WHERE category1 IS NOT NULL "               \
    "UNION SELECT id AS host, category2 AS category FROM monitor_host WHERE category2 IS NOT NULL "          \
    "UNION SELECT id AS host, category3 AS category FROM monitor_host WHERE category3 IS NOT NULL "          \
    "UNION SELECT id AS host, category4 AS category FROM monitor_host WHERE category4 IS NOT NULL "          \
    "UNION SELECT id AS host, category5 AS category FROM monitor_host WHERE category5 IS NOT NULL "          \
    "UNION SELECT id AS host, category6 AS category FROM monitor_host WHERE category6 IS NOT NULL "          \
    "UNION SELECT id AS host, category7 AS category FROM monitor_host WHERE category7 IS NOT NULL "          \
    "UNION SELECT id AS host, category8 AS category FROM monitor_host WHERE category8 IS NOT NULL "          \
    "UNION SELECT id AS host, NULL AS category FROM monitor_host WHERE category1 IS NULL AND category2 IS "  \
    "NULL AND category3 IS NULL AND category4 IS NULL AND category5 IS NULL AND category6 IS NULL AND "      \
    "category7 IS NULL AND category8 IS NULL) AS hostToCategory"

// The hosts that carry one category (its id fills the eight "%d") in any
// slot, each once.
#define HV_HOSTS_OF_CATEGORY                                                                                 \
    "(SELECT id AS host, category1 AS category FROM monitor_host WHERE category1 = %d "                      \
    "UNION SELECT id AS host, category2 AS category FROM monitor_host WHERE category2 = %d "                 \
    "UNION SELECT id AS host, category3 AS category FROM monitor_host WHERE category3 = %d "                 \
    "UNION SELECT id AS host, category4 AS category FROM monitor_host WHERE category4 = %d "                 \
    "UNION SELECT id AS host, category5 AS category FROM monitor_host WHERE category5 = %d "                 \
    "UNION SELECT id AS host, category6 AS category FROM monitor_host WHERE category6 = %d "                 \
    "UNION SELECT id AS host, category7 AS category FROM monitor_host WHERE category7 = %d "                 \
    "UNION SELECT id AS host, category8 AS category FROM monitor_host WHERE category8 = %d) AS "             \
    "hostToCategory"

} // namespace reporting
