#!/usr/bin/env bash
# Starts a local backend: a private PostgreSQL server with the backend schema,
# and the loopback gateway in front of it. Runs until interrupted (or, with
# --exit-on-stdin-close, until its standard input closes), then stops the
# database.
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
#
# Only the account that starts it reaches the database: the server listens on
# a unix socket only (no TCP), in a folder of mode 0700, with socket
# permissions 0700 and `peer` authentication mapped to that account (and to
# the server's own). DIR/socket is the socket's folder:
#   psql -h DIR/socket -p 5432 -U postgres keelhaven
# PostgreSQL refuses to run as root: started by root, the server runs as the
# `postgres` account, which often cannot enter the folder of the checkout
# (/root is 0700). Its cluster then lives in a 0700 folder of that account
# (~postgres/keelhaven-local-backend/<id>); DIR/pgdata and DIR/socket are
# links to it, which is how a data folder remembers its cluster. Clusters
# whose data folder is gone are removed at the next start.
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

umask 077
remove_data=0
if [ -z "$data" ]; then
  data="$(mktemp -d)"
  remove_data=1
fi
mkdir -p "$data"
data="$(cd "$data" && pwd)"
chmod 700 "$data"
# Nothing below needs the current folder, which the postgres account may not
# be able to enter.
cd /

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

caller="$(id -un)"
as_db_owner=()
cluster=""
if [ "$(id -u)" = 0 ]; then
  as_db_owner=(runuser -u postgres --)
  pg_home="$(getent passwd postgres | cut -d: -f6)"
  if [ -z "$pg_home" ] || [ ! -d "$pg_home" ]; then
    echo "the postgres account (PostgreSQL's own) or its home folder is missing" >&2
    exit 1
  fi
  base="$pg_home/keelhaven-local-backend"
  "${as_db_owner[@]}" mkdir -p -m 700 "$base"
  chmod 700 "$base"

  # One start at a time looks for clusters to remove and makes new ones.
  exec 9>>"$base/.lock"
  flock 9

  # This data folder's cluster: the one it links to, unless the link came
  # along with a copy of another data folder that still uses it (a moved
  # data folder takes its cluster along).
  if [ -L "$data/pgdata" ]; then
    linked="$(readlink "$data/pgdata")"
    cluster="$(dirname "$linked")"
    if [ "$linked" != "$cluster/pgdata" ] || [ "$(dirname "$cluster")" != "$base" ] ||
       [ ! -d "$cluster" ]; then
      cluster=""
    else
      owner="$(cat "$cluster/owner" 2>/dev/null || true)"
      if [ "$owner" != "$data" ] && [ -n "$owner" ] &&
         [ "$(readlink "$owner/pgdata" 2>/dev/null || true)" = "$linked" ]; then
        cluster=""
      fi
    fi
    [ -n "$cluster" ] || rm -f "$data/pgdata"
  fi

  # The clusters of data folders that are gone, or that no longer link to
  # them, and that no server runs on (this one's own aside: a checkout that
  # was moved keeps its cluster).
  for old in "$base"/*/; do
    old="${old%/}"
    [ -d "$old" ] && [ "$old" != "$cluster" ] || continue
    owner="$(cat "$old/owner" 2>/dev/null || true)"
    if [ -n "$owner" ] && [ "$(readlink "$owner/pgdata" 2>/dev/null || true)" = "$old/pgdata" ]; then
      continue
    fi
    pid="$(head -n 1 "$old/pgdata/postmaster.pid" 2>/dev/null || true)"
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then continue; fi
    rm -rf "$old"
  done

  if [ -z "$cluster" ]; then
    cluster="$("${as_db_owner[@]}" mktemp -d "$base/XXXXXXXXXXXX")"
    # A data folder made by an earlier version held the cluster itself.
    if [ -f "$data/pgdata/PG_VERSION" ] && [ ! -L "$data/pgdata" ]; then
      mv "$data/pgdata" "$cluster/pgdata"
      chown -R postgres: "$cluster/pgdata"
    fi
  fi
  printf '%s\n' "$data" | "${as_db_owner[@]}" tee "$cluster/owner" >/dev/null
  "${as_db_owner[@]}" mkdir -p -m 700 "$cluster/pgdata" "$cluster/socket"
  "${as_db_owner[@]}" chmod 700 "$cluster" "$cluster/pgdata" "$cluster/socket"
  ln -sfn "$cluster/pgdata" "$data/pgdata"
  if [ -e "$data/socket" ] && [ ! -L "$data/socket" ]; then rm -rf "$data/socket"; fi
  ln -sfn "$cluster/socket" "$data/socket"
  pgdata="$cluster/pgdata"
  socket="$cluster/socket"
  exec 9>&-
else
  pgdata="$data/pgdata"
  socket="$data/socket"
  mkdir -p "$pgdata" "$socket"
  chmod 700 "$pgdata" "$socket"
fi

if [ ! -f "$pgdata/PG_VERSION" ]; then
  "${as_db_owner[@]}" "$bindir/initdb" -D "$pgdata" -U postgres --auth-local=peer \
    --auth-host=reject --encoding=UTF8 --locale=C >"$data/initdb.log" 2>&1 || {
    cat "$data/initdb.log" >&2
    exit 1
  }
fi

# Written again at every start, so that a cluster of an earlier version
# (password-free `trust` login, a socket open to all) gets them too.
as_db_owner_write() { "${as_db_owner[@]}" sh -c 'umask 077 && cat >"$1"' sh "$1"; }
quoted() { printf '"%s"' "${1//\"/\"\"}"; }
as_db_owner_write "$pgdata/pg_hba.conf" <<EOF
# Written by scripts/local_backend/start.sh at each start. Unix socket only,
# and only for the accounts named in pg_ident.conf.
local all all peer map=owner
EOF
{
  echo "# Written by scripts/local_backend/start.sh at each start: the accounts that"
  echo "# may log in, and as which database roles."
  echo "owner $(quoted "$caller") postgres"
  echo "owner $(quoted "$caller") authenticator"
  [ "$caller" = postgres ] || [ "$(id -u)" != 0 ] || echo "owner postgres postgres"
} | as_db_owner_write "$pgdata/pg_ident.conf"
sql_text() { printf "'%s'" "${1//\'/\'\'}"; }
as_db_owner_write "$pgdata/keelhaven.conf" <<EOF
# Written by scripts/local_backend/start.sh at each start.
listen_addresses = ''
port = 5432
unix_socket_directories = $(sql_text "$socket")
unix_socket_permissions = 0700
EOF
if ! grep -q "^include_if_exists = 'keelhaven.conf'" "$pgdata/postgresql.conf"; then
  echo "include_if_exists = 'keelhaven.conf'" |
    "${as_db_owner[@]}" sh -c 'cat >>"$1"' sh "$pgdata/postgresql.conf"
fi

cleanup() {
  "${as_db_owner[@]}" "$bindir/pg_ctl" -D "$pgdata" -m fast -w stop >/dev/null 2>&1 || true
  if [ "$remove_data" = 1 ]; then
    [ -z "$cluster" ] || rm -rf "$cluster"
    rm -rf "$data"
  fi
}
trap cleanup EXIT

"${as_db_owner[@]}" "$bindir/pg_ctl" -D "$pgdata" -w -t 60 -l "$pgdata/server.log" start >&2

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
