#pragma once

#include "common/error.h"
#include "updater/config.h"

#include <memory>
#include <string>

namespace updater {

// Judges one downloaded definition file by the exit status of a program in <bin>.
class Validator {
public:
    virtual ~Validator() = default;
    [[nodiscard]] virtual common::Error Validate(const std::string& path) const = 0;
};

enum class ValidatorKind {
    EasyList, // <bin>/verifier <file>
    Category, // <bin>/categories --action=validate ...
    Iwf,      // <bin>/hash_validator --definitions-sha256=<file> --urls-not-found=...
    CtiRu,    // the same command line as Iwf
};

std::unique_ptr<Validator> NewValidator(ValidatorKind kind, const Config& config);

} // namespace updater
