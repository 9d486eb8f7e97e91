#!/usr/bin/env bash
# Runs the whole product on this machine: builds the development build, then
#   - a demo Messages store and address book in a private demo home
#     (build/demo-home; made on the first run and kept), with a stand-in
#     `osascript` that records sent iMessages in the store,
#   - the local backend (PostgreSQL and its gateway; data kept in
#     build/local-backend),
#   - the development page on http://127.0.0.1:3000/ with the run's settings
#     (backend address, publishable key, user id; the session token only for
#     the local backend with the demo store, else it is pasted into the page),
#   - the application window, with HOME set to the demo home.
# Everything it started stops when the window closes, or on Ctrl-C.
#
#   scripts/run.sh [--home DIR | --demo] [--backend URL KEY USER] [--no-build]
#
#   --home DIR    use the Messages store of DIR (DIR/Library/Messages/chat.db,
#                 e.g. a copy of a Mac's) instead of the demo store. On macOS
#                 the user's own home is the default.
#   --demo        the demo store and the stand-in osascript, on macOS too.
#   --backend URL KEY USER
#                 a real backend instead of the local one: its address, its
#                 publishable (anon) key and the user id. The user's session
#                 token is pasted into the page's sync panel, which keeps it in
#                 memory only: the page server never hands it out (any local
#                 program could ask it), nor does it travel on a command line.
#   --no-build    use what the last build left in build/.
#
# Logs go to build/run-logs/. Exits with status 3 when port 3000 is taken.
# For a new demo, remove build/demo-home and build/local-backend.
#
# For tests and the screenshot script: KEELHAVEN_APP (the executable to run),
# KEELHAVEN_DEMO_STORE (the demo store tool), KEELHAVEN_RUN_DIR (where the demo
# home, the backend's data and the logs go; default build), and
# KEELHAVEN_PAGE_DRIVER / KEELHAVEN_PAGE_REPORT (a script added to the page,
# and the file its report is written to; see scripts/serve_frontend.mjs).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2; exit 2; }

platform="$(uname -s)"
mode=demo
[ "$platform" = Darwin ] && mode=own
home_dir=""
backend_url="" backend_key="" backend_user=""
build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --home) [ $# -ge 2 ] || usage; mode=home; home_dir="$2"; shift 2 ;;
    --demo) mode=demo; shift ;;
    --backend) [ $# -ge 4 ] || usage; backend_url="$2"; backend_key="$3"; backend_user="$4"; shift 4 ;;
    --no-build) build=0; shift ;;
    -h|--help) usage ;;
    *) echo "run.sh: unknown option $1" >&2; usage ;;
  esac
done
# A session token for --backend is pasted into the page; none is taken from
# the environment (nor passed on to what this script starts).
if [ -n "${KEELHAVEN_ACCESS_TOKEN:-}" ]; then
  echo "run.sh: KEELHAVEN_ACCESS_TOKEN is not used: paste the session token into the page's sync panel" >&2
fi
unset KEELHAVEN_ACCESS_TOKEN

state="${KEELHAVEN_RUN_DIR:-build}"
mkdir -p "$state"
state="$(cd "$state" && pwd)"
logs="$state/run-logs"
mkdir -p "$logs"

fail() { echo "run.sh: $*" >&2; exit 1; }

# ---- build ------------------------------------------------------------------
if [ "$build" = 1 ]; then
  scripts/setup.sh
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEELHAVEN_DEV=ON >/dev/null
  targets=(keelhaven)
  # The demo store's tool also serves the stand-in osascript wherever there is
  # no Messages application.
  if [ "$mode" = demo ] || { [ "$mode" = home ] && [ "$platform" != Darwin ]; }; then
    targets+=(keelhaven_demo_store)
  fi
  jobs="$(nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)"
  cmake --build build -j"$jobs" --target "${targets[@]}"
  cmake --install build --prefix build/install >/dev/null
fi
app="${KEELHAVEN_APP:-build/install/Keelhaven.app/Contents/MacOS/keelhaven}"
[ -x "$app" ] || fail "no application at $app (run without --no-build)"
app="$(cd "$(dirname "$app")" && pwd)/$(basename "$app")"

# ---- what runs, stopped on the way out ----------------------------------------
app_pid="" server_pid="" backend_pid="" backend_in="" token_note=""

