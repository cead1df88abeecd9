#pragma once

#include "policy/processors.h"

#include <memory>

// Only handles live here, so the policy library does not link the engines;
// whoever calls an engine includes its own header.
namespace zradb {
class url_scanner;
class tag_scanner;
} // namespace zradb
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
namespace vq::content {
class stream_engine;
}
namespace localization {
class factory;
}
namespace protocol::ldap {
class idomain;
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

namespace br {

class classifier;
class iresponder;

// Engine types are written from the global namespace: the checks `br::adult`
// and `br::categories` hide the namespaces of the same names inside `br`.
//
// The engines shared by every policy of one configuration load. Built once
// per load by the service module and copied into every processor; an engine
// lives as long as the last copy that holds it. A handle whose engine the
// configuration does not ask for is empty.
struct services {
    std::shared_ptr<::zradb::url_scanner> url_scanner;
    std::shared_ptr<::zradb::tag_scanner> tag_scanner;
    std::shared_ptr<::adult::phrases::imatcher> phrases;
    std::shared_ptr<::adult::image::imatcher> image_matcher;
    std::shared_ptr<::categories::dat::iengine> categories_db;
    std::shared_ptr<::domains::txt::ikernel> custom_db;
    std::shared_ptr<::vq::content::stream_engine> content_engine;
    std::shared_ptr<::localization::factory> codecs;
    std::shared_ptr<::protocol::ldap::idomain> ldap_domain;
    std::shared_ptr<::blacklist::imatcher> iwf_list;
    std::shared_ptr<::blacklist::imatcher> ctiru_list;
    std::shared_ptr<::history::igraylist> graylist;
    std::shared_ptr<::yt::ifinder> video_finder;
};

// What a processor hands to its analysers: the shared engines, then its own
// additions. Built once per processor.
struct services_ex : services {
    std::shared_ptr<br::classifier> classifier; // only with dynamic categorisation
    std::shared_ptr<br::iresponder> responder;
    std::shared_ptr<br::ilogger> logger;
};

} // namespace br
