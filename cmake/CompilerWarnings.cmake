# Strict warnings for the project's own targets.
function(orvelle_set_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
endfunction()
