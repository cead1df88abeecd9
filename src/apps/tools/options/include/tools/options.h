#pragma once

#include <string>
#include <vector>

namespace tools {

// The arguments after the program's name, with "--name=" written as "--name"
// and an empty value: the tools refuse an empty value with their own
// messages, where the command-line parser would call it malformed.
inline std::vector<std::string> split_empty_values(int argc, char** argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.size() > 3 && arg.starts_with("--") && arg.back() == '=' && arg.find('=') == arg.size() - 1) {
            arg.pop_back();
            args.push_back(std::move(arg));
            args.emplace_back();
        } else {
            args.push_back(std::move(arg));
        }
    }
    return args;
}

} // namespace tools
