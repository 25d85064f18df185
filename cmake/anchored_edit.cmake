# Edits of a pinned third-party source, made on a copy in the build tree: each replaces
# an anchor text that must occur exactly once in the pinned file, so that when one does
# not (a new release of it), the configure fails instead of building without the change.

# Replaces `anchor` by `replacement` in the variable named `content_var`, which holds the
# text of the file named `file`.
function(korvane_anchored_edit file content_var what anchor replacement)
  string(FIND "${${content_var}}" "${anchor}" _first)
  string(FIND "${${content_var}}" "${anchor}" _last REVERSE)
  if(_first EQUAL -1)
    message(FATAL_ERROR "${file}: the text to edit in ${what} was not found; "
                        "check that the edit is still needed and update the file that makes it")
  endif()
  if(NOT _first EQUAL _last)
    message(FATAL_ERROR "${file}: the text to edit in ${what} occurs more than once; "
                        "update the file that makes it")
  endif()
  string(REPLACE "${anchor}" "${replacement}" _edited "${${content_var}}")
  set(${content_var} "${_edited}" PARENT_SCOPE)
endfunction()

# Writes `text` to `path` unless the file already holds it (so nothing that depends on it
# is rebuilt when the configure runs again).
function(korvane_write_if_changed path text)
  file(WRITE ${path}.new "${text}")
  file(COPY_FILE ${path}.new ${path} ONLY_IF_DIFFERENT)
  file(REMOVE ${path}.new)
endfunction()
