#pragma once

// Content codings of response bodies: gzip (through zlib's gz* file functions
// on a short-lived work file) and br (in memory). Decoding never raises: every
// failure gives a null result and the caller goes on with the body as received.

#include <cstddef>
#include <memory>
#include <string>

namespace http {

class content_encoder {
public:
    // Encodes `body` (never null, never changed). Returns a new string, or null
    // when the body cannot be encoded; the caller then sends the body unencoded.
    virtual std::shared_ptr<std::string> pack(std::shared_ptr<const std::string> body) = 0;
    // Decodes `body` (never null, never changed). Returns a new string, or null
    // when the body is not decodable; the caller then uses the body as received.
    virtual std::shared_ptr<std::string> unpack(std::shared_ptr<const std::string> body) = 0;
    virtual ~content_encoder() = default;
};

class content_encoder_factory {
public:
    // "gzip" or "br" (ASCII case and surrounding white space ignored) give a new
    // codec; anything else ("deflate", "x-gzip", "identity", ...) gives null.
    // `folder` is where the gzip codec puts its work files.
    static std::shared_ptr<content_encoder> get_instance(const std::string& coding,
                                                         const std::string& folder);
};

class gzip_encoder : public content_encoder {
public:
    // Bodies longer than this are not decoded; decoded output beyond it makes
    // the body undecodable, so a small compressed body cannot inflate without bound.
    static constexpr std::size_t max_input = 10485760;
    static constexpr std::size_t max_output = 10485760;

    explicit gzip_encoder(std::string folder) : folder(std::move(folder)) {}

    std::shared_ptr<std::string> pack(std::shared_ptr<const std::string> body) override;
    std::shared_ptr<std::string> unpack(std::shared_ptr<const std::string> body) override;

    // A new work file name in `folder`: a random UUID in lower case plus ".gz".
    static std::string generate_path(const std::string& folder);
    static std::shared_ptr<std::string> unpack(const std::string& folder,
                                               const std::shared_ptr<const std::string>& body);
    // An empty body packs to a valid empty gzip stream; any failure (work file,
    // a write, the close, the read-back) gives null rather than a truncated body.
    static std::shared_ptr<std::string> pack(const std::string& folder,
                                             const std::shared_ptr<const std::string>& body);

    std::string folder;
};

class brotli_encoder : public content_encoder {
public:
    // Output room of the first decoding attempt; each further attempt doubles it.
    static constexpr std::size_t first_output_size = 1048576;
    static constexpr int max_attempts = 3;
    static constexpr std::size_t max_output = 10485760;

    explicit brotli_encoder(std::string folder) : folder(std::move(folder)) {}

    std::shared_ptr<std::string> pack(std::shared_ptr<const std::string> body) override;
    std::shared_ptr<std::string> unpack(std::shared_ptr<const std::string> body) override;

    std::string folder; // unused: brotli works in memory
};

} // namespace http
