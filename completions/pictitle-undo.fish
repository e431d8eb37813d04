# fish completion for pictitle-undo(1): files (the logs, fish's default), and
# the options --help and -h.

complete -c pictitle-undo -s h -l help -d 'Show the usage'
