#!/bin/sh
# Runs a test binary in a private network namespace with loopback up, so that it can
# bind the fixed ports (111, 2049, 9997, 9998) without touching the host.
exec unshare -n sh -c 'ip link set lo up && exec "$@"' netns_run "$@"
