// Feeds arbitrary bytes to parse_and_adapt. The first byte picks the
// Content-Type charset, the rest is the body. Besides crashes and hangs it
// checks that a parse that succeeds with an adapter that changes nothing
// gives the body back as its encoding round trip (the body itself whenever
// the bytes are valid in that encoding), that hiding elements never breaks
// a parse that succeeded unchanged, and that hiding with an adapter that
// does not read character texts (which the tokenizer then skips), writing
// no page when nothing changed, gives the same page.
#include "../tools/adapters.h"
#include "html/input.h"
#include "html/parser.h"
#include "html/sniffer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

const char* const charsets[] = {"",         "utf-8",       "windows-1251",   "koi8-r",  "iso-8859-2",
                                "utf-16le", "utf-16be",    "shift_jis",      "gb18030", "iso-2022-jp",
                                "latin1",   "no-such-set", "x-user-defined", "euc-kr",  "hz-gb-2312"};

const std::shared_ptr<localization::factory>& codecs()
{
    static const auto f = html_tools::make_codec_factory();
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string charset = charsets[data[0] % (sizeof charsets / sizeof charsets[0])];
    auto body = std::make_shared<const std::string>(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::string out_charset = "untouched";
    std::shared_ptr<std::string> out_body;
    auto parser = protocol::html::parser_factory::create_parser(
        codecs(), std::make_shared<html_tools::unchanged_adapter>());
    bool ok = true;
    try {
        if (parser->parse_and_adapt("text/html", charset, body, out_charset, out_body))
            std::abort(); // nothing was adapted
    } catch (const std::exception&) {
        ok = false;
    }
    if (out_charset != "untouched")
        std::abort();
    if (!ok)
        return 0;

    // The expected output: the mark, then the page decoded to UTF-16 (in the
    // encoding it settled on) encoded again; a page read as its bytes must
    // come out the same.
    const auto in = protocol::html::input_factory::create_decoded(codecs(), charset, body);
    auto codec = codecs()->get_codec(protocol::narrow_name(in->encoding.name));
    std::string expected = body->substr(0, in->encoding.bom_size);
    if (!in->buffer->empty())
        expected += *codec->encode(in->buffer->data(), in->buffer->size());
    if (!out_body || *out_body != expected)
        std::abort();

    // The same page with every element that has an id or class "a" hidden.
    std::shared_ptr<std::string> hidden_body;
    auto hider = protocol::html::parser_factory::create_parser(
        codecs(), std::make_shared<html_tools::hiding_adapter>(std::set<std::u16string>{u"a"},
                                                               std::set<std::u16string>{u"a"}));
    std::string hidden_charset;
    bool hidden_changed = false;
    try {
        hidden_changed = hider->parse_and_adapt("text/html", charset, body, hidden_charset, hidden_body);
    } catch (const std::exception&) {
        std::abort(); // the unchanged parse of the same page succeeded
    }

    std::shared_ptr<std::string> skipped_body;
    auto skipper = protocol::html::parser_factory::create_parser(
        codecs(),
        std::make_shared<html_tools::hiding_adapter>(std::set<std::u16string>{u"a"},
                                                     std::set<std::u16string>{u"a"}, false),
        protocol::html::unchanged_output::none);
    std::string skipped_charset;
    bool skipped_changed = false;
    try {
        skipped_changed = skipper->parse_and_adapt("text/html", charset, body, skipped_charset, skipped_body);
    } catch (const std::exception&) {
        std::abort();
    }
    if (skipped_changed != hidden_changed || skipped_charset != hidden_charset)
        std::abort();
    if (hidden_changed ? !skipped_body || *skipped_body != *hidden_body : skipped_body != nullptr)
        std::abort();
    return 0;
}
