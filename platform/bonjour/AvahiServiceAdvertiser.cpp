/*
 * Announces services on the local network through the Avahi daemon and keeps them announced while
 * the daemon comes and goes. advertise() stores an Entry and tries to publish it; the first call
 * also starts the poll thread and the client. From then on Avahi's callbacks drive the work: a
 * running daemon publishes all stored entries, a name conflict renames one and publishes it again,
 * and a lost connection builds a new client. Each registration removes its entry when destroyed
 * and shares ownership of State, so State lives until the advertiser and the last registration are
 * gone.
 */
#include "platform/bonjour/AvahiServiceAdvertiser.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace veltrik {

namespace {

// How often to try again when even the message bus cannot be reached.
constexpr unsigned retrySeconds = 10;

} // namespace

// Everything below is touched with the poll's lock held: Avahi's callbacks run on its poll thread
// with the lock taken, and the public calls take it themselves.
struct AvahiServiceAdvertiser::State {
    // One advertised service. Avahi keeps a raw pointer to it as callback data, so it must stay at
    // one address for as long as its group exists.
    struct Entry {
        State* state = nullptr;
        BonjourService service;
        std::string name; // the announced name, after any conflict renames
        std::uint16_t port = 0;
        // Null until the first publish with a running daemon, and again after the client is lost.
        AvahiEntryGroup* group = nullptr;
    };

    explicit State(Log l) : log(std::move(l)) {}
    void start();

    // The thread is stopped first, so no callback can run during teardown. Groups go before the
    // client, which would otherwise free them itself, and the poll goes last because the timer and
    // client are still registered with it.
    ~State() {
        if (poll) avahi_threaded_poll_stop(poll);
        for (auto& [id, entry] : entries)
            if (entry->group) avahi_entry_group_free(entry->group);
        if (retry) poll_api()->timeout_free(retry);
        if (client) avahi_client_free(client);
        if (poll) avahi_threaded_poll_free(poll);
    }

    const AvahiPoll* poll_api() const { return avahi_threaded_poll_get(poll); }

    // Mostly runs with the poll's lock held, so the log function must not call back into
    // advertise() or drop a registration.
    void say(const std::string& text) {
        if (log) log(text);
    }

    void connect() {
        int error = 0;
        // With NO_FAIL a client is created even when the daemon is not running, and it reports
        // CONNECTING until one appears. A null result therefore leads to the timed retry below.
        client = avahi_client_new(poll_api(), AVAHI_CLIENT_NO_FAIL, &State::clientChanged, this, &error);
        if (client) return;
        // No message bus at all: nothing will tell us when one appears, so look again later.
        if (!reportedUnreachable) say(std::string("Bonjour: cannot reach the Avahi daemon (") + avahi_strerror(error) +
                                      "); services are not advertised until it can be reached");
        reportedUnreachable = true;
        timeval when{};
        avahi_elapse_time(&when, retrySeconds * 1000, 0);
        // An Avahi timeout fires once, so each failed attempt sets it again, reusing the one
        // timer: 10 * 1000 ms from now.
        if (retry)
            poll_api()->timeout_update(retry, &when);
        else
            retry = poll_api()->timeout_new(poll_api(), &when, &State::retryNow, this);
    }

    static void retryNow(AvahiTimeout*, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        if (!self->client) self->connect();
    }

