#pragma once

#include "html/input.h"
#include "html/token.h"
#include "html/tokenizer.h"

#include <cstdint>
#include <memory>
#include <string>

namespace protocol::html {

// What the page scanner plugs into a parse. `adapt` is called once for every
// token in page order and answers true when it changed the token (only start
// tags may be changed); `eof` is called once after the last token, and only
// when some token was changed, to add text at the end of the page.
class adapter {
public:
    virtual bool adapt(token& t) = 0;
    virtual void eof(std::u16string& text) = 0;
    // Whether `adapt` reads the text of character tokens; without it they may
    // come with an empty text (the page is written back from its source all
    // the same).
    virtual bool wants_character_text() const { return true; }
    virtual ~adapter() = default;
};

// One streaming pass over a page: follows the insertion modes only as far as
// they switch the tokenizer into its raw-text states, builds no tree, and
// writes every token to the output, unchanged tokens as their source text.
class tree_builder {
public:
    enum class insertion_mode : std::uint32_t {
        initial = 0,
        before_html = 1,
        before_head = 2,
        in_head = 3,
        after_head = 5,
        in_body = 7,
        text = 8,
        after_body = 18,
        in_frameset = 19,
        after_frameset = 20,
        after_after_body = 21,
        after_after_frameset = 22,
    };

    // `write_unchanged`: false leaves the output without the page when the
    // adapter changes nothing (a caller that keeps the page as it came).
    tree_builder(std::shared_ptr<input> in, std::shared_ptr<output> out, bool write_unchanged = true);

    // Runs the whole pass; true when the adapter changed a token. Tokenizer
    // and codec errors leave it as std::runtime_error, with what was written
    // before the error kept in the output.
    bool build(const std::shared_ptr<adapter>& a);

    void process_token(const token& t);
    insertion_mode get_insertion_mode() const { return insertion_mode_; }

private:
    bool process_token_initial_mode(const token& t);
    bool process_token_before_html_mode(const token& t);
    bool process_token_before_head_mode(const token& t);
    bool process_token_in_head_mode(const token& t);
    bool process_token_after_head_mode(const token& t);
    bool process_token_in_body(const token& t);
    bool process_token_text_mode(const token& t);
    bool process_token_after_body(const token& t);
    bool process_token_in_frameset(const token& t);
    bool process_token_after_frameset(const token& t);
    bool process_token_after_after_body(const token& t);
    bool process_token_after_after_frameset(const token& t);

    void enter_text(tokenizer::state s);
    void write_source(std::uint64_t begin, std::uint64_t end);
    void write_text(const std::u16string& text);
    void write_unwritten();
    void flush();

    insertion_mode insertion_mode_ = insertion_mode::initial;
    insertion_mode saved_insertion_mode_ = insertion_mode::initial;
    tokenizer tokenizer_;
    std::shared_ptr<input> input_;
    std::shared_ptr<output> output_;
    // Unchanged tokens are contiguous source text, kept as one range; once a
    // token is adapted, the text so far is gathered in `staged_`. Either is
    // encoded in one codec call at the end of the page (or on an error), so
    // a page costs one encoder run and stateful encodings are not restarted
    // at every token. A page read as its bytes has its source ranges copied
    // as they are and only rewritten text encoded.
    std::uint64_t unwritten_begin_ = 0;
    std::uint64_t unwritten_end_ = 0;
    std::u16string staged_;
    bool write_unchanged_ = true;
};

// The text an adapted start tag is written as.
std::u16string serialize_token(const token& t);

} // namespace protocol::html
