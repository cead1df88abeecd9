/*
 * Keeps header lines in arrival order, finds them by name and writes them back out. Get, set and
 * delete share one lookup rule: the first known entry whose name matches without regard to ASCII
 * case, with raw entries passed over. Entries appended through the methods are checked first, and
 * a bad one throws before the list changes. Both writers give a raw entry back as its bare text,
 * without a colon.
 */
#include "http/headers.h"

#include <stdexcept>
#include <utility>

namespace http {
namespace {

char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Exact bytes are compared first, so case folding runs only where they differ. "Host" equals
// "HOST"; names of different length never match.
bool same_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && upper(a[i]) != upper(b[i]))
            return false;
    return true;
}

// A raw entry must have an empty value, because the writers put out only its name and a value
// would be lost.
bool valid(const header& h)
{
    if (h.name.empty())
        return false;
    return h.known ? !h.value.empty() : h.value.empty();
}

} // namespace

header_list::const_iterator find_header(const header_list& entries, std::string_view name)
{
    for (auto it = entries.begin(); it != entries.end(); ++it)
        if (it->known && same_name(it->name, name))
            return it;
    return entries.end();
}

header_list::iterator find_header_mutable(header_list& entries, std::string_view name)
{
    for (auto it = entries.begin(); it != entries.end(); ++it)
        if (it->known && same_name(it->name, name))
            return it;
    return entries.end();
}

void headers::add_header(const header& h)
{
    if (!valid(h))
        throw std::runtime_error("protocol::http::headers - cannot add invalid header");
    entries.push_back(h);
}

void headers::add_header(header&& h)
{
    if (!valid(h))
        throw std::runtime_error("protocol::http::headers - cannot add invalid header");
    entries.push_back(std::move(h));
}

// A match keeps its position and the spelling of its name, and only its value changes; later
// duplicates stay as they are. Without a match a known entry goes to the end.
void headers::set_header(std::string_view name, std::string_view value)
{
    auto it = find_header_mutable(entries, name);
    if (it != entries.end()) {
        it->value.assign(value);
        return;
    }
    // Built in place: the name and value are copied once.
    header h{true, std::string(name), std::string(value)};
    if (!valid(h))
        throw std::runtime_error("protocol::http::headers - cannot add invalid header");
    entries.push_back(std::move(h));
}

// Removes one entry at most: with two "Via" lines the second remains. An absent name changes
// nothing.
void headers::del_header(std::string_view name)
{
    auto it = find_header_mutable(entries, name);
    if (it != entries.end())
        entries.erase(it);
}

void headers::get_header(std::string_view name, std::string& value) const
{
    auto it = find_header(entries, name);
    if (it == entries.end())
        value.clear();
    else
        value = it->value;
}

std::string headers::get_host() const
{
    auto it = find_header(entries, "Host");
    return it == entries.end() ? std::string() : it->value;
}

// Map keys are compared exactly, so "Via" and "via" give two keys, while of two "Via" lines the
// later value wins.
void headers::get_known_headers(std::map<std::string, std::string>& out) const
{
    out.clear();
    for (const auto& h : entries)
        if (h.known)
            out[h.name] = h.value;
}

void append_to(std::string& out, const headers& h)
{
    for (const auto& e : h.entries) {
        out += e.name;
        if (e.known) {
            out += ": ";
            out += e.value;
        }
        out += "\r\n";
    }
}

std::ostream& operator<<(std::ostream& out, const headers& h)
{
    for (const auto& e : h.entries) {
        if (e.known)
            out << e.name << ": " << e.value << "\r\n";
        else
            out << e.name << "\r\n";
    }
    return out;
}

} // namespace http
