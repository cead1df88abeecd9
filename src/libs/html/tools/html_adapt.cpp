// html_adapt: runs the HTML parser over one file and writes the page it gives
// back. Without --hide-id/--hide-class the adapter changes nothing, so the
// output must equal the input. Exit status: 0 unchanged, 1 adapted, 2 the
// parser failed (message on standard error), 3 bad usage or unreadable file.
#include "adapters.h"
#include "html/parser.h"

#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace {

// Prints the usage text and hands back exit status 3, so main can end any bad command line with a
// single return.
int usage()
{
    std::cerr << "usage: html_adapt [--content-type TYPE] [--charset NAME] [--hide-id ID]... "
                 "[--hide-class CLASS]... [--output FILE] FILE\n";
    return 3;
}

} // namespace

int main(int argc, char** argv)
{
    std::string content_type = "text/html";
    std::string charset;
    std::string output_path;
    std::string input_path;
    // The hide options may be repeated: each adds to its set, and a name given twice counts once.
    std::set<std::u16string> ids, classes;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the word after the option and moves `i` onto it, so the loop's own step then
        // passes over it. With argc 3 and the option at i = 2 there is no such word, and the
        // result is false. The word is taken whatever it looks like: "--output --charset" names an
        // output file "--charset".
        auto value = [&](std::string& into) {
            if (i + 1 >= argc)
                return false;
            into = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--content-type") {
            if (!value(content_type))
                return usage();
        } else if (arg == "--charset") {
            if (!value(charset))
                return usage();
        } else if (arg == "--output") {
            if (!value(output_path))
                return usage();
        } else if (arg == "--hide-id") {
            if (!value(v))
                return usage();
            ids.insert(html_tools::widen(v));
        } else if (arg == "--hide-class") {
            if (!value(v))
                return usage();
            classes.insert(html_tools::widen(v));
        } else if (!arg.empty() && arg[0] == '-') {
            // A lone "-" lands here too, so it cannot stand for standard input.
            return usage();
        } else if (input_path.empty()) {
            input_path = arg;
        } else {
            return usage();
        }
    }
    if (input_path.empty())
        return usage();

    // A folder opens like a file and fails only at the first read, which the
    // stream reports by throwing.
    std::shared_ptr<std::string> body;
    try {
        std::ifstream in(input_path, std::ios::binary);
        // A file that does not open leaves `body` null, which ends in status 3 below. An empty
        // file gives a non-null empty string and goes on to the parser.
        if (in)
            body = std::make_shared<std::string>(std::istreambuf_iterator<char>(in),
                                                 std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        body.reset();
    }
    if (!body) {
        std::cerr << "html_adapt: cannot read " << input_path << "\n";
        return 3;
    }

    std::shared_ptr<protocol::html::adapter> adapter;
    // One listed id or class is enough to choose the hiding adapter; an empty set simply matches
    // nothing there.
    if (ids.empty() && classes.empty())
        adapter = std::make_shared<html_tools::unchanged_adapter>();
    else
        adapter = std::make_shared<html_tools::hiding_adapter>(ids, classes);

    std::string out_charset;
    std::shared_ptr<std::string> out_body;
    bool changed = false;
    try {
        // The codec factory is made inside the try because it throws when its temporary folder
        // cannot be made; that too ends in status 2.
        auto parser =
            protocol::html::parser_factory::create_parser(html_tools::make_codec_factory(), adapter);
        changed = parser->parse_and_adapt(content_type, charset, body, out_charset, out_body);
    } catch (const std::exception& e) {
        std::cerr << "html_adapt: " << e.what() << "\n";
        return 2;
    }
    // No exception but a null result is reported as a media type the parser does not take, also
    // with status 2.
    if (!out_body) {
        std::cerr << "html_adapt: not an HTML media type: " << content_type << "\n";
        return 2;
    }
    // The charset goes to standard error because standard output may be carrying the page itself.
    if (changed)
        std::cerr << "charset: " << out_charset << "\n";
    if (output_path.empty()) {
        std::cout.write(out_body->data(), static_cast<std::streamsize>(out_body->size()));
    } else {
        std::ofstream out(output_path, std::ios::binary);
        out.write(out_body->data(), static_cast<std::streamsize>(out_body->size()));
        if (!out) {
            std::cerr << "html_adapt: cannot write " << output_path << "\n";
            return 3;
        }
    }
    return changed ? 1 : 0;
}
