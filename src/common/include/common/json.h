#pragma once

// Reading and writing records as JSON through a table of fields.
//
// A record lists its fields, in the order they are written, with
//     static constexpr auto JsonFields()
//     {
//         return std::make_tuple(common::Field("port", &RestServiceConfig::Port), ...);
//     }
// Decoding matches a key to a field's name exactly, else without regard to
// ASCII case; keys that name no field are ignored, missing keys and nulls
// leave the field as the caller set it, and a value of the wrong JSON kind is
// an error that still lets the other fields be filled.

#include "common/error.h"

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace common {

using Json = nlohmann::ordered_json;

template <typename Record, typename Member>
struct JsonField {
    const char* name;
    Member Record::*member;
};

template <typename Record, typename Member>
constexpr JsonField<Record, Member> Field(const char* name, Member Record::*member)
{
    return {name, member};
}

template <typename T>
concept JsonRecord = requires
{
    T::JsonFields();
};

// A type with a JSON form of its own (a date written as text, say): it reads
// itself with `Error FromJson(const Json&)` and writes itself with
// `Json ToJson() const`.
template <typename T>
concept JsonValue = requires(T value, const T& constant, const Json& document)
{
    {
        value.FromJson(document)
        } -> std::same_as<Error>;
    {
        constant.ToJson()
        } -> std::convertible_to<Json>;
};

namespace detail {

bool ascii_iequal(std::string_view a, std::string_view b);
// The member of `object` for `name`: the exact key, else the first key equal
// without regard to ASCII case; null when there is none.
const Json* find_member(const Json& object, std::string_view name);
const char* kind_name(const Json& value);
std::string join_path(const std::string& path, std::string_view name);

struct decoder {
    Error first;

    void wrong_kind(const Json& value, const std::string& path, const char* wanted)
    {
        if (!first)
            first = Error("cannot decode JSON " + std::string(kind_name(value)) + " into field '" + path +
                          "' of type " + wanted);
    }

    template <typename T>
    void decode(const Json& value, T& out, const std::string& path)
    {
        if (value.is_null())
            return;
        if constexpr (std::is_same_v<T, Json>) {
            // Free-form values are kept as they stand.
            out = value;
        } else if constexpr (JsonValue<T>) {
            if (auto error = out.FromJson(value); error && !first)
                first = error;
        } else if constexpr (std::is_same_v<T, bool>) {
            if (!value.is_boolean())
                return wrong_kind(value, path, "boolean");
            out = value.get<bool>();
        } else if constexpr (std::is_integral_v<T>) {
            decode_integer(value, out, path);
        } else if constexpr (std::is_floating_point_v<T>) {
            if (!value.is_number())
                return wrong_kind(value, path, "number");
            out = value.get<T>();
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (!value.is_string())
                return wrong_kind(value, path, "string");
            out = value.get<std::string>();
        } else if constexpr (JsonRecord<T>) {
            if (!value.is_object())
                return wrong_kind(value, path, "object");
            std::apply([&](const auto&... field) { (decode_field(value, out, field, path), ...); },
                       T::JsonFields());
        } else {
            decode_container(value, out, path);
        }
    }

    template <typename T>
    void decode_integer(const Json& value, T& out, const std::string& path)
    {
        bool fits = false;
        if (value.is_number_unsigned()) {
            const auto number = value.get<std::uint64_t>();
            fits = number <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
        } else if (value.is_number_integer()) {
            const auto number = value.get<std::int64_t>();
            if constexpr (std::is_signed_v<T>)
                fits = number >= std::numeric_limits<T>::min() && number <= std::numeric_limits<T>::max();
            else
                fits = number >= 0 && static_cast<std::uint64_t>(number) <= std::numeric_limits<T>::max();
        }
        if (!fits)
            return wrong_kind(value, path, "integer");
        out = value.get<T>();
    }

    template <typename Element>
    void decode_container(const Json& value, std::vector<Element>& out, const std::string& path)
    {
        if (!value.is_array())
            return wrong_kind(value, path, "array");
        // A list with a wrong item keeps its previous value as a whole.
        decoder items_decoder;
        std::vector<Element> items(value.size());
        for (std::size_t i = 0; i < value.size(); ++i)
            items_decoder.decode(value[i], items[i], path + "[" + std::to_string(i) + "]");
        if (items_decoder.first) {
            if (!first)
                first = items_decoder.first;
            return;
        }
        out = std::move(items);
    }

    template <typename Element>
    void decode_container(const Json& value, std::map<std::string, Element>& out, const std::string& path)
    {
        if (!value.is_object())
            return wrong_kind(value, path, "object");
        for (const auto& [key, item] : value.items())
            decode(item, out[key], join_path(path, key));
    }

    template <typename Record, typename Member>
    void decode_field(const Json& object, Record& record, const JsonField<Record, Member>& field,
                      const std::string& path)
    {
        if (const Json* value = find_member(object, field.name))
            decode(*value, record.*(field.member), join_path(path, field.name));
    }
};

} // namespace detail

// Fills `value` from a parsed document by the rules above.
template <typename T>
Error DecodeJson(const Json& document, T& value)
{
    detail::decoder decoder;
    decoder.decode(document, value, "");
    return decoder.first;
}

// The record as JSON: fields in their table order, map keys ascending.
template <typename T>
Json EncodeJson(const T& value)
{
    if constexpr (std::is_same_v<T, Json>) {
        return value;
    } else if constexpr (JsonValue<T>) {
        return value.ToJson();
    } else if constexpr (JsonRecord<T>) {
        Json object = Json::object();
        std::apply(
            [&](const auto&... field) { ((object[field.name] = EncodeJson(value.*(field.member))), ...); },
            T::JsonFields());
        return object;
    } else if constexpr (requires { value.begin(); } && !std::is_same_v<T, std::string>) {
        if constexpr (requires { typename T::mapped_type; }) {
            Json object = Json::object();
            for (const auto& [key, item] : value)
                object[key] = EncodeJson(item);
            return object;
        } else {
            Json array = Json::array();
            for (const auto& item : value)
                array.push_back(EncodeJson(item));
            return array;
        }
    } else {
        return Json(value);
    }
}

// Reads the whole file at `path` and decodes it into `value`. A file that
// cannot be read or is not JSON leaves `value` untouched; a syntax or value
// error names the file after its own text.
template <typename T>
Error Deserialize(const std::string& path, T& value);

// The file's text, or the error of opening or reading it.
Result<std::string> ReadWholeFile(const std::string& path);
// The document in `text`, or the parser's error.
Result<Json> ParseJson(const std::string& text);
// `error` with " in file '<path>'" after its text.
Error InFile(const Error& error, const std::string& path);

template <typename T>
Error Deserialize(const std::string& path, T& value)
{
    auto text = ReadWholeFile(path);
    if (text.error)
        return text.error;
    auto document = ParseJson(text.value);
    if (document.error)
        return InFile(document.error, path);
    if (auto error = DecodeJson(document.value, value))
        return InFile(error, path);
    return {};
}

// Encodes a document; an encoding failure (text that is not UTF-8) is returned.
Result<std::string> DumpJson(const Json& document, int indent);

// The value as JSON indented by two blanks per level. A value that cannot be
// encoded gives an empty text and a line "error: <cause>" on standard output.
std::string PrettyJsonText(const Json& document);

template <typename T>
std::string PrettyJson(const T& value)
{
    return PrettyJsonText(EncodeJson(value));
}

// Writes `document` compactly (one line, no trailing line feed) to `path`,
// creating it with mode 0644 or truncating it. An encoding error is returned
// before the file is touched.
Error SerializeJson(const std::string& path, const Json& document);

template <typename T>
Error Serialize(const std::string& path, const T& value)
{
    return SerializeJson(path, EncodeJson(value));
}

} // namespace common
