/*
 * Defines the process-wide settings object and puts it back in the error state, clearing the port
 * fields and returning the poll options to their header defaults.
 */
#include "config/settings.hpp"

Settings settings;

void Settings::reset() {
    invalid = true;
    is_debug = false;
    mqtt_port = 0;
    mqtt_host.clear();
    enabled = false;
    poll_interval = 0;
    timeout = 0;
    timeout_tsm = 0;
    delay = 0;
    read_multiple = false;
    // Set to the header defaults rather than zero, as with cov_lifetime below.
    parallel_devices = 1;
    cov = false;
    cov_lifetime = 300;
    cov_confirmed = false;
    meta_topics = false;
    devices.clear();
    connection_type.clear();
    bacnet_iface.clear();
}
