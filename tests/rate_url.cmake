# cmake -DURL=<address> -P rate_url.cmake: checks an address as configure does.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/RateUrl.cmake)
qelmorin_check_rate_url("${URL}")
