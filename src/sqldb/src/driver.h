/*
 * Declares what the two database drivers offer inside the library: a function to open each kind of
 * connection, and the split form of a MySQL source text.
 */
#pragma once

#include "sqldb/sqldb.h"

#include <memory>
#include <optional>
#include <string>

namespace sqldb::detail {

common::Result<std::unique_ptr<Connection>> OpenSqlite(const std::string& source);
common::Result<std::unique_ptr<Connection>> OpenMysql(const std::string& source, const Options& options);

struct MysqlSource {
    std::string user;
    std::string password;
    std::string protocol;
    std::string address;
    std::string name;
    std::string params;
    // For "u:p@tcp(h:1)/db" this is 3.
    std::size_t at = 0; // position of the "@" that ends the password
};
// Splits user:password@protocol(address)/name[?params].
std::optional<MysqlSource> ParseMysqlSource(const std::string& source);

} // namespace sqldb::detail
