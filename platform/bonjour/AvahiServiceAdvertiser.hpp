#pragma once

#include "core/transport/ServiceAdvertiser.hpp"

#include <functional>
#include <memory>
#include <string_view>

namespace veltrik {

// Bonjour through the Avahi daemon. A daemon that is missing, not yet running or restarting is
// logged and waited for: services are announced whenever it (re)appears. Name conflicts on the
// network are resolved with Avahi's alternative names ("Name #2"). Nothing reaches the daemon before
// the first advertise.
class AvahiServiceAdvertiser final : public ServiceAdvertiser {
public:
    using Log = std::function<void(std::string_view)>;

    explicit AvahiServiceAdvertiser(Log log);
    ~AvahiServiceAdvertiser() override;

    std::unique_ptr<Registration> advertise(const BonjourService& service, std::uint16_t port) override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace veltrik
