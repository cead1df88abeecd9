/*
 * Builds engine sets from a sample installation on disk and checks which engines come up, what the
 * failures say and which private copies stay in var/temp. Each test works in its own root folder,
 * laid out before it and deleted after it. The folder counts measure lifetime: they fall when the
 * last holder of a set goes away and stay put when a reload fails. The results therefore depend on
 * scopes, resets and the order in which files are damaged.
 */
#include "config/storage_factory.h"
#include "hv_test/policy_doubles.h"
#include "hv_test/sample_root.h"
#include "kernel_service/assembly.h"
#include "kernel_service/folder_copies.h"
#include "kernel_service/module.h"
#include "kernel_service/service.h"
#include "ldap/library.h"
#include "localization/factory.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using hv_test::quiet_logger;

// The sample install root (configuration and definitions) in a private folder.
class sample_root : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id separates parallel runs and the test name separates tests within one run,
        // so no test counts or deletes another's folders.
        root = fs::temp_directory_path() / ("hv-assembly-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        hv_test::lay_out_sample_root(root);
    }
    void TearDown() override { fs::remove_all(root); }

    std::shared_ptr<cfg::storage> load() const
    {
        return cfg::storage_factory::get_config(cfg::install_paths::under(root.string()));
    }

    // Folders in var/temp whose names start with `prefix`.
    int copies(const std::string& prefix) const
    {
        int n = 0;
        // Only direct children of var/temp are visited. A search from position 0 can match at the
        // start alone, so custom_7 counts for custom_ while my_custom_7 does not, and a plain file
        // adds 0.
        for (const auto& e : fs::directory_iterator(root / "var" / "temp"))
            n += e.is_directory() && e.path().filename().string().rfind(prefix, 0) == 0;
        return n;
    }

    static std::string error_of(const std::function<void()>& fn)
    {
        // The text "no error" stands for a normal return. Anything not derived from std::exception
        // passes through and fails the test by itself.
        try {
            fn();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }

    fs::path root;
};

TEST_F(sample_root, the_sample_configuration_switches_every_engine_on)
{
    const auto config = load();
    auto service = hv::service_factory::get_instance(config->service_config);
    const hv::engines e = service->get_engines();
    service.reset(); // the record alone keeps the engines
    EXPECT_TRUE(e.url_scanner && e.tag_scanner);
    EXPECT_TRUE(e.content);
    EXPECT_TRUE(e.phrases);
    EXPECT_TRUE(e.image);
    EXPECT_TRUE(e.categories);
    EXPECT_TRUE(e.custom);
    EXPECT_TRUE(e.iwf && e.ctiru);
    EXPECT_TRUE(e.graylist);
    EXPECT_TRUE(e.yt_finder);
    // These folders outlive the service reset above because e still holds the engines; the build
    // below then adds a second categories_ folder beside this one.
    EXPECT_EQ(copies("categories_"), 1);
    EXPECT_EQ(copies("custom_"), 1);

    EXPECT_EQ(e.categories->analyze("casino.example").found, 1u);
    EXPECT_EQ(e.custom->analyze("www.play.test").result.category, "sample_games");

    const auto codecs = std::make_shared<localization::factory>((root / "bin" / "icudt51l.dat").wstring());
    const auto ldap = protocol::ldap::library_factory::init_openldap({0, ""});
    const auto set = hv::build_engine_set(*config, {codecs, ldap, std::make_shared<quiet_logger>()});
    EXPECT_TRUE(set.services.codecs && set.services.ldap_domain && set.services.video_finder);
    EXPECT_EQ(copies("categories_"), 2);
    ASSERT_EQ(set.policies.size(), config->policies.size());
    // These are OR-ed over the policies, since each such engine has to turn up in at least one of
    // them, whereas request_rules is demanded of every policy.
    bool safe_search = false, charsets = false, content_types = false, file_names = false, text = false;
    for (const auto& p : set.policies) {
        EXPECT_TRUE(p.request_rules);
        safe_search |= bool(p.safe_search);
        charsets |= bool(p.charsets);
        content_types |= bool(p.content_types);
        file_names |= bool(p.file_names);
        text |= bool(p.text_classifier);
    }
    EXPECT_TRUE(safe_search && charsets && content_types && file_names && text);

    // A policy's text model that cannot be read fails the whole build, naming the file.
    const auto model = root / "var" / "spool" / "adult" / "classifier" / "nudity_pornography.dat";
    fs::remove(model);
    const std::string error = error_of([&] {
        hv::build_engine_set(*config, {codecs, ldap, std::make_shared<quiet_logger>()});
    });
    EXPECT_NE(error.find(model.string()), std::string::npos) << error;
}

