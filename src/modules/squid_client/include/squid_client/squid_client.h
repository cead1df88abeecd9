#pragma once

// Squid's cache-manager pages "info", "counters", "5min" and
// "active_requests", asked for over a plain TCP connection and turned into
// JSON objects.

#include "common/error.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace squid_client {

using Json = nlohmann::ordered_json;

struct Info {
    std::int64_t NumberOfClients = 0;
    double RequestHit5Min = 0;
    double RequestHit60Min = 0;
    double StorageSwapCapacity = 0;
    double StorageMemCapacity = 0;
    double CPUUsage = 0;
    std::int64_t MemoryAccounted = 0;
    std::int64_t AvailableNumberOfFileDescriptors = 0;
    std::int64_t UsedFileDescriptors = 0;
    std::int64_t HttpRequestsReceived = 0;
    double AvgHttpRequestsPerMinuteSinceStart = 0;
    double DnsLookup5Min = 0;
    double DnsLookup60Min = 0;
};

struct Counters {
    double SampleTime = 0;
    std::int64_t ClientRequests = 0;
    std::int64_t ClientHits = 0;
    std::int64_t ClientErrors = 0;
    std::int64_t ClientKbytesIn = 0;
    std::int64_t ClientKbytesOut = 0;
    std::int64_t ClientHitKbytesOut = 0;
    std::int64_t ServerRequests = 0;
    std::int64_t ServerErrors = 0;
    std::int64_t ServerKbytesIn = 0;
    std::int64_t ServerKbytesOut = 0;
    std::int64_t IcpQueriesRecv = 0;
};

struct FiveMinInfo {
    double PageFaults = 0;
    double ClientRequests = 0;
    double AllMedianSvcTime = 0;
    double DnsMedianSvcTime = 0;
    double CpuUsage = 0;
};

struct Connection {
    std::string Remote;
    std::string Uri;
    std::string LogType;
    std::string Username;
    std::int64_t OutputOffset = 0;
    std::int64_t OutputSize = 0;
    std::int64_t RequestSize = 0;
    std::int64_t Start = 0;
    std::int64_t SecondsAgo = 0;
};

Json ToJson(const Info& value);
Json ToJson(const Counters& value);
Json ToJson(const FiveMinInfo& value);
Json ToJson(const Connection& value);

// One page of the cache manager.
class Command {
public:
    virtual ~Command() = default;
    // The page's name in the cache-manager request.
    virtual std::string GetSquidOption() const = 0;
    // The page's value from the lines of the reply's body.
    virtual Json ParseBody(const std::vector<std::string>& lines) const = 0;
};

class InfoCommand final : public Command {
public:
    std::string GetSquidOption() const override { return "info"; }
    Json ParseBody(const std::vector<std::string>& lines) const override;
    static Info Read(const std::vector<std::string>& lines);
};

class CountersCommand final : public Command {
public:
    std::string GetSquidOption() const override { return "counters"; }
    Json ParseBody(const std::vector<std::string>& lines) const override;
    static Counters Read(const std::vector<std::string>& lines);
};

class FiveMinCommand final : public Command {
public:
    std::string GetSquidOption() const override { return "5min"; }
    Json ParseBody(const std::vector<std::string>& lines) const override;
    static FiveMinInfo Read(const std::vector<std::string>& lines);
};

class ActiveRequestCommand final : public Command {
public:
    std::string GetSquidOption() const override { return "active_requests"; }
    Json ParseBody(const std::vector<std::string>& lines) const override;
    static std::vector<Connection> Read(const std::vector<std::string>& lines);
    // The element that starts at `position`, which moves past it; false when
    // the block has no "uri " line or is the cache manager's own request.
    static bool ParseElement(const std::vector<std::string>& lines, std::size_t& position,
                             Connection& element);
};

// The pages by name, filled once.
const std::map<std::string, std::unique_ptr<Command>>& SupportedCommands();

// The page's value from the whole reply: [] when the reply has no end of
// headers. The status line is checked by ExecuteCommands, not here.
Json Parse(const Command& command, std::string_view reply);

// JSON text with numbers in their shortest form (no exponent from 1e-6 up to
// 1e21), keys in byte order, and null for a value that is not a finite number.
std::string Encode(const Json& value);

struct Limits {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds read{5000};
};

// Asks the cache manager at host:port for each page in turn and returns the
// JSON object of their values by page name. The connection, an unknown page
// name, an answer other than 200 and a read error are errors.
common::Result<std::string> ExecuteCommands(const std::string& host, std::int64_t port,
                                            const std::vector<std::string>& names, Limits limits = {});

} // namespace squid_client
