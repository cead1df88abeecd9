/*
 * Builds one SurfingRecord by plain assignment, without Init, so a caller varies the iid, host,
 * date and timestamp and gets the same texts for the rest.
 */
#pragma once

#include "monitoring/surfing_record.h"

#include <string>

namespace monitoring_test {

// A record as the event sources build it, of the module "categories".
inline monitoring::SurfingRecord record(std::int64_t iid, const std::string& host = "www.example.com",
                                        const std::string& date = "2023-11-14",
                                        std::int64_t timestamp = 1699963200)
{
    // Nothing here is derived: Tld stays example.com whatever host is passed, and the default
    // timestamp 1699963200 is 2023-11-14 12:00:00 UTC. A caller who passes another date must pass
    // its noon timestamp too if the time fields have to agree.
    monitoring::SurfingRecord r;
    r.Server = "proxy1";
    r.Timestamp = timestamp;
    r.Date = date;
    r.Time = "12:00:00";
    r.Hour = 12;
    r.Iid = iid;
    r.Size = 100;
    r.Size_approx = 128;
    r.Message = "request";
    r.User_ip = "10.0.0.5";
    r.User_name = "alice@corp";
    r.Member = "staff";
    r.Policy = "default";
    r.Module = "categories";
    r.ModuleId = 0x400;
    r.Level = "high";
    r.Verdict = "allowed";
    r.Method = "GET";
    r.Scheme = "http";
    r.Host = host;
    r.Tld = "example.com";
    r.Path = "/a/b.html";
    r.Query = "x=1";
    r.Ref_scheme = "";
    r.Ref_host = "";
    r.Categories = {"news"};
    r.CategoryFlags = 1u << 5;
    return r;
}

} // namespace monitoring_test