# Waits up to $2 tenths of a second for process $1 to end.
wait_gone() {
  local i
  for ((i = 0; i < $2; i++)); do
    kill -0 -- "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

cleanup() {
  trap - EXIT INT TERM HUP
  set +e
  if [ -n "$app_pid" ]; then
    # The application's whole process group: the window and what it started.
    kill -TERM -- "-$app_pid" 2>/dev/null || kill -TERM "$app_pid" 2>/dev/null
    wait_gone "$app_pid" 50 || kill -KILL "$app_pid" 2>/dev/null
    wait "$app_pid" 2>/dev/null
    wait_gone "-$app_pid" 60 || kill -KILL -- "-$app_pid" 2>/dev/null
  fi
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  if [ -n "$backend_pid" ]; then
    # Closing its input ends the gateway; the database is stopped after it.
    [ -n "$backend_in" ] && eval "exec $backend_in>&-"
    wait_gone "$backend_pid" 300 || kill -TERM "$backend_pid" 2>/dev/null
    wait_gone "$backend_pid" 300
    wait "$backend_pid" 2>/dev/null
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# ---- the Messages store -----------------------------------------------------
# The demo store tool, as an absolute path: KEELHAVEN_DEMO_STORE, else the one
# the build left under build/. Empty when there is none.
find_demo_store() {
  local tool="${KEELHAVEN_DEMO_STORE:-}"
  if [ -z "$tool" ]; then
    tool="$(find build -path build/install -prune -o -type f -name keelhaven_demo_store \
            -perm -u+x -print 2>/dev/null | head -n 1)"
  fi
  if [ -n "$tool" ] && [ -x "$tool" ]; then
    echo "$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")"
  fi
}

stand_in=0
case "$mode" in
  demo)
    home="$state/demo-home"
    store="$home/Library/Messages/chat.db"
    demo_store="$(find_demo_store)"
    [ -n "$demo_store" ] || fail "keelhaven_demo_store not found under build/ (run without --no-build)"
    # Made once and kept, like the backend's data, so that what was sent in
    # the demo stays (remove build/demo-home for a new one).
    if [ ! -f "$store" ]; then
      mkdir -p "$home/Library/Messages"
      rm -f "$store-wal" "$store-shm"
      # The store, and the address book that names its people.
      "$demo_store" create "$store" || fail "the demo Messages store could not be made"
    elif [ ! -d "$home/Library/Application Support/AddressBook" ]; then
      # A demo home made before the demo had an address book.
      "$demo_store" contacts "$home" || fail "the demo address book could not be made"
    fi
    stand_in=1
    ;;
  home)
    [ -d "$home_dir" ] || fail "no such folder: $home_dir"
    home="$(cd "$home_dir" && pwd)"
    store="$home/Library/Messages/chat.db"
    [ -f "$store" ] || echo "run.sh: warning: $store does not exist" >&2
    # Only macOS has a Messages application to send through.
    [ "$platform" = Darwin ] || stand_in=1
    if [ "$stand_in" = 1 ]; then demo_store="$(find_demo_store)"; fi
    ;;
  own)
    home="$HOME"
    store="$home/Library/Messages/chat.db"
    ;;
esac

# ---- the backend ------------------------------------------------------------
# The page's settings, as JSON, made by node from the gateway's line or the
# options given; secrets travel through pipes only. The page server answers
# them to any local program: the session token goes in ($2 = 1) only for the
# local backend with the demo store (a user of a database only this account
# reaches, holding demo data). Any other is pasted into the page.
page_settings() {
  node -e '
    const [kind, serveToken, home, demo, root] = process.argv.slice(1);
    let input = "";
    process.stdin.on("data", (d) => (input += d)).on("end", () => {
      const b = JSON.parse(input);
      process.stdout.write(JSON.stringify({
        supabaseUrl: b.url, supabaseKey: b.anon_key, userId: b.user_id,
        accessToken: serveToken === "1" ? b.user_token : null, backend: kind, backendProxy: "/backend",
        demo: demo === "1", home: home.startsWith(root + "/") ? home.slice(root.length + 1) : home,
      }));
    });' "$1" "$2" "$home" "$stand_in" "$root"
}

if [ -n "$backend_url" ]; then
  settings="$(printf '%s\n' "$backend_url" "$backend_key" "$backend_user" |
    node -e '
      const lines = require("fs").readFileSync(0, "utf8").split("\n");
      process.stdout.write(JSON.stringify({ url: lines[0], anon_key: lines[1], user_id: lines[2] }));' |
    page_settings remote 0)"
  backend_where="$backend_url"
  token_note="paste the user's session token into the page's sync panel"
