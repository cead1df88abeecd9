/*
 * Keeps lists of hash prefixes, each under a descriptor of threat, platform and entry type, and
 * tells which of them a full hash begins with. Subscribe decides which lists exist, Apply merges
 * JSON updates into those, and Lookup searches them. Prefixes are held sorted and 4 to 32 bytes
 * long, because the checksum, the removal indices and the binary search in Lookup all count on it.
 * Serialize and Parse turn the lists into bytes and back, with a SHA-256 digest at the end that
 * must match before anything is read.
 */
#include "safebrowsing/database.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <set>

namespace safebrowsing {

namespace {

constexpr std::string_view magic = "HVSB4DB1";
constexpr std::size_t digest_size = 32;

// The place of a name is its number: "ANY_PLATFORM" stands at 6, so it is written to the file form
// as 6. Reordering or inserting names would change the meaning of saved files and of descriptors
// given as numbers, so new names belong at the end.
const char* const threat_types[] = {"THREAT_TYPE_UNSPECIFIED", "MALWARE", "SOCIAL_ENGINEERING",
                                    "UNWANTED_SOFTWARE", "POTENTIALLY_HARMFUL_APPLICATION"};
const char* const platform_types[] = {"PLATFORM_TYPE_UNSPECIFIED",
                                      "WINDOWS",
                                      "LINUX",
                                      "ANDROID",
                                      "OSX",
                                      "IOS",
                                      "ANY_PLATFORM",
                                      "ALL_PLATFORMS",
                                      "CHROME"};
const char* const entry_types[] = {"THREAT_ENTRY_TYPE_UNSPECIFIED", "URL", "EXECUTABLE", "IP_RANGE"};

// A number outside the table, negative ones included, gets the name at index 0, so callers can
// print whatever a descriptor holds.
template <std::size_t N>
std::string name_of(const char* const (&names)[N], int value)
{
    return value >= 0 && static_cast<std::size_t>(value) < N ? names[value] : names[0];
}

// An unknown name gives 0, the same as the unspecified entry. An update with an unknown threat
// type therefore fails later, when its descriptor is not among the subscribed lists.
template <std::size_t N>
int value_of(const char* const (&names)[N], std::string_view name)
{
    for (std::size_t i = 0; i < N; ++i)
        if (name == names[i])
            return static_cast<int>(i);
    return 0;
}

std::string describe(const ThreatDescriptor& list)
{
    return ThreatTypeName(list.ThreatType) + "/" + PlatformTypeName(list.PlatformType) + "/" +
           ThreatEntryTypeName(list.ThreatEntryType);
}

// Writes the low byte first whatever the byte order of the machine: 258 becomes 02 01 00 00.
// Reader::number is the inverse, and the two must change together.
void put32(std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xff);
}

void put64(std::string& out, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// Reads little-endian numbers and byte runs; any read past the end fails.
struct Reader {
    std::string_view data;
    // Must never pass data.size(), since both reads subtract it from the size without a sign.
    // Parse meets this at the start by checking the length before it skips the magic.
    std::size_t at = 0;
    // Stays false after the first failed read, so a caller may do several reads in a row and check
    // once.
    bool ok = true;

    std::uint64_t number(int bytes)
    {
        if (data.size() - at < static_cast<std::size_t>(bytes)) {
            ok = false;
            return 0;
        }
        std::uint64_t value = 0;
        // The step through unsigned char keeps a byte of 0x80 or more from being sign-extended
        // over the higher bytes.
        for (int i = 0; i < bytes; ++i)
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[at + i])) << (8 * i);
        at += bytes;
        return value;
    }
    // The result is a view into data, so it has to be copied if it is to outlive the buffer.
    std::string_view bytes(std::uint64_t count)
    {
        if (data.size() - at < count) {
            ok = false;
            return {};
        }
        const auto out = data.substr(at, count);
        at += count;
        return out;
    }
};

} // namespace

std::string ThreatTypeName(int value)
{
    return name_of(threat_types, value);
}
std::string PlatformTypeName(int value)
{
    return name_of(platform_types, value);
}
std::string ThreatEntryTypeName(int value)
{
    return name_of(entry_types, value);
}
int ThreatTypeValue(std::string_view name)
{
    return value_of(threat_types, name);
}
int PlatformTypeValue(std::string_view name)
{
    return value_of(platform_types, name);
}
int ThreatEntryTypeValue(std::string_view name)
{
    return value_of(entry_types, name);
}

// Gives the 32 raw bytes of the digest, not hex text.
std::string Sha256(std::string_view bytes)
{
    std::string digest(digest_size, '\0');
    ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
             reinterpret_cast<unsigned char*>(digest.data()));
    return digest;
}

