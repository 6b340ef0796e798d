#!/bin/sh
# Runs a command inside a private session bus with an unlocked, throw-away login keyring.
exec dbus-run-session -- sh -c '
  export HOME="$(mktemp -d)" && export XDG_DATA_HOME="$HOME/data" XDG_RUNTIME_DIR="$HOME/run"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  printf keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
  # The daemon answers before it owns its bus name; asked too early, the bus would start a
  # second, locked daemon (in the real home) that needs a prompt. Wait up to 10 s for it.
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q "boolean true" && break
    sleep 0.1
  done
  SKARROW_TEST_KEYRING=1 "$@"; status=$?
  rm -rf "$HOME"; exit $status' sh "$@"
