# bash completion for pictitle-undo(1): files (the logs), and for a word that
# begins with a dash the options --help and -h.

_pictitle_undo() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  COMPREPLY=()
  # An empty reply leaves the word to bash's own file name completion.
  [[ $cur == -* ]] && COMPREPLY=($(compgen -W '--help -h' -- "$cur"))
  return 0
}
complete -o default -o bashdefault -F _pictitle_undo pictitle-undo
