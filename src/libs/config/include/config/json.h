#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The strict value model of the daemon's configuration files. A file is read
// into plain values (nothing, bool, text, unsigned number, object) and every
// accessor fails with a fixed message when a key is missing or a value has
// another kind; floating-point numbers, nulls and arrays inside objects are
// refused while the model is built.
namespace cfg::json {

class value;

class object {
public:
    // A copy of the value under `key`; throws when there is none.
    value operator[](const std::string& key) const;
    void insert(const std::string& key, const value& v);
    std::string serialize() const;

    bool empty() const { return members_.empty(); }
    std::size_t size() const { return members_.size(); }
    const std::map<std::string, value>& members() const { return members_; }

    static object from_string(const std::string& text);
    static object from_file(const std::string& path);

    // Where the object was read: its file (empty for a text) and the key
    // path that leads to it ("a.b."), so a bad value names both.
    const std::string& file() const { return file_; }
    const std::string& key_path() const { return key_path_; }
    void set_origin(std::string file, std::string key_path)
    {
        file_ = std::move(file);
        key_path_ = std::move(key_path);
    }

private:
    std::map<std::string, value> members_;
    std::string file_;
    std::string key_path_;
};

class value {
public:
    enum kind : std::int32_t {
        value_unknown = 0,
        value_bool = 1,
        value_string = 2,
        value_decimal = 3,
        value_object = 4,
    };

    value() = default;
    static value make_bool(bool b);
    static value make_string(std::string s);
    static value make_decimal(std::uint64_t d);
    static value make_object(object o);

    explicit operator std::string() const;
    explicit operator std::uint64_t() const;
    explicit operator bool() const;
    explicit operator object() const;

    std::string serialize() const;

    kind type = value_unknown;
    std::string s_;
    std::uint64_t d_ = 0;
    bool b_ = false;
    object o_;
};

class array {
public:
    static array from_string(const std::string& text);
    static array from_file(const std::string& path);

    std::vector<value> items;

    auto begin() const { return items.begin(); }
    auto end() const { return items.end(); }
    std::size_t size() const { return items.size(); }
};

// The texts of a top-level array of strings, in file order.
std::vector<std::string> load_string_array(const std::string& path);

// Typed reads of one key: the value under `key` converted to the field's
// type, with the fixed messages of the model; for an object read from a file
// the message goes on with the file and the key path.
std::string get_string(const object& o, const std::string& key);
std::uint64_t get_decimal(const object& o, const std::string& key);
bool get_bool(const object& o, const std::string& key);
object get_object(const object& o, const std::string& key);

} // namespace cfg::json