TEST_F(sample_root, a_build_yields_every_configured_engine_or_none)
{
    const auto config = load();
    // Only the temporary folder and the category database.
    hv::service_config few;
    few.temp_dir = config->service_config.temp_dir;
    few.categories_db = config->service_config.categories_db;
    {
        // The inner scope ends the life of this set, and with it the copied database, before the
        // count of 0 below.
        const auto e = hv::service_factory::get_instance(few)->get_engines();
        EXPECT_TRUE(e.url_scanner && e.tag_scanner && e.categories && e.graylist && e.yt_finder);
        EXPECT_FALSE(e.content || e.phrases || e.image || e.custom || e.iwf || e.ctiru);
    }
    EXPECT_EQ(copies("categories_"), 0);

    // One image model alone builds no image matcher and is no failure.
    few.image_classifier_file = config->service_config.image_classifier_file;
    EXPECT_FALSE(hv::service_factory::get_instance(few)->get_engines().image);

    few.temp_dir.clear();
    EXPECT_NE(error_of([&] { hv::service_factory::get_instance(few); }), "no error");

    // Two file-type databases: the first in order is used, the other never opened.
    hv::service_config two = config->service_config;
    // The set is walked in sorted order, not in order of insertion, so the zz_ prefix is what puts
    // this name behind the sample's database.
    two.content_dbs.insert((root / "var" / "spool" / "files" / "zz_absent.sqlite").string());
    EXPECT_TRUE(hv::service_factory::get_instance(two)->get_engines().content);

    // A broken definition file after the copies were made: nothing survives.
    const std::string iwf = *config->service_config.iwf_files.begin();
    // The temporary stream closes at the end of this statement, so the garbage is on disk before
    // the build reads it.
    std::ofstream(iwf, std::ios::trunc) << "garbage";
    const std::string error = error_of([&] { hv::service_factory::get_instance(config->service_config); });
    EXPECT_NE(error.find(iwf), std::string::npos) << error;
    EXPECT_EQ(copies("categories_"), 0);
    EXPECT_EQ(copies("custom_"), 0);

    // A missing category database: the copy's own message.
    fs::remove(config->service_config.categories_db);
    // The iwf file is still garbage here, so getting the copy's message also shows that the
    // category database is copied before that file is read.
    EXPECT_NE(error_of([&] {
                  hv::service_factory::get_instance(config->service_config);
              }).find("domains_wrapper - cannot file does not exist or is not accessible, "),
              std::string::npos);
    // Stricter than copies(): any leftover entry fails this, whatever its prefix or kind.
    EXPECT_TRUE(fs::is_empty(root / "var" / "temp"));
}

TEST_F(sample_root, the_module_keeps_one_engine_set_until_the_next_swap)
{
    const auto codecs = std::make_shared<localization::factory>((root / "bin" / "icudt51l.dat").wstring());
    const auto ldap = protocol::ldap::library_factory::init_openldap({0, ""});
    auto module = hv::module_factory::get_module(codecs, ldap, std::make_shared<quiet_logger>(),
                                                 hv::build_engines_only);
    for (int i = 0; i < 3; ++i) {
        module->reload(load());
        // Each reload copies the databases again, so a steady 1 over three rounds means the old
        // set is gone by the time reload returns.
        EXPECT_EQ(copies("categories_"), 1);
        EXPECT_EQ(copies("custom_"), 1);
        std::string member = "untouched";
        EXPECT_EQ(module->get_processor("u", "10.0.0.1", member), nullptr);
        EXPECT_EQ(member, "untouched");
    }
    // An ad-block list that is not text fails the reload with its name; the previous set stays.
    {
        // Copied into a string, because the storage from load() is a temporary that may end with
        // this statement.
        const std::string list = *load()->service_config.adblock_files.begin();
        std::string kept;
        {
            std::ifstream in(list, std::ios::binary);
            kept.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        std::string noise(4096, '\0');
        // The byte is bits 13 to 20 of the product, so the noise is the same on each run: i = 0
        // gives 0, and i = 1 gives 324027, cut to 187.
        for (std::size_t i = 0; i < noise.size(); ++i)
            noise[i] = static_cast<char>((i * 2654435761u) >> 13);
        std::ofstream(list, std::ios::binary | std::ios::trunc) << noise;
        const std::string error = error_of([&] { module->reload(load()); });
        EXPECT_NE(error.find(list), std::string::npos) << error;
        EXPECT_EQ(copies("adblock_"), 1);
        // The good list goes back so that the next reload gets past it and fails on the phrase
        // list instead.
        std::ofstream(list, std::ios::binary | std::ios::trunc) << kept;
    }
    // A broken phrase list fails the reload; the previous set stays.
    std::ofstream(root / "var" / "spool" / "adult" / "weighted.conf", std::ios::trunc) << "<unclosed\n";
    const std::string error = error_of([&] { module->reload(load()); });
    EXPECT_NE(error.find((root / "var" / "spool" / "adult" / "weighted.conf").string()), std::string::npos)
        << error;
    EXPECT_EQ(copies("categories_"), 1);
    EXPECT_EQ(copies("custom_"), 1);
    module.reset();
    EXPECT_TRUE(fs::is_empty(root / "var" / "temp"));
}

} // namespace