std::string Base64Encode(std::string_view bytes)
{
    // Three bytes become four characters, rounded up, and EVP_EncodeBlock also writes a closing
    // NUL, hence the one extra byte. For 4 bytes the buffer is 9 long and the call returns 8, to
    // which the text is then cut.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                    reinterpret_cast<const unsigned char*>(bytes.data()),
                                    static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

common::Result<std::string> Base64Decode(std::string_view text)
{
    const common::Error bad("safebrowsing: malformed base64 text");
    if (text.size() % 4 != 0)
        return {{}, bad};
    std::string out(3 * (text.size() / 4) + 1, '\0');
    const int n =
        ::EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return {{}, bad};
    std::size_t size = static_cast<std::size_t>(n);
    // The block decoder counts the padding as zero bytes.
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        --size;
    out.resize(size);
    return out;
}

// Turns JSON type errors thrown inside apply into an ordinary error. The stored list is then left
// as it was, because apply builds its result in a separate List and stores it last.
common::Error Database::Apply(const common::Json& response)
{
    try {
        return apply(response);
    } catch (const common::Json::exception& fault) {
        // A member of the wrong kind: nothing of this answer can be trusted.
        return common::Error(std::string("safebrowsing: malformed list update: ") + fault.what());
    }
}

common::Error Database::apply(const common::Json& response)
{
    if (!response.is_object())
        return common::Error("safebrowsing: malformed list update");
    // A missing member and one that is not a string both read as empty text here, without a throw.
    const auto text = [&](const char* key) {
        const auto found = response.find(key);
        return found != response.end() && found->is_string() ? found->get<std::string>() : std::string{};
    };
    const ThreatDescriptor list{ThreatTypeValue(text("threatType")), PlatformTypeValue(text("platformType")),
                                ThreatEntryTypeValue(text("threatEntryType"))};
    // Only subscribed lists can be updated; an answer for another one is refused before anything
    // changes.
    const auto current = lists_.find(list);
    if (current == lists_.end())
        return common::Error("safebrowsing: update of a list not asked for: " + describe(list));

    // Prefixes and state are dropped together, since the state describes exactly the prefixes
    // held. Keeping one without the other would make later partial updates apply to the wrong
    // base.
    auto fail = [&](const std::string& why) {
        // Start again from nothing: the next update of this list is a full one.
        current->second = List{};
        return common::Error("safebrowsing: list " + describe(list) + ": " + why);
    };

    List updated;
    const auto type = text("responseType");
    if (type == "PARTIAL_UPDATE") {
        // Works on a copy, so the stored list stays whole until all checks have passed. A full
        // update starts from an empty List instead.
        updated.prefixes = current->second.prefixes;
        if (const auto removals = response.find("removals"); removals != response.end()) {
            // Indices are gathered first and applied in one pass, because erasing at once would
            // shift the later ones. From aaaa, bbbb, dddd the indices 0 and 2 leave bbbb. The set
            // counts a repeated index once, which also keeps the subtraction in reserve from going
            // below zero.
            std::set<std::uint64_t> drop;
            for (const auto& removal : *removals) {
                if (removal.value("compressionType", "RAW") != "RAW")
                    return fail("compressed removals are not supported");
                const auto& indices = removal.at("rawIndices").at("indices");
                for (const auto& index : indices) {
                    if (!index.is_number_unsigned() && !index.is_number_integer())
                        return fail("malformed removal index");
                    // Read as signed so that a negative index is seen as such and refused.
                    const auto value = index.get<std::int64_t>();
                    if (value < 0 || static_cast<std::uint64_t>(value) >= updated.prefixes.size())
                        return fail("removal index " + std::to_string(value) + " out of range");
                    drop.insert(static_cast<std::uint64_t>(value));
                }
            }
            std::vector<std::string> kept;
            kept.reserve(updated.prefixes.size() - drop.size());
            for (std::size_t i = 0; i < updated.prefixes.size(); ++i)
                if (drop.count(i) == 0)
                    kept.push_back(std::move(updated.prefixes[i]));
            updated.prefixes = std::move(kept);
        }
    } else if (type != "FULL_UPDATE") {
        return fail("unknown response type \"" + type + "\"");
    }
    // Additions come after removals, because the indices refer to the sorted list as it was before
    // anything was added.
    if (const auto additions = response.find("additions"); additions != response.end()) {
        for (const auto& addition : *additions) {
            if (addition.value("compressionType", "RAW") != "RAW")
                return fail("compressed additions are not supported");
            const auto& raw = addition.at("rawHashes");
            const auto size = raw.value("prefixSize", 0);
            auto bytes = Base64Decode(raw.value("rawHashes", ""));
            // The lower bound is tested before the remainder, so a missing prefixSize, read as 0,
            // never becomes a divisor. The remainder test refuses bytes that do not split evenly:
            // 10 bytes with size 4 would leave 2 over.
            if (bytes.error || size < 4 || size > 32 ||
                bytes.value.size() % static_cast<std::size_t>(size) != 0)
                return fail("malformed additions");
            for (std::size_t at = 0; at < bytes.value.size(); at += static_cast<std::size_t>(size))
                updated.prefixes.push_back(bytes.value.substr(at, static_cast<std::size_t>(size)));
        }
    }
    // The checksum covers the prefixes joined in sorted order, so sorting has to come first.
    // Lookup needs the same order.
    std::sort(updated.prefixes.begin(), updated.prefixes.end());
    std::string joined;
    for (const auto& prefix : updated.prefixes)
        joined += prefix;
    auto expected = Base64Decode(response.contains("checksum") && response["checksum"].is_object()
                                     ? response["checksum"].value("sha256", "")
                                     : std::string{});
    if (expected.error || Sha256(joined) != expected.value)
        return fail("checksum mismatch, a full update follows");
    auto state = Base64Decode(text("newClientState"));
    if (state.error)
        return fail("malformed client state");
    updated.state = std::move(state.value);
    // The one place where a good update reaches the stored lists, after checksum and state have
    // both been accepted.
    current->second = std::move(updated);
    return {};
}

// Appends to hits without clearing them, and may add several hits per list when prefixes of
// different lengths match.
void Database::Lookup(std::string_view full_hash, std::vector<Hit>& hits) const
{
    for (const auto& [list, data] : lists_) {
        // Every prefix of the hash sorts at or before it; walk back while the
        // entries still share the shortest prefix length.
        auto at = std::upper_bound(data.prefixes.begin(), data.prefixes.end(), full_hash,
                                   [](std::string_view hash, const std::string& p) { return hash < p; });
        while (at != data.prefixes.begin()) {
            --at;
            // Entries sharing the first four bytes lie side by side, so the first one that differs
            // ends the search. With abcdA, abcdB and abcdZ, a hash starting abcdB0 begins the walk
            // at abcdB, which matches, then passes abcdA, which does not.
            if (at->compare(0, 4, full_hash.substr(0, 4)) != 0)
                break;
            if (full_hash.substr(0, at->size()) == *at)
                hits.push_back({list, *at});
        }
    }
}

// Replaces the set of lists: one that is not named is dropped with its prefixes, and a newly named
// one starts empty.
void Database::Subscribe(const std::vector<ThreatDescriptor>& lists)
{
    std::map<ThreatDescriptor, List> kept;
    for (const auto& list : lists) {
        const auto found = lists_.find(list);
        kept[list] = found == lists_.end() ? List{} : std::move(found->second);
    }
    lists_ = std::move(kept);
}

// Layout: magic, number of lists, then per list three type numbers, the state with its length, and
// the prefixes with theirs; last the digest of all bytes before it.
std::string Database::Serialize() const
{
    std::string out(magic);
    put32(out, static_cast<std::uint32_t>(lists_.size()));
    for (const auto& [list, data] : lists_) {
        put32(out, static_cast<std::uint32_t>(list.ThreatType));
        put32(out, static_cast<std::uint32_t>(list.PlatformType));
        put32(out, static_cast<std::uint32_t>(list.ThreatEntryType));
        put32(out, static_cast<std::uint32_t>(data.state.size()));
        out += data.state;
        put64(out, data.prefixes.size());
        for (const auto& prefix : data.prefixes) {
            // One byte is enough for the length, as no prefix is longer than 32 bytes.
            out += static_cast<char>(prefix.size());
            out += prefix;
        }
    }
    out += Sha256(out);
    return out;
}

common::Result<Database> Database::Parse(std::string_view bytes)
{
    const common::Error bad("safebrowsing: the database file is damaged");
    // The length test makes the subtraction below valid and leaves at least the magic in the body.
    if (bytes.size() < magic.size() + digest_size || bytes.substr(0, magic.size()) != magic)
        return {{}, bad};
    const auto body = bytes.substr(0, bytes.size() - digest_size);
    if (Sha256(body) != bytes.substr(body.size()))
        return {{}, bad};
    Reader in{body, magic.size()};
    Database database;
    const auto count = in.number(4);
    // Testing in.ok on each round stops a count larger than the data at the first failed read.
    for (std::uint64_t i = 0; in.ok && i < count; ++i) {
        ThreatDescriptor list;
        list.ThreatType = static_cast<int>(in.number(4));
        list.PlatformType = static_cast<int>(in.number(4));
        list.ThreatEntryType = static_cast<int>(in.number(4));
        List data;
        data.state = std::string(in.bytes(in.number(4)));
        const auto prefixes = in.number(8);
        for (std::uint64_t p = 0; in.ok && p < prefixes; ++p) {
            const auto size = in.number(1);
            // A failed read gives 0 and is refused here as well.
            if (size < 4 || size > 32)
                return {{}, bad};
            data.prefixes.emplace_back(in.bytes(size));
        }
        // Lookup does a binary search, which would miss entries in an unsorted list.
        if (!std::is_sorted(data.prefixes.begin(), data.prefixes.end()))
            return {{}, bad};
        database.lists_[list] = std::move(data);
    }
    // Bytes left over after the last list count as damage, just like bytes that ran out.
    if (!in.ok || in.at != body.size())
        return {{}, bad};
    return database;
}

} // namespace safebrowsing
