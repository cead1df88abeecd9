#!/bin/sh
# Started by hvsyncd on a cluster node, through sudo, after it has installed
# the master's configuration: restarts the daemons that are running so they
# read the new etc and database. Owned by root and outside /opt/halvetra, so
# the product account can run it but never change it.
set -u
for unit in hvicapd.service hvmgrd.service; do
    systemctl try-restart "$unit" || echo "cluster.sh: restarting $unit failed" >&2
done
exit 0
