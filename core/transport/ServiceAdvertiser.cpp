#include "core/transport/ServiceAdvertiser.hpp"

#include <mutex>

namespace veltrik {

namespace {

std::mutex sharedLock;
// Never destroyed: worker threads that outlive main (a pairing start retrying its port) may still
// ask for it while the process's statics are torn down.
std::shared_ptr<ServiceAdvertiser>& sharedAdvertiser() {
    static auto* advertiser = new std::shared_ptr<ServiceAdvertiser>;
    return *advertiser;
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
