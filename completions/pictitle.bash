# bash completion for pictitle(1): directories, and files whose names end in
# .jpg, .jpeg, .png or .gif in any mixture of case, and for a word that
# begins with a dash the options --help, -h and --version as well.
# pictitle ignores every argument after the first, so nothing is offered for
# them.

_pictitle() {
  local cur prev words cword
  COMPREPLY=()
  if declare -F _init_completion >/dev/null && declare -F _filedir >/dev/null; then
    _init_completion || return 0
    ((cword == 1)) || return 0
    [[ $cur == -* ]] && COMPREPLY=($(compgen -W '--help -h --version' -- "$cur"))
    # _filedir adds the directories and takes care of quoting and ~.
    _filedir '@([jJ][pP][gG]|[jJ][pP][eE][gG]|[pP][nN][gG]|[gG][iI][fF])'
    return 0
  fi

  # Without the bash-completion package: a plain listing of the same names.
  ((COMP_CWORD == 1)) || return 0
  cur=${COMP_WORDS[COMP_CWORD]}
  [[ $cur == -* ]] && COMPREPLY=($(compgen -W '--help -h --version' -- "$cur"))
  local name
  while IFS= read -r name; do
    if [[ -d $name ]]; then
      COMPREPLY+=("$name")
    else
      case $name in
        *.[jJ][pP][gG] | *.[jJ][pP][eE][gG] | *.[pP][nN][gG] | *.[gG][iI][fF])
          COMPREPLY+=("$name") ;;
      esac
    fi
  done < <(compgen -f -- "$cur")
  return 0
}
complete -o filenames -F _pictitle pictitle
