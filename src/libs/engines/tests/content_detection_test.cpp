/*
 * Checks how a stream engine names a piece of data and scores the answer from byte patterns,
 * words, single characters and the file extension. The table-driven tests write a few rows to a
 * temporary database, build an engine on it and compare the identifier and score. A randomized
 * test holds the text analyzer against a plain recount of the same score. The fixture tests
 * compare the sample database with its readable table and try it on files of the running system,
 * and the last test shares engines between threads.
 */
#include "content_db_fixture.h"
#include "engines/content_analyzers.h"
#include "engines/content_engines.h"
#include "engines/content_loader.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <thread>

namespace {

using content_test::binary;
using content_test::text;
using vq::content::detection;

std::string error_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// Writes a new database and builds a new engine on each call, so no case sees another's rows.
// Exceptions from building the engine reach the caller.
detection detect(const std::vector<content_test::row>& rows, const std::string& file_name,
                 const std::string& data)
{
    return vq::content::factory::get_stream_engine(content_test::make_db(rows))->analyze(file_name, data);
}

// Fills up behind head, so padded("A", 250) + "BBBBB" puts the five B at offsets 250 to 254. A
// head longer than size would be cut.
std::string padded(std::string head, std::size_t size, char fill = '.')
{
    head.resize(size, fill);
    return head;
}

TEST(content_detection, pattern_stage)
{
    struct row_case {
        const char* what;
        std::vector<content_test::row> rows;
        std::string file_name;
        std::string data;
        detection expected;
    };
    // The second patterns end at 250 + 5 = 255 and 251 + 5 = 256, one on each side of the limit.
    // Beyond it, the byte at offset 0 is the one match of two, too little for a candidate.
    const auto late = binary("late", "", "0|41,250|4242424242");
    const auto beyond = binary("beyond", "", "0|41,251|4242424242");
    // The scores fit 75 times the share of matched patterns, truncated, plus 25 for a known
    // extension: 2 of 3 gives 50, 1 of 2 gives 37, and 37 + 25 gives 62. A result of 50 is still
    // reported, while 37 becomes the empty answer with score 0. In the "Mxxxftypisom" case the M
    // begins the exe pattern, so mp4 is not tried although its bytes are there. Data with zero
    // bytes is built with an explicit length, as a literal would end at the first one.
    const row_case rows[] = {
        {"empty data, even with a known extension", {binary("exe", "exe", "0|4D5A")}, "a.exe", "", {"", 0}},
        {"a pattern ending at the last byte is tested",
         {binary("pdf", "", "0|25504446")},
         "",
         "%PDF",
         {"pdf", 75}},
        {"a pattern reaching past the data is not", {binary("pdf", "", "0|25504446")}, "", "%PD", {"", 0}},
        {"offset plus length 255 is inside the head", {late}, "", padded("A", 250) + "BBBBB", {"late", 75}},
        {"offset plus length 256 is never tested", {beyond}, "", padded("A", 251) + "BBBBB", {"", 0}},
        {"an untested only pattern leaves the bonus alone",
         {binary("far", "far", "300|41")},
         "a.far",
         padded("x", 400, 'A'),
         {"", 0}},
        {"types at an offset are tried when the first byte starts nothing",
         {binary("exe", "", "0|4D5A"), binary("mp4", "", "4|66747970")},
         "",
         "xxxxftypisom",
         {"mp4", 75}},
        {"... and not when it starts an offset-0 pattern of any type",
         {binary("exe", "", "0|4D5A"), binary("mp4", "", "4|66747970")},
         "",
         "Mxxxftypisom",
         {"", 0}},
        {"a failed first pattern ends the element",
         {binary("gif", "gif", "0|47494638,5|61")},
         "x.gif",
         padded("GIFX9a", 20),
         {"", 0}},
        {"2 of 3 with the first gives 50",
         {binary("three", "", "0|41,1|42,2|43")},
         "",
         "ABX...",
         {"three", 50}},
        {"1 of 2 gives 37, no candidate", {binary("two", "two", "0|51,1|52")}, "", "QX...", {"", 0}},
        {"1 of 2 with the bonus gives 62",
         {binary("two", "two", "0|51,1|52")},
         "f.two",
         "QX...",
         {"two", 62}},
        {"upper-case file extension",
         {binary("pdf", "pdf", "0|25504446")},
         "report.PDF",
         "%PDF-1.4",
         {"pdf", 100}},
        {"no dot, no extension", {binary("pdf", "pdf", "0|25504446")}, "reportpdf", "%PDF-1.4", {"pdf", 75}},
        {"the extension is what follows the last dot",
         {binary("pdf", "pdf", "0|25504446")},
         "a.pdf.txt",
         "%PDF-1.4",
         {"pdf", 75}},
        {"rows with one identifier are all kept",
         {binary("tiff", "tif", "0|49492A00"), binary("tiff", "tif", "0|4D4D002A")},
         "",
         std::string("MM\x00\x2A....", 8),
         {"tiff", 75}},
        {"equal scores: the first row wins",
         {binary("first", "", "0|4142"), binary("second", "", "0|41")},
         "",
         "ABC",
         {"first", 75}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(detect(r.rows, r.file_name, r.data), r.expected) << r.what;
}

TEST(content_detection, text_stage_and_the_choice_between_stages)
{
    // Both words and both characters occur in the data below, which gives 30 + 30, and a fitting
    // extension adds 40 to reach 100.
    const auto page = text("page", "page", "html|body|<|>");
    // One character found of twenty: the character score is 5.
    const auto page_75 = text("page", "page", "html|body|<|0|1|2|3|4|5|6|7|8|9|Q|R|S|T|U|V|W|X|Y");
    const auto bin = binary("bin", "bin", "0|3C21");
    const std::string data = "<!html body <>";
    struct row_case {
        const char* what;
        std::vector<content_test::row> rows;
        std::string file_name;
        std::string data;
        detection expected;
    };
    // Words and characters each give their found percentage, capped at 30, and the extension gives
    // 40; below 50 there is no candidate. A signature word that can never match still counts in
    // the total: of ab, cde, fgh and ijk only cde is found, so 1 of 4 gives 25, and the "<" brings
    // it to 55. Three joined words of ten give exactly 30. At 75 against 75 the pattern type is
    // preferred to the text type.
    const row_case rows[] = {
        {"pattern at 100 wins", {bin, page}, "x.bin", data, {"bin", 100}},
        {"pattern at 75 lets a text candidate at 100 win", {bin, page}, "x.page", data, {"page", 100}},
        {"a text candidate at 75 loses to a pattern at 75", {bin, page_75}, "x.page", data, {"bin", 75}},
        {"words and characters without extension", {page}, "index", "<html><body>", {"page", 60}},
        {"extensions without strings reach 40 at most",
         {text("plain", "txt", "")},
         "a.txt",
         "hello world",
         {"", 0}},
        {"one word found of three is 33, counted as 30",
         {text("w", "w", "Hello|hi|hello")},
         "a.w",
         "hello hi foo.bar",
         {"w", 70}},
        {"upper-case, two-character and separated words never match",
         {text("w", "w", "Hello|hi|foo.bar")},
         "a.w",
         "hello hi foo.bar",
         {"", 0}},
        {"words are lowered and cut at a zero byte",
         {text("w", "", "abc|xyz|<")},
         "",
         std::string("ABC\0de xyZ <", 12),
         {"w", 60}},
        {"words shorter than three bytes are dropped",
         {text("w", "", "ab|cde|fgh|ijk|<")},
         "",
         "ab cde <",
         {"w", 55}},
        {"'-', '_' and '+' join words",
         {text("w", "", "a-b|c_d|e+f|no1|no2|no3|no4|no5|no6|no7|<")},
         "",
         "a-b c_d e+f <",
         {"w", 60}},
        {"identifier order breaks ties between text types",
         {text("b", "x", "xyz"), text("a", "x", "xyz")},
         "f.x",
         "xyz",
         {"a", 70}},
    };
    for (const auto& r : rows)
        EXPECT_EQ(detect(r.rows, r.file_name, r.data), r.expected) << r.what;
}

TEST(content_detection, a_second_text_type_with_one_identifier_is_refused)
{
    // Pattern types may share an identifier, as the two tiff rows above do. Text types are kept in
    // a map under their identifier, so the second html is an error.
    EXPECT_EQ(error_of([] {
                  detect({text("html", "", "html"), text("html", "", "body")}, "", "x");
              }),
              "textual_analyzer: can not insert into the internal map");
    EXPECT_EQ(error_of([] {
                  vq::content::factory::get_stream_engine(content_test::temp_path("none"));
              }).rfind("content::db - can not open database ", 0),
              0u);
}

// The word stage looks words up as it cuts them; a plain reference collects
// the words of the data first and then counts, as the format describes it.
TEST(content_detection, word_lookup_agrees_with_collecting_the_words_first)
{
    // The fixed seed repeats the same rounds on every run, so the round number printed on failure
    // is enough to find the case again.
    std::mt19937 rng(5);
    // The explicit length keeps the zero byte and what follows it. Few letters in short words make
    // repeated words likely.
    const std::string alphabet("abcAB-_+|\0 .,<>;=\n", 19);
    const auto random_text = [&](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i)
            s += alphabet[rng() % alphabet.size()];
        return s;
    };
    for (int round = 0; round < 200; ++round) {
        const auto data = random_text(rng() % 300);
        std::set<std::string> words;
        vq::content::splitter::split_into_tree(data, words);
        const std::vector<std::string> data_words(words.begin(), words.end());
        // Half of the signature words are words of the data, so many match.
        const auto some_word = [&] {
            // The emptiness test comes first, so the modulo below is not reached with a size of
            // zero.
            if (data_words.empty() || rng() % 2)
                return random_text(1 + rng() % 6);
            return data_words[rng() % data_words.size()];
        };
        vq::content::textual_analyzer analyzer;
        for (int t = 0; t < 4; ++t) {
            vq::content::element e{"t" + std::to_string(t), {"x"}, {}, {}};
            // The bound is drawn again before each pass. The first pass always runs and w cannot
            // get past 7, so an element gets 1 to 8 strings.
            for (int w = 0; w < 1 + static_cast<int>(rng() % 8); ++w)
                e.strings.push_back(some_word());
            analyzer.add(e);
        }
        vq::content::candidates expected;
        // Walks the analyzer's own split into words and characters, so the comparison covers the
        // lookup and the scoring but not that split. Candidates must also come in this order.
        for (const auto& [id, sig] : analyzer.signatures) {
            std::uint32_t score = 0;
            if (!sig.words.empty()) {
                std::size_t found = 0;
                for (const auto& w : sig.words)
                    found += words.count(w);
                // The double factor avoids integer division, and the cast truncates: 1 of 8 gives
                // 12, and 1 of 3 gives 33, capped to 30.
                score +=
                    std::min<std::uint32_t>(30, static_cast<std::uint32_t>(100.0 * found / sig.words.size()));
            }
            if (!sig.characters.empty()) {
                std::size_t found = 0;
                for (const char c : sig.characters)
                    found += data.find(c) != std::string::npos;
                score += std::min<std::uint32_t>(
                    30, static_cast<std::uint32_t>(100.0 * found / sig.characters.size()));
            }
            score += 40; // every name below has the extension x
            // The extension's 40 is not enough alone; words and characters must add at least 10.
            if (score >= 50)
                expected.emplace_back(id, score);
        }
        EXPECT_EQ(analyzer.analyze_impl("f.x", data), expected) << round;
    }
}

// Reads the readable table the sample database is written from.
std::vector<vq::content::element> table_rows()
{
    std::ifstream in(std::string(HV_FIXTURES_DIR) + "/filetypes/types.txt");
    std::vector<vq::content::element> out;
    std::map<std::string, std::string> columns;
    // Converts the collected columns into the element opened last. A column the section did not
    // name reads as an empty text through operator[], and clearing the map keeps values out of the
    // next section.
    const auto flush = [&] {
        if (out.empty())
            return;
        auto& e = out.back();
        vq::content::element_convertor::string_to_extensions(columns["extensions"], e.extensions);
        vq::content::element_convertor::string_to_bytes(columns["patterns"], e.patterns);
        vq::content::element_convertor::string_to_asciistrings(columns["strings"], e.strings);
        columns.clear();
    };
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        // The previous section is finished before the new element is pushed, because flush writes
        // to out.back(). For "[png]" the substring starts at 1 and takes 5 - 2 = 3 characters.
        if (line[0] == '[') {
            flush();
            out.push_back({line.substr(1, line.size() - 2), {}, {}, {}});
        } else if (const auto eq = line.find(" = "); eq != std::string::npos) {
            columns[line.substr(0, eq)] = line.substr(eq + 3);
        }
    }
    // No heading follows the last section, so it is finished here.
    flush();
    return out;
}

TEST(content_fixture, sample_database_holds_the_table)
{
    std::vector<vq::content::element> loaded;
    vq::content::loader(content_test::fixture_db()).read([&](vq::content::element&& e) {
        loaded.push_back(std::move(e));
    });
    const auto expected = table_rows();
    ASSERT_EQ(loaded.size(), expected.size())
        << "rebuild it with tests/fixtures/filetypes/make_content_db.py";
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        EXPECT_EQ(loaded[i].id, expected[i].id);
        EXPECT_EQ(loaded[i].extensions, expected[i].extensions) << loaded[i].id;
        EXPECT_EQ(loaded[i].patterns, expected[i].patterns) << loaded[i].id;
        EXPECT_EQ(loaded[i].strings, expected[i].strings) << loaded[i].id;
    }
}

