/*
 * Reads the list at HV_URLHAUS_LIST line by line into texts, without carriage returns, blank lines
 * and lines that begin with '!' or '#'.
 */
#pragma once

// The entries of the urlhaus list (host or host/path texts, no scheme).

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

inline std::vector<std::string> urlhaus_entries()
{
    std::ifstream in(HV_URLHAUS_LIST);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '!' || line[0] == '#')
            continue;
        out.push_back(line);
    }
    // A file that cannot be opened ends here too, since it yields no lines.
    if (out.empty()) {
        throw std::runtime_error("no entries in " HV_URLHAUS_LIST " (package webext-ublock-origin-firefox)");
    }
    return out;
}
