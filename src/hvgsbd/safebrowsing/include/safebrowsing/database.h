#pragma once

#include "common/error.h"
#include "common/json.h"

#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace safebrowsing {

// One threat list, by the API's numbers: threat type (1 MALWARE,
// 2 SOCIAL_ENGINEERING, 3 UNWANTED_SOFTWARE, ...), platform type (6
// ANY_PLATFORM, ...) and threat entry type (1 URL, ...).
struct ThreatDescriptor {
    int ThreatType = 0;
    int PlatformType = 0;
    int ThreatEntryType = 0;

    auto operator<=>(const ThreatDescriptor&) const = default;
};

// The API's names of the three numbers, and back (0 for an unknown name).
std::string ThreatTypeName(int value);
std::string PlatformTypeName(int value);
std::string ThreatEntryTypeName(int value);
int ThreatTypeValue(std::string_view name);
int PlatformTypeValue(std::string_view name);
int ThreatEntryTypeValue(std::string_view name);

std::string Sha256(std::string_view bytes);
std::string Base64Encode(std::string_view bytes);
common::Result<std::string> Base64Decode(std::string_view text);

// The local copy of the subscribed lists: per list the client state the
// service gave and the hash prefixes (4 to 32 bytes) in ascending byte order.
class Database {
public:
    struct List {
        std::string state;
        std::vector<std::string> prefixes;
    };

    // Applies one element of "listUpdateResponses": a full update replaces
    // the list, a partial one removes the given indices of the sorted list and
    // adds the new prefixes. The result must match the answer's SHA-256 of
    // the sorted prefixes; on a mismatch (or a malformed answer) the list is
    // emptied with no state, so the next update is a full one, and the error
    // says why.
    common::Error Apply(const common::Json& response);

    // The lists whose prefixes begin `full_hash`, with the matched prefix.
    struct Hit {
        ThreatDescriptor list;
        std::string prefix;
    };
    void Lookup(std::string_view full_hash, std::vector<Hit>& hits) const;

    const std::map<ThreatDescriptor, List>& Lists() const { return lists_; }
    // Keeps only the given lists (an unsubscribed list is dropped, a new one
    // starts empty).
    void Subscribe(const std::vector<ThreatDescriptor>& lists);

    // The file form: a magic text, the lists, and a SHA-256 of all before it.
    std::string Serialize() const;
    static common::Result<Database> Parse(std::string_view bytes);

private:
    common::Error apply(const common::Json& response);

    std::map<ThreatDescriptor, List> lists_;
};

} // namespace safebrowsing
