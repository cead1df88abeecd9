#pragma once

#include "kernel_service/service_config.h"

#include <memory>

namespace zradb {
class url_scanner;
class tag_scanner;
} // namespace zradb
namespace vq::content {
class stream_engine;
}
namespace adult::phrases {
class imatcher;
}
namespace adult::image {
class imatcher;
}
namespace categories::dat {
class iengine;
}
namespace domains::txt {
class ikernel;
}
namespace blacklist {
class imatcher;
}
namespace history {
class igraylist;
}
namespace yt {
class ifinder;
}

namespace hv {

// The engines of one build, shared by every policy. Copies share the
// engines; a handle whose engine is not configured is empty.
struct engines {
    std::shared_ptr<zradb::url_scanner> url_scanner;
    std::shared_ptr<zradb::tag_scanner> tag_scanner;
    std::shared_ptr<vq::content::stream_engine> content;
    std::shared_ptr<adult::phrases::imatcher> phrases;
    std::shared_ptr<adult::image::imatcher> image;
    std::shared_ptr<categories::dat::iengine> categories; // a categories_wrapper
    std::shared_ptr<domains::txt::ikernel> custom;        // a custom_wrapper
    std::shared_ptr<blacklist::imatcher> iwf;
    std::shared_ptr<blacklist::imatcher> ctiru;
    std::shared_ptr<history::igraylist> graylist;
    std::shared_ptr<yt::ifinder> yt_finder;
};

class service {
public:
    virtual engines get_engines() const = 0;
    virtual ~service() = default;
};

class service_factory {
public:
    // Builds every engine that `config` asks for, or none: the first failure
    // releases what was built (folder copies included) and propagates.
    static std::shared_ptr<service> get_instance(const service_config& config);
};

} // namespace hv
