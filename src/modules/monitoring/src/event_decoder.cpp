// A streaming decoder for the event file: one pass over the bytes, no
// document tree, fields filled as their keys come by. Bytes come either as
// one text or in pieces from a reader; with a reader only a window from the
// start of the current list element on is held, so a file of any size is
// decoded in bounded memory.

#include "common/json.h"
#include "history/event_keys.h"
#include "monitoring/event.h"
#include "textutil/hex.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>

namespace monitoring {

namespace {

// Deep enough for any skipped value a writer would produce; deeper input is
// refused rather than risking the stack.
constexpr int max_depth = 512;

bool is_ws(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Expects a code point up to 0x10FFFF that is no surrogate; string_value() replaces lone
// surrogates before calling. Each byte after the first carries six bits, so 0x20AC comes out as E2
// 82 AC.
void append_utf8(std::uint32_t cp, std::string& out)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

constexpr std::uint32_t replacement_char = 0xFFFD;

// Length of the valid UTF-8 sequence at `s`, or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s)
{
    // Reads the first byte unchecked, so the view must not be empty.
    const auto b0 = static_cast<unsigned char>(s[0]);
    // The bounds test comes first, so a sequence cut off by the end of the input counts as
    // invalid.
    auto cont = [&](std::size_t i) {
        return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
    };
    // Lead bytes C0 and C1 could only start overlong forms, and a continuation byte cannot lead;
    // both fall through to 0.
    if (b0 >= 0xC2 && b0 <= 0xDF)
        return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!cont(1) || !cont(2))
            return 0;
        const auto b1 = static_cast<unsigned char>(s[1]);
        if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F)) // overlong, surrogate
            return 0;
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3))
            return 0;
        const auto b1 = static_cast<unsigned char>(s[1]);
        // After F0, a second byte below 0x90 would be overlong; after F4, one above 0x8F would
        // exceed U+10FFFF.
        if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 > 0x8F))
            return 0;
        return 4;
    }
    return 0;
}

// Bytes asked of a reader at a time.
constexpr std::size_t read_size = 64 * 1024;

// A recursive descent parser with one cursor, pos_, over the view text_. The parsing methods
// return false on failure and leave the reason in error_, so callers just pass the false upward.
// On success the cursor stands behind what was read. Any look at a byte that may not be loaded yet
// has to go through avail(), which can move the window; keep positions across such calls, not
// pointers or views. One instance serves one decode.
class Decoder {
public:
    // The text is viewed, not copied, so it must outlive the decoder. With source_ null, more()
    // never tries to read.
    explicit Decoder(std::string_view text) : text_(text) {}
    // Just the address of the source is kept, so the source must outlive the decoder.
    explicit Decoder(const EventByteSource& source) : source_(&source), eof_(false) {}

    common::Error DecodeFile(const EventStreamHandlers& handlers)
    {
        skip_ws();
        if (at_end())
            return fail("unexpected end of JSON input");
        if (peek() != '{')
            return fail_here("the event file is not a JSON object");
        ++pos_;
        // Numbers the lists from 0 in file order, so handlers can tell a repeated "events" key
        // from the first. A file without that key decodes without error and calls no handler.
        std::size_t list = 0;
        return object_members([&](std::string_view key) -> bool {
            // The key matches in any ASCII letter case; values under other keys are still checked
            // for valid JSON while being skipped.
            if (!common::detail::ascii_iequal(key, history::events_key))
                return skip_value(1);
            // The last "events" key wins: the handlers learn where each begins.
            if (handlers.List)
                handlers.List(list);
            return event_list(list++, handlers);
        });
    }

    // The largest window of bytes held at once (reader only).
    std::size_t Peak() const { return peak_; }

