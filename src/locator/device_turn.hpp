#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

// One device's reports are located one at a time, in the order they arrived,
// within this process: a pass reads the device's caches, works, and writes them
// back, and a second pass reading in between would lose the first one's kind
// counter step or beacon readings. Other devices never wait for it.
namespace quorvex::locator {

class DeviceTurns;

// The right of one pass to work on its device; handed to the next pass in line
// when it goes. Empty when the waiting task was cancelled.
class DeviceTurn {
public:
    DeviceTurn() = default;
    DeviceTurn(DeviceTurn&& other) noexcept;
    DeviceTurn& operator=(DeviceTurn&& other) noexcept;
    DeviceTurn(const DeviceTurn&) = delete;
    DeviceTurn& operator=(const DeviceTurn&) = delete;
    ~DeviceTurn();

    bool held() const { return turns_ != nullptr; }
    std::uint64_t mac() const { return mac_; }
    // Hands the turn on now instead of at destruction.
    void release();

private:
    friend class DeviceTurns;
    DeviceTurn(DeviceTurns* turns, std::uint64_t mac) : turns_(turns), mac_(mac) {}

    DeviceTurns* turns_ = nullptr;
    std::uint64_t mac_ = 0;
};

// The queues of the devices that have a pass under way; a device's queue goes
// as soon as its last pass hands the turn on.
class DeviceTurns {
public:
    DeviceTurns();
    ~DeviceTurns();
    DeviceTurns(const DeviceTurns&) = delete;
    DeviceTurns& operator=(const DeviceTurns&) = delete;

    // Waits, first come first served, until the device is free.
    boost::asio::awaitable<DeviceTurn> take(std::uint64_t mac);

    // Devices with a pass under way or waiting.
    std::size_t busy_devices() const;

private:
    friend class DeviceTurn;
    void hand_on(std::uint64_t mac);

    struct Shard;
    std::unique_ptr<Shard[]> shards_;
};

// The process's turns; never destroyed.
DeviceTurns& device_turns();

}  // namespace quorvex::locator
