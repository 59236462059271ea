#pragma once

namespace quorvel::bench {

// What the machine allows, measured alone for comparison.

// Pairs of the relay's round-trip transactions (visitor message, reply)
// committed per second on the relay's own database layer and settings.
double SqliteRoundTripCommitsPerSecond(double seconds);

// P-256 key pairs made and used for one ECDH per second, one thread.
double KeygenEcdhPerSecond(double seconds);

// Echo round trips per second of a bare WebSocket server on the same Asio
// and Beast stack (same thread count as the relay), with `clients` clients.
double BareWebSocketEchoPerSecond(int clients, double seconds);

// The statements of a round trip on PostgreSQL (visitor message, its
// waiting record removed once written to the backend, numbered reply; each
// one statement and its own transaction), as round trips per second from
// `connections` connections at once, on a server of its own.
double PgRoundTripsPerSecond(double seconds, int connections);

// PUBLISH of a reply's size per second through the relay's Redis client,
// pipelined, on a server of its own.
double RedisPublishesPerSecond(double seconds);

}  // namespace quorvel::bench
