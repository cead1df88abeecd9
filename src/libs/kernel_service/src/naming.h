#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace hv {

// Runs one engine's build; a failure whose text names none of the engine's
// files gets them appended, so the log says which definition file is bad.
template <class Build>
auto naming(const std::vector<std::string>& files, Build&& build) -> decltype(build())
{
    try {
        return build();
    } catch (const std::exception& e) {
        const std::string what = e.what();
        std::string names;
        for (const auto& file : files) {
            if (file.empty())
                continue;
            if (what.find(file) != std::string::npos)
                throw;
            names += (names.empty() ? "" : ", ") + file;
        }
        if (names.empty())
            throw;
        throw std::runtime_error(what + " (" + names + ")");
    }
}

} // namespace hv
