#pragma once

#include "html/encoding.h"
#include "html/tree_builder.h"

#include <cstdint>
#include <memory>
#include <string>

namespace localization {
class factory;
}

namespace protocol::html {

// What a parse writes into `out_body` when the adapter changed nothing.
enum class unchanged_output : std::uint8_t {
    page = 0, // the page as it came
    none = 1, // nothing: `out_body` stays empty, for callers that keep the page they gave
};

class iparser {
public:
    // Parses a text/html body in its sniffed encoding, offers every token to
    // the adapter and writes the page back in that encoding into `out_body`
    // (which must be an empty handle; see `unchanged_output` for a page the
    // adapter left as it was). True when the adapter changed the page;
    // `out_charset` is written only then. Throws std::runtime_error when the
    // page cannot be decoded or tokenized (a U+0000 or a control unit inside
    // it cancels the parse); callers then keep the body as it was.
    virtual bool parse_and_adapt(const std::string& content_type, const std::string& charset,
                                 const std::shared_ptr<const std::string>& body, std::string& out_charset,
                                 std::shared_ptr<std::string>& out_body) = 0;
    virtual ~iparser() = default;
};

class parser : public iparser {
public:
    parser(std::shared_ptr<localization::factory> factory, std::shared_ptr<adapter> a,
           unchanged_output unchanged = unchanged_output::page);

    bool parse_and_adapt(const std::string& content_type, const std::string& charset,
                         const std::shared_ptr<const std::string>& body, std::string& out_charset,
                         std::shared_ptr<std::string>& out_body) override;

private:
    std::shared_ptr<localization::factory> factory_;
    std::shared_ptr<adapter> adapter_;
    unchanged_output unchanged_;
};

struct parser_factory {
    static std::shared_ptr<iparser> create_parser(std::shared_ptr<localization::factory> factory,
                                                  std::shared_ptr<adapter> a,
                                                  unchanged_output unchanged = unchanged_output::page);
};

} // namespace protocol::html
