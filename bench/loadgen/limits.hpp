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

}  // namespace quorvel::bench
