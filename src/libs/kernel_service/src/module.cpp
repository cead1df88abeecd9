/*
 * Stands between the ICAP service and a policy selector that can be replaced while requests run.
 * Requests copy the current selector under the mutex and use the copy outside it; a reload builds
 * a new selector outside the mutex and swaps it in at the end. A request that began before the
 * swap therefore finishes on the old selector, which lives until its last holder lets go. With no
 * selector, requests get an empty answer.
 */
#include "kernel_service/module.h"

#include <mutex>
#include <stdexcept>

namespace hv {
namespace {

// The mutex guards the three input handles and the selector. The builder is set once by the
// constructor and never changed, so it is read without the lock.
class module_impl final : public module {
public:
    module_impl(std::shared_ptr<localization::factory> c, std::shared_ptr<protocol::ldap::library> l,
                std::shared_ptr<br::ilogger> g, selector_builder b)
        : builder(std::move(b))
    {
        std::lock_guard<std::mutex> guard(mutex);
        codecs = std::move(c);
        ldap = std::move(l);
        logger = std::move(g);
    }
    module_impl(const module_impl&) = delete;
    module_impl& operator=(const module_impl&) = delete;

    ~module_impl() override
    {
        std::lock_guard<std::mutex> guard(mutex);
        // The selector goes first, as it was built from the handles released after it.
        processors.reset();
        logger.reset();
        ldap.reset();
        codecs.reset();
    }

    // The module mutex is held only to copy the current selector: the
    // selection itself (LDAP queries included) runs outside it, so a slow
    // directory does not stall a reload's swap.
    std::shared_ptr<br::iprocessor> get_processor(const std::string& user_name, const std::string& user_ip,
                                                  std::string& member) override
    {
        // This handle keeps the selector alive for the whole call, even if a reload replaces it
        // meanwhile.
        std::shared_ptr<br::processors> current;
        {
            std::lock_guard<std::mutex> guard(mutex);
            current = processors;
        }
        if (!current)
            return nullptr;
        return current->get_processor(user_name, user_ip, member);
    }

    // Follows the same copy-then-call pattern as get_processor, but leaves it to the selector
    // whether the answer comes now or through the handler.
    std::optional<br::selection> select_without_waiting(const std::string& user_name,
                                                        const std::string& user_ip,
                                                        br::selection_handler later) override
    {
        std::shared_ptr<br::processors> current;
        {
            std::lock_guard<std::mutex> guard(mutex);
            current = processors;
        }
        // This is a present but empty selection, not an absent one: the answer is already final
        // and the handler is never called.
        if (!current)
            return br::selection{};
        return current->select_without_waiting(user_name, user_ip, std::move(later));
    }

    // Every failure leaves by exception before the swap, so the current selector stays in place.
    void reload(std::shared_ptr<cfg::storage> config) override
    {
        // The handles are copied under the lock so that the long build can run without it.
        build_inputs inputs;
        {
            std::lock_guard<std::mutex> guard(mutex);
            inputs = build_inputs{codecs, ldap, logger};
        }
        if (!inputs.codecs)
            throw std::runtime_error("br::module - reload: invalid ICU parameter");
        if (!inputs.ldap)
            throw std::runtime_error("br::module - reload: invalid ldap parameter");
        // Checked before the builder, so a null configuration is an error even when there is
        // nothing to build.
        if (!config)
            throw std::runtime_error("br::module - invalid new config parameter");
        if (!inputs.logger)
            throw std::runtime_error("br::module - reload: invalid logger parameter");
        if (!builder)
            return; // no policy engine yet: nothing to give, everything passes

        // The old selector keeps serving during this call, so both sets of engines exist side by
        // side until the swap.
        auto fresh = builder(config, inputs);
        if (!fresh)
            throw std::runtime_error("br::module - reload: construct processors failed");
        {
            std::lock_guard<std::mutex> guard(mutex);
            // Only two pointers are exchanged under the lock, so requests wait no longer than
            // that.
            processors.swap(fresh);
        }
        // `fresh` now holds the old selector; it is released here, outside the mutex.
    }

private:
    std::mutex mutex;
    std::shared_ptr<localization::factory> codecs;
    std::shared_ptr<protocol::ldap::library> ldap;
    std::shared_ptr<br::ilogger> logger;
    std::shared_ptr<br::processors> processors;
    selector_builder builder;
};

} // namespace

std::shared_ptr<module> module_factory::get_module(std::shared_ptr<localization::factory> codecs,
                                                   std::shared_ptr<protocol::ldap::library> ldap,
                                                   std::shared_ptr<br::ilogger> logger,
                                                   selector_builder builder)
{
    // The handles are checked in this order and the first missing one is reported. An empty
    // builder is accepted, because reload handles that case itself.
    if (!codecs)
        throw std::runtime_error("br::module - invalid ICU parameter");
    if (!ldap)
        throw std::runtime_error("br::module - invalid ldap parameter");
    if (!logger)
        throw std::runtime_error("br::module - invalid logger parameter");
    return std::make_shared<module_impl>(std::move(codecs), std::move(ldap), std::move(logger),
                                         std::move(builder));
}

} // namespace hv
