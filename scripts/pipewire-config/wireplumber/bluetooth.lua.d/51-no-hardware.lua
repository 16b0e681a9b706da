-- The test services' PipeWire leaves the machine's Bluetooth devices to the desktop.
bluez_monitor.enabled = false
