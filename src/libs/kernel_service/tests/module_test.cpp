/*
 * Tests the module that holds the current policy selector and swaps it on reload. The fixture
 * supplies codecs, an LDAP library and a logger, and make adds a builder lambda that plays the
 * policy engine, so a test decides whether a reload succeeds, throws or yields nothing. Processor
 * names such as "set1" tell which build a selection came from. The cases cover missing inputs,
 * failed reloads, a module without a builder, and selection on several threads during reloads.
 */
#include "hv_test/policy_doubles.h"
#include "kernel_service/module.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace {

using hv_test::named_processor;

// Answers any user and address with the same processor and sets the member to "default", so a
// changed member shows that a selector was really asked.
class one_policy : public br::processors {
public:
    explicit one_policy(std::wstring name) : processor(std::make_shared<named_processor>(std::move(name))) {}
    std::shared_ptr<br::iprocessor> get_processor(const std::string&, const std::string&,
                                                  std::string& m) override
    {
        m = "default";
        return processor;
    }
    std::shared_ptr<br::iprocessor> processor;
};

using hv_test::quiet_logger;

// The module never looks inside the configuration; a non-null handle is enough.
std::shared_ptr<cfg::storage> some_config()
{
    // The aliasing constructor shares ownership of the int but points at it as a storage. The
    // handle is thus non-null and properly owned, yet it must never be dereferenced, as there is
    // no storage behind it.
    static auto anchor = std::make_shared<int>(0);
    return std::shared_ptr<cfg::storage>(anchor, reinterpret_cast<cfg::storage*>(anchor.get()));
}

class module_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id alone is enough here: tests in one process run one after another, and
        // TearDown removes the folder in between.
        dir = std::filesystem::temp_directory_path() / ("module_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "icudt51l.dat") << "x";
        codecs = std::make_shared<localization::factory>((dir / "icudt51l.dat").wstring());
        ldap = protocol::ldap::library_factory::init_openldap({0, ""});
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // The builder is moved into the module; an empty one, as from make({}), stands for running
    // without a policy engine.
    std::shared_ptr<hv::module> make(hv::selector_builder b)
    {
        return hv::module_factory::get_module(codecs, ldap, std::make_shared<quiet_logger>(), std::move(b));
    }

    std::filesystem::path dir;
    std::shared_ptr<localization::factory> codecs;
    std::shared_ptr<protocol::ldap::library> ldap;
};

TEST_F(module_fixture, factory_checks_its_inputs)
{
    auto logger = std::make_shared<quiet_logger>();
    // Fails when fn returns normally as well as when the text differs. Each call below nulls one
    // argument and keeps the others valid, so the message can be tied to that argument.
    auto expect = [](auto fn, const char* text) {
        try {
            fn();
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), text);
        }
    };
    expect([&] { hv::module_factory::get_module(nullptr, ldap, logger); },
           "br::module - invalid ICU parameter");
    expect([&] { hv::module_factory::get_module(codecs, nullptr, logger); },
           "br::module - invalid ldap parameter");
    expect([&] { hv::module_factory::get_module(codecs, ldap, nullptr); },
           "br::module - invalid logger parameter");
}

TEST_F(module_fixture, empty_until_reload_and_failed_reloads_keep_the_previous_selector)
{
    // Counts the builder's calls and picks their result: 1 gives "set1", 2 throws, 3 returns null,
    // 4 gives "set4".
    int builds = 0;
    auto m = make([&](const std::shared_ptr<cfg::storage>&,
                      const hv::build_inputs& in) -> std::shared_ptr<br::processors> {
        EXPECT_TRUE(in.codecs && in.ldap && in.logger);
        ++builds;
        if (builds == 2)
            throw std::runtime_error("engine folder missing");
        if (builds == 3)
            return nullptr;
        return std::make_shared<one_policy>(L"set" + std::to_wstring(builds));
    });
    std::string member = "untouched";
    // Nothing is loaded yet, so the result is null and the caller's member string must stay as it
    // was.
    EXPECT_EQ(m->get_processor("u", "1.2.3.4", member), nullptr);
    EXPECT_EQ(member, "untouched");

    m->reload(some_config());
    auto held = m->get_processor("u", "1.2.3.4", member);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->get_name(), L"set1");
    EXPECT_EQ(member, "default");

    // The second build: the builder's own exception has to come out of reload.
    EXPECT_THROW(m->reload(some_config()), std::runtime_error);
    try {
        m->reload(some_config());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "br::module - reload: construct processors failed");
    }
    try {
        // A null configuration is refused before the builder runs. The count stays at 3, which is
        // why the next successful reload yields "set4" and not "set5".
        m->reload(nullptr);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "br::module - invalid new config parameter");
    }
    EXPECT_EQ(m->get_processor("u", "", member)->get_name(), L"set1");

    m->reload(some_config());
    EXPECT_EQ(m->get_processor("u", "", member)->get_name(), L"set4");
    // A processor a transaction still holds outlives the swap of its selector.
    EXPECT_EQ(held->get_name(), L"set1");
}

TEST_F(module_fixture, without_a_policy_engine_reload_succeeds_and_everything_passes)
{
    // With no builder, reload must still accept the configuration, and selection goes on returning
    // null.
    auto m = make({});
    m->reload(some_config());
    std::string member;
    EXPECT_EQ(m->get_processor("u", "", member), nullptr);
}

TEST_F(module_fixture, selection_and_reloads_run_concurrently)
{
    std::atomic<int> n{0};
    auto m = make([&](const std::shared_ptr<cfg::storage>&, const hv::build_inputs&) {
        return std::make_shared<one_policy>(L"p" + std::to_wstring(++n));
    });
    m->reload(some_config());
    std::atomic<bool> done{false};
    std::vector<std::thread> workers;
    // Steers the reload loop below: at least 200 reloads, then more until 2000 selections were
    // served. The cap of 1000000 reloads ends the loop even if the workers have stopped.
    std::atomic<long> served{0};
    for (int i = 0; i < 4; ++i)
        workers.emplace_back([&] {
            while (!done) {
                std::string member;
                auto p = m->get_processor("u", "", member);
                // A failed ASSERT inside the lambda ends just this worker, not the test, so the
                // served count may stop growing.
                ASSERT_TRUE(p);
                EXPECT_EQ(p->get_name().substr(0, 1), L"p");
                ++served;
            }
        });
    // Reload until the workers have been served a good number of times, so
    // selection and swaps really interleave even on a loaded machine.
    for (int i = 0; i < 200 || (served < 2000 && i < 1000000); ++i)
        m->reload(some_config());
    // Must be set before the joins, as the workers loop until they see it.
    done = true;
    for (auto& t : workers)
        t.join();
    EXPECT_GT(served.load(), 0);
}

} // namespace
