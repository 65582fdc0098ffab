#!/bin/sh
# A stand-in for systemctl in the roots of the recipes stage (tests/recipes), installed there as
# /usr/local/sbin/systemctl, ahead of Debian's on root's PATH. The roots run no systemd, so the
# recipes' systemctl lines are carried out this way:
#   start, stop, restart, reload   a service with an init script: /etc/init.d/NAME ACTION, as
#                                  Debian's packages start their services in a root without
#                                  systemd. A unit of /etc/systemd/system without one: its
#                                  ExecStart (a plain command line), run as its User and Group
#                                  with its Environment (KEY=VALUE words, no quotes) and a fresh
#                                  RuntimeDirectory under /run; its output goes to
#                                  /var/log/systemctl-NAME.log, the journal's stand-in.
#                                  Type=forking and Type=oneshot wait for ExecStart to end and
#                                  fail when it fails; any other Type runs it in the background.
#                                  reload of such a unit is a restart.
#                                  A timer (NAME.timer) of /etc/systemd/system whose service
#                                  unit is there too: start marks it active and runs nothing (the
#                                  time to run is the timer's); stop marks it inactive.
#   enable [--now] NAME            nothing; with --now, start.
#   disable [--now] NAME           nothing; with --now, stop.
#   daemon-reload                  nothing.
#   is-active NAME                 whether it runs (a unit's processes, or the init script's
#                                  status).
# A unit's processes are those whose environment holds the INVOCATION_ID that its start gave
# it, as systemd gives one to each start: that finds the processes a forking ExecStart (such as
# spawn-fcgi, whose children each start a session of their own) leaves behind, as systemd's
# control group does. stop sends each of them SIGTERM and waits until none is left.
set -eu

unit_key() { # unit_key FILE KEY: the last value of KEY= in the unit file
  sed -n "s/^$2=//p" "$1" | tail -n 1
}

unit_start() { # unit_start NAME FILE
  command=$(unit_key "$2" ExecStart)
  user=$(unit_key "$2" User)
  group=$(unit_key "$2" Group)
  runtime=$(unit_key "$2" RuntimeDirectory)
  environment=$(sed -n 's/^Environment=//p' "$2" | tr '\n' ' ')
  [ -n "$command" ] || { echo "systemctl: $2 has no ExecStart" >&2; exit 1; }
  if [ -n "$runtime" ]; then
    rm -rf "/run/$runtime"
    install -d -m 0755 -o "${user:-root}" -g "${group:-root}" "/run/$runtime"
  fi
  id=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  echo "$id" >"/run/systemctl-$1.id"
  as=
  [ -z "$user" ] || as="setpriv --reuid=$user --regid=${group:-$user} --init-groups"
  type=$(unit_key "$2" Type)
  # shellcheck disable=SC2086 # the command line is split into words, as systemd splits it
  if [ "$type" = forking ] || [ "$type" = oneshot ]; then
    setsid $as env INVOCATION_ID="$id" $environment $command </dev/null \
      >>"/var/log/systemctl-$1.log" 2>&1 || { echo "systemctl: $1 failed to start" >&2; exit 1; }
  else
    setsid $as env INVOCATION_ID="$id" $environment $command </dev/null \
      >>"/var/log/systemctl-$1.log" 2>&1 &
  fi
}

unit_pids() { # unit_pids NAME: the unit's processes
  [ -f "/run/systemctl-$1.id" ] || return 0
  id=$(cat "/run/systemctl-$1.id")
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    tr '\0' '\n' 2>/dev/null <"$environ" | grep -qx "INVOCATION_ID=$id" && echo "$pid"
  done
  return 0
}

unit_stop() { # unit_stop NAME FILE
  pids=$(unit_pids "$1")
  # shellcheck disable=SC2086 # one word per process
  [ -z "$pids" ] || kill $pids 2>/dev/null || true
  while [ -n "$(unit_pids "$1")" ]; do sleep 0.1; done
  rm -f "/run/systemctl-$1.id"
  runtime=$(unit_key "$2" RuntimeDirectory)
  [ -z "$runtime" ] || rm -rf "/run/$runtime"
}

unit_active() { # unit_active NAME
  [ -n "$(unit_pids "$1")" ]
}

timer_act() { # timer_act ACTION NAME: NAME ends in .timer
  if [ ! -f "/etc/systemd/system/$2" ] || [ ! -f "/etc/systemd/system/${2%.timer}.service" ]; then
    echo "systemctl: Unit $2 not found." >&2
    exit 5
  fi
  case $1 in
    start | restart | reload) touch "/run/systemctl-$2.active" ;;
    stop) rm -f "/run/systemctl-$2.active" ;;
    is-active) [ -f "/run/systemctl-$2.active" ] ;;
  esac
}

act() { # act ACTION NAME
  case $2 in *.timer) timer_act "$1" "$2"; return ;; esac
  name=${2%.service}
  file=/etc/systemd/system/$name.service
  if [ -x "/etc/init.d/$name" ]; then
    case $1 in
      is-active) "/etc/init.d/$name" status >/dev/null 2>&1 ;;
      *) "/etc/init.d/$name" "$1" ;;
    esac
  elif [ -f "$file" ]; then
    case $1 in
      start) unit_active "$name" || unit_start "$name" "$file" ;;
      stop) unit_stop "$name" "$file" ;;
      restart | reload) unit_stop "$name" "$file" && unit_start "$name" "$file" ;;
      is-active) unit_active "$name" ;;
    esac
  else
    echo "systemctl: Unit $name.service not found." >&2
    exit 5
  fi
}

now=false
verb=
names=
for arg; do
  case $arg in
    --now) now=true ;;
    -*) ;;
    *) if [ -z "$verb" ]; then verb=$arg; else names="$names $arg"; fi ;;
  esac
done

case $verb in
  daemon-reload) ;;
  start | stop | restart | reload | is-active) for name in $names; do act "$verb" "$name"; done ;;
  enable) if $now; then for name in $names; do act start "$name"; done; fi ;;
  disable) if $now; then for name in $names; do act stop "$name"; done; fi ;;
  *) echo "systemctl: the recipes' stand-in does not take '$verb'" >&2; exit 1 ;;
esac
