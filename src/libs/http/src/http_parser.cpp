/*
 * Turns the text of an HTTP message into a request or response object, and takes apart
 * Content-Type and Content-Disposition values. The factories look for the first CRLF CRLF, hand
 * everything up to and including it to the matching http_parser method and keep the rest as the
 * body. That method copies the head into raw_header and reads its lines as views of this copy, so
 * raw_header must not change until parse_head returns. The first line goes to a callback, the
 * lines after it become header entries.
 */
#include "http/http_parser.h"

#include "http/line_breaks.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace http {
namespace {

constexpr const char* white = " \t\n\v\f\r";

std::string trim(const std::string& s)
{
    auto b = s.find_first_not_of(white);
    // Without this return a string of nothing but blanks would pass npos to substr as its start,
    // which throws.
    if (b == std::string::npos)
        return {};
    auto e = s.find_last_not_of(white);
    return s.substr(b, e - b + 1);
}

bool is_white(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// trim() on a view: nothing is copied.
std::string_view trim_view(std::string_view s)
{
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && is_white(s[b]))
        ++b;
    while (e > b && is_white(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

// Calls `visit` with each piece of `text` cut at every single `a` and every
// single `b`; empty pieces are visited too. The pieces are views of `text`:
// a head is read without a copy per line.
template <class Visit>
void for_each_piece(std::string_view text, char a, char b, Visit&& visit)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = find_either(text, start, a, b);
        // find_either answers text.size() when no separator is left. The tail is visited even when
        // empty: "a\n" gives "a" and then "".
        if (at == text.size()) {
            visit(text.substr(start));
            return;
        }
        visit(text.substr(start, at - start));
        start = at + 1;
    }
}

// How many LF bytes `text` holds: the lines of a head, to make room for
// its fields at once.
std::size_t count_line_feeds(std::string_view text)
{
    // A line ended by a lone CR is not counted. The number only sizes a reserve, so a low count
    // costs a regrowth and loses no entry.
    std::size_t count = 0;
    const char* at = text.data();
    const char* const end = at + text.size();
    while (at != end) {
        const auto* lf = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        if (lf == nullptr)
            break;
        ++count;
        at = lf + 1;
    }
    return count;
}

// Every single CR and every single LF separates; empty pieces stay.
template <class Visit>
void for_each_line(std::string_view head, Visit&& visit)
{
    for_each_piece(head, '\r', '\n', visit);
}

// A line becomes a known entry only if it has a colon with text on both sides after trimming:
// "Host : a " gives "Host" and "a". Otherwise the whole line is kept untrimmed as a raw entry, as
// with "Empty:".
void add_header_line(headers& h, std::string_view line)
{
    // Each CRLF yields an empty piece between its CR and its LF, so empty lines must be dropped
    // here.
    if (line.empty())
        return;
    // The first colon cuts, so the value may hold more of them: "Host: a:8080" gives "a:8080".
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        h.add_header(header{false, std::string(line), {}});
        return;
    }
    auto name = trim_view(line.substr(0, colon));
    auto value = trim_view(line.substr(colon + 1));
    if (!name.empty() && !value.empty())
        h.add_header(header{true, std::string(name), std::string(value)});
    else
        h.add_header(header{false, std::string(line), {}});
}

// The head's first line to `first_line`, the others as header lines.
template <class FirstLine>
void parse_head(std::string_view head, headers& h, FirstLine&& first_line)
{
    // Room for every line at once: a head of a dozen headers otherwise grows
    // the list four times.
    h.entries.reserve(h.entries.size() + count_line_feeds(head));
    // The first piece counts even when it is empty: a head that opens with CRLF has an empty first
    // line, and its real start line is then read as a header line.
    bool first = true;
    for_each_line(head, [&](std::string_view line) {
        if (first) {
            first = false;
            first_line(line);
        } else {
            add_header_line(h, line);
        }
    });
}

// Accepts an optional sign and decimal digits, and throws on an empty field, a lone sign, another
// character or a value above 4294967295. It does not check for a sensible HTTP status: 999 passes.
std::uint32_t parse_status_code(const std::string& field)
{
    static const char* bad = "bad lexical cast: source type value could not be interpreted as target";
    std::size_t i = 0;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-'))
        negative = field[i++] == '-';
    if (i == field.size())
        throw std::runtime_error(bad);
    std::uint64_t value = 0;
    for (; i < field.size(); ++i) {
        char c = field[i];
        if (c < '0' || c > '9')
            throw std::runtime_error(bad);
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so the 64-bit value cannot wrap: it is at most 4294967295
        // before the next multiplication by ten.
        if (value > 0xFFFFFFFFull)
            throw std::runtime_error(bad);
    }
    auto v = static_cast<std::uint32_t>(value);
    return negative ? static_cast<std::uint32_t>(0u - v) : v;
}

template <class record, class parse_fn>
std::shared_ptr<record> construct(const std::string& text, parse_fn parse)
{
    // No blank line means the head is incomplete, which the caller sees as null. A bad status line
    // is reported by an exception from parse instead.
    auto end = text.find("\r\n\r\n");
    if (end == std::string::npos)
        return nullptr;
    auto r = std::make_shared<record>();
    // The four bytes of the separator belong to the head. For "GET\r\n\r\n" end is 3, the head is
    // 7 bytes long and the body is an empty string, not null.
    parse(r, text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end + 4));
    r->body = std::make_shared<std::string>(text.substr(end + 4));
    return r;
}

} // namespace

