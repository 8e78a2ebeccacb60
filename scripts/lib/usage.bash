# Sourced by the scripts (scripts/*, packaging/check): a script's usage is its header comment,
# the comment lines after its first line, so --help and a refusal say what the header says.
# The usage part of the header is its first run of indented lines: "#   scripts/run ...".

# Source it before any cd: the script's own path is taken from $0 now.
usage_script=.
[[ $0 != */* ]] || usage_script=${0%/*}
usage_script=$(cd "$usage_script" && pwd)/${0##*/}
# The script's name as the repository has it, e.g. "scripts/run".
usage_name=${usage_script%/*}
usage_name=${usage_name##*/}/${usage_script##*/}

# The header comment without its "# ", or only its usage part (usage_text usage).
usage_text() {
  awk -v part="${1:-}" 'NR == 1 { next } !/^#/ { exit } { sub(/^# ?/, "") }
    part == "usage" && !/^  / { if (started) exit; next }
    { started = 1; print }' "$usage_script"
}
# --help (or -h) among the arguments: the whole header on standard output, status 0.
help_if_asked() {
  local argument
  for argument in "$@"; do
    if [[ $argument == --help || $argument == -h ]]; then
      usage_text
      exit 0
    fi
  done
}
# What is wrong with the command line and the usage, on standard error; status 2.
refuse() {
  {
    echo "$usage_name: $*"
    usage_text usage
    echo "($usage_name --help says more)"
  } >&2
  exit 2
}
# For a script that takes no argument.
no_arguments() {
  help_if_asked "$@"
  (($# == 0)) || refuse "takes no argument, not \"$1\""
}
