// The forwarding layer, last in the log pipeline: events of level info and above whose target is
// the application's own ("orvel_recorder…") or the interface's ("frontend_logs",
// "frontend_logs::…") become records for the web service. Events from the shipping itself
// (target "remote_logging", or logged on a shipping worker) are never forwarded.
#pragma once

#include <memory>
#include <optional>

#include "logs/log.h"
#include "logs/remote_log_shipping.h"

namespace orvel::logs {

// The record for an event, or none when the event is not forwarded. Only in-memory work: it
// runs on the emitting thread.
std::optional<ForwardedRecord> forwarded_record(const Event& event);

// Hands every forwarded event to `shipper` (a full queue drops it).
void forward_log_event(const Event& event, LogShipper& shipper);

// Starts the shipping workers and places the layer in the pipeline; the shipper lives until the
// process ends. Ships nothing until log forwarding is switched on.
void install_remote_log_layer(ShipperOptions options);

}  // namespace orvel::logs
