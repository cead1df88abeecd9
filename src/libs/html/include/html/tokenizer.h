#pragma once

#include "html/input.h"
#include "html/token.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace protocol::html {

// The HTML tokenization stage over UTF-16 text, or over the bytes of a page
// in an ASCII-compatible encoding (see `input`; token texts are UTF-16
// either way, positions are then byte offsets). It decodes no character
// references and reports no parse errors; every token carries its source
// range so that unchanged tokens can be written back as they were. U+0000
// inside the text and control or non-character units stop it with a
// std::runtime_error.
class tokenizer {
public:
    enum class state : std::uint32_t {
        data = 0,
        character_reference_in_data = 1,
        rcdata = 2,
        character_reference_in_rcdata = 3,
        rawtext = 4,
        script_data = 5,
        plaintext = 6,
        tag_open = 7,
        end_tag_open = 8,
        tag_name = 9,
        rcdata_less_than_sign = 10,
        rcdata_end_tag_open = 11,
        rcdata_end_tag_name = 12,
        rawtext_less_than_sign = 13,
        rawtext_end_tag_open = 14,
        rawtext_end_tag_name = 15,
        script_data_less_than_sign = 16,
        script_data_end_tag_open = 17,
        script_data_end_tag_name = 18,
        script_data_escape_start = 19,
        script_data_escape_start_dash = 20,
        script_data_escaped = 21,
        script_data_escaped_dash = 22,
        script_data_escaped_dash_dash = 23,
        script_data_escaped_less_than_sign = 24,
        script_data_escaped_end_tag_open = 25,
        script_data_escaped_end_tag_name = 26,
        script_data_double_escape_start = 27,
        script_data_double_escaped = 28,
        script_data_double_escaped_dash = 29,
        script_data_double_escaped_dash_dash = 30,
        script_data_double_escaped_less_than_sign = 31,
        script_data_double_escape_end = 32,
        before_attribute_name = 33,
        attribute_name = 34,
        after_attribute_name = 35,
        before_attribute_value = 36,
        attribute_value_double_quoted = 37,
        attribute_value_single_quoted = 38,
        attribute_value_unquoted = 39,
        character_reference_in_attribute_value = 40,
        after_attribute_value_quoted = 41,
        self_closing_start_tag = 42,
        bogus_comment = 43,
        bogus_comment_data = 44,
        markup_declaration_open = 45,
        comment_start = 46,
        comment_start_dash = 47,
        comment = 48,
        comment_end_dash = 49,
        comment_end = 50,
        comment_end_bang = 51,
        doctype = 52,
        before_doctype_name = 53,
        doctype_name = 54,
        after_doctype_name = 55,
        after_doctype_public_keyword = 56,
        before_doctype_public_identifier = 57,
        doctype_public_identifier_double_quoted = 58,
        doctype_public_identifier_single_quoted = 59,
        after_doctype_public_identifier = 60,
        between_doctype_public_and_system_identifiers = 61,
        after_doctype_system_keyword = 62,
        doctype_system_identifier_double_quoted = 63,
        doctype_system_identifier_single_quoted = 64,
        after_doctype_system_identifier = 65,
        bogus_doctype = 66,
        cdata_section = 67,
        cdata_section_bracket = 68,
        cdata_section_end = 69,
    };

    explicit tokenizer(std::shared_ptr<input> in);

    // Overwrites `t` with the next token. Adjacent character tokens come as
    // one; at the end of the text every call gives an `eof` token.
    void get_token(token& t);

    // The next token as get_token gives it, in a record the tokenizer keeps:
    // valid, and the caller's to change, until the next call.
    token& next();

    // Whether character tokens carry their text (the default). Without it
    // their text is empty and only their type and source range tell them:
    // for callers that only pass the text on as it came, so that runs of
    // text are skipped rather than copied.
    void keep_character_text(bool keep) { keep_text_ = keep; }

    // Runs the state machine until one token is complete.
    void parse_token(token& t);

    void set_state(state s) { state_ = s; }
    state get_state() const { return state_; }

    void set_last_start_tag(const std::u16string& name) { last_start_tag_ = name; }
    bool is_appropriate_endtag(const std::u16string& name) const { return name == last_start_tag_; }

    void report_parsing_error(const char*) {}

    // Debugging aid only; tokenization never calls it.
    static void assert_only_one_non_character_token_present(const std::vector<token>& tokens);

    // `first` is the unit just read; reads the rest of `keyword` and keeps it
    // consumed on a match, otherwise puts back what it read.
    static bool try_to_match_lookahead_string(std::int32_t first, input& in, const char16_t* keyword,
                                              bool ignore_case);

private:
    // The states in groups, one function per group, defined and inlined in
    // tokenizer.cpp only: each runs while the state stays in its group and
    // returns true when `t` is a complete token, false when the state has
    // moved to another group.
    template <typename unit>
    inline bool text_states(token& t);
    template <typename unit>
    inline bool tag_states(token& t);
    template <typename unit>
    inline bool raw_end_tag_states(token& t);
    template <typename unit>
    inline bool script_escaped_states(token& t);
    template <typename unit>
    inline bool script_double_escaped_states(token& t);
    template <typename unit>
    inline bool attribute_states(token& t);
    template <typename unit>
    inline bool comment_states(token& t);
    template <typename unit>
    inline bool doctype_states(token& t);
    template <typename unit>
    inline bool doctype_identifier_states(token& t);
    template <typename unit>
    inline bool cdata_states(token& t);

    // `unit`: char16_t over decoded text, unsigned char over a page's bytes.
    template <typename unit>
    void run_states(token& t);
    template <typename unit>
    const unit* units() const;
    template <typename unit>
    std::int32_t read();
    template <typename unit>
    bool match_lookahead(std::int32_t first, const char16_t* keyword, bool ignore_case);
    void reconsume(std::int32_t c);
    void read_token(token& t);
    void decode_texts(token& t) const;
    bool end_tag_name_step(token& t, std::int32_t c, state fallback);
    void emit_less_than_solidus(token& t, state fallback);

    state state_ = state::data;
    state return_state_ = state::attribute_value_double_quoted;
    std::shared_ptr<input> input_;
    const char16_t* text_ = nullptr;
    const unsigned char* bytes_ = nullptr; // a page read as its own bytes
    std::uint64_t size_ = 0;
    // Set for a page read as its bytes, which was checked for every unit the
    // reader refuses before the parse began.
    bool checked_ = false;
    bool decoding_ = false; // token texts need decoding (some byte from 0x80)
    const std::array<std::uint8_t, 256>* classes_;
    std::u16string last_start_tag_;
    std::u16string temporary_buffer_;
    // Two records handed out in turn: the token read after a character run
    // waits in the other one until the next call. The records keep their
    // texts' storage from token to token.
    token slots_[2];
    token* current_ = &slots_[0];
    token* ahead_ = &slots_[1];
    bool pending_ = false;
    bool keep_text_ = true;
};

} // namespace protocol::html
