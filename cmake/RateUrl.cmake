# The rate page's address is fixed when the program is built.

function(qelmorin_check_rate_url url)
    if(NOT url MATCHES "^https://[^/?#@ ]+/$")
        message(FATAL_ERROR
            "QELMORIN_RATE_URL is '${url}': it must be an https:// address whose "
            "path is / with no query, such as https://rates.example/")
    endif()
endfunction()

# Adds the program `target`, built with the rate page at `url`, at the top of
# the build folder beside its cut helper, where the README's first command and
# `./dev run` start it. With BUNDLE it is an app bundle on macOS (elsewhere
# BUNDLE changes nothing); programs the tests run by path are added without
# it.
function(qelmorin_add_program target url)
    cmake_parse_arguments(ARG "BUNDLE" "" "" ${ARGN})
    qelmorin_check_rate_url("${url}")
    set(QELMORIN_RATE_URL "${url}")
    configure_file(${PROJECT_SOURCE_DIR}/app/rateurl.cpp.in
        ${CMAKE_CURRENT_BINARY_DIR}/${target}_rateurl.cpp @ONLY)
    qt_add_executable(${target} ${CMAKE_CURRENT_BINARY_DIR}/${target}_rateurl.cpp)
    target_link_libraries(${target} PRIVATE qelmorin_main)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
    add_dependencies(${target} qelmorin-cut)
    if(ARG_BUNDLE)
        qelmorin_make_bundle(${target})
    endif()
endfunction()

# The macOS bundle: QELMORIN, with the logo as its icon.
function(qelmorin_make_bundle target)
    set_target_properties(${target} PROPERTIES
        MACOSX_BUNDLE TRUE
        MACOSX_BUNDLE_BUNDLE_NAME QELMORIN
        MACOSX_BUNDLE_GUI_IDENTIFIER org.qelmorin.qelmorin
        MACOSX_BUNDLE_ICON_FILE qelmorin.icns
        MACOSX_BUNDLE_BUNDLE_VERSION ${PROJECT_VERSION}
        MACOSX_BUNDLE_SHORT_VERSION_STRING ${PROJECT_VERSION}
        MACOSX_BUNDLE_COPYRIGHT "QELMORIN")
    if(APPLE)
        # The 64-pixel logo is the 32-point icon at twice the pixel density.
        set(iconset ${CMAKE_CURRENT_BINARY_DIR}/${target}.iconset)
        set(icns ${CMAKE_CURRENT_BINARY_DIR}/qelmorin.icns)
        add_custom_command(OUTPUT ${icns}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${iconset}
            COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/assets/tik.png
                ${iconset}/icon_32x32@2x.png
            COMMAND iconutil -c icns -o ${icns} ${iconset}
            DEPENDS ${PROJECT_SOURCE_DIR}/assets/tik.png
            VERBATIM)
        target_sources(${target} PRIVATE ${icns})
        set_source_files_properties(${icns} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
    endif()
endfunction()
