/*
 * Walks the daemon's JSON down from "response" through "Video" to "snippet" and copies the string
 * members it knows into a record. parse_obj finds the video object for parse_video, which passes
 * the snippet to parse_snippet; code that already holds a bare video object can enter at
 * parse_video. Unknown members are skipped, and a throw leaves the fields assigned before it in
 * the record.
 */
#include "video_parser.h"

#include <boost/lexical_cast.hpp>
#include <stdexcept>

namespace yt {

void video_parser::parse_obj(const object& reply, video& out) const
{
    // An object without "response" or "Video" leaves out untouched and raises nothing, so a caller
    // has to notice an absent video itself.
    for (const auto& [name, value] : reply.items()) {
        if (name != "response")
            continue;
        if (!value.is_object())
            throw std::runtime_error("video_parser::parse - response field is not object");
        for (const auto& [inner, v] : value.items()) {
            if (inner != "Video")
                continue;
            if (!v.is_object())
                throw std::runtime_error("video_parser::parse_response - video field is not object");
            parse_video(v, out);
        }
    }
}

void video_parser::parse_video(const object& v, video& out) const
{
    // "snippet" sorts behind "etag", "id" and "kind", so a throw from parse_snippet comes when
    // those three are already written.
    for (const auto& [name, value] : v.items()) {
        if (name == "etag") {
            if (!value.is_string())
                throw std::runtime_error("video_parser::parse_video - etag field is not a string");
            out.etag = value.get<std::string>();
        } else if (name == "id") {
            if (!value.is_string())
                throw std::runtime_error("video_parser::parse_video - id field is not a string");
            out.video_id = value.get<std::string>();
        } else if (name == "kind") {
            if (!value.is_string())
                throw std::runtime_error("video_parser::parse_video - kind field is not a string");
            out.kind = value.get<std::string>();
        } else if (name == "snippet") {
            if (!value.is_object())
                throw std::runtime_error("video_parser::parse_response - snippet field is not object");
            parse_snippet(value, out);
        }
    }
}

void video_parser::parse_snippet(const object& snippet, video& out) const
{
    for (const auto& [name, value] : snippet.items()) {
        // A malformed number leaves as boost::bad_lexical_cast, which is not a std::runtime_error;
        // callers need to catch std::exception to cover both.
        if (name == "categoryId") {
            if (!value.is_string())
                throw std::runtime_error("video_parser::parse_snippet - categoryId field is not a string");
            // Decimal with an optional sign; "-1" wraps to 4294967295.
            out.category_id = boost::lexical_cast<std::uint32_t>(value.get<std::string>());
        } else if (name == "channelId") {
            if (!value.is_string())
                throw std::runtime_error("video_parser::parse_snippet - channelId field is not a string");
            out.channel_id = value.get<std::string>();
        }
    }
}

} // namespace yt
