#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Safe-search rules: one sub-folder per search provider, each with the files
// "host", "query" and "suffix". A search request to a provider's host gets the
// provider's suffix appended to its URL.
namespace adult::safe_search {

struct element {
    std::string name;             // the provider folder's own name, as bytes
    std::filesystem::path folder; // the provider folder
    std::set<std::string> hosts;  // lower case
    std::set<std::string> queries;
    std::string suffix; // the smallest value of the suffix file
};

class iloader {
public:
    virtual ~iloader() = default;
    // Hands out each provider once, in order; false when none is left.
    virtual bool get_next(element& out) = 0;
};

class loader final : public iloader {
public:
    // Reads the whole folder; providers are ordered by folder name so the
    // result does not depend on the file system's listing order.
    explicit loader(const std::filesystem::path& folder);

    bool get_next(element& out) override;

    // One file of a provider, in the shared line format: CRs removed, "#"
    // starts a comment, blanks trimmed, empty lines dropped.
    static std::set<std::string> load(const std::filesystem::path& provider, const std::string& file_name);

private:
    std::deque<element> elements_;
};

class iengine {
public:
    virtual ~iengine() = default;
    // Appends the suffix of the first matching provider to `url` and returns
    // the provider's name; returns an empty text and leaves `url` alone
    // otherwise. Never throws; takes no lock.
    virtual std::string analyze(const std::string& host, std::string& url) const = 0;
};

class engine final : public iengine {
public:
    explicit engine(iloader& source);

    std::string analyze(const std::string& host, std::string& url) const override;

    static bool is_prefixed_with_schema(std::string_view text);

private:
    std::vector<element> elements_;
};

struct loader_factory {
    // Takes native paths; a wide text converts to a path as the file system library does.
    static std::shared_ptr<iloader> get_loader(const std::filesystem::path& folder);
};

struct factory {
    static std::shared_ptr<iengine> get_engine(const std::shared_ptr<iloader>& source);
};

} // namespace adult::safe_search
