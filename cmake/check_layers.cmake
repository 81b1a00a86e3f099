# Checks the include rule of the layers:
#   cmake -DSOURCE_DIR=src -DLAYERS=table [-DALLOWED=list] -DSTAMP=file -P check_layers.cmake
# LAYERS holds one line per layer, "name:below1;below2", a layer's folder
# being SOURCE_DIR/name. Every folder of SOURCE_DIR must be a layer, and every
# #include "folder/..." in a layer's files must name the layer itself or one
# it builds on. Outside the layer "platform", no file may include a system
# header or test which system it is compiled for (#if Q_OS_..., __linux__...)
# unless ALLOWED lists it: one line per exception, "path header reason",
# the path a file or a folder below SOURCE_DIR's parent, the header as
# written between <> or "#if" for a test. Any breach fails, listing each one;
# STAMP is written when there is none.
cmake_minimum_required(VERSION 3.25)
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

file(STRINGS "${LAYERS}" lines)
set(layers "")
foreach(line IN LISTS lines)
    string(REGEX MATCH "^([a-z_]+):(.*)$" matched "${line}")
    if(NOT matched)
        message(FATAL_ERROR "unreadable layer line: ${line}")
    endif()
    list(APPEND layers ${CMAKE_MATCH_1})
    set(allowed_${CMAKE_MATCH_1} ${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
endforeach()

# The headers of the operating system and its window systems, not those of
# the C++ library, Qt, or the libraries a layer builds on.
set(system_header "^((sys|arpa|netinet|net|linux|mach|mach-o|X11|xcb|xkbcommon|objc|Cocoa|AppKit|Foundation|CoreFoundation|ApplicationServices|Carbon|CoreGraphics|CoreServices|IOKit|Security|ServiceManagement)/|wayland-|(unistd|fcntl|signal|poll|pwd|grp|dlfcn|termios|strings|malloc|pthread|sched|semaphore|spawn|syslog|netdb|ifaddrs|dirent|glob|libgen|windows)[.]h$)")
set(system_test "^[ \t]*#[ \t]*(if|ifdef|ifndef|elif)[ \t].*(Q_OS_|__linux__|__APPLE__|_WIN32|__unix__|__GLIBC__)")

set(allowed_system "")
if(ALLOWED)
    file(STRINGS "${ALLOWED}" allowed_lines REGEX "^[^#]")
    foreach(line IN LISTS allowed_lines)
        if(NOT line MATCHES "^([^ ]+) +([^ ]+) +[^ ].*$")
            message(FATAL_ERROR "unreadable line in ${ALLOWED} (path header reason): ${line}")
        endif()
        list(APPEND allowed_system "${CMAKE_MATCH_1}|${CMAKE_MATCH_2}")
    endforeach()
endif()

# Whether ALLOWED names `what` for `file` (src/...) or a folder holding it.
function(system_allowed file what result)
    set(${result} FALSE PARENT_SCOPE)
    foreach(entry IN LISTS allowed_system)
        string(REPLACE "|" ";" entry "${entry}")
        list(GET entry 0 path)
        list(GET entry 1 allowed_what)
        if(allowed_what STREQUAL what AND (file STREQUAL path OR file MATCHES "^${path}/"))
            set(${result} TRUE PARENT_SCOPE)
        endif()
    endforeach()
endfunction()

set(breaches "")
set(system_breaches "")
file(GLOB entries LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
foreach(entry IN LISTS entries)
    if(IS_DIRECTORY "${SOURCE_DIR}/${entry}" AND NOT entry IN_LIST layers)
        list(APPEND breaches "src/${entry} is a folder but not a layer")
    endif()
endforeach()

foreach(layer IN LISTS layers)
    file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}"
        "${SOURCE_DIR}/${layer}/*.h" "${SOURCE_DIR}/${layer}/*.cpp" "${SOURCE_DIR}/${layer}/*.mm")
    foreach(file IN LISTS files)
        file(STRINGS "${SOURCE_DIR}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
        foreach(include IN LISTS includes)
            string(REGEX MATCH "\"([^\"/]+)/" matched "${include}")
            set(target_folder ${CMAKE_MATCH_1})
            if(NOT target_folder IN_LIST allowed_${layer})
                string(STRIP "${include}" include)
                string(REPLACE ";" ", " may "${allowed_${layer}}")
                list(APPEND breaches "src/${file}: ${include} (${layer} may include only: ${may})")
            endif()
        endforeach()
        if(layer STREQUAL "platform")
            continue()
        endif()
        file(STRINGS "${SOURCE_DIR}/${file}" includes
            REGEX "^[ \t]*#[ \t]*(include|import)[ \t]*<[^>]+>")
        foreach(include IN LISTS includes)
            string(REGEX MATCH "<([^>]+)>" matched "${include}")
            set(header ${CMAKE_MATCH_1})
            if(header MATCHES "${system_header}")
                system_allowed("src/${file}" "${header}" allowed)
                if(NOT allowed)
                    list(APPEND system_breaches "src/${file}: <${header}> (a system header)")
                endif()
            endif()
        endforeach()
        file(STRINGS "${SOURCE_DIR}/${file}" tests REGEX "${system_test}")
        foreach(test IN LISTS tests)
            system_allowed("src/${file}" "#if" allowed)
            if(NOT allowed)
                string(STRIP "${test}" test)
                list(APPEND system_breaches "src/${file}: ${test} (a test of the system)")
            endif()
        endforeach()
    endforeach()
endforeach()

set(report "")
if(breaches)
    list(LENGTH breaches count)
    string(REPLACE ";" "\n  " listed "${breaches}")
    string(APPEND report "${count} include(s) break the layers:\n  ${listed}\n")
endif()
if(system_breaches)
    list(LENGTH system_breaches count)
    string(REPLACE ";" "\n  " listed "${system_breaches}")
    string(APPEND report "${count} line(s) outside src/platform reach the system "
        "(move them behind src/platform, or list them in ${ALLOWED} with the reason):\n  ${listed}\n")
endif()
if(report)
    message(FATAL_ERROR "${report}")
endif()
file(TOUCH "${STAMP}")
