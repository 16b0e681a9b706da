-- The test services' PipeWire sees only the devices the tests make: it must not open (or hold
-- from the desktop) the machine's sound cards and cameras. It has no session bus, which the
-- flatpak portal needs (without one WirePlumber quits at start).
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