    static void clientChanged(AvahiClient* c, AvahiClientState clientState, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        // Without this, a RUNNING report during creation would find client null and publish()
        // would return at once.
        if (!self->client) self->client = c; // the first call comes from inside avahi_client_new
        switch (clientState) {
        case AVAHI_CLIENT_S_RUNNING:
            // Speaks only if trouble was reported before, so a normal start logs nothing.
            if (self->reportedMissing || self->reportedUnreachable) self->say("Bonjour: the Avahi daemon is running");
            self->reportedMissing = self->reportedUnreachable = false;
            for (auto& [id, entry] : self->entries) self->publish(*entry);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name is being settled; announce again once it runs.
            for (auto& [id, entry] : self->entries)
                if (entry->group) avahi_entry_group_reset(entry->group);
            break;
        case AVAHI_CLIENT_CONNECTING:
            if (!self->reportedMissing)
                self->say("Bonjour: the Avahi daemon is not running; services are advertised once it starts");
            self->reportedMissing = true;
            break;
        case AVAHI_CLIENT_FAILURE:
            if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
                // The daemon went away: start over and wait for it to return.
                self->say("Bonjour: lost the Avahi daemon; waiting for it to return");
                // Cleared before the client is freed; otherwise the next publish() would reset a
                // group that no longer exists.
                for (auto& [id, entry] : self->entries) entry->group = nullptr; // freed with the client
                avahi_client_free(c);
                self->client = nullptr;
                self->connect();
            } else {
                // The client and entries stay as they are; publish() does nothing while the
                // client's state is not RUNNING.
                self->say(std::string("Bonjour: Avahi failed: ") + avahi_strerror(avahi_client_errno(c)));
            }
            break;
        }
    }

    // Receives the outcome of a commit, which arrives later than the call itself. A collision here
    // was found after committing, while publish() handles those reported as the service is added.
    static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState groupState, void* userdata) {
        auto* entry = static_cast<Entry*>(userdata);
        if (!entry->group) entry->group = group; // the first call comes from inside avahi_entry_group_new
        if (groupState == AVAHI_ENTRY_GROUP_COLLISION) {
            entry->state->rename(*entry);
            entry->state->publish(*entry);
        } else if (groupState == AVAHI_ENTRY_GROUP_FAILURE) {
            entry->state->say("Bonjour: cannot advertise \"" + entry->name + "\": " +
                              avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
        }
    }

    // Builds on the current name, so repeated conflicts count upwards: "Desk" becomes "Desk #2",
    // then "Desk #3". The new name stays in the entry and is used again when the daemon returns.
    // Avahi allocates the string, so avahi_free must release it.
    void rename(Entry& entry) {
        char* next = avahi_alternative_service_name(entry.name.c_str());
        say("Bonjour: \"" + entry.name + "\" is taken on the network; advertising as \"" + next + "\"");
        entry.name = next;
        avahi_free(next);
    }

    // Announces an entry, or announces it afresh if it already has a group. When the daemon is not
    // running it simply returns: the entry stays stored, and clientChanged publishes it on the
    // next RUNNING report.
    void publish(Entry& entry) {
        if (!client || avahi_client_get_state(client) != AVAHI_CLIENT_S_RUNNING) return;
        if (!entry.group) {
            entry.group = avahi_entry_group_new(client, &State::groupChanged, &entry);
            if (!entry.group) {
                say("Bonjour: cannot advertise \"" + entry.name + "\": " + avahi_strerror(avahi_client_errno(client)));
                return;
            }
        } else {
            // Drops the records of an earlier announcement, so the service is not added to its
            // group twice.
            avahi_entry_group_reset(entry.group);
        }
        // Each collision takes a new name and tries again, with at most ten attempts so that the
        // loop must end.
        for (int attempt = 0; attempt < 10; ++attempt) {
            // Unspecified interface and protocol mean all of them; the null domain and host leave
            // those to the daemon, and the last null ends an empty list of TXT strings.
            const int r = avahi_entry_group_add_service(entry.group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                        AvahiPublishFlags(0), entry.name.c_str(),
                                                        entry.service.type.c_str(), nullptr, nullptr, entry.port,
                                                        nullptr);
            if (r == AVAHI_ERR_COLLISION) {
                rename(entry);
                continue;
            }
            if (r < 0) {
                say("Bonjour: cannot advertise \"" + entry.name + "\": " + avahi_strerror(r));
                return;
            }
            // Success only means the request was accepted; groupChanged hears how it ended.
            if (const int c = avahi_entry_group_commit(entry.group); c < 0)
                say("Bonjour: cannot advertise \"" + entry.name + "\": " + avahi_strerror(c));
            return;
        }
    }

    Log log;
    std::once_flag started;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiTimeout* retry = nullptr;
    bool reportedMissing = false;
    bool reportedUnreachable = false;
    // Starts at 1, which leaves 0 for registrations that have no entry.
    std::uint64_t nextID = 1;
    // Holds pointers so that each Entry keeps its address, which its group's callback relies on.
    std::map<std::uint64_t, std::unique_ptr<Entry>> entries;
};

