#!/usr/bin/env bash
# Starts a local backend: a private PostgreSQL server (unix socket only) with
# the backend schema, and the loopback gateway in front of it. Runs until
# interrupted (or, with --exit-on-stdin-close, until its standard input
# closes), then stops the database.
#
#   scripts/local_backend/start.sh [--data DIR] [--port N] [--user UUID]
#                                  [--token-lifetime SECONDS] [--exit-on-stdin-close]
#
# --data keeps the database in DIR (created when missing; reused next time);
# without it a temporary folder is used and removed at the end. The gateway's
# address and keys are printed as one JSON line on standard output; progress
# goes to standard error. Give the web application `url`, `anon_key`,
# `user_token` and `user_id` for configure_sync (supabaseUrl, supabaseKey,
# accessToken, userId). Session tokens last --token-lifetime seconds (an hour
# by default); `refresh_token` gets fresh ones from /auth/v1/token.
# KEELHAVEN_JWT_SECRET fixes the signing secret so that the keys stay valid
# across starts.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"

data=""
gateway_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --data) data="$2"; shift 2 ;;
    --port|--user|--token-lifetime) gateway_args+=("$1" "$2"); shift 2 ;;
    --exit-on-stdin-close) gateway_args+=("$1"); shift ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done

remove_data=0
if [ -z "$data" ]; then
  data="$(mktemp -d)"
  remove_data=1
fi
mkdir -p "$data"
data="$(cd "$data" && pwd)"

bindir=""
if command -v pg_config >/dev/null && [ -x "$(pg_config --bindir)/initdb" ]; then
  bindir="$(pg_config --bindir)"
else
  bindir="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
fi
if [ -z "$bindir" ] || [ ! -x "$bindir/initdb" ]; then
  echo "PostgreSQL server programs (initdb, pg_ctl) not found" >&2
  exit 1
fi

# The server refuses to run as root: run it as the postgres account then.
as_db_owner=()
if [ "$(id -u)" = 0 ]; then
  as_db_owner=(runuser -u postgres --)
  chmod 755 "$data"
fi

pgdata="$data/pgdata"
socket="$data/socket"
mkdir -p "$socket"
if [ "$(id -u)" = 0 ]; then chown postgres "$socket"; fi

if [ ! -f "$pgdata/PG_VERSION" ]; then
  mkdir -p "$pgdata"
  if [ "$(id -u)" = 0 ]; then chown postgres "$pgdata"; fi
  "${as_db_owner[@]}" "$bindir/initdb" -D "$pgdata" -U postgres --auth=trust \
    --encoding=UTF8 --locale=C >"$data/initdb.log" 2>&1 || {
    cat "$data/initdb.log" >&2
    exit 1
  }
fi

cleanup() {
  "${as_db_owner[@]}" "$bindir/pg_ctl" -D "$pgdata" -m fast -w stop >/dev/null 2>&1 || true
  if [ "$remove_data" = 1 ]; then rm -rf "$data"; fi
}
trap cleanup EXIT

"${as_db_owner[@]}" "$bindir/pg_ctl" -D "$pgdata" -w -t 60 -l "$pgdata/server.log" \
  -o "-c listen_addresses='' -k $socket -p 5432" start >&2

psql_run=(psql -X -q -v ON_ERROR_STOP=1 -h "$socket" -p 5432 -U postgres)
if ! "${psql_run[@]}" -d postgres -Atc "select 1 from pg_database where datname = 'keelhaven'" |
  grep -q 1; then
  "${psql_run[@]}" -d postgres -c "create database keelhaven" >&2
fi
"${psql_run[@]}" -d keelhaven -f "$here/auth_stand_in.sql" -f "$root/backend/schema.sql" >&2

echo "database: host=$socket port=5432 dbname=keelhaven user=postgres" >&2
PGHOST="$socket" PGPORT=5432 PGDATABASE=keelhaven PGUSER=authenticator \
  node "$here/gateway.mjs" "${gateway_args[@]}" <&0 &
gateway=$!
trap 'kill -TERM "$gateway" 2>/dev/null || true' INT TERM
wait "$gateway" || true
wait "$gateway" 2>/dev/null || true
