/*
 * Builds the version texts, keeps the table of nodes seen and converts archives to and from
 * Base64. Nodes copies data in and out under one mutex, so callers on different threads hold no
 * references into the table. The loader reads the configuration version first and stops at the
 * first error, so the product version may be left unread.
 */
#include "cluster/messages.h"

#include <openssl/evp.h>

namespace cluster {

// The version comes first here but second in ArchiveName: version 3 at 1700000000 gives
// "3-1700000000" and "1700000000-3.zip".
std::string ConfigVersion::IdentityText() const
{
    return std::to_string(Version) + "-" + std::to_string(Timestamp);
}

std::string ConfigVersion::ArchiveName() const
{
    return std::to_string(Timestamp) + "-" + std::to_string(Version) + ".zip";
}

void Nodes::AddOrUpdateNode(const std::string& os, const std::string& config_version, const std::string& ip,
                            const std::string& hostname, const std::string& product_version,
                            std::int64_t timestamp)
{
    NodeInfo info{os, config_version, ip, hostname, product_version, timestamp};
    std::lock_guard lock(mutex_);
    // The address is the key: a later heartbeat from the same ip replaces the whole entry, even if
    // its hostname differs.
    info_[ip] = std::move(info);
}

std::vector<NodeInfo> Nodes::List() const
{
    std::lock_guard lock(mutex_);
    std::vector<NodeInfo> copy;
    copy.reserve(info_.size());
    for (const auto& [ip, info] : info_)
        copy.push_back(info);
    return copy;
}

common::Error DeserializerConfigAndProductVersion(const common::Folders& folders, ConfigVersion& config,
                                                  ProductVersion& product)
{
    if (auto error = common::Deserialize(folders.Etc + "/config.json", config))
        return error;
    return common::Deserialize(folders.Etc + "/version.json", product);
}

std::string EncodeBase64(std::string_view bytes)
{
    // Every started group of 3 bytes takes 4 characters: 5 bytes give 4 * (7 / 3) = 8.
    // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                          reinterpret_cast<const unsigned char*>(bytes.data()),
                                          static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

common::Result<std::string> DecodeBase64(std::string_view text)
{
    const common::Error bad("illegal base64 data");
    if (text.size() % 4 != 0)
        return {{}, bad};
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '+' || c == '/';
        // Padding may fill only the last two places, and the second last only if the last is
        // padded too: "QQ==" passes, "QQ=A" does not. Whitespace, which EVP_DecodeBlock would trim
        // at the ends, is refused as well.
        const bool padding = c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text.back() == '=');
        if (!letter && !padding)
            return {{}, bad};
    }
    std::string bytes(3 * (text.size() / 4), '\0');
    const int written =
        ::EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (written < 0)
        return {{}, bad};
    // "QQ==" decodes to 3 bytes, and each of the two checks below takes one off, leaving the
    // single byte "A".
    std::size_t size = static_cast<std::size_t>(written);
    // EVP_DecodeBlock counts the padding as decoded zero bytes.
    if (!text.empty() && text.back() == '=')
        --size;
    if (text.size() >= 2 && text[text.size() - 2] == '=')
        --size;
    bytes.resize(size);
    return bytes;
}

} // namespace cluster
