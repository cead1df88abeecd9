#include "config/json.h"

#include "config/json_reader.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace cfg::json {
namespace {

using document = json_reader::document;

// Objects read through this model nest at most eight levels.
constexpr int max_depth = 7;

const char* kind_name(std::int32_t type)
{
    switch (type) {
    case value::value_unknown:
        return "value_unknown";
    case value::value_bool:
        return "value_bool";
    case value::value_string:
        return "value_string";
    case value::value_decimal:
        return "value_decimal";
    case value::value_object:
        return "value_object";
    default:
        return "default";
    }
}

object remap(const document& doc, int depth);

// Converts one JSON value; returns false for a kind the model does not hold.
bool remap_value(const document& v, int depth, value& out)
{
    if (v.is_string()) {
        out = value::make_string(v.get<std::string>());
    } else if (v.is_boolean()) {
        out = value::make_bool(v.get<bool>());
    } else if (json_reader::is_int(v)) {
        // The reader's 32-bit integer, sign-extended and taken as unsigned.
        const std::int64_t wide = json_reader::get_int(v);
        out = value::make_decimal(static_cast<std::uint64_t>(wide));
    } else if (v.is_object()) {
        out = value::make_object(remap(v, depth + 1));
    } else {
        return false;
    }
    return true;
}

object remap(const document& doc, int depth)
{
    if (depth > max_depth)
        throw std::runtime_error("json::remap - too deep json object hierarchy detected");
    object result;
    for (const auto& [key, member] : doc.items()) {
        value v;
        if (!remap_value(member, depth, v))
            throw std::runtime_error("json::object::remap_value - cannot remap value" + key);
        result.insert(key, v);
    }
    return result;
}

// The source named in parse failures: never the text itself, which may hold
// a secret (a bind password, for one).
std::string describe_text(const std::string& text)
{
    return "(text of " + std::to_string(text.size()) + " bytes)";
}

std::string root_fault(const std::string& text, const document& doc)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    return std::string("top-level value is ") + doc.type_name() + " at " +
           json_reader::position(text, first == std::string::npos ? 0 : first);
}

object object_from_text(const std::string& text, const std::string& source)
{
    std::string fault;
    const auto doc = json_reader::parse(text, fault);
    if (doc && !doc->is_object())
        fault = root_fault(text, *doc);
    if (!doc || !doc->is_object())
        throw std::runtime_error("cannot create object from string " + source + ": " + fault);
    return remap(*doc, 0);
}

array array_from_text(const std::string& text, const std::string& source)
{
    std::string fault;
    const auto doc = json_reader::parse(text, fault);
    if (doc && !doc->is_array())
        fault = root_fault(text, *doc);
    if (!doc || !doc->is_array())
        throw std::runtime_error("cannot create array from string " + source + ": " + fault);
    array result;
    std::size_t index = 0;
    for (const auto& element : *doc) {
        value v;
        if (!remap_value(element, 0, v))
            throw std::runtime_error("json::object::remap_value - cannot remap value " +
                                     std::string(element.type_name()) + " at element " +
                                     std::to_string(index) + " of " + source);
        result.items.push_back(std::move(v));
        ++index;
    }
    return result;
}

std::string read_whole(const std::string& path, const char* who)
{
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) || ec)
        throw std::runtime_error(std::string(who) + " - file '" + path +
                                 "' does not exist or is not accessible");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(std::string(who) + " - file '" + path + "' cannot be opened");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

value value::make_bool(bool b)
{
    value v;
    v.type = value_bool;
    v.b_ = b;
    return v;
}

value value::make_string(std::string s)
{
    value v;
    v.type = value_string;
    v.s_ = std::move(s);
    return v;
}

value value::make_decimal(std::uint64_t d)
{
    value v;
    v.type = value_decimal;
    v.d_ = d;
    return v;
}

value value::make_object(object o)
{
    value v;
    v.type = value_object;
    v.o_ = std::move(o);
    return v;
}

value::operator std::string() const
{
    if (type != value_string)
        throw std::runtime_error("json::value - type is not string, " + serialize());
    return s_;
}

value::operator std::uint64_t() const
{
    if (type != value_decimal)
        throw std::runtime_error("json::value - type is not decimal, " + serialize());
    return d_;
}

value::operator bool() const
{
    if (type != value_bool)
        throw std::runtime_error("json::value - type is not bool, " + serialize());
    return b_;
}

value::operator object() const
{
    if (type != value_object)
        throw std::runtime_error("json::value - type is not object, " + serialize());
    return o_;
}

std::string value::serialize() const
{
    return std::string("type - ") + kind_name(type) + ", s_ - " + s_ + ", d_ - " + std::to_string(d_) +
           ", b_ - " + (b_ ? "1" : "0") + ", o_ - " + o_.serialize();
}

value object::operator[](const std::string& key) const
{
    const auto it = members_.find(key);
    if (it == members_.end())
        throw std::runtime_error("json::object::operator - cannot find attribute " + key);
    return it->second;
}

void object::insert(const std::string& key, const value& v)
{
    members_[key] = v;
}

std::string object::serialize() const
{
    std::string out;
    for (const auto& [key, v] : members_)
        out += "( key => " + key + ", value => " + v.serialize() + ")";
    return out;
}

object object::from_string(const std::string& text)
{
    return object_from_text(text, describe_text(text));
}

object object::from_file(const std::string& path)
{
    auto o = object_from_text(read_whole(path, "json::object::from_file"), "file '" + path + "'");
    o.set_origin(path, "");
    return o;
}

array array::from_string(const std::string& text)
{
    return array_from_text(text, describe_text(text));
}

array array::from_file(const std::string& path)
{
    return array_from_text(read_whole(path, "json::array::from_file"), "file '" + path + "'");
}

namespace {

// Reads o[key] with `read`, adding the file and the key path to a failure's
// fixed message.
template <typename Read>
auto read_key(const object& o, const std::string& key, Read read)
{
    try {
        return read(o[key]);
    } catch (const std::runtime_error& e) {
        if (o.file().empty())
            throw;
        throw std::runtime_error(std::string(e.what()) + " (key '" + o.key_path() + key + "' in file '" +
                                 o.file() + "')");
    }
}

} // namespace

std::string get_string(const object& o, const std::string& key)
{
    return read_key(o, key, [](const value& v) { return static_cast<std::string>(v); });
}

std::uint64_t get_decimal(const object& o, const std::string& key)
{
    return read_key(o, key, [](const value& v) { return static_cast<std::uint64_t>(v); });
}

bool get_bool(const object& o, const std::string& key)
{
    return read_key(o, key, [](const value& v) { return static_cast<bool>(v); });
}

object get_object(const object& o, const std::string& key)
{
    auto nested = read_key(o, key, [](const value& v) { return static_cast<object>(v); });
    nested.set_origin(o.file(), o.key_path() + key + ".");
    return nested;
}

std::vector<std::string> load_string_array(const std::string& path)
{
    const auto a = array::from_file(path);
    std::vector<std::string> result;
    result.reserve(a.size());
    for (const auto& v : a)
        result.push_back(static_cast<std::string>(v));
    return result;
}

} // namespace cfg::json