std::shared_ptr<request> request_factory::construct(const std::string& text)
{
    // The qualified name is needed: a plain construct would find this member function before the
    // template above.
    return http::construct<request>(text, &http_parser::parse_request_headers);
}

std::shared_ptr<response> response_factory::construct(const std::string& text)
{
    return http::construct<response>(text, &http_parser::parse_response_headers);
}

void http_parser::parse_request_headers(const std::shared_ptr<request>& r, iterator begin, iterator end)
{
    r->raw_header.assign(begin, end);
    parse_head(r->raw_header, r->headers, [&r](std::string_view line) {
        // Fields at every single blank: method, target, version.
        std::size_t field = 0;
        // Two blanks in a row enclose an empty field: "GET  /path HTTP/1.1" gives an empty uri and
        // "/path" as version. A fourth field and those after it are dropped.
        for_each_piece(line, ' ', '\t', [&](std::string_view piece) {
            if (field == 0)
                r->method.assign(piece);
            else if (field == 1)
                r->uri.assign(piece);
            else if (field == 2)
                r->version.assign(piece);
            ++field;
        });
    });
}

void http_parser::parse_response_headers(const std::shared_ptr<response>& r, iterator begin, iterator end)
{
    r->raw_header.assign(begin, end);
    parse_head(r->raw_header, r->headers, [&r](std::string_view line) {
        // Trimming the line first makes "HTTP/1.1 200 " read the same as "HTTP/1.1 200".
        auto first = trim(std::string(line));
        auto space = first.find(' ');
        if (space == std::string::npos)
            throw std::runtime_error(
                "http_parser::parse_response_headers - cannot parse (part1) first line of HTTP response");
        r->version = first.substr(0, space);
        // The second trim allows extra blanks before the code. After the code only one space is
        // cut, so "404  Not  Found" has the reason " Not  Found".
        auto rest = trim(first.substr(space + 1));
        // RFC 9112 allows an empty reason phrase ("HTTP/1.1 200"), and real servers send it.
        auto space2 = rest.find(' ');
        if (space2 == std::string::npos) {
            r->status_code = parse_status_code(rest);
            r->reason.clear();
        } else {
            r->status_code = parse_status_code(rest.substr(0, space2));
            r->reason = rest.substr(space2 + 1);
        }
    });
}

// Every line in the range is taken as a header line, so a start line must not be among them.
void http_parser::parse_headers(headers& h, std::vector<std::string>::const_iterator first,
                                std::vector<std::string>::const_iterator last)
{
    for (; first != last; ++first)
        add_header_line(h, *first);
}

// media_type is always assigned, though it may be empty. charset is written only when a usable
// parameter turns up, and the first such one wins; otherwise the caller's value stays.
void parse_content_type(const std::string& value, std::string& media_type, std::string& charset)
{
    std::vector<std::string> pieces;
    std::string current;
    for (char c : value) {
        if (c == ';') {
            pieces.push_back(std::move(current));
            // The move leaves current in an unspecified state, so it is cleared before the next
            // piece is collected.
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    pieces.push_back(std::move(current));
    media_type = trim(pieces.front());
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const auto& piece = pieces[i];
        auto eq = piece.find('=');
        // A parameter needs exactly one '=', so "charset=a=b" is passed over.
        if (eq == std::string::npos || piece.find('=', eq + 1) != std::string::npos)
            continue;
        auto key = trim(piece.substr(0, eq));
        // This length test also keeps key[k] in range in the loop below.
        if (key.size() != 7)
            continue;
        bool match = true;
        for (std::size_t k = 0; k < 7; ++k) {
            char c = key[k];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            if (c != "charset"[k])
                match = false;
        }
        if (!match)
            continue;
        auto cs = trim(piece.substr(eq + 1));
        auto quote = [](char c) { return c == '"' || c == '\''; };
        if (!cs.empty() && quote(cs.front()) && quote(cs.back())) {
            // A lone quote is both front and back. It must give an empty string, because size() -
            // 2 would wrap.
            cs = cs.size() >= 2 ? cs.substr(1, cs.size() - 2) : std::string();
        }
        charset = cs;
        return;
    }
}

// file_name is assigned only when a non-empty name is found; an empty "filename=" lets the search
// go on to the next piece.
void parse_filename(const std::string&, const std::string& content_disposition, std::string& file_name)
{
    if (content_disposition.empty())
        return;
    std::size_t pos = 0;
    while (pos <= content_disposition.size()) {
        auto next = content_disposition.find(';', pos);
        std::string piece =
            content_disposition.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        // The text must match exactly, with its '=' right after the word, so "filename*=" is not
        // taken. The 9 below is the length of "filename=".
        auto at = piece.find("filename=");
        if (at != std::string::npos) {
            auto name = trim(piece.substr(at + 9));
            if (!name.empty() && name.front() == '"')
                name.erase(0, 1);
            if (!name.empty() && name.back() == '"')
                name.pop_back();
            if (!name.empty()) {
                file_name = name;
                return;
            }
        }
        if (next == std::string::npos)
            break;
        // Skips a whole run of semicolons, so "attachment;; filename=a.txt" has no empty piece in
        // between.
        pos = content_disposition.find_first_not_of(';', next);
        if (pos == std::string::npos)
            break;
    }
}

} // namespace http
