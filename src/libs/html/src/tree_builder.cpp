/*
 * Runs a page through the tokenizer and writes it out again: tags that an adapter changed are
 * rewritten, the rest is copied from the source. No tree is built; the insertion mode is tracked
 * so that the tokenizer can be switched in time for raw text such as scripts and titles. build()
 * pulls a token, offers it to the adapter, passes it to the handler of the current mode and then
 * records its source range or its new text. Neighbouring untouched ranges are held as one pending
 * run, which has to be written before any new text so that the page keeps its order.
 */
#include "html/tree_builder.h"

#include "localization/factory.h"

#include <stdexcept>
#include <string_view>

namespace protocol::html {

using namespace std::string_view_literals;

namespace {

using mode = tree_builder::insertion_mode;

bool is_space_unit(char16_t c)
{
    return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// ASCII white space only, so a page parses the same under every locale.
bool is_whitespace_run(const token& t)
{
    if (t.type != token_type::character)
        return false;
    // An empty text passes the loop and counts as white space.
    for (char16_t c : t.name)
        if (!is_space_unit(c))
            return false;
    return true;
}

bool is_start(const token& t, std::u16string_view name)
{
    // The comparison is exact, so a tag matches only if its name arrives in lower case.
    return t.type == token_type::start_tag && t.name == name;
}

bool is_end(const token& t, std::u16string_view name)
{
    return t.type == token_type::end_tag && t.name == name;
}

template <typename... names>
bool is_start_any(const token& t, names... n)
{
    return t.type == token_type::start_tag && ((t.name == n) || ...);
}

template <typename... names>
bool is_end_any(const token& t, names... n)
{
    return t.type == token_type::end_tag && ((t.name == n) || ...);
}

// The modes that look at the text of a character token (whether it is all
// white space); the others let every character token pass unread.
bool reads_character_text(mode m)
{
    // There is no default label, so a compiler can warn when a new mode is missing from the list.
    // A mode belongs under true if its handler calls is_whitespace_run, directly or through
    // is_ignorable.
    switch (m) {
    case mode::initial:
    case mode::before_html:
    case mode::before_head:
    case mode::in_head:
    case mode::after_head:
    case mode::after_after_body:
    case mode::after_after_frameset:
        return true;
    case mode::in_body:
    case mode::text:
    case mode::after_body:
    case mode::in_frameset:
    case mode::after_frameset:
        return false;
    }
    return true;
}

// Tokens that leave the modes from before_html to after_head as they are. They are ignored only
// for the mode: build() still writes them out.
bool is_ignorable(const token& t)
{
    return is_whitespace_run(t) || t.type == token_type::doctype || t.type == token_type::comment;
}

// Attribute names that would break the tag they are written into.
bool writable_attribute_name(const std::u16string& name)
{
    if (name.empty())
        return false;
    for (char16_t c : name) {
        if (c == u'"' || c == u'\'' || c == u'<' || c == u'>' || c == u'=' || c == u'/' || is_space_unit(c))
            return false;
    }
    return true;
}

// Elements that never have content: the "/" of "<br/>" means nothing to
// them. On any other element it is kept, since in SVG and MathML it closes
// the element and without it the element swallows its following siblings.
bool is_void_element(const std::u16string& name)
{
    static constexpr std::u16string_view names[] = {
        u"area", u"base",  u"basefont", u"bgsound", u"br",   u"col",   u"embed",  u"frame", u"hr",
        u"img",  u"input", u"keygen",   u"link",    u"meta", u"param", u"source", u"track", u"wbr"};
    for (const auto n : names)
        if (name == n)
            return true;
    return false;
}

} // namespace

// Rebuilds a start tag from its name and attributes, with every value in double quotes. For
// example <p id='a"b' hidden> becomes <p id="a&quot;b" hidden="">. Other token types throw, so an
// adapter may report a change only on start tags.
std::u16string serialize_token(const token& t)
{
    if (t.type != token_type::start_tag)
        throw std::runtime_error(
            "html::serialize_token serialization of this type of token is not supported");
    std::u16string out;
    // The 2 is for the angle brackets; 16 units per attribute is only an estimate, and longer
    // attributes make the string grow.
    out.reserve(t.name.size() + 2 + t.attributes.size() * 16);
    out.push_back(u'<');
    out.append(t.name);
    for (const auto& a : t.attributes) {
        if (!writable_attribute_name(a.name))
            continue;
        out.push_back(u' ');
        out.append(a.name);
        out.append(u"=\"");
        // Values are raw source text, so '&' stays; only the quote that would
        // end the value early is written as a reference.
        for (char16_t c : a.value) {
            if (c == u'"')
                out.append(u"&quot;");
            else
                out.push_back(c);
        }
        out.push_back(u'"');
    }
    if (t.self_closing && !is_void_element(t.name))
        out.push_back(u'/');
    out.push_back(u'>');
    return out;
}

// tokenizer_ needs its copy of the pointer before in is moved into input_. Members are initialised
// in the order the class declares them, not in the order written here, so tokenizer_ must stay
// declared ahead of input_.
tree_builder::tree_builder(std::shared_ptr<input> in, std::shared_ptr<output> out, bool write_unchanged)
    : tokenizer_(in), input_(std::move(in)), output_(std::move(out)), write_unchanged_(write_unchanged)
{
}

// Adds a source range to the pending run. Ranges 0..5 and 5..9 join into 0..9 with nothing copied
// yet. If the next range starts at 12 instead, 0..9 is written first and a new run starts at 12,
// leaving 9..12 out of the output.
void tree_builder::write_source(std::uint64_t begin, std::uint64_t end)
{
    if (begin != unwritten_end_) {
        write_unwritten();
        unwritten_begin_ = begin;
    }
    unwritten_end_ = end;
}

// Offsets count bytes when the input has a decoder and UTF-16 units otherwise. Bytes are already
// in the page's encoding and go straight to the destination; units are gathered in staged_ until
// flush() encodes them.
void tree_builder::write_unwritten()
{
    const std::uint64_t count = unwritten_end_ - unwritten_begin_;
    if (input_->decoder)
        output_->destination->append(input_->bytes.data() + unwritten_begin_, count);
    else
        staged_.append(input_->buffer->data() + unwritten_begin_, count);
    // The run becomes empty but keeps its end, so a token that starts right there still extends
    // it.
    unwritten_begin_ = unwritten_end_;
}

void tree_builder::write_text(const std::u16string& text)
{
    if (input_->decoder && output_->destination->capacity() < input_->bytes.size()) {
        // A changed page read as its bytes is written piece by piece around
        // the tokens that change: room for the page and what hiding adds, so
        // that it is not copied again at every doubling.
        const std::size_t n = input_->bytes.size();
        // For a page of 80000 bytes this asks for 80000 + 10000 + 512 bytes beyond what is already
        // written. The capacity then exceeds the page size, so the test above fails on later
        // calls.
        output_->destination->reserve(output_->destination->size() + n + n / 8 + 512);
    }
    // The pending source precedes the new text in the page, so it has to go out first.
    write_unwritten();
    if (!input_->decoder) {
        staged_.append(text);
    } else if (!text.empty()) {
        // A page read as its bytes: only the rewritten text is encoded.
        auto bytes = output_->codec->encode(text.data(), text.size());
        output_->destination->append(*bytes);
    }
}

// Writes whatever is still held back. With nothing staged, the pending run is encoded directly
// from the input buffer, which spares an unchanged page a copy. Both stores are empty afterwards,
// so a second call adds nothing.
void tree_builder::flush()
{
    if (input_->decoder) {
        write_unwritten();
        return;
    }
    const char16_t* units = input_->buffer->data() + unwritten_begin_;
    std::uint64_t count = unwritten_end_ - unwritten_begin_;
    if (!staged_.empty()) {
        // Staged text comes from earlier in the page than the pending run, hence the run is
        // appended to it and both are encoded in one call.
        staged_.append(units, count);
        units = staged_.data();
        count = staged_.size();
    }
    if (count != 0) {
        auto bytes = output_->codec->encode(units, count);
        output_->destination->append(*bytes);
    }
    staged_.clear();
    unwritten_begin_ = unwritten_end_;
}

// Returns whether the adapter changed a token. If none changed and write_unchanged_ is off, it
// returns before flush() and the pending run stays unwritten, so false does not mean that the
// output holds the page.
bool tree_builder::build(const std::shared_ptr<adapter>& a)
{
    bool changed = false;
    const bool adapter_reads_text = a && a->wants_character_text();
    token* last = nullptr;
    try {
        for (;;) {
            // Has to be set before next(), because it governs the token about to be read, and
            // again each time, because the previous token may have changed the mode.
            tokenizer_.keep_character_text(adapter_reads_text || reads_character_text(insertion_mode_));
            token& t = tokenizer_.next();
            last = &t;
            // The end token goes neither to adapt() nor to the mode handlers; the adapter gets its
            // eof() call after the loop.
            if (t.type == token_type::eof)
                break;
            if (a) {
                t.adapted = a->adapt(t);
                changed = changed || t.adapted;
            }
            // Must run before the next token is read: after <script> it switches the tokenizer,
            // and without that the script's text would be read as markup.
            process_token(t);
            if (!t.adapted) {
                write_source(t.begin, t.end);
            } else {
                write_text(serialize_token(t));
                // Skips the source of the rewritten tag. For a tag at 10..20, write_text has
                // written everything up to 10 and then the new text, and the pending run restarts
                // empty at 20.
                unwritten_begin_ = unwritten_end_ = t.end;
            }
        }
        // Text the tokenizer consumed without making a token, such as an
        // unfinished tag at the end.
        if (last->begin < last->end)
            write_source(last->begin, last->end);
    } catch (...) {
        // Keep what came before the error in the output.
        try {
            // A second failure here is swallowed, so that the throw below passes on the original
            // error.
            flush();
        } catch (...) {
        }
        throw;
    }
    if (!changed && !write_unchanged_)
        return false;
    if (a && changed) {
        std::u16string tail;
        // The tail may stay empty, in which case write_text only writes the pending run.
        a->eof(tail);
        // Only where markup is read is the tail a comment: a page that ends
        // inside a textarea, plaintext, a title or a script would show it or
        // choke on it.
        if (tokenizer_.get_state() == tokenizer::state::data)
            write_text(tail);
    }
    flush();
    return changed;
}

// Repeats the token for as long as a handler returns true, which means that it changed the mode
// and the new mode must see the same token. A page that starts with <p> passes through initial,
// before_html, before_head, in_head, after_head and in_body on that one token. A handler that
// returned true without changing the mode would loop forever.
void tree_builder::process_token(const token& t)
{
    for (;;) {
        bool again = false;
        switch (insertion_mode_) {
        case mode::initial:
            again = process_token_initial_mode(t);
            break;
        case mode::before_html:
            again = process_token_before_html_mode(t);
            break;
        case mode::before_head:
            again = process_token_before_head_mode(t);
            break;
        case mode::in_head:
            again = process_token_in_head_mode(t);
            break;
        case mode::after_head:
            again = process_token_after_head_mode(t);
            break;
        case mode::in_body:
            again = process_token_in_body(t);
            break;
        case mode::text:
            again = process_token_text_mode(t);
            break;
        case mode::after_body:
            again = process_token_after_body(t);
            break;
        case mode::in_frameset:
            again = process_token_in_frameset(t);
            break;
        case mode::after_frameset:
            again = process_token_after_frameset(t);
            break;
        case mode::after_after_body:
            again = process_token_after_after_body(t);
            break;
        case mode::after_after_frameset:
            again = process_token_after_after_frameset(t);
            break;
        }
        if (!again)
            return;
    }
}

// Saves the current mode before replacing it. Body and after-head handlers call the head handler
// without changing the mode, so a <style> in the body returns to the body. One saved mode is
// enough, since the text handler never enters text again.
void tree_builder::enter_text(tokenizer::state s)
{
    tokenizer_.set_state(s);
    saved_insertion_mode_ = insertion_mode_;
    insertion_mode_ = mode::text;
}

bool tree_builder::process_token_initial_mode(const token& t)
{
    if (is_whitespace_run(t) || t.type == token_type::comment)
        return false;
    insertion_mode_ = mode::before_html;
    // A doctype is used up here; anything else is handled again as the first token of before_html.
    return t.type != token_type::doctype;
}

bool tree_builder::process_token_before_html_mode(const token& t)
{
    if (is_ignorable(t))
        return false;
    if (is_start(t, u"html"sv)) {
        insertion_mode_ = mode::before_head;
        return false;
    }
    // Stray end tags such as </p> leave the mode alone, while these four act as if the missing
    // <html> had been there.
    if (t.type == token_type::end_tag && !is_end_any(t, u"head"sv, u"body"sv, u"html"sv, u"br"sv))
        return false;
    insertion_mode_ = mode::before_head;
    return true;
}

bool tree_builder::process_token_before_head_mode(const token& t)
{
    if (is_ignorable(t))
        return false;
    // The body handler does nothing for <html> and returns false, so a repeated <html> leaves the
    // mode as it is.
    if (is_start(t, u"html"sv))
        return process_token_in_body(t);
    if (is_start(t, u"head"sv)) {
        insertion_mode_ = mode::in_head;
        return false;
    }
    if (t.type == token_type::end_tag && !is_end_any(t, u"head"sv, u"body"sv, u"html"sv, u"br"sv))
        return false;
    insertion_mode_ = mode::in_head;
    return true;
}

bool tree_builder::process_token_in_head_mode(const token& t)
{
    if (is_ignorable(t))
        return false;
    if (is_start(t, u"html"sv))
        return process_token_in_body(t);
    if (is_start_any(t, u"base"sv, u"basefont"sv, u"bgsound"sv, u"link"sv, u"meta"sv))
        return false;
    if (is_start(t, u"title"sv)) {
        enter_text(tokenizer::state::rcdata);
        return false;
    }
    // noscript content is read as raw text, as a browser with scripting enabled reads it, so tags
    // inside it do not arrive as tokens.
    if (is_start_any(t, u"noscript"sv, u"noframes"sv, u"style"sv)) {
        enter_text(tokenizer::state::rawtext);
        return false;
    }
    if (is_start(t, u"script"sv)) {
        enter_text(tokenizer::state::script_data);
        return false;
    }
    if (is_start(t, u"head"sv))
        return false;
    if (is_end(t, u"head"sv)) {
        insertion_mode_ = mode::after_head;
        return false;
    }
    // Handled again in the later modes: a </body> seen here goes through after_head and in_body
    // and ends in after_body.
    if (is_end_any(t, u"body"sv, u"html"sv, u"br"sv)) {
        insertion_mode_ = mode::after_head;
        return true;
    }
    if (t.type == token_type::end_tag)
        return false;
    // Any other start tag, or text that is not all white space, ends the head without a </head>.
    insertion_mode_ = mode::after_head;
    return true;
}

bool tree_builder::process_token_after_head_mode(const token& t)
{
    if (is_ignorable(t))
        return false;
    if (is_start(t, u"html"sv))
        return process_token_in_body(t);
    if (is_start(t, u"body"sv)) {
        insertion_mode_ = mode::in_body;
        return false;
    }
    if (is_start(t, u"frameset"sv)) {
        insertion_mode_ = mode::in_frameset;
        return false;
    }
    // The mode stays after_head while the head handler deals with these, so text elements come
    // back here. noscript is not listed: it opens the body, whose handler also reads it as raw
    // text.
    if (is_start_any(t, u"base"sv, u"basefont"sv, u"bgsound"sv, u"link"sv, u"meta"sv, u"noframes"sv,
                     u"script"sv, u"style"sv, u"title"sv))
        return process_token_in_head_mode(t);
    if (is_start(t, u"head"sv))
        return false;
    if (is_end_any(t, u"body"sv, u"html"sv, u"br"sv)) {
        insertion_mode_ = mode::in_body;
        return true;
    }
    if (t.type == token_type::end_tag)
        return false;
    insertion_mode_ = mode::in_body;
    return true;
}

// Looks only at tags that switch the tokenizer or end the body; nesting is not tracked. Text,
// comments and other tags fall through without effect.
bool tree_builder::process_token_in_body(const token& t)
{
    if (t.type == token_type::start_tag) {
        if (is_start_any(t, u"base"sv, u"basefont"sv, u"bgsound"sv, u"link"sv, u"meta"sv, u"noframes"sv,
                         u"script"sv, u"style"sv, u"title"sv))
            return process_token_in_head_mode(t);
        if (is_start(t, u"plaintext"sv)) {
            // Nothing ends plaintext, so there is no mode to return to and enter_text is not used.
            tokenizer_.set_state(tokenizer::state::plaintext);
        } else if (is_start(t, u"textarea"sv)) {
            enter_text(tokenizer::state::rcdata);
        } else if (is_start_any(t, u"xmp"sv, u"iframe"sv, u"noembed"sv, u"noscript"sv)) {
            enter_text(tokenizer::state::rawtext);
        }
        return false;
    }
    if (is_end(t, u"body"sv)) {
        insertion_mode_ = mode::after_body;
        return false;
    }
    if (is_end(t, u"html"sv)) {
        insertion_mode_ = mode::after_body;
        // The after_body handler must see the same </html> to move on to after_after_body.
        return true;
    }
    return false;
}

bool tree_builder::process_token_text_mode(const token& t)
{
    // The name is not compared: this relies on the tokenizer giving an end tag in raw text only
    // for the element that opened it, and on it leaving the raw text state by itself.
    if (t.type == token_type::end_tag)
        insertion_mode_ = saved_insertion_mode_;
    return false;
}

bool tree_builder::process_token_after_body(const token& t)
{
    // Text of any kind stays in this mode, which is why reads_character_text can answer false for
    // it. Tags other than </html> reopen the body.
    if (t.type == token_type::character || t.type == token_type::comment || t.type == token_type::doctype)
        return false;
    if (is_end(t, u"html"sv)) {
        insertion_mode_ = mode::after_after_body;
        return false;
    }
    insertion_mode_ = mode::in_body;
    return true;
}

bool tree_builder::process_token_in_frameset(const token& t)
{
    if (t.type == token_type::character || t.type == token_type::comment || t.type == token_type::doctype)
        return false;
    if (is_start(t, u"html"sv))
        return process_token_in_body(t);
    // The head handler saves in_frameset, so the end of the noframes text leads back here.
    if (is_start(t, u"noframes"sv))
        return process_token_in_head_mode(t);
    if (is_end(t, u"frameset"sv))
        insertion_mode_ = mode::after_frameset;
    return false;
}

bool tree_builder::process_token_after_frameset(const token& t)
{
    if (t.type == token_type::character || t.type == token_type::comment || t.type == token_type::doctype)
        return false;
    if (is_start(t, u"html"sv))
        return process_token_in_body(t);
    if (is_start(t, u"noframes"sv))
        return process_token_in_head_mode(t);
    if (is_end(t, u"html"sv))
        insertion_mode_ = mode::after_after_frameset;
    return false;
}

// Unlike after_body, text that is not white space reopens the body here, so this mode needs the
// characters: in "</html>x" the x leads back to in_body.
bool tree_builder::process_token_after_after_body(const token& t)
{
    if (t.type == token_type::comment)
        return false;
    if (t.type == token_type::doctype || is_whitespace_run(t) || is_start(t, u"html"sv))
        return process_token_in_body(t);
    insertion_mode_ = mode::in_body;
    return true;
}

// Only noframes leaves this mode, and its end tag restores it.
bool tree_builder::process_token_after_after_frameset(const token& t)
{
    if (t.type == token_type::doctype || is_whitespace_run(t) || is_start(t, u"html"sv))
        return process_token_in_body(t);
    if (is_start(t, u"noframes"sv))
        return process_token_in_head_mode(t);
    return false;
}

} // namespace protocol::html
