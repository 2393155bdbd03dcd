#!/bin/sh
# Runs a test binary in a private network namespace with loopback up, so that it can
# bind the fixed ports (111, 2049, 9997, 9998) without touching the host, and in a private
# IPC namespace, so that the statistics segment a server makes (and keeps, as a server of the
# host does) goes with the test.
exec unshare -n -i sh -c 'ip link set lo up && exec "$@"' netns_run "$@"
