#!/bin/sh
# Runs a command inside a private session bus with an unlocked, throw-away login keyring.
exec dbus-run-session -- sh -c '
  export HOME="$(mktemp -d)" && export XDG_DATA_HOME="$HOME/data" XDG_RUNTIME_DIR="$HOME/run"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  printf keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
  SKARROW_TEST_KEYRING=1 "$@"; status=$?
  rm -rf "$HOME"; exit $status' sh "$@"
