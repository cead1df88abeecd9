// Temporary RESPMOD side until the real RESPMOD states land: every RESPMOD
// transaction is refused with a server error, and the response-side scans
// pass everything.
#include "interceptor_icap/connection.h"
#include "interceptor_icap/errors.h"
#include "interceptor_icap/respmod_entry.h"
#include "interceptor_icap/scan_result.h"

namespace icap {
namespace {

// Stands in for the whole chain of RESPMOD states. Its handle_read throws on the first call, so a
// transaction fails before an HTTP head or body is parsed.
class connection_state_respmod_stub : public connection_state {
 public:
  using connection_state::connection_state;
  std::string name() const override { return "connection_state_respmod"; }
  bool handle_read() override { throw server_error("connection_state_respmod::handle_read - RESPMOD is not available"); }
  bool handle_write() override { throw server_error("connection_state_respmod::handle_write - unexpected call"); }
};

}  // namespace

// Has the same signature as the function in respmod_states.cpp, so a program can link only one of
// the two; both together would define it twice.
std::shared_ptr<connection_state> make_respmod_state(connection& owner) {
  return std::make_shared<connection_state_respmod_stub>(owner);
}

// The scanner functions from here on are also defined in respmod_scanners.cpp, and the same limit
// applies. The engine is not called and the message stays as it was.
action headers_scanner::scan_response_impl(std::shared_ptr<br::iprocessor>, icap_message&) const {
  return action::pass_unmodified;
}
action partial_body_scanner::scan_response_impl(std::shared_ptr<br::iprocessor>, icap_message&) const {
  return action::pass_unmodified;
}
action limited_body_scanner::scan_response_impl(std::shared_ptr<br::iprocessor>, icap_message&) const {
  return action::pass_unmodified;
}
action full_body_scanner::scan_response_impl(std::shared_ptr<br::iprocessor>, icap_message&) const {
  return action::pass_unmodified;
}
// Null has the same meaning as in the full implementation: the body was not decoded.
std::shared_ptr<std::string> full_body_scanner::unpack_response(std::shared_ptr<http::response>) const {
  return nullptr;
}
std::shared_ptr<std::string> full_body_scanner::pack_body(const std::string&, std::shared_ptr<std::string>) const {
  return nullptr;
}

}  // namespace icap
