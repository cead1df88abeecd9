#pragma once

#include "policy/object_info.h"
#include "policy/responder.h"
#include "policy/rules.h"

#include <functional>
#include <memory>
#include <string>

namespace adult::image {
class imatcher;
} // namespace adult::image

namespace http {
class request;
class response;
} // namespace http

namespace br {

struct services_ex;

// The adult image check: a JPEG response is written to a private temporary
// file for the image classifier, which reads pictures from files.
class image {
public:
    // The file name of each temporary picture (without the folder); random
    // by default, fixed by tests that plant something at that name.
    using name_source = std::function<std::string()>;

    image(const rule_adult& rule, const services_ex& services, name_source temp_name = {});
    image(const image&) = delete;
    image& operator=(const image&) = delete;
    virtual ~image() = default;

    // 1 block, 2 unchanged, 3 wait for the full body (partial only).
    response_result process_response(bool partial, const std::shared_ptr<http::request>& request,
                                     const std::shared_ptr<http::response>& response,
                                     object_info& record) const;

private:
    std::shared_ptr<iresponder> responder_;
    bool enabled_;
    std::string temp_folder_;
    std::shared_ptr<::adult::image::imatcher> image_matcher_;
    name_source temp_name_;
};

} // namespace br
