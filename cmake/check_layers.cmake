# Checks the include rule of the layers:
#   cmake -DSOURCE_DIR=src -DLAYERS=table -DSTAMP=file -P check_layers.cmake
# LAYERS holds one line per layer, "name:below1;below2", a layer's folder
# being SOURCE_DIR/name. Every folder of SOURCE_DIR must be a layer, and every
# #include "folder/..." in a layer's files must name the layer itself or one
# it builds on. Any breach fails, listing each one; STAMP is written when
# there is none.
cmake_minimum_required(VERSION 3.25)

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

set(breaches "")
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
    endforeach()
endforeach()

if(breaches)
    list(LENGTH breaches count)
    string(REPLACE ";" "\n  " listed "${breaches}")
    message(FATAL_ERROR "${count} include(s) break the layers:\n  ${listed}")
endif()
file(TOUCH "${STAMP}")
