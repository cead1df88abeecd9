/*
 * Pins how records travel to and from JSON through the table each one gives in JsonFields.
 * DecodeJson fills a record from a parsed document and PrettyJson gives indented text, while
 * Deserialize and Serialize work on files, here in a temporary folder. The decoding tests start
 * from a record with known values and mostly compare all of it afterwards, so a field changed by
 * mistake shows as well as one that was missed.
 */
#include "common/json.h"
#include "common/system_settings.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// Has a field table of its own, so it can be nested in Sample and an error can name the full path,
// as in rest_service.port.
struct Rest {
    std::int64_t Port = 0;
    std::int64_t SquidPort = 0;
    bool operator==(const Rest&) const = default;
    static constexpr auto JsonFields()
    {
        return std::make_tuple(common::Field("port", &Rest::Port),
                               common::Field("squid_port", &Rest::SquidPort));
    }
};

// Logging, Name and Small have defaults other than zero or empty, so a field that decoding wrongly
// clears is noticed.
struct Sample {
    Rest RestService;
    std::int64_t Logging = 1;
    std::string Name = "default";
    bool Active = false;
    std::uint16_t Small = 7;
    std::vector<std::string> Tags;
    std::map<std::string, int> Limits;
    bool operator==(const Sample&) const = default;
    // The order here is the order of the keys in the written JSON, which the PrettyJson test
    // compares as text.
    static constexpr auto JsonFields()
    {
        return std::make_tuple(common::Field("rest_service", &Sample::RestService),
                               common::Field("logging", &Sample::Logging),
                               common::Field("name", &Sample::Name), common::Field("active", &Sample::Active),
                               common::Field("small", &Sample::Small), common::Field("tags", &Sample::Tags),
                               common::Field("limits", &Sample::Limits));
    }
};

// Starts from the defaults and applies the change, so a case states only the fields its document
// must alter.
Sample with(auto change)
{
    Sample sample;
    change(sample);
    return sample;
}

struct DecodeCase {
    const char* name;
    const char* document;
    // Compared for failing documents too, since a bad field must not stop the others from being
    // filled.
    Sample expected;
    const char* error; // a part of the error text, or nullptr
};

TEST(JsonFieldMapping, DecodesByTheFieldTable)
{
    // An exact key beats one in another case, whatever their order; among keys that differ only in
    // case the first wins. A value that does not fit leaves its field at the default: 70000 is
    // past the 65535 that Small can hold, and a bad second element leaves Tags empty instead of
    // keeping the first.
    const DecodeCase cases[] = {
        {"empty object keeps every default", "{}", Sample{}, nullptr},
        {"exact keys",
         R"({"rest_service":{"port":18888,"squid_port":3128},"logging":0,"name":"n","active":true})",
         with([](Sample& s) {
             s.RestService = {18888, 3128};
             s.Logging = 0;
             s.Name = "n";
             s.Active = true;
         }),
         nullptr},
        {"key in another case", R"({"LOGGING":3,"Rest_Service":{"PORT":1}})", with([](Sample& s) {
             s.Logging = 3;
             s.RestService.Port = 1;
         }),
         nullptr},
        {"exact key wins over an earlier key in another case", R"({"Logging":2,"logging":5})",
         with([](Sample& s) { s.Logging = 5; }), nullptr},
        {"first of two keys in other cases", R"({"LOGGING":2,"Logging":4})",
         with([](Sample& s) { s.Logging = 2; }), nullptr},
        {"unknown keys are ignored", R"({"unknown":[1,{"x":2}],"logging":0})",
         with([](Sample& s) { s.Logging = 0; }), nullptr},
        {"null keeps the default", R"({"name":null,"rest_service":null})", Sample{}, nullptr},
        {"negative integer", R"({"logging":-1})", with([](Sample& s) { s.Logging = -1; }), nullptr},
        {"list and map", R"({"tags":["a","b"],"limits":{"b":2,"a":1}})", with([](Sample& s) {
             s.Tags = {"a", "b"};
             s.Limits = {{"a", 1}, {"b", 2}};
         }),
         nullptr},
        {"text for a number fills the other fields", R"({"logging":"2","name":"kept"})",
         with([](Sample& s) { s.Name = "kept"; }),
         "cannot decode JSON string into field 'logging' of type integer"},
        {"fraction for a whole number", R"({"logging":1.5})", Sample{}, "field 'logging'"},
        {"number too large for its field", R"({"small":70000})", Sample{}, "field 'small'"},
        {"negative for an unsigned field", R"({"small":-1})", Sample{}, "field 'small'"},
        {"number beyond 64 bits", R"({"rest_service":{"port":99999999999999999999}})", Sample{},
         "field 'rest_service.port'"},
        {"number for a boolean", R"({"active":1})", Sample{},
         "cannot decode JSON number into field 'active'"},
        {"object for a list", R"({"tags":{"a":1}})", Sample{}, "field 'tags' of type array"},
        {"wrong kind inside a list", R"({"tags":["a",2]})", Sample{}, "field 'tags[1]' of type string"},
        {"document that is not an object", "[1,2]", Sample{},
         "cannot decode JSON array into field '' of type object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto document = common::ParseJson(c.document);
        // ASSERT ends the whole test here, since there is no point in decoding a document that did
        // not parse.
        ASSERT_FALSE(document.error) << document.error.message();
        Sample sample;
        const auto error = common::DecodeJson(document.value, sample);
        if (c.error) {
            ASSERT_TRUE(error);
            EXPECT_NE(error.message().find(c.error), std::string::npos) << error.message();
        } else {
            EXPECT_FALSE(error) << error.message();
        }
        EXPECT_EQ(sample, c.expected);
    }
}

TEST(JsonFieldMapping, PrettyJsonFollowsTheFieldOrderAndSortsMapKeys)
{
    Sample sample;
    sample.Tags = {"x"};
    // zeta is given first, but std::map keeps its keys sorted, so alpha is written first, while
    // the record's own fields stay in table order.
    sample.Limits = {{"zeta", 2}, {"alpha", 1}};
    EXPECT_EQ(common::PrettyJson(sample), R"({
  "rest_service": {
    "port": 0,
    "squid_port": 0
  },
  "logging": 1,
  "name": "default",
  "active": false,
  "small": 7,
  "tags": [
    "x"
  ],
  "limits": {
    "alpha": 1,
    "zeta": 2
  }
})");
}

