/*
 * Makes a video lookup fail twice, on a cache file that does not exist and on a refused
 * connection, and checks the exact log lines that result. A sink held in memory collects them
 * through the process-wide logger.
 */
#include "kernel_daemon/zrlog.h"
#include "kernel_service/yt_logger.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

struct captured {
    zrlog::severity_level level;
    std::string message;
};

class capture_sink : public zrlog::isink {
public:
    void write(zrlog::severity_level level, const std::string& message) override
    {
        lines.push_back({level, message});
    }
    std::vector<captured> lines;
};

// A loopback port nobody listens on.
std::uint16_t closed_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 asks the kernel for a free one and getsockname reads it back. The socket is closed
    // without ever listening, so a connect is refused.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST(yt_logger, writes_one_error_line_per_failure_with_its_tag)
{
    zrlog::logger::clear_sinks();
    // At debug level an unexpected extra line would reach the sink too and break the count of 2.
    zrlog::record_factory::set_mininum_severity(zrlog::severity_level::debug);
    zrlog::record_factory::set_need_fileinfo(false);
    auto sink = std::make_shared<capture_sink>();
    zrlog::logger::add_sink(sink);

    const auto missing = (std::filesystem::temp_directory_path() / "hv-no-such-videos.json").string();
    const auto finder = yt::factory::create(closed_port(), missing, std::make_shared<yt::logger>());
    yt::video v;
    EXPECT_FALSE(finder->find("dQw4w9WgXcQ", v));
    // The sinks come off before the checks, because a failed ASSERT_EQ leaves the test at once.
    zrlog::logger::clear_sinks();

    ASSERT_EQ(sink->lines.size(), 2u);
    EXPECT_EQ(sink->lines[0].level, zrlog::severity_level::error);
    EXPECT_EQ(sink->lines[0].message, " durozed::cache: file::reader cannot open file '" + missing + "'");
    EXPECT_EQ(sink->lines[1].level, zrlog::severity_level::error);
    EXPECT_EQ(sink->lines[1].message, " durozed::ytapi3: connect: Connection refused");
}

} // namespace
