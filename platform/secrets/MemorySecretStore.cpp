/*
 * Keeps secrets in a map from account to item, under one mutex that every method takes, so threads
 * may share a store. Set failures answer before the map is touched, separately for lookups and
 * writes. item() and setItem() go straight to the map, past both failures and the write count.
 */
#include "platform/secrets/MemorySecretStore.hpp"

namespace veltrik {

SecretLookup MemorySecretStore::lookup(std::string_view account) {
    std::lock_guard lock(mutex_);
    if (lookupFailure_) {
        SecretLookup failure{*lookupFailure_, {}, lookupProblem_};
        // Set apart because the constructor's fourth parameter is place, not advice.
        failure.advice = lookupAdvice_;
        return failure;
    }
    auto it = items_.find(account);
    if (it == items_.end()) return {SecretStatus::notFound, {}, {}};
    return {SecretStatus::ok, it->second.data, {}};
}

SecretWrite MemorySecretStore::store(std::string_view account, std::string_view label, ByteView data) {
    std::lock_guard lock(mutex_);
    if (writeFailure_) return {*writeFailure_, writeProblem_};
    // Counted after the failure check, so refused writes leave the count alone.
    ++writes_;
    auto it = items_.find(account);
    if (it == items_.end())
        items_.emplace(std::string(account), Item{std::string(label), SecretBytes(data.begin(), data.end())});
    else
        it->second.data.assign(data.begin(), data.end());
    // An existing item keeps its old label: storing "B" over an item labelled "A" changes only the
    // data.
    return {};
}

SecretWrite MemorySecretStore::remove(std::string_view account) {
    std::lock_guard lock(mutex_);
    if (writeFailure_) return {*writeFailure_, writeProblem_};
    ++writes_;
    // An absent account still counts as a write and answers ok.
    if (auto it = items_.find(account); it != items_.end()) items_.erase(it);
    return {};
}

void MemorySecretStore::failLookups(std::optional<SecretStatus> status, std::string problem, std::string advice) {
    std::lock_guard lock(mutex_);
    lookupFailure_ = status;
    lookupProblem_ = std::move(problem);
    lookupAdvice_ = std::move(advice);
}

void MemorySecretStore::watch(std::function<void()> changed) {
    std::lock_guard lock(mutex_);
    changed_ = std::move(changed);
}

void MemorySecretStore::announceChange() {
    // Copied under the lock but called after its release: the mutex is not recursive, so a
    // callback that calls lookup() would otherwise deadlock.
    std::function<void()> changed;
    {
        std::lock_guard lock(mutex_);
        changed = changed_;
    }
    if (changed) changed();
}

void MemorySecretStore::failWrites(std::optional<SecretStatus> status, std::string problem) {
    std::lock_guard lock(mutex_);
    writeFailure_ = status;
    writeProblem_ = std::move(problem);
}

std::optional<MemorySecretStore::Item> MemorySecretStore::item(std::string_view account) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(account);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

void MemorySecretStore::setItem(std::string_view account, Item item) {
    std::lock_guard lock(mutex_);
    // Unlike store(), this replaces the label too.
    items_.insert_or_assign(std::string(account), std::move(item));
}

int MemorySecretStore::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

} // namespace veltrik
