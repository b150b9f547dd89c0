# Sourced by the scripts that need root. `exec_as_root NAME SCRIPT ARGS...`
# runs SCRIPT again as root: through pkexec in a graphical session with polkit
# (its dialog asks for the password), else through sudo. Either way it first
# prints the command that does the same by hand, and where neither is here it
# prints only that command and fails.

has_polkit() {
  command -v pkexec >/dev/null 2>&1 || return 1
  command -v gdbus >/dev/null 2>&1 || return 1
  gdbus introspect --system --dest org.freedesktop.PolicyKit1 \
    --object-path /org/freedesktop/PolicyKit1/Authority >/dev/null 2>&1
}

exec_as_root() {
  local name="$1"
  shift
  local command
  command="$(printf '%q ' /bin/bash "$@")"
  command="${command% }"
  local by_hand="su -c $(printf '%q' "$command")"
  [[ "$command" == *"'"* ]] || by_hand="su -c '$command'"
  if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]] && has_polkit; then
    echo "$name: asking for administrator rights (pkexec); by hand, as root: $by_hand"
    exec pkexec /bin/bash "$@"
  fi
  if command -v sudo >/dev/null 2>&1; then
    echo "$name: asking for administrator rights (sudo); without sudo rights, type: $by_hand"
    exec sudo /bin/bash "$@"
  fi
  echo "$name: needs administrator rights and finds neither pkexec nor sudo; type: $by_hand" >&2
  exit 1
}
