# Orbin shell integration for zsh, sourced by the generated .zprofile (login shells).
USER_ZDOTDIR="${ORBIN_RESOLVED_USER_ZDOTDIR:-$HOME}"
(( $+functions[__orbin_source_user_file] )) && __orbin_source_user_file .zprofile
ORBIN_RESOLVED_USER_ZDOTDIR="$USER_ZDOTDIR"