    // The event is not reset first: fields whose keys are absent keep their old values, and after
    // an error the fields read so far stay written.
    common::Error DecodeEvent(MonitoringEvent& event)
    {
        skip_ws();
        if (at_end())
            return fail("unexpected end of JSON input");
        if (!event_object(event, 0))
            return error_;
        return {};
    }

private:
    // Whether byte `i` of the window is there, reading more when needed.
    // Reading only appends, so positions stay valid within an element.
    bool avail(std::size_t i) { return i < text_.size() || more(i); }
    bool more(std::size_t i)
    {
        if (source_ == nullptr)
            return false;
        // Loops because a reader may deliver fewer bytes than asked for; a count of zero is what
        // ends the input.
        while (i >= text_.size() && !eof_) {
            const std::size_t held = window_.size();
            window_.resize(held + read_size);
            auto got = (*source_)(window_.data() + held, read_size);
            if (got.error) {
                // A failed read is treated as the end of input and remembered, so fail() can
                // report it in place of the syntax error that the cut causes.
                read_error_ = got.error;
                got.value = 0;
            }
            window_.resize(held + got.value);
            eof_ = got.value == 0;
            // Resizing may have moved the buffer, so the view must be taken anew.
            text_ = window_;
            // Measures capacity rather than size, so the peak reflects memory actually reserved.
            peak_ = std::max(peak_, window_.capacity());
        }
        return i < text_.size();
    }
    // Drops the bytes before the element that begins at pos_; nothing
    // before it is looked at again.
    void forget_before()
    {
        // Waits until at least read_size bytes are behind the cursor, so the remaining bytes are
        // not shifted down for each small event.
        if (source_ == nullptr || pos_ < read_size)
            return;
        window_.erase(0, pos_);
        // Keeps error offsets relative to the whole file: with pos_ at 70000, base_ grows by 70000
        // and pos_ drops to 0, leaving their sum unchanged.
        base_ += pos_;
        pos_ = 0;
        text_ = window_;
    }

    bool at_end() { return !avail(pos_); }
    char peek() const { return text_[pos_]; }
    void skip_ws()
    {
        while (avail(pos_) && is_ws(text_[pos_]))
            ++pos_;
    }

    common::Error fail(const std::string& why)
    {
        // The first error wins, as later ones are usually its consequence; a read error takes
        // precedence over the message passed in.
        if (!error_)
            error_ = read_error_ ? read_error_ : common::Error(why);
        return error_;
    }
    common::Error fail_here(const std::string& why)
    {
        return fail(why + " (offset " + std::to_string(base_ + pos_) + ")");
    }
    // Records the error at the current offset and returns false, so a parsing method can fail in a
    // single return statement.
    bool stop(const std::string& why)
    {
        static_cast<void>(fail_here(why)); // kept as the decoder's error
        return false;
    }
    bool unexpected()
    {
        // Asks for the end first: peek() needs a byte to be there. Printable ASCII is shown as
        // itself and anything else in hex, so a line feed reads "0x0a" and cannot break up the
        // message.
        if (at_end())
            return stop("unexpected end of JSON input");
        const auto c = static_cast<unsigned char>(peek());
        if (c >= 0x20 && c < 0x7f)
            return stop(std::string("invalid character '") + static_cast<char>(c) + "'");
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", c);
        return stop(std::string("invalid byte ") + hex);
    }

    // Walks the members of an object whose "{" was consumed, handing each key
    // to `member`, which must consume the value. Returns the error, if any.
    template <typename Member>
    common::Error object_members(Member member)
    {
        if (!members(member))
            return error_;
        return {};
    }

    // The brace that opens the object must already be consumed. A key has to be a quoted string
    // followed by a colon, with whitespace allowed around both.
    template <typename Member>
    bool members(Member member)
    {
        return elements('}', [&] {
            skip_ws();
            if (at_end() || peek() != '"')
                return unexpected();
            if (!string_value(key_))
                return false;
            skip_ws();
            if (at_end() || peek() != ':')
                return unexpected();
            ++pos_;
            skip_ws();
            // The key is a view of key_, which nested objects overwrite. A member callback must
            // therefore settle what the key means before it consumes the value.
            return member(std::string_view(key_));
        });
    }

