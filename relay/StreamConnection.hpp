#pragma once

#include "core/dispatch/SerialQueue.hpp"
#include "relay/RelayConnection.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace veltrik {

// A RelayConnection over an asio stream (a TLS stream or a plain socket) living on one serial
// queue: every operation hops to that queue, so the stream is never used from two threads, and
// sends wait their turn so that no two writes interleave.
template <class Stream>
class StreamConnection final : public RelayConnection,
                               public std::enable_shared_from_this<StreamConnection<Stream>> {
public:
    // `keep` is held for as long as the stream lives (the TLS context the stream was made from).
    template <class... Args>
    StreamConnection(std::shared_ptr<SerialQueue> queue, std::shared_ptr<void> keep, Args&&... args)
        : queue_(std::move(queue)), keep_(std::move(keep)), stream_(queue_->context(), std::forward<Args>(args)...) {}

    ~StreamConnection() override {
        boost::system::error_code ignored;
        lowest().close(ignored);
    }

    // Touch only on the queue.
    Stream& stream() { return stream_; }
    auto& lowest() { return stream_.lowest_layer(); }
    const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

    // Sends queued so far start once the stream is up; until then they wait. On the queue.
    void markReady() {
        ready_ = true;
        writeNext();
    }
    bool cancelled() const { return cancelled_; }

    void receive(std::size_t maximum, Received completion) override {
        queue_->post([self = this->shared_from_this(), maximum, completion = std::move(completion)]() mutable {
            if (self->cancelled_) return completion({}, false, cancelledError());
            auto buffer = std::make_shared<Bytes>(std::max<std::size_t>(maximum, 1));
            self->stream_.async_read_some(
                boost::asio::buffer(*buffer),
                [self, buffer, completion = std::move(completion)](const boost::system::error_code& error,
                                                                   std::size_t count) mutable {
                    buffer->resize(count);
                    if (!error) return completion(std::move(*buffer), false, std::nullopt);
                    if (self->cancelled_) return completion(std::move(*buffer), false, cancelledError());
                    // A peer that ends its stream, with or without a TLS close, has ended it.
                    if (error == boost::asio::error::eof || error == boost::asio::ssl::error::stream_truncated)
                        return completion(std::move(*buffer), true, std::nullopt);
                    completion(std::move(*buffer), false, NetworkError::fromErrorCode(error));
                });
        });
    }

    void send(Bytes data, Sent completion) override {
        // On the queue itself the send joins the line at once: work the queue posts to itself
        // only runs after what other threads post meanwhile, so a post here could let a later
        // send from another thread overtake this one.
        if (queue_->isCurrent()) return enqueue(std::move(data), std::move(completion));
        queue_->post([self = this->shared_from_this(), data = std::move(data), completion = std::move(completion)]() mutable {
            self->enqueue(std::move(data), std::move(completion));
        });
    }

    void cancel() override {
        queue_->post([self = this->shared_from_this()] { self->cancelNow(); });
    }

    // On the queue.
    void cancelNow() {
        if (cancelled_) return;
        cancelled_ = true;
        boost::system::error_code ignored;
        lowest().shutdown(boost::asio::socket_base::shutdown_both, ignored);
        lowest().close(ignored);
        // A write under way reports through its own completion.
        auto pending = std::exchange(pending_, {});
        for (auto& item : pending)
            if (item.completion) item.completion(cancelledError());
    }

    static NetworkError cancelledError() { return NetworkError::posix(ECANCELED); }

private:
    struct Outgoing {
        Bytes data;
        Sent completion;
    };

    // On the queue. A send refused after a cancel still completes later, never inside send().
    void enqueue(Bytes data, Sent completion) {
        if (cancelled_) {
            if (completion) queue_->post([completion = std::move(completion)] { completion(cancelledError()); });
            return;
        }
        pending_.push_back({std::move(data), std::move(completion)});
        writeNext();
    }

    void writeNext() {
        if (!ready_ || inFlight_ || pending_.empty() || cancelled_) return;
        inFlight_ = std::move(pending_.front());
        pending_.pop_front();
        boost::asio::async_write(stream_, boost::asio::buffer(inFlight_->data),
                                 [self = this->shared_from_this()](const boost::system::error_code& error, std::size_t) {
                                     auto item = std::move(*self->inFlight_);
                                     self->inFlight_.reset();
                                     std::optional<NetworkError> failure;
                                     if (error) failure = self->cancelled_ ? cancelledError() : NetworkError::fromErrorCode(error);
                                     if (item.completion) item.completion(failure);
                                     self->writeNext();
                                 });
    }

    const std::shared_ptr<SerialQueue> queue_;
    const std::shared_ptr<void> keep_;
    Stream stream_;
    std::deque<Outgoing> pending_;
    std::optional<Outgoing> inFlight_;
    bool ready_ = false;
    bool cancelled_ = false;
};

using TcpConnection = StreamConnection<boost::asio::ip::tcp::socket>;
using TlsConnection = StreamConnection<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

} // namespace veltrik
