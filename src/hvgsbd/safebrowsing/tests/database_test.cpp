/*
 * Tests Database through its public calls, with hand-built update answers in place of a service. A
 * helper builds each answer along with the checksum of the list that should result, so an update
 * is accepted only if the merge gives just that list. The tests go through full and partial
 * updates, lookups, refused updates and the file form, and end with the Base64 helpers.
 */
#include "safebrowsing/database.h"

#include <gtest/gtest.h>

namespace safebrowsing {
namespace {

// MALWARE, ANY_PLATFORM and URL by number, the same list that update() names in text.
const ThreatDescriptor malware{1, 6, 1};

// The checksum is taken over result, which must list the prefixes expected after the update in
// sorted order; a wrong result is how a test provokes a mismatch. The entries of added may come in
// any order but must share one length, as the first one sets prefixSize.
common::Json update(const std::string& type, const std::vector<std::string>& added,
                    const std::vector<int>& removed, const std::vector<std::string>& result,
                    const std::string& state)
{
    std::string joined, raw;
    for (const auto& p : result)
        joined += p;
    for (const auto& p : added)
        raw += p;
    common::Json answer{{"threatType", "MALWARE"},
                        {"platformType", "ANY_PLATFORM"},
                        {"threatEntryType", "URL"},
                        {"responseType", type},
                        {"newClientState", Base64Encode(state)},
                        {"checksum", {{"sha256", Base64Encode(Sha256(joined))}}}};
    if (!added.empty())
        answer["additions"] = {
            {{"compressionType", "RAW"},
             {"rawHashes", {{"prefixSize", added[0].size()}, {"rawHashes", Base64Encode(raw)}}}}};
    if (!removed.empty())
        answer["removals"] = {{{"compressionType", "RAW"}, {"rawIndices", {{"indices", removed}}}}};
    return answer;
}

// Apply refuses lists that were not subscribed, so each test starts from here.
Database subscribed()
{
    Database db;
    db.Subscribe({malware});
    return db;
}

TEST(DatabaseTest, FullThenPartialUpdateWithRemovalsAndLookups)
{
    auto db = subscribed();
    // Sent unsorted on purpose: the checksum only fits if Apply sorts before it hashes.
    ASSERT_FALSE(
        db.Apply(update("FULL_UPDATE", {"dddd", "bbbb", "aaaa"}, {}, {"aaaa", "bbbb", "dddd"}, "s1")));
    EXPECT_EQ(db.Lists().at(malware).prefixes, (std::vector<std::string>{"aaaa", "bbbb", "dddd"}));
    // Indices name places in the sorted list before the additions.
    ASSERT_FALSE(db.Apply(update("PARTIAL_UPDATE", {"cccc"}, {0, 2}, {"bbbb", "cccc"}, "s2")));
    EXPECT_EQ(db.Lists().at(malware).prefixes, (std::vector<std::string>{"bbbb", "cccc"}));
    EXPECT_EQ(db.Lists().at(malware).state, "s2");

    std::vector<Database::Hit> hits;
    // Filled up to 32 bytes, the length of a real SHA-256 digest, of which only the first four
    // match the entry.
    db.Lookup(std::string("cccc") + std::string(28, 'x'), hits);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].prefix, "cccc");
    // Lookup appends, so the earlier hit would otherwise still be counted.
    hits.clear();
    // The prefix aaaa was at index 0 and has been removed, so its hash must no longer be found.
    db.Lookup(std::string("aaaa") + std::string(28, 'x'), hits);
    EXPECT_TRUE(hits.empty());
}

TEST(DatabaseTest, LongerPrefixesAndNeighboursAreTold)
{
    auto db = subscribed();
    // All three entries share their first four bytes, so the backward walk in Lookup has to
    // compare whole prefixes. A hash with abcdC lands between abcdB and abcdZ and matches neither,
    // while one with abcc sorts before them all.
    ASSERT_FALSE(
        db.Apply(update("FULL_UPDATE", {"abcdA", "abcdB", "abcdZ"}, {}, {"abcdA", "abcdB", "abcdZ"}, "s")));
    for (const auto& [hash, found] :
         std::vector<std::pair<std::string, bool>>{{"abcdB" + std::string(27, '0'), true},
                                                   {"abcdC" + std::string(27, '0'), false},
                                                   {"abcdA" + std::string(27, '0'), true},
                                                   {"abcc" + std::string(28, '0'), false}}) {
        std::vector<Database::Hit> hits;
        db.Lookup(hash, hits);
        EXPECT_EQ(!hits.empty(), found) << hash;
    }
}