// Up to `limit` regular files under `roots` whose name ends with `suffix`.
std::vector<std::filesystem::path> system_files(std::initializer_list<const char*> roots,
                                                const std::string& suffix, std::size_t limit)
{
    std::vector<std::filesystem::path> out;
    for (const char* root : roots) {
        std::error_code ec;
        // The error_code overloads keep an absent or unreadable folder from throwing; the walk of
        // that root ends and the next root is tried.
        for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
             it.increment(ec)) {
            const auto name = it->path().filename().string();
            // The strict size test leaves out a file named just like the suffix and keeps the
            // subtraction from wrapping on shorter names.
            if (it->is_regular_file(ec) && !it->is_symlink(ec) && name.size() > suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                out.push_back(it->path());
                if (out.size() == limit)
                    return out;
            }
        }
    }
    return out;
}

std::string lowered_name(const std::filesystem::path& p)
{
    auto s = p.filename().string();
    for (auto& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST(content_fixture, names_real_files_of_the_system)
{
    const auto engine = vq::content::factory::get_stream_engine(content_test::fixture_db());
    struct kind {
        const char* type;
        std::vector<std::filesystem::path> files;
        std::uint32_t min_score;
    };
    // A score of 100 needs the extension as well as the patterns. The two programs without one can
    // reach 75 at most, and the html score depends on the words each page happens to contain.
    const kind kinds[] = {
        {"png", system_files({"/usr/share/icons", "/usr/share/pixmaps"}, ".png", 5), 100},
        {"gzip", system_files({"/usr/share/doc"}, ".gz", 5), 100},
        {"elf", {"/usr/bin/env", "/proc/self/exe"}, 75},
        {"elf", system_files({"/usr/lib/x86_64-linux-gnu"}, ".so", 3), 100},
        {"html", system_files({"/usr/share/doc"}, ".html", 5), 50},
    };
    for (const auto& k : kinds) {
        if (k.files.empty()) {
            if (std::getenv("CI"))
                ADD_FAILURE() << "no " << k.type << " file found on this system";
            continue;
        }
        for (const auto& path : k.files) {
            std::ifstream in(path, std::ios::binary);
            // Reads at most 1 MiB. A shorter file ends the read early, and gcount tells how many
            // bytes are real.
            std::string data(1 << 20, '\0');
            in.read(data.data(), static_cast<std::streamsize>(data.size()));
            data.resize(static_cast<std::size_t>(in.gcount()));
            const auto [id, score] = engine->analyze(lowered_name(path), data);
            EXPECT_EQ(id, k.type) << path;
            EXPECT_GE(score, k.min_score) << path;
        }
    }
}

TEST(content_engines, answer_alike_from_many_threads)
{
    const auto stream = vq::content::factory::get_stream_engine(content_test::fixture_db());
    const auto exact = vq::content::factory::get_exact_engine({"text/html", "image/png"});
    const auto regex = vq::content::factory::get_regex_engine({"text/.*", "image/(png|gif)", "(a+)+b"});
    // Each name goes to all three engines and each data text to the regex engine too, so the run
    // of 40 letters meets "(a+)+b", which cannot match it but invites heavy backtracking.
    const std::vector<std::pair<std::string, std::string>> inputs = {
        {"a.png", "\x89PNG\r\n\x1a\n...."},
        {"index.html", "<!doctype html><html><head><title>x</title></head><body></body></html>"},
        {"a.gz", "\x1f\x8b\x08\x00...."},
        {"notes", "the cat and the dog, for that matter with this"},
        {"text/HTML", "image/gif"},
        {"application/json", std::string(40, 'a')},
    };
    const auto answers = [&] {
        std::vector<std::string> out;
        for (const auto& [name, data] : inputs) {
            const auto d = stream->analyze(name, data);
            out.push_back(d.first + ":" + std::to_string(d.second) + ":" + exact->analyze(name) + ":" +
                          regex->analyze(name) + ":" + regex->analyze(data));
        }
        return out;
    };
    const auto single = answers();
    // One slot per thread, allocated beforehand, so the threads share the engines but write to
    // separate vectors without a lock.
    std::vector<std::vector<std::string>> results(8);
    {
        // The jthread destructors join, so every thread has finished at the closing brace, before
        // the results are read.
        std::vector<std::jthread> threads;
        for (auto& r : results)
            threads.emplace_back([&] {
                for (int i = 0; i < 200; ++i)
                    r = answers();
            });
    }
    for (const auto& r : results)
        EXPECT_EQ(r, single);
}

} // namespace
