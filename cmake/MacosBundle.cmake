# The macOS application: Orvelle.app, a menu-bar program with no Dock icon
# (LSUIElement), its icon and 11.png in Contents/Resources (where
# installed_resources_dir() looks), Qt deployed into the bundle and the whole
# bundle signed at install time, and a drag-and-drop .dmg from CPack. For
# Apple silicon (arm64).

# Qt's frameworks load on no macOS older than the one they were built for
# (LC_BUILD_VERSION's minos), whatever the bundle claims: a lower deployment
# target would start on a Mac that then cannot load Qt.
find_program(ORVELLE_OTOOL otool)
mark_as_advanced(ORVELLE_OTOOL)
get_target_property(orvelle_qtcore Qt6::Core LOCATION)
if(ORVELLE_OTOOL AND orvelle_qtcore)
    execute_process(COMMAND ${ORVELLE_OTOOL} -l ${orvelle_qtcore}
        OUTPUT_VARIABLE orvelle_qtcore_commands ERROR_QUIET)
    if(orvelle_qtcore_commands MATCHES "LC_BUILD_VERSION[^\n]*\n([^\n]*\n)*[ \t]*minos[ \t]+([0-9.]+)")
        set(orvelle_qt_minimum ${CMAKE_MATCH_2})
        message(STATUS "Qt's frameworks need macOS ${orvelle_qt_minimum} or later")
        if(CMAKE_OSX_DEPLOYMENT_TARGET VERSION_LESS orvelle_qt_minimum)
            message(FATAL_ERROR "CMAKE_OSX_DEPLOYMENT_TARGET is ${CMAKE_OSX_DEPLOYMENT_TARGET}, but "
                "Qt (${orvelle_qtcore}) needs macOS ${orvelle_qt_minimum}: configure a new "
                "build folder with -DCMAKE_OSX_DEPLOYMENT_TARGET=${orvelle_qt_minimum}")
        endif()
    endif()
endif()

# The icon, drawn at 1024 px so that the largest sizes of the .icns are
# sharp; 11.png (64 px) only where that drawing is missing.
set(orvelle_icon_source ${PROJECT_SOURCE_DIR}/packaging/icons/orvelle-1024.png)
if(NOT EXISTS ${orvelle_icon_source})
    message(WARNING "${orvelle_icon_source} is missing: Orvelle.icns is scaled up from the "
        "64 px 11.png and looks blurred")
    set(orvelle_icon_source ${PROJECT_SOURCE_DIR}/resources/11.png)
endif()
set(orvelle_tray_icon ${PROJECT_SOURCE_DIR}/resources/11.png)
# Source properties are per directory: set where the target lives (src/).
set_source_files_properties(${orvelle_tray_icon} TARGET_DIRECTORY orvelle
    PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
target_sources(orvelle PRIVATE ${orvelle_tray_icon})

# Orvelle.icns, scaled by sips and packed by iconutil, both part of macOS.
find_program(ORVELLE_SIPS sips REQUIRED)
find_program(ORVELLE_ICONUTIL iconutil REQUIRED)
mark_as_advanced(ORVELLE_SIPS ORVELLE_ICONUTIL)
set(iconset ${CMAKE_CURRENT_BINARY_DIR}/Orvelle.iconset)
set(icns ${CMAKE_CURRENT_BINARY_DIR}/Orvelle.icns)
set(icon_commands COMMAND ${CMAKE_COMMAND} -E make_directory ${iconset})
foreach(size 16 32 128 256 512)
    math(EXPR double "${size} * 2")
    list(APPEND icon_commands
        COMMAND ${ORVELLE_SIPS} -z ${size} ${size} ${orvelle_icon_source}
            --out ${iconset}/icon_${size}x${size}.png
        COMMAND ${ORVELLE_SIPS} -z ${double} ${double} ${orvelle_icon_source}
            --out ${iconset}/icon_${size}x${size}@2x.png)
endforeach()
add_custom_command(OUTPUT ${icns}
    ${icon_commands}
    COMMAND ${ORVELLE_ICONUTIL} -c icns ${iconset} -o ${icns}
    DEPENDS ${orvelle_icon_source}
    COMMENT "Making Orvelle.icns")
# The rule lives in this directory, the program in src/: a target here
# makes the file, the program waits for it.
add_custom_target(orvelle_icns DEPENDS ${icns})
add_dependencies(orvelle orvelle_icns)
set_source_files_properties(${icns} TARGET_DIRECTORY orvelle
    PROPERTIES MACOSX_PACKAGE_LOCATION Resources GENERATED TRUE)
target_sources(orvelle PRIVATE ${icns})

string(TIMESTAMP orvelle_year "%Y")
set_target_properties(orvelle PROPERTIES
    MACOSX_BUNDLE TRUE
    OUTPUT_NAME Orvelle
    MACOSX_BUNDLE_INFO_PLIST ${PROJECT_SOURCE_DIR}/packaging/macos/Info.plist.in
    MACOSX_BUNDLE_BUNDLE_NAME Orvelle
    MACOSX_BUNDLE_GUI_IDENTIFIER dev.orvelle.Orvelle
    MACOSX_BUNDLE_BUNDLE_VERSION ${PROJECT_VERSION}
    MACOSX_BUNDLE_SHORT_VERSION_STRING ${PROJECT_VERSION}
    MACOSX_BUNDLE_COPYRIGHT "Copyright © ${orvelle_year} Orvelle developers"
    MACOSX_BUNDLE_ICON_FILE Orvelle.icns)

install(TARGETS orvelle BUNDLE DESTINATION .)

# Qt's frameworks and plugins (the cocoa platform, image formats) copied into
# the bundle, so that it runs on a Mac without Qt installed. Qt 6.5 renamed
# the argument that receives the script.
if(Qt6Core_VERSION VERSION_LESS 6.5)
    qt_generate_deploy_app_script(TARGET orvelle FILENAME_VARIABLE orvelle_deploy_script)
else()
    qt_generate_deploy_app_script(TARGET orvelle OUTPUT_SCRIPT orvelle_deploy_script)
endif()
install(SCRIPT ${orvelle_deploy_script})

# Deploying rewrites the install names of the copied frameworks, which breaks
# their signatures, and an Apple silicon Mac kills a program whose code
# signature is invalid at launch. Signed again, ad hoc (no identity), as a
# whole, after the deployment above; install scripts run in the order given,
# and cpack runs this same install.
find_program(ORVELLE_CODESIGN codesign REQUIRED)
mark_as_advanced(ORVELLE_CODESIGN)
install(CODE "
set(orvelle_bundle \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/Orvelle.app\")
message(STATUS \"Signing (ad hoc): \${orvelle_bundle}\")
execute_process(COMMAND \"${ORVELLE_CODESIGN}\" --force --deep --sign - \"\${orvelle_bundle}\"
    COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND \"${ORVELLE_CODESIGN}\" --verify --deep \"\${orvelle_bundle}\"
    COMMAND_ERROR_IS_FATAL ANY)
")

set(CPACK_GENERATOR DragNDrop)
set(CPACK_PACKAGE_FILE_NAME "Orvelle-${PROJECT_VERSION}-arm64")
set(CPACK_DMG_VOLUME_NAME Orvelle)