TEST(DatabaseTest, ABadChecksumOrMalformedUpdateEmptiesTheListForAFullUpdate)
{
    const std::vector<std::pair<const char*, common::Json>> bad = {
        {"checksum", update("PARTIAL_UPDATE", {"eeee"}, {}, {"wrong"}, "s2")},
        {"index out of range", update("PARTIAL_UPDATE", {}, {7}, {"aaaa"}, "s2")},
        {"prefix size",
         [] {
             auto u = update("FULL_UPDATE", {"aaaa"}, {}, {"aaaa"}, "s2");
             // Sizes below 4 are refused, although the checksum itself would fit.
             u["additions"][0]["rawHashes"]["prefixSize"] = 3;
             return u;
         }()},
    };
    for (const auto& [what, answer] : bad) {
        // A new database for each case, filled first, so that an empty list afterwards can only
        // come from the refused update.
        auto db = subscribed();
        ASSERT_FALSE(db.Apply(update("FULL_UPDATE", {"aaaa", "bbbb"}, {}, {"aaaa", "bbbb"}, "s1")));
        EXPECT_TRUE(db.Apply(answer)) << what;
        EXPECT_TRUE(db.Lists().at(malware).prefixes.empty()) << what;
        EXPECT_TRUE(db.Lists().at(malware).state.empty()) << what;
    }
    auto db = subscribed();
    // Here rawHashes is text where an object is needed, so the JSON library throws, and Apply has
    // to return that as an error.
    EXPECT_TRUE(db.Apply(common::Json{{"threatType", "MALWARE"},
                                      {"platformType", "ANY_PLATFORM"},
                                      {"threatEntryType", "URL"},
                                      {"responseType", "FULL_UPDATE"},
                                      {"additions", {{{"rawHashes", "not an object"}}}}}));
    // A list that was not asked for changes nothing.
    EXPECT_TRUE(db.Apply(common::Json{{"threatType", "SOCIAL_ENGINEERING"},
                                      {"platformType", "ANY_PLATFORM"},
                                      {"threatEntryType", "URL"},
                                      {"responseType", "FULL_UPDATE"}}));
    EXPECT_EQ(db.Lists().size(), 1u);
}

TEST(DatabaseTest, FileFormRoundTripsAndDamageIsTold)
{
    auto db = subscribed();
    ASSERT_FALSE(db.Apply(update("FULL_UPDATE", {"aaaa", "bbbb"}, {}, {"aaaa", "bbbb"}, "state")));
    const auto bytes = db.Serialize();
    auto parsed = Database::Parse(bytes);
    ASSERT_FALSE(parsed.error);
    EXPECT_EQ(parsed.value.Lists().at(malware).prefixes, db.Lists().at(malware).prefixes);
    EXPECT_EQ(parsed.value.Lists().at(malware).state, "state");
    // Flips one bit in every seventh byte, which touches the magic, the body and the digest in
    // turn. A change in the magic fails the first comparison, one elsewhere the digest.
    for (std::size_t at = 0; at < bytes.size(); at += 7) {
        auto damaged = bytes;
        damaged[at] = static_cast<char>(damaged[at] ^ 1);
        EXPECT_TRUE(Database::Parse(damaged).error) << at;
    }
    // With one byte cut off, body and digest are split one place too early and no longer agree.
    EXPECT_TRUE(Database::Parse(bytes.substr(0, bytes.size() - 1)).error);
}

TEST(Base64Test, RoundTripsEveryLengthAndRefusesGarbage)
{
    std::string bytes;
    // Lengths 0 to 9 cover each remainder by three, thus no, one and two padding characters. Bytes
    // from 0xf0 up show that values with the high bit set survive.
    for (int n = 0; n < 10; ++n) {
        EXPECT_EQ(Base64Decode(Base64Encode(bytes)).value, bytes) << n;
        bytes += static_cast<char>(0xf0 + n);
    }
    // The first text fails on its length, which is no multiple of four; the second has a valid
    // length but a character outside the alphabet.
    EXPECT_TRUE(Base64Decode("abc").error);
    EXPECT_TRUE(Base64Decode("ab!=").error);
}

} // namespace
} // namespace safebrowsing