namespace {

class AvahiRegistration final : public ServiceAdvertiser::Registration {
public:
    AvahiRegistration(std::shared_ptr<AvahiServiceAdvertiser::State> state, std::uint64_t id)
        : state_(std::move(state)), id_(id) {}
    ~AvahiRegistration() override {
        // No poll means start() failed, so nothing was stored and there is no lock to take.
        if (!state_->poll) return;
        avahi_threaded_poll_lock(state_->poll);
        if (auto it = state_->entries.find(id_); it != state_->entries.end()) {
            // The group goes first, since its callback data points at the entry erased next. It is
            // null if the service was never published or the client was lost.
            if (it->second->group) avahi_entry_group_free(it->second->group);
            state_->entries.erase(it);
        }
        // Must be released before state_ is destroyed: if this is the last owner, ~State stops the
        // poll thread, which needs the lock to finish.
        avahi_threaded_poll_unlock(state_->poll);
    }

private:
    std::shared_ptr<AvahiServiceAdvertiser::State> state_;
    std::uint64_t id_;
};

} // namespace

AvahiServiceAdvertiser::AvahiServiceAdvertiser(Log log) : state_(std::make_shared<State>(std::move(log))) {}

// Registrations still alive keep State and its thread, so their services stay advertised after
// this object is gone.
AvahiServiceAdvertiser::~AvahiServiceAdvertiser() = default;

// Runs once, from the first advertise(). On failure it leaves poll null, which later calls and
// registrations take to mean that advertising is off for good.
void AvahiServiceAdvertiser::State::start() {
    poll = avahi_threaded_poll_new();
    if (!poll) {
        say("Bonjour: cannot start the Avahi event loop; services are not advertised");
        return;
    }
    connect(); // before the loop runs, so no lock is needed yet
    if (avahi_threaded_poll_start(poll) < 0) {
        say("Bonjour: cannot start the Avahi event loop; services are not advertised");
        // Frees the client and timer while the poll they belong to still exists.
        if (client) avahi_client_free(client);
        client = nullptr;
        if (retry) poll_api()->timeout_free(retry);
        retry = nullptr;
        avahi_threaded_poll_free(poll);
        poll = nullptr;
    }
}

std::unique_ptr<ServiceAdvertiser::Registration> AvahiServiceAdvertiser::advertise(const BonjourService& service,
                                                                                   std::uint16_t port) {
    auto& state = *state_;
    // The daemon is reached only once something is advertised, so a run that advertises nothing
    // never talks to the system bus.
    std::call_once(state.started, [&] { state.start(); });
    // The caller still gets a registration, so it need not handle failure; id 0 matches no entry.
    if (!state.poll) return std::make_unique<AvahiRegistration>(state_, 0);
    avahi_threaded_poll_lock(state.poll);
    const auto id = state.nextID++;
    auto entry = std::make_unique<State::Entry>();
    entry->state = &state;
    entry->service = service;
    entry->name = service.name;
    entry->port = port;
    // Taken before the pointer moves into the map; the Entry itself does not move, so the
    // reference stays valid.
    auto& stored = *entry;
    state.entries.emplace(id, std::move(entry));
    state.publish(stored);
    avahi_threaded_poll_unlock(state.poll);
    return std::make_unique<AvahiRegistration>(state_, id);
}

} // namespace veltrik
