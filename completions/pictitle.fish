# fish completion for pictitle(1): directories, and files whose names end in
# .jpg, .jpeg, .png or .gif in any mixture of case, and the options --help,
# -h and --version. pictitle ignores every argument after the first, so
# nothing is offered for them.

function __pictitle_complete_image
    # fish's own file completion of the token (quoting, ~ and all), narrowed
    # to directories and the four image extensions.
    set -l names (complete -C"__fish_command_without_completions "(commandline -ct) | string replace -r '\t.*' '')
    string match -r -- '.*/$' $names
    string match -ri -- '^.*\.(?:jpe?g|png|gif)$' $names
end

complete -c pictitle -f
complete -c pictitle -n __fish_is_first_arg -a '(__pictitle_complete_image)'
complete -c pictitle -n __fish_is_first_arg -s h -l help -d 'Show the usage and where to read more'
complete -c pictitle -n __fish_is_first_arg -l version -d 'Show the version and the libcurl version'
