// TLS transport over loopback: bulk throughput of video-sized messages and the round trip of a
// small message, each between a HelperConnection and a connection accepted by a HelperListener.
#include "core/protocol/HelperFrameDecoder.hpp"
#include "core/protocol/HelperProtocol.hpp"
#include "core/transport/HelperConnection.hpp"
#include "core/transport/HelperListener.hpp"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>

using namespace veltrik;

namespace {

struct Counter {
    std::mutex lock;
    std::condition_variable changed;
    std::int64_t messages = 0;

    void add() {
        std::lock_guard hold(lock);
        ++messages;
        changed.notify_all();
    }
    void waitFor(std::int64_t n) {
        std::unique_lock hold(lock);
        changed.wait(hold, [&] { return messages >= n; });
    }
};

// One connected pair on two queues, as the helper and a controller would be.
struct Link {
    Link() {
        const Bytes key(32, 7);
        listener = HelperListener::make(key, HelperProtocol::sessionIdentity, 0, std::nullopt, serverQueue,
                                        HelperListener::loopbackOnly);
        listener->advertiser = nullptr;
        listener->onConnection = [this](std::shared_ptr<HelperConnection> connection) {
            server = connection;
            connection->onMessage = [this, raw = connection.get()](const HelperMessage& m) {
                if (std::holds_alternative<HelperMessage::Ping>(m.value)) {
                    const auto& p = std::get<HelperMessage::Ping>(m.value);
                    raw->send(HelperMessage{HelperMessage::Pong{p.id, p.clientTime, 0}});
                }
                atServer.add();
            };
            connection->onReady = [this] { ready.add(); };
            connection->start();
        };
        const auto port = listener->start();
        client = HelperConnection::make("127.0.0.1", port, HelperTLS::parameters(key, HelperProtocol::sessionIdentity),
                                        clientQueue);
        client->onMessage = [this](const HelperMessage&) { atClient.add(); };
        client->onReady = [this] { ready.add(); };
        client->start();
        ready.waitFor(2);
    }
    ~Link() {
        listener->cancel();
        serverQueue->runSync([this] { server.reset(); });
        clientQueue->runSync([this] { client.reset(); });
        serverQueue->stop();
        clientQueue->stop();
    }

    std::shared_ptr<SerialQueue> serverQueue = std::make_shared<SerialQueue>("bench.server");
    std::shared_ptr<SerialQueue> clientQueue = std::make_shared<SerialQueue>("bench.client");
    std::shared_ptr<HelperListener> listener;
    std::shared_ptr<HelperConnection> server, client;
    Counter ready, atServer, atClient;
};

// args: message payload bytes. Each iteration sends 16 video messages and waits for all of them.
void bulkThroughput(benchmark::State& state) {
    Link link;
    HelperMessage::Video v;
    v.frame.data.assign(std::size_t(state.range(0)), 0x5a);
    const HelperMessage message{v};
    const auto frameBytes = std::int64_t(HelperProtocol::frame(message).size());
    constexpr int batch = 16;
    std::int64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) link.client->send(message);
        sent += batch;
        link.atServer.waitFor(sent);
    }
    state.SetBytesProcessed(state.iterations() * batch * frameBytes);
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(bulkThroughput)->Arg(1 << 10)->Arg(64 << 10)->Arg(512 << 10)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A ping answered by a pong: two TLS records through two queues and loopback.
void pingRoundTrip(benchmark::State& state) {
    Link link;
    std::int64_t answered = 0;
    std::uint32_t id = 0;
    for (auto _ : state) {
        link.client->send(HelperMessage{HelperMessage::Ping{++id, 0}});
        link.atClient.waitFor(++answered);
    }
}
BENCHMARK(pingRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