TEST(JsonFieldMapping, PrettyJsonOfTextThatIsNotUtf8IsEmptyWithAnErrorLine)
{
    Sample sample;
    // The byte 0xff never occurs in UTF-8, so this name cannot be encoded. The caller gets only an
    // empty text; the reason goes to standard output, hence the capture around the call.
    sample.Name = "bad \xff byte";
    testing::internal::CaptureStdout();
    EXPECT_EQ(common::PrettyJson(sample), "");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("error: ", 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
}

// The folder name holds the process id, so test processes running side by side do not share files,
// and each test starts with the folder empty.
class JsonFiles : public testing::Test {
protected:
    void SetUp() override
    {
        folder = std::filesystem::temp_directory_path() / ("common-json-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // Returns the path so that a case can create its file in place. The temporary stream is closed
    // before the return, so the text can be read back at once.
    std::string write(const std::string& name, const std::string& text)
    {
        const auto path = folder / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    static std::string read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    std::filesystem::path folder;
};

TEST_F(JsonFiles, DeserializeReportsReadAndParseErrorsAndLeavesTheRecord)
{
    // Name differs from the default, so the comparison tells a record left alone from one reset to
    // its defaults.
    const Sample untouched = with([](Sample& s) { s.Name = "caller's"; });
    // Cut-off and empty texts must fail as parse errors, while a missing file and a folder must
    // carry the system's own reason.
    struct {
        const char* name;
        std::string path;
        const char* error;
    } cases[] = {
        {"missing file", (folder / "missing.json").string(), "No such file or directory"},
        {"not JSON", write("broken.json", "{\"logging\": 2,"), "parse error"},
        {"empty file", write("empty.json", ""), "parse error"},
        {"a folder", folder.string(), "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sample sample = untouched;
        const auto error = common::Deserialize(c.path, sample);
        ASSERT_TRUE(error);
        EXPECT_NE(error.message().find(c.error), std::string::npos) << error.message();
        EXPECT_EQ(sample, untouched);
    }
    // The table above looks for a part of the text only; here the whole message is fixed: the
    // operation, the path as passed and the reason.
    Sample sample;
    const auto error = common::Deserialize(folder.string() + "/missing.json", sample);
    EXPECT_EQ(error.message(), "open " + folder.string() + "/missing.json: No such file or directory");
}

TEST_F(JsonFiles, DeserializeFillsFromAFile)
{
    // SquidLogDir comes first in the aggregate. The file holds only the other key, in another
    // case, so /a must stay while /b is replaced.
    common::SystemSettings settings{"/a", "/b"};
    ASSERT_FALSE(common::Deserialize(write("system.json", R"({"Sudo_Path":"/opt/sudo"})"), settings));
    EXPECT_EQ(settings.SquidLogDir, "/a");
    EXPECT_EQ(settings.SudoPath, "/opt/sudo");
}

TEST_F(JsonFiles, SerializeWritesCompactJsonOverALongerFileWithAnExactMode)
{
    // The old content is 201 bytes, longer than the new text, so a write that did not truncate
    // would leave a tail of x.
    const auto path = write("meta.json", std::string(200, 'x') + "\n");
    ASSERT_FALSE(common::Serialize(path, common::SystemSettings{"/var/log/squid", "/usr/bin/sudo"}));
    EXPECT_EQ(read(path), R"({"squid_log_dir":"/var/log/squid","sudo_path":"/usr/bin/sudo"})");

    // Umask 077 would cut 0644 down to 0600, so the new file shows that its mode does not depend
    // on the umask.
    const mode_t old_mask = ::umask(077);
    const auto fresh = (folder / "fresh.json").string();
    const auto error = common::Serialize(fresh, common::SystemSettings{});
    ::umask(old_mask);
    ASSERT_FALSE(error);
    struct stat info {};
    ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST_F(JsonFiles, SerializeReturnsAnEncodingErrorBeforeTouchingTheFile)
{
    const auto path = write("keep.json", "old");
    // 0xc3 opens a two-byte UTF-8 sequence whose second byte is absent. The record has to be
    // encoded before the file is truncated, or the old text would be lost with nothing to replace
    // it.
    const auto error = common::Serialize(path, common::SystemSettings{"\xc3", ""});
    ASSERT_TRUE(error);
    EXPECT_EQ(read(path), "old");
    // Missing parent folders are not made for the caller: the write fails with a message.
    EXPECT_FALSE(common::Serialize((folder / "no" / "such.json").string(), common::SystemSettings{})
                     .message()
                     .empty());
}

} // namespace
