#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace veltrik {

// A Bonjour service: the instance name shown to browsers and the service type ("_x._tcp").
struct BonjourService {
    std::string name;
    std::string type;
    bool operator==(const BonjourService&) const = default;
};

// Announces services on the local network. The helper installs the system's advertiser at
// start-up; without one, listeners simply do not advertise.
class ServiceAdvertiser {
public:
    // One announcement; destroying it withdraws the service.
    class Registration {
    public:
        virtual ~Registration() = default;
    };

    virtual ~ServiceAdvertiser() = default;

    // Starts announcing the service at the port. Never fails for a missing or stopped daemon: the
    // advertiser reports that through its own log and announces once it can.
    virtual std::unique_ptr<Registration> advertise(const BonjourService& service, std::uint16_t port) = 0;

    // The advertiser new listeners use; may be null.
    static std::shared_ptr<ServiceAdvertiser> shared();
    static void setShared(std::shared_ptr<ServiceAdvertiser> advertiser);
};

} // namespace veltrik
