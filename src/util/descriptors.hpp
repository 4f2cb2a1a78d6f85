#pragma once

#include <cstddef>

// The process's open descriptors, which its listeners share with the store,
// history and broker sockets: each listener serves connections only up to a
// cap below the limit, so that no kind of peer can take every descriptor.
namespace quorvex::util {

// Descriptors kept out of every connection cap for the store, history and
// broker sockets and the process's own files.
inline constexpr std::size_t kDescriptorReserve = 128;

// The soft limit of open descriptors now in force.
std::size_t descriptor_limit();

// Raises the soft limit of open descriptors to the hard limit; gives the limit now in force.
std::size_t raise_descriptor_limit();

// How many connections fit within `limit` descriptors with `reserve` of them
// kept for the rest: `limit` less `reserve`, or half of `limit` when the
// reserve would take half or more.
std::size_t connections_within(std::size_t limit, std::size_t reserve);

}  // namespace quorvex::util
