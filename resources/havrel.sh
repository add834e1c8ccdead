#!/bin/sh
# Claude Code's Stop and Notification hooks run this with a status text ('Stopped'
# or 'Needs input'): it tells the running havrel agent that the session in this
# terminal pane waits for the user. Every expansion is quoted and nothing is
# evaluated; it always ends with status 0, so it never holds Claude Code up.

status=${1-}

# The hook payload is not needed; reading it keeps Claude Code from writing into
# a closed pipe.
if [ ! -t 0 ]; then
  cat >/dev/null 2>&1
fi

# Headless plan-update runs report nothing.
if [ -n "${HAVREL_PLAN_UPDATE+set}" ]; then
  exit 0
fi

# The terminal pane, as the hook command finds it.
sid=${WEZTERM_PANE-}
if [ -z "$sid" ] && [ -n "${ITERM_SESSION_ID-}" ]; then
  sid=${ITERM_SESSION_ID#*:}
fi
if [ -z "$sid" ]; then
  exit 0
fi

bin=${HOME-}/.claude/bin/havrel
if [ ! -x "$bin" ]; then
  exit 0
fi
"$bin" notify --status "$status" --sid "$sid" >/dev/null 2>&1
exit 0
