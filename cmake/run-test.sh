#!/usr/bin/env bash
# Runs one test binary with a throw-away HOME, XDG folders and TMPDIR.
set -u
scratch=$(mktemp -d "${TMPDIR:-/tmp}/sorvel-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home/.cache" "$scratch/home/.local/share" "$scratch/home/.config" "$scratch/runtime" "$scratch/tmp"
chmod 700 "$scratch/runtime"
export HOME="$scratch/home"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CACHE_HOME="$HOME/.cache"
export XDG_STATE_HOME="$HOME/.local/state"
export XDG_RUNTIME_DIR="$scratch/runtime"
export TMPDIR="$scratch/tmp"
"$@"
