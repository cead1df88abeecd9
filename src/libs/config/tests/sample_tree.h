#pragma once

#include "config/storage_factory.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <stdlib.h>
#include <string>

namespace cfg::test {

// A private install root holding a copy of the sample configuration, with
// the list files its settings name, so each test can break one file.
class sample_tree {
public:
    sample_tree()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "hvcfg-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        root = pattern;
        namespace fs = std::filesystem;
        fs::create_directories(root / "bin");
        fs::create_directories(root / "var" / "temp");
        fs::copy(fs::path(HV_FIXTURES_DIR) / "etc_sample", root / "etc", fs::copy_options::recursive);
        write("var/spool/adblock/easylist.txt", "[Adblock Plus 2.0]\n");
        write("var/spool/privacy/easyprivacy.txt", "[Adblock Plus 2.0]\n");
    }
    ~sample_tree() { std::filesystem::remove_all(root); }
    sample_tree(const sample_tree&) = delete;
    sample_tree& operator=(const sample_tree&) = delete;

    std::string path(const std::string& relative) const { return (root / relative).string(); }

    void write(const std::string& relative, const std::string& content) const
    {
        const auto p = root / relative;
        if (std::filesystem::is_directory(p))
            std::filesystem::remove_all(p);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    }

    // Sets (or, with a null `value`, erases) one top-level key of a JSON
    // object file; `value` is JSON text.
    void patch(const std::string& relative, const std::string& key, const char* value) const
    {
        std::ifstream in(root / relative);
        auto doc = nlohmann::json::parse(in);
        if (value)
            doc[key] = nlohmann::json::parse(value);
        else
            doc.erase(key);
        write(relative, doc.dump(2));
    }

    void remove(const std::string& relative) const { std::filesystem::remove_all(root / relative); }

    std::shared_ptr<storage> load() const
    {
        return storage_factory::get_config(install_paths::under(root.string()));
    }

    // The text of the failure of a load, or "" when it succeeds.
    std::string load_error() const
    {
        try {
            load();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    std::filesystem::path root;
};

// Rows of a failure table: one change to the sample tree and the exact
// message the load must fail with ("@" stands for the install root). With a
// key, `value` replaces (or, when null, erases) that key; without one it
// replaces the whole file (or, when null, removes it).
struct failure_case {
    const char* file;
    const char* key;
    const char* value;
    std::string message;
};

inline void apply(const failure_case& c, const sample_tree& tree)
{
    if (c.key)
        tree.patch(c.file, c.key, c.value);
    else if (c.value)
        tree.write(c.file, c.value);
    else
        tree.remove(c.file);
}

inline std::string expand(const std::string& message, const sample_tree& tree)
{
    std::string out;
    for (const char c : message) {
        if (c == '@')
            out += tree.root.string();
        else
            out += c;
    }
    return out;
}

// A value error read from a file goes on with " (key 'a.b' in file 'f')"
// after its fixed text: splits the two.
inline std::pair<std::string, std::string> split_origin(const std::string& error)
{
    const auto at = error.rfind(" (key '");
    if (at == std::string::npos || error.size() < 2 || error.compare(error.size() - 2, 2, "')") != 0)
        return {error, ""};
    return {error.substr(0, at), error.substr(at)};
}

// Runs every row on a fresh copy of the sample tree: the fixed text exactly,
// and for a value error of a key the row changed, that key and its file.
template <typename Rows>
void expect_failures(const Rows& rows)
{
    for (const auto& row : rows) {
        const sample_tree tree;
        apply(row, tree);
        const auto [text, origin] = split_origin(tree.load_error());
        const std::string what = row.file + (row.key ? std::string(" ") + row.key : std::string()) + " = " +
                                 (row.value ? row.value : "(none)");
        EXPECT_EQ(text, expand(row.message, tree)) << what;
        const bool value_error = row.message.rfind("json::value - type is not", 0) == 0 &&
                                 row.message.find(" in file '") == std::string::npos;
        const bool missing_key = row.message.rfind("json::object::operator - cannot find", 0) == 0;
        if (row.key && (value_error || missing_key)) {
            EXPECT_NE(origin.find("in file '" + (tree.root / row.file).string() + "')"), std::string::npos)
                << what << ": " << origin;
            EXPECT_NE(origin.find(" (key '"), std::string::npos) << what;
        }
    }
}

} // namespace cfg::test
