# The macOS application: Orvelle.app, a menu-bar program with no Dock icon
# (LSUIElement), its icon and 11.png in Contents/Resources (where
# installed_resources_dir() looks), Qt deployed into the bundle at install
# time, and a drag-and-drop .dmg from CPack. For Apple silicon (arm64).
set(orvelle_icon_source ${PROJECT_SOURCE_DIR}/resources/11.png)
# Source properties are per directory: set where the target lives (src/).
set_source_files_properties(${orvelle_icon_source} TARGET_DIRECTORY orvelle
    PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
target_sources(orvelle PRIVATE ${orvelle_icon_source})

# Orvelle.icns from 11.png, where Apple's tools are at hand (sips scales,
# iconutil packs); without them the bundle has no Finder icon, only 11.png.
find_program(SIPS sips)
find_program(ICONUTIL iconutil)
set(orvelle_icon_file "")
if(SIPS AND ICONUTIL)
    set(iconset ${CMAKE_CURRENT_BINARY_DIR}/Orvelle.iconset)
    set(icns ${CMAKE_CURRENT_BINARY_DIR}/Orvelle.icns)
    set(icon_commands COMMAND ${CMAKE_COMMAND} -E make_directory ${iconset})
    foreach(size 16 32 128 256 512)
        math(EXPR double "${size} * 2")
        list(APPEND icon_commands
            COMMAND ${SIPS} -z ${size} ${size} ${orvelle_icon_source}
                --out ${iconset}/icon_${size}x${size}.png
            COMMAND ${SIPS} -z ${double} ${double} ${orvelle_icon_source}
                --out ${iconset}/icon_${size}x${size}@2x.png)
    endforeach()
    add_custom_command(OUTPUT ${icns}
        ${icon_commands}
        COMMAND ${ICONUTIL} -c icns ${iconset} -o ${icns}
        DEPENDS ${orvelle_icon_source}
        COMMENT "Making Orvelle.icns from 11.png")
    # The rule lives in this directory, the program in src/: a target here
    # makes the file, the program waits for it.
    add_custom_target(orvelle_icns DEPENDS ${icns})
    add_dependencies(orvelle orvelle_icns)
    set_source_files_properties(${icns} TARGET_DIRECTORY orvelle
        PROPERTIES MACOSX_PACKAGE_LOCATION Resources GENERATED TRUE)
    target_sources(orvelle PRIVATE ${icns})
    set(orvelle_icon_file Orvelle.icns)
else()
    message(STATUS "sips or iconutil not found: the bundle gets no .icns")
endif()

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
    MACOSX_BUNDLE_ICON_FILE "${orvelle_icon_file}")

install(TARGETS orvelle BUNDLE DESTINATION .)
# Qt's frameworks and plugins (the cocoa platform, image formats) copied into
# the bundle, so that it runs on a Mac without Qt installed.
if(COMMAND qt_generate_deploy_app_script)
    qt_generate_deploy_app_script(TARGET orvelle OUTPUT_SCRIPT orvelle_deploy_script)
    install(SCRIPT ${orvelle_deploy_script})
endif()

set(CPACK_GENERATOR DragNDrop)
set(CPACK_PACKAGE_FILE_NAME "Orvelle-${PROJECT_VERSION}-arm64")
set(CPACK_DMG_VOLUME_NAME Orvelle)
