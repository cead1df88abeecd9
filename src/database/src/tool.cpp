/*
 * Parses the tool's flags and creates or purges the monitoring store. ParseCommandLine yields
 * either options or a message with an exit status. Run merges the options with monitor.json,
 * builds the connection source, opens the database and sends it the statements that the monitoring
 * schema supplies. Creation comes before purging, so both can be asked for on a new store. The
 * first failure is written to err and ends the run with status 1.
 */
#include "database/tool.h"

#include "common/files.h"
#include "common/json.h"
#include "monitoring/config.h"
#include "monitoring/persistent.h"
#include "monitoring/schema.h"
#include "sqldb/sqldb.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

namespace database {

namespace {

std::string usage(const std::string& program)
{
    return "Usage of " + program +
           ":\n"
           "  -db string\n\tthe store: sqlite (or sqlite3, as monitor.json says) or mysql\n"
           "  -create\n\tcreate the tables and indexes that are missing\n"
           "  -purge\n\tremove events older than the days monitor.json's persistent.purge keeps\n"
           "  -verbose\n\tprint every statement\n"
           "  -host string\n\tMySQL host (default: monitor.json)\n"
           "  -port int\n\tMySQL port (default: monitor.json)\n"
           "  -user string\n\tMySQL user (default: monitor.json)\n"
           "  -name string\n\tMySQL database (default: monitor.json)\n"
           "  -password-fd int\n\tread the MySQL password from this descriptor instead of monitor.json\n";
}

// Starts from a fresh Parsed, so options read before the mistake are dropped. Status 2 marks a
// wrong command line, apart from the 1 that Run returns for failures.
Parsed fail(const std::string& program, const std::string& why)
{
    Parsed parsed;
    parsed.exit = true;
    parsed.status = 2;
    parsed.message = why + "\n" + usage(program);
    return parsed;
}

// Accepts a whole decimal number from -1 to 67107840, which always fits an int; "12x", an empty
// text and an overflowing number are refused. On failure out is left untouched.
bool to_int(const std::string& text, int& out)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < -1 || value > 65535 * 1024L)
        return false;
    out = int(value);
    return true;
}

// The first line of what the descriptor gives.
bool read_password(int fd, std::string& password)
{
    password.clear();
    char buffer[256];
    while (true) {
        // Reads until end of file, not just to the first newline, so the call waits until the
        // writing side is closed.
        const auto got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            // A signal that interrupts the read is no failure; the read is tried again.
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            break;
        password.append(buffer, std::size_t(got));
    }
    // Cuts at the first CR or LF, so "secret\r\n" gives "secret" and later lines are ignored.
    if (const auto end = password.find_first_of("\r\n"); end != std::string::npos)
        password.erase(end);
    return true;
}

} // namespace

Parsed ParseCommandLine(const std::string& program, const std::vector<std::string>& args)
{
    Parsed parsed;
    auto& o = parsed.options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (arg == "--")
            break;
        // The first word that is no flag, a lone "-" included, ends the parsing.
        if (arg.size() < 2 || arg[0] != '-')
            break;
        arg.erase(0, arg[1] == '-' ? 2 : 1);
        std::string value;
        bool has_value = false;
        // Splits at the first "=" only, so a value may itself contain one.
        if (const auto eq = arg.find('='); eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.erase(eq);
            has_value = true;
        }
        if (arg == "h" || arg == "help") {
            parsed.exit = true;
            parsed.status = 0;
            parsed.message = usage(program);
            return parsed;
        }
        // A switch takes a value only in the "=" form. In "-create false" the switch is turned on,
        // and the word "false" then ends the parsing as the first word that is no flag.
        if (arg == "create" || arg == "purge" || arg == "verbose") {
            bool on = true;
            if (has_value) {
                if (value == "true" || value == "1")
                    on = true;
                else if (value == "false" || value == "0")
                    on = false;
                else
                    return fail(program, "invalid boolean value \"" + value + "\" for -" + arg);
            }
            (arg == "create" ? o.Create : arg == "purge" ? o.Purge : o.Verbose) = on;
            continue;
        }
        // Refused by name before the check for unknown flags, so the user learns where the
        // password is read from. The message names the flag but does not repeat the value.
        if (arg == "pass" || arg == "password")
            return fail(program, "-" + arg +
                                     ": a password is never taken on the command line (others can read it "
                                     "there); it is read from monitor.json or from -password-fd");
        if (arg != "db" && arg != "host" && arg != "port" && arg != "user" && arg != "name" &&
            arg != "password-fd")
            return fail(program, "flag provided but not defined: -" + arg);
        if (!has_value) {
            if (i + 1 >= args.size())
                return fail(program, "flag needs an argument: -" + arg);
            // The next word is taken as it stands, even when it starts with a dash, and the loop
            // then skips it.
            value = args[++i];
        }
        if (arg == "db") {
            o.Db = value;
        } else if (arg == "host") {
            o.Host = value;
        } else if (arg == "user") {
            o.User = value;
        } else if (arg == "name") {
            o.Name = value;
        } else if (arg == "port") {
            if (!to_int(value, o.Port))
                return fail(program, "invalid value \"" + value + "\" for flag -port");
        } else if (!to_int(value, o.PasswordFd)) {
            return fail(program, "invalid value \"" + value + "\" for flag -password-fd");
        }
    }
    // monitor.json names the SQLite store "sqlite3": take its spelling too.
    if (o.Db == "sqlite3")
        o.Db = "sqlite";
    // Db starts empty, so leaving out -db is reported here as well.
    if (o.Db != "sqlite" && o.Db != "mysql")
        return fail(program, "-db must be sqlite or mysql");
    return parsed;
}

