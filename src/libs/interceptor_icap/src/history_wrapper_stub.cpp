// Temporary activity recording until the history records land: nothing is
// recorded.
#include "interceptor_icap/history_wrapper.h"

namespace icap {

history_wrapper::history_wrapper(std::shared_ptr<history::iwriter> w, std::set<std::wstring> hidden, std::uint64_t m)
    : writer(std::move(w)), hidden_policies(std::move(hidden)), modules(m) {}

void history_wrapper::save_history(const icap_message&, const scan_result&) const {}
void history_wrapper::save_record(const icap_message&, const scan_result&) const {}

}  // namespace icap
