# Sourced by the test and demo commands: a project-local Wine prefix with a persistent
# wineserver, and a virtual X display when none is set. Call wine_env_start first and
# wine_env_stop (also run on exit) to end what was started here.

wine_env_start() {
    local root=$1
    export WINEPREFIX="$root/build/wineprefix"
    export WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml="
    started_xvfb=""
    if [ -z "${DISPLAY:-}" ]; then
        local n=91
        while [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
        Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
        started_xvfb=$!
        export DISPLAY=":$n"
        for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    fi
    # A wineserver that stays up saves each test process the server start and the
    # three-second linger at its end. Booting the prefix must not inherit our pipes:
    # Wine's background services would keep them open and readers would never see EOF.
    mkdir -p "$WINEPREFIX"
    wineserver -p >/dev/null 2>&1 </dev/null
    wine cmd /c exit >/dev/null 2>&1 </dev/null || true
    trap wine_env_stop EXIT
}

wine_env_stop() {
    wineserver -k >/dev/null 2>&1 || true
    if [ -n "${started_xvfb:-}" ]; then
        kill "$started_xvfb" 2>/dev/null || true
        wait "$started_xvfb" 2>/dev/null || true
        started_xvfb=""
    fi
}
