/*
 * Turns a set's XML index into a Subscriptions value and checks the listed files against their MD5
 * sums. NewSubscriptions reads the file and passes its text to ParseSubscriptions, which puts each
 * name through CleanDefinitionName and rejects the whole index on the first bad one. Validate
 * later joins those names to a folder, relying on that check, and compares each stored checksum
 * with what ComputeChecksum returns. Results pair a value with an error, and after an error the
 * value may be only partly filled.
 */
#include "updater/subscriptions.h"

#include "common/files.h"
#include "common/json.h"
#include "updater/log.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <pugixml.hpp>
#include <unistd.h>

namespace updater {

namespace {

// The download folder's own files; the archive and the index never replace them.
bool reserved_name(const std::string& clean)
{
    // Compares whole strings, so the name must be cleaned first. A file of the same name in a
    // subfolder, such as "sub/current.xml", is not reserved.
    return clean == "current.xml" || clean == "current.zip";
}

std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    // For " 12\n" the first kept position is 1 and the last is 2, so the length is 2 - 1 + 1 = 2
    // and the result is "12".
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The character data of a child element, as one text.
std::string child_text(const pugi::xml_node& node, const char* name)
{
    // Text and CDATA sections are separate nodes in pugixml, so a value split between them has to
    // be joined. A missing child has no pieces and gives an empty string.
    std::string text;
    for (const auto& piece : node.child(name).children())
        if (piece.type() == pugi::node_pcdata || piece.type() == pugi::node_cdata)
            text += piece.value();
    return text;
}

} // namespace

// The raw tests come first and the path tests work on the cleaned form, so a ".." in the middle of
// a name counts by where it leads. On an error the value is the name as given, not a cleaned one.
common::Result<std::string> CleanDefinitionName(const std::string& name)
{
    if (name.find('\0') != std::string::npos)
        return {name, common::Error("definition name \"" + common::EscapeControlBytes(name) +
                                    "\" holds a NUL byte")};
    if (name.empty() || name.front() == '/')
        return {name, common::Error("definition name \"" + common::EscapeControlBytes(name) +
                                    "\" is not a path inside the set folder")};
    const std::string clean = common::CleanPath(name);
    // Testing for "../" with its slash still allows a file whose name merely begins with two dots,
    // such as "..list".
    if (clean == "." || clean == ".." || clean.starts_with("../"))
        return {name, common::Error("definition name \"" + common::EscapeControlBytes(name) +
                                    "\" is not a path inside the set folder")};
    if (reserved_name(clean))
        return {name, common::Error("definition name \"" + clean + "\" is the download folder's own file")};
    return clean;
}

common::Result<Subscriptions> ParseSubscriptions(const std::string& text, const std::string& path)
{
    Subscriptions result;
    result.Path = path;
    // pugixml ends its texts at a NUL byte, which would cut a name short.
    if (text.find('\0') != std::string::npos)
        return {result, common::Error(path + ": the index holds a NUL byte")};
    pugi::xml_document document;
    const auto parsed =
        document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed)
        return {result, common::Error(path + ": XML syntax error at offset " + std::to_string(parsed.offset) +
                                      ": " + parsed.description())};
    const pugi::xml_node root = document.document_element();
    if (std::string(root.name()) != "Vorquell")
        return {result, common::Error(path + ": expected element type <Vorquell> but have <" +
                                      std::string(root.name()) + ">")};
    // pugixml answers a missing element or attribute with an empty handle instead of failing, so
    // an index without Updates parses to an empty version and no definitions.
    const pugi::xml_node updates = root.child("Updates");
    result.Version = updates.attribute("Version").value();
    const std::string date = trim(child_text(updates.child("Globals"), "CreationDate"));
    // An absent or blank CreationDate is accepted and leaves the field at its initial value.
    if (!date.empty()) {
        const auto [end, error] =
            std::from_chars(date.data(), date.data() + date.size(), result.CreationDate);
        // from_chars stops at the first character it cannot use, so "12x" reports no error but
        // ends early. The second test refuses such text; a value too large for the field is caught
        // by the first.
        if (error != std::errc() || end != date.data() + date.size())
            return {result, common::Error(path + ": CreationDate \"" + common::EscapeControlBytes(date) +
                                          "\" is not an integer")};
    }
    // Several Definitions groups are allowed and are joined into one list in document order.
    for (const auto& definitions : updates.children("Definitions")) {
        for (const auto& definition : definitions.children("Definition")) {
            Definition entry{child_text(definition, "Name"), child_text(definition, "Checksum")};
            // The name is checked here but stored as written, so code that compares names must
            // clean them again.
            if (auto clean = CleanDefinitionName(entry.Name); clean.error)
                return {result, common::Error(path + ": " + clean.error.message())};
            result.Definitions.push_back(std::move(entry));
        }
    }
    return result;
}

// On a read failure the returned value still carries the path, but no version, date or
// definitions.
common::Result<Subscriptions> NewSubscriptions(const std::string& path)
{
    auto text = common::ReadWholeFile(path);
    if (text.error)
        return {Subscriptions{path, {}, 0, {}}, text.error};
    return ParseSubscriptions(text.value, path);
}

// Stops at the first file that is unreadable or differs. Files in the folder that the index does
// not list are not looked at, and an empty list passes.
common::Error Subscriptions::Validate(const std::string& dir) const
{
    Log("Validating subscriptions from %s in directory %s...", Path, dir);
    for (const auto& definition : Definitions) {
        Log("\t%s\t=> %s", definition.Name, definition.Checksum);
        const std::string file = common::CleanPath(dir + "/" + definition.Name);
        auto computed = ComputeChecksum(file);
        if (computed.error)
            return computed.error;
        // The comparison is case-sensitive and ComputeChecksum writes capital letters, so a
        // checksum given in lower case does not match.
        if (computed.value != definition.Checksum)
            return common::Error("The file " + file + " checksum cannot be validated '" +
                                 definition.Checksum + "' != '" + computed.value + "'");
    }
    Log("Checksums of all definition files are successfully validated.");
    return {};
}

// Feeds the file to the digest in blocks, so its size does not matter for memory. An MD5 digest
// has 16 bytes, which gives 32 hex characters.
common::Result<std::string> ComputeChecksum(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {std::string(), common::SystemError("open", path, errno)};
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } close_file{fd};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1)
        return {std::string(), common::Error("cannot start an MD5 digest")};
    unsigned char buffer[65536];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break; // the digest covers what could be read
        EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(got));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context.get(), digest, &size);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        // The high four bits come first: the byte 0xA7 becomes "A" and then "7".
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0f];
    }
    return text;
}

} // namespace updater
