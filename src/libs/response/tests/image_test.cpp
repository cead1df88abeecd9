/*
 * Runs the picture check br::image on small made-up responses, with a fake matcher as the
 * classifier, and compares verdicts, record fields and what is left on disk. The fixture owns the
 * rule and the services, and run() builds a new check from them, so a test sets the rule and the
 * matcher's answer before it calls. The matcher notes the path, mode and bytes of the file it is
 * given, which is how a test can examine a temporary file that is gone once the check returns.
 */
#include "response/image.h"
#include "response_fixture.h"

#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>

namespace {

using namespace response_test;

struct image_case : ::testing::Test {
    temp_dir dir;
    br::services_ex services;
    std::shared_ptr<fake_image_matcher> matcher = std::make_shared<fake_image_matcher>();
    br::rule_adult rule;

    image_case()
    {
        services.responder = make_responder(dir);
        services.image_matcher = matcher;
        rule.enable_image_filtering = true;
        rule.image_temp_folder = (dir.path() / "temp").string();
        fs::create_directories(rule.image_temp_folder);
    }

    // The record is passed by value, so what the check writes into it is lost here;
    // blocked_picture calls process_response itself to read it. The body is a plain C string and
    // ends at its first NUL.
    br::response_result run(const std::string& type, const char* body, bool partial = false,
                            br::object_info record = {})
    {
        const br::image check(rule, services);
        return check.process_response(partial, get("img.test", "/a.jpg"),
                                      make_response(200, {{"Content-Type", type}}, body), record);
    }

    bool temp_folder_empty() const { return fs::is_empty(rule.image_temp_folder); }
};

TEST_F(image_case, which_responses_are_classified)
{
    matcher->answer = true;
    const struct {
        const char* name;
        const char* type;
        const char* body;
        bool partial;
        std::int32_t verdict;
        int classified;
    } rows[] = {
        {"png", "image/png", "\x89PNG", false, 2, 0},
        {"gif", "image/gif", "GIF89a", false, 2, 0},
        {"jpeg in capitals", "IMAGE/JPEG", "\xff\xd8\xff", false, 1, 1},
        {"partial jpeg", "image/jpeg", "\xff\xd8\xff", true, 3, 0},
        {"empty jpeg", "image/jpeg", "", false, 2, 0},
    };
    for (const auto& row : rows) {
        matcher->calls = 0;
        EXPECT_EQ(br::number(run(row.type, row.body, row.partial).verdict), row.verdict) << row.name;
        EXPECT_EQ(matcher->calls, row.classified) << row.name;
    }
    br::object_info no_adult;
    no_adult.scan_flags = 62;
    EXPECT_EQ(br::number(run("image/jpeg", "\xff\xd8", false, no_adult).verdict), 2);
    // The partial jpeg above gave 3; with filtering off a partial jpeg gives 2, so the switch
    // outranks the partial state.
    rule.enable_image_filtering = false;
    EXPECT_EQ(br::number(run("image/jpeg", "\xff\xd8", true).verdict), 2);
}

TEST_F(image_case, blocked_picture)
{
    matcher->answer = true;
    const br::image check(rule, services);
    br::object_info record;
    record.categories = 0x800000;
    const auto result =
        check.process_response(false, get("img.test", "/a.jpg"),
                               make_response(200, {{"Content-Type", "image/jpeg"}}, "JPEGBYTES"), record);
    ASSERT_EQ(br::number(result.verdict), 1);
    EXPECT_EQ(result.response->status_code, 403u); // the block page, not the replacement image
    EXPECT_EQ(record.scan_info.module, br::module_type::adult_image);
    EXPECT_EQ(record.scan_info.result_text, "adult_jpg");
    EXPECT_NE(page_text(result).find("adult_image|http://img.test/a.jpg|"), std::string::npos);
    EXPECT_TRUE(temp_folder_empty());
}

TEST_F(image_case, temporary_file_is_private_and_removed)
{
    for (const bool adult : {false, true}) {
        matcher->answer = adult;
        run("image/jpeg", "JPEG\0BYTES");
        EXPECT_EQ(matcher->bytes, "JPEG");
        EXPECT_TRUE(S_ISREG(matcher->mode));
        EXPECT_EQ(matcher->mode & 0777, 0600u);
        const auto name = fs::path(matcher->path).filename().string();
        EXPECT_EQ(fs::path(matcher->path).parent_path(), fs::path(rule.image_temp_folder));
        // 36 characters of UUID text plus ".jpg". The assert ends the test before a shorter name
        // is read at the fixed positions below: groups of 8 and 4 put the first hyphen at 8 and
        // the third group at 8+1+4+1 = 14.
        ASSERT_EQ(name.size(), 36u + 4u) << name;
        EXPECT_EQ(name.substr(36), ".jpg");
        EXPECT_EQ(name[8], '-');
        EXPECT_EQ(name[14], '4'); // a version-4 UUID
        EXPECT_TRUE(temp_folder_empty());
    }
}

TEST_F(image_case, a_name_planted_in_the_temp_folder_is_never_written_through)
{
    const auto outside = dir.path() / "outside.txt";
    const auto planted = fs::path(rule.image_temp_folder) / "fixed.jpg";
    struct row {
        const char* name;
        std::function<void()> plant;
    };
    const row rows[] = {
        {"a link to a file elsewhere", [&] { fs::create_symlink(outside, planted); }},
        {"a file already there", [&] { std::ofstream(planted) << "planted"; }},
    };
    for (const auto& r : rows) {
        std::ofstream(outside) << "kept";
        r.plant();
        matcher->answer = true;
        // The third argument supplies the file name, so the check is made to pick one that is
        // already taken.
        const br::image check(rule, services, [] { return std::string("fixed.jpg"); });
        br::object_info record;
        const auto result =
            check.process_response(false, get("img.test", "/a.jpg"),
                                   make_response(200, {{"Content-Type", "image/jpeg"}}, "JPEGBYTES"), record);
        EXPECT_EQ(br::number(result.verdict), 2) << r.name;
        EXPECT_EQ(matcher->calls, 0) << r.name;
        std::ifstream in(outside);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "kept") << r.name;
        // A link is not read here, since that would only show outside.txt again. A plain file must
        // still exist with its text: had it been removed, the stream would not open and left would
        // be empty.
        if (!fs::is_symlink(planted)) {
            std::ifstream again(planted);
            std::string left((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
            EXPECT_EQ(left, "planted") << r.name;
        }
        // Removes the link itself, not its target. Left in place, it would make the next row's
        // ofstream write "planted" into outside.txt.
        fs::remove(planted);
    }
}

TEST_F(image_case, missing_temp_folder_passes)
{
    rule.image_temp_folder = (dir.path() / "absent").string();
    matcher->answer = true;
    EXPECT_EQ(br::number(run("image/jpeg", "\xff\xd8").verdict), 2);
    EXPECT_EQ(matcher->calls, 0);
}

} // namespace
