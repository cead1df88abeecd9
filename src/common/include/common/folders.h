#pragma once

#include <string>
#include <string_view>

namespace common {

// The install folders of one program, made once at start and passed by value.
struct Folders {
    std::string Bin;
    std::string Etc;
    std::string Var;
    // The build-identity field the program chose the folders by.
    std::string Distrib;
};

// The system name of a build without a build identity; it selects the
// development root instead of the product's install root.
inline constexpr std::string_view development_system = "windows";

// "/opt/halvetra/{bin,etc,var}" for every system but the development one.
// Touches no file and cannot fail.
Folders ConstructFolders(std::string_view system);

// The four fields of the build string "version-platform-system-distribution".
struct BuildIdentity {
    std::string Version;
    std::string Platform;
    std::string System;
    std::string Distribution;
};

// Splits a build string at every "-"; pieces past the fourth are ignored and
// fewer than four make no valid build, which gives the identity of a build
// without one (version "0.0.0.0", platform "amd64", the development system).
BuildIdentity ParseBuildIdentity(std::string_view build);

// The identity this program was built with.
BuildIdentity CurrentBuildIdentity();

} // namespace common
