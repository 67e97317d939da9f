# The rate page's address is fixed when the program is built.

function(qelmorin_check_rate_url url)
    if(NOT url MATCHES "^https://[^/?#@ ]+/$")
        message(FATAL_ERROR
            "QELMORIN_RATE_URL is '${url}': it must be an https:// address whose "
            "path is / with no query, such as https://rates.example/")
    endif()
endfunction()

# Adds the program `target`, built with the rate page at `url`.
function(qelmorin_add_program target url)
    qelmorin_check_rate_url("${url}")
    set(QELMORIN_RATE_URL "${url}")
    configure_file(${PROJECT_SOURCE_DIR}/app/rateurl.cpp.in
        ${CMAKE_CURRENT_BINARY_DIR}/${target}_rateurl.cpp @ONLY)
    qt_add_executable(${target} ${PROJECT_SOURCE_DIR}/app/main.cpp
        ${CMAKE_CURRENT_BINARY_DIR}/${target}_rateurl.cpp)
    target_link_libraries(${target} PRIVATE qelmorin_platform)
endfunction()
