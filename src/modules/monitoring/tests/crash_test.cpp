// The monitoring module killed with SIGKILL in the middle of storing, again
// and again, on SQLite and on MariaDB: every event written is stored exactly
// once in the end, and no kill ever leaves an event stored twice.
#include "hv_test/require_peer.h"
#include "mariadb_peer.h"
#include "monitoring/controller.h"
#include "monitoring/schema.h"
#include "test_support.h"

#include <csignal>
#include <gtest/gtest.h>
#include <random>
#include <sys/wait.h>

namespace {

using namespace monitoring_test;

struct Quiet final : common::LogOutput {
    void Write(std::string_view) override {}
};

class Crash : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        use_utc();
        fs::create_directories(monitor());
        fs::create_directories(dir.path() / "var" / "log");
        fs::create_directories(dir.path() / "var" / "db");
        std::string store = R"("active": "sqlite3")";
        if (GetParam() == "mysql") {
            std::string why;
            peer_ = sqldb_test::MariaDbPeer::Get(why);
            HV_REQUIRE_PEER(peer_ != nullptr, "MariaDB: " << why);
            ASSERT_TRUE(peer_->Admin("DROP DATABASE IF EXISTS monitor"));
            ASSERT_TRUE(peer_->Admin("CREATE DATABASE monitor"));
            source_ = peer_->Source();
            store = R"("active": "mysql", "mysql": {"name": "monitor", "user": "hv", "password": ")" +
                    peer_->Password() + R"(", "protocol": "tcp", "host": "127.0.0.1", "port": )" +
                    std::to_string(peer_->Port()) + "}";
        } else {
            source_ = dir.str() + "/var/db/monitor.sqlite";
        }
        write_file(dir.path() / "etc" / "traffic" / "monitor.json",
                   R"({"update_interval": 1, "persistent": {"enable": true, "store_categories": true, )" +
                       store + "}}");
        auto db = sqldb::Open(GetParam(), source_);
        ASSERT_FALSE(db.error);
        for (const auto& sql : monitoring::SchemaStatements(db.value->Kind()))
            ASSERT_FALSE(db.value->Exec(sql)) << sql;
        db_ = std::move(db.value);
        count_ = db_->Prepare("SELECT COUNT(*), COUNT(DISTINCT iid) FROM monitor_event").value;
    }

    fs::path monitor() const { return dir.path() / "var" / "monitor"; }

    // The monitoring module in a process of its own, as in the daemon.
    pid_t start()
    {
        const pid_t pid = ::fork();
        if (pid != 0)
            return pid;
        common::ConfigureLogging(std::make_shared<Quiet>(), {"monitoring"}, common::LogLevel::Critical);
        monitoring::ControllerOptions options;
        options.ScanPeriod = std::chrono::milliseconds(10);
        auto controller = monitoring::NewController("", dir.str() + "/etc", dir.str() + "/var", "linux",
                                                    std::move(options));
        if (controller.error || controller.value->Start())
            ::_exit(3);
        while (true)
            ::pause();
    }

    // Rows and distinct iids of monitor_event.
    std::pair<std::int64_t, std::int64_t> stored()
    {
        auto row = count_->Query({});
        std::pair<std::int64_t, std::int64_t> out{-1, -1};
        if (!row.error && row.value)
            out = {count_->Int(0).value, count_->Int(1).value};
        count_->Reset();
        return out;
    }

    // Event files as the filter daemon writes them: whole, then renamed.
    void write_events(std::size_t files, std::size_t per_file)
    {
        for (std::size_t f = 0; f < files; ++f) {
            write_file(monitor() / "monitor.now", event_file(events(per_file, 1 + written_)));
            fs::rename(monitor() / "monitor.now", monitor() / (std::to_string(written_) + ".monitor"));
            written_ += per_file;
        }
    }

    bool folder_empty() const
    {
        for (const auto& entry : fs::directory_iterator(monitor()))
            if (entry.is_regular_file())
                return false;
        return true;
    }

    sqldb_test::MariaDbPeer* peer_ = nullptr;
    TempDir dir;
    std::string source_;
    std::unique_ptr<sqldb::Connection> db_;
    std::unique_ptr<sqldb::Statement> count_;
    std::int64_t written_ = 0;
};

TEST_P(Crash, KilledMidBatchStoresEveryEventOnce)
{
    std::mt19937 random(20261218);
    int kills = 0;
    for (int round = 0; round < 21; ++round) {
        // Many small files: a batch commits a few dozen files at once, so a
        // kill right after a commit often finds most of them still there.
        write_events(60, 10);
        // A file read in pieces, each piece its own commit.
        if (round == 0)
            write_events(1, monitoring::piece_events + 200);
        const auto before = stored().first;
        const pid_t pid = start();
        ASSERT_GT(pid, 0);
        // Kill soon after the next commit this process makes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool moved = false;
        while (!(moved = stored().first > before) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 1000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(moved) << "round " << round << ": nothing stored";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the module ended by itself: " << status;
        ++kills;
        const auto [rows, distinct] = stored();
        ASSERT_EQ(rows, distinct) << "round " << round << ": an event stored twice";
        ASSERT_LE(rows, written_);
    }
    // One last run takes what is left.
    const pid_t pid = start();
    const bool drained =
        wait_for([&] { return folder_empty() && stored().first == written_; }, std::chrono::seconds(60));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(drained);
    EXPECT_GE(kills, 20);
    EXPECT_EQ(stored(), std::make_pair(written_, written_));
}

INSTANTIATE_TEST_SUITE_P(Backends, Crash, testing::Values("sqlite3", "mysql"));

} // namespace
