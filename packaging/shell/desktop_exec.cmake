# The menu entry's Exec= value that starts one program, by its path, as the
# desktop entry rules ask: a path holding a reserved character is quoted, with
# ", `, $ and \ escaped inside the quotes; a literal % is doubled; the value is
# then escaped as any string of a desktop entry is.
function(tw_desktop_exec program out)
  set(value "${program}")
  if(value MATCHES "[ \t\n\"'\\\\<>~|&;$*?#()`]")
    string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" value "${value}")
    set(value "\"${value}\"")
  endif()
  string(REPLACE "%" "%%" value "${value}")
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  string(REPLACE "\t" "\\t" value "${value}")
  string(REPLACE "\r" "\\r" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
