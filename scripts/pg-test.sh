#!/usr/bin/env bash
# The catalog's tests on a PostgreSQL server of their own: a cluster made in a temporary folder
# owned by an unprivileged user (the server refuses to run as root), listening only on a socket
# in that folder, stopped and removed at the end. The suites' PostgreSQL cases run against it
# (each in a database of its own); where no server can run here, says why and skips them.
# Usage: scripts/pg-test.sh [BUILD-DIR] (default build/debug)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/debug}
suites=(catalog_test catalog_command_test)

bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$bin" ] || [ ! -x "$bin/initdb" ] || [ ! -x "$bin/pg_ctl" ]; then
  echo "skipped: no PostgreSQL server here (Debian's postgresql package is not installed)"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/pelmo-pg.XXXXXX")
as=()
if [ "$(id -u)" = 0 ]; then
  # The server's own user: nobody, who owns the cluster's folder and nothing else.
  chown nobody "$work"
  as=(runuser -u nobody --)
fi
chmod 700 "$work"
port=5432  # its socket's name only: the socket lies in the folder of its own
started=
stop() {
  [ -z "$started" ] || "${as[@]}" "$bin/pg_ctl" -D "$work/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap stop EXIT

skip() {
  echo "skipped: the PostgreSQL server cannot run here: $1"
  for log in "$work"/*.log "$work"/data/server.log; do [ ! -f "$log" ] || sed 's/^/  /' "$log"; done
  exit 0
}
"${as[@]}" "$bin/initdb" -D "$work/data" -U pelmo --auth=trust --no-sync -E UTF8 --locale=C \
  >"$work/initdb.log" 2>&1 || skip "initdb failed"
"${as[@]}" "$bin/pg_ctl" -D "$work/data" -l "$work/data/server.log" -w -t 60 \
  -o "-c listen_addresses='' -k $work -p $port -c fsync=off -c full_page_writes=off" start \
  >/dev/null 2>&1 || skip "the server did not start"
started=1

export PELMO_TEST_POSTGRES="postgresql://pelmo@/postgres?host=$work&port=$port"
status=0
for suite in "${suites[@]}"; do
  echo "--- $suite on PostgreSQL"
  "$build/tests/$suite" --gtest_filter='*PostgreSQL*' --gtest_brief=1 || status=1
done
exit $status