    // The elements of a list whose opening bracket was consumed, each read
    // by `element`, up to the `close` bracket; an empty list is accepted.
    template <typename Element>
    bool elements(char close, Element element)
    {
        // Only here, before the first element, may the closing bracket come straight away.
        skip_ws();
        if (!at_end() && peek() == close) {
            ++pos_;
            return true;
        }
        while (true) {
            if (!element())
                return false;
            skip_ws();
            if (at_end())
                return unexpected();
            // After a comma another element must follow, so "[1,]" fails: the element reader meets
            // "]" and refuses it.
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == close) {
                ++pos_;
                return true;
            }
            return unexpected();
        }
    }

    bool literal(std::string_view word)
    {
        // Loads the bytes the comparison needs; the result can be ignored because substr()
        // shortens at the end of input and a short piece does not match.
        avail(pos_ + word.size() - 1);
        if (text_.substr(pos_, word.size()) != word)
            return unexpected();
        pos_ += word.size();
        return true;
    }

    // Consumes the word only on a match and otherwise leaves the cursor alone, so callers can go
    // on to try their own type. In "nullx" the stray "x" is refused by elements(), which expects a
    // comma or a closing bracket next.
    bool is_null()
    {
        avail(pos_ + 3);
        if (text_.substr(pos_, 4) == "null") {
            pos_ += 4;
            return true;
        }
        return false;
    }

    bool event_list(std::size_t list, const EventStreamHandlers& handlers)
    {
        // A null list is accepted as one without events.
        if (is_null())
            return true;
        // Input that stops here is reported as ended early rather than as a wrong type.
        if (at_end() || peek() != '[')
            return at_end() ? unexpected() : stop("the events value is not an array");
        ++pos_;
        std::size_t count = 0;
        return elements(']', [&] {
            skip_ws();
            // The one place where earlier bytes may go: no position or view from before this
            // element is used again.
            forget_before();
            if (at_end())
                return unexpected();
            // Counts from 1 in the message, as count still holds the number of events before this
            // one.
            if (peek() != '{')
                return stop("event " + std::to_string(count + 1) + " is not a JSON object");
            ++count;
            // Starts each event from defaults; otherwise a field missing here would keep the value
            // of the preceding event. It also restores the object after a handler has moved from
            // it.
            event_ = MonitoringEvent();
            // Depth 2 accounts for the file object and the list, so nested unknown values are
            // measured from the top of the file.
            if (!event_object(event_, 2))
                return false;
            // The handler runs as soon as its event is complete, so events before a later syntax
            // error have already been delivered.
            if (handlers.Event)
                handlers.Event(list, event_);
            return true;
        });
    }

    bool event_object(MonitoringEvent& event, int depth)
    {
        if (at_end() || peek() != '{')
            return at_end() ? unexpected() : stop("the event is not a JSON object");
        ++pos_;
        // Unknown keys are skipped, so a writer may add fields without breaking the decoder. When
        // a known key is repeated, the later value overwrites the earlier one.
        return members([&](std::string_view key) -> bool {
            const auto known = history::find_event_key(key);
            if (!known)
                return skip_value(depth + 1);
            return field(event, *known);
        });
    }

    // Pairs each known key with its member and its kind, number or text. The name passed along
    // serves only the error messages.
    bool field(MonitoringEvent& e, history::event_key key)
    {
        using history::event_key;
        switch (key) {
        case event_key::timestamp:
            return integer(e.Timestamp, "Timestamp");
        case event_key::iid:
            return integer(e.Iid, "Iid");
        case event_key::duration:
            return integer(e.Duration, "Duration");
        case event_key::timing:
            return integer(e.Timing, "Timing");
        case event_key::size:
            return integer(e.Size, "Size");
        case event_key::size_approx:
            return integer(e.Size_approx, "Size_approx");
        case event_key::flags:
            return integer(e.Flags, "Flags");
        case event_key::categories:
            return integer(e.Categories, "Categories");
        case event_key::trusted:
            return integer(e.Trusted, "Trusted");
        case event_key::message:
            return integer(e.Message, "Message");
        case event_key::level:
            return integer(e.Level, "Level");
        case event_key::verdict:
            return integer(e.Verdict, "Verdict");
        case event_key::module:
            return integer(e.Module, "Module");
        case event_key::mtime:
            return integer(e.Mtime, "Mtime");
        case event_key::method:
            return integer(e.Method, "Method");
        case event_key::user_ip:
            return text(e.User_ip, "User_ip");
        case event_key::user_eui:
            return text(e.User_eui, "User_eui");
        case event_key::user_name:
            return text(e.User_name, "User_name");
        case event_key::user_agent:
            return text(e.User_agent, "User_agent");
        case event_key::policy:
            return text(e.Policy, "Policy");
        case event_key::member:
            return text(e.Member, "Member");
        case event_key::content_type:
            return text(e.Content_type, "Content_type");
        case event_key::param1:
            return text(e.Param1, "Param1");
        case event_key::param2:
            return text(e.Param2, "Param2");
        case event_key::host:
            return text(e.Host, "Host");
        case event_key::referer:
            return text(e.Referer, "Referer");
        case event_key::url:
            return text(e.Url, "Url");
        }
        // Reached only by an event_key without a case above; its value must still be consumed, or
        // the member walk would lose its place.
        return skip_value(1);
    }

    // Guesses the kind from the first byte, which must be loaded. A null pointer means that no
    // JSON value of another kind starts here, so wrong_kind() reports the character itself. A
    // misspelt null lands there too, because is_null() was tried before.
    const char* kind_here() const
    {
        switch (peek()) {
        case '"':
            return "string";
        case '{':
            return "object";
        case '[':
            return "array";
        case 't':
        case 'f':
            return "boolean";
        default:
            return (peek() == '-' || (peek() >= '0' && peek() <= '9')) ? "number" : nullptr;
        }
    }

    bool wrong_kind(const char* field, const char* wanted)
    {
        const char* kind = kind_here();
        if (!kind)
            return unexpected();
        return stop(std::string("cannot decode a JSON ") + kind + " into the " + wanted + " field " + field);
    }

    // Reads a JSON whole number into a field of any integer type. A null stores 0. The digits are
    // scanned by index first and converted only at the end, so a refused number leaves the field
    // as it was.
    template <typename T>
    bool integer(T& out, const char* field)
    {
        if (at_end())
            return unexpected();
        if (is_null()) {
            out = 0;
            return true;
        }
        const char c = peek();
        if (c != '-' && (c < '0' || c > '9'))
            return wrong_kind(field, "integer");
        const std::size_t start = pos_;
        std::size_t i = pos_;
        if (text_[i] == '-')
            ++i;
        if (!avail(i) || text_[i] < '0' || text_[i] > '9') {
            // Moves the cursor to the offending byte, so that the offset in the error is exact.
            pos_ = i;
            return unexpected();
        }
        // JSON allows no leading zeros: of "007" only the first 0 is taken, and elements() then
        // refuses the next one.
        if (text_[i] == '0') {
            ++i;
        } else {
            while (avail(i) && text_[i] >= '0' && text_[i] <= '9')
                ++i;
        }
        // Refused even when the value would be whole, as with 1e3 or 2.0.
        if (avail(i) && (text_[i] == '.' || text_[i] == 'e' || text_[i] == 'E'))
            return stop(std::string("the field ") + field +
                        " takes a whole number, not a fraction or exponent");
        // The view is taken only now, since the avail() calls above may have moved the window.
        const std::string_view digits = text_.substr(start, i - start);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        // Covers values too large for the field's type and, for an unsigned type, a minus sign,
        // which from_chars does not accept.
        if (ec != std::errc() || end != digits.data() + digits.size())
            return stop("the number " + std::string(digits) + " is out of range for the field " + field);
        pos_ = i;
        return true;
    }

    bool text(std::string& out, const char* field)
    {
        if (at_end())
            return unexpected();
        if (is_null()) {
            out.clear();
            return true;
        }
        if (peek() != '"')
            return wrong_kind(field, "text");
        return string_value(out);
    }

    // A JSON string at pos_ into `out`: escapes decoded, invalid UTF-8 and
    // lone surrogates replaced by U+FFFD.
    bool string_value(std::string& out)
    {
        out.clear();
        ++pos_; // opening quote
        while (true) {
            // Copy the plain run in one go.
            std::size_t run = pos_;
            // Stops at whatever needs a closer look: a quote, a backslash, a control byte or the
            // start of a multi-byte character.
            while (avail(run)) {
                const auto c = static_cast<unsigned char>(text_[run]);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
                    break;
                ++run;
            }
            out.append(text_.data() + pos_, run - pos_);
            pos_ = run;
            if (at_end())
                return unexpected();
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++pos_;
                return true;
            }
            // JSON requires control characters in strings to be escaped, so a raw line feed or tab
            // is refused.
            if (c < 0x20)
                return stop("control byte in a JSON string");
            if (c >= 0x80) {
                // Loads the rest of a character of up to four bytes, which may be split between
                // two reads. At the end of input fewer bytes are fine; utf8_sequence() checks the
                // length.
                avail(pos_ + 3);
                const std::size_t n = utf8_sequence(text_.substr(pos_));
                if (n == 0) {
                    append_utf8(replacement_char, out);
                    // Steps over one byte only, so a valid character right after a bad byte
                    // survives: E2 82 41 gives two U+FFFD and then "A".
                    ++pos_;
                } else {
                    out.append(text_.data() + pos_, n);
                    pos_ += n;
                }
                continue;
            }
            // Backslash.
            if (!avail(pos_ + 1)) {
                // The cursor goes to the end so that unexpected() reports the input as ended, not
                // the backslash as invalid.
                pos_ = text_.size();
                return unexpected();
            }
            const char e = text_[pos_ + 1];
            // Passes the backslash and the letter after it; for a "u" escape the cursor now stands
            // on the first hex digit.
            pos_ += 2;
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                auto unit = hex4();
                if (!unit)
                    return stop("invalid \\u escape in a JSON string");
                std::uint32_t cp = *unit;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // A high surrogate takes the low one that follows, if any.
                    avail(pos_ + 1);
                    if (text_.substr(pos_, 2) == "\\u") {
                        const std::size_t saved = pos_;
                        pos_ += 2;
                        auto low = hex4();
                        if (!low)
                            return stop("invalid \\u escape in a JSON string");
                        if (*low >= 0xDC00 && *low <= 0xDFFF) {
                            // Each half supplies ten bits: D83D and DE00 give 0x10000 + (0x3D <<
                            // 10) + 0x200 = 0x1F600.
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                        } else {
                            cp = replacement_char;
                            pos_ = saved; // the second escape stands on its own
                        }
                    } else {
                        cp = replacement_char;
                    }
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    cp = replacement_char;
                }
                append_utf8(cp, out);
                break;
            }
            default:
                // Steps back onto the letter after the backslash, so the error offset points at
                // it.
                pos_ -= 1;
                return stop("invalid escape in a JSON string");
            }
        }
    }

    // Reads exactly four hex digits, each shifting the value up by four bits: "00E9" gives 0xE9.
    // The cursor moves only when all four are valid; a shorter or malformed group gives no value.
    std::optional<std::uint32_t> hex4()
    {
        if (!avail(pos_ + 3))
            return std::nullopt;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = textutil::hex_digit_value(text_[pos_ + static_cast<std::size_t>(i)]);
            if (h < 0)
                return std::nullopt;
            v = (v << 4) | static_cast<std::uint32_t>(h);
        }
        pos_ += 4;
        return v;
    }

    // Checks and passes over any JSON value.
    bool skip_value(int depth)
    {
        // Every nested list or object adds one to the depth, which bounds the recursion: a value
        // at depth 512 is still read, one at 513 is refused.
        if (depth > max_depth)
            return stop("JSON nested too deeply");
        skip_ws();
        if (at_end())
            return unexpected();
        switch (peek()) {
        case '"':
            // The text is decoded just to check it and is then discarded; scratch_ keeps its
            // buffer for the next one.
            return string_value(scratch_);
        case '{':
            ++pos_;
            return members([&](std::string_view) { return skip_value(depth + 1); });
        case '[':
            ++pos_;
            return elements(']', [&] { return skip_value(depth + 1); });
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return skip_number();
        }
    }

    // Follows the JSON number grammar without converting, so size does not matter: "-0.5e+10"
    // passes, while "1." and "1e" fail at the byte where a digit is due. After a leading 0 no
    // further digit is taken, which leaves "01" for the caller to refuse.
    bool skip_number()
    {
        std::size_t i = pos_;
        auto digit = [&](std::size_t at) { return avail(at) && text_[at] >= '0' && text_[at] <= '9'; };
        if (avail(i) && text_[i] == '-')
            ++i;
        if (!digit(i)) {
            pos_ = i;
            return unexpected();
        }
        if (text_[i] == '0')
            ++i;
        else
            while (digit(i))
                ++i;
        if (avail(i) && text_[i] == '.') {
            ++i;
            if (!digit(i)) {
                pos_ = i;
                return unexpected();
            }
            while (digit(i))
                ++i;
        }
        if (avail(i) && (text_[i] == 'e' || text_[i] == 'E')) {
            ++i;
            if (avail(i) && (text_[i] == '+' || text_[i] == '-'))
                ++i;
            if (!digit(i)) {
                pos_ = i;
                return unexpected();
            }
            while (digit(i))
                ++i;
        }
        pos_ = i;
        return true;
    }

    // What can be read now: the caller's text, or window_ when a reader is used. It must be
    // assigned again whenever window_ changes.
    std::string_view text_;
    std::size_t pos_ = 0;
    // Reader only: the window, its offset in the file, the largest it got.
    const EventByteSource* source_ = nullptr;
    // True suits the text form, which has nothing more to load; the reader constructor clears it.
    bool eof_ = true;
    std::string window_;
    std::size_t base_ = 0;
    std::size_t peak_ = 0;
    common::Error read_error_;
    // Shared by all nesting levels, so it holds just the key read last.
    std::string key_;
    std::string scratch_;
    // Reused for each list element; handlers get a reference to it that is good only during the
    // call.
    MonitoringEvent event_;
    common::Error error_;
};

} // namespace

common::Error ArrayOfEvents::UnmarshalJSON(std::string_view text)
{
    // Covers a file without an "events" key, for which the List handler below is never called.
    Events.clear();
    EventStreamHandlers handlers;
    // Drops what an earlier list delivered: with two "events" keys holding 3 and 2 events, the
    // last 2 remain. After an error, Events keeps those decoded before it.
    handlers.List = [this](std::size_t) { Events.clear(); };
    handlers.Event = [this](std::size_t, MonitoringEvent& event) { Events.push_back(std::move(event)); };
    return Decoder(text).DecodeFile(handlers);
}

// Events reach the handlers before the rest of the file is known to be valid, so a caller that
// needs all or nothing must hold them back until this returns without error. The peak is reported
// after a failure as well.
common::Error DecodeEventStream(const EventByteSource& source, const EventStreamHandlers& handlers,
                                std::size_t* peak)
{
    Decoder decoder(source);
    auto error = decoder.DecodeFile(handlers);
    if (peak != nullptr)
        *peak = decoder.Peak();
    return error;
}

common::Error MonitoringEvent::UnmarshalJSON(std::string_view text)
{
    return Decoder(text).DecodeEvent(*this);
}

} // namespace monitoring
