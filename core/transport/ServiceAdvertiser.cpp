#include "core/transport/ServiceAdvertiser.hpp"

#include <mutex>

namespace veltrik {

namespace {

std::mutex sharedLock;
std::shared_ptr<ServiceAdvertiser>& sharedAdvertiser() {
    static std::shared_ptr<ServiceAdvertiser> advertiser;
    return advertiser;
}

} // namespace

std::shared_ptr<ServiceAdvertiser> ServiceAdvertiser::shared() {
    std::lock_guard hold(sharedLock);
    return sharedAdvertiser();
}

void ServiceAdvertiser::setShared(std::shared_ptr<ServiceAdvertiser> advertiser) {
    std::lock_guard hold(sharedLock);
    sharedAdvertiser() = std::move(advertiser);
}

} // namespace veltrik
