#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "mqtt/client.hpp"

// The process's one connection to the gateway broker, as every publisher of
// gateway commands reaches it: the client cell (empty until the gateway client
// is made, never emptied afterwards) and the downlink topic (set once, before
// any task that reads it starts). When no gateway broker is configured both
// stay empty for the life of the process and publishers send nothing.
namespace quorvex::mqtt {

// The cell held by one user. Copies of the handle share the client and its
// request queue; most users copy it and let the lock go at once, so a publish
// never waits for another user's publish.
namespace detail {
struct ClientCell;
}

class GatewayClientLock {
public:
    GatewayClientLock() = default;
    GatewayClientLock(GatewayClientLock&& other) noexcept;
    GatewayClientLock& operator=(GatewayClientLock&& other) noexcept;
    GatewayClientLock(const GatewayClientLock&) = delete;
    GatewayClientLock& operator=(const GatewayClientLock&) = delete;
    ~GatewayClientLock();

    // The held cell's client; an empty handle on a lock let go.
    const std::shared_ptr<MqttClient>& client() const;
    // Fills the cell; a second store is ignored (the cell is never replaced).
    void store(std::shared_ptr<MqttClient> client);
    // Releases the lock before the end of the scope.
    void unlock();

private:
    friend boost::asio::awaitable<GatewayClientLock> lock_gateway_mqtt_client();
    explicit GatewayClientLock(detail::ClientCell* held) : held_{held} {}
    // The cell this lock holds, null once released: the lock acts on it, not
    // on whichever cell is current when it lets go.
    detail::ClientCell* held_ = nullptr;
};

// Waits for the cell's lock. Held across a sequence of publishes only by a
// user that must keep the others out meanwhile.
boost::asio::awaitable<GatewayClientLock> lock_gateway_mqtt_client();

// A copy of the handle taken under the lock, released at once; null while the
// cell is empty.
boost::asio::awaitable<std::shared_ptr<MqttClient>> gateway_mqtt_client();

// The downlink topic; absent when no gateway broker is configured.
const std::optional<std::string>& gateway_downlink_topic();
// Sets the downlink topic once; a later value is dropped (returns false).
// Must run before any reader starts.
bool set_gateway_downlink_topic(std::string topic);

// Waits up to `limit` until nobody holds the cell's lock, then stops the
// stored client and puts an empty cell and an unset downlink topic in place,
// as the process started; false, with the link left as it is, when the lock
// is still held then. What it lets go is kept, never freed: a task may still
// read the old topic. Only tests call it, between cases: the server fills the
// link once and keeps it until it exits.
bool reset_gateway_link_for_tests(std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace quorvex::mqtt
