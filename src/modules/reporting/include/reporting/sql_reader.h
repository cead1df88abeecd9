#pragma once

#include "common/error.h"
#include "monitoring/sql_realtime.h"
#include "monitoring/surfing_record.h"

#include <memory>
#include <string>
#include <vector>

namespace reporting {

// Reads the most recent events from the in-memory store for the REST API.
// The store is shared with its writer; every read holds the store's mutex.
class SqlReader {
public:
    explicit SqlReader(std::shared_ptr<monitoring::SqlRealtime> store) : store_(std::move(store)) {}

    // `where` is searched in the id, host, user name, address, policy, module
    // and verdict (a LIKE pattern of the caller's); `order_by` must be one of
    // the sortable columns, `direction` empty, ASC or DESC; `limit` a whole
    // number (negative: all rows).
    common::Result<std::vector<monitoring::SurfingRecord>> GetLastItems(const std::string& where,
                                                                        const std::string& order_by,
                                                                        const std::string& limit,
                                                                        const std::string& direction) const;

private:
    std::shared_ptr<monitoring::SqlRealtime> store_;
};

// Makes the reader once the store has answered; a closed store is the error
// "database is closed".
common::Result<std::shared_ptr<SqlReader>> NewSqlReader(std::shared_ptr<monitoring::SqlRealtime> store);

} // namespace reporting