else
  data="$state/local-backend"
  mkdir -p "$data"
  # One user for the life of the data folder, so that its rows stay its own.
  if [ ! -s "$data/demo-user-id" ]; then
    node -e 'process.stdout.write(require("crypto").randomUUID())' >"$data/demo-user-id"
  fi
  user_id="$(cat "$data/demo-user-id")"
  [ -d scripts/local_backend/node_modules ] ||
    fail "the local backend's packages are missing (run scripts/setup.sh)"
  coproc BACKEND {
    exec scripts/local_backend/start.sh --data "$data" --user "$user_id" --exit-on-stdin-close \
      2>"$logs/local-backend.log"
  }
  # The shell keeps these two ends to itself: no other child inherits them.
  backend_pid="$BACKEND_PID" backend_out="${BACKEND[0]}" backend_in="${BACKEND[1]}"
  line=""
  if ! read -r -t 180 -u "$backend_out" line || [ -z "$line" ]; then
    tail -n 20 "$logs/local-backend.log" >&2
    fail "the local backend did not start (log: $logs/local-backend.log)"
  fi
  if [ "$mode" = demo ]; then
    settings="$(printf '%s' "$line" | page_settings local 1)"
  else
    # A store of real messages: its synced rows are read with this token,
    # kept in a file of this account's only.
    settings="$(printf '%s' "$line" | page_settings local 0)"
    printf '%s' "$line" | node -e '
      const b = JSON.parse(require("fs").readFileSync(0, "utf8"));
      require("fs").writeFileSync(process.argv[1], b.user_token + "\n", { mode: 0o600 });' \
      "$data/session-token"
    chmod 600 "$data/session-token"
    token_note="paste the session token of ${data#"$root"/}/session-token into the page's sync panel"
  fi
  [[ "$settings" =~ \"supabaseUrl\":\"([^\"]*)\" ]] && backend_where="${BASH_REMATCH[1]}"
  backend_where+=" (local backend, data in ${data#"$root"/})"
fi

# ---- the development page ---------------------------------------------------
serve_args=(3000 --config -)
if [ -n "${KEELHAVEN_PAGE_DRIVER:-}" ]; then
  serve_args+=(--inject "$KEELHAVEN_PAGE_DRIVER" --report "${KEELHAVEN_PAGE_REPORT:-$logs/page-report.json}")
fi
# Emptied here, not by the background job's own redirection, which may come
# after the first look for its "serving" line (and find the last run's).
: >"$logs/frontend.log"
printf '%s' "$settings" | node scripts/serve_frontend.mjs "${serve_args[@]}" >>"$logs/frontend.log" 2>&1 &
server_pid=$!
for ((i = 0; i < 600; i++)); do
  grep -q '^serving ' "$logs/frontend.log" 2>/dev/null && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    status=0
    wait "$server_pid" || status=$?
    server_pid=""
    if [ "$status" = 3 ]; then
      echo "run.sh: port 3000 is in use by another program; stop it and try again" >&2
      exit 3
    fi
    cat "$logs/frontend.log" >&2
    fail "the development page server did not start"
  fi
  sleep 0.1
done
grep -q '^serving ' "$logs/frontend.log" || fail "the development page server did not start in time"

# ---- the application --------------------------------------------------------
app_env=(HOME="$home")
if [ "$home" != "$HOME" ]; then
  # Everything the application and its bridge keep goes under that home too.
  app_env=(-u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME "${app_env[@]}")
fi
if [ "$stand_in" = 1 ]; then
  app_env+=(PATH="$root/scripts/demo:$PATH" KEELHAVEN_DEMO_STORE="${demo_store:-}")
fi
wrap=()
if [ "$platform" != Darwin ]; then
  if [ -z "${DISPLAY:-}" ]; then
    echo "run.sh: no display: the window runs under Xvfb" >&2
    wrap+=(xvfb-run -a -s "-screen 0 1920x1080x24")
  fi
  # A private session bus when there is none, ended with the window.
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null; then
    wrap+=(dbus-run-session --)
  fi
fi
group=()
command -v setsid >/dev/null && group=(setsid)
"${group[@]}" env "${app_env[@]}" "${wrap[@]}" "$app" >"$logs/app.log" 2>&1 &
app_pid=$!

case "$mode" in
  demo) store_note="demo store" ;;
  home) store_note="from --home" ;;
  own) store_note="your own" ;;
esac
[ "$stand_in" = 1 ] && store_note+="; sending goes to scripts/demo/osascript"
echo "Messages store  ${store#"$root"/} ($store_note)"
echo "Backend         $backend_where"
echo "Page            http://127.0.0.1:3000/ in the Keelhaven window (logs in ${logs#"$root"/})"
[ -z "$token_note" ] || echo "Session token   $token_note"

status=0
wait "$app_pid" || status=$?
exit "$status"
