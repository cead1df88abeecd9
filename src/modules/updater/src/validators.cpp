/*
 * Checks a definition file by running a helper program from the Bin folder on it. The kind handed
 * to NewValidator stays with the object and picks the program and its arguments at each Validate
 * call. A failed run gives the caller RunCommand's error as it came, and a good file gives an
 * empty one; both outcomes are logged.
 */
#include "updater/validators.h"

#include "common/process.h"
#include "updater/log.h"

#include <vector>

namespace updater {

namespace {

// Runs one program of <bin> on the file; only its exit status counts.
class program_validator final : public Validator {
public:
    program_validator(const Config& config, ValidatorKind kind) : config_(config), kind_(kind) {}

    common::Error Validate(const std::string& path) const override
    {
        Log("Validating definition file %s...", path);
        const std::string& bin = config_.Folders.Bin;
        std::string program;
        std::vector<std::string> args;
        // A new ValidatorKind needs its own case: without one, the program name and the argument
        // list stay empty.
        switch (kind_) {
        case ValidatorKind::EasyList:
            program = bin + "/verifier";
            args = {program, path};
            break;
        case ValidatorKind::Category:
            program = bin + "/categories";
            args = {program, "--action=validate", "--definitions=" + path,
                    "--domains-found=" + bin + "/categories_yes.txt",
                    "--domains-not-found=" + bin + "/categories_no.txt"};
            break;
        case ValidatorKind::Iwf:
        case ValidatorKind::CtiRu:
            program = bin + "/hash_validator";
            args = {program, "--definitions-sha256=" + path,
                    "--urls-not-found=" + bin + "/categories_yes.txt"};
            break;
        }
        // The program's own output is not kept.
        if (auto result = common::RunCommand(program, args); result.error) {
            Log("Definition file %s is NOT valid!", path);
            return result.error;
        }
        Log("Definition file %s is valid.", path);
        return {};
    }

private:
    // A copy, so the validator does not depend on how long the caller's Config lives.
    Config config_;
    ValidatorKind kind_;
};

} // namespace

std::unique_ptr<Validator> NewValidator(ValidatorKind kind, const Config& config)
{
    return std::make_unique<program_validator>(config, kind);
}

} // namespace updater