int Run(const Options& options, const common::Folders& folders, std::ostream& out, std::ostream& err)
{
    const std::string config_path = folders.Etc + "/traffic/monitor.json";
    monitoring::Config config;
    // For a plain SQLite creation an unreadable file is passed over, and the run goes on.
    if (auto error = common::Deserialize(config_path, config)) {
        // The SQLite store needs nothing of the file but the purge age.
        if (options.Db == "mysql" || options.Purge) {
            err << "Cannot read " << config_path << ": " << error.message() << "\n";
            return 1;
        }
    }
    // A copy takes the command-line overrides; the purge age is read from config further down.
    auto persistent = config.Persistent;
    std::string driver;
    std::string source;
    if (options.Db == "sqlite") {
        driver = "sqlite3";
        persistent.Active = "sqlite3";
        // The folder has to exist before the store inside it is opened.
        if (auto made = common::MakeDirectoryIfNotExists(folders.Var, "db"); made.error) {
            err << "Cannot make the database folder: " << made.error.message() << "\n";
            return 1;
        }
    } else {
        driver = "mysql";
        persistent.Active = "mysql";
        auto& m = persistent.MySQL;
        // The warning concerns the password stored in the file, so it is checked before one from a
        // descriptor can replace it.
        if (!m.Password.empty()) {
            struct stat info {};
            if (::stat(config_path.c_str(), &info) == 0 && (info.st_mode & S_IROTH) != 0)
                err << "warning: " << config_path << " holds the database password and can be read by every "
                    << "account\n";
        }
        // Empty or 0 means the flag was not given, and the file's value stays.
        if (!options.Host.empty())
            m.Host = options.Host;
        if (options.Port != 0)
            m.Port = options.Port;
        if (!options.User.empty())
            m.User = options.User;
        if (!options.Name.empty())
            m.Name = options.Name;
        if (m.Protocol.empty())
            m.Protocol = "tcp";
        // A descriptor of 0 or more replaces the password from the file; the default of -1 skips
        // the read.
        if (options.PasswordFd >= 0 && !read_password(options.PasswordFd, m.Password)) {
            err << "Cannot read the password from descriptor " << options.PasswordFd << "\n";
            return 1;
        }
    }
    // The source is built only now, after every override is in place.
    source = monitoring::PersistentSource(folders.Var, persistent);
    // The source can hold the password, so it is masked before it is printed.
    if (options.Verbose)
        out << "Connecting to " << driver << " '" << sqldb::MaskSource(driver, source) << "'\n";
    auto db = sqldb::Open(driver, source);
    if (db.error) {
        err << "Cannot open the database: " << db.error.message() << "\n";
        return 1;
    }
    // Returns false after reporting the failure, so callers only have to stop. With -verbose the
    // statement is printed before it runs, which leaves a failing one as the last shown.
    auto run = [&](const std::string& sql) {
        if (options.Verbose)
            out << sql << ";\n";
        if (auto error = db.value->Exec(sql)) {
            err << "Statement failed: " << error.message() << "\n" << sql << "\n";
            return false;
        }
        return true;
    };
    const auto kind = db.value->Kind();
    if (options.Create) {
        for (const auto& sql : monitoring::SchemaStatements(kind))
            if (!run(sql))
                return 1;
        out << "Tables created\n";
    }
    if (options.Purge) {
        if (config.Persistent.Purge <= 0) {
            out << "Nothing to purge: persistent.purge keeps every day\n";
        } else {
            // Days are kept whole: today and the purge-1 days before it, in
            // the local zone the events' days are written in.
            const std::time_t now = std::time(nullptr);
            std::tm local{};
            ::localtime_r(&now, &local);
            // The local calendar date is turned into a plain day count, so subtracting days
            // crosses month and year ends correctly. With a purge of 3 on 1 March 2023, keep_from
            // is midnight of 27 February, and that day is still kept.
            const std::chrono::sys_days today{std::chrono::year(local.tm_year + 1900) / (local.tm_mon + 1) /
                                              local.tm_mday};
            const sqldb::Time keep_from(today - std::chrono::days(config.Persistent.Purge - 1));
            // The statements run as one transaction, so a failure halfway does not leave events
            // removed while their related rows stay.
            if (!run("BEGIN"))
                return 1;
            for (const auto& sql : monitoring::PurgeStatements(kind, keep_from))
                if (!run(sql)) {
                    // The statement's failure is what is reported; a failed
                    // rollback leaves the same nothing purged.
                    static_cast<void>(db.value->Rollback());
                    return 1;
                }
            if (!run("COMMIT"))
                return 1;
            // The first ten characters of the formatted time are the date.
            out << "Purged events before " << sqldb::FormatTime(keep_from).substr(0, 10) << "\n";
        }
    }
    if (!options.Create && !options.Purge)
        out << "Nothing to do: give -create and/or -purge\n";
    // A failing close also turns the exit status to 1, even when all statements went through.
    if (auto error = db.value->Close()) {
        err << "Cannot close the database: " << error.message() << "\n";
        return 1;
    }
    return 0;
}

} // namespace database
