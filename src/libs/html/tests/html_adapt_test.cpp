// The html_adapt test utility: exit statuses, identity, hiding.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#ifdef HV_HTML_ADAPT

namespace {

struct result {
    int status;
    std::string out;
};

// Runs the tool through the shell with its error output joined to its normal output, so messages
// can be compared as well. args goes into the command line as it is.
result run(const std::string& args)
{
    // -1 remains when the command cannot be started, and is also given when it does not exit
    // normally.
    result r{-1, {}};
    if (FILE* f = ::popen((std::string(HV_HTML_ADAPT) + " " + args + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            r.out.append(buffer, n);
        const int s = ::pclose(f);
        r.status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    }
    return r;
}

class html_adapt : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps runs at the same time out of each other's folder.
        dir = std::filesystem::temp_directory_path() / ("hv_html_adapt_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string write(const std::string& name, const std::string& content)
    {
        std::ofstream(dir / name, std::ios::binary) << content;
        return (dir / name).string();
    }
    std::filesystem::path dir;
};

TEST_F(html_adapt, unchanged_hidden_and_failed_pages)
{
    const std::string page = "<!DOCTYPE html>\r\n<P CLASS='ad x'>a</P><div id=top>b</div><!-- c -->&amp;";
    const auto file = write("page.html", page);

    auto r = run(file);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, page);

    // Only the tags that change are written anew: CLASS='ad x' comes back in lower case with
    // double quotes, while </P> and the CR LF stay as they were. Status 1 tells of a changed page.
    r = run("--hide-class ad --hide-id top " + file);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "charset: utf-8\n<!DOCTYPE html>\r\n<p class=\"ad x\" style=\"display:none;\">a</P>"
                     "<div id=\"top\" style=\"display:none;\">b</div><!-- c -->&amp;"
                     "<!-- hidden elements: 2 -->");

    // The length is given because a plain literal would end at the NUL: the six bytes are <p>a,
    // the NUL and b.
    r = run(write("nul.html", std::string("<p>a\0b", 6)));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "html_adapt: html::input - U+0000 is found embedded in the stream, parsing canceled\n");

    // Status 2 is for a page that is not parsed, 3 for a bad option or a file that cannot be read.
    EXPECT_EQ(run("--content-type text/plain " + file).status, 2);
    EXPECT_EQ(run("--no-such-option " + file).status, 3);
    EXPECT_EQ(run((dir / "missing.html").string()).status, 3);
    r = run(dir.string()); // a folder opens but cannot be read
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "html_adapt: cannot read " + dir.string() + "\n");
}

} // namespace

#endif
