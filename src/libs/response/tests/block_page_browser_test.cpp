// Renders a block page made from the sample template in headless Chromium:
// the page must load, and a blocked URL that carries markup must come out as
// text. A screenshot is left in the build tree's artifacts folder.

#include "http/response.h"
#include "hv_test/require_peer.h"
#include "response/block_page/responder.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Returns the first of the two paths that this process may execute, or an empty string, which the
// test takes as a missing browser.
std::string find_chromium()
{
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (::access(path, X_OK) == 0) {
            return path;
        }
    }
    return {};
}

// Runs the command through the shell and returns what it wrote to standard output. A pipe that
// cannot be opened gives an empty string, and the exit status is not reported, so callers judge by
// the output or by the file produced.
std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    // Appending exactly n bytes keeps NULs in the output and leaves out what an earlier, longer
    // read left in the buffer.
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        out.append(buffer.data(), n);
    }
    ::pclose(pipe);
    return out;
}

// The flags keep the browser off the network and out of the user's profile.
std::string chromium_command(const std::string& chromium, const fs::path& profile, const std::string& action,
                             const fs::path& page)
{
    // The timeout ends a hanging browser after 90 seconds, since run would otherwise wait for its
    // output without end. Error output is dropped.
    return "timeout 90 " + chromium +
           " --headless --no-sandbox --disable-gpu --disable-background-networking"
           " --disable-component-update --disable-sync --disable-default-apps --no-first-run"
           " --no-default-browser-check --disable-extensions --user-data-dir=" +
           profile.string() + " --window-size=1024,900 " + action + " file://" + page.string() +
           " 2>/dev/null";
}

TEST(block_page_browser, blocked_url_with_markup_stays_text)
{
    const std::string chromium = find_chromium();
    HV_REQUIRE_PEER(!chromium.empty(), "the Debian package chromium");
    const fs::path sample = fs::path(HV_FIXTURES_DIR) / "etc_sample";
    br::response_options options;
    options.product_name = "Halvetra";
    options.product_version = "7.1.0.3141";
    options.blocked_page = (sample / "blocked_page.html").string();
    options.bypass_page = (sample / "bypass_partial.html").string();
    options.blocked_image = (sample / "blocked_image.gif").string();
    options.hide_result_info = false;
    auto responder = br::responder_factory::create_responder(L"staff", true, false, options);

    br::response_params params;
    params.incident_id = 42;
    params.user_name = "ann";
    params.user_ip = "10.0.0.7";
    params.info.module = br::module_type::categories;
    params.info.result_text = "ads.example";
    params.info.result_details = "gambling";
    params.categories = "gambling";
    // If this came out unescaped, the script would run and change the title, which the title check
    // below would notice.
    params.uri = "http://ads.example/?q=\"><script>document.title='injected'</script>";
    const auto response = responder->create_blocked_response(params);

    const fs::path artifacts = fs::path(HV_ARTIFACTS_DIR);
    fs::create_directories(artifacts);
    const fs::path page = artifacts / "block_page.html";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the browser opens it.
    std::ofstream(page, std::ios::binary) << *response->body;
    // The process id keeps test runs going on at the same time from sharing a profile.
    const fs::path profile = fs::temp_directory_path() / ("hv_chromium_" + std::to_string(::getpid()));

    const std::string dom = run(chromium_command(chromium, profile, "--dump-dom", page));
    // This has to be an assertion: with an empty dump the later check that no script tag is
    // present would pass for the wrong reason.
    ASSERT_NE(dom.find("<h1 id=\"result\">Blocked</h1>"), std::string::npos) << dom;
    // A browser writes the angle brackets of a text node as entities but leaves quotes alone, so
    // this form shows that the URL was parsed as text.
    EXPECT_NE(dom.find("<td id=\"uri\">http://ads.example/?q=\"&gt;&lt;script&gt;document.title='injected'"
                       "&lt;/script&gt;</td>"),
              std::string::npos)
        << dom;
    EXPECT_NE(dom.find("<title>Blocked by staff policy</title>"), std::string::npos) << dom;
    EXPECT_EQ(dom.find("<script>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("id=\"bypass_form\""), std::string::npos) << dom;

    const fs::path screenshot = artifacts / "block_page.png";
    // Removes the picture of an earlier run, which would otherwise satisfy the check below.
    fs::remove(screenshot);
    run(chromium_command(chromium, profile, "--screenshot=" + screenshot.string(), page));
    // The first test guards the second, because file_size throws for a missing file.
    EXPECT_TRUE(fs::is_regular_file(screenshot) && fs::file_size(screenshot) > 0);
    fs::remove_all(profile);
}

} // namespace
